// Histogram pass with per-tile transfer functions, and the interpolation pass.
#include "engine/tile_tables.h"

#include "engine/transfer.h"

namespace histeq::engine {

void BuildTileMappings(const std::uint8_t* pixels, std::int32_t stride, const Geometry& g,
                       const Params& p, std::span<std::int32_t> hist) {
    const std::int32_t perTile = 256 * g.histogramsPerTile;
    const std::int32_t channelStep = p.SeparateChannel ? 256 : 0;
    for (std::int32_t r = 0; r < p.TileY; ++r) {
        for (std::int32_t c = 0; c < p.TileX; ++c) {
            const std::int32_t offset = (r * p.TileX + c) * perTile;
            std::int32_t* blue = hist.data() + offset;
            std::int32_t* green = blue + channelStep;
            std::int32_t* red = green + channelStep;
            // count
            const std::uint8_t* row = pixels +
                                      static_cast<std::ptrdiff_t>(r) * g.tileHeight * stride +
                                      3 * static_cast<std::ptrdiff_t>(c) * g.tileWidth;
            for (std::int32_t y = 0; y < g.tileHeight; ++y, row += stride) {
                for (std::int32_t x = 0; x < 3 * g.tileWidth; x += 3) {
                    ++blue[row[x]];
                    ++green[row[x + 1]];
                    ++red[row[x + 2]];
                }
            }
            // clip, then map
            for (std::int32_t k = 0; k < g.histogramsPerTile; ++k)
                ClipHistogram(hist, offset + 256 * k, g.clipLimit);
            for (std::int32_t k = 0; k < g.histogramsPerTile; ++k)
                MapHistogram(hist, offset + 256 * k, p.Distri, p.Alpha);
        }
    }
}

namespace {

// Extent and neighbouring tiles of block k along an axis of n tiles of size t.
struct BlockSpan {
    std::int32_t extent, first, second;
};

BlockSpan BlockAlong(std::int32_t k, std::int32_t n, std::int32_t t) {
    if (k == 0) return {(t + 1) / 2, 0, 0};
    if (k == n) return {t / 2, n - 1, n - 1};
    return {t, k - 1, k};
}

}  // namespace

void InterpolateTiles(std::uint8_t* pixels, std::int32_t stride, const Geometry& g, const Params& p,
                      std::span<const std::int32_t> hist) {
    const std::int32_t perTile = 256 * g.histogramsPerTile;
    const std::int32_t channelStep = p.SeparateChannel ? 256 : 0;
    std::uint8_t* blockRow = pixels;
    for (std::int32_t I = 0; I <= p.TileY; ++I) {
        const BlockSpan rows = BlockAlong(I, p.TileY, g.tileHeight);
        const std::int64_t h = rows.extent;
        std::uint8_t* block = blockRow;
        for (std::int32_t J = 0; J <= p.TileX; ++J) {
            const BlockSpan cols = BlockAlong(J, p.TileX, g.tileWidth);
            const std::int64_t w = cols.extent;
            const std::int32_t* UL = hist.data() + (rows.first * p.TileX + cols.first) * perTile;
            const std::int32_t* UR = hist.data() + (rows.first * p.TileX + cols.second) * perTile;
            const std::int32_t* LL = hist.data() + (rows.second * p.TileX + cols.first) * perTile;
            const std::int32_t* LR = hist.data() + (rows.second * p.TileX + cols.second) * perTile;
            // 64-bit products: 255 x w x h passes 2^31 for blocks above 8,421,504 pixels, and
            // unmapped counts (Distri outside 0..2) can be far above 255
            const std::int64_t area = w * h;
            std::uint8_t* line = block;
            for (std::int64_t y = 0, yInv = h; y < h; ++y, --yInv, line += stride) {
                std::uint8_t* px = line;
                for (std::int64_t x = 0, xInv = w; x < w; ++x, --xInv, px += 3) {
                    for (std::int32_t k = 0; k < 3; ++k) {
                        const std::int32_t o = k * channelStep + px[k];
                        const std::int64_t value =
                            (yInv * (xInv * UL[o] + x * UR[o]) + y * (xInv * LL[o] + x * LR[o])) /
                            area;
                        px[k] = static_cast<std::uint8_t>(value);
                    }
                }
            }
            block += 3 * w;
        }
        blockRow += h * stride;
    }
}

}  // namespace histeq::engine
