// Clipping, redistribution and mapping of one histogram slice. The loops are plain code, compiled
// by Highway once for every instruction set it targets and chosen at run time, so that the
// compiler runs them in the widest vectors the processor has (integer operations and separately
// rounded IEEE ones, the same bits on every target): on the development machine, an AMD EPYC with
// AVX-512, one core, the tables of 4000 x 3000 pixels with 50 x 50 tiles took 1.7 ms combined and
// 4.9 ms per channel in the baseline's vectors, 1.1 and 3.2 ms in AVX-512's.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/transfer.cpp"
#include "engine/transfer.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/histeq.h"

HWY_BEFORE_NAMESPACE();
namespace histeq::engine {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace {

constexpr int kLevels = 256;
constexpr double kProbabilityClamp = 0.99999999999999;

// Round to the nearest level, ties to even, and hold it in 0..top: Rayleigh near Alpha 0.12 can
// land a hair above top + 0.5, and a degenerate slice (total 0) gives NaN, which reads as 0.
std::int32_t ToLevel(double v, double top) {
    if (!(v > 0.0)) return 0;
    if (v > top) return static_cast<std::int32_t>(top);
    return static_cast<std::int32_t>(std::nearbyint(v));
}

constexpr std::int64_t kExactInSingle = std::int64_t{1} << 24;

// The running sums of the 256 entries at h, each below 2^31, into sums: within a vector by
// log2(lanes) shifted additions, then raised by the last sum of the vectors before.
void RunningSums(const std::int32_t* h, std::int32_t* sums) {
    const hn::ScalableTag<std::int32_t> d;
    const auto N = static_cast<std::int32_t>(hn::Lanes(d));
    const auto lane = hn::Iota(d, 0);
    const auto last = hn::IndicesFromVec(d, hn::Set(d, N - 1));
    auto before = hn::Zero(d);
    for (std::int32_t n = 0; n < kLevels; n += N) {
        auto v = hn::LoadU(d, h + n);
        // lane i gains lane i - k (the first k lanes nothing), k = 1, 2, 4, ... (the indices,
        // the same in every round, stay in registers: no arrays of them, which SVE cannot hold)
        for (std::int32_t k = 1; k < N; k *= 2) {
            const auto from =
                hn::IndicesFromVec(d, hn::Max(hn::Sub(lane, hn::Set(d, k)), hn::Zero(d)));
            v = hn::Add(v, hn::IfThenZeroElse(hn::FirstN(d, k), hn::TableLookupLanes(v, from)));
        }
        v = hn::Add(v, before);
        hn::StoreU(v, d, sums + n);
        before = hn::TableLookupLanes(v, last);
    }
}

// The uniform mapping for nonnegative counts totalling at most 2^24, where the step through
// single precision changes no cumulative count: the same double operations as the general loop,
// with the running sums taken first so that the quotients form one loop without branches. Adding
// and taking away 2^52 rounds a double in 0..2^51 to the nearest integer, ties to even, as
// nearbyint does in the default rounding mode (and the levels stay within 0..top, as C <= T).
// The running sums go a vector at a time (an AMD EPYC, one core, the 7500 tables of 4000 x 3000
// pixels with 50 x 50 tiles per channel: the mapping took 172 ns a table with one chain of 256
// additions, 103 ns with four chains of 64, 77 ns so).
void MapUniformExactly(std::int32_t* h, std::int64_t total, double top) {
    alignas(64) std::int32_t cumulative[kLevels];  // at most total <= 2^24
    RunningSums(h, cumulative);
    const double T = static_cast<double>(total);
    constexpr double kRound = 0x1p52;
    for (int n = 0; n < kLevels; ++n) {
        const double v = (static_cast<double>(cumulative[n]) * top) / T;
        h[n] = static_cast<std::int32_t>((v + kRound) - kRound);
    }
}

// Clips every entry at limit and adds the excess / 256 to the others, capped at the limit;
// returns the excess left to spread. Int is 64-bit for arbitrary entries; 32-bit when every
// entry is in 0..kSmallCount-1, as then the excess stays below 256 kSmallCount = 2^31. Both
// loops are without branches, as peaks above the limit come in no predictable order. Entry is
// the table's: 32-bit, or 64-bit for tiles of more samples than 32 bits hold.
constexpr std::uint32_t kSmallCount = 1u << 23;

template <class Int, class Entry>
std::int64_t ClipAndFill(Entry* h, Entry limit) {
    Int excess = 0;
    for (int n = 0; n < kLevels; ++n) excess += std::max<Int>(Int{h[n]} - limit, 0);
    const Int increment = excess / kLevels;
    // entries above limit - increment end at the limit, the others gain the increment: adding
    // it and capping at the limit; the excess left shrinks by what an entry gained (entries
    // above the limit gain nothing)
    Int remaining = excess;
    for (int n = 0; n < kLevels; ++n) {
        const Int was = h[n];
        const Int now = std::min<Int>(was + increment, limit);
        remaining -= std::max<Int>(now - was, 0);
        h[n] = static_cast<Entry>(now);
    }
    return remaining;
}

// The step of a pass that starts with `remaining` to spread.
int StepFor(std::int64_t remaining) {
    const double q = std::nearbyint(256.0 / static_cast<double>(remaining));
    return q < 1.0 ? 1 : static_cast<int>(q);
}

// Runs passes s0, s0 + 1, ... of a sweep for as long as their step is 1 and none runs out (one
// that meets fewer entries below the limit than are left raises each of them by one) and
// returns the first pass not run. The first few go one by one; after them, an entry n with
// room below the limit takes part in passes s..min(n, s + room - 1), so the number each
// later pass raises is a count of those ends: a sweep with much left to spread costs 256 steps
// instead of 256 x 128 (the tables of 4000 x 3000 pixels, 8 x 8 tiles, 0.69 to 0.18 ms on the
// development machine, an AMD EPYC).
constexpr int kPassesOneByOne = 8;

template <class Entry>
int RaisePasses(Entry* h, int s, Entry limit, std::int64_t& remaining) {
    for (int one = 0; one < kPassesOneByOne; ++one, ++s) {
        if (s == kLevels || StepFor(remaining) != 1) return s;
        std::int32_t below = 0;
        for (int n = s; n < kLevels; ++n) below += h[n] < limit;
        if (below >= remaining) return s;
        for (int n = s; n < kLevels; ++n) h[n] += h[n] < limit;
        remaining -= below;
    }
    const int s0 = s;
    std::array<std::int32_t, kLevels> end{};         // the last pass of entry n, or -1
    std::array<std::int32_t, kLevels + 1> ending{};  // entries whose last pass is s
    for (int n = s0; n < kLevels; ++n) {
        const std::int64_t room = std::int64_t{limit} - h[n];
        end[n] =
            room > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(n, s0 + room - 1)) : -1;
        if (end[n] >= 0) ++ending[end[n]];
    }
    std::int32_t below = 0;  // entries taking part in pass s: those ending at s or later
    for (int n = s0; n < kLevels; ++n) below += ending[n];
    while (s < kLevels && StepFor(remaining) == 1 && below < remaining) {
        remaining -= below;
        below -= ending[s++];
    }
    for (int n = s0; n < kLevels; ++n)
        if (end[n] >= s0) h[n] += std::min(end[n], s - 1) - s0 + 1;
    return s;
}

// Redistributes what ClipAndFill left over the 256 entries at h.
template <class Entry>
void Redistribute(Entry* h, Entry ClipLimit, std::int64_t remaining) {
    // redistribute: sweeps of 256 passes, each with its step fixed from the count left at its
    // start (rounded, ties to even: 100 left gives step 3, not 2)
    while (remaining > 0) {
        const std::int64_t sweepStart = remaining;
        for (int s = 0; s < kLevels; ++s) {
            int step = StepFor(remaining);
            if (step == 1) {
                s = RaisePasses(h, s, ClipLimit, remaining);
                if (s == kLevels) break;
                step = StepFor(remaining);
            }
            for (int n = s; n < kLevels; n += step) {
                if (h[n] < ClipLimit) {
                    ++h[n];
                    if (--remaining == 0) return;
                }
            }
        }
        if (remaining >= sweepStart) return;  // every level is full: the rest is dropped
    }
}

// The mapping of the 256 counts at h into out (which may be h), by the rules for any total.
template <class Entry>
void MapCounts(const Entry* h, std::int32_t* out, std::int64_t total, std::int32_t Distri,
               double Alpha, std::int32_t top) {
    const double T = static_cast<double>(total);

    // the target's constants, in the order of evaluation the mapping defines
    const double expScale = 1.0 - std::exp(-Alpha);
    const double s = (Alpha + Alpha) * Alpha;
    const double rayleighScale = 1.0 - std::exp(-1.0 / s);

    std::int64_t cumulative = 0;
    for (int n = 0; n < kLevels; ++n) {
        cumulative += h[n];
        double v;
        if (Distri == kUniform) {
            // the count goes through single precision; product and quotient stay double
            const double c = static_cast<double>(static_cast<float>(cumulative));
            v = (c * top) / T;
        } else {
            const double scale = Distri == kExponential ? expScale : rayleighScale;
            double p = (scale * static_cast<double>(cumulative)) / T;
            if (p >= 1.0) p = kProbabilityClamp;
            v = Distri == kExponential ? ((-1.0 / Alpha) * std::log(1.0 - p)) * top
                                       : std::sqrt((-s) * std::log(1.0 - p)) * top;
        }
        out[n] = ToLevel(v, top);
    }
}

}  // namespace

// CountedLevels' search: the least and the greatest index of a counted entry, kept lane by lane
// over the vectors (the tables of 4000 x 3000 pixels, 50 x 50 tiles per channel, one core of an
// AMD EPYC: 3.3 ms with scans from either end in scalar code, 2.8 ms so).
void CountedSlice(const std::int32_t* h, std::int32_t* lo, std::int32_t* hi) {
    const hn::ScalableTag<std::int32_t> d;
    const std::int32_t N = static_cast<std::int32_t>(hn::Lanes(d));
    auto level = hn::Iota(d, 0);
    auto first = hn::Set(d, kLevels), last = hn::Set(d, -1);
    for (std::int32_t n = 0; n < kLevels; n += N, level = hn::Add(level, hn::Set(d, N))) {
        const auto counted = hn::Ne(hn::LoadU(d, h + n), hn::Zero(d));
        first = hn::Min(first, hn::IfThenElse(counted, level, first));
        last = hn::Max(last, hn::IfThenElse(counted, level, last));
    }
    *lo = std::min(hn::GetLane(hn::MinOfLanes(d, first)), kLevels - 1);
    *hi = std::max(hn::GetLane(hn::MaxOfLanes(d, last)), *lo);
}

void ClipSlice(std::span<std::int32_t> Hist, std::int32_t Offset, std::int32_t ClipLimit) {
    std::int32_t* h = Hist.data() + Offset;

    std::int64_t remaining = 0;
    // the usual counts of a tile, all in 0..kSmallCount-1 (negative ones set the top bit), need
    // no 64-bit sums
    std::uint32_t bits = 0;
    for (int n = 0; n < kLevels; ++n) bits |= static_cast<std::uint32_t>(h[n]);
    if (bits < kSmallCount)
        remaining = ClipAndFill<std::int32_t>(h, ClipLimit);
    else
        remaining = ClipAndFill<std::int64_t>(h, ClipLimit);
    Redistribute(h, ClipLimit, remaining);
}

void ClipWideSlice(std::int64_t* h, std::int64_t ClipLimit) {
    Redistribute(h, ClipLimit, ClipAndFill<std::int64_t>(h, ClipLimit));
}

void MapSlice(std::span<std::int32_t> Hist, std::int32_t Offset, std::int32_t Distri, double Alpha,
              std::int32_t top) {
    if (Distri != kUniform && Distri != kExponential && Distri != kRayleigh) return;
    std::int32_t* h = Hist.data() + Offset;

    std::int64_t total = 0;
    std::uint32_t bits = 0;  // the top bit tells of an entry below 0
    for (int n = 0; n < kLevels; ++n) {
        total += h[n];
        bits |= static_cast<std::uint32_t>(h[n]);
    }
    const bool counts = bits >> 31 == 0;
    if (Distri == kUniform && counts && total > 0 && total <= kExactInSingle) {
        MapUniformExactly(h, total, top);
        return;
    }
    MapCounts(h, h, total, Distri, Alpha, top);
}

void MapWideSlice(const std::int64_t* h, std::int32_t* out, std::int32_t Distri, double Alpha,
                  std::int32_t top) {
    std::int64_t total = 0;
    for (int n = 0; n < kLevels; ++n) total += h[n];
    MapCounts(h, out, total, Distri, Alpha, top);
}

}  // namespace HWY_NAMESPACE
}  // namespace histeq::engine
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace histeq::engine {

HWY_EXPORT(CountedSlice);
HWY_EXPORT(ClipSlice);
HWY_EXPORT(MapSlice);
HWY_EXPORT(ClipWideSlice);
HWY_EXPORT(MapWideSlice);

std::int32_t CeilSingle(float x) {
    const double c = -std::floor(-static_cast<double>(x));
    if (!(c >= std::numeric_limits<std::int32_t>::min() &&
          c <= std::numeric_limits<std::int32_t>::max()))
        throw std::overflow_error("ceiling of " + std::to_string(x) + " leaves the 32-bit range");
    return static_cast<std::int32_t>(c);
}

Levels CountedLevels(std::span<const std::int32_t, 256> h) {
    std::int32_t lo = 0, hi = 0;
    HWY_DYNAMIC_DISPATCH(CountedSlice)(h.data(), &lo, &hi);
    return {static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(hi)};
}

Levels CountedLevels(std::span<const std::int64_t, 256> h) {
    int lo = 0;
    while (lo < 255 && h[lo] == 0) ++lo;
    int hi = 255;
    while (hi > lo && h[hi] == 0) --hi;
    return {static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(hi)};
}

void ClipHistogram(std::span<std::int32_t> Hist, std::int32_t Offset, std::int32_t ClipLimit) {
    HWY_DYNAMIC_DISPATCH(ClipSlice)(Hist, Offset, ClipLimit);
}

void ClipHistogram(std::span<std::int64_t, 256> h, std::int64_t ClipLimit) {
    HWY_DYNAMIC_DISPATCH(ClipWideSlice)(h.data(), ClipLimit);
}

void MapHistogramTo(std::span<const std::int64_t, 256> h, std::span<std::int32_t, 256> out,
                    std::int32_t Distri, double Alpha, std::int32_t top) {
    HWY_DYNAMIC_DISPATCH(MapWideSlice)(h.data(), out.data(), Distri, Alpha, top);
}

void MapHistogram(std::span<std::int32_t> Hist, std::int32_t Offset, std::int32_t Distri,
                  double Alpha) {
    MapHistogramTo(Hist, Offset, Distri, Alpha, 255);
}

void MapHistogramTo(std::span<std::int32_t> Hist, std::int32_t Offset, std::int32_t Distri,
                    double Alpha, std::int32_t top) {
    HWY_DYNAMIC_DISPATCH(MapSlice)(Hist, Offset, Distri, Alpha, top);
}

}  // namespace histeq::engine
#endif
