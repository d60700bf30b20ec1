// The two passes of the main path: every tile's histograms turned into mappings, then every
// pixel re-mapped by interpolating the mappings of its four nearest tiles.
#pragma once

#include <cstdint>
#include <span>

#include "engine/geometry.h"
#include "engine/params.h"

namespace histeq::engine {

// Counts each tile's histogram(s) into hist (g.TableSize entries, zero-filled by the caller),
// then clips and maps them. Tile t = r x TileX + c owns 256 entries (768 per channel: blue,
// green, red) from t x 256 (t x 768) on. The image must be paddedWidth x paddedHeight.
void BuildTileMappings(const std::uint8_t* pixels, std::int32_t stride, const Geometry& g,
                       const Params& p, std::span<std::int32_t> hist);

// Rewrites every pixel from the mappings of its four nearest tiles, weighted bilinearly within
// the blocks whose borders run through the tile centres; the quotient is truncated.
void InterpolateTiles(std::uint8_t* pixels, std::int32_t stride, const Geometry& g, const Params& p,
                      std::span<const std::int32_t> hist);

}  // namespace histeq::engine
