// The value and lightness modes' per-pixel arithmetic, one source compiled by Highway for every
// instruction set it targets and chosen at run time; the scalar ToLab, LightnessLevel and FromLab
// are the same code on one lane. Every operation is a separately rounded IEEE one (no fused
// multiply-add: the engine builds with -ffp-contract=off; add, multiply, divide, square root,
// min, max, conversions), so every target gives the very same bits, lane by lane. (Highway's
// division and square root are approximations only on 32-bit ARM, which the engine does not
// target.)
//
// There are no tables and no gathers (gathers are slow on the development machine, a virtual
// Sapphire Rapids whose microcode mitigates them): the curves are polynomials on a reduced range
// and Newton steps. There, on one core at 4000 x 3000 (AVX-512 target), value mode went from
// about 66 ms with scalar code to 18 ms, combined mode's time; lightness from about 300 ms with
// scalar code and tables to about 100 ms: counting's plane about 18 ms, the plane with chroma
// about 27, the write-back about 31 (mostly encoding's cube and square roots), the chroma search
// about 4 (13% of the vectors, 2.6 steps on average), the grey passes on the plane about 10.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/colour_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#ifndef HISTEQ_ENGINE_COLOUR_SIMD_ONCE
#define HISTEQ_ENGINE_COLOUR_SIMD_ONCE
#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "engine/colour.h"
#include "engine/colour_kernels.h"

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
// for white) and encoding's cube root within 2.2e-5, which move a byte by under 0.01 and L* by
// under 0.002; the cube roots of f keep 4.5e-7, as the chroma search must not find in-gamut
// colours outside. 16-bit samples take every curve within 5e-7. (On the development machine, one
// core, 4000 x 3000, the cheaper curves took lightness mode from about 115 to 100 ms.)
template <class T>
constexpr bool kBytes = sizeof(T) == 1;

// u^2.4 for u in [0.09, 1] (the sRGB curve's range above its linear part): u = 2^e m with m in
// [1, 2), m^2.4 by a polynomial in m - 1.5 (relative error 2.4e-8 in exact arithmetic, fitted
// with relative weight), 2^(2.4 e) from e = 0..-4.
template <class D>
HWY_INLINE V<D> Pow24(D d, V<D> u) {
    const hn::RebindToSigned<D> di;
    const auto bits = hn::BitCast(di, u);
    const auto e = hn::Sub(hn::ShiftRight<23>(bits), hn::Set(di, 127));
    const auto m =
        hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(di, 0x7FFFFF)), hn::Set(di, 0x3F800000)));
    const auto z = hn::Sub(m, hn::Set(d, 1.5f));
    constexpr float kC[] = {2.6461777687072754f,    4.233884811401367f,     1.9758087396621704f,
                            0.17560899257659912f,   -0.017513932660222054f, 0.003908345475792885f,
                            -0.0012575603323057294f};
    auto p = hn::Set(d, kC[6]);
    for (int k = 5; k >= 0; --k) p = hn::Add(hn::Mul(p, z), hn::Set(d, kC[k]));
    constexpr float kScale[] = {0.18946456909179688f, 0.035896822810173035f, 0.006801176350563765f,
                                0.00128858198877424f};  // 2^(-2.4 k)
    auto scale = hn::Set(d, 1.0f);
    for (int k = 1; k <= 4; ++k)
        scale = hn::IfThenElse(hn::RebindMask(d, hn::Eq(e, hn::Set(di, -k))),
                               hn::Set(d, kScale[k - 1]), scale);
    return hn::Mul(p, scale);
}

// t^(1/3) for t >= 0 (finite): t^(-1/3) from the bits of t (an exponent divided by three), Newton
// steps r (4 - t r^3) / 3 without division, then t r^2; for t in 2^-11..1 within 2.2e-5 relative
// after two steps, 4.5e-7 after three.
template <int kSteps, class D>
HWY_INLINE V<D> CubeRoot(D d, V<D> t) {
    const hn::RebindToSigned<D> di;
    const auto third = hn::Set(d, 1.0f / 3.0f);
    const auto bits = hn::ConvertTo(d, hn::BitCast(di, t));
    auto r =
        hn::BitCast(d, hn::Sub(hn::Set(di, 0x54a21e00), hn::ConvertTo(di, hn::Mul(bits, third))));
    const auto a = hn::Mul(t, third);
    for (int k = 0; k < kSteps; ++k)
        r = hn::Mul(r, hn::Sub(hn::Set(d, 4.0f / 3.0f), hn::Mul(a, hn::Mul(hn::Mul(r, r), r))));
    return hn::Mul(t, hn::Mul(r, r));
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

// Linear (held in 0..1) to an sRGB sample in 0..1; lin^(1 / 2.4) = (lin lin^(1/4))^(1/3).
template <class T, class D>
HWY_INLINE V<D> Encode(D d, V<D> lin) {
    const auto l = hn::Min(hn::Max(lin, hn::Zero(d)), hn::Set(d, 1.0f));
    const auto curve =
        hn::Sub(hn::Mul(hn::Set(d, 1.055f),
                        CubeRoot < kBytes<T> ? 2 : 3 > (d, hn::Mul(l, hn::Sqrt(hn::Sqrt(l))))),
                hn::Set(d, 0.055f));
    return hn::IfThenElse(hn::Le(l, hn::Set(d, 0.0031308f)), hn::Mul(l, hn::Set(d, 12.92f)), curve);
}

constexpr double kDelta = 6.0 / 29.0;

// CIELAB's f: a cube root above (6/29)^3, linear below.
template <class D>
HWY_INLINE V<D> F(D d, V<D> t) {
    const auto linear =
        hn::Add(hn::Mul(t, hn::Set(d, static_cast<float>(1 / (3 * kDelta * kDelta)))),
                hn::Set(d, 4.0f / 29.0f));
    return hn::IfThenElse(hn::Gt(t, hn::Set(d, static_cast<float>(kDelta * kDelta * kDelta))),
                          CubeRoot<3>(d, t), linear);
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

// L*, da, db of samples r, g, b (0..top, as floats).
template <class T, class D>
HWY_INLINE void ToLabV(D d, V<D> r, V<D> g, V<D> b, V<D>& L, V<D>& da, V<D>& db) {
    const LabMatrices& m = TheMatrices();
    const auto unit = hn::Set(d, 1.0f / kTop<T>);
    const auto lr = Decode<T>(d, hn::Mul(r, unit)), lg = Decode<T>(d, hn::Mul(g, unit)),
               lb = Decode<T>(d, hn::Mul(b, unit));
    const auto fx = F(d, Row(d, m.toXyz[0], lr, lg, lb)), fy = F(d, Row(d, m.toXyz[1], lr, lg, lb)),
               fz = F(d, Row(d, m.toXyz[2], lr, lg, lb));
    const auto grey = hn::And(hn::Eq(r, g), hn::Eq(g, b));
    L = hn::Sub(hn::Mul(hn::Set(d, 116.0f), fy), hn::Set(d, 16.0f));
    da = hn::IfThenZeroElse(grey, hn::Sub(fx, fy));
    db = hn::IfThenZeroElse(grey, hn::Sub(fy, fz));
}

// L* alone, as ToLabV has it: what counting needs.
template <class T, class D>
HWY_INLINE V<D> LightnessV(D d, V<D> r, V<D> g, V<D> b) {
    const LabMatrices& m = TheMatrices();
    const auto unit = hn::Set(d, 1.0f / kTop<T>);
    const auto Y = Row(d, m.toXyz[1], Decode<T>(d, hn::Mul(r, unit)),
                       Decode<T>(d, hn::Mul(g, unit)), Decode<T>(d, hn::Mul(b, unit)));
    return hn::Sub(hn::Mul(hn::Set(d, 116.0f), F(d, Y)), hn::Set(d, 16.0f));
}

// The histogram level of L*, round(L* top / 100) held in 0..top, as a float.
template <class T, class D>
HWY_INLINE V<D> LevelV(D d, V<D> L) {
    const auto level = hn::Add(hn::Mul(L, hn::Set(d, kTop<T> / 100.0f)), hn::Set(d, 0.5f));
    return hn::Floor(hn::Min(hn::Max(level, hn::Zero(d)), hn::Set(d, kTop<T>)));
}

// The linear colour r, g, b of L, da, db, its chroma terms scaled down together (L* and hue
// kept) as far as it takes to lie in sRGB.
template <class D>
HWY_INLINE void FromLabV(D d, V<D> L, V<D> da, V<D> db, V<D>& r, V<D>& g, V<D>& b) {
    const LabMatrices& m = TheMatrices();
    const auto fy = hn::Mul(hn::Add(L, hn::Set(d, 16.0f)), hn::Set(d, 1.0f / 116.0f));
    const auto Y = InverseF(d, fy);
    const auto one = hn::Set(d, 1.0f);
    // how far lin lies outside sRGB (above 0) or inside (the margin to the nearest bound, 0 or
    // below)
    const auto outside = [&](V<D> lin) { return hn::Max(hn::Neg(lin), hn::Sub(lin, one)); };
    // the colour with the chroma terms scaled by s into or, og, ob; returns how far it lies
    // outside
    const auto at = [&](V<D> s, V<D>& or_, V<D>& og, V<D>& ob) {
        const auto X = InverseF(d, hn::Add(fy, hn::Mul(s, da)));
        const auto Z = InverseF(d, hn::Sub(fy, hn::Mul(s, db)));
        or_ = Row(d, m.toRgb[0], X, Y, Z);
        og = Row(d, m.toRgb[1], X, Y, Z);
        ob = Row(d, m.toRgb[2], X, Y, Z);
        return hn::Max(hn::Max(hn::Set(d, -1.0f), outside(or_)), hn::Max(outside(og), outside(ob)));
    };
    // Colours count as inside up to 1e-5 beyond a bound (under 0.3 of a 16-bit sample): an sRGB
    // colour converted and back lands up to about 1e-6 outside (the curves' rounding), and
    // must not be searched, as chroma may leave the gamut on the way to grey and come back.
    const auto kInside = hn::Set(d, 1e-5f), kMinusClose = hn::Set(d, -1e-4f);
    const auto zero = hn::Zero(d);
    const auto vhi0 = at(one, r, g, b);
    const auto chroma = hn::Or(hn::Ne(da, zero), hn::Ne(db, zero));
    const auto outOfGamut = hn::And(chroma, hn::Gt(vhi0, kInside));
    if (hn::AllFalse(d, outOfGamut)) return;
    // s = 0 is the grey of that L*, always inside. Regula falsi with the Illinois step between
    // the largest scale known inside and the smallest known outside, until the colour lies
    // within 1e-4 of the boundary (under 0.03 of a byte) or 12 steps; lanes that are done keep
    // their state while the others step.
    auto sr = zero, sg = zero, sb = zero;
    auto lo = zero, hi = one, vlo = hn::Min(at(zero, sr, sg, sb), zero);
    auto wlo = vlo, whi = vhi0;  // the values the steps use, halved on a stuck side
    auto side = zero;            // -1 when the last step moved lo, 1 when it moved hi
    const auto half = hn::Set(d, 0.5f);
    for (int i = 0; i < 12; ++i) {
        const auto active = hn::And(outOfGamut, hn::Lt(vlo, kMinusClose));
        if (hn::AllFalse(d, active)) break;
        auto s = hn::Add(lo, hn::Mul(hn::Sub(hi, lo), hn::Div(wlo, hn::Sub(wlo, whi))));
        s = hn::IfThenElse(hn::And(hn::Gt(s, lo), hn::Lt(s, hi)), s,
                           hn::Mul(half, hn::Add(lo, hi)));
        const auto v = at(s, sr, sg, sb);
        const auto inside = hn::Le(v, kInside);
        const auto toLo = hn::And(active, inside), toHi = hn::AndNot(inside, active);
        lo = hn::IfThenElse(toLo, s, lo);
        vlo = hn::IfThenElse(toLo, v, vlo);
        wlo = hn::IfThenElse(
            toLo, v, hn::IfThenElse(hn::And(toHi, hn::Gt(side, zero)), hn::Mul(wlo, half), wlo));
        whi = hn::IfThenElse(
            toHi, v, hn::IfThenElse(hn::And(toLo, hn::Lt(side, zero)), hn::Mul(whi, half), whi));
        hi = hn::IfThenElse(toHi, s, hi);
        side = hn::IfThenElse(toLo, hn::Set(d, -1.0f), hn::IfThenElse(toHi, one, side));
    }
    at(lo, sr, sg, sb);
    r = hn::IfThenElse(outOfGamut, sr, r);
    g = hn::IfThenElse(outOfGamut, sg, g);
    b = hn::IfThenElse(outOfGamut, sb, b);
}

// A linear value as the nearest sample, as a float.
template <class T, class D>
HWY_INLINE V<D> SampleOf(D d, V<D> lin) {
    const auto top = hn::Set(d, kTop<T>);
    return hn::Floor(hn::Min(hn::Add(hn::Mul(Encode<T>(d, lin), top), hn::Set(d, 0.5f)), top));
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
    return static_cast<T>(hn::GetLane(LevelV<T>(d, hn::Set(d, L))));
}

template <class T>
void FromLabOne(Lab lab, T rgb[3]) {
    const D1 d;
    auto r = hn::Zero(d), g = r, b = r;
    FromLabV(d, hn::Set(d, lab.L), hn::Set(d, lab.da), hn::Set(d, lab.db), r, g, b);
    rgb[0] = static_cast<T>(hn::GetLane(SampleOf<T>(d, r)));
    rgb[1] = static_cast<T>(hn::GetLane(SampleOf<T>(d, g)));
    rgb[2] = static_cast<T>(hn::GetLane(SampleOf<T>(d, b)));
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

// Calls block(px, i) on the pixels of a row, N at a time; the last n % N through a buffer
// of N pixels, zero beyond the row, copied in with in(buffer, i, count) and out after.
template <class T, class Block, class In, class Out>
HWY_INLINE void ForBlocks(T* px, std::int32_t n, int channels, std::size_t lanes, Block block,
                          In in, Out out) {
    const auto N = static_cast<std::int32_t>(lanes);
    std::int32_t i = 0;
    for (; i + N <= n; i += N) block(px + static_cast<std::ptrdiff_t>(i) * channels, i, false);
    if (i == n) return;
    in(i, n - i);
    HWY_ALIGN std::remove_const_t<T> buffer[4 * kMaxLanes] = {};
    std::copy_n(px + static_cast<std::ptrdiff_t>(i) * channels, (n - i) * channels, buffer);
    block(buffer, i, true);
    if constexpr (!std::is_const_v<T>)
        std::copy_n(buffer, (n - i) * channels, px + static_cast<std::ptrdiff_t>(i) * channels);
    out(i, n - i);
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
    const auto block = [&](T* p, std::int32_t i, bool last) {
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
    ForBlocks(
        px, n, channels, hn::Lanes(d), block,
        [&](std::int32_t i, std::int32_t count) { std::copy_n(level + i, count, tail); },
        [](std::int32_t, std::int32_t) {});
}

template <class T>
void LabPlaneRowT(const T* px, std::int32_t n, int channels, bool bgr, T* level, float* da,
                  float* db) {
    using D = hn::ScalableTag<float>;
    using DT = hn::Rebind<T, D>;
    const D d;
    const DT dt;
    HWY_ALIGN T tailLevel[kMaxLanes];
    HWY_ALIGN float tailA[kMaxLanes], tailB[kMaxLanes];
    const auto block = [&](const T* p, std::int32_t i, bool last) {
        auto s0 = hn::Zero(dt), s1 = s0, s2 = s0, alpha = s0;
        LoadPixels(dt, p, channels, s0, s1, s2, alpha);
        if (bgr) Swap(s0, s2);
        const auto r = ToFloat(d, s0), g = ToFloat(d, s1), b = ToFloat(d, s2);
        auto L = hn::Zero(d);
        if (da != nullptr) {
            auto a = L, bb = L;
            ToLabV<T>(d, r, g, b, L, a, bb);
            hn::StoreU(a, d, last ? tailA : da + i);
            hn::StoreU(bb, d, last ? tailB : db + i);
        } else {
            L = LightnessV<T>(d, r, g, b);
        }
        hn::StoreU(ToSamples(dt, LevelV<T>(d, L)), dt, last ? tailLevel : level + i);
    };
    ForBlocks(
        px, n, channels, hn::Lanes(d), block, [](std::int32_t, std::int32_t) {},
        [&](std::int32_t i, std::int32_t count) {
            std::copy_n(tailLevel, count, level + i);
            if (da != nullptr) {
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
    HWY_ALIGN T tailLevel[kMaxLanes] = {};
    HWY_ALIGN float tailA[kMaxLanes] = {}, tailB[kMaxLanes] = {};
    const auto step = hn::Set(d, 100.0f / kTop<T>);
    const auto block = [&](T* p, std::int32_t i, bool last) {
        const auto L = hn::Mul(ToFloat(d, hn::LoadU(dt, last ? tailLevel : level + i)), step);
        auto r = hn::Zero(d), g = r, b = r;
        FromLabV(d, L, hn::LoadU(d, last ? tailA : da + i), hn::LoadU(d, last ? tailB : db + i), r,
                 g, b);
        auto s0 = hn::Zero(dt), s1 = s0, s2 = s0, alpha = s0;
        if (channels == 4) LoadPixels(dt, p, channels, s0, s1, s2, alpha);
        s0 = ToSamples(dt, SampleOf<T>(d, r));
        s1 = ToSamples(dt, SampleOf<T>(d, g));
        s2 = ToSamples(dt, SampleOf<T>(d, b));
        if (bgr) Swap(s0, s2);
        StorePixels(dt, p, channels, s0, s1, s2, alpha);
    };
    ForBlocks(
        px, n, channels, hn::Lanes(d), block,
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
