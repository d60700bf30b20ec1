// Clip limits and tile sizes as other libraries state them, turned into the engine's parameters.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <string>

#include "engine/histeq.h"
#include "engine/transfer.h"

namespace histeq {
inline namespace HISTEQ_ABI {
namespace {

// A whole count in full, however large.
std::string Whole(double x) {
    return std::to_string(static_cast<std::int64_t>(x));
}

std::string Text(double x) {
    std::ostringstream out;
    out << x;
    return out.str();
}

// Tile width of `tiles` tiles across a side of `size` pixels, as ComputeGeometry makes it.
std::int32_t TileWidth(std::int32_t size, std::int32_t tiles) {
    Params p;
    p.TileX = tiles;
    p.TileY = 1;
    return ComputeGeometry(size, 1, 1, p).tileWidth;
}

// The fewest tiles across `size` whose width is at most `width` (tile widths shrink as tiles are
// added, to 2 at ceil(size / 2) tiles); 0 if none is.
std::int32_t FirstAtMost(std::int32_t size, std::int32_t width) {
    std::int32_t lo = 1, hi = size / 2 + size % 2;
    if (TileWidth(size, hi) > width) return 0;
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (TileWidth(size, mid) <= width)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

}  // namespace

Library FindLibrary(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kLibraryNames); ++i)
        if (kLibraryNames[i] == name) return static_cast<Library>(i);
    throw std::invalid_argument("library \"" + std::string(name) +
                                "\" is none of opencv, skimage, matlab");
}

double CutLimitFrom(Library library, double limit, std::int32_t width, std::int32_t height,
                    std::int32_t channels, const Params& p) {
    const auto index = static_cast<std::size_t>(library);
    if (index >= std::size(kLibraryNames))
        throw std::invalid_argument("library " + std::to_string(index) + " is none of 0 to 2");
    const std::string name(kLibraryLimitNames[index]);
    auto refuse = [&](const std::string& rule) {
        throw SettingError(Setting::kCutLimit, name, rule, limit);
    };
    if (!std::isfinite(limit)) refuse("must be a finite number");

    // Only the grid and the channels shape the tiles; the other fields may be anything.
    Params grid;
    grid.TileX = p.TileX;
    grid.TileY = p.TileY;
    grid.Channels = p.Channels;
    const Geometry g = ComputeGeometry(width, height, channels, grid);
    const auto samples = static_cast<double>(g.samples);
    const double average = engine::CeilSingle(static_cast<float>(g.samples / 256.0));

    // The library's limit as a count of one of our histograms, and the library's value for a
    // count (to name the lowest that fits).
    double count = 0;
    double perCount = 1;
    auto countOf = [&](double value) {
        return std::max(
            1.0, std::trunc(library == Library::kOpenCV ? value * samples / 256 : value * samples));
    };
    switch (library) {
        case Library::kOpenCV:
            // c times the average of 256 bins, truncated, at least 1; c <= 0 never clips
            if (limit <= 0 || limit * samples / 256 >= samples) return 1.0;
            count = countOf(limit);
            perCount = 256 / samples;
            break;
        case Library::kScikitImage:
            // a share of the tile's samples, truncated, at least 1; 0 and 1 never clip
            if (limit <= 0 || limit >= 1) return 1.0;
            count = countOf(limit);
            perCount = 1 / samples;
            break;
        case Library::kMatlab:
            if (!(limit >= 0 && limit <= 1)) refuse("must be from 0 to 1");
            if (limit >= kCutLimitRange.min) return limit;
            refuse("is below our lowest limit, " + Text(kCutLimitRange.min) +
                   ", which has no lower equivalent");
    }
    const double spread = samples - average;
    const double cut = (count - average) / spread;
    if (cut >= 1) return 1.0;
    // the lowest count the front ends' range reaches, A + round(min (S - A))
    const double lowest = average + std::nearbyint(kCutLimitRange.min * spread);
    if (count < lowest) {
        std::string rule = "gives " + Whole(count) + " samples per level on tiles of " +
                           Whole(samples) + " samples, below our lowest limit, " + Whole(lowest);
        if (count < average) rule += " (" + Whole(average) + " is the average)";
        // the library's lowest value for it, to four significant digits as written
        const double x = lowest * perCount;
        const double unit = std::pow(10.0, std::floor(std::log10(x)) - 3);
        std::string text;
        for (double k = std::floor(x / unit);; ++k) {
            text = Text(k * unit);
            double value = 0;
            std::from_chars(text.data(), text.data() + text.size(), value);
            if (countOf(value) >= lowest) break;
        }
        refuse(rule + "; the lowest that fits here is " + text);
    }
    return std::max(cut, kCutLimitRange.min);  // the same count as the range's lowest
}

std::int32_t TilesForSize(std::int32_t size, std::int32_t tileSize) try {
    if (size < 1) throw std::invalid_argument("a side of " + std::to_string(size) + " pixels");
    if (tileSize < 1)
        throw SettingError(Setting::kTiles, "tile size", "must be at least 1 pixel", tileSize);
    // Tile widths fall as tiles are added: the nearest is the first width at most tileSize or
    // the last above it, each taken with the fewest tiles that give it.
    const std::int32_t below = FirstAtMost(size, tileSize);
    if (below == 1) return 1;
    const std::int32_t aboveTiles = below == 0 ? size / 2 + size % 2 : below - 1;
    const std::int32_t above = TileWidth(size, aboveTiles);
    const std::int32_t fewest = std::max(1, FirstAtMost(size, above));
    if (below == 0) return fewest;
    return above - tileSize <= tileSize - TileWidth(size, below) ? fewest : below;
} catch (const SettingError& e) {
    // a grid tried on a side near 2^31 pixels that the padded picture cannot hold
    if (e.setting() != Setting::kTiles) throw;
    throw SettingError(Setting::kTiles, "tile size", e.rule(), tileSize);
}

}  // namespace HISTEQ_ABI
}  // namespace histeq
