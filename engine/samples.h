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

}  // namespace histeq::engine
