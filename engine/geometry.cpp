// Tile sizes made even, padded sizes, margins and the clip count shared by every histogram, and
// the method presets over the parameters.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/histeq.h"
#include "engine/mirror.h"
#include "engine/region.h"
#include "engine/transfer.h"

namespace histeq {
inline namespace HISTEQ_ABI {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

std::string Describe(const std::string& field, const std::string& rule, double value) {
    std::ostringstream out;
    out << field << " " << rule << " (got " << value << ")";
    return out.str();
}

[[noreturn]] void Reject(Setting setting, const char* name, double value, const char* rule) {
    throw SettingError(setting, name, rule, value);
}

// The picture's layout, which is no setting.
[[noreturn]] void RejectLayout(const char* name, double value, const char* rule) {
    throw std::invalid_argument(Describe(name, rule, value));
}

// Ceiling of size / tiles, with the quotient rounded to single precision first, made even.
// Beyond 2^24 that rounding can fall short of the picture (33,554,434 / 1 gives 33,554,432):
// then the next even size that covers it, so the margins never go negative.
std::int32_t EvenTileSize(std::int32_t size, std::int32_t tiles, const char* name,
                          const char* across) {
    // (the quotient may round up to 2^31, beyond the 32-bit ceiling)
    auto t = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(static_cast<float>(static_cast<double>(size) / tiles))));
    if (t * tiles < size) t = (static_cast<std::int64_t>(size) + tiles - 1) / tiles;
    if (t % 2 != 0) ++t;
    if (t * tiles > kInt32Max) Reject(Setting::kTiles, name, tiles, across);
    return static_cast<std::int32_t>(t);
}

// The first and last tile along an axis (of `tile` positions each) that show pixels from..to-1.
std::pair<std::int32_t, std::int32_t> TilesShowing(std::int32_t size, std::int32_t before,
                                                   std::int32_t padded, std::int32_t tile,
                                                   std::int32_t from, std::int32_t to) {
    const engine::AxisMap m(size, before, padded, from, to);
    std::int32_t first = m.directFrom / tile, last = (m.directTo - 1) / tile;
    for (const auto& [P, k] : m.mirrored) {
        first = std::min(first, P / tile);
        last = std::max(last, P / tile);
    }
    return {first, last};
}

}  // namespace

SettingError::SettingError(Setting setting, const std::string& field, const std::string& rule,
                           double value)
    : std::invalid_argument(Describe(field, rule, value)), setting_(setting), rule_(rule) {}

const Method* FindMethod(std::string_view name) {
    for (const Method& m : kMethods)
        if (m.name == name) return &m;
    return nullptr;
}

Params WithMethod(Params p, const Method& m) {
    if (m.oneTile) p.TileX = p.TileY = 1;
    if (m.noClip) p.CutLimit = 1.0;
    return p;
}

Geometry ComputeGeometry(std::int32_t width, std::int32_t height, std::int32_t channels,
                         const Params& p, std::int32_t depth) {
    if (width < 1 || height < 1)
        throw std::invalid_argument("a picture of " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels has no tiles");
    if (channels != 1 && channels != 3 && channels != 4)
        RejectLayout("channels", channels, "must be 1 (grey), 3 (colour) or 4 (colour and alpha)");
    if (depth != 8 && depth != 16) RejectLayout("depth", depth, "must be 8 or 16 bits per sample");
    if (p.TileX < 1) Reject(Setting::kTiles, "TileX", p.TileX, "must be at least 1");
    if (p.TileY < 1) Reject(Setting::kTiles, "TileY", p.TileY, "must be at least 1");
    if (static_cast<std::int64_t>(p.TileX) * p.TileY > kInt32Max)
        Reject(Setting::kTiles, "TileX", p.TileX,
               "times TileY gives more tiles than a 32-bit count holds");
    if (!(p.CutLimit >= 0.0))
        Reject(Setting::kCutLimit, "CutLimit", p.CutLimit, "must be a number not below 0");
    if (p.Channels < ChannelMode::kCombined || p.Channels > ChannelMode::kLightness)
        Reject(Setting::kChannels, "Channels", static_cast<double>(p.Channels),
               "must be combined (0), separate (1), value (2) or lightness (3)");
    if (p.Distri < kUniform || p.Distri > kRayleigh)
        Reject(Setting::kDistri, "Distri", p.Distri,
               "must be uniform (0), exponential (1) or Rayleigh (2)");
    if ((p.Distri == kExponential || p.Distri == kRayleigh) && !(p.Alpha > 0.0))
        Reject(Setting::kAlpha, "Alpha", p.Alpha,
               "must be above 0 for the exponential and Rayleigh targets");

    Geometry g;
    g.width = width;
    g.height = height;
    g.channels = channels;
    g.depth = depth;
    // value and lightness count one sample per pixel, of a plane made from the colours
    const bool plane = p.Channels == ChannelMode::kValue || p.Channels == ChannelMode::kLightness;
    g.colours = channels == 1 || plane ? 1 : 3;
    g.tilesX = p.TileX;
    g.tilesY = p.TileY;
    g.tileWidth = EvenTileSize(width, p.TileX, "TileX", "gives a padded picture wider than 2^31");
    g.tileHeight =
        EvenTileSize(height, p.TileY, "TileY", "gives a padded picture taller than 2^31");
    g.paddedWidth = p.TileX * g.tileWidth;
    g.paddedHeight = p.TileY * g.tileHeight;
    g.marginLeft = (g.paddedWidth - width) / 2;
    g.marginRight = g.paddedWidth - width - g.marginLeft;
    g.marginTop = (g.paddedHeight - height) / 2;
    g.marginBottom = g.paddedHeight - height - g.marginTop;

    const bool separate = p.Channels == ChannelMode::kSeparate;
    g.histogramsPerTile = separate ? g.colours : 1;
    g.samples = static_cast<std::int64_t>(g.tileWidth) * g.tileHeight * (separate ? 1 : g.colours);
    if (g.samples > kMaxTileSamples)
        Reject(Setting::kTiles, "TileX", p.TileX,
               "gives tiles of more than 274877906944 samples (2^38)");
    if (g.TableSize() > static_cast<std::int64_t>(PTRDIFF_MAX / sizeof(std::int64_t)))
        Reject(Setting::kTiles, "TileX", p.TileX, "gives a table too large for this machine");

    // A = ceil(S / 256) through single precision (below 2^31 as S is below 2^39); R = CutLimit x
    // (S - A), ties to even. The limit must fit the counts' integers: 32-bit ones unless the
    // tiles need 64.
    const std::int64_t average = engine::CeilSingle(static_cast<float>(g.samples / 256.0));
    const double r = std::nearbyint(p.CutLimit * static_cast<double>(g.samples - average));
    const double countMax = g.samples > kInt32Max ? 0x1p62 : static_cast<double>(kInt32Max);
    if (!(r + average <= countMax))
        Reject(Setting::kCutLimit, "CutLimit", p.CutLimit,
               "gives a clip limit beyond the range of the counts");
    g.clipCount = average + static_cast<std::int64_t>(r);
    return g;
}

TileRect RegionTiles(const Geometry& g, std::int32_t x, std::int32_t y, std::int32_t width,
                     std::int32_t height) {
    engine::CheckPlacement(g, x, y, width, height);
    const auto [left, right] =
        TilesShowing(g.width, g.marginLeft, g.paddedWidth, g.tileWidth, x, x + width);
    const auto [top, bottom] =
        TilesShowing(g.height, g.marginTop, g.paddedHeight, g.tileHeight, y, y + height);
    return {left, top, right - left + 1, bottom - top + 1};
}

}  // namespace HISTEQ_ABI
}  // namespace histeq
