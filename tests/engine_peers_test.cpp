// Other libraries' clip limits and tile sizes in pixels, turned into the engine's parameters: the
// counts each library's definition gives, checked through the plain reference's clip limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "engine/histeq.h"
#include "support/reference.h"

namespace histeq {
namespace {

using testing::ReferenceClipLimit;
using testing::ReferenceTileSize;

constexpr ChannelMode kCombined = ChannelMode::kCombined, kSeparate = ChannelMode::kSeparate,
                      kValue = ChannelMode::kValue;

Params Grid(int tiles, ChannelMode mode = kCombined) {
    Params p;
    p.TileX = p.TileY = tiles;
    p.Channels = mode;
    return p;
}

struct LimitCase {
    Library library;
    double limit;
    int width, height, channels;
    Params p;
    std::int64_t samples;  // of one histogram of our tiles
    std::int64_t count;    // the library's limit on them, from its definition
};

// OpenCV: max(1, trunc(c S / 256)); scikit-image: max(1, trunc(f S)); S whole tiles of the
// picture (512 / 8 = 64, 640 / 8 = 80, 480 / 8 = 60) or of the padded grid (100 / 3 -> 34),
// three samples a pixel where the combined mode pools them.
const LimitCase kLimits[] = {
    {Library::kOpenCV, 2.0, 512, 512, 1, Grid(8), 4096, 32},
    {Library::kOpenCV, 40.0, 512, 512, 1, Grid(8), 4096, 640},
    {Library::kOpenCV, 3.0, 640, 480, 1, Grid(8), 4800, 56},             // 56.25
    {Library::kOpenCV, 2.0, 640, 480, 3, Grid(8), 14400, 112},           // 112.5, pooled
    {Library::kOpenCV, 2.0, 640, 480, 3, Grid(8, kSeparate), 4800, 37},  // 37.5
    {Library::kOpenCV, 4.0, 100, 100, 1, Grid(3), 1156, 18},             // 18.06
    {Library::kOpenCV, 1.25, 512, 512, 1, Grid(8), 4096, 20},            // the lowest that fits
    {Library::kScikitImage, 0.01, 512, 512, 1, Grid(8), 4096, 40},       // 40.96
    {Library::kScikitImage, 0.05, 640, 480, 1, Grid(8), 4800, 240},
    {Library::kScikitImage, 0.02, 640, 480, 3, Grid(8, kValue), 4800, 96},
    {Library::kScikitImage, 0.3, 100, 100, 4, Grid(3), 3468, 1040},  // 1040.4, alpha not counted
};

TEST(Peers, LimitsGiveEachLibrarysCount) {
    for (const LimitCase& c : kLimits) {
        SCOPED_TRACE(std::string(kLibraryNames[static_cast<int>(c.library)]) + " " +
                     std::to_string(c.limit) + " on " + std::to_string(c.width) + " x " +
                     std::to_string(c.height));
        Params p = c.p;
        p.CutLimit = CutLimitFrom(c.library, c.limit, c.width, c.height, c.channels, c.p);
        EXPECT_GE(p.CutLimit, kCutLimitRange.min);
        EXPECT_LE(p.CutLimit, kCutLimitRange.max);
        const Geometry g = ComputeGeometry(c.width, c.height, c.channels, p);
        EXPECT_EQ(g.samples, c.samples);
        EXPECT_EQ(ReferenceClipLimit(g.samples, p.CutLimit), c.count);
        EXPECT_EQ(g.clipCount, c.count);
    }
}

TEST(Peers, LimitsThatNeverClipGiveOne) {
    const Params p = Grid(8);
    for (double c : {0.0, -3.0, 256.0, 1e300})
        EXPECT_EQ(CutLimitFrom(Library::kOpenCV, c, 512, 512, 1, p), 1.0) << c;
    for (double f : {0.0, -0.5, 1.0, 7.0})
        EXPECT_EQ(CutLimitFrom(Library::kScikitImage, f, 512, 512, 1, p), 1.0) << f;
    // MATLAB's scale is ours, its range included
    for (double v : {0.001, 0.01, 0.37, 1.0})
        EXPECT_EQ(CutLimitFrom(Library::kMatlab, v, 640, 480, 3, p), v);
}

TEST(Peers, LimitsWithoutEquivalentNameTheArgument) {
    const Params p = Grid(8);
    struct Bad {
        Library library;
        double limit;
        const char* says;
    };
    const Bad bad[] = {
        {Library::kOpenCV, 0.5, "clipLimit gives 8 samples per level"},  // below the average
        {Library::kOpenCV, 1.0, "clipLimit gives 16 samples"},           // at it
        {Library::kOpenCV, std::nan(""), "clipLimit must be a finite number"},
        {Library::kScikitImage, 0.001, "clip_limit gives 4 samples"},
        {Library::kScikitImage, -std::numeric_limits<double>::infinity(), "clip_limit must be"},
        {Library::kMatlab, 1.5, "ClipLimit must be from 0 to 1"},
        {Library::kMatlab, -0.1, "ClipLimit must be from 0 to 1"},
        {Library::kMatlab, 0.0005, "ClipLimit is below our lowest limit"},
    };
    for (const Bad& b : bad) {
        try {
            CutLimitFrom(b.library, b.limit, 512, 512, 1, p);
            ADD_FAILURE() << b.says << ": accepted";
        } catch (const SettingError& e) {
            EXPECT_EQ(e.setting(), Setting::kCutLimit);
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
        }
    }
    // The lowest value a refusal names fits, on any tile size.
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        // tiles of 25 x 25 pixels and more, where both values fall below the average count
        const int w = 200 + static_cast<int>(rng() % 3000);
        const int h = 200 + static_cast<int>(rng() % 3000);
        const Params q = Grid(1 + static_cast<int>(rng() % 8));
        for (Library library : {Library::kOpenCV, Library::kScikitImage}) {
            const double tooLow = library == Library::kOpenCV ? 0.9 : 0.0035;
            try {
                CutLimitFrom(library, tooLow, w, h, 3, q);
                ADD_FAILURE() << tooLow << " accepted on " << w << " x " << h;
            } catch (const SettingError& e) {
                const std::string what = e.what();
                const auto at = what.find("the lowest that fits here is ");
                ASSERT_NE(at, std::string::npos) << what;
                const double lowest = std::strtod(what.c_str() + at + 29, nullptr);
                const double cut = CutLimitFrom(library, lowest, w, h, 3, q);
                EXPECT_GE(cut, kCutLimitRange.min) << what;
            }
        }
    }
    // counts in full on large tiles: 1000 x 750 x 3 samples
    try {
        CutLimitFrom(Library::kOpenCV, 1.0, 8000, 6000, 3, p);
        ADD_FAILURE() << "accepted";
    } catch (const SettingError& e) {
        EXPECT_NE(std::string(e.what()).find("gives 8789 samples per level on tiles of 2250000 "
                                             "samples, below our lowest limit, 11031 (8790 is "
                                             "the average)"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_THROW(FindLibrary("gimp"), std::invalid_argument);
    EXPECT_EQ(FindLibrary("skimage"), Library::kScikitImage);
    Params noTiles = p;
    noTiles.TileX = 0;
    EXPECT_THROW(CutLimitFrom(Library::kOpenCV, 2.0, 512, 512, 1, noTiles), SettingError);
}

TEST(Peers, TileSizesGiveTheNearestGrid) {
    struct Case {
        int size, tileSize, tiles;
    };
    const Case cases[] = {
        {512, 64, 8},   {640, 80, 8}, {480, 60, 8}, {100, 34, 3}, {100, 33, 3},  // 34 against 26
        {100, 30, 3},                  // 34 and 26 alike: the fewer tiles
        {7, 7, 1},      {10, 100, 1},  // 8 wide; one tile at most
        {1000, 1, 500},                // tiles of 2, the fewest that give them
    };
    for (const Case& c : cases)
        EXPECT_EQ(TilesForSize(c.size, c.tileSize), c.tiles) << c.size << " / " << c.tileSize;
    // Against every grid: no other comes nearer, none with fewer tiles as near.
    std::mt19937 rng(9);
    for (int trial = 0; trial < 300; ++trial) {
        const int size = 1 + static_cast<int>(rng() % 2000);
        const int tileSize = 1 + static_cast<int>(rng() % 300);
        const int t = TilesForSize(size, tileSize);
        const auto off = [&](int tiles) {
            return std::llabs(ReferenceTileSize(size, tiles) - tileSize);
        };
        for (int other = 1; other <= size; ++other)
            if (other < t)
                ASSERT_GT(off(other), off(t)) << size << " / " << tileSize << ": " << other;
            else
                ASSERT_GE(off(other), off(t)) << size << " / " << tileSize << ": " << other;
    }
    EXPECT_THROW(TilesForSize(100, 0), SettingError);
    // no grid of a side of 2^31 - 1 pixels fits a padded picture of 32-bit width
    try {
        TilesForSize(std::numeric_limits<std::int32_t>::max(), 1000);
        ADD_FAILURE() << "accepted";
    } catch (const SettingError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("tile size gives a padded picture", 0), 0u)
            << e.what();
    }
    EXPECT_THROW(TilesForSize(0, 8), std::invalid_argument);
}

}  // namespace
}  // namespace histeq
