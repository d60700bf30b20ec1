// Tile geometry, clip limit and border margins of one equalization, derived from the image size
// and the parameters.
#pragma once

#include <cstdint>

#include "engine/params.h"

namespace histeq::engine {

struct Geometry {
    std::int32_t width = 0, height = 0;              // the image
    std::int32_t tileWidth = 0, tileHeight = 0;      // even, at least 2
    std::int32_t paddedWidth = 0, paddedHeight = 0;  // tiles x tile size
    std::int32_t marginLeft = 0, marginRight = 0;    // columns added by the border extension
    std::int32_t marginTop = 0, marginBottom = 0;    // rows added by the border extension
    std::int32_t histogramsPerTile = 1;              // 3 in per-channel mode
    std::int32_t samples = 0;                        // counts per histogram
    std::int32_t clipLimit = 0;                      // bin limit for every histogram

    // Entries of the table that holds every tile's histograms, 256 per histogram.
    std::int64_t TableSize(const Params& p) const {
        return static_cast<std::int64_t>(p.TileX) * p.TileY * 256 * histogramsPerTile;
    }
};

// Validates the parameters and derives the geometry of a width x height image (both at least 1).
// Throws std::invalid_argument naming the parameter for values outside the engine's domain and
// for sizes whose arithmetic would leave the 32-bit range.
Geometry ComputeGeometry(std::int32_t width, std::int32_t height, const Params& p);

}  // namespace histeq::engine
