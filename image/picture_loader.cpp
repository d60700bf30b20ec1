// Decoding with QImageReader, conversion to 24-bit colour, and drawing into a device context.
#include "image/picture_loader.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <cmath>
#include <cstring>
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

// What a BMP, PNG or JPEG file says about itself, read without decoding. The size names the
// reason when Qt's reader refuses a picture outright (its BMP and PNG readers report no size for
// dimensions beyond their limits). Truncation is checked here because Qt's BMP and JPEG readers
// fill in missing pixel data instead of failing.
struct FileFacts {
    qint64 width = -1, height = -1;  // -1: not known
    bool truncated = false;
};

std::uint32_t Read32(const uchar* p, bool bigEndian) {
    return bigEndian ? std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                           std::uint32_t{p[2]} << 8 | p[3]
                     : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                           std::uint32_t{p[1]} << 8 | p[0];
}

int Read16BE(const uchar* p) {
    return p[0] << 8 | p[1];
}

void BmpFacts(const uchar* d, qint64 n, FileFacts& f) {
    if (n < 34 || Read32(d + 14, false) < 40) return;  // only the 40-byte header and successors
    f.width = static_cast<qint32>(Read32(d + 18, false));
    f.height = std::abs(static_cast<qint64>(static_cast<qint32>(Read32(d + 22, false))));
    const qint64 bits = d[28] | d[29] << 8, compression = Read32(d + 30, false);
    // Uncompressed rows (plain or with bit masks) are 4-byte aligned. Rows are counted by
    // division: the product of the header's numbers can exceed 64 bits.
    if ((compression == 0 || compression == 3) && f.width > 0 && bits > 0 && bits <= 32) {
        const qint64 rowBytes = (f.width * bits + 31) / 32 * 4;
        const qint64 offset = Read32(d + 10, false);
        f.truncated = offset > n || (n - offset) / rowBytes < f.height;
    }
}

void PngFacts(const uchar* d, qint64 n, FileFacts& f) {
    if (n < 24 || std::memcmp(d + 12, "IHDR", 4) != 0) return;
    f.width = Read32(d + 16, true);
    f.height = Read32(d + 20, true);
}

// Walks the marker segments to the frame header and the first scan. The scan's coded data never
// holds FF D9 (a data byte FF is followed by 00), so a complete file has the end-of-image marker
// somewhere after the first scan starts.
void JpegFacts(const uchar* d, qint64 n, FileFacts& f) {
    qint64 pos = 2;
    while (pos + 4 <= n && d[pos] == 0xFF) {
        const uchar marker = d[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length field
            pos += 2;
            continue;
        }
        if (marker == 0xD9) return;
        const qint64 length = Read16BE(d + pos + 2);
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && pos + 9 <= n) {
            f.height = Read16BE(d + pos + 5);
            f.width = Read16BE(d + pos + 7);
        }
        if (marker == 0xDA) {  // searched from the end, where the marker normally is
            for (qint64 i = n - 2; i >= pos + 2 + length; --i)
                if (d[i] == 0xFF && d[i + 1] == 0xD9) return;
            f.truncated = true;
            return;
        }
        pos += 2 + length;
    }
    f.truncated = pos + 4 > n;  // ran out of data before the first scan
}

FileFacts ReadFileFacts(const QString& path) {
    FileFacts facts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return facts;
    const qint64 n = file.size();
    const uchar* d = file.map(0, n);
    QByteArray copy;
    if (!d) {  // not a mappable file: read it
        copy = file.readAll();
        d = reinterpret_cast<const uchar*>(copy.constData());
    }
    if (n >= 2 && d[0] == 'B' && d[1] == 'M')
        BmpFacts(d, n, facts);
    else if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0)
        PngFacts(d, n, facts);
    else if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
        JpegFacts(d, n, facts);
    return facts;
}

bool TooLarge(qint64 width, qint64 height) {
    // Each side is bounded first, so that neither product below can overflow 64 bits.
    constexpr qint64 kMaxBytes = std::numeric_limits<std::int32_t>::max();
    if (width > kMaxBytes / 3 || height > kMaxBytes) return true;
    const qint64 stride = (width * 3 + 3) & ~qint64{3};
    return stride * height > kMaxBytes ||
           width * height > qint64{kAllocationLimitMb} * 1024 * 1024 / 8;
}

[[noreturn]] void FailTooLarge(const QString& shownName, qint64 width, qint64 height) {
    Fail(shownName,
         QStringLiteral("its size of %1 x %2 pixels is too large").arg(width).arg(height));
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
    const FileFacts facts = ReadFileFacts(path);
    if (const QSize size = reader.size(); size.isValid() && TooLarge(size.width(), size.height()))
        FailTooLarge(shownName, size.width(), size.height());
    if (facts.width > 0 && facts.height > 0 && TooLarge(facts.width, facts.height))
        FailTooLarge(shownName, facts.width, facts.height);
    if (facts.truncated)
        Fail(shownName, QStringLiteral("the file is incomplete: it ends within the picture data"));

    QImage image = reader.read();
    if (image.isNull())
        Fail(shownName, QStringLiteral("the file is damaged or incomplete (%1)")
                            .arg(reader.errorString().toLower()));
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
