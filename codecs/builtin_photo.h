// The 1024 x 768 photograph compiled into the programs, as its JPEG file.
#pragma once

#include <cstdint>
#include <span>

namespace histeq::codecs {

std::span<const std::uint8_t> BuiltinPhotoJpeg();

// The name the built-in photograph goes by in messages and output names.
inline constexpr const char* kBuiltinPhotoName = "builtin-photo.jpg";

}  // namespace histeq::codecs
