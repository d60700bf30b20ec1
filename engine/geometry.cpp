// Tile sizes made even, padded sizes, margins and the clip count shared by every histogram, and
// the method presets over the parameters.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/grid.h"
#include "engine/histeq.h"
#include "engine/mirror.h"
#include "engine/region.h"
#include "engine/transfer.h"

namespace histeq {
inline namespace HISTEQ_ABI {
namespace {

// Held in 64 bits so that products of two 32-bit sizes can be compared against it without
// overflowing.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Builds the message "field rule (got value)", for example "TileX must be at least 1 (got 0)".
std::string Describe(const std::string& field, const std::string& rule, double value) {
    std::ostringstream out;
    out << field << " " << rule << " (got " << value << ")";
    return out.str();
}

// Tags the error with the setting it blames, so that a front end can name it in its own terms.
// Being noreturn, callers need no return or else after it.
[[noreturn]] void Reject(Setting setting, const char* name, double value, const char* rule) {
    throw SettingError(setting, name, rule, value);
}

// The picture's layout, which is no setting.
[[noreturn]] void RejectLayout(const char* name, double value, const char* rule) {
    throw std::invalid_argument(Describe(name, rule, value));
}

// Shared by pictures and volumes. Alpha is checked only for the exponential and Rayleigh targets;
// the uniform target ignores it.
void CheckTarget(std::int32_t distri, double alpha) {
    if (distri < kUniform || distri > kRayleigh)
        Reject(Setting::kDistri, "Distri", distri,
               "must be uniform (0), exponential (1) or Rayleigh (2)");
    // Written as !(alpha > 0.0), so a NaN alpha is refused as well as zero and negatives.
    if ((distri == kExponential || distri == kRayleigh) && !(alpha > 0.0))
        Reject(Setting::kAlpha, "Alpha", alpha,
               "must be above 0 for the exponential and Rayleigh targets");
}

}  // namespace

}  // namespace HISTEQ_ABI

namespace engine {
namespace {

// Ceiling of size / tiles, with the quotient rounded to single precision first, made even.
// Beyond 2^24 that rounding can fall short of the picture (33,554,434 / 1 gives 33,554,432):
// then the next even size that covers it, so the margins never go negative.
std::int32_t EvenTileSize(std::int32_t size, std::int32_t tiles, const char* name,
                          const char* across) {
    // (the quotient may round up to 2^31, beyond the 32-bit ceiling)
    auto t = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(static_cast<float>(static_cast<double>(size) / tiles))));
    // Falls back to the exact integer ceiling when the rounded quotient does not cover the axis.
    // For 33,554,434 positions on 1 tile the quotient rounds to 33,554,432, and this gives
    // 33,554,434.
    if (t * tiles < size) t = (static_cast<std::int64_t>(size) + tiles - 1) / tiles;
    // Tiles are made even. For 100 positions on 8 tiles, 12.5 rounds up to 13, then becomes 14, so
    // the padded axis is 112.
    if (t % 2 != 0) ++t;
    // Both t and the product are 64-bit, so a padded axis past 2^31 - 1 is caught here instead of
    // wrapping. The tile count is reported as the offending value.
    if (t * tiles > kInt32Max) Reject(Setting::kTiles, name, tiles, across);
    return static_cast<std::int32_t>(t);
}

// The first and last tile along an axis (of `tile` positions each) that show pixels from..to-1.
std::pair<std::int32_t, std::int32_t> TilesShowing(std::int32_t size, std::int32_t before,
                                                   std::int32_t padded, std::int32_t tile,
                                                   std::int32_t from, std::int32_t to) {
    // The first and last tile start at the tiles of the first and last directly placed positions.
    // Each mirrored position P then widens that span to its own tile.
    const engine::AxisMap m(size, before, padded, from, to);
    std::int32_t first = m.directFrom / tile, last = (m.directTo - 1) / tile;
    for (const auto& [P, k] : m.mirrored) {
        first = std::min(first, P / tile);
        last = std::max(last, P / tile);
    }
    return {first, last};
}

}  // namespace

// The padding is split with the smaller half in front. For 101 positions on 8 tiles: tile 14,
// padded 112, 11 extra positions, so before 5 and after 6.
AxisGrid GridAlong(std::int32_t size, std::int32_t tiles, const char* name, const char* across) {
    AxisGrid a;
    a.tile = EvenTileSize(size, tiles, name, across);
    a.padded = tiles * a.tile;
    a.before = (a.padded - size) / 2;
    a.after = a.padded - size - a.before;
    return a;
}

// A = ceil(S / 256) through single precision (below 2^31 as S is below 2^39); R = CutLimit x
// (S - A), ties to even. The limit must fit the counts' integers: 32-bit ones unless the
// tiles need 64.
std::int64_t ClipCountFor(std::int64_t samples, double cut) {
    // The average bin A is the ceiling of S / 256 taken through single precision, and R is rounded
    // to the nearest. For a 14 x 14 colour tile in combined mode, S = 588: A = ceil(2.296875) = 3,
    // and a cut of 0.01 gives R = nearbyint(5.85) = 6, so the limit is 9.
    const std::int64_t average = CeilSingle(static_cast<float>(samples / 256.0));
    const double r = std::nearbyint(cut * static_cast<double>(samples - average));
    // Narrow tiles are bounded by the 32-bit maximum and wide ones by 2^62, following the same
    // threshold the counts use to pick their width.
    const double countMax = samples > kInt32Max ? 0x1p62 : static_cast<double>(kInt32Max);
    // The negated comparison also refuses a limit that came out infinite or NaN.
    if (!(r + average <= countMax))
        Reject(Setting::kCutLimit, "CutLimit", cut,
               "gives a clip limit beyond the range of the counts");
    return average + static_cast<std::int64_t>(r);
}

}  // namespace engine

inline namespace HISTEQ_ABI {

// For kRange the rule already carries the bounds in brackets, so the value is not appended. A
// typical message is "range [5, 5] must have its low bound below its high one".
SettingError::SettingError(Setting setting, const std::string& field, const std::string& rule,
                           double value)
    : std::invalid_argument(setting == Setting::kRange ? field + " " + rule  // states its bounds
                                                       : Describe(field, rule, value)),
      setting_(setting),
      rule_(rule) {}

// Looks for an exact, case-sensitive match on the preset names in table order; returns null when
// no name matches.
const Method* FindMethod(std::string_view name) {
    for (const Method& m : kMethods)
        if (m.name == name) return &m;
    return nullptr;
}

// p is taken by value and returned changed. "he" forces both one tile and CutLimit 1; "clahe"
// leaves p as given.
Params WithMethod(Params p, const Method& m) {
    if (m.oneTile) p.TileX = p.TileY = 1;
    if (m.noClip) p.CutLimit = 1.0;
    return p;
}

// Only these five type combinations are accepted. Both float widths share [0, 1]; any other depth
// and format pair, such as 8-bit signed, throws.
SampleRange TypeRange(std::int32_t depth, SampleFormat format) {
    if (format == SampleFormat::kUnsigned && depth == 8) return {0, 255};
    if (format == SampleFormat::kUnsigned && depth == 16) return {0, 65535};
    if (format == SampleFormat::kSigned && depth == 16) return {-32768, 32767};
    if (format == SampleFormat::kFloat && (depth == 32 || depth == 64)) return {0, 1};
    throw std::invalid_argument(
        engine::SampleTypeName(depth, format) + " samples (format " +
        std::to_string(static_cast<int>(format)) +
        "), are not taken: 8- or 16-bit unsigned, 16-bit signed, 32- or 64-bit floating point");
}

// The checks run in order: finite bounds, lo below hi, the floating-point span, then whole numbers
// within the type. Because every integer type's range spans at most 65535, staying within the type
// keeps N in 1..65535.
void CheckRange(SampleRange range, std::int32_t depth, SampleFormat format) {
    const SampleRange type = TypeRange(depth, format);
    const auto refuse = [&](double value, const std::string& rule) {
        std::ostringstream bounds;
        bounds << "[" << range.lo << ", " << range.hi << "] " << rule;
        throw SettingError(Setting::kRange, "range", bounds.str(), value);
    };
    if (!std::isfinite(range.lo)) refuse(range.lo, "must have a finite low bound");
    if (!std::isfinite(range.hi)) refuse(range.hi, "must have a finite high bound");
    if (!(range.lo < range.hi)) refuse(range.lo, "must have its low bound below its high one");
    if (format == SampleFormat::kFloat) {
        // A level is computed as 255 (V - lo) / (hi - lo), so 255 times the span must stay finite.
        // For example, [-1e306, 1e306] is refused.
        if (!std::isfinite(255 * (range.hi - range.lo)))
            refuse(range.hi, "must span at most 7.05e+305");
        return;
    }
    if (range.lo != std::floor(range.lo)) refuse(range.lo, "must have whole-number bounds");
    if (range.hi != std::floor(range.hi)) refuse(range.hi, "must have whole-number bounds");
    if (range.lo < type.lo) refuse(range.lo, "must lie within the samples' type");
    if (range.hi > type.hi) refuse(range.hi, "must lie within the samples' type");
}

// With no finite sample, the type's own range is used. With distinct extremes, those extremes are
// used. A single value gets the narrowest range around it.
SampleRange ExtentRange(const SampleExtent& extent, std::int32_t depth, SampleFormat format) {
    const SampleRange type = TypeRange(depth, format);
    if (extent.Empty()) return type;
    // A float64 picture whose extremes are too far apart for 255 times the span is refused below
    // rather than given a range CheckRange would reject.
    if (extent.lo < extent.hi) {
        // a float64 picture's extremes may lie a span too far apart for the arithmetic
        if (format != SampleFormat::kFloat || std::isfinite(255 * (extent.hi - extent.lo)))
            return {extent.lo, extent.hi};
        throw SettingError(Setting::kRange, "range",
                           "of the picture's own samples spans more than 7.05e+305", extent.hi);
    }
    const double v = extent.lo;
    // Integer samples take [v, v + 1] unless v + 1 leaves the type. An 8-bit picture of all 7s
    // gets [7, 8]; one of all 255s gets [254, 255].
    if (format != SampleFormat::kFloat)
        return v + 1 <= type.hi ? SampleRange{v, v + 1} : SampleRange{v - 1, v};
    // where v + 1 rounds back to v, or overflows, the next double either side
    if (const double up = v + 1; up > v && std::isfinite(up)) return {v, up};
    if (const double up = std::nextafter(v, 1.0 / 0.0); std::isfinite(up)) return {v, up};
    return {std::nextafter(v, -1.0 / 0.0), v};
}

Geometry ComputeGeometry(std::int32_t width, std::int32_t height, std::int32_t channels,
                         const Params& p, std::int32_t depth, SampleFormat format) {
    return ComputeGeometry(width, height, channels, p, depth, format, TypeRange(depth, format));
}

// Validation comes first: size, layout, sample type and range, lightness, tiles, cut limit,
// channel mode, target. A bad picture therefore throws before any geometry is derived.
Geometry ComputeGeometry(std::int32_t width, std::int32_t height, std::int32_t channels,
                         const Params& p, std::int32_t depth, SampleFormat format,
                         SampleRange range) {
    if (width < 1 || height < 1)
        throw std::invalid_argument("a picture of " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels has no tiles");
    if (channels != 1 && channels != 3 && channels != 4)
        RejectLayout("channels", channels, "must be 1 (grey), 3 (colour) or 4 (colour and alpha)");
    const SampleRange type = TypeRange(depth, format);
    CheckRange(range, depth, format);
    // CIELAB is defined on the colours of full-range unsigned samples
    if (p.Channels == ChannelMode::kLightness && channels > 1 &&
        (format != SampleFormat::kUnsigned || depth > 16 || !(range == type)))
        Reject(Setting::kChannels, "Channels", static_cast<double>(p.Channels),
               "lightness (3) takes colours of full-range 8- or 16-bit unsigned samples only");
    if (p.TileX < 1) Reject(Setting::kTiles, "TileX", p.TileX, "must be at least 1");
    if (p.TileY < 1) Reject(Setting::kTiles, "TileY", p.TileY, "must be at least 1");
    // The product is taken in 64 bits so that Tiles(), which multiplies in 32 bits, cannot
    // overflow later.
    if (static_cast<std::int64_t>(p.TileX) * p.TileY > kInt32Max)
        Reject(Setting::kTiles, "TileX", p.TileX,
               "times TileY gives more tiles than a 32-bit count holds");
    // The negated comparison refuses NaN along with negative fractions.
    if (!(p.CutLimit >= 0.0))
        Reject(Setting::kCutLimit, "CutLimit", p.CutLimit, "must be a number not below 0");
    if (p.Channels < ChannelMode::kCombined || p.Channels > ChannelMode::kLightness)
        Reject(Setting::kChannels, "Channels", static_cast<double>(p.Channels),
               "must be combined (0), separate (1), value (2) or lightness (3)");
    CheckTarget(p.Distri, p.Alpha);

    Geometry g;
    g.width = width;
    g.height = height;
    g.channels = channels;
    g.depth = depth;
    g.format = format;
    g.range = range;
    // value and lightness count one sample per pixel, of a plane made from the colours
    const bool plane = p.Channels == ChannelMode::kValue || p.Channels == ChannelMode::kLightness;
    // Grey pictures, and the value and lightness planes, count one sample per pixel; combined and
    // separate colour count three.
    g.colours = channels == 1 || plane ? 1 : 3;
    g.tilesX = p.TileX;
    g.tilesY = p.TileY;
    const engine::AxisGrid across =
        engine::GridAlong(width, p.TileX, "TileX", "gives a padded picture wider than 2^31");
    const engine::AxisGrid down =
        engine::GridAlong(height, p.TileY, "TileY", "gives a padded picture taller than 2^31");
    g.tileWidth = across.tile;
    g.tileHeight = down.tile;
    g.paddedWidth = across.padded;
    g.paddedHeight = down.padded;
    g.marginLeft = across.before;
    g.marginRight = across.after;
    g.marginTop = down.before;
    g.marginBottom = down.after;
    const bool separate = p.Channels == ChannelMode::kSeparate;
    g.histogramsPerTile = separate ? g.colours : 1;
    // Separate mode has one histogram per colour, each counting a pixel once. Combined mode pools
    // all colours. A 14 x 14 colour tile counts 196 per histogram in separate mode and 588 in
    // combined mode.
    g.samples = static_cast<std::int64_t>(g.tileWidth) * g.tileHeight * (separate ? 1 : g.colours);
    if (g.samples > kMaxTileSamples)
        Reject(Setting::kTiles, "TileX", p.TileX,
               "gives tiles of more than 274877906944 samples (2^38)");
    // The whole table must be addressable as 64-bit entries on this machine.
    if (g.TableSize() > static_cast<std::int64_t>(PTRDIFF_MAX / sizeof(std::int64_t)))
        Reject(Setting::kTiles, "TileX", p.TileX, "gives a table too large for this machine");

    // Computed last, from the validated samples and CutLimit, since ClipCountFor itself can still
    // throw.
    g.clipCount = engine::ClipCountFor(g.samples, p.CutLimit);
    return g;
}

VolumeGeometry ComputeVolumeGeometry(std::int32_t width, std::int32_t height, std::int32_t slices,
                                     const VolumeParams& p, std::int32_t depth,
                                     SampleFormat format) {
    return ComputeVolumeGeometry(width, height, slices, p, depth, format, TypeRange(depth, format));
}

VolumeGeometry ComputeVolumeGeometry(std::int32_t width, std::int32_t height, std::int32_t slices,
                                     const VolumeParams& p, std::int32_t depth, SampleFormat format,
                                     SampleRange range) {
    if (width < 1 || height < 1 || slices < 1)
        throw std::invalid_argument("a volume of " + std::to_string(width) + " x " +
                                    std::to_string(height) + " x " + std::to_string(slices) +
                                    " voxels has no tiles");
    CheckRange(range, depth, format);
    // a volume's tile holds a voxel of the volume on every axis: no tile of mirror images only
    const struct {
        const char* name;
        std::int32_t tiles, size;
        const char* extent;
    } axes[] = {{"TileX", p.TileX, width, "columns"},
                {"TileY", p.TileY, height, "rows"},
                {"TileZ", p.TileZ, slices, "slices"}};
    for (const auto& a : axes) {
        if (a.tiles < kTileRange.min || a.tiles > kTileRange.max)
            Reject(Setting::kTiles, a.name, a.tiles, "must be 1 to 50");
        // More tiles than voxels on an axis is refused, so every tile holds at least one real
        // voxel.
        if (a.tiles > a.size)
            Reject(
                Setting::kTiles, a.name, a.tiles,
                ("is more than the volume's " + std::to_string(a.size) + " " + a.extent).c_str());
    }
    if (!(p.CutLimit >= 0.0))
        Reject(Setting::kCutLimit, "CutLimit", p.CutLimit, "must be a number not below 0");
    CheckTarget(p.Distri, p.Alpha);

    VolumeGeometry g;
    g.width = width;
    g.height = height;
    g.slices = slices;
    g.depth = depth;
    g.format = format;
    g.range = range;
    g.tilesX = p.TileX;
    g.tilesY = p.TileY;
    g.tilesZ = p.TileZ;
    const engine::AxisGrid across =
        engine::GridAlong(width, p.TileX, "TileX", "gives a padded volume wider than 2^31");
    const engine::AxisGrid down =
        engine::GridAlong(height, p.TileY, "TileY", "gives a padded volume taller than 2^31");
    const engine::AxisGrid deep =
        engine::GridAlong(slices, p.TileZ, "TileZ", "gives a padded volume deeper than 2^31");
    g.tileWidth = across.tile;
    g.tileHeight = down.tile;
    g.tileSlices = deep.tile;
    g.paddedWidth = across.padded;
    g.paddedHeight = down.padded;
    g.paddedSlices = deep.padded;
    g.marginLeft = across.before;
    g.marginRight = across.after;
    g.marginTop = down.before;
    g.marginBottom = down.after;
    g.marginFront = deep.before;
    g.marginBack = deep.after;
    // Computed in double because three 32-bit sizes can multiply past the int64 range. The
    // comparison against 2^38 still holds there.
    const double samples = static_cast<double>(g.tileWidth) * g.tileHeight * g.tileSlices;
    if (samples > static_cast<double>(kMaxTileSamples))
        Reject(Setting::kTiles, "TileX", p.TileX,
               "gives tiles of more than 274877906944 samples (2^38)");
    // Exact here, since the value is a whole number no larger than 2^38.
    g.samples = static_cast<std::int64_t>(samples);
    g.clipCount = engine::ClipCountFor(g.samples, p.CutLimit);
    return g;
}

// The placement is checked first, so each axis only has to map a region that lies on the picture.
TileRect RegionTiles(const Geometry& g, std::int32_t x, std::int32_t y, std::int32_t width,
                     std::int32_t height) {
    engine::CheckPlacement(g, x, y, width, height);
    const auto [left, right] =
        engine::TilesShowing(g.width, g.marginLeft, g.paddedWidth, g.tileWidth, x, x + width);
    const auto [top, bottom] =
        engine::TilesShowing(g.height, g.marginTop, g.paddedHeight, g.tileHeight, y, y + height);
    // The first and last tiles are inclusive, so the extent is the difference plus one. Tiles 2..4
    // give 3 columns.
    return {left, top, right - left + 1, bottom - top + 1};
}

}  // namespace HISTEQ_ABI
}  // namespace histeq
