// The two passes of the main path: every tile's histograms turned into mappings, then every
// pixel re-mapped by interpolating the mappings of its four nearest tiles.
#pragma once

#include <cstdint>
#include <span>

#include "engine/geometry.h"
#include "engine/padded_view.h"
#include "engine/params.h"

namespace histeq::engine {

// Counts, clips and maps the histogram(s) of tile t of the view into its 256 x
// histogramsPerTile entries of hist (which need not be zeroed). When counts or clipped are not
// empty, the tile's entries as counted and as clipped are copied there at the same offsets.
void BuildTile(const PaddedView& view, const Params& p, std::int32_t t,
               std::span<std::int32_t> hist, std::span<std::int32_t> counts = {},
               std::span<std::int32_t> clipped = {});

// BuildTile for every tile, spread over `threads` threads.
void BuildTileMappings(const PaddedView& view, const Params& p, std::span<std::int32_t> hist,
                       int threads, std::span<std::int32_t> counts = {},
                       std::span<std::int32_t> clipped = {});

// Rewrites every pixel of a paddedWidth x paddedHeight image from the mappings of its four
// nearest tiles, weighted bilinearly within the blocks whose borders run through the tile
// centres; the quotient is truncated. Uses the engine's thread count.
void InterpolateTiles(std::uint8_t* pixels, std::int32_t stride, const Geometry& g, const Params& p,
                      std::span<const std::int32_t> hist);

// The same over the image inside the margins only: pixels hold the width x height image, which
// sits at (marginLeft, marginTop) of the padded grid.
void InterpolateImage(std::uint8_t* pixels, std::int32_t stride, const Geometry& g, const Params& p,
                      std::span<const std::int32_t> hist, int threads);

// The thread count for an image of this many pixels: 1 below the size where waking workers
// costs more than it saves, otherwise ThreadCount().
int ThreadsFor(std::int64_t pixels);

// Test hook: the image size from which threads are used; below 0 restores the built-in one.
void SetMinPixelsForThreads(std::int64_t pixels);

}  // namespace histeq::engine
