// The rules one axis of a grid follows, and the clip count of its tiles: shared by pictures and
// volumes, so that a volume's axis is cut exactly as a picture's.
#pragma once

#include <cstdint>

namespace histeq::engine {

// Tiles along an axis of `size` positions: `tile` positions each, even and at least 2, covering
// `padded` = tiles x tile positions, the axis in the middle with `before` mirrored positions in
// front of it and `after` behind (the odd one, if any, behind).
struct AxisGrid {
    std::int32_t tile, padded, before, after;
};

// The grid of `tiles` tiles (at least 1) along `size` positions (at least 1). Throws
// SettingError(kTiles) naming `name` with the rule `across` when the padded axis passes 2^31.
AxisGrid GridAlong(std::int32_t size, std::int32_t tiles, const char* name, const char* across);

// The bin limit of tiles of `samples` samples with clip fraction `cut` (validated: not below 0).
// Throws SettingError(kCutLimit) when the limit passes the range of the counts.
std::int64_t ClipCountFor(std::int64_t samples, double cut);

}  // namespace histeq::engine
