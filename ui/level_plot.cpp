// Painting and export of level plots.
#include "ui/level_plot.h"

#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <algorithm>
#include <cmath>

namespace histeq::ui {

LevelPlot::LevelPlot(Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void LevelPlot::setTitle(const QString& title) {
    title_ = title;
    update();
}

void LevelPlot::setSeries(std::vector<Series> series) {
    series_ = std::move(series);
    update();
}

void LevelPlot::setLogScale(bool on) {
    log_ = on;
    update();
}

void LevelPlot::setMarker(std::optional<double> y, const QString& label) {
    marker_ = y;
    markerLabel_ = label;
    update();
}

// Histograms on a log scale plot log(1 + count), so empty levels sit on the axis.
double LevelPlot::scaled(double v) const {
    return kind_ == Kind::Histogram && log_ ? std::log1p(std::max(0.0, v)) : v;
}

// Histograms scale to their data: a clip limit far above it would flatten them on the floor.
double LevelPlot::top() const {
    if (kind_ == Kind::Curve) return 255.0;
    double m = 0.0;
    for (const Series& s : series_)
        for (double v : s.values) m = std::max(m, scaled(v));
    return m > 0 ? m * 1.05 : 1.0;
}

namespace {

// A count or level as an axis value: whole numbers, thousands as "k" and millions as "M".
QString AxisValue(double v) {
    if (v >= 1e6) return QString::number(v / 1e6, 'g', 3) + QLatin1Char('M');
    if (v >= 1e4) return QString::number(v / 1e3, 'g', 3) + QLatin1Char('k');
    return QString::number(std::lround(v));
}

}  // namespace

void LevelPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics fm(font());
    const double yMax = top();
    // the value at a height of the plot, in counts (log scale undone) or levels
    auto valueAt = [&](double fraction) {
        const double v = yMax * fraction;
        return kind_ == Kind::Histogram && log_ ? std::expm1(v) : v;
    };
    const double yTicks[] = {0.0, 0.5, 1.0 / 1.05};
    int labelWidth = 0;
    for (double f : yTicks)
        labelWidth = std::max(labelWidth, fm.horizontalAdvance(AxisValue(valueAt(f))));
    const QRectF area(12 + labelWidth, fm.height() + 6, width() - 20 - labelWidth,
                      height() - 2 * fm.height() - 12);
    if (area.width() < 4 || area.height() < 4) return;

    p.setPen(palette().text().color());
    p.drawText(QRectF(8, 2, width() - 16, fm.height()), Qt::AlignLeft, title_);
    // legend, right-aligned: a colour swatch before each name
    double right = width() - 8;
    for (auto it = series_.rbegin(); it != series_.rend(); ++it) {
        const double textWidth = fm.horizontalAdvance(it->name);
        right -= textWidth;
        p.setPen(palette().text().color());
        p.drawText(QRectF(right, 2, textWidth, fm.height()), Qt::AlignLeft, it->name);
        right -= 14;
        QColor swatch = it->color;
        if (it->filled) swatch.setAlpha(90);
        p.fillRect(QRectF(right, 2 + fm.height() / 2.0 - 4, 10, 8), swatch);
        right -= 10;
    }
    p.setPen(palette().mid().color());
    p.drawRect(area);

    auto at = [&](int level, double v) {
        return QPointF(area.left() + area.width() * level / 255.0,
                       area.bottom() - area.height() * scaled(v) / yMax);
    };
    // axis values: counts (or output levels) up the left, input levels along the bottom
    p.setPen(palette().text().color());
    for (double f : yTicks) {
        const double y = area.bottom() - area.height() * f;
        p.drawText(QRectF(4, y - fm.height() / 2.0, labelWidth + 4, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, AxisValue(valueAt(f)));
        p.drawLine(QPointF(area.left() - 3, y), QPointF(area.left(), y));
    }
    for (int level : {0, 64, 128, 192, 255}) {
        const double x = at(level, 0).x();
        p.drawLine(QPointF(x, area.bottom()), QPointF(x, area.bottom() + 3));
        p.drawText(QRectF(x - 20, area.bottom() + 3, 40, fm.height()), Qt::AlignHCenter,
                   QString::number(level));
    }
    for (const Series& s : series_) {
        QPainterPath line;
        line.moveTo(at(0, s.values[0]));
        for (int n = 1; n < 256; ++n) line.lineTo(at(n, s.values[n]));
        if (s.filled) {
            QPainterPath fill = line;
            fill.lineTo(area.bottomRight());
            fill.lineTo(area.bottomLeft());
            fill.closeSubpath();
            QColor c = s.color;
            c.setAlpha(60);
            p.fillPath(fill, c);
        }
        p.setPen(QPen(s.color, 1.2));
        p.drawPath(line);
    }
    // the marker only where the data's scale reaches it; its label beside the line, above it
    // where there is room, else below, on the plot's background
    if (marker_ && scaled(*marker_) <= yMax) {
        const double y = at(0, *marker_).y();
        p.setPen(QPen(Qt::red, 1, Qt::DashLine));
        p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        if (!markerLabel_.isEmpty()) {
            const double w = fm.horizontalAdvance(markerLabel_) + 6, h = fm.height();
            const double top = y - 2 - h >= area.top() ? y - 2 - h : y + 2;
            const QRectF box(area.right() - w - 2, top, w, h);
            p.fillRect(box, palette().base());
            p.setPen(Qt::red);
            p.drawText(box, Qt::AlignCenter, markerLabel_);
        }
    }
}

}  // namespace histeq::ui
