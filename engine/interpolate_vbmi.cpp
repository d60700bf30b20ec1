// Interpolation kernels for processors with AVX-512 VBMI (this file alone is compiled with those
// instructions; the engine checks the processor before calling into it). Written by hand
// because they look bytes up in 256-entry tables with two-table byte permutes (vpermi2b), which
// the Highway release this builds on cannot express, and which replace the gathers that the
// vector rows of every other instruction set use: on a virtual Sapphire Rapids Xeon, whose
// microcode makes gathers slow, the vector rows with gathers were slower than the plain ones; on
// an AMD EPYC with AVX-512 the pass over 4000 x 3000 colour pixels (8 x 8 tiles, one core) took
// 34 ms with the vector rows' gathers (AVX-512 target) and 7.7 ms with these kernels.
//
// A block's pixels take their four corner tiles' entries v (UL, UR, LL, LR) from byte tables
// made once per block, 64 samples per lookup, and form the numerator of the blend as
//     (h - y) ((w - x) UL + x UR) + y ((w - x) LL + x LR),
// the horizontal parts as multiply-adds of 16-bit pairs, then the exact fixed-point quotient by
// w h. No table changes from row to row. One-tile blocks are one byte lookup per sample.
// 16-bit samples look up the two levels around each sample the same way (CornerBlock16).
#include <immintrin.h>

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused source of their masked
// forms, which -Wmaybe-uninitialized reports at every inlined call (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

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
    // from 256 entries in 0..255
    explicit ByteTable(const std::int32_t* entries) {
        for (int k = 0; k < 4; ++k) {
            const std::int32_t* e = entries + 64 * k;
            const auto bytes = [&](int j) {
                return _mm512_cvtepi32_epi8(_mm512_loadu_si512(e + 16 * j));
            };
            q[k] = _mm512_inserti32x4(
                _mm512_inserti32x4(
                    _mm512_inserti32x4(_mm512_castsi128_si512(bytes(0)), bytes(1), 1), bytes(2), 2),
                bytes(3), 3);
        }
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
    // from bytes, or from a tile's mapping entries in 0..255 (one table per 256 of either)
    template <class T>
    explicit CornerTables(const T* table)
        : t(Make(table, std::make_integer_sequence<int, kTables>{})) {}
    template <class T, int... k>
    static std::array<ByteTable, kTables> Make(const T* table, std::integer_sequence<int, k...>) {
        return {ByteTable(table + 256 * k)...};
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
    return left >= 64 ? ~__mmask64{0} : left <= 0 ? 0 : (__mmask64{1} << left) - 1;
}

// Bytes of a chunk that are written: all but alpha.
template <int kBpp>
inline __mmask64 Written(__mmask64 mask, const std::array<__mmask64, 4>& channel) {
    return kBpp == 4 ? mask & ~channel[3] : mask;
}

// A chunk of a row with `left` bytes from p on, read and written whole where the row has 64
// bytes there (and no alpha is kept), masked elsewhere, and not at all where it has none (a
// masked read of no bytes still waits for memory: a tenth of a pass that made such reads). On
// one core of an AMD EPYC the pass over 4000 x 3000 pixels took 5.1-5.6 ms (8 x 8 tiles) and
// 7.2-7.5 ms (50 x 50) combined with masked reads and writes throughout, 4.5-4.9 and 6.5-6.8 ms
// so.
inline __m512i LoadChunk(const std::uint8_t* p, std::int64_t left) {
    if (left >= 64) return _mm512_loadu_si512(p);
    return left <= 0 ? _mm512_setzero_si512() : _mm512_maskz_loadu_epi8(ChunkMask(left), p);
}
template <int kBpp>
inline void StoreChunk(std::uint8_t* p, std::int64_t left, const std::array<__mmask64, 4>& channel,
                       __m512i v) {
    if (kBpp != 4 && left >= 64)
        _mm512_storeu_si512(p, v);
    else if (left > 0)
        _mm512_mask_storeu_epi8(p, Written<kBpp>(ChunkMask(left), channel), v);
}

// For 64 16-bit samples: the byte lanes of the table lookups hold them in an order that the
// unpacking into 32-bit pairs below turns back into the samples' own. Position 16 L + 4 k + j
// (128-bit lane L, j in 0..3) holds sample 16 k + 4 L + j, as the unpacks gather into the k-th
// register the positions 16 L + 4 k + j of every lane.
inline int SampleAt(int position) {
    const int L = position / 16, k = position % 16 / 4, j = position % 4;
    return 16 * k + 4 * L + j;
}

// The lookup order's index vector (into the two registers of 32 samples, low bytes) and the
// channel masks of a chunk of 64 samples in that order; per chunk, the pixel (within a run of
// 64 pixels) of each sample, as doubles, 8 to a register.
template <int kBpp>
struct Samples16 {
    __m512i order;
    std::array<std::array<__mmask64, 4>, kBpp> channels{};
    alignas(64) double pixel[kBpp][8][8];
    Samples16() {
        alignas(64) std::uint8_t b[64];
        for (int p = 0; p < 64; ++p) b[p] = static_cast<std::uint8_t>(2 * SampleAt(p));
        order = _mm512_load_si512(b);
        for (int c = 0; c < kBpp; ++c) {
            for (int p = 0; p < 64; ++p)
                channels[c][(64 * c + SampleAt(p)) % kBpp] |= __mmask64{1} << p;
            for (int i = 0; i < 64; ++i) pixel[c][i / 8][i % 8] = (64 * c + i) / kBpp;
        }
    }
};

template <int kBpp>
const Samples16<kBpp>& SampleOrder() {
    static const Samples16<kBpp> s;
    return s;
}

template <int kTables, std::size_t... i>
std::array<CornerTables<kTables>, sizeof...(i)> TablesOf(const std::uint8_t* const* bytes,
                                                         std::index_sequence<i...>) {
    return {CornerTables<kTables>(bytes[i])...};
}

// The 16 dwords of the k-th quarter of 64 samples' 16-bit values, zero-extended.
inline __m512i Quarter(__m512i a, __m512i b, int k) {
    const __m512i v = k < 2 ? a : b;
    return _mm512_cvtepu16_epi32(k % 2 == 0 ? _mm512_castsi512_si256(v)
                                            : _mm512_extracti64x4_epi64(v, 1));
}

// The weights of one row of a block: (h - y) and y for every lane, and the horizontal pair
// (w - x, x) of a pixel x as the dword w + x 0xFFFF (16-bit halves w - x and x).
struct Rows {
    __m512i up, down;
    std::int32_t first;  // w + x0 0xFFFF
    Rows(std::int32_t h, std::int32_t y, std::int32_t w, std::int32_t x0)
        : up(_mm512_set1_epi32(h - y)), down(_mm512_set1_epi32(y)), first(w + x0 * 0xFFFF) {}
    // the pair of the run of pixels starting at pixel p of the row's columns
    __m512i base(std::int64_t p) const {
        return _mm512_set1_epi32(first + static_cast<std::int32_t>(p) * 0xFFFF);
    }
};

// For the kBpp chunks of 64 bytes that 64 pixels fill: per group of 16 bytes, each byte's
// pixel (0..63) times 0xFFFF, added to a run's base pair.
template <int kBpp>
struct Weights64 {
    __m512i of[kBpp][4];
    Weights64() {
        for (int c = 0; c < kBpp; ++c)
            for (int j = 0; j < 4; ++j) {
                alignas(64) std::int32_t lane[16];
                for (int i = 0; i < 16; ++i) lane[i] = (64 * c + 16 * j + i) / kBpp * 0xFFFF;
                of[c][j] = _mm512_load_si512(lane);
            }
    }
};

template <int kBpp>
const Weights64<kBpp>& WeightsOf() {
    static const Weights64<kBpp> w;
    return w;
}

// The blend of 64 bytes from their four corner entries: (h - y)((w - x) UL + x UR) + y((w - x)
// LL + x LR), the horizontal parts as multiply-adds of 16-bit pairs, and its quotient by w h.
struct Quotient64 {
    const Shuffles& sh = Shuffle();
    __m512i multiplier;
    __m128i shift, shiftLess32;
    explicit Quotient64(Reciprocal rc)
        : multiplier(_mm512_set1_epi64(static_cast<long long>(rc.multiplier))),
          shift(_mm_cvtsi32_si128(rc.shift)),
          shiftLess32(_mm_cvtsi32_si128(rc.shift - 32)) {}

    __m512i Of(__m512i ul, __m512i ur, __m512i ll, __m512i lr, const __m512i (&offset)[4],
               __m512i base, const Rows& rows) const {
        return Blend(
            ul, ur, ll, lr, [&](int j) { return _mm512_add_epi32(base, offset[j]); },
            [&](int) { return rows.up; }, [&](int) { return rows.down; });
    }

    // The same for blocks whose upper and lower corners are the same tiles (the margins' rows),
    // with the quotient by w: ((w - x) UL + x UR) / w, as the weights down add up to h.
    __m512i Across(__m512i ul, __m512i ur, const __m512i (&offset)[4], __m512i base) const {
        return AcrossBy(ul, ur, [&](int j) { return _mm512_add_epi32(base, offset[j]); });
    }

    // Either with the weights of the j-th 16 bytes given by functions of j: the horizontal pair
    // (w - x, x), and (h - y) and y, of each dword.
    template <class Pair, class Up, class Down>
    __m512i Blend(__m512i ul, __m512i ur, __m512i ll, __m512i lr, Pair pair, Up up,
                  Down down) const {
        __m512i q[4];
        for (int j = 0; j < 4; ++j) {
            const __m512i weights = pair(j);
            const __m512i upper = _mm512_madd_epi16(
                _mm512_maskz_permutex2var_epi8(kPairBytes, ul, sh.pair[j], ur), weights);
            const __m512i lower = _mm512_madd_epi16(
                _mm512_maskz_permutex2var_epi8(kPairBytes, ll, sh.pair[j], lr), weights);
            q[j] = Quotients(_mm512_add_epi32(_mm512_mullo_epi32(upper, up(j)),
                                              _mm512_mullo_epi32(lower, down(j))),
                             multiplier, shift, shiftLess32);
        }
        return Pack(q);
    }
    template <class Pair>
    __m512i AcrossBy(__m512i ul, __m512i ur, Pair pair) const {
        __m512i q[4];
        for (int j = 0; j < 4; ++j)
            q[j] = Quotients(
                _mm512_madd_epi16(_mm512_maskz_permutex2var_epi8(kPairBytes, ul, sh.pair[j], ur),
                                  pair(j)),
                multiplier, shift, shiftLess32);
        return Pack(q);
    }

    // byte 0 of every dword of four registers, in order
    __m512i Pack(const __m512i (&q)[4]) const {
        return _mm512_mask_blend_epi8(0xFFFFFFFF00000000,
                                      _mm512_permutex2var_epi8(q[0], sh.pack[0], q[1]),
                                      _mm512_permutex2var_epi8(q[2], sh.pack[1], q[3]));
    }
};

// Three-channel pixels, 64 at a time (three chunks of 64 bytes), as three planes of one channel
// each and back.
struct Planar3 {
    // plane k: lane i takes byte 3 i + k of the chunks, from the first two (take) or the third
    __m512i take[3], takeThird[3];
    __mmask64 fromThird[3];
    // chunk c: byte b takes lane (64 c + b) / 3 of plane (64 c + b) % 3
    __m512i put[3], putThird[3];
    __mmask64 ofThird[3];
    Planar3() {
        for (int k = 0; k < 3; ++k) {
            alignas(64) std::uint8_t a[64], t[64];
            fromThird[k] = 0;
            for (int i = 0; i < 64; ++i) {
                const int at = 3 * i + k;
                a[i] = static_cast<std::uint8_t>(at < 128 ? at : 0);
                t[i] = static_cast<std::uint8_t>(at >= 128 ? at - 128 : 0);
                if (at >= 128) fromThird[k] |= __mmask64{1} << i;
            }
            take[k] = _mm512_load_si512(a);
            takeThird[k] = _mm512_load_si512(t);
        }
        // the planes of a chunk's bytes: two of them (the pair the chunk starts with) by a
        // two-source permute, the third by a masked one
        for (int c = 0; c < 3; ++c) {
            alignas(64) std::uint8_t a[64], t[64];
            ofThird[c] = 0;
            const int first = (64 * c) % 3;  // the plane of the chunk's first byte
            for (int b = 0; b < 64; ++b) {
                const int at = 64 * c + b, plane = at % 3, lane = at / 3;
                const int slot = (plane - first + 3) % 3;  // 0, 1: the pair; 2: the third
                a[b] = static_cast<std::uint8_t>(slot < 2 ? 64 * slot + lane : 0);
                t[b] = static_cast<std::uint8_t>(slot == 2 ? lane : 0);
                if (slot == 2) ofThird[c] |= __mmask64{1} << b;
            }
            put[c] = _mm512_load_si512(a);
            putThird[c] = _mm512_load_si512(t);
        }
    }
    __m512i Take(const __m512i (&chunk)[3], int k) const {
        return _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(chunk[0], take[k], chunk[1]),
                                            fromThird[k], takeThird[k], chunk[2]);
    }
    __m512i Put(const __m512i (&plane)[3], int c) const {
        const int first = (64 * c) % 3;
        return _mm512_mask_permutexvar_epi8(
            _mm512_permutex2var_epi8(plane[first], put[c], plane[(first + 1) % 3]), ofThird[c],
            putThird[c], plane[(first + 2) % 3]);
    }
};

const Planar3& Planes() {
    static const Planar3 p;
    return p;
}

// The pixels of a row whose channels are taken apart at a time (below).
constexpr std::int64_t kSegmentPixels = 256;

// Whole blocks in vectors; the plain rows for blocks too wide for 16-bit weights.
struct VbmiRow : ScalarRow {
    template <class L>
    static constexpr bool kWholeBlocks = true;
    static constexpr int Tables(int step) { return step == 0 ? 1 : 3; }

    // One row's samples, each replaced by its entry of the row's tables.
    template <class L>
    static void LookRow(std::uint8_t* px, std::int64_t bytes,
                        const CornerTables<Tables(L::kStep)>& table) {
        const ChannelMasks<L::kBpp>& masks = Masks<L::kBpp>();
        for (std::int64_t b = 0, chunk = 0; b < bytes; b += 64, chunk = (chunk + 1) % L::kBpp) {
            const __m512i v = LoadChunk(px + b, bytes - b);
            const __m512i out = table.Look(v, _mm512_movepi8_mask(v), masks.of[chunk]);
            StoreChunk<L::kBpp>(px + b, bytes - b, masks.of[chunk], out);
        }
    }

    template <class L>
    static void LutBlock(std::uint8_t* px, std::ptrdiff_t stride, std::int32_t n, std::int32_t y0,
                         std::int32_t y1, const std::uint8_t* lut) {
        const CornerTables<Tables(L::kStep)> table(lut);
        const std::int64_t bytes = std::int64_t{L::kBpp} * n;
        for (std::int32_t y = y0; y < y1; ++y, px += stride) {
            if (y + kPrefetchRows < y1) Prefetch(px + kPrefetchRows * stride, bytes);
            LookRow<L>(px, bytes, table);
        }
    }

    // Blocks whose left and right corners are the same tiles (the margins' columns) and at
    // least two rows: the weights across add up to w, so every pixel of row y maps v to
    // ((h - y) UL[v] + y LL[v]) / h. One table per row, made 16 entries at a time, then looked
    // up as a one-tile block's (the pass over 4000 x 3000 pixels, 8 x 8 tiles, one core of an
    // AMD EPYC: 7.4 to about 6.2 ms combined, 8.0 to 6.3 ms per channel).
    template <class L>
    static void ColumnBlock(std::uint8_t* px, std::ptrdiff_t stride, std::int32_t h, std::int32_t n,
                            std::int32_t y0, std::int32_t y1, const Corners& m,
                            const EntryRuns& used) {
        const Reciprocal rc = ReciprocalOf(h);
        const __m512i multiplier = _mm512_set1_epi64(static_cast<long long>(rc.multiplier));
        const __m128i shift = _mm_cvtsi32_si128(rc.shift),
                      shiftLess32 = _mm_cvtsi32_si128(rc.shift - 32);
        alignas(64) std::array<std::uint8_t, kMaxEntries> lut{};
        const std::int64_t bytes = std::int64_t{L::kBpp} * n;
        for (std::int32_t y = y0; y < y1; ++y, px += stride) {
            if (y + kPrefetchRows < y1) Prefetch(px + kPrefetchRows * stride, bytes);
            const __m512i up = _mm512_set1_epi32(h - y), down = _mm512_set1_epi32(y);
            // whole groups of 16 entries, which stay inside the histogram's 256
            for (std::int32_t k = 0; k < used.count; ++k)
                for (std::int32_t o = used.from[k] & ~15; o < used.to[k]; o += 16) {
                    const __m512i num =
                        _mm512_add_epi32(_mm512_mullo_epi32(_mm512_loadu_si512(m.UL + o), up),
                                         _mm512_mullo_epi32(_mm512_loadu_si512(m.LL + o), down));
                    _mm_storeu_si128(
                        reinterpret_cast<__m128i*>(lut.data() + o),
                        _mm512_cvtepi32_epi8(Quotients(num, multiplier, shift, shiftLess32)));
                }
            LookRow<L>(px, bytes, CornerTables<Tables(L::kStep)>(lut.data()));
        }
    }

    template <class L>
    static void CornerBlock(std::uint8_t* px, std::ptrdiff_t stride, std::int32_t w, std::int32_t h,
                            std::int32_t x0, std::int32_t n, std::int32_t y0, std::int32_t y1,
                            const Corners& m, const EntryRuns& /* used */, Reciprocal rc) {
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
        // all the corners' entries, also of levels no pixel here has, narrowed in registers (the
        // pass over 4000 x 3000 pixels, 50 x 50 tiles, one core of an AMD EPYC: 7.7 to 6.7 ms
        // combined, 10.8 to 10.6 ms per channel, against the entries of the levels present
        // narrowed through memory, stored 16 bytes and read back 64 bytes at a time)
        const CornerTables<kTables> UL(m.UL), UR(m.UR), LL(m.LL), LR(m.LR);
        const ChannelMasks<L::kBpp>& masks = Masks<L::kBpp>();
        // the margins' rows of blocks: the lower corners are the upper ones, and no vertical
        // blend is needed (the pass over 4000 x 3000 pixels, 8 x 8 tiles, combined, one core of
        // an AMD EPYC: 6.2 to 5.95 ms)
        const bool across = m.UL == m.LL && m.UR == m.LR && w >= 2;
        const Quotient64 quotient(across ? ReciprocalOf(w) : rc);
        const std::int64_t bytesPerRow = std::int64_t{L::kBpp} * n;
        if constexpr (L::kBpp == 3 && kTables == 3) {
            if (n >= 128) {
                // one table per channel: the channels of a row's pixels apart, each looked up in
                // its own tables as grey samples are, and put back (the pass over 4000 x 3000
                // pixels, 8 x 8 tiles, one core of an AMD EPYC: 8.8 ms with every channel's tables
                // looked up for every byte and merged by masks, 6.6 ms with the channels of 64
                // pixels apart at a time). Segments of kSegmentPixels, one channel after another,
                // so that a channel's 16 table registers stay in registers: 6.8-7.6 ms with all
                // three channels' 48 at a time, 6.2-6.9 ms so (512 pixels: 6.4-6.9 ms).
                const Planar3& planar = Planes();
                const Weights64<1>& weights = WeightsOf<1>();
                alignas(64) std::uint8_t planes[3][kSegmentPixels];
                for (std::int32_t y = y0; y < y1; ++y, px += stride) {
                    if (y + kPrefetchRows < y1) Prefetch(px + kPrefetchRows * stride, bytesPerRow);
                    const Rows rows(h, y, w, x0);
                    for (std::int64_t p0 = 0; p0 < n; p0 += kSegmentPixels) {
                        const std::int64_t count = std::min<std::int64_t>(kSegmentPixels, n - p0);
                        std::uint8_t* row = px + 3 * p0;
                        const std::int64_t left = bytesPerRow - 3 * p0;
                        for (std::int64_t p = 0; p < count; p += 64) {
                            __m512i chunk[3];
                            for (int c = 0; c < 3; ++c)
                                chunk[c] = LoadChunk(row + 3 * p + 64 * c, left - 3 * p - 64 * c);
                            for (int k = 0; k < 3; ++k)
                                _mm512_store_si512(planes[k] + p, planar.Take(chunk, k));
                        }
                        for (int k = 0; k < 3; ++k) {
                            const ByteTable &ul = UL.t[k], &ur = UR.t[k], &ll = LL.t[k],
                                            &lr = LR.t[k];
                            for (std::int64_t p = 0; p < count; p += 64) {
                                const __m512i v = _mm512_load_si512(planes[k] + p);
                                const __mmask64 top = _mm512_movepi8_mask(v);
                                const __m512i a = ul.Look(v, top), b = ur.Look(v, top);
                                const __m512i base = rows.base(p0 + p);
                                _mm512_store_si512(
                                    planes[k] + p,
                                    across ? quotient.Across(a, b, weights.of[0], base)
                                           : quotient.Of(a, b, ll.Look(v, top), lr.Look(v, top),
                                                         weights.of[0], base, rows));
                            }
                        }
                        for (std::int64_t p = 0; p < count; p += 64) {
                            const __m512i plane[3] = {_mm512_load_si512(planes[0] + p),
                                                      _mm512_load_si512(planes[1] + p),
                                                      _mm512_load_si512(planes[2] + p)};
                            for (int c = 0; c < 3; ++c)
                                StoreChunk<3>(row + 3 * p + 64 * c, left - 3 * p - 64 * c,
                                              masks.of[0], planar.Put(plane, c));
                        }
                    }
                }
            } else {
                // narrower rows, where one row's planes would leave much of their last vector
                // empty: the channels of several rows apart at a time, each row's after the one
                // before, the weights then differing from lane to lane, from a table of each
                // position's pair (w - x, x) and row (the pass over 4000 x 3000 pixels, one core
                // of an AMD EPYC: 50 x 50 tiles 11.4-12.2 ms with each row looked up in all three
                // channels' tables and merged by masks, 10.0-10.8 ms so; 32 x 32 tiles 9.9-10.8
                // and 8.3-8.7 ms)
                const Planar3& planar = Planes();
                const auto R = static_cast<std::int32_t>(kSegmentPixels / n);
                alignas(64) std::int32_t pairAt[kSegmentPixels], rowAt[kSegmentPixels];
                {
                    // i / n as (i m) >> 16, m = ceil(65536 / n): exact for i < 256, n < 256
                    const __m512i m = _mm512_set1_epi32((65536 + n - 1) / n);
                    const __m512i width = _mm512_set1_epi32(n);
                    const __m512i first = _mm512_set1_epi32(w + x0 * 0xFFFF);
                    const __m512i unit = _mm512_set1_epi32(0xFFFF);
                    __m512i i =
                        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
                    for (std::int32_t o = 0; o < kSegmentPixels; o += 16) {
                        const __m512i r = _mm512_srli_epi32(_mm512_mullo_epi32(i, m), 16);
                        const __m512i x = _mm512_sub_epi32(i, _mm512_mullo_epi32(r, width));
                        _mm512_store_si512(rowAt + o, r);
                        _mm512_store_si512(pairAt + o,
                                           _mm512_add_epi32(first, _mm512_mullo_epi32(x, unit)));
                        i = _mm512_add_epi32(i, _mm512_set1_epi32(16));
                    }
                }
                // a row's last store may reach 63 bytes past its pixels
                alignas(64) std::uint8_t planes[3][kSegmentPixels + 64];
                for (std::int32_t y = y0; y < y1; y += R) {
                    const std::int32_t rows = std::min(R, y1 - y);
                    const std::int64_t count = std::int64_t{rows} * n;
                    for (std::int32_t r = 0; r < rows; ++r) {
                        const std::uint8_t* row = px + r * stride;
                        if (y + r + kPrefetchRows < y1)
                            Prefetch(row + kPrefetchRows * stride, bytesPerRow);
                        for (std::int64_t p = 0; p < n; p += 64) {
                            __m512i chunk[3];
                            for (int c = 0; c < 3; ++c)
                                chunk[c] =
                                    LoadChunk(row + 3 * p + 64 * c, bytesPerRow - 3 * p - 64 * c);
                            for (int k = 0; k < 3; ++k)
                                _mm512_storeu_si512(planes[k] + r * n + p, planar.Take(chunk, k));
                        }
                    }
                    const __m512i up0 = _mm512_set1_epi32(h - y), down0 = _mm512_set1_epi32(y);
                    for (int k = 0; k < 3; ++k) {
                        const ByteTable &ul = UL.t[k], &ur = UR.t[k], &ll = LL.t[k], &lr = LR.t[k];
                        for (std::int64_t q = 0; q < count; q += 64) {
                            const __m512i v = _mm512_load_si512(planes[k] + q);
                            const __mmask64 top = _mm512_movepi8_mask(v);
                            const __m512i a = ul.Look(v, top), b = ur.Look(v, top);
                            const auto pair = [&](int j) {
                                return _mm512_load_si512(pairAt + q + 16 * j);
                            };
                            const auto row = [&](int j) {
                                return _mm512_load_si512(rowAt + q + 16 * j);
                            };
                            _mm512_store_si512(
                                planes[k] + q,
                                across
                                    ? quotient.AcrossBy(a, b, pair)
                                    : quotient.Blend(
                                          a, b, ll.Look(v, top), lr.Look(v, top), pair,
                                          [&](int j) { return _mm512_sub_epi32(up0, row(j)); },
                                          [&](int j) { return _mm512_add_epi32(down0, row(j)); }));
                        }
                    }
                    for (std::int32_t r = 0; r < rows; ++r, px += stride)
                        for (std::int64_t p = 0; p < n; p += 64) {
                            const __m512i plane[3] = {_mm512_loadu_si512(planes[0] + r * n + p),
                                                      _mm512_loadu_si512(planes[1] + r * n + p),
                                                      _mm512_loadu_si512(planes[2] + r * n + p)};
                            for (int c = 0; c < 3; ++c)
                                StoreChunk<3>(px + 3 * p + 64 * c, bytesPerRow - 3 * p - 64 * c,
                                              masks.of[0], planar.Put(plane, c));
                        }
                }
            }
            return;
        }
        const Weights64<L::kBpp>& weights = WeightsOf<L::kBpp>();
        // rows are asked for about 2 KB ahead, the first ones at once: the next row only where
        // rows are long (four rows ahead made the pass over 4000 x 3000 pixels, 8 x 8 tiles,
        // combined, one core of an AMD EPYC, 6.2 ms instead of 5.3 ms), several where they are
        // short (50 x 50 tiles: 8.7 ms with the next row only, 7.7 ms so)
        constexpr std::int64_t kAheadBytes = 2048;
        const auto ahead =
            static_cast<std::int32_t>(std::clamp<std::int64_t>(kAheadBytes / bytesPerRow, 1, 32));
        for (std::int32_t k = 1; k < ahead && y0 + k < y1; ++k)
            Prefetch(px + k * stride, bytesPerRow);
        for (std::int32_t y = y0; y < y1; ++y, px += stride) {
            if (y + ahead < y1) Prefetch(px + ahead * stride, bytesPerRow);
            const Rows rows(h, y, w, x0);
            for (std::int64_t b = 0, chunk = 0; b < bytesPerRow; b += 64) {
                const __m512i v = LoadChunk(px + b, bytesPerRow - b);
                const __mmask64 top = _mm512_movepi8_mask(v);
                const auto& channel = masks.of[chunk];
                const __m512i ul = UL.Look(v, top, channel), ur = UR.Look(v, top, channel);
                const __m512i base = rows.base(b / 64 / L::kBpp * 64);
                const __m512i out =
                    across ? quotient.Across(ul, ur, weights.of[chunk], base)
                           : quotient.Of(ul, ur, LL.Look(v, top, channel), LR.Look(v, top, channel),
                                         weights.of[chunk], base, rows);
                StoreChunk<L::kBpp>(px + b, bytesPerRow - b, channel, out);
                if (++chunk == L::kBpp) chunk = 0;
            }
        }
    }

    // 16-bit samples, 64 at a time. Each corner's mapping at a sample's level q and at q + 1
    // comes from byte tables indexed by q (low and high bytes, the high one with its top bit
    // flipped so that the pair reads as the signed 16-bit M - 32768); a multiply-add of 16-bit
    // pairs blends the two levels, (257 - r) M[q] + r M[q + 1] - 257 x 32768, and the corners
    // are blended in doubles, exact below 2^53, and divided as the vector rows do. On one core
    // of the development machine (an AMD EPYC with AVX-512), the pass over 4000 x 3000 colour
    // pixels with 8 x 8 tiles took 66-68 ms with the vector rows' gathers, 35 ms with these.
    // Samples of a span (kSpan, n <= kMaxWordLevels) are split as Span16::Split does, in
    // 16-bit lanes: pre d, a d and q n modulo 2^16, r in 0..2n - 1 before its correction.
    template <class L, bool kSpan>
    static void CornerBlock16(std::uint16_t* px, std::ptrdiff_t stride, std::int64_t w,
                              std::int64_t h, std::int32_t x0, std::int32_t n, std::int32_t y0,
                              std::int32_t y1, const Corners& m, const EntryRuns& used,
                              const Span16& s) {
        const std::int64_t area = (kSpan ? s.n : 257) * w * h;
        if (Truncates(area, s.top))
            CornerRows16<L, kSpan, true>(px, stride, w, h, x0, n, y0, y1, m, used, s);
        else
            CornerRows16<L, kSpan, false>(px, stride, w, h, x0, n, y0, y1, m, used, s);
    }

    template <class L, bool kSpan, bool kTruncate>
    static void CornerRows16(std::uint16_t* px, std::ptrdiff_t stride, std::int64_t w,
                             std::int64_t h, std::int32_t x0, std::int32_t n, std::int32_t y0,
                             std::int32_t y1, const Corners& m, const EntryRuns& used,
                             const Span16& s) {
        constexpr int kTables = Tables(L::kStep);
        // plane 4 c + p of corner c: the low (p = 0) and flipped high (1) byte of M[q], and of
        // M[q + 1] (2, 3), the top level's own value there
        alignas(64) std::array<std::array<std::uint8_t, kMaxEntries>, 16> planes{};
        const std::int32_t* corner[4] = {m.UL, m.UR, m.LL, m.LR};
        for (int c = 0; c < 4; ++c)
            used.ForEach([&](std::int32_t o) {
                const std::int32_t o1 = (o & 255) == 255 ? o : o + 1;
                const auto v0 = static_cast<std::uint32_t>(corner[c][o]) ^ 0x8000u;
                const auto v1 = static_cast<std::uint32_t>(corner[c][o1]) ^ 0x8000u;
                planes[4 * c][o] = static_cast<std::uint8_t>(v0);
                planes[4 * c + 1][o] = static_cast<std::uint8_t>(v0 >> 8);
                planes[4 * c + 2][o] = static_cast<std::uint8_t>(v1);
                planes[4 * c + 3][o] = static_cast<std::uint8_t>(v1 >> 8);
            });
        const std::uint8_t* bytes[16];
        for (int i = 0; i < 16; ++i) bytes[i] = planes[i].data();
        const std::array<CornerTables<kTables>, 16> table =
            TablesOf<kTables>(bytes, std::make_index_sequence<16>{});
        const Samples16<L::kBpp>& order = SampleOrder<L::kBpp>();
        // corners that are the same tile as one before them (the margins' blocks) are looked
        // up once (the pass over 4000 x 3000 pixels, one core: 35.1 to 34.1 ms)
        int source[4] = {0, 1, 2, 3};
        for (int c = 1; c < 4; ++c)
            for (int e = 0; e < c; ++e)
                if (corner[c] == corner[e]) {
                    source[c] = source[e];
                    break;
                }
        const ChannelMasks<L::kBpp>& natural = Masks<L::kBpp>();

        const std::int64_t steps = kSpan ? s.n : 257;
        const auto area = static_cast<double>(steps * w * h);
        const __m512d divisor = _mm512_set1_pd(area), inverse = _mm512_set1_pd(1.0 / area);
        const __m512d offset = _mm512_set1_pd(32768.0 * area + (kTruncate ? 0.5 : 0.0));
        const __m512d width = _mm512_set1_pd(static_cast<double>(w));
        const __m512d one = _mm512_set1_pd(1.0);
        const __m512i levels = _mm512_set1_epi32(static_cast<std::int32_t>(steps));
        const std::int64_t samples = std::int64_t{L::kBpp} * n;
        const auto word = [](std::uint32_t v) { return _mm512_set1_epi16(static_cast<short>(v)); };
        const __m512i flip = word(s.flip), lo = word(s.lo), hi = word(s.hi), pre = word(s.pre);
        const __m512i multiplier = word(s.multiplier), times = word(s.a), steps16 = word(s.n);
        for (std::int32_t y = y0; y < y1; ++y, px = reinterpret_cast<std::uint16_t*>(
                                                   reinterpret_cast<std::uint8_t*>(px) + stride)) {
            // each chunk's place in the next row is asked for as the chunk is read: the pass
            // over 4000 x 3000 colour pixels (8 x 8 tiles, one core of an AMD EPYC) took about
            // 30 ms with whole rows asked for four rows ahead, 27 ms one row ahead, 25.5 ms so
            const std::ptrdiff_t ahead = y + 1 < y1 ? stride : 0;
            const __m512d up = _mm512_set1_pd(static_cast<double>(h - y));
            const __m512d down = _mm512_set1_pd(static_cast<double>(y));
            __m512d base = _mm512_set1_pd(static_cast<double>(x0));
            for (std::int64_t s = 0, chunk = 0; s < samples; s += 64) {
                const __mmask64 mask = ChunkMask(samples - s);
                const auto maskA = static_cast<__mmask32>(mask),
                           maskB = static_cast<__mmask32>(mask >> 32);
                std::uint16_t* at = px + s;
                const char* next = reinterpret_cast<const char*>(at) + ahead;
                _mm_prefetch(next, _MM_HINT_T0);
                _mm_prefetch(next + 64, _MM_HINT_T0);
                // whole chunks unmasked, as in the byte rows (the pass over 4000 x 3000 colour
                // pixels, 8 x 8 tiles, one core: 25.2-26.2 ms masked throughout, 23.6-24.2 ms so)
                const bool whole = samples - s >= 64;
                const __m512i a =
                    whole ? _mm512_loadu_si512(at) : _mm512_maskz_loadu_epi16(maskA, at);
                const __m512i b =
                    whole ? _mm512_loadu_si512(at + 32) : _mm512_maskz_loadu_epi16(maskB, at + 32);
                __m512i qa, qb, ra, rb;
                if constexpr (kSpan) {
                    const auto split = [&](__m512i v, __m512i& q, __m512i& r) {
                        const __m512i d = _mm512_sub_epi16(
                            _mm512_min_epu16(_mm512_max_epu16(_mm512_xor_si512(v, flip), lo), hi),
                            lo);
                        q = _mm512_mulhi_epu16(_mm512_mullo_epi16(d, pre), multiplier);
                        r = _mm512_sub_epi16(_mm512_mullo_epi16(d, times),
                                             _mm512_mullo_epi16(q, steps16));
                        const __mmask32 over = _mm512_cmpge_epu16_mask(r, steps16);
                        q = _mm512_mask_add_epi16(q, over, q, _mm512_set1_epi16(1));
                        r = _mm512_mask_sub_epi16(r, over, r, steps16);
                    };
                    split(a, qa, ra);
                    split(b, qb, rb);
                } else {
                    // q = floor(V / 257) as (V 65281) >> 24, r = V - 257 q
                    const __m512i magic = _mm512_set1_epi16(static_cast<short>(65281));
                    qa = _mm512_srli_epi16(_mm512_mulhi_epu16(a, magic), 8);
                    qb = _mm512_srli_epi16(_mm512_mulhi_epu16(b, magic), 8);
                    ra = _mm512_sub_epi16(a, _mm512_mullo_epi16(qa, _mm512_set1_epi16(257)));
                    rb = _mm512_sub_epi16(b, _mm512_mullo_epi16(qb, _mm512_set1_epi16(257)));
                }
                const __m512i index = _mm512_permutex2var_epi8(qa, order.order, qb);
                const __mmask64 top = _mm512_movepi8_mask(index);
                const auto& channel = order.channels[chunk];
                // the level pairs of each corner, 16 samples to a register, in the samples'
                // order: quarter k holds samples 16 k .. 16 k + 15
                __m512i pair[4][4];
                for (int c = 0; c < 4; ++c) {
                    if (source[c] != c) {
                        for (int k = 0; k < 4; ++k) pair[c][k] = pair[source[c]][k];
                        continue;
                    }
                    const __m512i lo0 = table[4 * c].Look(index, top, channel);
                    const __m512i hi0 = table[4 * c + 1].Look(index, top, channel);
                    const __m512i lo1 = table[4 * c + 2].Look(index, top, channel);
                    const __m512i hi1 = table[4 * c + 3].Look(index, top, channel);
                    const __m512i m0l = _mm512_unpacklo_epi8(lo0, hi0);
                    const __m512i m0h = _mm512_unpackhi_epi8(lo0, hi0);
                    const __m512i m1l = _mm512_unpacklo_epi8(lo1, hi1);
                    const __m512i m1h = _mm512_unpackhi_epi8(lo1, hi1);
                    pair[c][0] = _mm512_unpacklo_epi16(m0l, m1l);
                    pair[c][1] = _mm512_unpackhi_epi16(m0l, m1l);
                    pair[c][2] = _mm512_unpacklo_epi16(m0h, m1h);
                    pair[c][3] = _mm512_unpackhi_epi16(m0h, m1h);
                }
                __m256i words[4];
                for (int k = 0; k < 4; ++k) {
                    // the weights (257 - r, r) as a 16-bit pair
                    const __m512i r = Quarter(ra, rb, k);
                    const __m512i weights =
                        _mm512_sub_epi32(_mm512_add_epi32(_mm512_slli_epi32(r, 16), levels), r);
                    __m512i blend[4];
                    for (int c = 0; c < 4; ++c) blend[c] = _mm512_madd_epi16(pair[c][k], weights);
                    __m256i quotient[2];
                    for (int half = 0; half < 2; ++half) {
                        const auto part = [&](__m512i v) {
                            return _mm512_cvtepi32_pd(half == 0 ? _mm512_castsi512_si256(v)
                                                                : _mm512_extracti64x4_epi64(v, 1));
                        };
                        const __m512d x =
                            _mm512_add_pd(base, _mm512_load_pd(order.pixel[chunk][2 * k + half]));
                        const __m512d wx = _mm512_sub_pd(width, x);
                        const __m512d upper =
                            _mm512_fmadd_pd(wx, part(blend[0]), _mm512_mul_pd(x, part(blend[1])));
                        const __m512d lower =
                            _mm512_fmadd_pd(wx, part(blend[2]), _mm512_mul_pd(x, part(blend[3])));
                        const __m512d num =
                            _mm512_fmadd_pd(up, upper, _mm512_fmadd_pd(down, lower, offset));
                        __m512d q = _mm512_mul_pd(num, inverse);
                        if constexpr (!kTruncate) {
                            q = _mm512_roundscale_pd(q, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                            const __m512d rest = _mm512_fnmadd_pd(q, divisor, num);
                            q = _mm512_mask_sub_pd(
                                q, _mm512_cmp_pd_mask(rest, _mm512_setzero_pd(), _CMP_LT_OQ), q,
                                one);
                            q = _mm512_mask_add_pd(q, _mm512_cmp_pd_mask(rest, divisor, _CMP_GE_OQ),
                                                   q, one);
                        }
                        quotient[half] = _mm512_cvttpd_epi32(q);
                    }
                    words[k] = _mm512_cvtepi32_epi16(
                        _mm512_inserti64x4(_mm512_castsi256_si512(quotient[0]), quotient[1], 1));
                }
                __m512i low = _mm512_inserti64x4(_mm512_castsi256_si512(words[0]), words[1], 1);
                __m512i high = _mm512_inserti64x4(_mm512_castsi256_si512(words[2]), words[3], 1);
                if constexpr (kSpan) {
                    low = _mm512_xor_si512(_mm512_add_epi16(low, lo), flip);
                    high = _mm512_xor_si512(_mm512_add_epi16(high, lo), flip);
                }
                if (whole && L::kBpp != 4) {
                    _mm512_storeu_si512(at, low);
                    _mm512_storeu_si512(at + 32, high);
                } else {
                    // alpha samples are left as they are
                    __mmask64 written = mask;
                    if constexpr (L::kBpp == 4) written &= ~natural.of[chunk][3];
                    _mm512_mask_storeu_epi16(at, static_cast<__mmask32>(written), low);
                    _mm512_mask_storeu_epi16(at + 32, static_cast<__mmask32>(written >> 32), high);
                }
                if (++chunk == L::kBpp) {
                    chunk = 0;
                    base = _mm512_add_pd(base, _mm512_set1_pd(64.0));
                }
            }
        }
    }
};

}  // namespace

void InterpolateRowsVbmi(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                         std::int32_t y1) {
    InterpolateRowsAnyLayout<VbmiRow>(job, I, y0, y1);
}

}  // namespace histeq::engine
