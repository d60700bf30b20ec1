// Decoding through the codecs, conversion to 24-bit colour, and drawing into a device context.
#include "image/picture_loader.h"

#include <QFile>
#include <QPainter>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "codecs/builtin_photo.h"
#include "codecs/codecs.h"
#include "platform/screen.h"

namespace histeq {
namespace {

std::int32_t PixelsToHimetric(int pixels, float twipsPerPixel) {
    return static_cast<std::int32_t>(
        std::nearbyint(pixels * static_cast<double>(twipsPerPixel) * 2540.0 / 1440.0));
}

[[noreturn]] void Fail(const QString& path, const std::string& reason) {
    throw PictureError(PictureError::Doing::kReading, path, reason);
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

// The image buffer's rows are 32-bit sizes: its bytes must stay below 2^31.
void CheckBufferSize(const codecs::Header& h) {
    constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int32_t>::max();
    const std::int64_t stride = (std::int64_t{h.width} * 3 + 3) & ~std::int64_t{3};
    if (stride * h.height > kMaxBytes)
        throw codecs::Error(QStringLiteral("its size of %1 x %2 pixels is too large")
                                .arg(h.width)
                                .arg(h.height)
                                .toStdString());
}

// The range a picture is shown over: unsigned samples their significant bits'; signed ones the
// picture's own extremes (a CT scan's -1024 to 3071 would be a grey band in the type's range);
// floating-point ones 0 to 1 where they lie within it, else their own extremes.
SampleRange ShownRange(const codecs::Image& picture) {
    if (picture.sampleFormat == SampleFormat::kUnsigned) return picture.Range();
    const SampleExtent extent = MeasureRegion(picture.View());
    if (picture.sampleFormat == SampleFormat::kFloat && !extent.Empty() && extent.lo >= 0 &&
        extent.hi <= 1)
        return {0, 1};
    return ExtentRange(extent, picture.depth, picture.sampleFormat);
}

// The decoded picture as an 8-bit QImage of its own form: its range is mapped onto 0 to 255
// (16-bit samples to their nearest 8-bit level, NaN to black).
QImage ToQImage(codecs::Image& picture) {
    const QImage::Format format = picture.channels == 1   ? QImage::Format_Grayscale8
                                  : picture.channels == 4 ? QImage::Format_RGBA8888
                                                          : QImage::Format_RGB888;
    QImage image(picture.width, picture.height, format);
    if (image.isNull()) throw std::bad_alloc();
    picture.range = ShownRange(picture);
    for (std::int32_t y = 0; y < picture.height; ++y)
        codecs::EightBitRow(picture, y, image.scanLine(y));
    return image;
}

template <class ReadFn>
std::unique_ptr<QtPicture> Decode(const QString& shownName, ReadFn read) {
    codecs::Image picture;
    try {
        read(picture);
        return std::make_unique<QtPicture>(ToQImage(picture), std::move(picture.icc),
                                           std::move(picture.exif));
    } catch (const codecs::Error& e) {
        Fail(shownName, e.what());
    } catch (const std::bad_alloc&) {
        Fail(shownName, "no memory for its " + std::to_string(picture.width) + " x " +
                            std::to_string(picture.height) + " pixels");
    }
}

}  // namespace

QtPicture::QtPicture(const QImage& image, std::vector<std::uint8_t> icc,
                     std::vector<std::uint8_t> exif)
    : image_(ToBgr(image)),
      icc_(std::move(icc)),
      exif_(std::move(exif)),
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
    if (surface == 0) throw std::bad_alloc();  // the part above could not be made
    platform::BitBlt(hdc, std::min(x, x + cx), std::min(y, y + cy), part.width(), part.height(),
                     surface, 0, 0, platform::SRCCOPY);
    platform::DeleteDC(surface);
}

std::unique_ptr<QtPicture> LoadPicture(const QString& path) {
    return Decode(path, [&](codecs::Image& picture) {
        codecs::ReadFile(QFile::encodeName(path).toStdString(), picture, CheckBufferSize);
    });
}

std::unique_ptr<QtPicture> LoadBuiltinPicture() {
    return Decode(QString::fromLatin1(kBuiltinPictureName), [](codecs::Image& picture) {
        const std::span<const std::uint8_t> jpeg = codecs::BuiltinPhotoJpeg();
        std::FILE* file = fmemopen(const_cast<std::uint8_t*>(jpeg.data()), jpeg.size(), "rb");
        if (!file) throw std::bad_alloc();
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
        codecs::Read(file, picture, CheckBufferSize);
    });
}

}  // namespace histeq
