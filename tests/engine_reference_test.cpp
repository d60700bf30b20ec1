// The engine against the plain reference on random images: sizes odd and even, grids 1x1 to
// 50x50, both channel modes, every target distribution and a range of clip fractions, on every
// code path (instruction set and thread count).
#include <gtest/gtest.h>

#include <random>

#include "image/cimage.h"
#include "support/code_paths.h"
#include "support/images.h"
#include "support/reference.h"

namespace histeq {
namespace {

using testing::CodePath;
using testing::Fill;
using testing::FirstDifference;
using testing::Packed;
using testing::Pattern;
using testing::Pixels;

struct Trial {
    int width, height;
    engine::Params p;
    Pattern pattern;
    std::uint32_t seed;
};

std::string Describe(const Trial& t) {
    return std::to_string(t.width) + "x" + std::to_string(t.height) + " grid " +
           std::to_string(t.p.TileX) + "x" + std::to_string(t.p.TileY) + " cut " +
           std::to_string(t.p.CutLimit) + (t.p.SeparateChannel ? " separate" : " combined") +
           " distri " + std::to_string(t.p.Distri) + " alpha " + std::to_string(t.p.Alpha) +
           " seed " + std::to_string(t.seed);
}

// Equalizes the trial's picture on each path and compares with one reference result.
void ExpectMatchesReference(const Trial& t, const std::vector<CodePath>& paths) {
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(t.width, t.height));
    Fill(img, t.pattern, t.seed);
    const std::vector<std::uint8_t> original = Pixels(img);
    Packed ref{t.width, t.height, original};
    testing::ReferenceEqualize(ref, t.p);
    for (const CodePath& path : paths) {
        Fill(img, t.pattern, t.seed);
        {
            testing::UseCodePath use(path);
            img.AdaptHistEqualize(t.p.TileX, t.p.TileY, t.p.CutLimit, t.p.SeparateChannel,
                                  t.p.Distri, t.p.Alpha);
        }
        const std::string diff = FirstDifference(ref.bytes, Pixels(img), t.width);
        ASSERT_TRUE(diff.empty()) << Describe(t) << ", " << path.Name() << ": " << diff;
    }
}

TEST(Reference, FixedCasesOnEveryPath) {
    const std::vector<Trial> trials = {
        {1024, 768, {8, 8, 0.01, false, 0, 0.4}, Pattern::kSmooth, 1},
        {1024, 768, {8, 8, 0.01, true, 0, 0.4}, Pattern::kSmooth, 2},
        {2, 2, {1, 1, 0.01, false, 0, 0.4}, Pattern::kNoise, 3},
        {1, 1, {1, 1, 0.01, false, 0, 0.4}, Pattern::kNoise, 4},
        {5, 5, {10, 10, 0.01, true, 1, 0.5}, Pattern::kNoise, 5},
        {1025, 768, {8, 8, 0.5, false, 2, 0.12}, Pattern::kFewLevels, 6},
        {1000, 750, {8, 5, 0.0, true, 1, 0.01}, Pattern::kSmooth, 7},
        {300, 200, {50, 50, 0.01, false, 0, 0.4}, Pattern::kSmooth, 8},
        {101, 99, {7, 3, 1.0, false, 3, 0.4}, Pattern::kNoise, 9},  // counts left unmapped
        {64, 64, {2, 2, 1.0, true, -1, 0.4}, Pattern::kFewLevels, 10},
        {333, 201, {1, 1, 1.0, true, 0, 0.4}, Pattern::kSmooth, 11},  // one tile, sliced counting
        {4100, 12, {2, 1, 0.2, false, 0, 0.4}, Pattern::kNoise, 12},  // blocks 2050 wide
    };
    const std::vector<CodePath> paths = testing::AllCodePaths();
    for (const Trial& t : trials) {
        ExpectMatchesReference(t, paths);
        if (HasFatalFailure()) return;
    }
}

TEST(Reference, RandomCases) {
    // each trial on one path in turn, so every path meets every kind of trial
    const std::vector<CodePath> paths = testing::AllCodePaths();
    std::mt19937 rng(20261212);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const double cuts[] = {0.0, 0.001, 0.01, 0.05, 0.25, 1.0};
    const Pattern patterns[] = {Pattern::kNoise, Pattern::kSmooth, Pattern::kFewLevels,
                                Pattern::kGrey};
    for (int i = 0; i < 480; ++i) {
        Trial t;
        t.width = pick(1, i % 3 == 0 ? 400 : 90);
        t.height = pick(1, i % 3 == 0 ? 300 : 90);
        t.p.TileX = pick(1, i % 4 == 0 ? 50 : 12);
        t.p.TileY = pick(1, i % 4 == 0 ? 50 : 12);
        t.p.CutLimit = cuts[pick(0, 5)];
        t.p.SeparateChannel = pick(0, 1) == 1;
        t.p.Distri = i % 40 == 7 ? pick(3, 4) : pick(0, 2);
        t.p.Alpha = pick(1, 100) / 100.0;
        t.pattern = patterns[pick(0, 3)];
        t.seed = static_cast<std::uint32_t>(i);
        ExpectMatchesReference(t, {paths[static_cast<std::size_t>(i) % paths.size()]});
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace histeq
