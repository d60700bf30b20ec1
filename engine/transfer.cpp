// Clipping, redistribution and mapping of one histogram slice.
#include "engine/transfer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/params.h"

namespace histeq::engine {
namespace {

constexpr int kLevels = 256;
constexpr double kProbabilityClamp = 0.99999999999999;

// Round to the nearest level, ties to even, and hold it in 0..255: Rayleigh near Alpha 0.12 can
// land a hair above 255.5, and a degenerate slice (total 0) gives NaN, which reads as 0.
std::int32_t ToLevel(double v) {
    if (!(v > 0.0)) return 0;
    if (v > 255.0) return 255;
    return static_cast<std::int32_t>(std::nearbyint(v));
}

constexpr std::int64_t kExactInSingle = std::int64_t{1} << 24;

// The uniform mapping for nonnegative counts totalling at most 2^24, where the step through
// single precision changes no cumulative count: the same double operations as the general loop,
// with the running sums taken first so that the quotients form one loop without branches. Adding
// and taking away 2^52 rounds a double in 0..2^51 to the nearest integer, ties to even, as
// nearbyint does in the default rounding mode (and the levels stay within 0..255, as C <= T).
void MapUniformExactly(std::int32_t* h, std::int64_t total) {
    alignas(32) double cumulative[kLevels];
    std::int64_t running = 0;
    for (int n = 0; n < kLevels; ++n) {
        running += h[n];
        cumulative[n] = static_cast<double>(running);
    }
    const double T = static_cast<double>(total);
    constexpr double kRound = 0x1p52;
    for (int n = 0; n < kLevels; ++n) {
        const double v = (cumulative[n] * 255.0) / T;
        h[n] = static_cast<std::int32_t>((v + kRound) - kRound);
    }
}

}  // namespace

std::int32_t CeilSingle(float x) {
    const double c = -std::floor(-static_cast<double>(x));
    if (!(c >= std::numeric_limits<std::int32_t>::min() &&
          c <= std::numeric_limits<std::int32_t>::max()))
        throw std::overflow_error("ceiling of " + std::to_string(x) + " leaves the 32-bit range");
    return static_cast<std::int32_t>(c);
}

void ClipHistogram(std::span<std::int32_t> Hist, std::int32_t Offset, std::int32_t ClipLimit) {
    std::int32_t* h = Hist.data() + Offset;

    // excess (64-bit: a slice of arbitrary counts must not overflow the sum); both loops are
    // written without branches, as peaks above the limit come in no predictable order
    std::int64_t excess = 0;
    for (int n = 0; n < kLevels; ++n)
        excess += std::max<std::int64_t>(static_cast<std::int64_t>(h[n]) - ClipLimit, 0);
    const std::int64_t increment = excess / kLevels;

    // clip and fill: entries above upper = ClipLimit - increment end at the limit, the others
    // gain the increment, which is adding it and capping at the limit; the excess left shrinks
    // by what an entry gained (entries above the limit gain nothing)
    std::int64_t remaining = excess;
    for (int n = 0; n < kLevels; ++n) {
        const std::int64_t was = h[n];
        const std::int64_t now = std::min<std::int64_t>(was + increment, ClipLimit);
        remaining -= std::max<std::int64_t>(now - was, 0);
        h[n] = static_cast<std::int32_t>(now);
    }

    // redistribute: sweeps of 256 passes, each with its step fixed from the count left at its
    // start (rounded, ties to even: 100 left gives step 3, not 2)
    while (remaining > 0) {
        const std::int64_t sweepStart = remaining;
        for (int s = 0; s < kLevels; ++s) {
            const double q = std::nearbyint(256.0 / static_cast<double>(remaining));
            const int step = q < 1.0 ? 1 : static_cast<int>(q);
            if (step == 1) {
                // a pass over s..255 that cannot run out raises every entry below the limit at
                // once (a loop without branches); only the pass that runs out goes level by level
                std::int64_t below = 0;
                for (int n = s; n < kLevels; ++n) below += h[n] < ClipLimit;
                if (below < remaining) {
                    for (int n = s; n < kLevels; ++n) h[n] += h[n] < ClipLimit;
                    remaining -= below;
                    continue;
                }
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

void MapHistogram(std::span<std::int32_t> Hist, std::int32_t Offset, std::int32_t Distri,
                  double Alpha) {
    if (Distri != kUniform && Distri != kExponential && Distri != kRayleigh) return;
    std::int32_t* h = Hist.data() + Offset;

    std::int64_t total = 0;
    bool counts = true;  // no entry below 0, so the running sum only grows
    for (int n = 0; n < kLevels; ++n) {
        total += h[n];
        counts = counts && h[n] >= 0;
    }
    if (Distri == kUniform && counts && total > 0 && total <= kExactInSingle) {
        MapUniformExactly(h, total);
        return;
    }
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
            v = (c * 255.0) / T;
        } else {
            const double scale = Distri == kExponential ? expScale : rayleighScale;
            double p = (scale * static_cast<double>(cumulative)) / T;
            if (p >= 1.0) p = kProbabilityClamp;
            v = Distri == kExponential ? ((-1.0 / Alpha) * std::log(1.0 - p)) * 255.0
                                       : std::sqrt((-s) * std::log(1.0 - p)) * 255.0;
        }
        h[n] = ToLevel(v);
    }
}

}  // namespace histeq::engine
