// Encoding through the codecs, as the command-line tool does, from the buffer's rows.
#include "image/picture_writer.h"

#include <QFile>
#include <QFileInfo>

#include "codecs/codecs.h"

namespace histeq {
namespace {

// The formats the window offers to write, by extension.
bool FormatFor(const QString& path, codecs::Format& format) {
    const QString ext = QFileInfo(path).suffix().toLower();
    // Only these five extensions get past this line; the codecs' own lookup by name then picks the
    // format, so a name that fails either check is refused.
    if (ext != "png" && ext != "bmp" && ext != "ppm" && ext != "jpg" && ext != "jpeg") return false;
    return codecs::FormatForName(QFile::encodeName(path).toStdString(), format);
}

}  // namespace

bool IsWritablePictureName(const QString& path) {
    codecs::Format format;
    return FormatFor(path, format);
}

void SavePicture(const Cimage& image, const QString& path, const std::vector<std::uint8_t>& icc,
                 const std::vector<std::uint8_t>& exif) {
    codecs::Format format;
    // An unknown extension is refused before the buffer is looked at, and as std::invalid_argument
    // rather than PictureError.
    if (!FormatFor(path, format))
        throw std::invalid_argument(
            QStringLiteral("cannot write %1: unknown picture type (use .png, .bmp, .jpg or .ppm)")
                .arg(path)
                .toStdString());
    auto fail = [&](const std::string& reason) {
        throw PictureError(PictureError::Doing::kWriting, path, reason);
    };
    // An empty buffer is reported before anything is allocated or any file is touched.
    if (image.Width() < 1 || image.Height() < 1) fail("there is no picture");

    // The codecs take packed red, green, blue rows; the buffer's are blue, green, red.
    codecs::Image out;
    out.width = image.Width();
    out.height = image.Height();
    out.channels = 3;
    out.depth = 8;
    out.icc = icc;
    out.exif = exif;
    const std::uint8_t* in = image.ImageData().data();
    out.pixels.Reserve(std::size_t(out.Stride()) * out.height);
    for (std::int32_t y = 0; y < out.height; ++y) {
        // Source rows advance by the buffer's padded stride and destination rows come from
        // out.Row, so the buffer's padding bytes are never copied.
        const std::uint8_t* from = in + std::size_t(y) * image.Stride();
        std::uint8_t* to = out.Row(y);
        // x counts bytes, 3 per pixel: for width 2 it takes 0 and 3, and at each step bytes 0 and
        // 2 trade places.
        for (std::int32_t x = 0; x < 3 * out.width; x += 3) {
            to[x] = from[x + 2];
            to[x + 1] = from[x + 1];
            to[x + 2] = from[x];
        }
    }
    try {
        codecs::WriteFile(QFile::encodeName(path).toStdString(), out);
    } catch (const codecs::Error& e) {
        // Only codec errors are reworded as a PictureError for writing; any other exception passes
        // through unchanged.
        fail(e.what());
    }
}

}  // namespace histeq
