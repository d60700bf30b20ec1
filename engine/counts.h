// How tile counts are held: 32-bit entries, the fast path, for tiles of at most 2^31 - 1
// samples; 64-bit ones for larger tiles, which take the same rules in wider integers.
#pragma once

#include <cstdint>

#include "engine/histeq.h"

namespace histeq::engine {

// Whether the tiles of g are counted in 64-bit entries.
bool WideCounts(const Geometry& g);

// Test hook: tiles of more than `samples` samples are counted in 64-bit entries (below 0 or
// beyond 2^31 - 1: 2^31 - 1), so that the wide path meets pictures of any size.
void SetMaxNarrowSamples(std::int64_t samples);

}  // namespace histeq::engine
