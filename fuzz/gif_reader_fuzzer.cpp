// The GIF reader on arbitrary bytes.
#include "fuzz/picture_reader_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return histeq::fuzz::ReadPicture(histeq::codecs::Format::kGif, data, size);
}
