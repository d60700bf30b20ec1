// The body of the picture readers' fuzz targets: the input is a file in one format, decoded by
// that format's reader (EXIF orientation included). Any input may be refused with codecs::Error;
// nothing may crash, leak, hang or throw anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codecs/codecs.h"

namespace histeq::fuzz {

inline int ReadPicture(codecs::Format format, const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!file) return 0;
    codecs::Image image;
    try {
        // Pictures of more than 16 megapixels are refused: the fuzzer's memory is limited, and
        // the size checks themselves run before this one.
        codecs::ReadAs(format, file, image, [](const codecs::Header& h) {
            if (h.Bytes() + h.workBytes > (std::uint64_t{128} << 20))
                throw codecs::Error("larger than the fuzzer's limit");
        });
    } catch (const codecs::Error&) {
    }
    std::fclose(file);
    return 0;
}

}  // namespace histeq::fuzz
