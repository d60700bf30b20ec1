// Fixtures shared by the window's tests: picture files, image bytes and the window's state.
#pragma once

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "image/cimage.h"
#include "image/picture_loader.h"
#include "images.h"
#include "ui/frm_test.h"
#include "ui/zoom_view.h"

namespace histeq::testing {

// The bytes of a 24-bit image (row padding left out), as testing::Pixels gives them for a buffer.
inline std::vector<std::uint8_t> Pixels(const QImage& image) {
    const QImage bgr = image.convertToFormat(QImage::Format_BGR888);
    std::vector<std::uint8_t> out;
    for (int y = 0; y < bgr.height(); ++y)
        out.insert(out.end(), bgr.constScanLine(y), bgr.constScanLine(y) + 3 * bgr.width());
    return out;
}

// A photo-like picture of the given size, saved under name in dir.
inline QString MakePictureFile(const QTemporaryDir& dir, const QString& name, int width, int height,
                               std::uint32_t seed = 7) {
    Cimage img;
    img.CreateNewImage(width, height);
    testing::Fill(img, testing::Pattern::kSmooth, seed);
    const QImage image(img.ImageData().data(), width, height, img.Stride(), QImage::Format_BGR888);
    const QString path = dir.filePath(name);
    if (!image.save(path, nullptr, 100)) qFatal("cannot write the fixture %s", qPrintable(path));
    return path;
}

// Everything the open and restore commands may touch.
struct WindowState {
    std::vector<std::uint8_t> view, buffer;
    QSize viewSize;
    float left, top;
    QString title;
    std::vector<int> controls;
    std::shared_ptr<const QtPicture> kept;

    explicit WindowState(const ui::FrmTest& w)
        : view(Pixels(w.Pic->SurfaceImage())),
          buffer(testing::Pixels(w.Image())),
          viewSize(w.Pic->size()),
          left(w.Pic->Left()),
          top(w.Pic->Top()),
          title(w.windowTitle()),
          controls{w.TileX->Value(), w.TileY->Value(),  w.Limit->Value(),
                   w.Alpha->Value(), w.ChkSep->Value(), w.CmdDistri->ListIndex()},
          kept(w.KeptPicture()) {}
    bool operator==(const WindowState&) const = default;
};

// Where the window shows picture point `at` in the viewport's inner area, as a user reads the
// view: where the view stands at 100 %, else by the scaled view's origin and scale.
inline QPointF ShownAt(const ui::FrmTest& w, QPointF at) {
    if (w.ZoomFactor() == 1.0) return at + QPointF(w.Pic->pos());
    return (at - w.ScaledView()->Origin()) * w.ZoomFactor();
}

// The picture point shown at a point of the viewport's inner area.
inline QPointF PictureAt(const ui::FrmTest& w, QPointF inViewport) {
    if (w.ZoomFactor() == 1.0) return inViewport - QPointF(w.Pic->pos());
    return w.ScaledView()->Origin() + inViewport / w.ZoomFactor();
}

// The pointer moved, no button held, to a point of the viewport, over the view that shows the
// picture at the current zoom.
inline void Hover(ui::FrmTest& w, QPointF inViewport) {
    QWidget* target = w.ZoomFactor() == 1.0 ? static_cast<QWidget*>(w.Pic)
                                            : static_cast<QWidget*>(w.ScaledView());
    const QPointF local = target->mapFrom(w.Container->Client(), inViewport);
    QMouseEvent move(QEvent::MouseMove, local, target->mapToGlobal(local), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
}

// The tile (column, row) of the grid g that holds a picture point.
inline QPoint TileOf(const Geometry& g, QPointF at) {
    return QPoint((static_cast<int>(std::floor(at.x())) + g.marginLeft) / g.tileWidth,
                  (static_cast<int>(std::floor(at.y())) + g.marginTop) / g.tileHeight);
}

// Compares the grid overlay's light lines along one row of tiles in sight (not tile row
// avoidRow, whose outline may cover them) with the vertical tile borders of g where the view
// shows them, to a pixel. Empty text when they match or when no such row is in sight or the
// tiles are drawn too narrow to tell lines apart; else what differs.
inline QString GridMismatch(const ui::FrmTest& w, QWidget& grid, const Geometry& g,
                            std::optional<int> avoidRow) {
    if (std::min(g.tileWidth, g.tileHeight) * w.ZoomFactor() < 6) return {};
    QImage drawn(grid.size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    grid.render(&drawn, {}, {}, QWidget::RenderFlags());
    const QRectF shown = QRectF(ShownAt(w, {0, 0}), ShownAt(w, QPointF(g.width, g.height)))
                             .intersected(QRectF(grid.rect()));
    int y = -1;
    for (int r = 0; r < g.tilesY && y < 0; ++r) {
        const double at = ShownAt(w, {0, (r + 0.5) * g.tileHeight - g.marginTop}).y();
        if (at > shown.top() + 2 && at < shown.bottom() - 2 && r != avoidRow)
            y = static_cast<int>(std::floor(at));
    }
    if (y < 0) return {};
    const int left = static_cast<int>(std::ceil(shown.left())) + 1,
              right = static_cast<int>(std::floor(shown.right())) - 1;
    std::vector<int> expected, found;
    for (int c = 1; c < g.tilesX; ++c) {
        const int x = static_cast<int>(
            std::floor(ShownAt(w, {double(c * g.tileWidth - g.marginLeft), 0}).x()));
        if (x >= left && x < right) expected.push_back(x);
    }
    for (int x = left; x < right; ++x) {
        const QColor c = drawn.pixelColor(x, y);
        if (c.alpha() > 0 && c.red() > 150 && c.green() > 150 && c.blue() < 100) found.push_back(x);
    }
    auto list = [](const std::vector<int>& xs) {
        QStringList out;
        for (int x : xs) out << QString::number(x);
        return out.join(' ');
    };
    bool same = found.size() == expected.size();
    for (std::size_t i = 0; same && i < expected.size(); ++i)
        same = std::abs(found[i] - expected[i]) <= 1;
    if (same) return {};
    return QStringLiteral("grid lines at y %1: %2; expected %3")
        .arg(y)
        .arg(list(found), list(expected));
}

// After a zoom about `at` (a point of the viewport's inner area) that had picture point `under`
// there: in each direction where the picture covers the viewport, `under` is still under `at`
// (to a pixel) unless that would uncover part of the viewport, when the picture's edge rests on
// the viewport's; where the picture is narrower than the viewport, it is centred. Empty text
// when so, else what differs.
inline QString ZoomMismatch(const ui::FrmTest& w, QPointF at, QPointF under) {
    const double s = w.ZoomFactor();
    const QSizeF picture = w.KeptPicture()->image().size() * s;
    const QSizeF viewport = w.Container->Client()->size();
    const QPointF corner = ShownAt(w, {0, 0});
    QStringList wrong;
    auto direction = [&](const char* name, double extent, double room, double pointer, double point,
                         double start) {
        const double expected = extent >= room ? std::clamp(pointer - point * s, room - extent, 0.0)
                                               : (room - extent) / 2;
        if (std::abs(start - expected) > 1)
            wrong << QStringLiteral("%1: the picture starts at %2, expected %3")
                         .arg(name)
                         .arg(start)
                         .arg(expected);
    };
    direction("x", picture.width(), viewport.width(), at.x(), under.x(), corner.x());
    direction("y", picture.height(), viewport.height(), at.y(), under.y(), corner.y());
    return wrong.join("; ");
}

}  // namespace histeq::testing
