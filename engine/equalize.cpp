// The equalization entry: geometry, every tile's mapping, then the interpolation, in place. For
// sizes that are not whole tiles the histograms are counted over a mirrored view of the image
// and only the image's own pixels are interpolated, which gives the bytes that equalizing a
// mirrored, padded copy and copying its middle back would give, without the copy.
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/geometry.h"
#include "engine/padded_view.h"
#include "engine/tile_tables.h"
#include "image/cimage.h"

namespace histeq {

std::int32_t Cimage::AdaptHistEqualize(std::int32_t TileX, std::int32_t TileY, double CutLimit,
                                       bool SeparateChannel, std::int32_t Distri, double Alpha) {
    const std::uint32_t t0 = platform::GetTickCount();
    if (width_ < 1 || height_ < 1) return 0;
    const engine::Params p{TileX, TileY, CutLimit, SeparateChannel, Distri, Alpha};
    const engine::Geometry g = engine::ComputeGeometry(width_, height_, p);

    std::vector<std::int32_t> hist;
    try {
        hist.resize(static_cast<std::size_t>(g.TableSize(p)));
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("cannot allocate the histogram table of " +
                                 std::to_string(g.TableSize(p)) + " entries");
    }
    const int threads = engine::ThreadsFor(static_cast<std::int64_t>(width_) * height_);
    std::uint8_t* pixels = ImageData().data();
    const engine::PaddedView view(pixels, stride_, g);
    engine::BuildTileMappings(view, p, hist, threads);
    engine::InterpolateImage(pixels, stride_, g, p, hist, threads);
    // the tick difference wraps modulo 2^32, like the counter itself
    return static_cast<std::int32_t>(platform::GetTickCount() - t0);
}

}  // namespace histeq
