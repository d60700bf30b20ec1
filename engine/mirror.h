// The border extension along one axis: which positions of the padded picture show which pixels
// of a region, counting the mirror images in the margins.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace histeq::engine {

// Index k folded into 0..size-1 by repeated reflection with the edge pixel repeated:
// -1 -> 0, -2 -> 1, size -> size - 1, and so on beyond one picture width.
inline std::int32_t Reflect(std::int64_t k, std::int64_t size) {
    const std::int64_t period = 2 * size;
    std::int64_t m = k % period;
    if (m < 0) m += period;
    return static_cast<std::int32_t>(m < size ? m : period - 1 - m);
}

// The positions 0..padded-1 along an axis of a picture of `size` pixels with `before` added in
// front that show pixels from..to-1 of the picture: one run in the middle, where padded
// position P shows region pixel P - directFrom, and single positions in the margins.
struct AxisMap {
    std::int32_t directFrom = 0, directTo = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> mirrored;  // (padded, region), ascending

    AxisMap(std::int32_t size, std::int32_t before, std::int32_t padded, std::int32_t from,
            std::int32_t to)
        : directFrom(before + from), directTo(before + to) {
        for (std::int32_t P = 0; P < padded; ++P) {
            if (P == before) P = before + size;  // skip the picture itself
            if (P >= padded) break;
            const std::int32_t k = Reflect(P - before, size);
            if (k >= from && k < to) mirrored.emplace_back(P, k - from);
        }
    }

    // The region pixel that padded position P shows, or -1.
    std::int32_t At(std::int32_t P) const {
        if (P >= directFrom && P < directTo) return P - directFrom;
        for (const auto& [q, k] : mirrored)
            if (q == P) return k;
        return -1;
    }
};

}  // namespace histeq::engine
