// Clipping, redistribution and mapping of one histogram slice.
#include "engine/transfer.h"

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

// The uniform mapping without a division per level. With every count below 2^24 the single-
// precision step changes nothing, and v = (255 C) / T is the double quotient N / T of two
// integers. If N / T is a tie k + 1/2, the quotient is exact; otherwise it lies at least 1 / (2T)
// >= 2^-25 from every tie, while the quotient's rounding error is below 2^-44. So rounding v to
// the nearest integer, ties to even, is rounding the fraction N / T exactly: the largest q with
// 2N + T >= 2Tq, less one when 2N + T = 2Tq (a tie) and q is odd. q only grows with C, by at
// most 255 steps over all levels.
void MapUniformExactly(std::int32_t* h, std::int64_t total) {
    std::int64_t twice = total, q = 0, next = 2 * total;  // 2N + T, and 2T(q + 1)
    for (int n = 0; n < kLevels; ++n) {
        twice += 510 * std::int64_t{h[n]};
        for (; twice >= next; next += 2 * total) ++q;
        h[n] = static_cast<std::int32_t>(twice == next - 2 * total && q % 2 != 0 ? q - 1 : q);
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

    // excess (64-bit: a slice of arbitrary counts must not overflow the sum)
    std::int64_t excess = 0;
    for (int n = 0; n < kLevels; ++n)
        if (h[n] > ClipLimit) excess += static_cast<std::int64_t>(h[n]) - ClipLimit;
    const std::int64_t increment = excess / kLevels;
    const std::int64_t upper = ClipLimit - increment;

    // clip and fill
    std::int64_t remaining = excess;
    for (int n = 0; n < kLevels; ++n) {
        if (h[n] > ClipLimit) {
            h[n] = ClipLimit;
        } else if (h[n] > upper) {
            remaining -= ClipLimit - h[n];
            h[n] = ClipLimit;
        } else {
            h[n] = static_cast<std::int32_t>(h[n] + increment);
            remaining -= increment;
        }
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
