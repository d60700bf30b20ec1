// The arithmetic of the interpolation pass, compiled once per instruction set: each including
// file gets its own copy (internal linkage), built with that file's target flags.
//
// For block (I, J) of w x h pixels with corner mappings UL, UR, LL, LR, a byte v at (x, y) of the
// block becomes ((h - y)((w - x) UL[v] + x UR[v]) + y((w - x) LL[v] + x LR[v])) / (w h),
// truncated. With the vertical blend hoisted out of the pixel loop,
//     L = (h - y) UL + y LL,   R = (h - y) UR + y LR,   n = (w - x) L[v] + x R[v] = w L[v] + x (R -
//     L)[v],
// and L, R change by LL - UL and LR - UR from one row to the next. In blocks of at most
// kMaxPackedHeight rows, L and R fit in 16 bits each: one 32-bit entry holds both, and
// n = (w - x) L[v] + x R[v] is one multiply-add of 16-bit pairs.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "engine/interpolate.h"

namespace histeq::engine {
namespace {

// Exact division by d = w h through a multiply and a shift, for numerators n in 0..255 d:
// with 2^s >= 255 d^2 and m = ceil(2^s / d), m d = 2^s + e with 0 <= e < d, so
//     n m / 2^s = n / d + n e / (d 2^s),  and  n e < 255 d d <= 2^s  makes the second term < 1/d.
// The fraction of n / d is at most (d - 1) / d, so adding less than 1/d never reaches the next
// integer: floor(n m / 2^s) = floor(n / d). s is taken at least 32, and for d <= 2^22 the
// multiplier stays below 2^32 (d >= 2) and n m below 2^63.
struct Reciprocal {
    std::uint64_t multiplier;
    int shift;
};

inline Reciprocal ReciprocalOf(std::int64_t d) {
    const auto bound = static_cast<std::uint64_t>(255 * d * d);
    const int s = std::max(32, static_cast<int>(std::bit_width(bound - 1)));  // 2^s >= bound
    const std::uint64_t pow = std::uint64_t{1} << s;
    const auto ud = static_cast<std::uint64_t>(d);
    return {(pow + ud - 1) / ud, s};
}

// A table entry of one row of a block, for entries in 0..255 and blocks of at most 2^22 pixels:
// g = w L[v] and d = (R - L)[v], so the numerator at column x is g + x d, within 0..255 w h.
struct Blend {
    std::int32_t g, d;
};

constexpr std::int32_t kMaxEntries = 768;

__extension__ using UInt128 = unsigned __int128;

// How samples lie in a row: kBpp bytes per pixel, of which the first kColours are interpolated
// (an alpha byte after them is left alone), sample k looking up entries from k x kStep on (0
// with one histogram per tile, 256 with one per channel).
template <int kBppArg, int kColoursArg, int kStepArg>
struct Layout {
    static constexpr int kBpp = kBppArg, kColours = kColoursArg, kStep = kStepArg;
};

// A table entry of one row of a block of at most kMaxPackedHeight rows and kMaxPackedWidth
// columns, for entries in 0..255: L[v] in the low 16 bits, R[v] in the high ones, both in
// 0..255 h <= 32767, so the halves read as signed 16-bit numbers too. The numerator at column x
// is (w - x) L[v] + x R[v], within 0..255 w h < 2^31.
using Packed = std::uint32_t;
inline constexpr std::int64_t kMaxPackedHeight = 32767 / 255;
inline constexpr std::int64_t kMaxPackedWidth = 32767;

inline Packed PackPair(std::uint32_t L, std::uint32_t R) {
    return L | R << 16;
}

// The four corner mappings of a block, in the entries of one tile (256 or 768).
struct Corners {
    const std::int32_t *UL, *UR, *LL, *LR;
};

// A block's rows are short runs far apart, which the processor does not fetch ahead on its
// own: the run a few rows down is asked for before each row.
constexpr std::int32_t kPrefetchRows = 4;

inline void Prefetch(const std::uint8_t* run, std::ptrdiff_t bytes) {
    for (std::ptrdiff_t b = 0; b < bytes; b += 64) __builtin_prefetch(run + b, 1);
}

// The first rows of a piece of a block, which no row before them asks for (the row above was
// another piece's, perhaps on another thread): all their lines at once, rather than each line as
// the row reaches it (the interpolation of 4000 x 3000 pixels, 8 x 8 tiles, on two threads of an
// AMD EPYC: combined 3.21-3.28 -> 3.04-3.11 ms, per channel 4.62-4.82 -> 4.47-4.51 ms, 16-bit
// 13.6-14.9 -> 13.1-14.8 ms; on one thread unchanged within the noise)
inline void PrefetchFirstRows(const std::uint8_t* px, std::ptrdiff_t stride, std::int32_t rows,
                              std::ptrdiff_t bytes) {
    for (std::int32_t k = 0; k < std::min(rows, kPrefetchRows); ++k)
        Prefetch(px + k * stride, bytes);
}

template <class L>
void LutRow(std::uint8_t* px, std::int32_t n, const std::uint8_t* lut) {
    for (std::int32_t i = 0; i < n; ++i, px += L::kBpp)
        for (int k = 0; k < L::kColours; ++k) px[k] = lut[k * L::kStep + px[k]];
}

template <class L>
void BlendRowScalar(std::uint8_t* px, std::int32_t x, std::int32_t n, const Blend* t,
                    Reciprocal rc) {
    for (const std::int32_t end = x + n; x < end; ++x, px += L::kBpp)
        for (int k = 0; k < L::kColours; ++k) {
            const Blend b = t[k * L::kStep + px[k]];
            px[k] = static_cast<std::uint8_t>(
                (static_cast<std::uint64_t>(b.g + x * b.d) * rc.multiplier) >> rc.shift);
        }
}

template <class L>
void PackedRowScalar(std::uint8_t* px, std::int32_t x, std::int32_t n, std::int32_t w,
                     const Packed* t, Reciprocal rc) {
    for (const std::int32_t end = x + n; x < end; ++x, px += L::kBpp)
        for (int k = 0; k < L::kColours; ++k) {
            const Packed e = t[k * L::kStep + px[k]];
            const auto num =
                static_cast<std::uint64_t>(static_cast<std::uint32_t>(w - x) * (e & 0xFFFF) +
                                           static_cast<std::uint32_t>(x) * (e >> 16));
            px[k] = static_cast<std::uint8_t>((num * rc.multiplier) >> rc.shift);
        }
}

// Blocks of any size: 64-bit products and a true division.
template <class Lay>
void ExactRow(std::uint8_t* px, std::int64_t x, std::int32_t n, const std::int64_t* L,
              const std::int64_t* R, std::int64_t w, std::int64_t area) {
    for (const std::int64_t end = x + n; x < end; ++x, px += Lay::kBpp)
        for (int k = 0; k < Lay::kColours; ++k) {
            const std::int32_t o = k * Lay::kStep + px[k];
            px[k] = static_cast<std::uint8_t>(((w - x) * L[o] + x * R[o]) / area);
        }
}

// The entries of a tile's 256 or 768 that a block's pixels can look up: one run per
// histogram, from..to-1.
struct EntryRuns {
    std::int32_t count;
    std::array<std::int32_t, 3> from, to;

    template <class F>
    void ForEach(F f) const {
        for (std::int32_t k = 0; k < count; ++k)
            for (std::int32_t o = from[k]; o < to[k]; ++o) f(o);
    }
};

// Kernels that do whole blocks of a layout at once, from byte tables of the four corner tiles'
// mappings made once per block (no tables stepped from row to row): BlendRow::LutBlock<L>(px,
// stride, n, y0, y1, lut) for one-tile blocks and BlendRow::CornerBlock<L>(px, stride, w, h, x0,
// n, y0, y1, corners, used, reciprocal) for blocks of at most kMaxFixedPointArea pixels
// and kMaxPackedWidth columns; BlendRow::ColumnBlock<L>(px, stride, h, n, y0, y1, corners, used)
// for blocks of at least two rows whose left and right corners are the same; for 16-bit
// samples BlendRow::CornerBlock16<L>(px, stride, w, h,
// x0, n, y0, y1, corners, used) for blocks of at most kMaxPairedArea pixels.
template <class BlendRow, class L>
concept WholeBlocks = BlendRow::template kWholeBlocks<L>;

// Rows y0..y1-1 of one block, columns x0..x0+n-1 of it, the first of them at px.
template <class L, class BlendRow>
void InterpolateBlock(std::uint8_t* px, std::ptrdiff_t stride, std::int64_t w, std::int64_t h,
                      std::int32_t x0, std::int32_t n, std::int32_t y0, std::int32_t y1,
                      const Corners& m, const EntryRuns& used) {
    PrefetchFirstRows(px, stride, y1 - y0, L::kBpp * static_cast<std::ptrdiff_t>(n));
    if (m.UL == m.UR && m.UL == m.LL && m.UL == m.LR) {
        // one tile: the weights add up to w h, so the quotient is the mapping's entry itself
        std::array<std::uint8_t, kMaxEntries> lut{};
        used.ForEach([&](std::int32_t o) { lut[o] = static_cast<std::uint8_t>(m.UL[o]); });
        if constexpr (WholeBlocks<BlendRow, L>) {
            BlendRow::template LutBlock<L>(px, stride, n, y0, y1, lut.data());
            return;
        }
        for (std::int32_t y = y0; y < y1; ++y, px += stride) {
            if (y + kPrefetchRows < y1)
                Prefetch(px + kPrefetchRows * stride, L::kBpp * static_cast<std::ptrdiff_t>(n));
            LutRow<L>(px, n, lut.data());
        }
        return;
    }
    const bool vertical = m.UL != m.LL || m.UR != m.LR;  // the tables change from row to row
    if (w * h > kMaxFixedPointArea) {
        std::array<std::int64_t, kMaxEntries> Lo, Ro;
        used.ForEach([&](std::int32_t o) {
            Lo[o] = (h - y0) * m.UL[o] + y0 * static_cast<std::int64_t>(m.LL[o]);
            Ro[o] = (h - y0) * m.UR[o] + y0 * static_cast<std::int64_t>(m.LR[o]);
        });
        for (std::int32_t y = y0; y < y1; ++y, px += stride) {
            ExactRow<L>(px, x0, n, Lo.data(), Ro.data(), w, w * h);
            if (vertical)
                used.ForEach([&](std::int32_t o) {
                    Lo[o] += m.LL[o] - static_cast<std::int64_t>(m.UL[o]);
                    Ro[o] += m.LR[o] - static_cast<std::int64_t>(m.UR[o]);
                });
        }
        return;
    }

    const Reciprocal rc = ReciprocalOf(w * h);
    const auto W = static_cast<std::int32_t>(w), H = static_cast<std::int32_t>(h);
    if constexpr (WholeBlocks<BlendRow, L>) {
        if (m.UL == m.UR && m.LL == m.LR && h >= 2) {
            BlendRow::template ColumnBlock<L>(px, stride, H, n, y0, y1, m, used);
            return;
        }
        if (w <= kMaxPackedWidth) {
            BlendRow::template CornerBlock<L>(px, stride, W, H, x0, n, y0, y1, m, used, rc);
            return;
        }
    }
    if (h <= kMaxPackedHeight && w <= kMaxPackedWidth) {
        // L and R packed in one entry, stepped together: the row-to-row change of each half is
        // added as one signed 32-bit number, exact as both halves stay in range
        alignas(32) std::array<Packed, kMaxEntries> t;
        alignas(32) std::array<std::uint32_t, kMaxEntries> step;
        used.ForEach([&](std::int32_t o) {
            const auto ul = static_cast<std::uint32_t>(m.UL[o]),
                       ur = static_cast<std::uint32_t>(m.UR[o]);
            const auto ll = static_cast<std::uint32_t>(m.LL[o]),
                       lr = static_cast<std::uint32_t>(m.LR[o]);
            const auto up = static_cast<std::uint32_t>(H - y0),
                       down = static_cast<std::uint32_t>(y0);
            t[o] = PackPair(up * ul + down * ll, up * ur + down * lr);
            step[o] = (ll - ul) + ((lr - ur) << 16);
        });
        for (std::int32_t y = y0; y < y1; ++y, px += stride) {
            if (y + kPrefetchRows < y1)
                Prefetch(px + kPrefetchRows * stride, L::kBpp * static_cast<std::ptrdiff_t>(n));
            BlendRow::template RunPacked<L>(px, x0, n, W, t.data(), rc);
            if (vertical) used.ForEach([&](std::int32_t o) { t[o] += step[o]; });
        }
        return;
    }

    // fixed point: g and d stepped by their row-to-row changes
    alignas(32) std::array<Blend, kMaxEntries> t, step;
    used.ForEach([&](std::int32_t o) {
        const std::int32_t left = (H - y0) * m.UL[o] + y0 * m.LL[o];
        const std::int32_t right = (H - y0) * m.UR[o] + y0 * m.LR[o];
        const std::int32_t dL = m.LL[o] - m.UL[o], dR = m.LR[o] - m.UR[o];
        t[o] = {W * left, right - left};
        step[o] = {W * dL, dR - dL};
    });
    for (std::int32_t y = y0; y < y1; ++y, px += stride) {
        if (y + kPrefetchRows < y1)
            Prefetch(px + kPrefetchRows * stride, L::kBpp * static_cast<std::ptrdiff_t>(n));
        BlendRow::template Run<L>(px, x0, n, t.data(), rc);
        if (vertical)
            used.ForEach([&](std::int32_t o) {
                t[o].g += step[o].g;
                t[o].d += step[o].d;
            });
    }
}

// Exact division by d of the numerators of 16-bit blends, n in 0..65536 d: with 2^s >= 65536 d^2
// and m = ceil(2^s / d), floor(n m / 2^s) = floor(n / d) by the argument of ReciprocalOf, the
// product in 128 bits (d < 2^40 keeps m below 2^58).
struct Reciprocal16 {
    std::uint64_t multiplier;
    int shift;
};

inline Reciprocal16 Reciprocal16Of(std::uint64_t d) {
    const UInt128 bound = static_cast<UInt128>(d) * d << 16;
    int s = 0;
    while ((UInt128{1} << s) < bound) ++s;
    const UInt128 pow = UInt128{1} << s;
    return {static_cast<std::uint64_t>((pow + d - 1) / d), s};
}

// A 16-bit sample V = 257 q + r (r in 0..256) takes from each tile the mapping linear between
// levels q and q + 1, M(V) = (257 - r) M[q] + r M[q + 1], and the four are blended as bytes are:
//     ((h - y)((w - x) UL(V) + x UR(V)) + y((w - x) LL(V) + x LR(V))) / (257 w h),
// truncated. q = floor(V / 257) as (V 65281) >> 24, exact for every V < 2^16 (65281 = ceil(2^24 /
// 257), and the error V (65281 - 2^24 / 257) / 2^24 < 2^-16 stays below the 1/257 that the
// fraction of V / 257 keeps from the next integer).
inline std::uint32_t LevelBelow(std::uint32_t v) {
    return (v * 65281u) >> 24;
}

// Mapped blocks of at most kMaxPairedArea pixels and kMaxPairedHeight rows take rows of pairs:
// per row, L = (h - y) UL + y LL and R = (h - y) UR + y LR below 2^31, entry o holding its
// value at o in the low half and at o + 1 in the high half, so one 64-bit read gives both
// levels a sample needs. The numerator stays below 257 w h 65536 <= 2^53, exact in double
// precision too (the vector rows divide in doubles).
using Pair16 = std::uint64_t;
inline constexpr std::int64_t kMaxPairedArea = std::int64_t{1} << 28;
inline constexpr std::int64_t kMaxPairedHeight = 32767;

// In blocks of at most kMaxTruncatedArea pixels a numerator N is divided by D = 257 w h with one
// multiply in doubles, truncated: N + 1/2 is exact (below 2^51), the product (N + 1/2) * (1 / D)
// is within 2^-36 of (N + 1/2) / D after its two roundings (the quotient is below 2^16), and
// (N + 1/2) / D lies at least 1/(2D) > 2^-35.01 from the integers either side of it, as N / D
// lies in [k, k + 1 - 1/D]. Larger blocks round the quotient down and correct it by the
// remainder.
inline constexpr std::int64_t kMaxTruncatedArea = std::int64_t{1} << 26;

// Whether a numerator below n w h (N + 1), divided by area = n w h, may be truncated after one
// multiply in doubles as above: the bound of the 16-bit samples' blocks of kMaxTruncatedArea
// pixels, n w h (N + 1) <= 257 2^16 kMaxTruncatedArea < 2^50.01, keeps the product within 2^-36
// of the quotient and the quotient 1/(2 n w h) from the integers.
inline bool Truncates(std::int64_t area, std::uint32_t top) {
    return area * (top + std::int64_t{1}) <= 257 * 65536 * kMaxTruncatedArea;
}

// Samples of a span (kSpan) split by it, and the output is the span's; else the 16-bit rule.
template <class L, bool kSpan = false>
void PairedRowScalar(std::uint16_t* px, std::int64_t x, std::int32_t n, std::int64_t w,
                     const Pair16* left, const Pair16* right, std::int64_t area,
                     const Span16& s = kFull16) {
    for (const std::int64_t end = x + n; x < end; ++x, px += L::kBpp)
        for (int k = 0; k < L::kColours; ++k) {
            std::uint32_t q, r;
            if constexpr (kSpan) {
                s.Split(px[k], q, r);
            } else {
                q = LevelBelow(px[k]);
                r = px[k] - 257 * q;
            }
            const std::int64_t levels = kSpan ? s.n : 257;
            const Pair16 a = left[k * L::kStep + q], b = right[k * L::kStep + q];
            const std::int64_t l = (levels - r) * (a & 0xFFFFFFFF) + r * (a >> 32);
            const std::int64_t rr = (levels - r) * (b & 0xFFFFFFFF) + r * (b >> 32);
            const std::int64_t quotient = ((w - x) * l + x * rr) / area;
            px[k] = kSpan ? s.Out(static_cast<std::uint32_t>(quotient))
                          : static_cast<std::uint16_t>(quotient);
        }
}

// Rows y0..y1-1 of one block of 16-bit samples, columns x0..x0+n-1 of it, the first at px; of
// the span s when kSpan (n levels' steps in place of 257, at most 65535). Blocks with
// n w h <= 257 kMaxPairedArea take the paired rows: the numerator stays below n w h 65536 <=
// 2^52.01, L and R below 32767 65536 < 2^31.
template <class L, class BlendRow, bool kSpan = false>
void InterpolateBlock16(std::uint16_t* px, std::ptrdiff_t stride, std::int64_t w, std::int64_t h,
                        std::int32_t x0, std::int32_t n, std::int32_t y0, std::int32_t y1,
                        const Corners& m, const EntryRuns& used, const Span16& s = kFull16) {
    PrefetchFirstRows(reinterpret_cast<const std::uint8_t*>(px), stride, y1 - y0,
                      2 * L::kBpp * static_cast<std::ptrdiff_t>(n));
    const auto next = [](std::uint16_t*& p, std::ptrdiff_t bytes) {
        p = reinterpret_cast<std::uint16_t*>(reinterpret_cast<std::uint8_t*>(p) + bytes);
    };
    const std::int64_t levels = kSpan ? s.n : 257;
    const bool paired = levels * w * h <= 257 * kMaxPairedArea;
    if constexpr (WholeBlocks<BlendRow, L>) {
        // the byte-table kernels split samples and weigh levels in 16-bit lanes
        if (paired && (!kSpan || s.n <= kMaxWordLevels)) {
            BlendRow::template CornerBlock16<L, kSpan>(px, stride, w, h, x0, n, y0, y1, m, used, s);
            return;
        }
    }
    if (paired && h <= kMaxPairedHeight) {
        alignas(64) std::array<Pair16, kMaxEntries> left, right;
        alignas(64) std::array<std::uint32_t, kMaxEntries + 1> Lo, Ro;
        for (std::int32_t y = y0; y < y1; ++y, next(px, stride)) {
            const auto up = static_cast<std::uint32_t>(h - y), down = static_cast<std::uint32_t>(y);
            for (std::int32_t k = 0; k < used.count; ++k) {
                const std::int32_t from = used.from[k], to = used.to[k];
                for (std::int32_t o = from; o < to; ++o) {
                    Lo[o] = up * static_cast<std::uint32_t>(m.UL[o]) +
                            down * static_cast<std::uint32_t>(m.LL[o]);
                    Ro[o] = up * static_cast<std::uint32_t>(m.UR[o]) +
                            down * static_cast<std::uint32_t>(m.LR[o]);
                }
                Lo[to] = Lo[to - 1];  // the top level's pair: its own value twice
                Ro[to] = Ro[to - 1];
                for (std::int32_t o = from; o < to; ++o) {
                    left[o] = Lo[o] | Pair16{Lo[o + 1]} << 32;
                    right[o] = Ro[o] | Pair16{Ro[o + 1]} << 32;
                }
            }
            if (y + kPrefetchRows < y1)
                Prefetch(reinterpret_cast<const std::uint8_t*>(px) + kPrefetchRows * stride,
                         2 * L::kBpp * static_cast<std::ptrdiff_t>(n));
            BlendRow::template RunPaired<L, kSpan>(px, x0, n, w, left.data(), right.data(),
                                                   levels * w * h, s);
        }
        return;
    }
    // any block: numerators below n w h 65536, in 64 bits and divided through Reciprocal16 up to
    // the 16-bit samples' largest, n w h = 257 kMaxTileSamples; in 128 bits beyond
    std::array<std::int64_t, kMaxEntries + 1> Lo, Ro;
    const std::int64_t area = levels * w * h;
    const bool narrow = area <= 257 * kMaxTileSamples;
    const Reciprocal16 rc = Reciprocal16Of(static_cast<std::uint64_t>(narrow ? area : 1));
    for (std::int32_t y = y0; y < y1; ++y, next(px, stride)) {
        used.ForEach([&](std::int32_t o) {
            Lo[o] = (h - y) * m.UL[o] + y * static_cast<std::int64_t>(m.LL[o]);
            Ro[o] = (h - y) * m.UR[o] + y * static_cast<std::int64_t>(m.LR[o]);
        });
        std::uint16_t* p = px;
        for (std::int64_t x = x0, end = x0 + n; x < end; ++x, p += L::kBpp)
            for (int k = 0; k < L::kColours; ++k) {
                std::uint32_t q, r;
                if constexpr (kSpan) {
                    s.Split(p[k], q, r);
                } else {
                    q = p[k] / 257;
                    r = p[k] - 257 * q;
                }
                const std::int32_t o = k * L::kStep + static_cast<std::int32_t>(q),
                                   o1 = o + (q < 255);
                if (kSpan && !narrow) {
                    const UInt128 left =
                        static_cast<UInt128>(levels - r) * Lo[o] + static_cast<UInt128>(r) * Lo[o1];
                    const UInt128 right =
                        static_cast<UInt128>(levels - r) * Ro[o] + static_cast<UInt128>(r) * Ro[o1];
                    const UInt128 num =
                        static_cast<UInt128>(w - x) * left + static_cast<UInt128>(x) * right;
                    p[k] = s.Out(static_cast<std::uint32_t>(num / static_cast<UInt128>(area)));
                    continue;
                }
                const std::int64_t left = (levels - r) * Lo[o] + r * Lo[o1];
                const std::int64_t right = (levels - r) * Ro[o] + r * Ro[o1];
                const std::int64_t num = (w - x) * left + x * right;
                const auto quotient = static_cast<std::uint32_t>(
                    static_cast<UInt128>(num) * rc.multiplier >> rc.shift);
                p[k] = kSpan ? s.Out(quotient) : static_cast<std::uint16_t>(quotient);
            }
    }
}

template <class L, class BlendRow, class Sample>
void InterpolateRowsOf(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                       std::int32_t y1) {
    const Geometry& g = *job.g;
    const std::int64_t perTile = 256 * g.histogramsPerTile;
    const BlockSpan rows = BlockAlong(I, g.tilesY, g.tileHeight);
    std::uint8_t* line = job.pixels + (rows.start + y0 - job.top) * job.stride;
    for (std::int32_t J = 0; J <= g.tilesX; ++J) {
        const BlockSpan cols = BlockAlong(J, g.tilesX, g.tileWidth);
        // the block's columns that lie in the region
        const std::int32_t from = std::max(cols.start, job.left);
        const std::int32_t to = std::min(cols.start + cols.extent, job.left + job.width);
        if (from >= to) continue;
        const std::int32_t* hist = job.hist;
        const std::int64_t tiles[4] = {
            rows.first * g.tilesX + cols.first, rows.first * g.tilesX + cols.second,
            rows.second * g.tilesX + cols.first, rows.second * g.tilesX + cols.second};
        const Corners m{hist + tiles[0] * perTile, hist + tiles[1] * perTile,
                        hist + tiles[2] * perTile, hist + tiles[3] * perTile};
        EntryRuns used{g.histogramsPerTile, {}, {}};
        for (std::int32_t k = 0; k < g.histogramsPerTile; ++k) {
            std::int32_t lo = 255, hi = 0;
            for (std::int64_t t : tiles) {
                const Levels l = job.levels[t * g.histogramsPerTile + k];
                lo = std::min<std::int32_t>(lo, l.lo);
                hi = std::max<std::int32_t>(hi, l.hi);
            }
            // a 16-bit sample that counted at level c reads the entries at c - 1 and c, or at c
            // and c + 1
            if constexpr (sizeof(Sample) != 1) {
                lo = std::max(lo - 1, 0);
                hi = std::min(hi + 1, 255);
            }
            used.from[k] = 256 * k + lo;
            used.to[k] = 256 * k + std::max(lo, hi + 1);
        }
        std::uint8_t* first = line + (sizeof(Sample) == 1 ? 1 : 2) * L::kBpp *
                                         static_cast<std::ptrdiff_t>(from - job.left);
        if constexpr (std::is_same_v<Sample, Span16>) {
            auto* samples = reinterpret_cast<std::uint16_t*>(first);
            InterpolateBlock16<L, BlendRow, true>(samples, job.stride, cols.extent, rows.extent,
                                                  from - cols.start, to - from, y0, y1, m, used,
                                                  *job.span);
        } else if constexpr (sizeof(Sample) == 2) {
            auto* samples = reinterpret_cast<std::uint16_t*>(first);
            InterpolateBlock16<L, BlendRow>(samples, job.stride, cols.extent, rows.extent,
                                            from - cols.start, to - from, y0, y1, m, used);
        } else {
            InterpolateBlock<L, BlendRow>(first, job.stride, cols.extent, rows.extent,
                                          from - cols.start, to - from, y0, y1, m, used);
        }
    }
}

// The plain rows, in the form the kernels below take them.
struct ScalarRow {
    template <class L>
    static void Run(std::uint8_t* px, std::int32_t x, std::int32_t n, const Blend* t,
                    Reciprocal rc) {
        BlendRowScalar<L>(px, x, n, t, rc);
    }
    template <class L>
    static void RunPacked(std::uint8_t* px, std::int32_t x, std::int32_t n, std::int32_t w,
                          const Packed* t, Reciprocal rc) {
        PackedRowScalar<L>(px, x, n, w, t, rc);
    }
    template <class L, bool kSpan = false>
    static void RunPaired(std::uint16_t* px, std::int32_t x, std::int32_t n, std::int64_t w,
                          const Pair16* left, const Pair16* right, std::int64_t area,
                          const Span16& s = kFull16) {
        PairedRowScalar<L, kSpan>(px, x, n, w, left, right, area, s);
    }
};

// BlendRow::Run<L>(px, x, n, table, reciprocal) does one row of a block, as BlendRowScalar;
// BlendRow::RunPacked<L>(px, x, n, w, table, reciprocal) as PackedRowScalar;
// BlendRow::RunPaired<L, kSpan>(px, x, n, w, left, right, area, span) as PairedRowScalar.
template <class BlendRow, class Sample>
void InterpolateRowsOfSamples(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                              std::int32_t y1) {
    const bool separate = job.g->histogramsPerTile > 1;
    switch (job.g->channels) {
        case 1:
            return InterpolateRowsOf<Layout<1, 1, 0>, BlendRow, Sample>(job, I, y0, y1);
        case 3:
            return separate ? InterpolateRowsOf<Layout<3, 3, 256>, BlendRow, Sample>(job, I, y0, y1)
                            : InterpolateRowsOf<Layout<3, 3, 0>, BlendRow, Sample>(job, I, y0, y1);
        default:
            return separate ? InterpolateRowsOf<Layout<4, 3, 256>, BlendRow, Sample>(job, I, y0, y1)
                            : InterpolateRowsOf<Layout<4, 3, 0>, BlendRow, Sample>(job, I, y0, y1);
    }
}

template <class BlendRow>
void InterpolateRowsAnyLayout(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                              std::int32_t y1) {
    if (job.span)
        InterpolateRowsOfSamples<BlendRow, Span16>(job, I, y0, y1);
    else if (job.g->depth == 16)
        InterpolateRowsOfSamples<BlendRow, std::uint16_t>(job, I, y0, y1);
    else
        InterpolateRowsOfSamples<BlendRow, std::uint8_t>(job, I, y0, y1);
}

}  // namespace
}  // namespace histeq::engine
