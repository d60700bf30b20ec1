// Interpolation kernels for processors with AVX-512 VBMI (this file alone is compiled with those
// instructions; the engine checks the processor before calling into it). Written by hand
// because they look bytes up in 256-entry tables with two-table byte permutes (vpermi2b), which
// the Highway release this builds on cannot express, and which replace the gathers that the
// vector rows of every other instruction set use: on the development machine (a virtual
// Sapphire Rapids Xeon, whose microcode makes gathers slow) the vector rows with gathers were
// slower than the plain ones.
//
// A block's pixels take their four corner tiles' entries v (UL, UR, LL, LR) from byte tables
// made once per block, 64 samples per lookup, and form the numerator of the blend as
//     (h - y) ((w - x) UL + x UR) + y ((w - x) LL + x LR),
// the horizontal parts as multiply-adds of 16-bit pairs, then the exact fixed-point quotient by
// w h. No table changes from row to row. One-tile blocks are one byte lookup per sample.
#include <immintrin.h>

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused source of their masked
// forms, which -Wmaybe-uninitialized reports at every inlined call (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <array>
#include <cstdint>

#include "engine/interpolate.h"
#include "engine/interpolate_kernels.h"

namespace histeq::engine {
namespace {

// A 256-entry byte table in four registers, looked up for 64 indices at once.
struct ByteTable {
    __m512i q[4];
    explicit ByteTable(const std::uint8_t* t) {
        for (int k = 0; k < 4; ++k) q[k] = _mm512_loadu_si512(t + 64 * k);
    }
    // top: the indices' high bits, which pick the upper 128 entries
    __m512i Look(__m512i index, __mmask64 top) const {
        const __m512i lo = _mm512_permutex2var_epi8(q[0], index, q[1]);
        const __m512i hi = _mm512_permutex2var_epi8(q[2], index, q[3]);
        return _mm512_mask_blend_epi8(top, lo, hi);
    }
};

// The byte lanes of each channel in the k-th 64-byte chunk of a run of 64 pixels (kBpp chunks);
// channel 3 is alpha.
template <int kBpp>
struct ChannelMasks {
    std::array<std::array<__mmask64, 4>, kBpp> of{};
    ChannelMasks() {
        for (int c = 0; c < kBpp; ++c)
            for (int b = 0; b < 64; ++b) of[c][(64 * c + b) % kBpp] |= __mmask64{1} << b;
    }
};

// The tables of one corner: one, or one per channel.
template <int kTables>
struct CornerTables {
    std::array<ByteTable, kTables> t;
    explicit CornerTables(const std::uint8_t* bytes)
        : t(Make(bytes, std::make_integer_sequence<int, kTables>{})) {}
    template <int... k>
    static std::array<ByteTable, kTables> Make(const std::uint8_t* bytes,
                                               std::integer_sequence<int, k...>) {
        return {ByteTable(bytes + 256 * k)...};
    }
    __m512i Look(__m512i index, __mmask64 top, const std::array<__mmask64, 4>& channel) const {
        __m512i r = t[0].Look(index, top);
        if constexpr (kTables == 3) {
            r = _mm512_mask_mov_epi8(r, channel[1], t[1].Look(index, top));
            r = _mm512_mask_mov_epi8(r, channel[2], t[2].Look(index, top));
        }
        return r;
    }
};

// floor(n / d) for sixteen numerators in 0..255 d: (n m) >> s with m < 2^32 and s >= 32, the
// even and odd lanes multiplied apart into 64-bit products; an odd lane's quotient lands in its
// high half when shifted by s - 32.
inline __m512i Quotients(__m512i n, __m512i m, __m128i s, __m128i sLess32) {
    const __m512i even = _mm512_srl_epi64(_mm512_mul_epu32(n, m), s);
    const __m512i odd = _mm512_srl_epi64(_mm512_mul_epu32(_mm512_srli_epi64(n, 32), m), sLess32);
    return _mm512_mask_blend_epi32(0xAAAA, even, odd);
}

// Index vectors for byte permutes, built once.
struct Shuffles {
    // pair[j]: the 16-bit pair (a[16 j + i], b[16 j + i]) in dword i, for a maskz permute of a, b
    __m512i pair[4];
    // byte 0 of each dword of two registers, into the low (pack[0]) or high (pack[1]) half
    __m512i pack[2];
    Shuffles() {
        for (int j = 0; j < 4; ++j) {
            alignas(64) std::uint8_t b[64] = {};
            for (int i = 0; i < 16; ++i) {
                b[4 * i] = static_cast<std::uint8_t>(16 * j + i);
                b[4 * i + 2] = static_cast<std::uint8_t>(64 + 16 * j + i);
            }
            pair[j] = _mm512_load_si512(b);
        }
        for (int h = 0; h < 2; ++h) {
            alignas(64) std::uint8_t b[64] = {};
            for (int i = 0; i < 32; ++i) b[32 * h + i] = static_cast<std::uint8_t>(4 * i);
            pack[h] = _mm512_load_si512(b);
        }
    }
};
constexpr __mmask64 kPairBytes = 0x5555555555555555;  // bytes 0 and 2 of every dword

const Shuffles& Shuffle() {
    static const Shuffles s;
    return s;
}

template <int kBpp>
const ChannelMasks<kBpp>& Masks() {
    static const ChannelMasks<kBpp> m;
    return m;
}

// Bytes of a row from `from` on, in chunks of 64 (the last one masked).
inline __mmask64 ChunkMask(std::int64_t left) {
    return left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
}

// Bytes of a chunk that are written: all but alpha.
template <int kBpp>
inline __mmask64 Written(__mmask64 mask, const std::array<__mmask64, 4>& channel) {
    return kBpp == 4 ? mask & ~channel[3] : mask;
}

// Whole blocks in vectors; the plain rows for blocks too wide for 16-bit weights.
struct VbmiRow : ScalarRow {
    template <class L>
    static constexpr bool kWholeBlocks = true;
    static constexpr int Tables(int step) { return step == 0 ? 1 : 3; }

    template <class L>
    static void LutBlock(std::uint8_t* px, std::ptrdiff_t stride, std::int32_t n, std::int32_t y0,
                         std::int32_t y1, const std::uint8_t* lut) {
        const CornerTables<Tables(L::kStep)> table(lut);
        const ChannelMasks<L::kBpp>& masks = Masks<L::kBpp>();
        const std::int64_t bytes = std::int64_t{L::kBpp} * n;
        for (std::int32_t y = y0; y < y1; ++y, px += stride) {
            if (y + kPrefetchRows < y1) Prefetch(px + kPrefetchRows * stride, bytes);
            for (std::int64_t b = 0, chunk = 0; b < bytes; b += 64, chunk = (chunk + 1) % L::kBpp) {
                const __mmask64 mask = ChunkMask(bytes - b);
                const __m512i v = _mm512_maskz_loadu_epi8(mask, px + b);
                const __m512i out = table.Look(v, _mm512_movepi8_mask(v), masks.of[chunk]);
                _mm512_mask_storeu_epi8(px + b, Written<L::kBpp>(mask, masks.of[chunk]), out);
            }
        }
    }

    template <class L>
    static void CornerBlock(std::uint8_t* px, std::ptrdiff_t stride, std::int32_t w, std::int32_t h,
                            std::int32_t x0, std::int32_t n, std::int32_t y0, std::int32_t y1,
                            const Corners& m, const EntryRuns& used, Reciprocal rc) {
        if (rc.multiplier >> 32 != 0) {  // a one-pixel block: the formula itself
            for (std::int32_t y = y0; y < y1; ++y, px += stride)
                for (std::int32_t i = 0; i < n; ++i)
                    for (int k = 0; k < L::kColours; ++k) {
                        std::uint8_t& v = px[L::kBpp * i + k];
                        const std::int32_t o = k * L::kStep + v;
                        const std::int64_t x = x0 + i;
                        v = static_cast<std::uint8_t>(((h - y) * ((w - x) * m.UL[o] + x * m.UR[o]) +
                                                       y * ((w - x) * m.LL[o] + x * m.LR[o])) /
                                                      (std::int64_t{w} * h));
                    }
            return;
        }
        constexpr int kTables = Tables(L::kStep);
        std::array<std::array<std::uint8_t, kMaxEntries>, 4> bytes{};
        const std::int32_t* corner[4] = {m.UL, m.UR, m.LL, m.LR};
        for (int c = 0; c < 4; ++c)
            used.ForEach(
                [&](std::int32_t o) { bytes[c][o] = static_cast<std::uint8_t>(corner[c][o]); });
        const CornerTables<kTables> UL(bytes[0].data()), UR(bytes[1].data()), LL(bytes[2].data()),
            LR(bytes[3].data());
        const ChannelMasks<L::kBpp>& masks = Masks<L::kBpp>();
        const Shuffles& sh = Shuffle();
        const __m512i multiplier = _mm512_set1_epi64(static_cast<long long>(rc.multiplier));
        const __m128i shift = _mm_cvtsi32_si128(rc.shift),
                      shiftLess32 = _mm_cvtsi32_si128(rc.shift - 32);

        // the weights (w - x, x) of each dword lane as 16-bit pairs, w + x 0xFFFF, for the
        // pixels of a run of 64 starting at x = 0
        __m512i offset[L::kBpp][4];
        for (int c = 0; c < L::kBpp; ++c)
            for (int j = 0; j < 4; ++j) {
                alignas(64) std::int32_t lane[16];
                for (int i = 0; i < 16; ++i) lane[i] = (64 * c + 16 * j + i) / L::kBpp * 0xFFFF;
                offset[c][j] = _mm512_load_si512(lane);
            }
        const std::int64_t bytesPerRow = std::int64_t{L::kBpp} * n;
        for (std::int32_t y = y0; y < y1; ++y, px += stride) {
            if (y + kPrefetchRows < y1) Prefetch(px + kPrefetchRows * stride, bytesPerRow);
            const __m512i up = _mm512_set1_epi32(h - y), down = _mm512_set1_epi32(y);
            __m512i base = _mm512_set1_epi32(w + x0 * 0xFFFF);
            const __m512i run = _mm512_set1_epi32(64 * 0xFFFF);
            for (std::int64_t b = 0, chunk = 0; b < bytesPerRow; b += 64) {
                const __mmask64 mask = ChunkMask(bytesPerRow - b);
                const __m512i v = _mm512_maskz_loadu_epi8(mask, px + b);
                const __mmask64 top = _mm512_movepi8_mask(v);
                const __m512i ul = UL.Look(v, top, masks.of[chunk]);
                const __m512i ur = UR.Look(v, top, masks.of[chunk]);
                const __m512i ll = LL.Look(v, top, masks.of[chunk]);
                const __m512i lr = LR.Look(v, top, masks.of[chunk]);
                __m512i q[4];
                for (int j = 0; j < 4; ++j) {
                    const __m512i weights = _mm512_add_epi32(base, offset[chunk][j]);
                    const __m512i upper = _mm512_madd_epi16(
                        _mm512_maskz_permutex2var_epi8(kPairBytes, ul, sh.pair[j], ur), weights);
                    const __m512i lower = _mm512_madd_epi16(
                        _mm512_maskz_permutex2var_epi8(kPairBytes, ll, sh.pair[j], lr), weights);
                    q[j] = Quotients(_mm512_add_epi32(_mm512_mullo_epi32(upper, up),
                                                      _mm512_mullo_epi32(lower, down)),
                                     multiplier, shift, shiftLess32);
                }
                const __m512i out = _mm512_mask_blend_epi8(
                    0xFFFFFFFF00000000, _mm512_permutex2var_epi8(q[0], sh.pack[0], q[1]),
                    _mm512_permutex2var_epi8(q[2], sh.pack[1], q[3]));
                _mm512_mask_storeu_epi8(px + b, Written<L::kBpp>(mask, masks.of[chunk]), out);
                if (++chunk == L::kBpp) {
                    chunk = 0;
                    base = _mm512_add_epi32(base, run);
                }
            }
        }
    }
};

}  // namespace

void InterpolateRowsVbmi(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                         std::int32_t y1) {
    // 16-bit samples look up 32-bit pairs, beyond byte tables: Highway's vector rows
    if (job.g->depth == 16) return InterpolateRowsSimd(job, I, y0, y1);
    InterpolateRowsAnyLayout<VbmiRow>(job, I, y0, y1);
}

}  // namespace histeq::engine
