// The transfer function of one tile: clip a 256-level histogram, spread the excess back, and turn
// it into a mapping towards a target distribution. Each works on the 256 entries of Hist from
// Offset on.
#pragma once

#include <cstdint>
#include <span>

#include "engine/histeq.h"

namespace histeq::engine {

// The lowest and highest level of the 256 entries with a count other than 0 (both 255 when
// every count is 0).
Levels CountedLevels(std::span<const std::int32_t, 256> h);

// The smallest integer not below x. Throws std::overflow_error outside the 32-bit range.
std::int32_t CeilSingle(float x);

// Clips every entry at ClipLimit (at least 1) and redistributes the excess in sweeps.
void ClipHistogram(std::span<std::int32_t> Hist, std::int32_t Offset, std::int32_t ClipLimit);

// Replaces the counts by output levels 0..255 for Distri 0 (uniform), 1 (exponential) and
// 2 (Rayleigh); any other Distri leaves the counts as they are.
void MapHistogram(std::span<std::int32_t> Hist, std::int32_t Offset, std::int32_t Distri,
                  double Alpha);

// The same with outputs 0..top: 255 for 8-bit samples, 65535 for 16-bit ones, whose levels
// stand at 257 n.
void MapHistogramTo(std::span<std::int32_t> Hist, std::int32_t Offset, std::int32_t Distri,
                    double Alpha, std::int32_t top);

// The same operations on the 64-bit counts of tiles of more samples than 32 bits hold (every
// entry in 0..2^62), with the mapping written to out; Distri is 0, 1 or 2.
Levels CountedLevels(std::span<const std::int64_t, 256> h);
void ClipHistogram(std::span<std::int64_t, 256> h, std::int64_t ClipLimit);
void MapHistogramTo(std::span<const std::int64_t, 256> h, std::span<std::int32_t, 256> out,
                    std::int32_t Distri, double Alpha, std::int32_t top);

// The whole of one tile's work on 64-bit counts h of a tile of `samples` samples: false, leaving
// everything as it was, unless they are such counts (each in 0..samples, adding up to them, or
// to fewer where samples that are not numbers were left out: `some`); else the counted levels
// into `levels`, h clipped at clipCount and redistributed, copied to `clipped` (unless null), and
// mapped into `mapping` (every level to itself where nothing was counted).
bool MakeWideMapping(std::span<std::int64_t, 256> h, std::int64_t samples, std::int64_t clipCount,
                     std::int32_t Distri, double Alpha, std::int32_t top, std::int64_t* clipped,
                     std::span<std::int32_t, 256> mapping, Levels& levels, bool some = false);

}  // namespace histeq::engine
