// Samples other than full-range bytes and 16-bit numbers: any input range, signed and
// floating-point samples. 16-bit integer samples take the 16-bit passes, told their range; the
// others are counted as the levels they fall in, by the byte passes, and interpolated by rows of
// their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "engine/histeq.h"

namespace histeq::engine {

// Whether the picture's samples take the byte or 16-bit passes as they are: unsigned, in their
// type's full range.
inline bool NativeSamples(const Geometry& g) {
    return g.format == SampleFormat::kUnsigned &&
           ((g.depth == 8 && g.range == SampleRange{0, 255}) ||
            (g.depth == 16 && g.range == SampleRange{0, 65535}));
}

// 16-bit integer samples of any range [lo, hi], span N = hi - lo, taken by the 16-bit pass. With
// g = gcd(255, N), n = N / g and a = 255 / g, the sample's d = clamp(V, lo, hi) - lo splits as
// 255 d = q N + g r, that is a d = q n + r: the rule's blend (N - g r) M[q] + g r M[q + 1] is g
// times (n - r) M[q] + r M[q + 1], and the 16-bit pass's 257 becomes n. Signed samples are read
// with their top bit flipped, which orders them as unsigned numbers (lo and hi flipped too).
//
// q comes from a 16-bit multiply: q' = ((pre d mod 2^16) multiplier) >> 16 is q or q - 1, and
// r' = a d - q' n in 0..2n - 1 tells which (exact modulo 2^16 while n <= 32768). For N >= 256,
// pre = 1 and multiplier = floor(2^16 255 / N) < 2^16 fall short of 255 d / N by less than d /
// 2^16 < 1; for N < 256, pre = a (a d <= 255 n < 2^16) and multiplier = floor(2^16 / n) (65535
// for n = 1) fall short of a d / n by less than a d / 2^16 < 1.
struct Span16 {
    std::uint32_t flip;  // 0x8000 for signed samples, else 0
    std::uint32_t lo, hi;
    std::uint32_t top;  // N
    std::uint32_t a, n;
    std::uint32_t pre, multiplier;

    // q and r of a stored sample
    void Split(std::uint32_t v, std::uint32_t& q, std::uint32_t& r) const {
        const std::uint32_t d = std::clamp(v ^ flip, lo, hi) - lo;
        q = ((pre * d & 0xFFFF) * multiplier) >> 16;
        r = a * d - q * n;
        if (r >= n) {
            ++q;
            r -= n;
        }
    }
    // the stored sample of output lo + quotient
    std::uint16_t Out(std::uint32_t quotient) const {
        return static_cast<std::uint16_t>((lo + quotient) ^ flip);
    }
};

// Spans of n up to this are split in 16-bit numbers too: a d and q n modulo 2^16, r in 0..2n - 1
// before its correction, and n - r and r as signed 16-bit weights.
inline constexpr std::uint32_t kMaxWordLevels = 32767;

// Unsigned samples over [0, 65535]: the 16-bit pass's own rule.
inline constexpr Span16 kFull16{0, 0, 65535, 65535, 1, 257, 1, 255};

inline Span16 Span16Of(const Geometry& g) {
    const std::uint32_t flip = g.format == SampleFormat::kSigned ? 0x8000 : 0;
    const auto lo =
        (static_cast<std::uint32_t>(static_cast<std::int32_t>(g.range.lo)) + flip) & 0xFFFF;
    const auto N = static_cast<std::uint32_t>(g.range.hi - g.range.lo);
    const std::uint32_t common = std::gcd(255u, N), a = 255 / common, n = N / common;
    if (N >= 256) return {flip, lo, lo + N, N, a, n, 1, (255u << 16) / N};
    return {flip, lo, lo + N, N, a, n, a, n == 1 ? 65535u : 65536u / n};
}

// Whether the 16-bit passes take the picture's samples: integer 16-bit ones of any range.
inline bool Spanned16(const Geometry& g) {
    return g.depth == 16 && g.format != SampleFormat::kFloat;
}

// The level of every 16-bit integer sample in the picture's range, indexed by the sample's
// bits (signed samples too): 65536 entries.
std::vector<std::uint8_t> Levels16(const Geometry& g);

// CountSamples and InterpolateSamples for the other pictures, 16-bit integer ones aside (the
// region already checked).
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
