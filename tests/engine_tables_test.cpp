// The tile tables: counted, clipped and mapped by the equalization's own code, inspectable tile
// by tile, and enough to reproduce its result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>

#include "engine/histeq.h"
#include "image/cimage.h"
#include "support/code_paths.h"
#include "support/images.h"
#include "support/padded_image.h"
#include "support/reference.h"

namespace histeq {
namespace {

using testing::Fill;
using testing::Pattern;

// Short aliases keep the case tables on few lines.
constexpr ChannelMode kCombined = ChannelMode::kCombined, kSeparate = ChannelMode::kSeparate;

// One image size with the parameters to count and equalize it with; the tests below run over each
// entry of kCases.
struct Case {
    int width, height;
    Params p;
};

// The main path, the border extension with margins on all sides, margins wider than the image,
// one tile, and counts left unclipped.
const Case kCases[] = {
    {64, 48, {4, 3, 0.01, kCombined, 0, 0.4}}, {64, 48, {4, 3, 0.05, kSeparate, 1, 0.3}},
    {67, 45, {4, 3, 0.01, kCombined, 2, 0.5}}, {67, 45, {4, 3, 0.2, kSeparate, 0, 0.4}},
    {5, 5, {10, 10, 0.01, kSeparate, 0, 0.4}}, {40, 30, {1, 1, 1.0, kCombined, 0, 0.4}},
    {33, 20, {3, 2, 1.0, kCombined, 1, 0.4}},
};

// Builds the label attached to failure messages, so a failing entry of kCases can be told apart
// from the others.
std::string Describe(const Case& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " grid " +
           std::to_string(c.p.TileX) + "x" + std::to_string(c.p.TileY) +
           (c.p.Channels == kSeparate ? " per channel" : " combined") + " distri " +
           std::to_string(c.p.Distri);
}

// Wraps a Cimage's buffer as a three-channel, 8-bit view, using the image's own stride rather than
// assuming rows are packed.
ImageView ViewOf(const Cimage& img) {
    return {img.ImageData().data(), img.Stride(), img.Width(), img.Height(), 3, 8};
}

// Counts the whole image as one region at origin 0, 0. The counts are then moved into MakeTables,
// so the returned Tables carry the raw counts next to the clipped and mapped ones.
Tables TablesOf(const Cimage& img, const Params& p) {
    TileCounts counts(img.Width(), img.Height(), 3, p);
    CountRegion(counts, ViewOf(img), 0, 0);
    return MakeTables(std::move(counts), true);
}

// The padded copy has the padded size, so its own grid needs no margins, and its tiles line up
// with the original's tiles including their margins.
TEST(TileTables, EqualizingTheMirroredPaddedCopyGivesTheSameTablesAndPixels) {
    // the border extension's definition: a mirrored, padded copy equalized and its middle cut
    // out; its tables are the margins-counted tables of the image itself
    for (const Case& c : kCases) {
        Cimage img, padded;
        ASSERT_TRUE(img.CreateNewImage(c.width, c.height));
        Fill(img, Pattern::kSmooth, 4);
        const Tables tables = TablesOf(img, c.p);
        const Geometry& g = tables.geometry;
        ASSERT_TRUE(padded.CreateNewImage(g.paddedWidth, g.paddedHeight));
        testing::MirrorIntoPadded(img, padded, g);
        const Tables whole = TablesOf(padded, c.p);
        EXPECT_EQ(whole.counts, tables.counts) << Describe(c);
        EXPECT_EQ(whole.mappings, tables.mappings) << Describe(c);

        // The padded copy is interpolated with its own tables while the original goes through
        // Equalize. The original's middle must then match the padded copy's middle byte for byte.
        InterpolateRegion(whole, ViewOf(padded), 0, 0);
        Equalize(ViewOf(img), c.p);
        // b walks the bytes of a row, three per pixel. In the padded copy each row is shifted by
        // marginTop rows and marginLeft pixels, the latter being 3 * marginLeft bytes.
        for (int y = 0; y < c.height; ++y)
            for (int b = 0; b < 3 * c.width; ++b)
                ASSERT_EQ(
                    padded.ImageData()[(y + g.marginTop) * padded.Stride() + 3 * g.marginLeft + b],
                    img.ImageData()[y * img.Stride() + b])
                    << Describe(c) << ": x " << b / 3 << ", y " << y << ", channel " << b % 3;
    }
}

// Recounts every tile from the mirrored, padded copy, then clips and maps those counts with the
// reference rules. Each of the three tables must match entry for entry.
TEST(TileTables, CountsClippedAndMappingsFollowTheRules) {
    for (const Case& c : kCases) {
        Cimage img, padded;
        ASSERT_TRUE(img.CreateNewImage(c.width, c.height));
        Fill(img, Pattern::kNoise, 9);
        const Tables tables = TablesOf(img, c.p);
        const Geometry& g = tables.geometry;
        // The clip count stored in the tables must be the one ComputeGeometry derives from the
        // same size and parameters.
        EXPECT_EQ(g.clipCount, ComputeGeometry(c.width, c.height, 3, c.p).clipCount);
        // Counts, clipped counts and mappings each hold one entry per bin of every histogram, so
        // all three share TableSize.
        const auto size = static_cast<std::size_t>(g.TableSize());
        ASSERT_EQ(tables.counts.size(), size);
        ASSERT_EQ(tables.clipped.size(), size);
        ASSERT_EQ(tables.mappings.size(), size);

        // counts: every byte of each tile of the padded image, counted here plainly
        ASSERT_TRUE(padded.CreateNewImage(g.paddedWidth, g.paddedHeight));
        testing::MirrorIntoPadded(img, padded, g);
        std::vector<std::int64_t> expected(size, 0);
        const int perTile = 256 * g.histogramsPerTile;
        for (int y = 0; y < g.paddedHeight; ++y)
            for (int x = 0; x < g.paddedWidth; ++x)
                for (int k = 0; k < 3; ++k) {
                    // Tiles are numbered row by row, TileX per row. In a 72 x 48 padded image with
                    // 18 x 16 tiles, pixel (40, 20) is in column 2, row 1, so it falls in tile 1 *
                    // 4 + 2 = 6.
                    const int t = (y / g.tileHeight) * c.p.TileX + x / g.tileWidth;
                    const std::uint8_t v = padded.ImageData()[y * padded.Stride() + 3 * x + k];
                    ++expected[t * perTile + (c.p.Channels == kSeparate ? 256 * k : 0) + v];
                }
        ASSERT_EQ(tables.counts, expected) << Describe(c);

        // clipped and mapped: the plain rules applied to each histogram in turn
        for (std::size_t offset = 0; offset < size; offset += 256) {
            testing::ReferenceClipHistogram(expected.data() + offset, g.clipCount);
            for (std::size_t n = offset; n < offset + 256; ++n)
                ASSERT_EQ(tables.clipped[n], expected[n]) << Describe(c) << " entry " << n;
            testing::ReferenceMapHistogram(expected.data() + offset, c.p.Distri, c.p.Alpha);
            for (std::size_t n = offset; n < offset + 256; ++n)
                ASSERT_EQ(tables.mappings[n], expected[n]) << Describe(c) << " entry " << n;
        }
    }
}

// Every sample is 77, so only bin 77 of each histogram may be nonzero.
TEST(TileTables, CountsOfLargeTilesAreExact) {
    // 2 x 2 tiles of 600 x 500 pixels, all alike, each tile counted whole on one thread: each of
    // the partial histograms a tile is counted into takes more than a 16-bit count holds
    std::vector<std::uint8_t> pixels(1200 * 1000 * 3, 77);
    // Rows are packed, so the stride is 1200 * 3 = 3600 bytes.
    const ConstImageView view{pixels.data(), 1200 * 3, 1200, 1000, 3};
    // One thread makes each tile be counted whole into a single partial histogram, the case in
    // which a narrow count would overflow.
    SetThreadCount(1);
    for (ChannelMode mode : {kCombined, kSeparate}) {
        TileCounts counts(1200, 1000, 3, Params{2, 2, 1.0, mode});
        CountRegion(counts, view, 0, 0);
        // A 600 x 500 tile has 300,000 pixels, so 900,000 samples. Combined mode puts all of them
        // into one histogram; separate mode puts 300,000 into each of three.
        const int histograms = mode == kSeparate ? 3 : 1, samples = 600 * 500 * 3 / histograms;
        // Four tiles times the histograms per tile, walked in table order.
        for (int h = 0; h < 4 * histograms; ++h) {
            EXPECT_EQ(counts.data()[256 * h + 77], samples)
                << (mode == kSeparate ? "per channel" : "combined") << ", histogram " << h;
        }
    }
    // Set back to 0 so later tests do not run on one thread.
    SetThreadCount(0);
}

TEST(TileTables, TileUnderAPixelAndItsHistograms) {
    // 67 x 45 with 4 x 3 tiles of 18 x 16: margins 2 left, 1 top
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(67, 45));
    Fill(img, Pattern::kNoise, 3);
    // Separate mode gives three histograms per tile, and 4 x 3 tiles makes 12 tiles.
    const Tables t = TablesOf(img, {4, 3, 0.01, kSeparate, 0, 0.4});
    const Geometry& g = t.geometry;
    ASSERT_EQ(g.marginLeft, 2);
    ASSERT_EQ(g.marginTop, 1);
    struct At {
        int x, y, tile;
    };
    // Adding the margins gives padded coordinates. (15, 14) becomes (17, 15), still tile 0. (16,
    // 14) becomes x 18, the second column, so tile 1. (15, 15) becomes y 16, the second row, so
    // tile 4. (66, 44) becomes (68, 45), column 3 of row 2, so tile 11.
    for (At a : {At{0, 0, 0}, At{15, 14, 0}, At{16, 14, 1}, At{15, 15, 4}, At{66, 44, 11}})
        EXPECT_EQ(g.TileAt(a.x, a.y), a.tile) << a.x << "," << a.y;
    for (int tile : {0, 5, 11})
        for (int k = 0; k < 3; ++k) {
            // Flat offset of the histogram for tile and channel k when each tile holds three
            // histograms. The accessors must agree with this layout.
            const std::size_t at = (static_cast<std::size_t>(tile) * 3 + k) * 256;
            EXPECT_EQ(t.Counts(tile, k)[7], t.counts[at + 7]);
            EXPECT_EQ(t.Clipped(tile, k)[200], t.clipped[at + 200]);
            EXPECT_EQ(t.Mapping(tile, k)[255], t.mappings[at + 255]);
        }
    // Tiles run 0 to 11 and channels 0 to 2; one step past either end on each side must throw
    // out_of_range.
    for (auto [tile, k] : {std::pair{-1, 0}, {12, 0}, {0, -1}, {0, 3}})
        EXPECT_THROW(t.Counts(tile, k), std::out_of_range) << tile << "," << k;
}

// A 301 x 203 image does not divide evenly into 5 x 4 tiles, so margins are involved. The tables
// from the default path are the reference for every selectable code path.
TEST(TileTables, SameOnEveryCodePath) {
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(301, 203));
    Fill(img, Pattern::kSmooth, 2);
    const Params p{5, 4, 0.02, kSeparate, 0, 0.4};
    const Tables first = TablesOf(img, p);
    for (const testing::CodePath& path : testing::AllCodePaths()) {
        // use is held for the body of the loop, so the TablesOf call that follows runs under the
        // path being checked.
        testing::UseCodePath use(path);
        const Tables t = TablesOf(img, p);
        EXPECT_EQ(t.counts, first.counts) << path.Name();
        EXPECT_EQ(t.clipped, first.clipped) << path.Name();
        EXPECT_EQ(t.mappings, first.mappings) << path.Name();
    }
}

// Each constructor call breaks one rule: zero width, negative height, two channels, no tile
// columns, a negative clip fraction, or a channel mode value of 7.
TEST(TileTables, BadArgumentsThrow) {
    std::vector<std::uint8_t> pixels(64 * 48 * 4);
    const Params good;
    EXPECT_THROW(TileCounts(0, 48, 3, good), std::invalid_argument);
    EXPECT_THROW(TileCounts(64, -1, 3, good), std::invalid_argument);
    EXPECT_THROW(TileCounts(64, 48, 2, good), std::invalid_argument);
    EXPECT_THROW(TileCounts(64, 48, 3, Params{0, 8}), std::invalid_argument);
    EXPECT_THROW(TileCounts(64, 48, 3, Params{8, 8, -1.0}), std::invalid_argument);
    EXPECT_THROW(TileCounts(64, 48, 3, Params{8, 8, 0.01, static_cast<ChannelMode>(7)}),
                 std::invalid_argument);
    // more tiles than a 32-bit count holds (2^32 would wrap to an empty table)
    EXPECT_THROW(TileCounts(1, 1, 3, Params{65536, 65536}), std::invalid_argument);
    // 46341 squared is 2,147,488,281, just above the largest signed 32-bit value of 2,147,483,647.
    // 46340 squared, 2,147,395,600, still fits.
    EXPECT_THROW(TileCounts(1, 1, 3, Params{46341, 46341}), std::invalid_argument);

    // regions that do not lie on the picture or do not match its layout
    TileCounts counts(64, 48, 3, good);
    // Counted over the whole zeroed buffer, so that t is a valid table set for the
    // InterpolateRegion half of the checks.
    TileCounts all(64, 48, 3, good);
    CountRegion(all, {pixels.data(), 192, 64, 48, 3}, 0, 0);
    const Tables t = MakeTables(all);
    struct Bad {
        ImageView region;
        int x, y;
        const char* what;
    };
    // Each region is passed both to CountRegion and to InterpolateRegion, and both must refuse it.
    // The short stride case has 100 bytes against the 64 * 3 = 192 a row needs.
    for (const Bad& b : {
             Bad{{pixels.data(), 192, 64, 48, 3}, 1, 0, "past the right edge"},
             Bad{{pixels.data(), 192, 10, 10, 3}, -1, 0, "left of the picture"},
             Bad{{pixels.data(), 192, 10, 49, 3}, 0, 0, "taller than the picture"},
             Bad{{pixels.data(), 100, 64, 48, 3}, 0, 0, "stride shorter than a row"},
             Bad{{pixels.data(), 256, 64, 48, 4}, 0, 0, "four channels in a three"},
             Bad{{pixels.data(), 192, 64, 48, 3, 16}, 0, 0, "16-bit samples"},
             Bad{{nullptr, 192, 64, 48, 3}, 0, 0, "no pixels"},
             Bad{{pixels.data(), 192, 0, 48, 3}, 0, 0, "empty"},
         }) {
        EXPECT_THROW(CountRegion(counts, b.region, b.x, b.y), std::invalid_argument) << b.what;
        EXPECT_THROW(InterpolateRegion(t, b.region, b.x, b.y), std::invalid_argument) << b.what;
    }
    // counts of another picture, grid, channel mode, depth or any other parameter, each with a
    // table of the same size
    TileCounts grey(64, 48, 1, good);
    // Each other set of counts differs from mine in exactly one property. The picture size,
    // channels, depth, grid, clip fraction, channel mode, distribution, alpha and order are each
    // varied once.
    for (auto [mine, other] :
         {std::pair{&counts, TileCounts(63, 48, 3, good)},
          {&counts, TileCounts(64, 47, 3, good)},
          {&counts, TileCounts(64, 48, 4, good)},
          {&counts, TileCounts(64, 48, 3, good, 16)},
          {&counts, TileCounts(64, 48, 3, Params{4, 16})},
          {&counts, TileCounts(64, 48, 3, Params{16, 4})},
          {&grey, TileCounts(64, 48, 1, Params{8, 8, 0.01, kSeparate})},
          {&counts, TileCounts(64, 48, 3, Params{8, 8, 0.02})},
          {&counts, TileCounts(64, 48, 3, Params{8, 8, 0.01, ChannelMode::kValue})},
          {&counts, TileCounts(64, 48, 3, Params{8, 8, 0.01, kCombined, kExponential})},
          {&counts, TileCounts(64, 48, 3, Params{8, 8, 0.01, kCombined, kUniform, 0.5})},
          {&counts, TileCounts(64, 48, 3, good, 8, ChannelOrder::kBgr)}}) {
        // With equal sizes, the refusal can only come from the mismatched property and not from a
        // size check.
        ASSERT_EQ(other.data().size(), mine->data().size());
        EXPECT_THROW(mine->Add(other), std::invalid_argument)
            << other.geometry().width << " x " << other.geometry().height << " x "
            << other.geometry().channels << " grid " << other.params().TileX << " x "
            << other.params().TileY << " clip " << other.params().CutLimit << " mode "
            << static_cast<int>(other.params().Channels) << " distri " << other.params().Distri
            << " alpha " << other.params().Alpha;
    }
}

// The spoiled histogram is found by MakeTables, and its message must name the tile's index,
// column, row and channel.
TEST(TileTables, CountsThatDoNotAddUpAreRefusedNamingTheHistogram) {
    // 60 x 40 pixels in 3 x 2 tiles of 20 x 20, no margins: a region lost, a region counted
    // twice and a count below zero (the sum kept) each spoil the histograms of known tiles; the
    // first of them is named, whatever the number of threads
    std::vector<std::uint8_t> pixels(60 * 40 * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 37 % 256);
    const ConstImageView whole{pixels.data(), 180, 60, 40, 3};
    // Tile 1 begins 20 pixels in, at 20 * 3 = 60 bytes, and is 20 x 20.
    const ConstImageView tile1{pixels.data() + 60, 180, 20, 20, 3};
    const Params p{3, 2, 0.01, kSeparate};
    struct Spoil {
        const char* what;
        void (*spoil)(TileCounts&, ConstImageView, ConstImageView);
        const char* names;
    };
    for (const Spoil& s : {
             Spoil{"the lower half lost",
                   [](TileCounts&c, ConstImageView all, ConstImageView) {
                       // Only the top 20 rows are counted, so tiles 3 to 5 stay empty. Tile 3,
                       // channel 0 is the first histogram in table order that goes wrong.
                       ConstImageView upper = all;
                       upper.height = 20;
                       CountRegion(c, upper, 0, 0);
                   },
                   "tile 3 (column 0, row 1), channel 0"},
             Spoil{"tile 1 counted twice",
                   [](TileCounts&c, ConstImageView all, ConstImageView one) {
                       CountRegion(c, all, 0, 0);
                       // Counting tile 1 a second time at its own position doubles that tile's
                       // counts.
                       CountRegion(c, one, 20, 0);
                   },
                   "tile 1 (column 1, row 0), channel 0"},
             Spoil{"a count below zero",
                   [](TileCounts&c, ConstImageView all, ConstImageView) {
                       CountRegion(c, all, 0, 0);
                       const std::size_t at = (4 * 3 + 2) * 256;  // tile 4, channel 2
                       // Bin 10 gains bin 9's count plus one, and bin 9 then becomes -1, so the
                       // histogram's total is unchanged. For example, 5 and 3 become -1 and 9, a
                       // sum of 8 either way; only the negative entry can reveal the fault.
                       c.data()[at + 10] += c.data()[at + 9] + 1;
                       c.data()[at + 9] = -1;
                   },
                   "tile 4 (column 1, row 1), channel 2"},
         })
        for (int threads : {1, 3}) {
            TileCounts counts(60, 40, 3, p);
            s.spoil(counts, whole, tile1);
            try {
                MakeTables(std::move(counts), false, threads);
                ADD_FAILURE() << s.what << ": no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(s.names), std::string::npos)
                    << s.what << ": " << e.what();
            }
        }
}

TEST(TileTables, RegionsOfAnotherOrderThanCountedAreRefused) {
    // lightness weighs red and blue apart: counts made from blue-green-red samples take no
    // red-green-blue region, and their tables interpolate none
    std::vector<std::uint8_t> pixels(40 * 30 * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 53 % 256);
    // An untouched copy, equalized directly later to give the expected result.
    std::vector<std::uint8_t> once = pixels;
    const ImageView bgr{pixels.data(), 120, 40, 30, 3, 8, ChannelOrder::kBgr};
    ImageView rgb = bgr;
    rgb.order = ChannelOrder::kRgb;
    const Params p{2, 2, 0.01, ChannelMode::kLightness};
    TileCounts counts(40, 30, 3, p, 8, ChannelOrder::kBgr);
    // Counts made in one order refuse a region declared in the other.
    EXPECT_THROW(CountRegion(counts, rgb, 0, 0), std::invalid_argument);
    CountRegion(counts, bgr, 0, 0);
    const Tables tables = MakeTables(std::move(counts));
    EXPECT_EQ(tables.order, ChannelOrder::kBgr);
    // A refused interpolation must leave the pixels exactly as they were.
    const std::vector<std::uint8_t> before = pixels;
    EXPECT_THROW(InterpolateRegion(tables, rgb, 0, 0), std::invalid_argument);
    EXPECT_EQ(pixels, before);
    // Once the order matches, interpolating with the counted tables gives the same pixels as
    // equalizing the copy in one call.
    InterpolateRegion(tables, bgr, 0, 0);
    Equalize({once.data(), 120, 40, 30, 3, 8, ChannelOrder::kBgr}, p);
    EXPECT_EQ(pixels, once);
    // An order value of 2 is refused at construction, as it also is when read from serialized
    // bytes.
    EXPECT_THROW(TileCounts(40, 30, 3, p, 8, static_cast<ChannelOrder>(2)), std::invalid_argument);
}

// Counts of pieces added up, in any order, are the counts of the whole picture, entry for entry:
// each piece counts its own pixels and their mirror images in the margins.
TEST(TileTables, AddedCountsOfPiecesAreTheWholePicturesCounts) {
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(67, 45));
    Fill(img, Pattern::kNoise, 5);
    const Params p{4, 3, 0.01, kSeparate, 0, 0.4};
    const Tables whole = TablesOf(img, p);
    // the left 30 columns, then the rest in a top and a bottom part, added in reverse
    struct Piece {
        int x, y, width, height;
    };
    // The pieces tile the 67 x 45 picture: a left strip 30 wide, and a right strip 37 wide split
    // into rows 0 to 19 and rows 20 to 44.
    const Piece pieces[] = {{0, 0, 30, 45}, {30, 0, 37, 20}, {30, 20, 37, 25}};
    TileCounts sum(67, 45, 3, p);
    // Added from the last piece to the first, so the sum cannot depend on the order the pieces are
    // added in.
    for (int i = 2; i >= 0; --i) {
        const Piece& c = pieces[i];
        TileCounts own(67, 45, 3, p);
        // The view starts at the piece's first byte, and its position in the picture is passed
        // separately, so the piece's pixels and their margin mirrors land in the right tiles.
        CountRegion(own,
                    ConstImageView{img.ImageData().data() + c.y * img.Stride() + 3 * c.x,
                                   img.Stride(), c.width, c.height, 3},
                    c.x, c.y);
        sum.Add(own);
    }
    const std::span<const std::int32_t> added = sum.data();
    // The sum holds 32-bit entries while the tables hold 64-bit ones, so the comparison goes
    // element by element with std::equal instead of comparing the vectors.
    EXPECT_TRUE(std::equal(added.begin(), added.end(), whole.counts.begin(), whole.counts.end()));
}

// Counts of a noisy picture counted whole.
TileCounts CountsOf(int width, int height, int channels, const Params& p, int depth = 8,
                    ChannelOrder order = ChannelOrder::kRgb) {
    // Bytes for packed rows: depth / 8 bytes per sample, so 2 per sample at depth 16.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * channels * depth /
                                    8);
    // The seed is derived from the size, so the same call always produces the same noise and
    // different sizes produce different noise.
    std::mt19937 rng(static_cast<std::uint32_t>(width * 31 + height));
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
    TileCounts counts(width, height, channels, p, depth, order);
    // The stride is one packed row, width * channels * depth / 8 bytes.
    CountRegion(counts,
                {bytes.data(), width * channels * depth / 8, width, height, channels, depth, order},
                0, 0);
    return counts;
}

// The serialized counts as a machine of the other byte order writes them: every number of the
// layout in TileCounts::Serialize reversed.
std::vector<std::uint8_t> OtherByteOrder(std::vector<std::uint8_t> bytes) {
    const auto reverse = [&](std::size_t at, std::size_t size) {
        std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    };
    std::uint32_t entry = 0;
    // The entry size is read before the header field that holds it is reversed, while it is still
    // in this machine's byte order.
    std::memcpy(&entry, &bytes[68], 4);
    // 4-byte header fields are reversed in place here, the 8-byte ones on the next line.
    for (std::size_t at :
         {8, 12, 16, 20, 24, 28, 32, 36, 48, 52, 64, 68, 80, 84, 104, 108, 112, 116})
        reverse(at, 4);
    for (std::size_t at : {40, 56, 72, 88, 96}) reverse(at, 8);
    // Entries follow the 120-byte header, and each one is reversed on its own.
    for (std::size_t at = 120; at < bytes.size(); at += entry) reverse(at, entry);
    return bytes;
}

// The same counts in format version 1, which ends its header before the sample type.
std::vector<std::uint8_t> FirstVersion(std::vector<std::uint8_t> bytes) {
    const std::uint32_t one = 1;
    // Writes the version number in this machine's byte order, then removes header bytes 80 to 119,
    // so the entries follow directly.
    std::memcpy(&bytes[12], &one, 4);
    bytes.erase(bytes.begin() + 80, bytes.begin() + 120);
    return bytes;
}

// The same counts of the whole grid in format version 2, which ends its header before the tiles.
std::vector<std::uint8_t> SecondVersion(std::vector<std::uint8_t> bytes) {
    const std::uint32_t two = 2;
    // Keeps the header through byte 103 and drops only bytes 104 to 119 before the entries.
    std::memcpy(&bytes[12], &two, 4);
    bytes.erase(bytes.begin() + 104, bytes.begin() + 120);
    return bytes;
}

// Compares everything a deserialized set of counts must restore: the geometry's size, channels,
// depth, format and range, then the parameters, the order and every entry.
void ExpectSameCounts(const TileCounts& a, const TileCounts& b, const std::string& what) {
    const Geometry &g = a.geometry(), &h = b.geometry();
    EXPECT_TRUE(g.width == h.width && g.height == h.height && g.channels == h.channels &&
                g.depth == h.depth && g.format == h.format && g.range == h.range)
        << what;
    EXPECT_TRUE(a.params() == b.params()) << what;
    EXPECT_EQ(a.order(), b.order()) << what;
    // Entries are widened to 64 bits, so 32-bit and 64-bit counts with the same values compare
    // equal.
    const auto entries = [](const TileCounts& c) {
        return c.Wide() ? std::vector<std::int64_t>(c.wideData().begin(), c.wideData().end())
                        : std::vector<std::int64_t>(c.data().begin(), c.data().end());
    };
    EXPECT_EQ(entries(a), entries(b)) << what;
}

TEST(TileTables, SerializedCountsReadBackAsTheyWere) {
    // every kind of picture and parameter, 32- and 64-bit entries read into either, and bytes
    // of the other byte order: the same counts, and from them the same tables
    struct Case {
        int width, height, channels;
        Params p;
        int depth;
        ChannelOrder order;
    };
    for (const Case& c : {
             Case{64, 48, 3, Params{4, 3, 0.01, kCombined}, 8, ChannelOrder::kRgb},
             Case{67, 45, 4, Params{5, 2, 0.2, kSeparate, kExponential, 0.3}, 16,
                  ChannelOrder::kBgr},
             Case{31, 17, 1, Params{1, 1, 1.0, kCombined, kRayleigh, 0.7}, 8, ChannelOrder::kRgb},
             Case{40, 30, 3, Params{3, 3, 0.05, ChannelMode::kLightness}, 16, ChannelOrder::kBgr},
         })
        for (bool wideWriter : {false, true})
            for (bool wideReader : {false, true})
                for (bool swapped : {false, true}) {
                    const std::string what =
                        std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                        std::to_string(c.channels) + (wideWriter ? " 64" : " 32") +
                        (wideReader ? " to 64" : " to 32") + (swapped ? ", other byte order" : "");
                    // While writer holds an AllCountsWide, the counts are made with 64-bit
                    // entries. It is reset before reading, so only reader decides how the
                    // read-back counts are held.
                    std::optional<testing::AllCountsWide> writer;
                    if (wideWriter) writer.emplace();
                    const TileCounts counts =
                        CountsOf(c.width, c.height, c.channels, c.p, c.depth, c.order);
                    std::vector<std::uint8_t> bytes = counts.Serialize();
                    writer.reset();
                    if (swapped) bytes = OtherByteOrder(std::move(bytes));
                    std::optional<testing::AllCountsWide> reader;
                    if (wideReader) reader.emplace();
                    const TileCounts back = TileCounts::Deserialize(bytes);
                    // The reader's setting, not the entry size found in the bytes, decides how the
                    // counts are held after reading.
                    EXPECT_EQ(back.Wide(), wideReader) << what;
                    ExpectSameCounts(back, counts, what);
                    EXPECT_EQ(MakeTables(back).mappings, MakeTables(counts).mappings) << what;
                    // The older layouts are built from the bytes in this machine's order only.
                    if (!swapped) {
                        const TileCounts first = TileCounts::Deserialize(FirstVersion(bytes));
                        ExpectSameCounts(first, counts, what + ", version 1");
                        const TileCounts second = TileCounts::Deserialize(SecondVersion(bytes));
                        ExpectSameCounts(second, counts, what + ", version 2");
                    }
                }
}

TEST(TileTables, DamagedSerializedCountsAreRefused) {
    // Params{4, 3, 0.01} yields one histogram per tile in this table.
    const std::vector<std::uint8_t> good = CountsOf(40, 30, 3, Params{4, 3, 0.01}).Serialize();
    // A 120-byte header, then 12 tiles times 256 bins times 4 bytes: 12,288 bytes of entries,
    // 12,408 in all.
    ASSERT_EQ(good.size(), 120u + 12 * 256 * 4);
    // Copies the good bytes and overwrites value at the given offset in this machine's byte order,
    // so each case breaks one field only.
    const auto with = [&](std::size_t at, auto value) {
        std::vector<std::uint8_t> bytes = good;
        std::memcpy(&bytes[at], &value, sizeof value);
        return bytes;
    };
    struct Bad {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // One byte fewer, one byte more, and only the first 40 header bytes.
    std::vector<std::uint8_t> shortened(good.begin(), good.end() - 1), longer = good, header;
    longer.push_back(0);
    header.assign(good.begin(), good.begin() + 40);
    // In the count cases, entry 300 lies in tile 1. A 40 x 30 picture in 4 x 3 tiles has tiles of
    // 10 x 10 pixels, so 300 samples each, and a count of 5000 exceeds them.
    for (const Bad& b : {
             Bad{"nothing", {}},
             Bad{"the header alone, cut short", header},
             Bad{"the last entry cut short", shortened},
             Bad{"a byte too many", longer},
             Bad{"another kind of file", with(0, std::uint8_t{'H'})},
             Bad{"no byte order", with(8, std::uint32_t{0x01020403})},
             Bad{"a later version", with(12, std::uint32_t{4})},
             Bad{"version 0", with(12, std::uint32_t{0})},
             Bad{"two channels", with(24, std::int32_t{2})},
             Bad{"no tiles", with(32, std::int32_t{0})},
             Bad{"a clip fraction below 0", with(40, -1.0)},
             Bad{"no such distribution", with(52, std::int32_t{7})},
             Bad{"no such order", with(64, std::int32_t{2})},
             Bad{"entries of 3 bytes", with(68, std::uint32_t{3})},
             Bad{"fewer entries than the table", with(72, std::uint64_t{12 * 256 - 1})},
             Bad{"no such sample format", with(80, std::int32_t{4})},
             Bad{"a sample format of another depth", with(80, std::int32_t{3})},
             Bad{"a byte after the sample format", with(84, std::uint32_t{1})},
             Bad{"a range upside down", with(88, 300.0)},
             Bad{"a range of no width", with(96, 0.0)},
             Bad{"a range not of whole numbers", with(96, 99.5)},
             Bad{"a range beyond the samples' type", with(96, 256.0)},
             Bad{"a range from NaN", with(88, std::nan(""))},
             Bad{"tiles left of the grid", with(104, std::int32_t{-1})},
             Bad{"tiles beyond the grid's rows", with(108, std::int32_t{1})},
             Bad{"no tile columns", with(112, std::int32_t{0})},
             Bad{"more tile columns than the grid", with(112, std::int32_t{5})},
             Bad{"tiles that overflow a 32-bit end", with(104, std::int32_t{0x7fffffff})},
             Bad{"fewer tiles than the entries", with(116, std::int32_t{2})},
             Bad{"a count below 0", with(120 + 4 * 300, std::int32_t{-1})},
             Bad{"a count beyond the tile's samples", with(120 + 4 * 300, std::int32_t{5000})},
             // 40,000 x 40,000 tiles declared in a header alone: refused before any table is
             // made
             Bad{"a grid larger than its bytes",
                 [&] {
                     // Both grid dimensions are set to 40000, and everything after the header is
                     // cut off.
                     std::vector<std::uint8_t> bytes = with(32, std::int32_t{40000});
                     std::memcpy(&bytes[36], &bytes[32], 4);
                     bytes.resize(120);
                     return bytes;
                 }()},
         }) {
        EXPECT_THROW(TileCounts::Deserialize(b.bytes), std::invalid_argument) << b.what;
    }
}

TEST(TileTables, TableThatCannotBeAllocatedThrowsRuntimeErrorNamingIt) {
    // 40,000 x 40,000 tiles on one pixel: a table of 1.6 TB, refused at once by the allocator
    // (the sanitizers' allocator ends the process instead, and a kernel that promises any amount
    // of memory would let the table be zeroed page by page)
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not throw";
#endif
    // If the file is missing or cannot be read, mode stays 0 and the test runs.
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int mode = 0;
    if (overcommit >> mode && mode == 1) GTEST_SKIP() << "the kernel overcommits any amount";
    // 40,000 x 40,000 tiles is 1.6 billion histograms; at 256 bins of 4 bytes each, that is about
    // 1.6 TB.
    const Params p{40000, 40000};
    std::uint8_t pixel[3] = {1, 2, 3};
    // The failure must surface both from building counts directly and from a whole Equalize call.
    for (bool whole : {false, true}) {
        try {
            if (whole)
                Equalize(ImageView{pixel, 3, 1, 1, 3}, p);
            else
                TileCounts(1, 1, 3, p);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("cannot allocate the histogram table"),
                      std::string::npos)
                << e.what();
        }
        // 1 + 2 + 3 = 6: an Equalize that fails to allocate must leave the pixel untouched.
        EXPECT_EQ(pixel[0] + pixel[1] + pixel[2], 6);
    }
}

}  // namespace
}  // namespace histeq
