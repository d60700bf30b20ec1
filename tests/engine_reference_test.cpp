// The engine against the plain reference on random pictures: sizes odd and even, grids 1x1 to
// 50x50, grey, colour and colour with alpha, every channel mode, every target distribution and a
// range of clip fractions, on every code path (instruction set and thread count), in one call
// and region by region.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>

#include "engine/histeq.h"
#include "support/code_paths.h"
#include "support/reference.h"
#include "support/trials.h"

namespace histeq {
namespace {

using testing::Buffer;
using testing::CodePath;
using testing::Describe;
using testing::ExpectMatchesReference;
using testing::FirstDifference;
using testing::PackedOf;
using testing::Picture;
using testing::Trial;
using Pattern = testing::PictureKind;

TEST(Reference, FixedCasesOnEveryPath) {
    constexpr ChannelMode kC = ChannelMode::kCombined, kS = ChannelMode::kSeparate,
                          kV = ChannelMode::kValue, kL = ChannelMode::kLightness;
    const std::vector<Trial> trials = {
        {1024, 768, {8, 8, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 1},
        {1024, 768, {8, 8, 0.01, kS, 0, 0.4}, Pattern::kSmooth, 2},
        {2, 2, {1, 1, 0.01, kC, 0, 0.4}, Pattern::kNoise, 3},
        {1, 1, {1, 1, 0.01, kC, 0, 0.4}, Pattern::kNoise, 4},
        {5, 5, {10, 10, 0.01, kS, 1, 0.5}, Pattern::kNoise, 5},
        {1025, 768, {8, 8, 0.5, kC, 2, 0.12}, Pattern::kFewLevels, 6},
        {1000, 750, {8, 5, 0.0, kS, 1, 0.01}, Pattern::kSmooth, 7},
        {300, 200, {50, 50, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 8},
        {333, 201, {1, 1, 1.0, kS, 0, 0.4}, Pattern::kSmooth, 11},      // one tile, sliced counting
        {4100, 12, {2, 1, 0.2, kC, 0, 0.4}, Pattern::kNoise, 12},       // blocks 2050 wide
        {700, 300, {1, 1, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 13},     // block rows in pieces
        {640, 480, {8, 8, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 14, 1},  // grey
        {641, 479, {5, 7, 0.02, kS, 1, 0.3}, Pattern::kNoise, 15, 1},   // grey, margins
        {640, 480, {8, 8, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 16, 4},  // alpha
        {643, 477, {6, 4, 0.05, kS, 2, 0.5}, Pattern::kSmooth, 17, 4},  // alpha, margins
        {1200, 40, {1, 1, 0.01, kS, 0, 0.4}, Pattern::kNoise, 18, 4},   // alpha, pieces
        // block rows of more than 128 rows between two tile rows, blocks 101 and 202 wide
        {402, 302, {2, 2, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 23},
        {402, 302, {2, 2, 0.02, kS, 1, 0.4}, Pattern::kNoise, 24, 1},
        {1100, 300, {2, 2, 0.02, kS, 0, 0.4}, Pattern::kNoise, 31},   // channels apart, 550 wide
        {1024, 768, {8, 8, 0.01, kV, 0, 0.4}, Pattern::kSmooth, 25},  // value
        {643, 477, {6, 4, 0.05, kV, 2, 0.5}, Pattern::kNoise, 26, 4, 16},
        {1025, 767, {8, 8, 0.01, kL, 0, 0.4}, Pattern::kSmooth, 28},  // lightness
        {643, 477, {6, 4, 0.05, kL, 1, 0.5}, Pattern::kSmooth, 29, 4, 16},
        {300, 200, {50, 50, 0.0, kL, 0, 0.4}, Pattern::kNoise, 30, 4},
        {640, 480, {8, 8, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 19, 3, 16},  // 16-bit
        {643, 477, {6, 4, 0.05, kS, 2, 0.5}, Pattern::kSmooth, 20, 4, 16},
        {301, 199, {5, 5, 0.02, kC, 1, 0.3}, Pattern::kNoise, 21, 1, 16},
    };
    const std::vector<CodePath> paths = testing::AllCodePaths();
    for (const Trial& t : trials) {
        ExpectMatchesReference(t, paths);
        if (HasFatalFailure()) return;
    }
}

TEST(Reference, OneColourAtALevelOnEveryInstructionSet) {
    // 16-bit samples at a level blend to a whole quotient, where a division by reciprocal can
    // fall just short of it; which block sizes and outputs do depends on the rounding of 1 / (257
    // w h), so many sizes are tried (about 1 in 20 would show such a fault)
    std::vector<CodePath> paths;
    for (const CodePath& path : testing::AllCodePaths())
        if (path.threads == 1) paths.push_back(path);
    std::mt19937 rng(20261214);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < 200; ++i) {
        const Trial t{pick(8, 300),
                      pick(8, 200),
                      {pick(1, 8), pick(1, 8), 0.01, ChannelMode::kCombined, 0, 0.4},
                      Pattern::kFlat,
                      static_cast<std::uint32_t>(i),
                      3,
                      16};
        ExpectMatchesReference(t, paths);
        if (HasFatalFailure()) return;
    }
}

Trial RandomTrial(std::mt19937& rng, int i) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const double cuts[] = {0.0, 0.001, 0.01, 0.05, 0.25, 1.0};
    const Pattern patterns[] = {Pattern::kNoise, Pattern::kSmooth, Pattern::kFewLevels,
                                Pattern::kGrey};
    const int channels[] = {1, 3, 4};
    Trial t;
    t.width = pick(1, i % 3 == 0 ? 400 : 90);
    t.height = pick(1, i % 3 == 0 ? 300 : 90);
    t.p.TileX = pick(1, i % 4 == 0 ? 50 : 12);
    t.p.TileY = pick(1, i % 4 == 0 ? 50 : 12);
    t.p.CutLimit = cuts[pick(0, 5)];
    t.p.Channels = static_cast<ChannelMode>(pick(0, 3));
    t.p.Distri = pick(0, 2);
    t.p.Alpha = pick(1, 100) / 100.0;
    t.pattern = patterns[pick(0, 3)];
    t.seed = static_cast<std::uint32_t>(i);
    t.channels = channels[pick(0, 2)];
    t.depth = i % 4 == 1 ? 16 : 8;
    return t;
}

TEST(Reference, RandomCases) {
    // each trial on one path in turn, so every path meets every kind of trial
    const std::vector<CodePath> paths = testing::AllCodePaths();
    std::mt19937 rng(20261212);
    for (int i = 0; i < 640; ++i) {
        const Trial t = RandomTrial(rng, i);
        ExpectMatchesReference(t, {paths[static_cast<std::size_t>(i) % paths.size()]});
        if (HasFatalFailure()) return;
    }
}

// Cuts 0..size into 1 to 7 pieces at random, slivers of one pixel and pieces inside a tile or a
// margin's reach included.
std::vector<int> RandomCuts(std::mt19937& rng, int size) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<int> cuts = {0, size};
    const int pieces = std::min(size, pick(1, 7));
    while (static_cast<int>(cuts.size()) < pieces + 1) {
        // half of the cuts next to an edge or another cut, for slivers
        int c = pick(1, size - 1);
        if (pick(0, 1) == 1)
            c = std::clamp(cuts[pick(0, static_cast<int>(cuts.size()) - 1)] + (pick(0, 1) ? 1 : -1),
                           1, size - 1);
        if (std::find(cuts.begin(), cuts.end(), c) == cuts.end()) cuts.push_back(c);
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// How each piece is counted: into counts of the whole grid, or of the tiles it reaches alone
// (which the sum grows to hold).
enum class PieceCounts { kWhole, kReached };

// The trial's picture cut at xs and ys, every piece copied into a buffer of its own, counted
// alone, the counts summed in the pieces' order (shuffled when a generator is given), the tables
// made once and each piece interpolated alone: the whole picture's samples.
template <class T>
void ExpectRegionsMatchReferenceOf(const Trial& t, const std::vector<int>& xs,
                                   const std::vector<int>& ys, const CodePath& path,
                                   std::mt19937* shuffle, PieceCounts kind) {
    const PackedOf<T> original = Picture<T>(t);
    const PackedOf<T> ref = testing::Expected(original, t.p);
    struct Piece {
        int x, y;
        Buffer<T> buf;
    };
    std::vector<Piece> pieces;
    for (std::size_t a = 0; a + 1 < ys.size(); ++a)
        for (std::size_t b = 0; b + 1 < xs.size(); ++b) {
            Piece piece{xs[b], ys[a], Buffer<T>(xs[b + 1] - xs[b], ys[a + 1] - ys[a], t.channels)};
            for (int y = 0; y < piece.buf.height; ++y)
                std::copy_n(
                    &original.bytes[(static_cast<std::size_t>(piece.y + y) * t.width + piece.x) *
                                    t.channels],
                    piece.buf.width * t.channels, piece.buf.Pixel(0, y));
            pieces.push_back(std::move(piece));
        }
    if (shuffle) std::shuffle(pieces.begin(), pieces.end(), *shuffle);

    testing::UseCodePath use(path);
    const Geometry g = ComputeGeometry(t.width, t.height, t.channels, t.p, t.depth);
    std::optional<TileCounts> sum;
    for (Piece& piece : pieces) {
        const TileRect tiles =
            kind == PieceCounts::kWhole
                ? g.Grid()
                : RegionTiles(g, piece.x, piece.y, piece.buf.width, piece.buf.height);
        TileCounts own(t.width, t.height, t.channels, t.p, t.depth, ChannelOrder::kRgb,
                       SampleFormat::kUnsigned, g.range, tiles);
        CountRegion(own, piece.buf.View(), piece.x, piece.y);
        if (sum)
            sum->Add(own);
        else
            sum.emplace(std::move(own));
    }
    ASSERT_TRUE(sum->Whole()) << Describe(t);
    const Tables tables = MakeTables(std::move(*sum));
    PackedOf<T> got = original;
    for (Piece& piece : pieces) {
        InterpolateRegion(tables, piece.buf.View(), piece.x, piece.y);
        ASSERT_TRUE(piece.buf.TailsUntouched()) << Describe(t) << ", " << path.Name();
        for (int y = 0; y < piece.buf.height; ++y)
            std::copy_n(piece.buf.Pixel(0, y), piece.buf.width * t.channels,
                        &got.bytes[(static_cast<std::size_t>(piece.y + y) * t.width + piece.x) *
                                   t.channels]);
    }
    const std::string diff = FirstDifference(ref, got);
    ASSERT_TRUE(diff.empty()) << Describe(t) << ", " << xs.size() - 1 << " x " << ys.size() - 1
                              << " pieces"
                              << (kind == PieceCounts::kWhole ? "" : " counting their own tiles")
                              << ", " << path.Name() << ": " << diff;
}

void ExpectRegionsMatchReference(const Trial& t, const std::vector<int>& xs,
                                 const std::vector<int>& ys, const CodePath& path,
                                 std::mt19937* shuffle, PieceCounts kind) {
    if (t.depth == 16)
        ExpectRegionsMatchReferenceOf<std::uint16_t>(t, xs, ys, path, shuffle, kind);
    else
        ExpectRegionsMatchReferenceOf<std::uint8_t>(t, xs, ys, path, shuffle, kind);
}

// Every other trial's pieces count the tiles they reach alone.
PieceCounts KindOf(int i) {
    return i % 2 == 0 ? PieceCounts::kWhole : PieceCounts::kReached;
}

TEST(Reference, RegionByRegionOnEveryPath) {
    const std::vector<CodePath> paths = testing::AllCodePaths();
    std::mt19937 rng(20261213);
    for (int i = 0; i < 320; ++i) {
        const Trial t = RandomTrial(rng, i);
        const CodePath& path = paths[static_cast<std::size_t>(i) % paths.size()];
        const std::vector<int> xs = RandomCuts(rng, t.width), ys = RandomCuts(rng, t.height);
        ExpectRegionsMatchReference(t, xs, ys, path, &rng, KindOf(i));
        if (HasFatalFailure()) return;
    }
}

TEST(Reference, SixtyFourBitCountsOnEveryPath) {
    // tiles counted, clipped and mapped in 64-bit entries give the reference's bytes, in one call
    // and region by region, and the tables of 32-bit entries, on random trials of every kind
    const std::vector<CodePath> paths = testing::AllCodePaths();
    std::mt19937 rng(20261215);
    for (int i = 0; i < 96; ++i) {
        const Trial t = RandomTrial(rng, i);
        const CodePath& path = paths[static_cast<std::size_t>(i) % paths.size()];
        const std::vector<int> xs = RandomCuts(rng, t.width), ys = RandomCuts(rng, t.height);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(t.width) * t.height * t.channels *
                                        (t.depth / 8));
        for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<std::uint8_t>(rng());
        const ConstImageView view{bytes.data(), t.width * t.channels * (t.depth / 8),
                                  t.width,      t.height,
                                  t.channels,   t.depth};
        TileCounts narrow(t.width, t.height, t.channels, t.p, t.depth);
        CountRegion(narrow, view, 0, 0);
        const Tables expected = MakeTables(std::move(narrow), true);

        const testing::AllCountsWide wide;
        TileCounts counts(t.width, t.height, t.channels, t.p, t.depth);
        ASSERT_TRUE(counts.Wide());
        CountRegion(counts, view, 0, 0);
        const Tables tables = MakeTables(std::move(counts), true);
        ASSERT_EQ(tables.counts, expected.counts) << Describe(t);
        ASSERT_EQ(tables.clipped, expected.clipped) << Describe(t);
        ASSERT_EQ(tables.mappings, expected.mappings) << Describe(t);
        for (std::size_t h = 0; h < tables.levels.size(); ++h)
            ASSERT_TRUE(tables.levels[h].lo == expected.levels[h].lo &&
                        tables.levels[h].hi == expected.levels[h].hi)
                << Describe(t) << ", histogram " << h;
        ExpectMatchesReference(t, {path});
        ExpectRegionsMatchReference(t, xs, ys, path, &rng, KindOf(i));
        if (HasFatalFailure()) return;
    }
}

TEST(Reference, EveryPixelItsOwnRegionOnEveryPath) {
    // each pixel counted and interpolated alone: every mirror image in a margin, at a tile's
    // first and last column or row, comes from a region of its own, whose counts hold the whole
    // grid or the tiles it reaches alone
    constexpr ChannelMode kC = ChannelMode::kCombined, kS = ChannelMode::kSeparate;
    const Trial trials[] = {
        {10, 6, {4, 4, 0.01, kC, 0, 0.4}, Pattern::kNoise, 21},          // margins 3 and 1
        {7, 5, {10, 10, 0.05, kS, 1, 0.4}, Pattern::kSmooth, 22},        // margins wider than it
        {13, 9, {3, 2, 0.01, kS, 0, 0.4}, Pattern::kNoise, 23, 4},       // alpha
        {9, 11, {1, 1, 0.01, kC, 2, 0.3}, Pattern::kFewLevels, 24, 1},   // one tile, grey
        {11, 7, {4, 3, 0.02, kS, 0, 0.4}, Pattern::kSmooth, 25, 3, 16},  // 16-bit
    };
    for (const Trial& t : trials) {
        std::vector<int> xs(t.width + 1), ys(t.height + 1);
        std::iota(xs.begin(), xs.end(), 0);
        std::iota(ys.begin(), ys.end(), 0);
        for (const CodePath& path : testing::AllCodePaths())
            for (PieceCounts kind : {PieceCounts::kWhole, PieceCounts::kReached}) {
                ExpectRegionsMatchReference(t, xs, ys, path, nullptr, kind);
                if (HasFatalFailure()) return;
            }
    }
}

}  // namespace
}  // namespace histeq
