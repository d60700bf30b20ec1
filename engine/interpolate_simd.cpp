// The interpolation's row kernels in vector code, one source compiled by Highway for every
// instruction set it targets (AVX-512, AVX2, SSE4 and the portable emulation on x86; NEON and
// SVE on ARM) and chosen at run time. A row of a block takes, for every sample v at column x, the
// table entry of v and forms the numerator of the blend; the quotient by the block's area is the
// exact fixed-point one of the portable rows. Grey and colour pixels fill whole vectors of
// samples; pixels with alpha take the portable rows. Processors with AVX-512 VBMI take the
// byte-table kernels instead (interpolate_vbmi.cpp): on the development machine, whose
// microcode makes gathers slow, these rows took the pass over 4000 x 3000 colour pixels, 8 x 8
// tiles, to 25.7 ms on one core (AVX-512 target), the portable rows 23.6 ms, the byte tables
// 6.1 ms.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/interpolate_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "engine/interpolate.h"
#include "engine/interpolate_kernels.h"
#include "engine/volume_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace histeq::engine {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// One lane cannot be paired into 64-bit products: the plain rows.
using SimdRow = ScalarRow;
#else
using D32 = hn::ScalableTag<std::int32_t>;
using DU32 = hn::ScalableTag<std::uint32_t>;
using DU64 = hn::Repartition<std::uint64_t, DU32>;
using D8 = hn::Rebind<std::uint8_t, D32>;  // one byte per 32-bit lane
using DF = hn::ScalableTag<double>;
using DI64 = hn::RebindToSigned<DF>;

// For the kBpp groups of N samples that N pixels fill (N the lanes of D): the pixel (0..N-1)
// each sample belongs to, and its channel.
template <int kBpp, class D = D32>
struct Lanes {
    static constexpr std::size_t kMax = HWY_MAX_BYTES / 4;
    HWY_ALIGN std::int32_t pixel[kBpp][kMax];
    HWY_ALIGN std::int32_t channel[kBpp][kMax];
    Lanes() {
        const std::size_t n = hn::Lanes(D());
        for (int k = 0; k < kBpp; ++k)
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t b = k * n + i;
                pixel[k][i] = static_cast<std::int32_t>(b / kBpp);
                channel[k][i] = static_cast<std::int32_t>(b % kBpp);
            }
    }
    static const Lanes& Get() {
        static const Lanes lanes;
        return lanes;
    }
};

// floor(n / d) for numerators in 0..255 d: (n m) >> s with m < 2^32 and s >= 32, the even and
// odd lanes multiplied apart into 64-bit products.
HWY_INLINE hn::Vec<D32> Quotients(hn::Vec<D32> n, hn::Vec<DU32> m, int s) {
    const DU32 du;
    const DU64 d64;
    const auto un = hn::BitCast(du, n);
    const auto even = hn::ShiftRightSame(hn::MulEven(un, m), s);
    const auto odd = hn::ShiftRightSame(
        hn::MulEven(hn::BitCast(du, hn::ShiftRight<32>(hn::BitCast(d64, un))), m), s);
    return hn::BitCast(D32(),
                       hn::OddEven(hn::BitCast(du, hn::ShiftLeft<32>(odd)), hn::BitCast(du, even)));
}

template <class L>
constexpr bool kVectorLayout = L::kBpp == L::kColours;

// The table indices of N samples: their values, offset by 256 per channel in per-channel mode.
template <class L>
HWY_INLINE hn::Vec<D32> Indices(const std::uint8_t* bytes, const Lanes<L::kBpp>& lanes, int k) {
    const D32 d;
    auto v = hn::PromoteTo(d, hn::LoadU(D8(), bytes));
    if constexpr (L::kStep != 0) v = hn::Add(v, hn::ShiftLeft<8>(hn::Load(d, lanes.channel[k])));
    return v;
}

HWY_INLINE void StoreBytes(hn::Vec<D32> q, std::uint8_t* bytes) {
    hn::StoreU(hn::DemoteTo(D8(), q), D8(), bytes);
}

struct SimdRow {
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
            const D32 d;
            const auto N = static_cast<std::int32_t>(hn::Lanes(d));
            const Lanes<L::kBpp>& lanes = Lanes<L::kBpp>::Get();
            const auto m = hn::Set(DU32(), static_cast<std::uint32_t>(rc.multiplier));
            // entries are {g, d} pairs: g at twice the index, d after it
            const auto* base = reinterpret_cast<const std::int32_t*>(t);
            std::int32_t i = 0;
            for (; i + N <= n; i += N, px += N * L::kBpp) {
                const auto x0 = hn::Set(d, x + i);
                for (int k = 0; k < L::kBpp; ++k) {
                    const auto at = hn::ShiftLeft<1>(Indices<L>(px + N * k, lanes, k));
                    const auto g = hn::GatherIndex(d, base, at);
                    const auto dd = hn::GatherIndex(d, base + 1, at);
                    const auto xs = hn::Add(x0, hn::Load(d, lanes.pixel[k]));
                    StoreBytes(Quotients(hn::Add(g, hn::Mul(xs, dd)), m, rc.shift), px + N * k);
                }
            }
            BlendRowScalar<L>(px, x + i, n - i, t, rc);
        }
    }

    // One gather per N samples: the entry holds L and R as 16-bit halves, the numerator is
    // (w - x) L + x R.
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
            const D32 d;
            const auto N = static_cast<std::int32_t>(hn::Lanes(d));
            const Lanes<L::kBpp>& lanes = Lanes<L::kBpp>::Get();
            const auto m = hn::Set(DU32(), static_cast<std::uint32_t>(rc.multiplier));
            const auto* base = reinterpret_cast<const std::int32_t*>(t);
            const auto low = hn::Set(d, 0xFFFF);
            const auto width = hn::Set(d, w);
            std::int32_t i = 0;
            for (; i + N <= n; i += N, px += N * L::kBpp) {
                const auto x0 = hn::Set(d, x + i);
                for (int k = 0; k < L::kBpp; ++k) {
                    const auto e = hn::GatherIndex(d, base, Indices<L>(px + N * k, lanes, k));
                    const auto xs = hn::Add(x0, hn::Load(d, lanes.pixel[k]));
                    const auto num = hn::Add(hn::Mul(hn::Sub(width, xs), hn::And(e, low)),
                                             hn::Mul(xs, hn::ShiftRight<16>(e)));
                    StoreBytes(Quotients(num, m, rc.shift), px + N * k);
                }
            }
            PackedRowScalar<L>(px, x + i, n - i, w, t, rc);
        }
    }

    // 16-bit samples, N at a time in double lanes: two gathers of pairs per N samples, the
    // numerator exact in doubles (so fused multiply-adds give it exactly too), its quotient by
    // 257 w h from the reciprocal: truncated with half added to the numerator, or rounded down
    // and corrected by the remainder in blocks too large for that (see kMaxTruncatedArea).
    template <class L, bool kSpan = false>
    static void RunPaired(std::uint16_t* px, std::int32_t x, std::int32_t n, std::int64_t w,
                          const Pair16* left, const Pair16* right, std::int64_t area,
                          const Span16& s = kFull16) {
#if HWY_HAVE_FLOAT64
        if constexpr (kVectorLayout<L>) {
            const DF df;
            const DU64 du64;
            const DI64 di64;
            const hn::Rebind<std::uint32_t, DF> du32;
            const hn::Rebind<std::int32_t, DF> di32;
            const hn::Rebind<std::uint16_t, DF> du16;
            const auto N = static_cast<std::int32_t>(hn::Lanes(df));
            const Lanes<L::kBpp, DF>& lanes = Lanes<L::kBpp, DF>::Get();
            const auto divisor = hn::Set(df, static_cast<double>(area));
            const auto inverse = hn::Set(df, 1.0 / static_cast<double>(area));
            const auto width = hn::Set(df, static_cast<double>(w));
            const auto levels = hn::Set(df, kSpan ? static_cast<double>(s.n) : 257.0);
            const auto one = hn::Set(df, 1.0);
            const bool truncate = Truncates(area, s.top);
            const auto half = hn::Set(df, truncate ? 0.5 : 0.0);
            const auto low = hn::Set(du64, 0xFFFFFFFFu);
            const auto* l = reinterpret_cast<const std::int64_t*>(left);
            const auto* r = reinterpret_cast<const std::int64_t*>(right);
            // the pair's halves as doubles: low, high
            const auto halves = [&](hn::Vec<DU64> e, hn::Vec<DF>& lo, hn::Vec<DF>& hi) {
                lo = hn::ConvertTo(df, hn::BitCast(di64, hn::And(e, low)));
                hi = hn::ConvertTo(df, hn::BitCast(di64, hn::ShiftRight<32>(e)));
            };
            // q and r of each sample, as Span16::Split (kSpan) or LevelBelow
            const auto split = [&](hn::Vec<decltype(du32)> v, hn::Vec<decltype(du32)>& q,
                                   hn::Vec<decltype(du32)>& rest) {
                if constexpr (kSpan) {
                    const auto d = hn::Sub(
                        hn::Min(hn::Max(hn::Xor(v, hn::Set(du32, s.flip)), hn::Set(du32, s.lo)),
                                hn::Set(du32, s.hi)),
                        hn::Set(du32, s.lo));
                    const auto t = hn::And(hn::Mul(d, hn::Set(du32, s.pre)), hn::Set(du32, 0xFFFF));
                    q = hn::ShiftRight<16>(hn::Mul(t, hn::Set(du32, s.multiplier)));
                    rest = hn::Sub(hn::Mul(d, hn::Set(du32, s.a)), hn::Mul(q, hn::Set(du32, s.n)));
                    // rest - n wraps past rest unless rest >= n; a true mask reads as -1
                    const auto fixed = hn::Min(rest, hn::Sub(rest, hn::Set(du32, s.n)));
                    q = hn::Sub(q, hn::VecFromMask(du32, hn::Ne(fixed, rest)));
                    rest = fixed;
                } else {
                    q = hn::ShiftRight<24>(hn::Mul(v, hn::Set(du32, 65281u)));
                    rest = hn::Sub(v, hn::Mul(q, hn::Set(du32, 257u)));
                }
            };
            std::int32_t i = 0;
            for (; i + N <= n; i += N, px += N * L::kBpp) {
                const auto x0 = hn::Set(df, static_cast<double>(x + i));
                for (int k = 0; k < L::kBpp; ++k) {
                    const auto v = hn::PromoteTo(du32, hn::LoadU(du16, px + N * k));
                    hn::Vec<decltype(du32)> q, r32;
                    split(v, q, r32);
                    const auto rest =
                        hn::ConvertTo(df, hn::BitCast(di64, hn::PromoteTo(du64, r32)));
                    if constexpr (L::kStep != 0)
                        q = hn::Add(q, hn::ShiftLeft<8>(
                                           hn::BitCast(du32, hn::Load(di32, lanes.channel[k]))));
                    const auto at = hn::BitCast(di64, hn::PromoteTo(du64, q));
                    hn::Vec<DF> l0, l1, r0, r1;
                    halves(hn::BitCast(du64, hn::GatherIndex(di64, l, at)), l0, l1);
                    halves(hn::BitCast(du64, hn::GatherIndex(di64, r, at)), r0, r1);
                    const auto stay = hn::Sub(levels, rest);
                    const auto lv = hn::MulAdd(stay, l0, hn::Mul(rest, l1));
                    const auto rv = hn::MulAdd(stay, r0, hn::Mul(rest, r1));
                    const auto xs = hn::Add(x0, hn::PromoteTo(df, hn::Load(di32, lanes.pixel[k])));
                    const auto num = hn::MulAdd(hn::Sub(width, xs), lv, hn::MulAdd(xs, rv, half));
                    auto quotient = hn::Mul(num, inverse);
                    if (!truncate) {
                        quotient = hn::Floor(quotient);
                        const auto remainder = hn::NegMulAdd(quotient, divisor, num);
                        quotient = hn::Sub(
                            quotient, hn::IfThenElseZero(hn::Lt(remainder, hn::Zero(df)), one));
                        quotient =
                            hn::Add(quotient, hn::IfThenElseZero(hn::Ge(remainder, divisor), one));
                    }
                    auto out = hn::DemoteTo(di32, quotient);
                    if constexpr (kSpan)
                        out = hn::BitCast(
                            di32, hn::Xor(hn::Add(hn::BitCast(du32, out), hn::Set(du32, s.lo)),
                                          hn::Set(du32, s.flip)));
                    hn::StoreU(hn::DemoteTo(du16, out), du16, px + N * k);
                }
            }
            PairedRowScalar<L, kSpan>(px, x + i, n - i, w, left, right, area, s);
            return;
        }
#endif
        PairedRowScalar<L, kSpan>(px, x, n, w, left, right, area, s);
    }
};

#endif

void InterpolateRows(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                     std::int32_t y1) {
    InterpolateRowsAnyLayout<SimdRow>(job, I, y0, y1);
}

void InterpolateVolumeRowsOn(const VolumeJob& job, std::int32_t Z, std::int32_t I) {
    InterpolateVolumeRowsAny<SimdRow>(job, Z, I);
}

}  // namespace HWY_NAMESPACE
}  // namespace histeq::engine
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace histeq::engine {

HWY_EXPORT(InterpolateRows);
HWY_EXPORT(InterpolateVolumeRowsOn);

void InterpolateRowsSimd(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                         std::int32_t y1) {
    HWY_DYNAMIC_DISPATCH(InterpolateRows)(job, I, y0, y1);
}

void InterpolateVolumeRowsSimd(const VolumeJob& job, std::int32_t Z, std::int32_t I) {
    HWY_DYNAMIC_DISPATCH(InterpolateVolumeRowsOn)(job, Z, I);
}

}  // namespace histeq::engine
#endif
