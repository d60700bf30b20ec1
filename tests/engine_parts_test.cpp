// Counts of parts of a picture: the tiles a region reaches, counts that hold only those, and
// their sums up to the whole grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/histeq.h"
#include "support/code_paths.h"

namespace histeq {
namespace {

struct Picture {
    int width, height, channels;
    Params p;
    int depth = 8;
    SampleFormat format = SampleFormat::kUnsigned;
    SampleRange range = {0, 255};

    Geometry Grid() const {
        return ComputeGeometry(width, height, channels, p, depth, format, range);
    }
    // Zero counts of the picture, of the whole grid or of the tiles given.
    TileCounts Counts(const TileRect& tiles = {}) const {
        return TileCounts(width, height, channels, p, depth, ChannelOrder::kRgb, format, range,
                          tiles);
    }
};

// The main path, margins on every side, pictures narrower than their margins (a pixel mirrored
// into tiles across the grid), one tile, and the finest grid.
const Picture kPictures[] = {
    {64, 48, 3, {4, 3}},
    {67, 45, 3, {4, 3, 0.05, ChannelMode::kSeparate}},
    {5, 3, 3, {50, 50, 0.01, ChannelMode::kSeparate}},
    {7, 40, 1, {9, 2}},
    {33, 20, 4, {1, 1}},
    {130, 110, 3, {50, 50}, 16, SampleFormat::kUnsigned, {0, 65535}},
    {41, 29, 3, {6, 5, 0.01, ChannelMode::kValue}},
    // samples counted through their levels: random bits as floats hold NaN, infinities and
    // samples beyond the range; 16-bit signed ones in a range of their own
    {43, 31, 3, {5, 4, 0.01, ChannelMode::kSeparate}, 32, SampleFormat::kFloat, {0, 1}},
    {6, 37, 1, {50, 50}, 16, SampleFormat::kSigned, {-1024, 3071}},
};

std::string Describe(const Picture& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
           std::to_string(c.channels) + " grid " + std::to_string(c.p.TileX) + "x" +
           std::to_string(c.p.TileY) + " depth " + std::to_string(c.depth) + " format " +
           std::to_string(static_cast<int>(c.format));
}

// Random samples of a whole picture, interleaved, rows without padding.
std::vector<std::uint8_t> Noise(const Picture& c, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.width) * c.height * c.channels *
                                    c.depth / 8);
    std::mt19937 rng(seed);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

ConstImageView Region(const Picture& c, const std::vector<std::uint8_t>& bytes, int x, int y,
                      int width, int height) {
    const std::ptrdiff_t pixel = c.channels * c.depth / 8, stride = pixel * c.width;
    return {bytes.data() + y * stride + x * pixel,
            stride,
            width,
            height,
            c.channels,
            c.depth,
            ChannelOrder::kRgb,
            c.format};
}

struct Rect {
    int x, y, width, height;
};

// Random regions of the picture: single pixels, rows and columns at the edges, the whole.
std::vector<Rect> Regions(const Picture& c, std::mt19937& rng) {
    std::vector<Rect> out = {{0, 0, 1, 1},
                             {c.width - 1, c.height - 1, 1, 1},
                             {0, 0, c.width, 1},
                             {c.width - 1, 0, 1, c.height},
                             {0, 0, c.width, c.height}};
    for (int i = 0; i < 12; ++i) {
        const int x = static_cast<int>(rng() % c.width), y = static_cast<int>(rng() % c.height);
        out.push_back({x, y, 1 + static_cast<int>(rng() % (c.width - x)),
                       1 + static_cast<int>(rng() % (c.height - y))});
    }
    return out;
}

TEST(PartCounts, RegionTilesBoundTheTilesARegionCountsIn) {
    // the tiles whose histograms counting the region alone changes, found through the whole
    // grid's counts, have RegionTiles as their bounding rectangle
    std::mt19937 rng(29);
    for (const Picture& c : kPictures) {
        const std::vector<std::uint8_t> bytes = Noise(c, 7);
        for (const Rect& r : Regions(c, rng)) {
            TileCounts counts = c.Counts();
            CountRegion(counts, Region(c, bytes, r.x, r.y, r.width, r.height), r.x, r.y);
            const Geometry& g = counts.geometry();
            const std::int64_t perTile = 256 * g.histogramsPerTile;
            TileRect seen{g.tilesX, g.tilesY, 0, 0};
            int right = -1, bottom = -1;
            for (int t = 0; t < g.Tiles(); ++t) {
                const auto first = counts.data().begin() + t * perTile;
                if (std::all_of(first, first + perTile, [](std::int32_t v) { return v == 0; }))
                    continue;
                seen.x = std::min(seen.x, t % g.tilesX);
                seen.y = std::min(seen.y, t / g.tilesX);
                right = std::max(right, t % g.tilesX);
                bottom = std::max(bottom, t / g.tilesX);
            }
            seen.columns = right - seen.x + 1;
            seen.rows = bottom - seen.y + 1;
            const TileRect got = RegionTiles(g, r.x, r.y, r.width, r.height);
            EXPECT_TRUE(got == seen)
                << Describe(c) << " region " << r.width << "x" << r.height << " at " << r.x << ","
                << r.y << ": got " << got.x << "," << got.y << " " << got.columns << "x" << got.rows
                << ", counted in " << seen.x << "," << seen.y << " " << seen.columns << "x"
                << seen.rows;
        }
        const Geometry g = c.Grid();
        EXPECT_TRUE(RegionTiles(g, 0, 0, c.width, c.height) == g.Grid()) << Describe(c);
        for (const Rect& r : {Rect{0, 0, 0, 1}, Rect{-1, 0, 1, 1}, Rect{0, 0, c.width + 1, 1},
                              Rect{c.width - 1, c.height, 1, 1}})
            EXPECT_THROW(RegionTiles(g, r.x, r.y, r.width, r.height), std::invalid_argument)
                << Describe(c);
    }
}

// The entries of counts as 64-bit numbers, whatever their width.
std::vector<std::int64_t> Entries(const TileCounts& c) {
    return c.Wide() ? std::vector<std::int64_t>(c.wideData().begin(), c.wideData().end())
                    : std::vector<std::int64_t>(c.data().begin(), c.data().end());
}

// The entries of the tiles of `part` in the entries of whole-grid counts.
std::vector<std::int64_t> EntriesOf(const TileCounts& whole, const TileRect& part) {
    const Geometry& g = whole.geometry();
    const std::vector<std::int64_t> all = Entries(whole);
    const std::size_t perTile = 256 * static_cast<std::size_t>(g.histogramsPerTile);
    std::vector<std::int64_t> out;
    for (int r = part.y; r < part.y + part.rows; ++r)
        for (int c = part.x; c < part.x + part.columns; ++c)
            out.insert(out.end(), all.begin() + (r * g.tilesX + c) * perTile,
                       all.begin() + (r * g.tilesX + c + 1) * perTile);
    return out;
}

TEST(PartCounts, CountsOfTheTilesReachedAddUpToTheWholeGrid) {
    // each region counted into counts of the tiles it reaches alone holds what the whole grid's
    // counts of it hold there, and is serialized as those tiles alone; their sums, in any order
    // and in 32- or 64-bit entries, grow to the whole grid's counts of the picture
    std::mt19937 rng(30);
    for (bool wide : {false, true})
        for (const Picture& c : kPictures) {
            std::optional<testing::AllCountsWide> wideCounts;
            if (wide) wideCounts.emplace();
            const std::vector<std::uint8_t> bytes = Noise(c, 8);
            const Geometry g = c.Grid();
            TileCounts whole = c.Counts();
            CountRegion(whole, Region(c, bytes, 0, 0, c.width, c.height), 0, 0);
            // the picture in a 3 x 2 grid of pieces (fewer where it is narrower)
            std::vector<Rect> pieces;
            const int xs[] = {0, c.width / 3, 2 * c.width / 3, c.width};
            const int ys[] = {0, c.height / 2, c.height};
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 3; ++b)
                    if (xs[b + 1] > xs[b] && ys[a + 1] > ys[a])
                        pieces.push_back({xs[b], ys[a], xs[b + 1] - xs[b], ys[a + 1] - ys[a]});
            std::shuffle(pieces.begin(), pieces.end(), rng);
            std::optional<TileCounts> sum;
            for (const Rect& r : pieces) {
                const ConstImageView view = Region(c, bytes, r.x, r.y, r.width, r.height);
                const TileRect tiles = RegionTiles(g, r.x, r.y, r.width, r.height);
                TileCounts own = c.Counts(tiles);
                ASSERT_EQ(own.Wide(), wide);
                ASSERT_TRUE(own.tiles() == tiles);
                ASSERT_EQ(Entries(own).size(), tiles.Tiles() * 256 * g.histogramsPerTile);
                CountRegion(own, view, r.x, r.y);
                TileCounts alone = c.Counts();
                CountRegion(alone, view, r.x, r.y);
                EXPECT_EQ(Entries(own), EntriesOf(alone, tiles)) << Describe(c);
                // sent as the header and the tiles reached alone, and read back as they were
                const std::vector<std::uint8_t> bytes = own.Serialize();
                EXPECT_EQ(bytes.size(), 120 + static_cast<std::size_t>(tiles.Tiles()) * 256 *
                                                  g.histogramsPerTile * (wide ? 8 : 4))
                    << Describe(c);
                const TileCounts back = TileCounts::Deserialize(bytes);
                EXPECT_TRUE(back.tiles() == tiles) << Describe(c);
                EXPECT_EQ(Entries(back), Entries(own)) << Describe(c);
                if (sum)
                    sum->Add(back);
                else
                    sum.emplace(back);
            }
            EXPECT_TRUE(sum->Whole()) << Describe(c);
            EXPECT_EQ(Entries(*sum), Entries(whole)) << Describe(c);
            EXPECT_EQ(MakeTables(std::move(*sum)).mappings, MakeTables(std::move(whole)).mappings)
                << Describe(c);
        }
}

TEST(PartCounts, WholeCountsGrowAndRefuseAsTheWholeGrids) {
    const Picture c{64, 48, 3, {4, 3}};
    const std::vector<std::uint8_t> bytes = Noise(c, 9);
    const Geometry g = c.Grid();
    const auto part = [&](const TileRect& tiles) { return c.Counts(tiles); };
    // the top left pixel reaches the top left tile alone; the bottom right one the last
    TileCounts corner = part({0, 0, 1, 1}), last = part({3, 2, 1, 1});
    CountRegion(corner, Region(c, bytes, 0, 0, 1, 1), 0, 0);
    CountRegion(last, Region(c, bytes, 63, 47, 1, 1), 63, 47);
    TileCounts sum = corner;
    sum.Add(last);
    EXPECT_TRUE(sum.Whole());
    TileCounts both(c.width, c.height, c.channels, c.p);
    CountRegion(both, Region(c, bytes, 0, 0, 1, 1), 0, 0);
    CountRegion(both, Region(c, bytes, 63, 47, 1, 1), 63, 47);
    EXPECT_EQ(Entries(sum), Entries(both));
    // covering adds zero tiles, keeping the counts; covering what is held changes nothing
    TileCounts covered = corner;
    covered.Cover({1, 1, 2, 1});
    EXPECT_TRUE(covered.tiles() == (TileRect{0, 0, 3, 2}));
    covered.Cover({0, 0, 1, 1});
    EXPECT_TRUE(covered.tiles() == (TileRect{0, 0, 3, 2}));
    covered.Cover(g.Grid());
    TileCounts cornerWhole(c.width, c.height, c.channels, c.p);
    CountRegion(cornerWhole, Region(c, bytes, 0, 0, 1, 1), 0, 0);
    EXPECT_EQ(Entries(covered), Entries(cornerWhole));

    // refused, changing nothing: counts beyond the held tiles, rectangles off the grid, a sum
    // past a tile's samples after growing, and tables from a part of the grid
    const std::vector<std::int64_t> before = Entries(corner);
    EXPECT_THROW(CountRegion(corner, Region(c, bytes, 20, 0, 1, 1), 20, 0), std::invalid_argument);
    for (const TileRect& bad : {TileRect{0, 0, 0, 1}, TileRect{-1, 0, 1, 1}, TileRect{3, 0, 2, 1},
                                TileRect{0, 2, 1, 2}, TileRect{1, 1, 0, 0}})
        EXPECT_THROW(part(bad), std::invalid_argument);
    for (const TileRect& bad : {TileRect{0, 0, 1, 0}, TileRect{4, 0, 1, 1}, TileRect{0, -1, 1, 1}})
        EXPECT_THROW(corner.Cover(bad), std::invalid_argument);
    // a black picture holds every sample of a tile at level 0: its corner once more is too many
    const std::vector<std::uint8_t> black(bytes.size());
    TileCounts blackCorner = part({0, 0, 1, 1}), full(c.width, c.height, c.channels, c.p);
    CountRegion(blackCorner, Region(c, black, 0, 0, 1, 1), 0, 0);
    CountRegion(full, Region(c, black, 0, 0, c.width, c.height), 0, 0);
    const std::vector<std::int64_t> blackBefore = Entries(blackCorner);
    EXPECT_THROW(blackCorner.Add(full), std::invalid_argument);
    EXPECT_TRUE(blackCorner.tiles() == (TileRect{0, 0, 1, 1}));
    EXPECT_EQ(Entries(blackCorner), blackBefore);
    EXPECT_TRUE(corner.tiles() == (TileRect{0, 0, 1, 1}));
    EXPECT_EQ(Entries(corner), before);
    EXPECT_THROW(MakeTables(corner), std::invalid_argument);
}

}  // namespace
}  // namespace histeq
