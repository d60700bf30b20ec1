// Writing the image buffer to a file, all or nothing.
#pragma once

#include <QString>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "image/cimage.h"
#include "image/picture_error.h"

namespace histeq {

// True when the extension of path (.png, .bmp, .jpg, .jpeg, .ppm, any case) is one SavePicture
// writes.
bool IsWritablePictureName(const QString& path);

// Writes the buffer's pixels in the format the extension names, through the codecs with the
// command-line tool's settings, with the ICC profile and EXIF data where the format holds them.
// The file is written to a temporary name beside the target and renamed into place, so a failure
// leaves any existing file untouched. Throws std::invalid_argument for an unknown extension and
// PictureError, naming the file and the reason, when writing fails.
void SavePicture(const Cimage& image, const QString& path,
                 const std::vector<std::uint8_t>& icc = {},
                 const std::vector<std::uint8_t>& exif = {});

}  // namespace histeq
