// The TIFF reader in bands on arbitrary bytes: the header checks, then every row read in bands
// of a few rows. Any input may be refused with codecs::Error; nothing may crash, leak, hang or
// throw anything else.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace histeq::codecs;
    if (size == 0) return 0;
    const int fd = memfd_create("tiff", MFD_CLOEXEC);
    if (fd < 0) return 0;
    const bool written = write(fd, data, size) == ssize_t(size);
    try {
        if (written) {
            TiffBandReader reader("/proc/self/fd/" + std::to_string(fd));
            const Header& h = reader.header();
            // bands of 1 to 13 rows, the size of the input choosing
            const std::int32_t rows = std::int32_t(size % 13) + 1;
            const std::uint64_t band = std::uint64_t(rows) * h.width * h.channels * (h.depth / 8);
            // the fuzzer's memory is limited: larger pictures' bands are not read
            if (band + h.workBytes <= (std::uint64_t{128} << 20)) {
                std::vector<std::uint8_t> pixels(band);
                for (std::int32_t y = 0; y < h.height; y += rows)
                    reader.Read(y, std::min(h.height, y + rows), pixels.data());
            }
        }
    } catch (const Error&) {
    }
    close(fd);
    return 0;
}
