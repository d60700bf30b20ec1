// Grid lines at the tile borders, clipped to the picture, in a colour that shows on any photo.
#include "ui/tile_grid_overlay.h"

#include <QEvent>
#include <QPainter>
#include <cmath>

namespace histeq::ui {

// As a child of the viewport it is drawn above the viewport's content and moves with it.
TileGridOverlay::TileGridOverlay(QWidget* viewport) : QWidget(viewport) {
    setObjectName(QStringLiteral("TileGrid"));
    // Clicks, drags and hovering pass through to the widgets beneath, so panning and inspecting
    // still work with the grid shown.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // No background is filled, so only the lines cover the picture.
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(viewport->rect());
    // A child widget is not resized with its parent; this filter is what keeps the overlay
    // covering the viewport.
    viewport->installEventFilter(this);  // follow the viewport's size
    // Stays hidden until setGrid receives a geometry.
    hide();
}

bool TileGridOverlay::eventFilter(QObject* watched, QEvent* event) {
    // Returning false lets the viewport handle its own resize as usual.
    if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
}

void TileGridOverlay::setGrid(std::optional<Geometry> g) {
    g_ = g;
    setVisible(g.has_value());
    update();
}

void TileGridOverlay::setHighlight(std::optional<QPoint> columnRow) {
    // A repeated call with the same tile causes no repaint.
    if (highlight_ == columnRow) return;
    highlight_ = columnRow;
    update();
}

void TileGridOverlay::setPictureToViewport(const QTransform& toViewport) {
    if (toViewport_ == toViewport) return;
    toViewport_ = toViewport;
    update();
}

std::optional<QPoint> TileGridOverlay::tileAt(QPoint pixel) const {
    // Pixels outside the picture are refused here, so TileAt only ever gets coordinates inside it.
    if (!g_ || pixel.x() < 0 || pixel.y() < 0 || pixel.x() >= g_->width || pixel.y() >= g_->height)
        return std::nullopt;
    const std::int32_t t = g_->TileAt(pixel.x(), pixel.y());
    // Tiles are numbered row by row: with tilesX 8, tile 19 is column 3, row 2.
    return QPoint(t % g_->tilesX, t / g_->tilesX);
}

void TileGridOverlay::paintEvent(QPaintEvent*) {
    if (!g_) return;
    QPainter p(this);
    // Lines one screen pixel wide at every zoom: picture positions are mapped, not the pen.
    const QRectF picture = toViewport_.mapRect(QRectF(0, 0, g_->width, g_->height));
    // Clipping keeps lines out of the empty margins around a picture smaller than the viewport.
    p.setClipRect(picture.toAlignedRect());
    // Flooring puts each line on a whole screen pixel, so the one-pixel pen draws it crisp rather
    // than smeared over two.
    auto x = [&](double pictureX) { return std::floor(toViewport_.map(QPointF(pictureX, 0)).x()); };
    auto y = [&](double pictureY) { return std::floor(toViewport_.map(QPointF(0, pictureY)).y()); };
    // a light line over a dark one keeps the grid visible on bright and dark areas alike
    for (const auto& [color, offset] :
         {std::pair{QColor(0, 0, 0, 140), 1}, {QColor(255, 255, 0, 200), 0}}) {
        // Width 0 is a cosmetic pen: one device pixel wide at any transform.
        p.setPen(QPen(color, 0));
        for (int c = 1; c < g_->tilesX; ++c) {
            // Line c sits at c·tileWidth − marginLeft, e.g. tileWidth 64 and marginLeft 10 give
            // 54, 118, …; the dark pass draws one pixel right of the yellow one.
            const double at = x(c * g_->tileWidth - g_->marginLeft) + offset;
            p.drawLine(QPointF(at, picture.top()), QPointF(at, picture.bottom()));
        }
        for (int r = 1; r < g_->tilesY; ++r) {
            const double at = y(r * g_->tileHeight - g_->marginTop) + offset;
            p.drawLine(QPointF(picture.left(), at), QPointF(picture.right(), at));
        }
    }
    if (highlight_) {
        const QRect tile(highlight_->x() * g_->tileWidth - g_->marginLeft,
                         highlight_->y() * g_->tileHeight - g_->marginTop, g_->tileWidth,
                         g_->tileHeight);
        // Border tiles reach into the margins; intersecting with the picture outlines only their
        // visible part.
        const QRectF shown =
            toViewport_.mapRect(QRectF(tile.intersected(QRect(0, 0, g_->width, g_->height))));
        p.setPen(QPen(QColor(255, 64, 64), 2));
        // Pulled in by one pixel so the 2-pixel pen stays inside the tile's outline.
        p.drawRect(QRectF(QPointF(std::floor(shown.left()), std::floor(shown.top())),
                          QPointF(std::floor(shown.right()), std::floor(shown.bottom())))
                       .adjusted(1, 1, -1, -1));
    }
}

}  // namespace histeq::ui
