// The value and lightness modes: a one-channel plane made from the colour samples, counted and
// interpolated strip by strip by the grey passes, and written back into the colours.
#pragma once

#include <cstdint>

#include "engine/histeq.h"

namespace histeq::engine {

// True when the picture's colours are equalized through one plane (value or lightness on 3 or
// 4 channels); grey pictures in those modes take the grey passes directly.
inline bool CountsPlane(const Geometry& g) {
    return g.channels > 1 && g.colours == 1;
}

// The passes on the samples of a region as they are, on a geometry given apart from the
// tables (the grey plane's, for the colour modes above). Both check the region first. Counting
// adds to a table of 32-bit entries, or of 64-bit ones for tiles past 2^31 samples, of the tiles
// `held` (which hold every tile the region reaches).
template <class Entry>
void CountSamples(const Geometry& g, const TileRect& held, Entry* table, ConstImageView region,
                  std::int32_t x, std::int32_t y);
void InterpolateSamples(const Geometry& g, const Tables& tables, ImageView region, std::int32_t x,
                        std::int32_t y);

// CountRegion and InterpolateRegion for CountsPlane geometries.
void CountPlaneRegion(TileCounts& counts, ConstImageView region, std::int32_t x, std::int32_t y);
void InterpolatePlaneRegion(const Tables& tables, ImageView region, std::int32_t x, std::int32_t y);

// CIELAB of one colour as the lightness mode holds it: L* in 0..100 and the chroma terms
// fx - fy = a* / 500 and fy - fz = b* / 200. Grey colours have both terms exactly 0.
struct Lab {
    float L, da, db;
};

// Samples are 0..255 (std::uint8_t) or 0..65535 (std::uint16_t), red, green, blue.
template <class T>
Lab ToLab(T r, T g, T b);
// The histogram level of L*: L* top / 100 to the nearest, ties to even, top 255 or 65535.
template <class T>
T LightnessLevel(float L);
// The colour of lab, its chroma terms scaled down together (L* and hue kept) as far as it
// takes to lie in sRGB, each sample rounded to the nearest.
template <class T>
void FromLab(Lab lab, T rgb[3]);

}  // namespace histeq::engine
