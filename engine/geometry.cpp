// Tile sizes made even, padded sizes, margins and the clip limit shared by every histogram.
#include "engine/geometry.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/transfer.h"

namespace histeq::engine {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void Reject(const char* name, double value, const char* rule) {
    std::ostringstream out;
    out << name << " " << rule << " (got " << value << ")";
    throw std::invalid_argument(out.str());
}

// Ceiling of size / tiles, with the quotient rounded to single precision first, made even.
std::int32_t EvenTileSize(std::int32_t size, std::int32_t tiles, const char* name) {
    const float quotient = static_cast<float>(static_cast<double>(size) / tiles);
    std::int64_t t = CeilSingle(quotient);
    if (t % 2 != 0) ++t;
    if (t * tiles > kInt32Max) Reject(name, tiles, "gives a padded image beyond the 32-bit range");
    return static_cast<std::int32_t>(t);
}

}  // namespace

Geometry ComputeGeometry(std::int32_t width, std::int32_t height, const Params& p) {
    if (p.TileX < 1) Reject("TileX", p.TileX, "must be at least 1");
    if (p.TileY < 1) Reject("TileY", p.TileY, "must be at least 1");
    if (!(p.CutLimit >= 0.0)) Reject("CutLimit", p.CutLimit, "must be a number not below 0");
    if ((p.Distri == kExponential || p.Distri == kRayleigh) && !(p.Alpha > 0.0))
        Reject("Alpha", p.Alpha, "must be above 0 for the exponential and Rayleigh targets");

    Geometry g;
    g.width = width;
    g.height = height;
    g.tileWidth = EvenTileSize(width, p.TileX, "TileX");
    g.tileHeight = EvenTileSize(height, p.TileY, "TileY");
    g.paddedWidth = p.TileX * g.tileWidth;
    g.paddedHeight = p.TileY * g.tileHeight;
    g.marginLeft = (g.paddedWidth - width) / 2;
    g.marginRight = g.paddedWidth - width - g.marginLeft;
    g.marginTop = (g.paddedHeight - height) / 2;
    g.marginBottom = g.paddedHeight - height - g.marginTop;

    g.histogramsPerTile = p.SeparateChannel ? 3 : 1;
    const std::int64_t samples =
        static_cast<std::int64_t>(g.tileWidth) * g.tileHeight * (p.SeparateChannel ? 1 : 3);
    if (samples > kInt32Max) Reject("TileX", p.TileX, "gives tiles too large to count");
    g.samples = static_cast<std::int32_t>(samples);

    // A = ceil(S / 256) through single precision; R = CutLimit x (S - A), ties to even
    const std::int32_t average = CeilSingle(static_cast<float>(samples / 256.0));
    const double r = std::nearbyint(p.CutLimit * static_cast<double>(samples - average));
    if (!(r + average <= static_cast<double>(kInt32Max)))
        Reject("CutLimit", p.CutLimit, "gives a clip limit beyond the 32-bit range");
    g.clipLimit = average + static_cast<std::int32_t>(r);
    return g;
}

}  // namespace histeq::engine
