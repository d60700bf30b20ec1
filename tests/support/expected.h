// The result a test expects of the engine in any channel mode: the plain reference, and for the
// lightness mode the reference's grey result on a lightness plane, both conversions computed from
// the colour definitions.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/colour.h"
#include "engine/histeq.h"
#include "lightness_reference.h"
#include "reference.h"

namespace histeq::testing {

// Lightness mode: the plane of each pixel's level, equalized as a grey picture, and each colour
// made again from its level and chroma terms. Every value is the exact one's rounding where the
// engine's precision leaves that one possible; where it allows two or more, the engine's own
// conversion (one pixel at a time) picks among them, and is used only when its value is one of
// them, so a conversion that strays beyond its precision shows as a difference.
template <class T>
PackedOf<T> ExpectedLightness(PackedOf<T> img, const Params& p) {
    using P = Precision<T>;
    const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
    PackedOf<T> plane{img.width, img.height, std::vector<T>(n), 1};
    std::vector<LabD> chroma(n);
    for (std::size_t i = 0; i < n; ++i) {
        T* px = &img.bytes[i * img.channels];
        const LabD exact = ReferenceLab(px[0], px[1], px[2], P::kTop);
        const engine::Lab own = engine::ToLab<T>(px[0], px[1], px[2]);
        const Range levels = LightnessLevels<T>(exact.L);
        const T level = engine::LightnessLevel<T>(own.L);
        plane.bytes[i] = levels.Holds(level) ? level : static_cast<T>((levels.lo + levels.hi) / 2);
        const bool near = std::fabs(own.da - exact.da) <= P::kChroma &&
                          std::fabs(own.db - exact.db) <= P::kChroma;
        chroma[i] = near ? LabD{0, own.da, own.db} : exact;
    }
    ReferenceEqualize(plane, p);
    for (std::size_t i = 0; i < n; ++i) {
        T* px = &img.bytes[i * img.channels];
        const LabD lab{plane.bytes[i] * 100.0 / P::kTop, chroma[i].da, chroma[i].db};
        T own[3];
        engine::FromLab<T>(
            {static_cast<float>(plane.bytes[i]) * (100.0f / static_cast<float>(P::kTop)),
             static_cast<float>(lab.da), static_cast<float>(lab.db)},
            own);
        const auto allowed = ReferenceSamples<T>(lab);
        const auto holds = [&](const std::array<Range, 3>& r) {
            return r[0].Holds(own[0]) && r[1].Holds(own[1]) && r[2].Holds(own[2]);
        };
        const auto found = std::find_if(allowed.begin(), allowed.end(), holds);
        for (int c = 0; c < 3; ++c)
            px[c] = found != allowed.end()
                        ? own[c]
                        : static_cast<T>((allowed.front()[c].lo + allowed.front()[c].hi) / 2);
    }
    return img;
}

// The expected result: the plain reference, for value mode built on its grey result of V, for
// lightness as above.
template <class T>
inline PackedOf<T> Expected(const PackedOf<T>& original, const Params& p) {
    PackedOf<T> img = original;
    if (img.channels == 1 || p.Channels == ChannelMode::kCombined ||
        p.Channels == ChannelMode::kSeparate)
        ReferenceEqualize(img, p);
    else if (p.Channels == ChannelMode::kValue)
        ReferenceEqualizeValue(img, p);
    else
        img = ExpectedLightness(std::move(img), p);
    return img;
}

}  // namespace histeq::testing
