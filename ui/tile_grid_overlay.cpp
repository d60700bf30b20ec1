// Grid lines at the tile borders, clipped to the picture, in a colour that shows on any photo.
#include "ui/tile_grid_overlay.h"

#include <QEvent>
#include <QPainter>

namespace histeq::ui {

TileGridOverlay::TileGridOverlay(QWidget* view) : QWidget(view) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(view->rect());
    view->installEventFilter(this);  // follow the view's size
    hide();
}

bool TileGridOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
}

void TileGridOverlay::setGrid(std::optional<Geometry> g) {
    g_ = g;
    setVisible(g.has_value());
    raise();
    update();
}

void TileGridOverlay::setHighlight(std::optional<QPoint> columnRow) {
    if (highlight_ == columnRow) return;
    highlight_ = columnRow;
    update();
}

std::optional<QPoint> TileGridOverlay::tileAt(QPoint pixel) const {
    if (!g_ || pixel.x() < 0 || pixel.y() < 0 || pixel.x() >= g_->width || pixel.y() >= g_->height)
        return std::nullopt;
    const std::int32_t t = g_->TileAt(pixel.x(), pixel.y());
    return QPoint(t % g_->tilesX, t / g_->tilesX);
}

void TileGridOverlay::paintEvent(QPaintEvent*) {
    if (!g_) return;
    QPainter p(this);
    const QRect picture(0, 0, g_->width, g_->height);
    p.setClipRect(picture);
    // a light line over a dark one keeps the grid visible on bright and dark areas alike
    for (const auto& [color, offset] :
         {std::pair{QColor(0, 0, 0, 140), 1}, {QColor(255, 255, 0, 200), 0}}) {
        p.setPen(QPen(color, 1));
        for (int c = 1; c < g_->tilesX; ++c) {
            const int x = c * g_->tileWidth - g_->marginLeft + offset;
            p.drawLine(x, 0, x, g_->height);
        }
        for (int r = 1; r < g_->tilesY; ++r) {
            const int y = r * g_->tileHeight - g_->marginTop + offset;
            p.drawLine(0, y, g_->width, y);
        }
    }
    if (highlight_) {
        const QRect tile(highlight_->x() * g_->tileWidth - g_->marginLeft,
                         highlight_->y() * g_->tileHeight - g_->marginTop, g_->tileWidth,
                         g_->tileHeight);
        p.setPen(QPen(QColor(255, 64, 64), 2));
        p.drawRect(tile.intersected(picture).adjusted(1, 1, -1, -1));
    }
}

}  // namespace histeq::ui
