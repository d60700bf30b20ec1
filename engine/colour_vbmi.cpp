// The sRGB curve of byte samples by table, for processors with AVX-512 VBMI (this file alone is
// compiled with those instructions; the engine checks the processor before calling into it).
// Written by hand for the same reason as the interpolation's byte-table kernels: the Highway
// release this builds on has no two-table byte permute (vpermi2b). The table's 256 floats are
// held as four planes of their bytes; 64 samples look up each plane at once and the four results
// are interleaved back into floats. On the development machine (Zen 5, one core, 4000 x 3000)
// this took lightness mode's counting from 14.8 to 11.6 ms and its interpolation from 43.9 to
// 40.7 ms, against the polynomial of the vector code, whose values the table holds.
#include <immintrin.h>

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused source of their masked
// forms, which -Wmaybe-uninitialized reports at every inlined call (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "engine/colour_kernels.h"

namespace histeq::engine {
namespace {

// The byte index, in a run of 64 pixels of `channels` samples, of channel c of the pixel that
// goes to lane p of a plane. Lanes are ordered so that the unpacks in Linear64 give the pixels
// in order: lane 16 L + 4 q + j holds pixel 16 q + 4 L + j.
int SourceByte(int p, int channels, int c) {
    const int L = p / 16, q = p % 16 / 4, j = p % 4;
    return (16 * q + 4 * L + j) * channels + c;
}

// The permutes that gather one channel of 64 pixels from their 3 or 4 registers of samples:
// the lanes whose byte lies in the first two registers from `low`, the others from `high`
// (registers 1 and 2 for 3 channels, 2 and 3 for 4).
struct Gather {
    __m512i low, high;
    __mmask64 fromHigh = 0;
    Gather(int channels, int c) {
        alignas(64) unsigned char lo[64], hi[64];
        const int highBase = channels == 3 ? 64 : 128;
        for (int p = 0; p < 64; ++p) {
            const int s = SourceByte(p, channels, c);
            lo[p] = static_cast<unsigned char>(s & 127);
            hi[p] = static_cast<unsigned char>((s - highBase) & 127);
            if (s >= 128) fromHigh |= __mmask64{1} << p;
        }
        low = _mm512_load_si512(lo);
        high = _mm512_load_si512(hi);
    }
    __m512i Of(const __m512i* v, int channels) const {
        const __m512i a = _mm512_permutex2var_epi8(v[0], low, v[1]);
        const __m512i b = channels == 3 ? _mm512_permutex2var_epi8(v[1], high, v[2])
                                        : _mm512_permutex2var_epi8(v[2], high, v[3]);
        return _mm512_mask_blend_epi8(fromHigh, a, b);
    }
};

struct Gathers {
    Gather of[2][3] = {{{3, 0}, {3, 1}, {3, 2}}, {{4, 0}, {4, 1}, {4, 2}}};
};

// The four byte planes of the table, each looked up for 64 indices at once.
struct Planes {
    __m512i q[4][4];
    explicit Planes(const ByteCurve& curve) {
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 4; ++i) q[k][i] = _mm512_load_si512(curve.plane[k] + 64 * i);
    }
    __m512i Look(int k, __m512i index, __mmask64 top) const {
        const __m512i lo = _mm512_permutex2var_epi8(q[k][0], index, q[k][1]);
        const __m512i hi = _mm512_permutex2var_epi8(q[k][2], index, q[k][3]);
        return _mm512_mask_blend_epi8(top, lo, hi);
    }
};

// The floats of the 64 samples in `index` (ordered as SourceByte says), 16 to a register, in
// order.
inline void Linear64(const Planes& planes, __m512i index, __m512 (&out)[4]) {
    const __mmask64 top = _mm512_movepi8_mask(index);
    const __m512i b0 = planes.Look(0, index, top), b1 = planes.Look(1, index, top),
                  b2 = planes.Look(2, index, top), b3 = planes.Look(3, index, top);
    const __m512i lo01 = _mm512_unpacklo_epi8(b0, b1), hi01 = _mm512_unpackhi_epi8(b0, b1),
                  lo23 = _mm512_unpacklo_epi8(b2, b3), hi23 = _mm512_unpackhi_epi8(b2, b3);
    out[0] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(lo01, lo23));
    out[1] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(lo01, lo23));
    out[2] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(hi01, hi23));
    out[3] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(hi01, hi23));
}

// The channel count fixed at compile time: with a variable one, GCC 12 turned the loads of a
// run's registers into a call of memcpy, which saved and restored every table register around
// it (lightness mode, 4000 x 3000, one core of an AMD EPYC: 50 to 47 ms). take(i, c, linear)
// gets the linear values of channel c (red, green, then blue) of pixels i..i+63, 16 to a
// register.
template <int kChannels, class Take>
void LinearRuns(const ByteCurve& curve, const std::uint8_t* px, std::size_t count, bool bgr,
                Take take) {
    static const Gathers gathers;
    const Planes planes(curve);
    const Gather(&gather)[3] = gathers.of[kChannels == 4 ? 1 : 0];
    for (std::size_t i = 0; i < count; i += 64) {
        __m512i v[kChannels];
        for (int k = 0; k < kChannels; ++k) v[k] = _mm512_loadu_si512(px + 64 * k);
        for (int c = 0; c < 3; ++c) {
            __m512 linear[4];
            Linear64(planes, gather[bgr ? 2 - c : c].Of(v, kChannels), linear);
            take(i, c, linear);
        }
        px += 64 * kChannels;
    }
}

template <class Take>
void LinearRunsOf(const ByteCurve& curve, const std::uint8_t* px, std::size_t count, int channels,
                  bool bgr, Take take) {
    if (channels == 4)
        LinearRuns<4>(curve, px, count, bgr, take);
    else
        LinearRuns<3>(curve, px, count, bgr, take);
}

}  // namespace

void LinearBytesVbmi(const ByteCurve& curve, const std::uint8_t* px, std::size_t count,
                     int channels, bool bgr, float* r, float* g, float* b) {
    float* out[3] = {r, g, b};
    LinearRunsOf(curve, px, count, channels, bgr,
                 [&](std::size_t i, int c, const __m512(&linear)[4]) {
                     for (int q = 0; q < 4; ++q) _mm512_storeu_ps(out[c] + i + 16 * q, linear[q]);
                 });
}

void LuminanceBytesVbmi(const ByteCurve& curve, const std::uint8_t* px, std::size_t count,
                        int channels, bool bgr, const float (&row)[3], float* y) {
    const __m512 m[3] = {_mm512_set1_ps(row[0]), _mm512_set1_ps(row[1]), _mm512_set1_ps(row[2])};
    __m512 sum[4];
    LinearRunsOf(curve, px, count, channels, bgr,
                 [&](std::size_t i, int c, const __m512(&linear)[4]) {
                     for (int q = 0; q < 4; ++q) {
                         const __m512 term = _mm512_mul_ps(m[c], linear[q]);
                         sum[q] = c == 0 ? term : _mm512_add_ps(sum[q], term);
                         if (c == 2) _mm512_storeu_ps(y + i + 16 * q, sum[q]);
                     }
                 });
}

}  // namespace histeq::engine
