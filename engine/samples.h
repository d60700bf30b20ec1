// Samples other than full-range bytes and 16-bit numbers: any input range, signed and
// floating-point samples. Counted as the levels they fall in, by the byte passes, and
// interpolated by rows of their own.
#pragma once

#include <cstdint>

#include "engine/histeq.h"

namespace histeq::engine {

// Whether the picture's samples take the byte or 16-bit passes as they are: unsigned, in their
// type's full range.
inline bool NativeSamples(const Geometry& g) {
    return g.format == SampleFormat::kUnsigned &&
           ((g.depth == 8 && g.range == SampleRange{0, 255}) ||
            (g.depth == 16 && g.range == SampleRange{0, 65535}));
}

// CountSamples and InterpolateSamples for the other pictures (the region already checked).
template <class Entry>
void CountOtherSamples(const Geometry& g, const TileRect& held, Entry* table, ConstImageView region,
                       std::int32_t x, std::int32_t y);
void InterpolateOtherSamples(const Geometry& g, const Tables& tables, ImageView region,
                             std::int32_t x, std::int32_t y);

// One row of a block of w x h samples of g's type (one histogram per tile), columns x0..x0+n-1
// of it, the first at px: L and R hold levels 0..256 of the left and right tiles' entries
// blended down the block (the level past the top its own value again); each sample becomes the
// blend of its levels either side divided by w h, as histeq.h states the rule. Volumes pass the
// blend of their tables along two axes, with h the block's height times its depth.
void BlendSampleRow(const Geometry& g, std::uint8_t* px, std::int64_t w, std::int64_t h,
                    std::int64_t x0, std::int32_t n, const std::int64_t* L, const std::int64_t* R);

}  // namespace histeq::engine
