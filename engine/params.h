// The six parameters of one equalization, with the window's start values as defaults.
#pragma once

#include <cstdint>

namespace histeq::engine {

enum Distribution : std::int32_t { kUniform = 0, kExponential = 1, kRayleigh = 2 };

struct Params {
    std::int32_t TileX = 8;          // tile columns, at least 1
    std::int32_t TileY = 8;          // tile rows, at least 1
    double CutLimit = 0.01;          // clip fraction: 0 clips at the average count, 1 not at all
    bool SeparateChannel = false;    // one histogram per channel instead of one over all three
    std::int32_t Distri = kUniform;  // target distribution; other values leave clipped counts
    double Alpha = 0.4;              // parameter of the exponential and Rayleigh targets
};

}  // namespace histeq::engine
