// Pictures decoded by the codecs (BMP, GIF, JPEG, PNG, PPM/PGM, TIFF, WebP) and the built-in
// photograph, presented to the image buffer as StdPicture objects.
#pragma once

#include <QImage>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/picture_error.h"
#include "image/std_picture.h"

namespace histeq {

// A decoded picture held as 24-bit colour in the image buffer's byte order. Its HIMETRIC size is
// its pixel size at the screen's resolution when it was loaded, so importing it gives back the
// pixel size.
class QtPicture : public StdPicture {
  public:
    // icc and exif: the file's ICC profile and EXIF data, written again with the picture.
    explicit QtPicture(const QImage& image, std::vector<std::uint8_t> icc = {},
                       std::vector<std::uint8_t> exif = {});

    std::int32_t Width() const override { return himetricWidth_; }
    std::int32_t Height() const override { return himetricHeight_; }
    void Render(platform::HDC hdc, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc, std::int32_t cySrc,
                const void* bounds) const override;

    // The decoded pixels (Format_BGR888).
    const QImage& image() const { return image_; }
    // The ICC profile and the EXIF data (its orientation 1, the pixels being upright) the file
    // carried, or nothing.
    const std::vector<std::uint8_t>& icc() const { return icc_; }
    const std::vector<std::uint8_t>& exif() const { return exif_; }

  private:
    QImage image_;
    std::vector<std::uint8_t> icc_, exif_;
    std::int32_t himetricWidth_;
    std::int32_t himetricHeight_;
};

// Decodes a picture file, upright by its EXIF orientation. Greyscale arrives as equal channels,
// palettes as their colours, 16 bits per channel rounded to 8, and transparency composited over
// black. Throws PictureError for a missing, empty, truncated, corrupt or unknown file and for
// dimensions beyond what the image buffer or the memory can hold, without allocating for them.
std::unique_ptr<QtPicture> LoadPicture(const QString& path);

// The 1024 x 768 photograph compiled into the program.
std::unique_ptr<QtPicture> LoadBuiltinPicture();

// The name the built-in photograph goes by in messages and output names.
inline constexpr const char* kBuiltinPictureName = "builtin-photo.jpg";

}  // namespace histeq
