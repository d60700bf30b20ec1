// Fixtures shared by the window's tests: picture files, image bytes and the window's state.
#pragma once

#include <QImage>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "image/cimage.h"
#include "image/picture_loader.h"
#include "images.h"
#include "ui/frm_test.h"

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

}  // namespace histeq::testing
