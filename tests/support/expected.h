// The result a test expects of the engine in any channel mode: the plain reference, and for the
// lightness mode the reference's grey result on the engine's own lightness plane.
#pragma once

#include <vector>

#include "engine/colour.h"
#include "engine/histeq.h"
#include "reference.h"

namespace histeq::testing {

// The expected result: the plain reference, for value mode built on its grey result of V; for
// lightness its grey result on the engine's lightness plane, turned back into colours by the
// engine's conversions (the part the plain reference cannot restate).
template <class T>
inline PackedOf<T> Expected(const PackedOf<T>& original, const Params& p) {
    PackedOf<T> img = original;
    if (img.channels == 1 || p.Channels == ChannelMode::kCombined ||
        p.Channels == ChannelMode::kSeparate) {
        ReferenceEqualize(img, p);
    } else if (p.Channels == ChannelMode::kValue) {
        ReferenceEqualizeValue(img, p);
    } else {
        PackedOf<T> plane{img.width, img.height,
                          std::vector<T>(static_cast<std::size_t>(img.width) * img.height), 1};
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                plane.at(x, y, 0) = engine::LightnessLevel<T>(
                    engine::ToLab<T>(img.at(x, y, 0), img.at(x, y, 1), img.at(x, y, 2)).L);
        ReferenceEqualize(plane, p);
        constexpr float kStep = 100.0f / (sizeof(T) == 2 ? 65535 : 255);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                engine::Lab lab =
                    engine::ToLab<T>(img.at(x, y, 0), img.at(x, y, 1), img.at(x, y, 2));
                lab.L = static_cast<float>(plane.at(x, y, 0)) * kStep;
                engine::FromLab<T>(lab, &img.at(x, y, 0));
            }
    }
    return img;
}

}  // namespace histeq::testing
