// The per-tile tables the engine exposes: counted, clipped and mapped by the equalization's own
// code, and enough to reproduce its result.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/engine.h"
#include "engine/tile_tables.h"
#include "image/cimage.h"
#include "support/code_paths.h"
#include "support/images.h"
#include "support/padded_image.h"
#include "support/reference.h"

namespace histeq::engine {
namespace {

using testing::Fill;
using testing::Pattern;
using testing::Pixels;

struct Case {
    int width, height;
    Params p;
};

// The main path, the border extension with margins on all sides, margins wider than the image,
// one tile, and clipped counts left unmapped.
const Case kCases[] = {
    {64, 48, {4, 3, 0.01, false, 0, 0.4}}, {64, 48, {4, 3, 0.05, true, 1, 0.3}},
    {67, 45, {4, 3, 0.01, false, 2, 0.5}}, {67, 45, {4, 3, 0.2, true, 0, 0.4}},
    {5, 5, {10, 10, 0.01, true, 0, 0.4}},  {40, 30, {1, 1, 1.0, false, 0, 0.4}},
    {33, 20, {3, 2, 1.0, false, 3, 0.4}},
};

std::string Describe(const Case& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " grid " +
           std::to_string(c.p.TileX) + "x" + std::to_string(c.p.TileY) +
           (c.p.SeparateChannel ? " per channel" : " combined") + " distri " +
           std::to_string(c.p.Distri);
}

TEST(TileTables, InterpolatingTheMappingsReproducesTheEqualization) {
    for (const Case& c : kCases) {
        Cimage img, padded;
        ASSERT_TRUE(img.CreateNewImage(c.width, c.height));
        Fill(img, Pattern::kSmooth, 4);
        const TileTables tables =
            ComputeTileTables(img.ImageData().data(), img.Stride(), c.width, c.height, c.p);
        const Geometry& g = tables.geometry;

        // the mappings interpolated over the mirrored, padded image, its middle cut out
        ASSERT_TRUE(padded.CreateNewImage(g.paddedWidth, g.paddedHeight));
        testing::MirrorIntoPadded(img, padded, g);
        InterpolateTiles(padded.ImageData().data(), padded.Stride(), g, c.p, tables.mappings);
        img.AdaptHistEqualize(c.p.TileX, c.p.TileY, c.p.CutLimit, c.p.SeparateChannel, c.p.Distri,
                              c.p.Alpha);
        for (int y = 0; y < c.height; ++y)
            for (int b = 0; b < 3 * c.width; ++b)
                ASSERT_EQ(
                    padded.ImageData()[(y + g.marginTop) * padded.Stride() + 3 * g.marginLeft + b],
                    img.ImageData()[y * img.Stride() + b])
                    << Describe(c) << ": x " << b / 3 << ", y " << y << ", channel " << b % 3;
    }
}

TEST(TileTables, CountsClippedAndMappingsFollowTheRules) {
    for (const Case& c : kCases) {
        Cimage img, padded;
        ASSERT_TRUE(img.CreateNewImage(c.width, c.height));
        Fill(img, Pattern::kNoise, 9);
        const TileTables tables =
            ComputeTileTables(img.ImageData().data(), img.Stride(), c.width, c.height, c.p);
        const Geometry& g = tables.geometry;
        EXPECT_EQ(g.clipLimit, ComputeGeometry(c.width, c.height, c.p).clipLimit);
        const std::size_t size = static_cast<std::size_t>(g.TableSize(c.p));
        ASSERT_EQ(tables.counts.size(), size);
        ASSERT_EQ(tables.clipped.size(), size);
        ASSERT_EQ(tables.mappings.size(), size);

        // counts: every byte of each tile of the padded image, counted here plainly
        ASSERT_TRUE(padded.CreateNewImage(g.paddedWidth, g.paddedHeight));
        testing::MirrorIntoPadded(img, padded, g);
        std::vector<std::int32_t> expected(size, 0);
        const int perTile = 256 * g.histogramsPerTile;
        for (int y = 0; y < g.paddedHeight; ++y)
            for (int x = 0; x < g.paddedWidth; ++x)
                for (int k = 0; k < 3; ++k) {
                    const int t = (y / g.tileHeight) * c.p.TileX + x / g.tileWidth;
                    const std::uint8_t v = padded.ImageData()[y * padded.Stride() + 3 * x + k];
                    ++expected[t * perTile + (c.p.SeparateChannel ? 256 * k : 0) + v];
                }
        ASSERT_EQ(tables.counts, expected) << Describe(c);

        // clipped and mapped: the plain rules applied to each histogram in turn
        for (std::size_t offset = 0; offset < size; offset += 256) {
            testing::ReferenceClipHistogram(expected.data() + offset, g.clipLimit);
            for (std::size_t n = offset; n < offset + 256; ++n)
                ASSERT_EQ(tables.clipped[n], expected[n]) << Describe(c) << " entry " << n;
            testing::ReferenceMapHistogram(expected.data() + offset, c.p.Distri, c.p.Alpha);
            for (std::size_t n = offset; n < offset + 256; ++n)
                ASSERT_EQ(tables.mappings[n], expected[n]) << Describe(c) << " entry " << n;
        }
    }
}

TEST(TileTables, SameOnEveryCodePath) {
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(301, 203));
    Fill(img, Pattern::kSmooth, 2);
    const Params p{5, 4, 0.02, true, 0, 0.4};
    const TileTables first = ComputeTileTables(img.ImageData().data(), img.Stride(), 301, 203, p);
    for (const testing::CodePath& path : testing::AllCodePaths()) {
        testing::UseCodePath use(path);
        const TileTables t = ComputeTileTables(img.ImageData().data(), img.Stride(), 301, 203, p);
        EXPECT_EQ(t.counts, first.counts) << path.Name();
        EXPECT_EQ(t.clipped, first.clipped) << path.Name();
        EXPECT_EQ(t.mappings, first.mappings) << path.Name();
    }
}

TEST(TileTables, BadArgumentsThrow) {
    const std::vector<std::uint8_t> pixels(64 * 48 * 3);
    struct Bad {
        int width, height, stride;
        Params p;
    };
    for (const Bad& b : {Bad{0, 48, 192, {}}, Bad{64, -1, 192, {}}, Bad{64, 48, 100, {}},
                         Bad{64, 48, 192, {0, 8, 0.01, false, 0, 0.4}},
                         Bad{64, 48, 192, {8, 8, -1.0, false, 0, 0.4}}})
        EXPECT_THROW(ComputeTileTables(pixels.data(), b.stride, b.width, b.height, b.p),
                     std::invalid_argument)
            << b.width << "x" << b.height << " stride " << b.stride;
}

}  // namespace
}  // namespace histeq::engine
