// Decoding with QImageReader, conversion to 24-bit colour, and drawing into a device context.
#include "image/picture_loader.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <cmath>
#include <limits>

#include "platform/screen.h"

namespace histeq {
namespace {

// Enough for a 100-megapixel photograph decoded at 8 bytes per pixel (16-bit RGBA).
constexpr int kAllocationLimitMb = 1024;

std::int32_t PixelsToHimetric(int pixels, float twipsPerPixel) {
    return static_cast<std::int32_t>(
        std::nearbyint(pixels * static_cast<double>(twipsPerPixel) * 2540.0 / 1440.0));
}

[[noreturn]] void Fail(const QString& path, const QString& reason) {
    throw PictureError(QStringLiteral("cannot read %1: %2").arg(path, reason).toStdString());
}

// 24-bit colour in blue, green, red byte order; alpha is composited over black.
QImage ToBgr(QImage image) {
    if (image.hasAlphaChannel()) {
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::black);
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
        painter.end();
        image = std::move(flat);
    }
    return image.convertToFormat(QImage::Format_BGR888);
}

// Pixel size from a BMP header, for the message when Qt's reader refuses the picture outright;
// its BMP handler reports no size for pictures beyond the allocation limit.
QSize BmpHeaderSize(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray head = file.read(26);
    if (head.size() < 26 || !head.startsWith("BM")) return {};
    auto le32 = [&](int at) {
        quint32 v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<quint8>(head[at + i]);
        return static_cast<qint32>(v);
    };
    if (le32(14) < 40) return {};  // only the 40-byte header and its successors
    return {le32(18), std::abs(le32(22))};
}

[[noreturn]] void FailTooLarge(const QString& shownName, QSize size) {
    Fail(shownName, QStringLiteral("its size of %1 x %2 pixels is too large")
                        .arg(size.width())
                        .arg(size.height()));
}

bool TooLarge(QSize size) {
    const qint64 stride = (static_cast<qint64>(size.width()) * 3 + 3) & ~qint64{3};
    return stride * size.height() > std::numeric_limits<std::int32_t>::max() ||
           static_cast<qint64>(size.width()) * size.height() * 8 >
               qint64{kAllocationLimitMb} * 1024 * 1024;
}

std::unique_ptr<QtPicture> Decode(const QString& path, const QString& shownName) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    reader.setAllocationLimit(kAllocationLimitMb);

    const QFileInfo info(path);
    if (!path.startsWith(':')) {
        if (!info.exists()) Fail(shownName, QStringLiteral("no such file"));
        if (info.isDir()) Fail(shownName, QStringLiteral("it is a folder, not a picture"));
        if (info.size() == 0) Fail(shownName, QStringLiteral("the file is empty"));
    }
    if (!reader.canRead()) Fail(shownName, QStringLiteral("not a picture in a known format"));

    // Refuse sizes the image buffer cannot hold before anything is allocated for them.
    if (const QSize size = reader.size(); size.isValid() && TooLarge(size))
        FailTooLarge(shownName, size);

    QImage image = reader.read();
    if (image.isNull()) {
        if (const QSize size = BmpHeaderSize(path); size.isValid() && TooLarge(size))
            FailTooLarge(shownName, size);
        Fail(shownName, QStringLiteral("the file is damaged or incomplete (%1)")
                            .arg(reader.errorString().toLower()));
    }
    return std::make_unique<QtPicture>(image);
}

}  // namespace

QtPicture::QtPicture(const QImage& image)
    : image_(ToBgr(image)),
      himetricWidth_(PixelsToHimetric(image_.width(), platform::TwipsPerPixelX())),
      himetricHeight_(PixelsToHimetric(image_.height(), platform::TwipsPerPixelY())) {}

void QtPicture::Render(platform::HDC hdc, std::int32_t x, std::int32_t y, std::int32_t cx,
                       std::int32_t cy, std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc,
                       std::int32_t cySrc, const void*) const {
    if (image_.isNull() || himetricWidth_ == 0 || himetricHeight_ == 0 || cx == 0 || cy == 0 ||
        cxSrc == 0 || cySrc == 0)
        return;
    // The source rectangle is in HIMETRIC with the y axis running upwards from the bottom edge;
    // a negative extent runs the other way, which mirrors the picture on that axis.
    const double sx = static_cast<double>(image_.width()) / himetricWidth_;
    const double sy = static_cast<double>(image_.height()) / himetricHeight_;
    const double left = std::min(xSrc, xSrc + cxSrc) * sx;
    const double top = (himetricHeight_ - std::max(ySrc, ySrc + cySrc)) * sy;
    const QRect source(static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top)),
                       static_cast<int>(std::lround(std::abs(cxSrc) * sx)),
                       static_cast<int>(std::lround(std::abs(cySrc) * sy)));
    QImage part = source == image_.rect() ? image_ : image_.copy(source);
    const bool flipX = (cxSrc < 0) != (cx < 0), flipY = (cySrc > 0) != (cy < 0);
    if (flipX || flipY) part = part.mirrored(flipX, flipY);
    const QSize target(std::abs(cx), std::abs(cy));
    if (part.size() != target)
        part = part.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                   .convertToFormat(QImage::Format_BGR888);

    // Rows of a Format_BGR888 image are 4-byte aligned: the same layout as the buffer.
    platform::HDC surface =
        platform::CreateSurfaceDC(const_cast<uchar*>(part.constBits()), part.width(), part.height(),
                                  static_cast<int>(part.bytesPerLine()));
    if (surface == 0) throw PictureError("cannot draw the picture");
    platform::BitBlt(hdc, std::min(x, x + cx), std::min(y, y + cy), part.width(), part.height(),
                     surface, 0, 0, platform::SRCCOPY);
    platform::DeleteDC(surface);
}

std::unique_ptr<QtPicture> LoadPicture(const QString& path) {
    return Decode(path, path);
}

std::unique_ptr<QtPicture> LoadBuiltinPicture() {
    return Decode(QStringLiteral(":/histeq/builtin-photo.jpg"),
                  QString::fromLatin1(kBuiltinPictureName));
}

}  // namespace histeq
