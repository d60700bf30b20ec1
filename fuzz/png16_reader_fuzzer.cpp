// The PNG reader on arbitrary bytes, from a corpus of 16-bit pictures (grey, colour, alpha).
#include "fuzz/picture_reader_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return histeq::fuzz::ReadPicture(histeq::codecs::Format::kPng, data, size);
}
