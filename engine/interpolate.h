// The interpolation pass as independent pieces of work, and the kernels that do them, one per
// instruction set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "engine/histeq.h"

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

// Whether the 16-bit pass takes the picture's samples: integer 16-bit ones of any range.
inline bool Spanned16(const Geometry& g) {
    return g.depth == 16 && g.format != SampleFormat::kFloat;
}

// What every piece of the pass shares: the region (a window of the padded grid), the geometry
// and the finished mappings.
struct InterpolationJob {
    std::uint8_t* pixels;  // the region's first pixel
    std::ptrdiff_t stride;
    std::int32_t left, top, width, height;  // the region in padded coordinates
    const Geometry* g;
    const std::int32_t* hist;
    // per histogram of the table: a block's pixels come from its four tiles, so its tables
    // need only the entries between their lowest and highest levels
    const Levels* levels;
    // 16-bit samples of another range than [0, 65535] or signed: their span; else null
    const Span16* span = nullptr;
};

// Every mapping entry is an output level (0..255, or 0..65535 for 16-bit samples): blocks of at
// most kMaxFixedPointArea pixels take the fixed-point quotient, larger ones the 64-bit division.

inline constexpr std::int64_t kMaxFixedPointArea = std::int64_t{1} << 22;

// Rows y0..y1-1 (counted inside block row I, all in the region) of every block of block row I
// that reaches the region.
void InterpolateRowsPortable(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                             std::int32_t y1);
// The vector rows, for the instruction set chosen at run time.
void InterpolateRowsSimd(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                         std::int32_t y1);
#if HISTEQ_X86_KERNELS
// Byte-table kernels for AVX-512 VBMI, by hand.
void InterpolateRowsVbmi(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                         std::int32_t y1);
#endif

// The kernels the interpolation pass can run: kPortable, the plain rows, runs everywhere; kVbmi
// the byte-table kernels; the others are Highway's targets (HWY_AVX3, HWY_AVX2, HWY_SSE4,
// HWY_NEON, ...), its vector rows compiled for that instruction set.
using InstructionSet = std::int64_t;
inline constexpr InstructionSet kPortable = 0;
inline constexpr InstructionSet kVbmi = -1;
std::string InstructionSetName(InstructionSet isa);

// The ones this processor can run, kPortable first, then slowest to fastest.
std::vector<InstructionSet> AvailableInstructionSets();

// Test hook: runs every later pass with the given kernels (which must be available), instead
// of the best available one.
void ForceInstructionSet(InstructionSet isa);
void ClearForcedInstructionSet();

// True when the byte-table kernels run: the best available, or forced.
bool VbmiKernelsChosen();
// True when the plain rows are forced.
bool PortableKernelsChosen();

}  // namespace histeq::engine
