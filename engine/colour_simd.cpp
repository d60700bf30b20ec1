// The value and lightness modes' per-pixel arithmetic, one source compiled by Highway for every
// instruction set it targets and chosen at run time; the scalar ToLab, LightnessLevel and FromLab
// are the same code on one lane. Every operation is a separately rounded IEEE one (no fused
// multiply-add: the engine builds with -ffp-contract=off; add, multiply, divide, min, max,
// conversions) or exact (table reads, bit operations), so every target gives the very same bits,
// lane by lane. (Highway's division is an approximation only on 32-bit ARM, which the engine does
// not target.)
//
// There are no gathers (slow on the machines this was measured on: a gather of 16 floats from a
// 1 KB table takes about 20 cycles on the development machine, a virtual Zen 5): the curves are
// polynomials, on a mantissa where the range is wide, the powers of two of its exponent from a
// table of 16 read by one permute. There, on one core at 4000 x 3000 (AVX-512 target), value
// mode takes about combined mode's time (scalar code took 66 ms); lightness went from about
// 300 ms with scalar code and tables to 88 ms with Newton steps and square roots, and then to
// 47 ms with these curves, the chunks below and the byte table of colour_vbmi.cpp (counting
// 11 ms, of which the grey pass about 4; interpolation 36 ms: the plane with chroma about 13,
// the write-back about 19 with the chroma search about 8, the grey pass about 3).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/colour_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#ifndef HISTEQ_ENGINE_COLOUR_SIMD_ONCE
#define HISTEQ_ENGINE_COLOUR_SIMD_ONCE
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "engine/colour.h"
#include "engine/colour_kernels.h"
#include "engine/interpolate.h"

namespace histeq::engine {
namespace {

// Rows of the sRGB (D65) to XYZ matrix, each divided by the white point's coordinate, so white
// is (1, 1, 1); and its inverse.
struct LabMatrices {
    float toXyz[3][3], toRgb[3][3];
    LabMatrices() {
        const double m[3][3] = {{0.4124, 0.3576, 0.1805},  // IEC 61966-2-1
                                {0.2126, 0.7152, 0.0722},
                                {0.0193, 0.1192, 0.9505}};
        double n[3][3];
        for (int r = 0; r < 3; ++r) {
            const double white = m[r][0] + m[r][1] + m[r][2];
            for (int k = 0; k < 3; ++k) n[r][k] = m[r][k] / white;
        }
        // the inverse by cofactors
        const double det = n[0][0] * (n[1][1] * n[2][2] - n[1][2] * n[2][1]) -
                           n[0][1] * (n[1][0] * n[2][2] - n[1][2] * n[2][0]) +
                           n[0][2] * (n[1][0] * n[2][1] - n[1][1] * n[2][0]);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) {
                const int r1 = (k + 1) % 3, r2 = (k + 2) % 3, k1 = (r + 1) % 3, k2 = (r + 2) % 3;
                toRgb[r][k] =
                    static_cast<float>((n[r1][k1] * n[r2][k2] - n[r1][k2] * n[r2][k1]) / det);
                toXyz[r][k] = static_cast<float>(n[r][k]);
            }
    }
};

const LabMatrices& TheMatrices() {
    static const LabMatrices m;
    return m;
}

template <class T>
constexpr float kTop = sizeof(T) == 2 ? 65535.0f : 255.0f;

}  // namespace
}  // namespace histeq::engine
#endif  // HISTEQ_ENGINE_COLOUR_SIMD_ONCE

HWY_BEFORE_NAMESPACE();
namespace histeq::engine {
namespace HWY_NAMESPACE {
namespace {
namespace hn = hwy::HWY_NAMESPACE;

template <class D>
using V = hn::Vec<D>;

// The most floats a vector of this target holds, for the buffers of a row's last pixels.
constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(float);

// ---- the curves ----

// Bytes take cheaper curves where it is safe: the sRGB curve within 3.6e-5 (relative, held at 1
// for white) and its inverse within 9.2e-6, which move a byte by under 0.01 and L* by under
// 0.002; the cube roots of f keep 2.7e-7, as the chroma search must not find in-gamut colours
// outside. 16-bit samples take every curve within 5e-7. (On the development machine, one core,
// 4000 x 3000, the cheaper curves took lightness mode from about 115 to 100 ms.)
template <class T>
constexpr bool kBytes = sizeof(T) == 1;

// The binary exponents e, biased by 127 as floats hold them, and mantissas m in [1, 2) of
// positive normal floats x = 2^(e - 127) m.
template <class D>
HWY_INLINE void SplitV(D d, V<D> x, V<hn::RebindToSigned<D>>& e, V<D>& m) {
    const hn::RebindToSigned<D> di;
    const auto bits = hn::BitCast(di, x);
    e = hn::ShiftRight<23>(bits);
    m = hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(di, 0x7FFFFF)), hn::Set(di, 0x3F800000)));
}

// table[base + e] in each lane (e a biased exponent) where base + e is in 0..15, the only lanes
// the callers use (elsewhere some entry of the table). One permute where a vector holds 16
// floats (on this code's machines gathers are several times slower), the index's low four bits.
template <class D>
HWY_INLINE V<D> LookupV(D d, const float* table, int base, V<hn::RebindToSigned<D>> e) {
    const hn::RebindToSigned<D> di;
    const auto i = hn::Add(e, hn::Set(di, base));
    if (hn::Lanes(d) == 16)
        return hn::TableLookupLanes(hn::LoadU(d, table),
                                    hn::IndicesFromVec(d, hn::And(i, hn::Set(di, 15))));
    return hn::GatherIndex(d, table, hn::Min(hn::Max(i, hn::Zero(di)), hn::Set(di, 15)));
}

// The polynomial sum c[k] z^k (Horner).
template <std::size_t kN, class D>
HWY_INLINE V<D> PolynomialV(D d, const float (&c)[kN], V<D> z) {
    auto p = hn::Set(d, c[kN - 1]);
    for (std::size_t k = kN - 1; k-- > 0;) p = hn::Add(hn::Mul(p, z), hn::Set(d, c[k]));
    return p;
}

// u^2.4 for u in [0.09, 1] (the sRGB curve's range above its linear part): u = 2^e m with m in
// [1, 2), m^2.4 by a polynomial in m - 1.5 (relative error 2.4e-8 in exact arithmetic, fitted
// with relative weight), 2^(2.4 e) from e = 0..-4.
template <class D>
HWY_INLINE V<D> Pow24(D d, V<D> u) {
    const hn::RebindToSigned<D> di;
    auto e = hn::Zero(di);
    auto m = u;
    SplitV(d, u, e, m);
    constexpr float kC[] = {2.6461777687072754f,    4.233884811401367f,     1.9758087396621704f,
                            0.17560899257659912f,   -0.017513932660222054f, 0.003908345475792885f,
                            -0.0012575603323057294f};
    const auto p = PolynomialV(d, kC, hn::Sub(m, hn::Set(d, 1.5f)));
    constexpr float kScale[] = {0.18946456909179688f, 0.035896822810173035f, 0.006801176350563765f,
                                0.00128858198877424f};  // 2^(-2.4 k)
    auto scale = hn::Set(d, 1.0f);
    for (int k = 1; k <= 4; ++k)
        scale = hn::IfThenElse(hn::RebindMask(d, hn::Eq(e, hn::Set(di, 127 - k))),
                               hn::Set(d, kScale[k - 1]), scale);
    return hn::Mul(p, scale);
}

// t^(1/3) for t in [2^-7, 2^9): t = 2^e m, 2^(e/3) from a table, m^(1/3) by a polynomial in
// m - 1.5 (relative error 1.3e-6 for bytes, 2.7e-7 for 16-bit samples, in floats).
template <class T, class D>
HWY_INLINE V<D> CubeRoot(D d, V<D> t) {
    static constexpr float kPower[16] = {// 2^(e/3), e = -7..8
                                         0.19842512905597687f, 0.25f, 0.31498026847839355f,
                                         0.39685025811195374f, 0.5f,  0.6299605369567871f,
                                         0.7937005162239075f,  1.0f,  1.2599210739135742f,
                                         1.587401032447815f,   2.0f,  2.5198421478271484f,
                                         3.17480206489563f,    4.0f,  5.039684295654297f,
                                         6.34960412979126f};
    constexpr float kByteRoot[] = {1.1447129249572754f,    0.2543870210647583f,
                                   -0.05643598362803459f,  0.020800316706299782f,
                                   -0.010272436775267124f, 0.005348545033484697f};
    constexpr float kWordRoot[] = {
        1.14471435546875f,      0.25438347458839417f,  -0.056535981595516205f, 0.02085692062973976f,
        -0.009202199056744576f, 0.005167442373931408f, -0.0028597021009773016f};
    const hn::RebindToSigned<D> di;
    auto e = hn::Zero(di);
    auto m = t;
    SplitV(d, t, e, m);
    const auto z = hn::Sub(m, hn::Set(d, 1.5f));
    return hn::Mul(LookupV(d, kPower, 7 - 127, e),
                   kBytes<T> ? PolynomialV(d, kByteRoot, z) : PolynomialV(d, kWordRoot, z));
}

// sRGB sample x in 0..1 to linear: for bytes a polynomial in x - 0.52 over the curve's part
// above the linear one, fitted at the bytes there with relative weight; else ((x + 0.055) /
// 1.055)^2.4.
template <class T, class D>
HWY_INLINE V<D> Decode(D d, V<D> x) {
    V<D> curve;
    if constexpr (kBytes<T>) {
        constexpr float kC[] = {0.23301447927951813f,   0.9725653529167175f,
                                1.184687852859497f,     0.27775081992149353f,
                                -0.07820543646812439f,  0.0024253528099507093f,
                                -0.020515793934464455f, 0.14618892967700958f};
        const auto z = hn::Sub(x, hn::Set(d, 0.52f));
        curve = hn::Set(d, kC[7]);
        for (int k = 6; k >= 0; --k) curve = hn::Add(hn::Mul(curve, z), hn::Set(d, kC[k]));
        curve = hn::Min(curve, hn::Set(d, 1.0f));
    } else {
        curve = Pow24(d, hn::Mul(hn::Add(x, hn::Set(d, 0.055f)), hn::Set(d, 1.0f / 1.055f)));
    }
    return hn::IfThenElse(hn::Le(x, hn::Set(d, 0.04045f)), hn::Mul(x, hn::Set(d, 1.0f / 12.92f)),
                          curve);
}

// A linear value (held in 0..1) as an sRGB sample, 0..top (to be rounded to the nearest):
// lin = 2^e m with m in [1, 2), lin^(1 / 2.4) = 2^(e / 2.4) m^(1 / 2.4), the power of two (times
// the curve's 1.055 top) from a table, m^(1 / 2.4) by a polynomial in m - 1.5 (relative error
// 9.2e-6 for bytes, 2.4e-7 for 16-bit samples, in floats).
template <class T, class D>
HWY_INLINE V<D> Encode(D d, V<D> lin) {
    static constexpr float kBytePower[16] = {
        // 255 x 1.055 2^(e / 2.4), e = -9..6
        19.995403289794922f, 26.69066047668457f, 35.62775802612305f,  47.557350158691406f,
        63.4814453125f,      84.73756408691406f, 113.11107635498047f, 150.9851837158203f,
        201.54103088378906f, 269.0249938964844f, 359.10528564453125f, 479.3480529785156f,
        639.8529052734375f,  854.1011352539062f, 1140.0882568359375f, 1521.835205078125f};
    static constexpr float kWordPower[16] = {
        // 65535 x 1.055 2^(e / 2.4), e = -9..6
        5138.818359375f,   6859.49951171875f, 9156.333984375f, 12222.2392578125f,
        16314.7314453125f, 21777.5546875f,    29069.546875f,   38803.19140625f,
        51796.04296875f,   69139.421875f,     92290.0625f,     123192.453125f,
        164442.1875f,      219503.984375f,    293002.6875f,    391111.65625f};
    constexpr float kByteCurve[] = {1.184049367904663f, 0.32880499958992004f, -0.06376785039901733f,
                                    0.024054735898971558f, -0.011024193838238716f};
    constexpr float kWordCurve[] = {1.184053659439087f,     0.32890623807907104f,
                                    -0.06396058946847916f,  0.022424019873142242f,
                                    -0.009584224782884121f, 0.005235626362264156f,
                                    -0.0028547043912112713f};
    const hn::RebindToSigned<D> di;
    const auto l = hn::Min(hn::Max(lin, hn::Zero(d)), hn::Set(d, 1.0f));
    auto e = hn::Zero(di);
    auto m = l;
    SplitV(d, l, e, m);
    const auto z = hn::Sub(m, hn::Set(d, 1.5f));
    const auto p = kBytes<T> ? PolynomialV(d, kByteCurve, z) : PolynomialV(d, kWordCurve, z);
    const auto power = LookupV(d, kBytes<T> ? kBytePower : kWordPower, 9 - 127, e);
    const auto curve = hn::Sub(hn::Mul(power, p), hn::Set(d, 0.055f * kTop<T>));
    // (white comes to top within 0.003, which rounds to top)
    return hn::IfThenElse(hn::Le(l, hn::Set(d, 0.0031308f)),
                          hn::Mul(l, hn::Set(d, 12.92f * kTop<T>)), curve);
}

constexpr double kDelta = 6.0 / 29.0;

// CIELAB's f: a cube root above (6/29)^3, linear below.
template <class T, class D>
HWY_INLINE V<D> F(D d, V<D> t) {
    const auto linear =
        hn::Add(hn::Mul(t, hn::Set(d, static_cast<float>(1 / (3 * kDelta * kDelta)))),
                hn::Set(d, 4.0f / 29.0f));
    return hn::IfThenElse(hn::Gt(t, hn::Set(d, static_cast<float>(kDelta * kDelta * kDelta))),
                          CubeRoot<T>(d, t), linear);
}

// f's inverse: a cube above 6/29, linear below.
template <class D>
HWY_INLINE V<D> InverseF(D d, V<D> t) {
    const auto linear = hn::Mul(hn::Set(d, static_cast<float>(3 * kDelta * kDelta)),
                                hn::Sub(t, hn::Set(d, 4.0f / 29.0f)));
    return hn::IfThenElse(hn::Gt(t, hn::Set(d, static_cast<float>(kDelta))),
                          hn::Mul(hn::Mul(t, t), t), linear);
}

// Row r of matrix m times (a, b, c).
template <class D>
HWY_INLINE V<D> Row(D d, const float (&m)[3], V<D> a, V<D> b, V<D> c) {
    return hn::Add(hn::Add(hn::Mul(hn::Set(d, m[0]), a), hn::Mul(hn::Set(d, m[1]), b)),
                   hn::Mul(hn::Set(d, m[2]), c));
}

// ---- the conversions ----
// (Vectors are passed one by one, never in structs or arrays: SVE's vectors cannot be held so.)

// X, Y, Z of linear r, g, b, white (1, 1, 1).
template <class D>
HWY_INLINE void XyzOfLinearV(D d, V<D> r, V<D> g, V<D> b, V<D>& X, V<D>& Y, V<D>& Z) {
    const LabMatrices& m = TheMatrices();
    X = Row(d, m.toXyz[0], r, g, b);
    Y = Row(d, m.toXyz[1], r, g, b);
    Z = Row(d, m.toXyz[2], r, g, b);
}

// The linear value of samples (0..top, as floats).
template <class T, class D>
HWY_INLINE V<D> DecodeSamplesV(D d, V<D> s) {
    return Decode<T>(d, hn::Mul(s, hn::Set(d, 1.0f / kTop<T>)));
}

// X, Y, Z of samples r, g, b (0..top, as floats).
template <class T, class D>
HWY_INLINE void XyzV(D d, V<D> r, V<D> g, V<D> b, V<D>& X, V<D>& Y, V<D>& Z) {
    XyzOfLinearV(d, DecodeSamplesV<T>(d, r), DecodeSamplesV<T>(d, g), DecodeSamplesV<T>(d, b), X, Y,
                 Z);
}

// Y alone, as XyzV has it: what counting needs.
template <class T, class D>
HWY_INLINE V<D> LuminanceV(D d, V<D> r, V<D> g, V<D> b) {
    return Row(d, TheMatrices().toXyz[1], DecodeSamplesV<T>(d, r), DecodeSamplesV<T>(d, g),
               DecodeSamplesV<T>(d, b));
}

template <class D>
HWY_INLINE V<D> LightnessOfF(D d, V<D> fy) {
    return hn::Sub(hn::Mul(hn::Set(d, 116.0f), fy), hn::Set(d, 16.0f));
}

// The chroma terms of f(X), f(Y), f(Z); exactly 0 for the greys (r = g = b).
template <class D>
HWY_INLINE void ChromaOfF(D /* tag */, hn::Mask<D> grey, V<D> fx, V<D> fy, V<D> fz, V<D>& da,
                          V<D>& db) {
    da = hn::IfThenZeroElse(grey, hn::Sub(fx, fy));
    db = hn::IfThenZeroElse(grey, hn::Sub(fy, fz));
}

template <class D>
HWY_INLINE hn::Mask<D> GreyV(V<D> r, V<D> g, V<D> b) {
    return hn::And(hn::Eq(r, g), hn::Eq(g, b));
}

// L*, da, db of samples r, g, b (0..top, as floats).
template <class T, class D>
HWY_INLINE void ToLabV(D d, V<D> r, V<D> g, V<D> b, V<D>& L, V<D>& da, V<D>& db) {
    auto X = hn::Zero(d), Y = X, Z = X;
    XyzV<T>(d, r, g, b, X, Y, Z);
    const auto fy = F<T>(d, Y);
    L = LightnessOfF(d, fy);
    ChromaOfF(d, GreyV<D>(r, g, b), F<T>(d, X), fy, F<T>(d, Z), da, db);
}

// Floats in 0..top as the nearest whole samples, ties to even: adding 2^23 leaves that whole
// number in the low bits of the sum. (Two operations where a conversion with its range checks
// and narrowing takes about ten.)
template <class DT, class D>
HWY_INLINE V<DT> NearestSamples(DT dt, D d, V<D> v) {
    const hn::RebindToUnsigned<D> du;
    return hn::TruncateTo(dt, hn::BitCast(du, hn::Add(v, hn::Set(d, 8388608.0f))));
}

// The histogram level of L*, L* top / 100 held in 0..top (to be rounded to the nearest).
template <class T, class D>
HWY_INLINE V<D> LevelV(D d, V<D> L) {
    const auto level = hn::Mul(L, hn::Set(d, kTop<T> / 100.0f));
    return hn::Min(hn::Max(level, hn::Zero(d)), hn::Set(d, kTop<T>));
}

// Colours count as inside up to 1e-5 beyond a bound for 16-bit samples (under 0.7 of one), 3e-5
// for bytes (under 0.1 of one): an sRGB colour converted and back lands up to about 2e-6 or 2e-5
// outside (the cube roots' error through the matrix), and must not be searched, as chroma may
// leave the gamut on the way to grey and come back.
template <class T>
constexpr float kInside = kBytes<T> ? 3e-5f : 1e-5f;

// How far linear samples r, g, b lie outside sRGB (above 0) or inside (the margin to the nearest
// bound, 0 or below, held at -1).
template <class D>
HWY_INLINE V<D> OutsideV(D d, V<D> r, V<D> g, V<D> b) {
    const auto one = hn::Set(d, 1.0f);
    const auto outside = [&](V<D> lin) { return hn::Max(hn::Neg(lin), hn::Sub(lin, one)); };
    return hn::Max(hn::Max(hn::Set(d, -1.0f), outside(r)), hn::Max(outside(g), outside(b)));
}

// The linear colour r, g, b of f(Y) = fy and Y with the chroma terms scaled by s; returns how far
// it lies outside.
template <class D>
HWY_INLINE V<D> LinearAtV(D d, V<D> fy, V<D> Y, V<D> da, V<D> db, V<D> s, V<D>& r, V<D>& g,
                          V<D>& b) {
    const LabMatrices& m = TheMatrices();
    const auto X = InverseF(d, hn::Add(fy, hn::Mul(s, da)));
    const auto Z = InverseF(d, hn::Sub(fy, hn::Mul(s, db)));
    r = Row(d, m.toRgb[0], X, Y, Z);
    g = Row(d, m.toRgb[1], X, Y, Z);
    b = Row(d, m.toRgb[2], X, Y, Z);
    return OutsideV(d, r, g, b);
}

template <class D>
HWY_INLINE V<D> FyOf(D d, V<D> L) {
    return hn::Mul(hn::Add(L, hn::Set(d, 16.0f)), hn::Set(d, 1.0f / 116.0f));
}

// The linear colour r, g, b of L, da, db as it is; true in the lanes where it lies outside sRGB
// and FromLabV reduces its chroma.
template <class T, class D>
HWY_INLINE hn::Mask<D> LinearV(D d, V<D> L, V<D> da, V<D> db, V<D>& r, V<D>& g, V<D>& b) {
    const auto fy = FyOf(d, L);
    LinearAtV(d, fy, InverseF(d, fy), da, db, hn::Set(d, 1.0f), r, g, b);
    // OutsideV(r, g, b) > kInside, in fewer operations. (Greys, without chroma, lie inside for
    // every L* of 0..100, within 2e-6; above it reducing their chroma leaves them as they are.)
    const auto inside = hn::Set(d, kInside<T>);
    const auto low = hn::Min(hn::Min(r, g), b), high = hn::Max(hn::Max(r, g), b);
    return hn::Or(hn::Lt(low, hn::Neg(inside)), hn::Gt(hn::Sub(high, hn::Set(d, 1.0f)), inside));
}

// The chroma search: in the lanes of a colour outside sRGB, the largest scale s of its chroma
// terms (L* and hue kept) at which it lies inside. s = 0 is the grey of that L*, always inside.
// Regula falsi with the Illinois step between the largest scale known inside (lo, its colour lr,
// lg, lb) and the smallest known outside (hi), until the colour lies within 1e-4 of the boundary
// (a third of a byte at black, 0.01 at white) or kSearchSteps steps; wlo and whi are the values the
// steps use, halved on a stuck side, and side is -1 when the last step moved lo, 1 when it moved
// hi. Each lane's search is its own: a lane that is done keeps its state while the others step.
constexpr int kSearchSteps = 12;

// The search's state before its first step, for f(Y) = fy and Y of L* and the colour r, g, b at
// s = 1.
template <class D>
HWY_INLINE void SearchStartV(D d, V<D> fy, V<D> Y, V<D> da, V<D> db, V<D> r, V<D> g, V<D> b,
                             V<D>& lo, V<D>& hi, V<D>& vlo, V<D>& wlo, V<D>& whi, V<D>& side,
                             V<D>& lr, V<D>& lg, V<D>& lb) {
    const auto zero = hn::Zero(d);
    lo = zero;
    hi = hn::Set(d, 1.0f);
    vlo = hn::Min(LinearAtV(d, fy, Y, da, db, zero, lr, lg, lb), zero);
    wlo = vlo;
    whi = OutsideV(d, r, g, b);
    side = zero;
}

// The lanes whose search goes on, of those of outOfGamut.
template <class D>
HWY_INLINE hn::Mask<D> SearchActiveV(D d, hn::Mask<D> outOfGamut, V<D> vlo) {
    return hn::And(outOfGamut, hn::Lt(vlo, hn::Set(d, -1e-4f)));
}

// One step of the search in the active lanes.
template <class T, class D>
HWY_INLINE void SearchStepV(D d, V<D> fy, V<D> Y, V<D> da, V<D> db, hn::Mask<D> active, V<D>& lo,
                            V<D>& hi, V<D>& vlo, V<D>& wlo, V<D>& whi, V<D>& side, V<D>& lr,
                            V<D>& lg, V<D>& lb) {
    const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f), half = hn::Set(d, 0.5f);
    auto s = hn::Add(lo, hn::Mul(hn::Sub(hi, lo), hn::Div(wlo, hn::Sub(wlo, whi))));
    s = hn::IfThenElse(hn::And(hn::Gt(s, lo), hn::Lt(s, hi)), s, hn::Mul(half, hn::Add(lo, hi)));
    auto sr = zero, sg = zero, sb = zero;
    const auto v = LinearAtV(d, fy, Y, da, db, s, sr, sg, sb);
    const auto in = hn::Le(v, hn::Set(d, kInside<T>));
    const auto toLo = hn::And(active, in), toHi = hn::AndNot(in, active);
    lo = hn::IfThenElse(toLo, s, lo);
    vlo = hn::IfThenElse(toLo, v, vlo);
    lr = hn::IfThenElse(toLo, sr, lr);
    lg = hn::IfThenElse(toLo, sg, lg);
    lb = hn::IfThenElse(toLo, sb, lb);
    wlo = hn::IfThenElse(
        toLo, v, hn::IfThenElse(hn::And(toHi, hn::Gt(side, zero)), hn::Mul(wlo, half), wlo));
    whi = hn::IfThenElse(
        toHi, v, hn::IfThenElse(hn::And(toLo, hn::Lt(side, zero)), hn::Mul(whi, half), whi));
    hi = hn::IfThenElse(toHi, s, hi);
    side = hn::IfThenElse(toLo, hn::Set(d, -1.0f), hn::IfThenElse(toHi, one, side));
}

// In the lanes of outOfGamut, the colour r, g, b that LinearV gave for L, da, db with its chroma
// terms scaled down together (L* and hue kept) as far as it takes to lie in sRGB.
template <class T, class D>
HWY_INLINE void ReduceChromaV(D d, V<D> L, V<D> da, V<D> db, hn::Mask<D> outOfGamut, V<D>& r,
                              V<D>& g, V<D>& b) {
    const auto fy = FyOf(d, L);
    const auto Y = InverseF(d, fy);
    auto lo = hn::Zero(d), hi = lo, vlo = lo, wlo = lo, whi = lo, side = lo, lr = lo, lg = lo,
         lb = lo;
    SearchStartV(d, fy, Y, da, db, r, g, b, lo, hi, vlo, wlo, whi, side, lr, lg, lb);
    for (int i = 0; i < kSearchSteps; ++i) {
        const auto active = SearchActiveV(d, outOfGamut, vlo);
        if (hn::AllFalse(d, active)) break;
        SearchStepV<T>(d, fy, Y, da, db, active, lo, hi, vlo, wlo, whi, side, lr, lg, lb);
    }
    r = hn::IfThenElse(outOfGamut, lr, r);
    g = hn::IfThenElse(outOfGamut, lg, g);
    b = hn::IfThenElse(outOfGamut, lb, b);
}

// The linear colour r, g, b of L, da, db, its chroma terms scaled down together (L* and hue
// kept) as far as it takes to lie in sRGB.
template <class T, class D>
HWY_INLINE void FromLabV(D d, V<D> L, V<D> da, V<D> db, V<D>& r, V<D>& g, V<D>& b) {
    const auto outOfGamut = LinearV<T>(d, L, da, db, r, g, b);
    if (!hn::AllFalse(d, outOfGamut)) ReduceChromaV<T>(d, L, da, db, outOfGamut, r, g, b);
}

// ---- one pixel: the scalar functions ----

using D1 = hn::CappedTag<float, 1>;

template <class T>
Lab ToLabOne(T r, T g, T b) {
    const D1 d;
    auto L = hn::Zero(d), da = L, db = L;
    ToLabV<T>(d, hn::Set(d, r), hn::Set(d, g), hn::Set(d, b), L, da, db);
    return {hn::GetLane(L), hn::GetLane(da), hn::GetLane(db)};
}

template <class T>
T LevelOne(float L) {
    const D1 d;
    return hn::GetLane(NearestSamples(hn::Rebind<T, D1>(), d, LevelV<T>(d, hn::Set(d, L))));
}

template <class T>
void FromLabOne(Lab lab, T rgb[3]) {
    const D1 d;
    auto r = hn::Zero(d), g = r, b = r;
    FromLabV<T>(d, hn::Set(d, lab.L), hn::Set(d, lab.da), hn::Set(d, lab.db), r, g, b);
    const hn::Rebind<T, D1> dt;
    rgb[0] = hn::GetLane(NearestSamples(dt, d, Encode<T>(d, r)));
    rgb[1] = hn::GetLane(NearestSamples(dt, d, Encode<T>(d, g)));
    rgb[2] = hn::GetLane(NearestSamples(dt, d, Encode<T>(d, b)));
}

// ---- rows ----

// The samples of a vector of pixels, one lane per pixel; alpha is left alone without it.
template <class DT, class T>
HWY_INLINE void LoadPixels(DT dt, const T* px, int channels, V<DT>& c0, V<DT>& c1, V<DT>& c2,
                           V<DT>& alpha) {
    if (channels == 4)
        hn::LoadInterleaved4(dt, px, c0, c1, c2, alpha);
    else
        hn::LoadInterleaved3(dt, px, c0, c1, c2);
}

template <class DT, class T>
HWY_INLINE void StorePixels(DT dt, T* px, int channels, V<DT> c0, V<DT> c1, V<DT> c2, V<DT> alpha) {
    if (channels == 4)
        hn::StoreInterleaved4(c0, c1, c2, alpha, dt, px);
    else
        hn::StoreInterleaved3(c0, c1, c2, dt, px);
}

// std::swap's checks need complete types, which SVE's vectors are not.
template <class V>
HWY_INLINE void Swap(V& a, V& b) {
    const V t = a;
    a = b;
    b = t;
}

// Samples to float or double lanes and back (the values are whole numbers).
template <class D, class VT>
HWY_INLINE V<D> ToFloat(D d, VT v) {
    const hn::Rebind<std::int32_t, D> di;
    if constexpr (sizeof(hn::TFromD<D>) == 4)
        return hn::ConvertTo(d, hn::PromoteTo(di, v));
    else
        return hn::PromoteTo(d, hn::PromoteTo(di, v));
}

template <class DT, class VF>
HWY_INLINE V<DT> ToSamples(DT dt, VF v) {
    const hn::Rebind<std::int32_t, DT> di;
    if constexpr (sizeof(hn::TFromV<VF>) == 4)
        return hn::DemoteTo(dt, hn::ConvertTo(di, v));
    else
        return hn::DemoteTo(dt, hn::DemoteTo(di, v));
}

// Calls block(px, i, count, last) on the pixels of a row, `size` at a time (a multiple of the
// lanes, at most kMax); the last n % size through a buffer of whole vectors, zero beyond the row,
// copied in with in(i, count) before and out(i, count) after.
template <std::size_t kMax, class T, class Block, class In, class Out>
HWY_INLINE void ForBlocks(T* px, std::int32_t n, int channels, std::size_t size, std::size_t lanes,
                          Block block, In in, Out out) {
    const auto whole = static_cast<std::int32_t>(size);
    std::int32_t i = 0;
    for (; i + whole <= n; i += whole)
        block(px + static_cast<std::ptrdiff_t>(i) * channels, i, size, false);
    if (i == n) return;
    const std::int32_t m = n - i;
    in(i, m);
    HWY_ALIGN std::remove_const_t<T> buffer[4 * kMax] = {};
    std::copy_n(px + static_cast<std::ptrdiff_t>(i) * channels, m * channels, buffer);
    block(buffer, i, (static_cast<std::size_t>(m) + lanes - 1) / lanes * lanes, true);
    if constexpr (!std::is_const_v<T>)
        std::copy_n(buffer, m * channels, px + static_cast<std::ptrdiff_t>(i) * channels);
    out(i, m);
}

template <class T>
void ValuePlaneRowT(const T* px, std::int32_t n, int channels, T* out) {
    using D = hn::ScalableTag<T>;
    const D d;
    const auto N = static_cast<std::int32_t>(hn::Lanes(d));
    std::int32_t i = 0;
    for (; i + N <= n; i += N) {
        auto c0 = hn::Zero(d), c1 = c0, c2 = c0, alpha = c0;
        LoadPixels(d, px + static_cast<std::ptrdiff_t>(i) * channels, channels, c0, c1, c2, alpha);
        hn::StoreU(hn::Max(hn::Max(c0, c1), c2), d, out + i);
    }
    for (px += static_cast<std::ptrdiff_t>(i) * channels; i < n; ++i, px += channels)
        out[i] = std::max({px[0], px[1], px[2]});
}

// c V' / V to the nearest, ties to even: c V' is exact in the lanes (bytes in float, 16-bit
// samples in double) and so is the correctly rounded quotient when it is a tie (a whole number
// and a half, below 2^16); any other quotient lies at least 1 / (2 V) from a tie, far beyond the
// quotient's rounding error, so rounding the rounded quotient gives the exact result.
template <class T>
void ValueScaleRowT(T* px, std::int32_t n, int channels, const T* level) {
    using F = std::conditional_t<sizeof(T) == 1, float, double>;
    using D = hn::ScalableTag<F>;
    using DT = hn::Rebind<T, D>;
    const D d;
    const DT dt;
    HWY_ALIGN T tail[kMaxLanes] = {};
    const auto block = [&](T* p, std::int32_t i, std::size_t, bool last) {
        auto s0 = hn::Zero(dt), s1 = s0, s2 = s0, alpha = s0;
        LoadPixels(dt, p, channels, s0, s1, s2, alpha);
        const auto c0 = ToFloat(d, s0), c1 = ToFloat(d, s1), c2 = ToFloat(d, s2);
        const auto to = ToFloat(d, hn::LoadU(dt, last ? tail : level + i));
        const auto v = hn::Max(hn::Max(c0, c1), c2);
        const auto den = hn::Max(v, hn::Set(d, F{1}));
        // black has no hue: it becomes the grey V', as in a grey picture
        const auto black = hn::Eq(v, hn::Zero(d));
        const auto scaled = [&](V<D> c) {
            return ToSamples(dt,
                             hn::IfThenElse(black, to, hn::Round(hn::Div(hn::Mul(c, to), den))));
        };
        StorePixels(dt, p, channels, scaled(c0), scaled(c1), scaled(c2), alpha);
    };
    ForBlocks<kMaxLanes>(
        px, n, channels, hn::Lanes(d), hn::Lanes(d), block,
        [&](std::int32_t i, std::int32_t count) { std::copy_n(level + i, count, tail); },
        [](std::int32_t, std::int32_t) {});
}

// The lightness rows go kChunk pixels at a time, each step of the arithmetic over the whole chunk
// before the next (the intermediate values in buffers the size of a chunk): a step's loop has
// short independent iterations, which the processor overlaps, where a vector taken through every
// step at once is a chain of dependent operations too long for it to overlap with the next.
// Every lane still goes through the very same operations. On the development machine (one core,
// 4000 x 3000) this took lightness mode from 71 to 66 ms, counting from 19.4 to 16.4 ms.
constexpr std::size_t kChunk = kMaxLanes > 256 ? kMaxLanes : 256;

template <class T>
void LabPlaneRowT(const T* px, std::int32_t n, int channels, bool bgr, T* level, float* da,
                  float* db) {
    using D = hn::ScalableTag<float>;
    using DT = hn::Rebind<T, D>;
    const D d;
    const DT dt;
    const std::size_t N = hn::Lanes(d);
    const bool chroma = da != nullptr;
#if HISTEQ_X86_KERNELS
    const ByteCurve* curve = kBytes<T> ? VbmiByteCurve() : nullptr;
#endif
    HWY_ALIGN float X[kChunk], Y[kChunk], Z[kChunk];
    const std::size_t kMaskBytes = (N + 7) / 8;  // a vector's mask bits
    std::uint8_t grey[kChunk + 8];
    HWY_ALIGN T tailLevel[kChunk];
    HWY_ALIGN float tailA[kChunk], tailB[kChunk];
    // the colours of pixels k.. of a chunk as floats, red first
    const auto colours = [&](const T* p, std::size_t k, V<D>& r, V<D>& g, V<D>& b) {
        auto s0 = hn::Zero(dt), s1 = s0, s2 = s0, alpha = s0;
        LoadPixels(dt, p + k * channels, channels, s0, s1, s2, alpha);
        if (bgr) Swap(s0, s2);
        r = ToFloat(d, s0);
        g = ToFloat(d, s1);
        b = ToFloat(d, s2);
    };
    const auto block = [&](const T* p, std::int32_t i, std::size_t count, bool last) {
        T* outLevel = last ? tailLevel : level + i;
        float* outA = last ? tailA : da + i;
        float* outB = last ? tailB : db + i;
        // the greys' lanes of each vector, found where the colours are at hand (equal samples
        // and equal linear values alike: the curve rises strictly)
        const auto keepGrey = [&](std::size_t k, V<D> r, V<D> g, V<D> b) {
            if (chroma) hn::StoreMaskBits(d, GreyV<D>(r, g, b), grey + k / N * kMaskBytes);
        };
#if HISTEQ_X86_KERNELS
        if (curve != nullptr) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
            const std::size_t whole = (count + 63) / 64 * 64;
            if (chroma) {
                // the linear values from the table, then X, Y, Z in their place
                LinearBytesVbmi(*curve, bytes, whole, channels, bgr, X, Y, Z);
                for (std::size_t k = 0; k < count; k += N) {
                    const auto r = hn::Load(d, X + k), g = hn::Load(d, Y + k),
                               b = hn::Load(d, Z + k);
                    keepGrey(k, r, g, b);
                    auto x = r, y = r, z = r;
                    XyzOfLinearV(d, r, g, b, x, y, z);
                    hn::Store(x, d, X + k);
                    hn::Store(y, d, Y + k);
                    hn::Store(z, d, Z + k);
                }
            } else {
                LuminanceBytesVbmi(*curve, bytes, whole, channels, bgr, TheMatrices().toXyz[1], Y);
            }
        } else
#endif
        {
            for (std::size_t k = 0; k < count; k += N) {
                auto r = hn::Zero(d), g = r, b = r;
                colours(p, k, r, g, b);
                keepGrey(k, r, g, b);
                if (chroma) {
                    auto x = r, y = r, z = r;
                    XyzV<T>(d, r, g, b, x, y, z);
                    hn::Store(x, d, X + k);
                    hn::Store(y, d, Y + k);
                    hn::Store(z, d, Z + k);
                } else {
                    hn::Store(LuminanceV<T>(d, r, g, b), d, Y + k);
                }
            }
        }
        for (std::size_t k = 0; k < count; k += N) {
            const auto fy = F<T>(d, hn::Load(d, Y + k));
            hn::StoreU(NearestSamples(dt, d, LevelV<T>(d, LightnessOfF(d, fy))), dt, outLevel + k);
            if (!chroma) continue;
            auto a = fy, bb = fy;
            ChromaOfF(d, hn::LoadMaskBits(d, grey + k / N * kMaskBytes),
                      F<T>(d, hn::Load(d, X + k)), fy, F<T>(d, hn::Load(d, Z + k)), a, bb);
            hn::StoreU(a, d, outA + k);
            hn::StoreU(bb, d, outB + k);
        }
    };
    ForBlocks<kChunk>(
        px, n, channels, kChunk, N, block, [](std::int32_t, std::int32_t) {},
        [&](std::int32_t i, std::int32_t count) {
            std::copy_n(tailLevel, count, level + i);
            if (chroma) {
                std::copy_n(tailA, count, da + i);
                std::copy_n(tailB, count, db + i);
            }
        });
}

template <class T>
void LabWriteRowT(T* px, std::int32_t n, int channels, bool bgr, const T* level, const float* da,
                  const float* db) {
    using D = hn::ScalableTag<float>;
    using DT = hn::Rebind<T, D>;
    const D d;
    const DT dt;
    const std::size_t N = hn::Lanes(d);
    const hn::ScalableTag<T> dts;  // whole vectors of samples
    const std::size_t NT = hn::Lanes(dts);
    // the chunk's linear colours, and which of its vectors have a colour outside sRGB; its
    // samples (zero beyond a row's end, where the last chunk is rounded up to whole vectors)
    HWY_ALIGN float R[kChunk], G[kChunk], B[kChunk];
    HWY_ALIGN T plane[3][kChunk] = {};
    const std::size_t kMaskBytes = (N + 7) / 8;  // a vector's mask bits
    std::uint8_t outside[kChunk + 8];
    HWY_ALIGN T tailLevel[kChunk] = {};
    HWY_ALIGN float tailA[kChunk] = {}, tailB[kChunk] = {};
    // the chroma search's colours, packed with a vector to spare (f(Y), Y, the chroma terms,
    // the colour at s = 1), their places in the chunk, and the search's state
    const hn::RebindToSigned<D> di;
    constexpr std::size_t kPacked = kChunk + kMaxLanes;
    HWY_ALIGN float sFy[kPacked], sY[kPacked], sA[kPacked], sB[kPacked], sR[kPacked], sG[kPacked],
        sBl[kPacked], sLo[kPacked], sHi[kPacked], sVlo[kPacked], sWlo[kPacked], sWhi[kPacked],
        sSide[kPacked];
    HWY_ALIGN std::int32_t sAt[kPacked];
    const auto step = hn::Set(d, 100.0f / kTop<T>);
    const auto block = [&](T* p, std::int32_t i, std::size_t count, bool last) {
        const T* lv = last ? tailLevel : level + i;
        const float* a = last ? tailA : da + i;
        const float* b = last ? tailB : db + i;
        const auto lightness = [&](std::size_t k) {
            return hn::Mul(ToFloat(d, hn::LoadU(dt, lv + k)), step);
        };
        for (std::size_t k = 0; k < count; k += N) {
            auto r = hn::Zero(d), g = r, bl = r;
            const auto reduce =
                LinearV<T>(d, lightness(k), hn::LoadU(d, a + k), hn::LoadU(d, b + k), r, g, bl);
            hn::StoreMaskBits(d, reduce, outside + k / N * kMaskBytes);
            hn::Store(r, d, R + k);
            hn::Store(g, d, G + k);
            hn::Store(bl, d, B + k);
        }
        // The chroma search, on the colours outside sRGB packed into whole vectors, each of its
        // steps over all of them before the next: a vector's steps are a chain of dependent
        // operations, which the processor overlaps with other vectors' chains but not with its
        // own (interpolating the 4000 x 3000 photograph in lightness mode, where 8 % of the
        // colours are searched, one core of an AMD EPYC: 37.1-37.8 ms with each vector that
        // needs it searched to its end in place, 35.9-36.4 ms so, 29.1-30.5 ms with no search).
        std::size_t packed = 0;
        for (std::size_t k = 0; k < count; k += N) {
            const auto reduce = hn::LoadMaskBits(d, outside + k / N * kMaskBytes);
            if (hn::AllFalse(d, reduce)) continue;
            const auto pack = [&](V<D> v, float* to) {
                hn::StoreU(hn::Compress(v, reduce), d, to);
            };
            pack(FyOf(d, lightness(k)), sFy + packed);
            pack(hn::LoadU(d, a + k), sA + packed);
            pack(hn::LoadU(d, b + k), sB + packed);
            pack(hn::Load(d, R + k), sR + packed);
            pack(hn::Load(d, G + k), sG + packed);
            pack(hn::Load(d, B + k), sBl + packed);
            hn::StoreU(hn::Compress(hn::Iota(di, static_cast<std::int32_t>(k)),
                                    hn::RebindMask(di, reduce)),
                       di, sAt + packed);
            packed += hn::CountTrue(d, reduce);
        }
        if (packed > 0) {
            // defined lanes past the last colour, which the last vector holds too
            for (float* buffer : {sFy, sA, sB, sR, sG, sBl})
                hn::StoreU(hn::Zero(d), d, buffer + packed);
            // the state of the search in buffers: sR, sG, sBl take the colour at lo
            const auto keep = [&](std::size_t j, V<D> lo, V<D> hi, V<D> vlo, V<D> wlo, V<D> whi,
                                  V<D> side, V<D> lr, V<D> lg, V<D> lb) {
                hn::Store(lo, d, sLo + j);
                hn::Store(hi, d, sHi + j);
                hn::Store(vlo, d, sVlo + j);
                hn::Store(wlo, d, sWlo + j);
                hn::Store(whi, d, sWhi + j);
                hn::Store(side, d, sSide + j);
                hn::Store(lr, d, sR + j);
                hn::Store(lg, d, sG + j);
                hn::Store(lb, d, sBl + j);
            };
            for (std::size_t j = 0; j < packed; j += N) {
                const auto fy = hn::Load(d, sFy + j);
                const auto Y = InverseF(d, fy);
                auto lo = hn::Zero(d), hi = lo, vlo = lo, wlo = lo, whi = lo, side = lo, lr = lo,
                     lg = lo, lb = lo;
                SearchStartV(d, fy, Y, hn::Load(d, sA + j), hn::Load(d, sB + j),
                             hn::Load(d, sR + j), hn::Load(d, sG + j), hn::Load(d, sBl + j), lo, hi,
                             vlo, wlo, whi, side, lr, lg, lb);
                hn::Store(Y, d, sY + j);
                keep(j, lo, hi, vlo, wlo, whi, side, lr, lg, lb);
            }
            for (int step = 0; step < kSearchSteps; ++step) {
                bool any = false;
                for (std::size_t j = 0; j < packed; j += N) {
                    const auto active =
                        SearchActiveV(d, hn::FirstN(d, packed - j), hn::Load(d, sVlo + j));
                    if (hn::AllFalse(d, active)) continue;
                    any = true;
                    auto lo = hn::Load(d, sLo + j), hi = hn::Load(d, sHi + j),
                         vlo = hn::Load(d, sVlo + j), wlo = hn::Load(d, sWlo + j),
                         whi = hn::Load(d, sWhi + j), side = hn::Load(d, sSide + j),
                         lr = hn::Load(d, sR + j), lg = hn::Load(d, sG + j),
                         lb = hn::Load(d, sBl + j);
                    SearchStepV<T>(d, hn::Load(d, sFy + j), hn::Load(d, sY + j),
                                   hn::Load(d, sA + j), hn::Load(d, sB + j), active, lo, hi, vlo,
                                   wlo, whi, side, lr, lg, lb);
                    keep(j, lo, hi, vlo, wlo, whi, side, lr, lg, lb);
                }
                if (!any) break;
            }
            for (std::size_t j = 0; j < packed; ++j) {
                R[sAt[j]] = sR[j];
                G[sAt[j]] = sG[j];
                B[sAt[j]] = sBl[j];
            }
        }
        // the samples into planes, then into the pixels a whole vector of samples at a time
        // (interleaving a vector of floats' worth of bytes took as long as encoding them)
        for (std::size_t k = 0; k < count; k += N) {
            hn::StoreU(NearestSamples(dt, d, Encode<T>(d, hn::Load(d, R + k))), dt, plane[0] + k);
            hn::StoreU(NearestSamples(dt, d, Encode<T>(d, hn::Load(d, G + k))), dt, plane[1] + k);
            hn::StoreU(NearestSamples(dt, d, Encode<T>(d, hn::Load(d, B + k))), dt, plane[2] + k);
        }
        const T* c0 = plane[bgr ? 2 : 0];
        const T* c2 = plane[bgr ? 0 : 2];
        for (std::size_t k = 0; k < count; k += NT) {
            auto s0 = hn::Zero(dts), s1 = s0, s2 = s0, alpha = s0;
            if (channels == 4) LoadPixels(dts, p + k * channels, channels, s0, s1, s2, alpha);
            StorePixels(dts, p + k * channels, channels, hn::Load(dts, c0 + k),
                        hn::Load(dts, plane[1] + k), hn::Load(dts, c2 + k), alpha);
        }
    };
    ForBlocks<kChunk>(
        px, n, channels, kChunk, N, block,
        [&](std::int32_t i, std::int32_t count) {
            std::copy_n(level + i, count, tailLevel);
            std::copy_n(da + i, count, tailA);
            std::copy_n(db + i, count, tailB);
        },
        [](std::int32_t, std::int32_t) {});
}

}  // namespace

// The entry points, one name per sample type for the dispatch tables.
void ValuePlaneRow8(const std::uint8_t* px, std::int32_t n, int ch, std::uint8_t* out) {
    ValuePlaneRowT(px, n, ch, out);
}
void ValuePlaneRow16(const std::uint16_t* px, std::int32_t n, int ch, std::uint16_t* out) {
    ValuePlaneRowT(px, n, ch, out);
}
void ValueScaleRow8(std::uint8_t* px, std::int32_t n, int ch, const std::uint8_t* level) {
    ValueScaleRowT(px, n, ch, level);
}
void ValueScaleRow16(std::uint16_t* px, std::int32_t n, int ch, const std::uint16_t* level) {
    ValueScaleRowT(px, n, ch, level);
}
void LabPlaneRow8(const std::uint8_t* px, std::int32_t n, int ch, bool bgr, std::uint8_t* level,
                  float* da, float* db) {
    LabPlaneRowT(px, n, ch, bgr, level, da, db);
}
void LabPlaneRow16(const std::uint16_t* px, std::int32_t n, int ch, bool bgr, std::uint16_t* level,
                   float* da, float* db) {
    LabPlaneRowT(px, n, ch, bgr, level, da, db);
}
void LabWriteRow8(std::uint8_t* px, std::int32_t n, int ch, bool bgr, const std::uint8_t* level,
                  const float* da, const float* db) {
    LabWriteRowT(px, n, ch, bgr, level, da, db);
}
void LabWriteRow16(std::uint16_t* px, std::int32_t n, int ch, bool bgr, const std::uint16_t* level,
                   const float* da, const float* db) {
    LabWriteRowT(px, n, ch, bgr, level, da, db);
}
void ByteLinear(float (&out)[256]) {
    const D1 d;
    for (int i = 0; i < 256; ++i)
        out[i] = hn::GetLane(DecodeSamplesV<std::uint8_t>(d, hn::Set(d, static_cast<float>(i))));
}
Lab ToLab8(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return ToLabOne(r, g, b);
}
Lab ToLab16(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    return ToLabOne(r, g, b);
}
std::uint8_t Level8(float L) {
    return LevelOne<std::uint8_t>(L);
}
std::uint16_t Level16(float L) {
    return LevelOne<std::uint16_t>(L);
}
void FromLab8(Lab lab, std::uint8_t rgb[3]) {
    FromLabOne(lab, rgb);
}
void FromLab16(Lab lab, std::uint16_t rgb[3]) {
    FromLabOne(lab, rgb);
}

}  // namespace HWY_NAMESPACE
}  // namespace histeq::engine
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace histeq::engine {

HWY_EXPORT(ValuePlaneRow8);
HWY_EXPORT(ValuePlaneRow16);
HWY_EXPORT(ValueScaleRow8);
HWY_EXPORT(ValueScaleRow16);
HWY_EXPORT(LabPlaneRow8);
HWY_EXPORT(LabPlaneRow16);
HWY_EXPORT(LabWriteRow8);
HWY_EXPORT(LabWriteRow16);

void ValuePlaneRow(const std::uint8_t* px, std::int32_t n, int channels, std::uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(ValuePlaneRow8)(px, n, channels, out);
}
void ValuePlaneRow(const std::uint16_t* px, std::int32_t n, int channels, std::uint16_t* out) {
    HWY_DYNAMIC_DISPATCH(ValuePlaneRow16)(px, n, channels, out);
}
void ValueScaleRow(std::uint8_t* px, std::int32_t n, int channels, const std::uint8_t* level) {
    HWY_DYNAMIC_DISPATCH(ValueScaleRow8)(px, n, channels, level);
}
void ValueScaleRow(std::uint16_t* px, std::int32_t n, int channels, const std::uint16_t* level) {
    HWY_DYNAMIC_DISPATCH(ValueScaleRow16)(px, n, channels, level);
}
void LabPlaneRow(const std::uint8_t* px, std::int32_t n, int channels, bool bgr,
                 std::uint8_t* level, float* da, float* db) {
    HWY_DYNAMIC_DISPATCH(LabPlaneRow8)(px, n, channels, bgr, level, da, db);
}
void LabPlaneRow(const std::uint16_t* px, std::int32_t n, int channels, bool bgr,
                 std::uint16_t* level, float* da, float* db) {
    HWY_DYNAMIC_DISPATCH(LabPlaneRow16)(px, n, channels, bgr, level, da, db);
}
void LabWriteRow(std::uint8_t* px, std::int32_t n, int channels, bool bgr,
                 const std::uint8_t* level, const float* da, const float* db) {
    HWY_DYNAMIC_DISPATCH(LabWriteRow8)(px, n, channels, bgr, level, da, db);
}
void LabWriteRow(std::uint16_t* px, std::int32_t n, int channels, bool bgr,
                 const std::uint16_t* level, const float* da, const float* db) {
    HWY_DYNAMIC_DISPATCH(LabWriteRow16)(px, n, channels, bgr, level, da, db);
}

#if HISTEQ_X86_KERNELS
// (Here, not beside the kernel: that file's code may use AVX-512 anywhere, and the curve is made
// on any processor.)
ByteCurve::ByteCurve(const float (&linear)[256]) {
    for (int i = 0; i < 256; ++i) {
        unsigned char bytes[4];
        std::memcpy(bytes, &linear[i], 4);
        for (int k = 0; k < 4; ++k) plane[k][i] = bytes[k];
    }
}

// The table holds the vector code's own values, so the kernels give the same bits.
const ByteCurve* VbmiByteCurve() {
    if (!VbmiKernelsChosen()) return nullptr;
    static const ByteCurve curve = [] {
        float linear[256];
        HWY_STATIC_DISPATCH(ByteLinear)(linear);
        return ByteCurve(linear);
    }();
    return &curve;
}
#endif

// The scalar functions: the baseline target's code on one lane, equal to every other target's.
template <class T>
Lab ToLab(T r, T g, T b) {
    if constexpr (sizeof(T) == 1)
        return HWY_STATIC_DISPATCH(ToLab8)(r, g, b);
    else
        return HWY_STATIC_DISPATCH(ToLab16)(r, g, b);
}

template <class T>
T LightnessLevel(float L) {
    if constexpr (sizeof(T) == 1)
        return HWY_STATIC_DISPATCH(Level8)(L);
    else
        return HWY_STATIC_DISPATCH(Level16)(L);
}

template <class T>
void FromLab(Lab lab, T rgb[3]) {
    if constexpr (sizeof(T) == 1)
        HWY_STATIC_DISPATCH(FromLab8)(lab, rgb);
    else
        HWY_STATIC_DISPATCH(FromLab16)(lab, rgb);
}

template Lab ToLab<std::uint8_t>(std::uint8_t, std::uint8_t, std::uint8_t);
template Lab ToLab<std::uint16_t>(std::uint16_t, std::uint16_t, std::uint16_t);
template std::uint8_t LightnessLevel<std::uint8_t>(float);
template std::uint16_t LightnessLevel<std::uint16_t>(float);
template void FromLab<std::uint8_t>(Lab, std::uint8_t*);
template void FromLab<std::uint16_t>(Lab, std::uint16_t*);

}  // namespace histeq::engine
#endif
