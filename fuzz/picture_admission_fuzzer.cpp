// Any file through the codecs' own admission, with no caller's limit in front of it and the
// memory figure set low: a small file that makes a reader take far more than it was admitted
// for (a size the file cannot hold, memory the admission does not count) shows as a run over
// libFuzzer's memory limit. Any input may be refused with codecs::Error.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codecs/codecs.h"
#include "codecs/formats.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    histeq::codecs::SetAvailableMemoryForTesting(std::uint64_t{256} << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!file) return 0;
    histeq::codecs::Image image;
    try {
        histeq::codecs::Read(file, image);
    } catch (const histeq::codecs::Error&) {
    }
    std::fclose(file);
    return 0;
}
