// The histogram pass: each tile counted into partial histograms, merged, clipped and mapped.
#include "engine/tile_tables.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/engine.h"
#include "engine/threads.h"
#include "engine/transfer.h"

namespace histeq::engine {
namespace {

// Twelve partial histograms, channel k of pixel i in part[3 (i mod 4) + k]: equal values in
// nearby pixels then land in different tables, so an increment seldom waits for the store of
// the one before.
constexpr int kParities = 4;
using Partials = std::array<std::array<std::uint32_t, 256>, 3 * kParities>;

void CountRun(const std::uint8_t* px, std::int32_t pixels, Partials& part) {
    std::int32_t i = 0;
    for (; i + kParities <= pixels; i += kParities, px += 3 * kParities)
        for (int b = 0; b < 3 * kParities; ++b) ++part[b][px[b]];
    for (int b = 0; i < pixels; ++i, b += 3) {
        ++part[b][px[0]];
        ++part[b + 1][px[1]];
        ++part[b + 2][px[2]];
        px += 3;
    }
}

void CountTile(const PaddedView& view, std::int32_t r, std::int32_t c, Partials& part) {
    const Geometry& g = view.geometry();
    const std::int32_t x0 = c * g.tileWidth, x1 = x0 + g.tileWidth;
    // the part of the tile's columns that lies on the image is one contiguous run per row
    const std::int32_t in0 = std::clamp(x0, g.marginLeft, g.marginLeft + g.width);
    const std::int32_t in1 = std::clamp(x1, g.marginLeft, g.marginLeft + g.width);
    for (std::int32_t Y = r * g.tileHeight; Y < (r + 1) * g.tileHeight; ++Y) {
        const std::uint8_t* row = view.Row(Y);
        if (in1 > in0) CountRun(row + 3 * (in0 - g.marginLeft), in1 - in0, part);
        for (std::int32_t X = x0; X < std::min(in0, x1); ++X)
            CountRun(row + view.ColumnOffset(X), 1, part);
        for (std::int32_t X = std::max(in1, x0); X < x1; ++X)
            CountRun(row + view.ColumnOffset(X), 1, part);
    }
}

}  // namespace

void BuildTile(const PaddedView& view, const Params& p, std::int32_t t,
               std::span<std::int32_t> hist, std::span<std::int32_t> counts,
               std::span<std::int32_t> clipped) {
    const Geometry& g = view.geometry();
    Partials part{};
    CountTile(view, t / p.TileX, t % p.TileX, part);

    // merge: per channel, or all six into one
    const std::int32_t offset = t * 256 * g.histogramsPerTile;
    std::int32_t* h = hist.data() + offset;
    for (std::int32_t v = 0; v < 256; ++v) {
        std::uint32_t b = 0, gr = 0, rd = 0;
        for (int k = 0; k < 3 * kParities; k += 3) {
            b += part[k][v];
            gr += part[k + 1][v];
            rd += part[k + 2][v];
        }
        if (p.SeparateChannel) {
            h[v] = static_cast<std::int32_t>(b);
            h[256 + v] = static_cast<std::int32_t>(gr);
            h[512 + v] = static_cast<std::int32_t>(rd);
        } else {
            h[v] = static_cast<std::int32_t>(b + gr + rd);
        }
    }
    const std::size_t entries = 256 * static_cast<std::size_t>(g.histogramsPerTile);
    if (!counts.empty()) std::memcpy(counts.data() + offset, h, entries * sizeof(std::int32_t));
    for (std::int32_t k = 0; k < g.histogramsPerTile; ++k)
        ClipHistogram(hist, offset + 256 * k, g.clipLimit);
    if (!clipped.empty()) std::memcpy(clipped.data() + offset, h, entries * sizeof(std::int32_t));
    for (std::int32_t k = 0; k < g.histogramsPerTile; ++k)
        MapHistogram(hist, offset + 256 * k, p.Distri, p.Alpha);
}

void BuildTileMappings(const PaddedView& view, const Params& p, std::span<std::int32_t> hist,
                       int threads, std::span<std::int32_t> counts,
                       std::span<std::int32_t> clipped) {
    ParallelFor(p.TileX * p.TileY, threads,
                [&](std::int32_t t) { BuildTile(view, p, t, hist, counts, clipped); });
}

int ThreadsFor(std::int64_t pixels) {
    // below about 256 x 256 pixels a wake-up of the workers (tens of microseconds on a busy
    // machine) is not paid back
    constexpr std::int64_t kMinPixelsForThreads = 1 << 16;
    return pixels < kMinPixelsForThreads ? 1 : ThreadCount();
}

TileTables ComputeTileTables(const std::uint8_t* pixels, std::int32_t stride, std::int32_t width,
                             std::int32_t height, const Params& p) {
    TileTables out;
    out.geometry = ComputeGeometry(width, height, p);
    const auto size = static_cast<std::size_t>(out.geometry.TableSize(p));
    out.counts.resize(size);
    out.clipped.resize(size);
    out.mappings.resize(size);
    const PaddedView view(pixels, stride, out.geometry);
    BuildTileMappings(view, p, out.mappings, ThreadsFor(static_cast<std::int64_t>(width) * height),
                      out.counts, out.clipped);
    return out;
}

}  // namespace histeq::engine
