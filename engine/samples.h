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

// ---- floating-point samples in vector code (samples_simd.cpp) ----

// Whether the vector rows below run: the kernels chosen are not the portable ones, and the
// instruction set has double lanes.
bool FloatVectorsChosen();

// The levels of a row of n pixels of `channels` float (depth 32) or double (64) samples in the
// range [lo, hi] into `to`: non-finite samples and alpha at level 0. Returns whether a colour
// sample was not finite.
bool FloatLevelRow(const std::uint8_t* row, std::int32_t n, std::int32_t channels,
                   std::int32_t depth, double lo, double hi, std::uint8_t* to);

// One row of a block of w x h pixels: n pixels from column x of the block on, at px. Per
// histogram k, the entries of levels o = 0..256 at 257 k + o (k = 0 when one histogram serves
// every channel, step 0): L[o] in the low 32 bits, R[o] in the high ones. In the blocks
// FloatVectorsTake, L and R fit 32 bits and the numerators (w - x) L[o] + x R[o] are exact in
// doubles.
struct FloatRow {
    std::uint8_t* px;
    std::int32_t depth, channels, step;
    std::int64_t x;
    std::int32_t n;
    std::int64_t w;
    const std::uint64_t* pairs;
    double lo, hi;
    double area;  // w h 65535
};
inline bool FloatVectorsTake(std::int64_t w, std::int64_t h) {
    return h * 65535 < (std::int64_t{1} << 32) && w * h * 65535 <= (std::int64_t{1} << 53);
}
void FloatBlendRow(const FloatRow& row);

// The finite extremes of rows y0..y1-1 of a float or double region (alpha left out).
SampleExtent FloatExtremes(ConstImageView region, std::int32_t y0, std::int32_t y1);

}  // namespace histeq::engine
