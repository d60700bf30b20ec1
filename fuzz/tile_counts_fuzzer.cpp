// Counts received from another process or machine: arbitrary bytes read as serialized TileCounts.
// Anything may be refused with std::invalid_argument (std::runtime_error when memory runs short);
// nothing may crash, hang or throw another exception. Counts that are accepted write themselves
// back to counts that read the same, and tables made from them interpolate a small region of
// samples taken from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine/histeq.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace histeq;
    try {
        const TileCounts counts = TileCounts::Deserialize(std::span(data, size));
        if (TileCounts::Deserialize(counts.Serialize()).Serialize() != counts.Serialize())
            std::abort();
        const Geometry g = counts.geometry();
        const Tables tables = MakeTables(counts);
        // a corner of the picture, its samples from the input (pixels the counts need not hold)
        const std::int32_t w = std::min(g.width, 16), h = std::min(g.height, 16);
        const std::size_t bytes = static_cast<std::size_t>(w) * h * g.channels * (g.depth / 8);
        std::vector<std::uint16_t> pixels((bytes + 1) / 2);
        auto* first = reinterpret_cast<std::uint8_t*>(pixels.data());
        for (std::size_t i = 0; i < bytes; ++i) first[i] = data[i % size];
        InterpolateRegion(tables, {first, w * g.channels * (g.depth / 8), w, h, g.channels,
                                   g.depth, counts.order()},
                          0, 0);
    } catch (const std::invalid_argument&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
