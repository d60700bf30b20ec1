// The histogram pass: each tile counted into partial histograms, merged, clipped and mapped.
#include "engine/tile_tables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/threads.h"
#include "engine/transfer.h"

namespace histeq::engine {
namespace {

// Twelve partial histograms, channel k of pixel i in part[3 (i mod 4) + k]: equal values in
// nearby pixels then land in different tables, so an increment seldom waits for the store of
// the one before (about 1.2x faster than six tables on the photograph). Small tiles use the
// first three only, as clearing and merging twelve would cost more than it saves.
constexpr int kParities = 4;
constexpr std::int64_t kMinPixelsForParities = 2048;
constexpr std::int32_t kPrefetchRows = 4;
using Partials = std::array<std::array<std::uint32_t, 256>, 3 * kParities>;

template <int kUsed>
void CountRun(const std::uint8_t* px, std::int32_t pixels, Partials& part) {
    std::int32_t i = 0;
    for (; i + kUsed <= pixels; i += kUsed, px += 3 * kUsed)
        for (int b = 0; b < 3 * kUsed; ++b) ++part[b][px[b]];
    for (int b = 0; i < pixels; ++i, b += 3) {
        ++part[b][px[0]];
        ++part[b + 1][px[1]];
        ++part[b + 2][px[2]];
        px += 3;
    }
}

// Counts rows y0..y1-1 of tile (r, c) of the view into out, its 256 x histogramsPerTile
// entries (blue, green, red in per-channel mode).
void CountTileRows(const PaddedView& view, const Params& p, std::int32_t t, std::int32_t y0,
                   std::int32_t y1, std::int32_t* out) {
    const Geometry& g = view.geometry();
    const std::int32_t r = t / p.TileX, c = t % p.TileX;
    const std::int32_t x0 = c * g.tileWidth, x1 = x0 + g.tileWidth;
    const bool large = static_cast<std::int64_t>(g.tileWidth) * (y1 - y0) >= kMinPixelsForParities;
    const int used = large ? kParities : 1;
    Partials part;
    for (int k = 0; k < 3 * used; ++k) part[k].fill(0);
    // the part of the tile's columns that lies on the image is one contiguous run per row
    const std::int32_t in0 = std::clamp(x0, g.marginLeft, g.marginLeft + g.width);
    const std::int32_t in1 = std::clamp(x1, g.marginLeft, g.marginLeft + g.width);
    const std::int32_t rowEnd = r * g.tileHeight + y1;
    for (std::int32_t Y = r * g.tileHeight + y0; Y < rowEnd; ++Y) {
        const std::uint8_t* row = view.Row(Y);
        if (in1 > in0) {
            const std::uint8_t* run = row + 3 * (in0 - g.marginLeft);
            // a tile's rows are short runs far apart, which the processor does not fetch ahead
            // on its own: ask for the run a few rows down (tiles of 80 x 60 pixels 1.6x faster)
            if (Y + kPrefetchRows < rowEnd) {
                const std::uint8_t* ahead = view.Row(Y + kPrefetchRows) + 3 * (in0 - g.marginLeft);
                for (std::int32_t b = 0; b < 3 * (in1 - in0); b += 64)
                    __builtin_prefetch(ahead + b);
            }
            if (large)
                CountRun<kParities>(run, in1 - in0, part);
            else
                CountRun<1>(run, in1 - in0, part);
        }
        for (std::int32_t X = x0; X < std::min(in0, x1); ++X)
            CountRun<1>(row + view.ColumnOffset(X), 1, part);
        for (std::int32_t X = std::max(in1, x0); X < x1; ++X)
            CountRun<1>(row + view.ColumnOffset(X), 1, part);
    }

    // merge: per channel, or all into one
    for (std::int32_t v = 0; v < 256; ++v) {
        std::uint32_t b = 0, gr = 0, rd = 0;
        for (int k = 0; k < 3 * used; k += 3) {
            b += part[k][v];
            gr += part[k + 1][v];
            rd += part[k + 2][v];
        }
        if (p.SeparateChannel) {
            out[v] = static_cast<std::int32_t>(b);
            out[256 + v] = static_cast<std::int32_t>(gr);
            out[512 + v] = static_cast<std::int32_t>(rd);
        } else {
            out[v] = static_cast<std::int32_t>(b + gr + rd);
        }
    }
}

// Clips and maps tile t's counted histograms in hist, keeping copies when asked.
void FinishTile(const Geometry& g, const Params& p, std::int32_t t, std::span<std::int32_t> hist,
                std::span<std::int32_t> counts, std::span<std::int32_t> clipped) {
    const std::int32_t offset = t * 256 * g.histogramsPerTile;
    const std::size_t bytes = 256 * sizeof(std::int32_t) * g.histogramsPerTile;
    if (!counts.empty()) std::memcpy(counts.data() + offset, hist.data() + offset, bytes);
    for (std::int32_t k = 0; k < g.histogramsPerTile; ++k)
        ClipHistogram(hist, offset + 256 * k, g.clipLimit);
    if (!clipped.empty()) std::memcpy(clipped.data() + offset, hist.data() + offset, bytes);
    for (std::int32_t k = 0; k < g.histogramsPerTile; ++k)
        MapHistogram(hist, offset + 256 * k, p.Distri, p.Alpha);
}

}  // namespace

void BuildTileMappings(const PaddedView& view, const Params& p, std::span<std::int32_t> hist,
                       int threads, std::span<std::int32_t> counts,
                       std::span<std::int32_t> clipped) {
    const Geometry& g = view.geometry();
    const std::int32_t tiles = p.TileX * p.TileY;
    const std::int32_t perTile = 256 * g.histogramsPerTile;
    if (tiles >= 2 * threads) {
        ParallelFor(tiles, threads, [&](std::int32_t t) {
            CountTileRows(view, p, t, 0, g.tileHeight, hist.data() + t * perTile);
            FinishTile(g, p, t, hist, counts, clipped);
        });
        return;
    }
    // fewer tiles than threads to keep busy (the global variants have one): each tile's rows
    // are counted in slices on all threads, the slices summed, then each tile finished
    const std::int32_t slices = std::min((2 * threads + tiles - 1) / tiles, g.tileHeight);
    std::vector<std::int32_t> sliced(static_cast<std::size_t>(slices) * tiles * perTile);
    ParallelFor(tiles * slices, threads, [&](std::int32_t i) {
        const std::int32_t t = i / slices, s = i % slices;
        CountTileRows(view, p, t, g.tileHeight * s / slices, g.tileHeight * (s + 1) / slices,
                      sliced.data() + static_cast<std::ptrdiff_t>(i) * perTile);
    });
    ParallelFor(tiles, threads, [&](std::int32_t t) {
        std::int32_t* h = hist.data() + t * perTile;
        std::fill(h, h + perTile, 0);
        for (std::int32_t s = 0; s < slices; ++s) {
            const std::int32_t* part =
                sliced.data() + static_cast<std::ptrdiff_t>(t * slices + s) * perTile;
            for (std::int32_t o = 0; o < perTile; ++o) h[o] += part[o];
        }
        FinishTile(g, p, t, hist, counts, clipped);
    });
}

namespace {
// below about 256 x 256 pixels a wake-up of the workers (tens of microseconds on a busy
// machine) is not paid back
constexpr std::int64_t kMinPixelsForThreads = 1 << 16;
std::atomic<std::int64_t> minPixelsForThreads{kMinPixelsForThreads};
}  // namespace

int ThreadsFor(std::int64_t pixels) {
    return pixels < minPixelsForThreads.load() ? 1 : ThreadCount();
}

void SetMinPixelsForThreads(std::int64_t pixels) {
    minPixelsForThreads.store(pixels < 0 ? kMinPixelsForThreads : pixels);
}

TileTables ComputeTileTables(const std::uint8_t* pixels, std::int32_t stride, std::int32_t width,
                             std::int32_t height, const Params& p) {
    if (width < 1 || height < 1 || static_cast<std::int64_t>(stride) < 3LL * width)
        throw std::invalid_argument("image of " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels, stride " +
                                    std::to_string(stride) + ", has no tiles");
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
