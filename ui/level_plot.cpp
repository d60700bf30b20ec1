// Painting and export of level plots.
#include "ui/level_plot.h"

#include <QPainter>
#include <QPainterPath>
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

double LevelPlot::top() const {
    if (kind_ == Kind::Curve) return 255.0;
    double m = marker_ ? scaled(*marker_) : 0.0;
    for (const Series& s : series_)
        for (double v : s.values) m = std::max(m, scaled(v));
    return m > 0 ? m * 1.05 : 1.0;
}

void LevelPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics fm(font());
    const QRectF area(8, fm.height() + 6, width() - 16, height() - fm.height() - 14);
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

    const double yMax = top();
    auto at = [&](int level, double v) {
        return QPointF(area.left() + area.width() * level / 255.0,
                       area.bottom() - area.height() * scaled(v) / yMax);
    };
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
    if (marker_) {
        const double y = at(0, *marker_).y();
        p.setPen(QPen(Qt::red, 1, Qt::DashLine));
        p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        p.drawText(QPointF(area.left() + 4, y - 3), markerLabel_);
    }
}

}  // namespace histeq::ui
