// What the engine offers beside Cimage::AdaptHistEqualize: the thread setting, the per-tile
// tables of an equalization, and the instruction sets it can run on.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/geometry.h"
#include "engine/params.h"

namespace histeq::engine {

// Fixes the number of threads an equalization may use (the caller's thread included). A count
// of 0 or below restores the default: HISTEQ_THREADS when it holds a positive number, otherwise
// one thread per core. Small images always run on one thread.
void SetThreadCount(int count);
int ThreadCount();

// Every tile's tables for one equalization, laid out as the engine's histogram table: tile
// t = r x TileX + c owns 256 x histogramsPerTile entries from t x 256 x histogramsPerTile on
// (blue, green, red in per-channel mode).
struct TileTables {
    Geometry geometry;                   // tile sizes, padded size, margins, clip limit
    std::vector<std::int32_t> counts;    // histograms as counted
    std::vector<std::int32_t> clipped;   // after clipping and redistribution
    std::vector<std::int32_t> mappings;  // output level per input level, what pixels are mapped by
};

// The tables AdaptHistEqualize builds for a width x height image with these parameters, by the
// same code. For sizes that take the border extension they describe the mirrored, padded image,
// whose tile grid is shifted by the margins against the image. Throws like AdaptHistEqualize
// for bad parameters or sizes.
TileTables ComputeTileTables(const std::uint8_t* pixels, std::int32_t stride, std::int32_t width,
                             std::int32_t height, const Params& p);

// The instruction sets the interpolation pass has kernels for. kPortable runs everywhere.
enum class InstructionSet { kPortable, kAvx2 };

// The ones this processor can run, kPortable first.
std::vector<InstructionSet> AvailableInstructionSets();

// Test hook: runs every later equalization with the given kernels (which must be available),
// instead of the best available one.
void ForceInstructionSet(InstructionSet isa);
void ClearForcedInstructionSet();

}  // namespace histeq::engine
