// Floating-point samples in vector code, one source compiled by Highway for every instruction set
// it targets and chosen at run time: their levels for counting, the blend of a row of a block,
// and a picture's finite extremes. Every step of the rule is one IEEE operation on double lanes
// (add, multiply, divide, min, max, floor, rounding to nearest even, conversions; the engine
// builds with -ffp-contract=off and no fused multiply-add is asked for), and table reads are
// exact, so every target gives the bits of the plain rows, lane by lane. The last pixels of a
// row go through the same vectors from a copy, padded with samples that change nothing.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/samples_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#ifndef HISTEQ_ENGINE_SAMPLES_SIMD_ONCE
#define HISTEQ_ENGINE_SAMPLES_SIMD_ONCE
#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/interpolate.h"
#include "engine/samples.h"
#endif

HWY_BEFORE_NAMESPACE();
namespace histeq::engine {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_HAVE_FLOAT64
using DF = hn::ScalableTag<double>;
using DI64 = hn::RebindToSigned<DF>;

constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);

// For the `ch` vectors of N samples that N pixels fill: per lane, its pixel (0..N-1), the
// offset of its channel's entries (step per channel, 0 for alpha) and whether it is a colour.
struct LaneTables {
    HWY_ALIGN double pixel[4][kMaxLanes];
    HWY_ALIGN std::int64_t offset[4][kMaxLanes];
    HWY_ALIGN double colour[4][kMaxLanes];  // 1 or 0

    LaneTables(std::int32_t ch, std::int32_t step) {
        const std::size_t n = hn::Lanes(DF());
        for (std::int32_t k = 0; k < ch; ++k)
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t s = k * n + i;
                const auto c = static_cast<std::int32_t>(s % ch);
                pixel[k][i] = static_cast<double>(s / ch);
                offset[k][i] = c == 3 ? 0 : std::int64_t{step} * c;
                colour[k][i] = c == 3 ? 0.0 : 1.0;
            }
    }
};

// N samples of type T (float or double) as doubles.
template <class T>
HWY_INLINE hn::Vec<DF> LoadSamples(const T* p) {
    if constexpr (sizeof(T) == 8) {
        return hn::LoadU(DF(), p);
    } else {
        return hn::PromoteTo(DF(), hn::LoadU(hn::Rebind<float, DF>(), p));
    }
}

// The samples of one row: n pixels of ch samples, N pixels at a time, the last ones from a copy
// padded with `pad`. f(samples, pixel) takes the ch vectors of N samples from `samples` on
// (pixels pixel..pixel+N-1) and says whether to write the copy back.
template <class P, class F>
HWY_INLINE void ForEachGroup(P* row, std::int32_t n, std::int32_t ch, std::remove_const_t<P> pad,
                             F f) {
    using T = std::remove_const_t<P>;
    const auto N = static_cast<std::int32_t>(hn::Lanes(DF()));
    std::int32_t i = 0;
    for (; i + N <= n; i += N) f(row + static_cast<std::ptrdiff_t>(i) * ch, i);
    if (i == n) return;
    HWY_ALIGN T tail[4 * kMaxLanes];
    const std::size_t used = static_cast<std::size_t>(n - i) * ch;
    std::fill_n(tail, 4 * kMaxLanes, pad);
    std::memcpy(tail, row + static_cast<std::ptrdiff_t>(i) * ch, used * sizeof(T));
    const bool write = f(tail, i);
    if constexpr (!std::is_const_v<P>)
        if (write) std::memcpy(row + static_cast<std::ptrdiff_t>(i) * ch, tail, used * sizeof(T));
}

// The rule's t = (255 (c - lo)) / (hi - lo) of the clamped sample c, the lanes `use` leaves out
// (non-finite samples, alpha) taken as lo.
struct Scale {
    hn::Vec<DF> lo, hi, span, k255;
    Scale(double l, double h)
        : lo(hn::Set(DF(), l)),
          hi(hn::Set(DF(), h)),
          span(hn::Set(DF(), h - l)),
          k255(hn::Set(DF(), 255.0)) {}
    HWY_INLINE hn::Vec<DF> Position(hn::Vec<DF> v, hn::Mask<DF> use) const {
        const auto c = hn::Min(hn::Max(hn::IfThenElse(use, v, lo), lo), hi);
        return hn::Div(hn::Mul(k255, hn::Sub(c, lo)), span);
    }
};

// The lanes of vector k that hold colours, not alpha.
HWY_INLINE hn::Mask<DF> Colours(const LaneTables& lanes, std::int32_t k) {
    return hn::Ne(hn::Load(DF(), lanes.colour[k]), hn::Zero(DF()));
}

template <class T>
bool LevelRowOf(const std::uint8_t* row, std::int32_t n, std::int32_t ch, double lo, double hi,
                std::uint8_t* to) {
    const DF df;
    const hn::Rebind<std::int32_t, DF> di32;
    const hn::Rebind<std::uint8_t, DF> du8;
    const auto N = static_cast<std::int32_t>(hn::Lanes(df));
    const LaneTables lanes(ch, 0);
    const Scale scale(lo, hi);
    auto bad = hn::FirstN(df, 0);
    // lo pads the last pixels: finite, so not taken for a non-finite sample
    ForEachGroup(reinterpret_cast<const T*>(row), n, ch, static_cast<T>(lo),
                 [&](const T* p, std::int32_t i) {
                     std::uint8_t* out = to + static_cast<std::ptrdiff_t>(i) * ch;
                     const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(n - i) * ch;
                     for (std::int32_t k = 0; k < ch; ++k) {
                         const auto v = LoadSamples(p + k * N);
                         const auto colour = Colours(lanes, k);
                         const auto use = hn::And(hn::IsFinite(v), colour);
                         bad = hn::Or(bad, hn::AndNot(use, colour));
                         const auto level =
                             hn::IfThenElseZero(use, hn::Round(scale.Position(v, use)));
                         const auto bytes = hn::DemoteTo(du8, hn::DemoteTo(di32, level));
                         const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(k) * N;
                         if (from + N <= end) {
                             hn::StoreU(bytes, du8, out + from);
                         } else if (from < end) {
                             HWY_ALIGN std::uint8_t part[kMaxLanes];
                             hn::Store(bytes, du8, part);
                             std::memcpy(out + from, part, static_cast<std::size_t>(end - from));
                         }
                     }
                     return false;
                 });
    return !hn::AllFalse(df, bad);
}

bool LevelRow(const std::uint8_t* row, std::int32_t n, std::int32_t ch, std::int32_t depth,
              double lo, double hi, std::uint8_t* to) {
    return depth == 32 ? LevelRowOf<float>(row, n, ch, lo, hi, to)
                       : LevelRowOf<double>(row, n, ch, lo, hi, to);
}

template <class T>
void BlendRowOf(const FloatRow& r) {
    const DF df;
    const DI64 di64;
    const auto N = static_cast<std::int32_t>(hn::Lanes(df));
    const LaneTables lanes(r.channels, r.step);
    const Scale scale(r.lo, r.hi);
    const auto area = hn::Set(df, r.area);
    const auto top = hn::Set(df, 255.0);
    const auto width = hn::Set(df, static_cast<double>(r.w));
    const auto* pairs = reinterpret_cast<const std::int64_t*>(r.pairs);
    // a pair's halves as doubles, exactly: each below 2^32, in the mantissa of 2^52
    const auto low = hn::Set(di64, 0xFFFFFFFF);
    const auto magic = hn::Set(di64, 0x4330000000000000);  // 2^52
    const auto twoTo52 = hn::BitCast(df, magic);
    const auto half = [&](hn::Vec<DI64> h) {
        return hn::Sub(hn::BitCast(df, hn::Or(h, magic)), twoTo52);
    };
    const auto high = [&](hn::Vec<DI64> e) {
        return half(
            hn::BitCast(di64, hn::ShiftRight<32>(hn::BitCast(hn::RebindToUnsigned<DF>(), e))));
    };
    // NaN pads the last pixels: they stay as they are
    ForEachGroup(
        reinterpret_cast<T*>(r.px), r.n, r.channels, std::numeric_limits<T>::quiet_NaN(),
        [&](T* p, std::int32_t i) {
            const auto x0 = hn::Set(df, static_cast<double>(r.x + i));
            for (std::int32_t k = 0; k < r.channels; ++k) {
                T* at = p + k * N;
                const auto v = LoadSamples(at);
                const auto use = hn::And(hn::IsFinite(v), Colours(lanes, k));
                if (hn::AllFalse(df, use)) continue;
                const auto t = scale.Position(v, use);
                const auto q = hn::Floor(t);
                const auto f = hn::Sub(t, q);
                // q lies in 0..255; the bound keeps reads in the table should t overflow
                const auto o =
                    hn::Add(hn::ConvertTo(di64, hn::Min(q, top)), hn::Load(di64, lanes.offset[k]));
                const auto x = hn::Add(x0, hn::Load(df, lanes.pixel[k]));
                const auto stay = hn::Sub(width, x);
                const auto e0 = hn::GatherIndex(di64, pairs, o);
                const auto e1 = hn::GatherIndex(di64, pairs + 1, o);
                const auto a = hn::Add(hn::Mul(stay, half(hn::And(e0, low))), hn::Mul(x, high(e0)));
                const auto b = hn::Add(hn::Mul(stay, half(hn::And(e1, low))), hn::Mul(x, high(e1)));
                const auto blend = hn::Add(a, hn::Mul(f, hn::Sub(b, a)));
                const auto out =
                    hn::Min(hn::Add(scale.lo, hn::Div(hn::Mul(scale.span, blend), area)), scale.hi);
                if constexpr (sizeof(T) == 8) {
                    hn::StoreU(hn::IfThenElse(use, out, v), df, at);
                } else {
                    // the samples left alone keep their bits (a signalling NaN stays one)
                    const hn::Rebind<float, DF> dh;
                    const auto kept = hn::LoadU(dh, at);
                    auto mine = hn::IsFinite(kept);
                    if (r.channels == 4)
                        mine = hn::And(mine, hn::Ne(hn::DemoteTo(dh, hn::Load(df, lanes.colour[k])),
                                                    hn::Zero(dh)));
                    hn::StoreU(hn::IfThenElse(mine, hn::DemoteTo(dh, out), kept), dh, at);
                }
            }
            return true;
        });
}

void BlendRow(const FloatRow& r) {
    r.depth == 32 ? BlendRowOf<float>(r) : BlendRowOf<double>(r);
}

template <class T>
SampleExtent ExtremesOf(ConstImageView region, std::int32_t y0, std::int32_t y1) {
    const DF df;
    const auto N = static_cast<std::int32_t>(hn::Lanes(df));
    const std::int32_t ch = region.channels;
    const LaneTables lanes(ch, 0);
    const auto inf = hn::Set(df, std::numeric_limits<double>::infinity());
    auto lo = inf, hi = hn::Neg(inf);
    for (std::int32_t y = y0; y < y1; ++y) {
        const auto* row = reinterpret_cast<const T*>(region.data + static_cast<std::ptrdiff_t>(y) *
                                                                       region.stride);
        ForEachGroup(row, region.width, ch, std::numeric_limits<T>::quiet_NaN(),
                     [&](const T* p, std::int32_t) {
                         for (std::int32_t k = 0; k < ch; ++k) {
                             const auto v = LoadSamples(p + k * N);
                             const auto use = hn::And(hn::IsFinite(v), Colours(lanes, k));
                             lo = hn::Min(lo, hn::IfThenElse(use, v, inf));
                             hi = hn::Max(hi, hn::IfThenElse(use, v, hn::Neg(inf)));
                         }
                         return false;
                     });
    }
    SampleExtent e;
    e.lo = hn::GetLane(hn::MinOfLanes(df, lo));
    e.hi = hn::GetLane(hn::MaxOfLanes(df, hi));
    if (!(e.lo <= e.hi)) return {};
    return e;
}

SampleExtent Extremes(ConstImageView region, std::int32_t y0, std::int32_t y1) {
    return region.depth == 32 ? ExtremesOf<float>(region, y0, y1)
                              : ExtremesOf<double>(region, y0, y1);
}

bool HasVectors() {
    return true;
}
#else
// Without double lanes the plain rows run.
bool LevelRow(const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, double, double,
              std::uint8_t*) {
    return false;
}
void BlendRow(const FloatRow&) {}
SampleExtent Extremes(ConstImageView, std::int32_t, std::int32_t) {
    return {};
}
bool HasVectors() {
    return false;
}
#endif

}  // namespace HWY_NAMESPACE
}  // namespace histeq::engine
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace histeq::engine {

HWY_EXPORT(LevelRow);
HWY_EXPORT(BlendRow);
HWY_EXPORT(Extremes);
HWY_EXPORT(HasVectors);

bool FloatVectorsChosen() {
    return !PortableKernelsChosen() && HWY_DYNAMIC_DISPATCH(HasVectors)();
}

bool FloatLevelRow(const std::uint8_t* row, std::int32_t n, std::int32_t channels,
                   std::int32_t depth, double lo, double hi, std::uint8_t* to) {
    return HWY_DYNAMIC_DISPATCH(LevelRow)(row, n, channels, depth, lo, hi, to);
}

void FloatBlendRow(const FloatRow& row) {
    HWY_DYNAMIC_DISPATCH(BlendRow)(row);
}

SampleExtent FloatExtremes(ConstImageView region, std::int32_t y0, std::int32_t y1) {
    return HWY_DYNAMIC_DISPATCH(Extremes)(region, y0, y1);
}

}  // namespace histeq::engine
#endif
