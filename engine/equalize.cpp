// The equalization entry: geometry, then either the two passes in place or the border extension,
// which equalizes a mirrored, tile-aligned copy and copies its middle back.
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/border.h"
#include "engine/geometry.h"
#include "engine/tile_tables.h"
#include "image/cimage.h"

namespace histeq {
namespace {

using engine::Geometry;
using engine::Params;

void EqualizeInPlace(Cimage& image, const Geometry& g, const Params& p) {
    std::vector<std::int32_t> hist;
    try {
        hist.assign(static_cast<std::size_t>(g.TableSize(p)), 0);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("cannot allocate the histogram table of " +
                                 std::to_string(g.TableSize(p)) + " entries");
    }
    std::uint8_t* pixels = image.ImageData().data();
    engine::BuildTileMappings(pixels, image.Stride(), g, p, hist);
    engine::InterpolateTiles(pixels, image.Stride(), g, p, hist);
}

void EqualizeWithBorder(Cimage& image, const Geometry& g, const Params& p) {
    Cimage temp;
    if (!temp.CreateNewImage(g.paddedWidth, g.paddedHeight))
        throw std::runtime_error("cannot create the " + std::to_string(g.paddedWidth) + " x " +
                                 std::to_string(g.paddedHeight) +
                                 " image for the border extension");
    engine::ExtendBorder(image, temp, g);
    temp.AdaptHistEqualize(p.TileX, p.TileY, p.CutLimit, p.SeparateChannel, p.Distri, p.Alpha);
    platform::BitBlt(image.hdc(), 0, 0, g.width, g.height, temp.hdc(), g.marginLeft, g.marginTop,
                     platform::SRCCOPY);
}

}  // namespace

std::int32_t Cimage::AdaptHistEqualize(std::int32_t TileX, std::int32_t TileY, double CutLimit,
                                       bool SeparateChannel, std::int32_t Distri, double Alpha) {
    const std::uint32_t t0 = platform::GetTickCount();
    if (width_ < 1 || height_ < 1) return 0;
    const Params p{TileX, TileY, CutLimit, SeparateChannel, Distri, Alpha};
    const Geometry g = engine::ComputeGeometry(width_, height_, p);
    if (g.NeedsBorder())
        EqualizeWithBorder(*this, g, p);
    else
        EqualizeInPlace(*this, g, p);
    // the tick difference wraps modulo 2^32, like the counter itself
    return static_cast<std::int32_t>(platform::GetTickCount() - t0);
}

}  // namespace histeq
