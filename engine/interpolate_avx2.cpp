// The interpolation kernels built for processors with AVX2 and BMI2 (this file alone is compiled
// with those instructions enabled; the caller checks the processor first). Eight bytes at a
// time: their table entries gathered, the numerator and the exact fixed-point quotient formed in
// vector lanes. On the development machine (a virtual Xeon with AVX-512) the {g, d} kernel took
// the pass over 4000 x 3000 pixels, 8 x 8 tiles, from about 24 ms to about 16 ms on one core;
// gathering {g, d} as 64-bit pairs instead was slower (29 ms), as were 16-lane gathers. Blocks
// of at most kMaxPackedHeight rows take the packed kernel, one gather and one multiply-add per
// eight bytes, with which the pass over 1024 x 768 pixels, 8 x 8 tiles, per channel, took about
// 40% less time.
#include <immintrin.h>

#include "engine/interpolate.h"
#include "engine/interpolate_kernels.h"

namespace histeq::engine {
namespace {

// A gather merges into its destination, so it waits for whatever last wrote the register the
// compiler picks, often the end of the previous group's chain. Starting from zero breaks that;
// the mask goes through an empty asm, as under a mask known to be full the compiler drops the
// zero as unused.
template <int kScale>
inline __m256i Gather(const int* base, __m256i index) {
    __m256i all = _mm256_set1_epi32(-1);
    __asm__("" : "+x"(all));
    return _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, index, all, kScale);
}

// floor(n / d) for eight numerators in 0..255 d: (n m) >> s with m < 2^32 and s >= 32, the
// even and odd lanes multiplied apart into 64-bit products.
struct VectorReciprocal {
    __m256i m;
    __m128i s, sLess32;
    explicit VectorReciprocal(Reciprocal rc)
        : m(_mm256_set1_epi64x(static_cast<long long>(rc.multiplier))),
          s(_mm_cvtsi32_si128(rc.shift)),
          sLess32(_mm_cvtsi32_si128(rc.shift - 32)) {}
    __m256i Quotients(__m256i n) const {
        const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(n, m), s);
        const __m256i odd =
            _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), m), sLess32);
        return _mm256_blend_epi32(even, odd, 0xAA);
    }
};

// Stores the low byte of each of the eight 32-bit lanes of q as eight consecutive bytes.
inline void StoreLowBytes(std::uint8_t* dst, __m256i q) {
    // lanes 0..3 of each half into its first four bytes, then the two halves joined
    const __m256i pick =
        _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(q, pick), join);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
}

// For each group of eight bytes in eight pixels: the pixel (0..7) each byte belongs to, and its
// channel; three groups for colour, one for grey.
template <int kBpp>
struct Lanes;
template <>
struct Lanes<3> {
    static inline const __m256i kPixel[3] = {_mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2),
                                             _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5),
                                             _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7)};
    static inline const __m256i kChannel[3] = {_mm256_setr_epi32(0, 1, 2, 0, 1, 2, 0, 1),
                                               _mm256_setr_epi32(2, 0, 1, 2, 0, 1, 2, 0),
                                               _mm256_setr_epi32(1, 2, 0, 1, 2, 0, 1, 2)};
};
template <>
struct Lanes<1> {
    static inline const __m256i kPixel[1] = {_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)};
    static inline const __m256i kChannel[1] = {_mm256_setzero_si256()};
};

// Pixels with an alpha byte take the scalar rows: their bytes do not fall into whole groups of
// eight samples.
template <class L>
constexpr bool kVectorLayout = L::kBpp == L::kColours;

struct Avx2Row {
    template <class L>
    static void Run(std::uint8_t* px, std::int32_t x, std::int32_t n, const Blend* t,
                    Reciprocal rc) {
        if constexpr (!kVectorLayout<L>) {
            BlendRowScalar<L>(px, x, n, t, rc);
        } else {
            if (rc.multiplier >> 32 != 0) {  // a one-pixel block: no room for vectors anyway
                BlendRowScalar<L>(px, x, n, t, rc);
                return;
            }
            using Lane = Lanes<L::kBpp>;
            const VectorReciprocal r(rc);
            const auto* base = reinterpret_cast<const int*>(t);
            std::int32_t i = 0;
            for (; i + 8 <= n; i += 8, px += 8 * L::kBpp) {
                const __m256i x0 = _mm256_set1_epi32(x + i);
                for (int k = 0; k < L::kBpp; ++k) {
                    __m256i v = _mm256_cvtepu8_epi32(
                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(px + 8 * k)));
                    if (L::kStep != 0)
                        v = _mm256_add_epi32(v, _mm256_slli_epi32(Lane::kChannel[k], 8));
                    // entries are {g, d} pairs: 8 bytes apart
                    const __m256i g = Gather<8>(base, v);
                    const __m256i d = Gather<8>(base + 1, v);
                    const __m256i xs = _mm256_add_epi32(x0, Lane::kPixel[k]);
                    StoreLowBytes(px + 8 * k,
                                  r.Quotients(_mm256_add_epi32(g, _mm256_mullo_epi32(xs, d))));
                }
            }
            BlendRowScalar<L>(px, x + i, n - i, t, rc);
        }
    }

    // One gather per eight bytes: the entry holds L and R as 16-bit halves, and the lanes'
    // weights w - x and x as 16-bit halves, so one multiply-add of pairs gives the numerator.
    template <class L>
    static void RunPacked(std::uint8_t* px, std::int32_t x, std::int32_t n, std::int32_t w,
                          const Packed* t, Reciprocal rc) {
        if constexpr (!kVectorLayout<L>) {
            PackedRowScalar<L>(px, x, n, w, t, rc);
        } else {
            if (rc.multiplier >> 32 != 0) {
                PackedRowScalar<L>(px, x, n, w, t, rc);
                return;
            }
            using Lane = Lanes<L::kBpp>;
            const VectorReciprocal r(rc);
            const auto* base = reinterpret_cast<const int*>(t);
            // (w - x) + x 2^16 for the pixel of each byte; one pixel further adds 2^16 - 1
            constexpr int kNext = 0xFFFF;
            const __m256i first = _mm256_set1_epi32((w - x) + (x << 16));
            __m256i weights[L::kBpp];
            for (int k = 0; k < L::kBpp; ++k)
                weights[k] = _mm256_add_epi32(
                    first, _mm256_mullo_epi32(Lane::kPixel[k], _mm256_set1_epi32(kNext)));
            const __m256i advance = _mm256_set1_epi32(8 * kNext);
            std::int32_t i = 0;
            for (; i + 8 <= n; i += 8, px += 8 * L::kBpp) {
                for (int k = 0; k < L::kBpp; ++k) {
                    __m256i v = _mm256_cvtepu8_epi32(
                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(px + 8 * k)));
                    if (L::kStep != 0)
                        v = _mm256_add_epi32(v, _mm256_slli_epi32(Lane::kChannel[k], 8));
                    const __m256i e = Gather<4>(base, v);
                    StoreLowBytes(px + 8 * k, r.Quotients(_mm256_madd_epi16(e, weights[k])));
                    weights[k] = _mm256_add_epi32(weights[k], advance);
                }
            }
            PackedRowScalar<L>(px, x + i, n - i, w, t, rc);
        }
    }
};

}  // namespace

void InterpolateRowsAvx2(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                         std::int32_t y1) {
    InterpolateRowsAnyLayout<Avx2Row>(job, I, y0, y1);
}

}  // namespace histeq::engine
