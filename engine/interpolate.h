// The interpolation pass as independent pieces of work, and the kernels that do them, one per
// instruction set.
#pragma once

#include <cstdint>

#include "engine/geometry.h"
#include "engine/params.h"

namespace histeq::engine {

// Extent and neighbouring tiles of block k along an axis of n tiles of size t, and where the
// block starts along that axis.
struct BlockSpan {
    std::int32_t start, extent, first, second;
};

inline BlockSpan BlockAlong(std::int32_t k, std::int32_t n, std::int32_t t) {
    if (k == 0) return {0, (t + 1) / 2, 0, 0};
    const std::int32_t start = t / 2 + (k - 1) * t;
    if (k == n) return {start, t / 2, n - 1, n - 1};
    return {start, t, k - 1, k};
}

// What every piece of the pass shares: the image (inside the margins of the padded grid), the
// geometry and the finished mappings.
struct InterpolationJob {
    std::uint8_t* pixels;
    std::int32_t stride;
    const Geometry* g;
    const Params* p;
    const std::int32_t* hist;
    // true when every mapping entry is in 0..255: then blocks of at most kMaxFixedPointArea
    // pixels take the fixed-point quotient, larger ones and unmapped counts the 64-bit division
    bool mapped;
};

inline constexpr std::int64_t kMaxFixedPointArea = std::int64_t{1} << 22;

// Rows y0..y1-1 (counted inside block row I, all on the image) of every block of block row I.
void InterpolateRowsPortable(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                             std::int32_t y1);
void InterpolateRowsAvx2(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                         std::int32_t y1);

}  // namespace histeq::engine
