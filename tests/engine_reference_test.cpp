// The engine against the plain reference on random pictures: sizes odd and even, grids 1x1 to
// 50x50, grey, colour and colour with alpha, both channel modes, every target distribution and a
// range of clip fractions, on every code path (instruction set and thread count), in one call
// and region by region.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/histeq.h"
#include "support/code_paths.h"
#include "support/reference.h"

namespace histeq {
namespace {

using testing::CodePath;
using testing::PackedOf;

enum class Pattern { kNoise, kSmooth, kFewLevels, kGrey };

struct Trial {
    int width, height;
    Params p;
    Pattern pattern;
    std::uint32_t seed;
    int channels = 3;
    int depth = 8;
};

std::string Describe(const Trial& t) {
    return std::to_string(t.width) + "x" + std::to_string(t.height) + "x" +
           std::to_string(t.channels) + " grid " + std::to_string(t.p.TileX) + "x" +
           std::to_string(t.p.TileY) + " cut " + std::to_string(t.p.CutLimit) +
           (t.p.Channels == ChannelMode::kSeparate ? " separate" : " combined") + " distri " +
           std::to_string(t.p.Distri) + " alpha " + std::to_string(t.p.Alpha) + " seed " +
           std::to_string(t.seed) + (t.depth == 16 ? " 16-bit" : "");
}

// The trial's picture, packed: noise, a smooth photo-like gradient with noise, a handful of
// levels, or equal colour channels; alpha is noise. 16-bit samples spread the same over 0..65535
// with noise in the low bits.
template <class T>
PackedOf<T> Picture(const Trial& t) {
    PackedOf<T> img{t.width, t.height,
                    std::vector<T>(static_cast<std::size_t>(t.width) * t.height * t.channels),
                    t.channels};
    std::mt19937 rng(t.seed);
    std::uniform_int_distribution<int> byte(0, 255), small(-12, 12), few(0, 3), low(0, 256);
    constexpr int kScale = sizeof(T) == 2 ? 257 : 1, kTop = sizeof(T) == 2 ? 65535 : 255;
    const int fx = 1 + static_cast<int>(t.seed % 7), fy = 1 + static_cast<int>(t.seed % 5);
    for (int y = 0; y < t.height; ++y)
        for (int x = 0; x < t.width; ++x)
            for (int c = 0; c < t.channels; ++c) {
                int v = byte(rng);
                if (c < 3) switch (t.pattern) {
                        case Pattern::kNoise:
                            break;
                        case Pattern::kSmooth:
                            v = 60 + (x * fx * (c + 1) + y * fy * 2) % 120 + small(rng);
                            break;
                        case Pattern::kFewLevels:
                            v = 40 + 50 * few(rng);
                            break;
                        case Pattern::kGrey:
                            v = c == 0 ? (x * 3 + y * 5 + v / 8) % 256 : -1;
                    }
                v = v * kScale + (kScale > 1 ? low(rng) - 128 : 0);
                img.at(x, y, c) = static_cast<T>(v < 0 && c > 0 && t.pattern == Pattern::kGrey
                                                     ? img.at(x, y, 0)
                                                     : std::clamp(v, 0, kTop));
            }
    return img;
}

template <class T>
std::string FirstDifference(const PackedOf<T>& expected, const PackedOf<T>& actual) {
    for (std::size_t i = 0; i < expected.bytes.size(); ++i)
        if (expected.bytes[i] != actual.bytes[i]) {
            const std::size_t pixel = i / expected.channels;
            return "x " + std::to_string(pixel % expected.width) + ", y " +
                   std::to_string(pixel / expected.width) + ", channel " +
                   std::to_string(i % expected.channels) + ": expected " +
                   std::to_string(expected.bytes[i]) + ", got " + std::to_string(actual.bytes[i]);
        }
    return {};
}

// A picture in its own buffer whose rows are longer than its pixels, the spare samples marked:
// the engine must read and write the pixels only.
template <class T>
struct Buffer {
    static constexpr T kMark = 0xA5;
    int width, height, channels;
    std::ptrdiff_t stride;  // in samples
    std::vector<T> bytes;

    Buffer(int w, int h, int c)
        : width(w),
          height(h),
          channels(c),
          stride(static_cast<std::ptrdiff_t>(w) * c + 3),
          bytes(static_cast<std::size_t>(stride) * h, kMark) {}
    ImageView View() {
        return {reinterpret_cast<std::uint8_t*>(bytes.data()),
                stride * static_cast<std::ptrdiff_t>(sizeof(T)),
                width,
                height,
                channels,
                8 * static_cast<int>(sizeof(T))};
    }
    T* Pixel(int x, int y) { return bytes.data() + y * stride + x * channels; }
    bool TailsUntouched() const {
        for (int y = 0; y < height; ++y)
            for (std::ptrdiff_t b = static_cast<std::ptrdiff_t>(width) * channels; b < stride; ++b)
                if (bytes[y * stride + b] != kMark) return false;
        return true;
    }
};

// Equalizes the trial's picture on each path, in one call, and compares with the reference.
template <class T>
void ExpectMatchesReferenceOf(const Trial& t, const std::vector<CodePath>& paths) {
    const PackedOf<T> original = Picture<T>(t);
    PackedOf<T> ref = original;
    testing::ReferenceEqualize(ref, t.p);
    for (const CodePath& path : paths) {
        Buffer<T> buf(t.width, t.height, t.channels);
        for (int y = 0; y < t.height; ++y)
            std::copy_n(&original.bytes[static_cast<std::size_t>(y) * t.width * t.channels],
                        t.width * t.channels, buf.Pixel(0, y));
        {
            testing::UseCodePath use(path);
            Equalize(buf.View(), t.p);
        }
        PackedOf<T> got = original;
        for (int y = 0; y < t.height; ++y)
            std::copy_n(buf.Pixel(0, y), t.width * t.channels,
                        &got.bytes[static_cast<std::size_t>(y) * t.width * t.channels]);
        const std::string diff = FirstDifference(ref, got);
        ASSERT_TRUE(diff.empty()) << Describe(t) << ", " << path.Name() << ": " << diff;
        ASSERT_TRUE(buf.TailsUntouched()) << Describe(t) << ", " << path.Name();
    }
}

void ExpectMatchesReference(const Trial& t, const std::vector<CodePath>& paths) {
    if (t.depth == 16)
        ExpectMatchesReferenceOf<std::uint16_t>(t, paths);
    else
        ExpectMatchesReferenceOf<std::uint8_t>(t, paths);
}

TEST(Reference, FixedCasesOnEveryPath) {
    constexpr ChannelMode kC = ChannelMode::kCombined, kS = ChannelMode::kSeparate;
    const std::vector<Trial> trials = {
        {1024, 768, {8, 8, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 1},
        {1024, 768, {8, 8, 0.01, kS, 0, 0.4}, Pattern::kSmooth, 2},
        {2, 2, {1, 1, 0.01, kC, 0, 0.4}, Pattern::kNoise, 3},
        {1, 1, {1, 1, 0.01, kC, 0, 0.4}, Pattern::kNoise, 4},
        {5, 5, {10, 10, 0.01, kS, 1, 0.5}, Pattern::kNoise, 5},
        {1025, 768, {8, 8, 0.5, kC, 2, 0.12}, Pattern::kFewLevels, 6},
        {1000, 750, {8, 5, 0.0, kS, 1, 0.01}, Pattern::kSmooth, 7},
        {300, 200, {50, 50, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 8},
        {101, 99, {7, 3, 1.0, kC, 3, 0.4}, Pattern::kNoise, 9},  // counts left unmapped
        {64, 64, {2, 2, 1.0, kS, -1, 0.4}, Pattern::kFewLevels, 10},
        {333, 201, {1, 1, 1.0, kS, 0, 0.4}, Pattern::kSmooth, 11},      // one tile, sliced counting
        {4100, 12, {2, 1, 0.2, kC, 0, 0.4}, Pattern::kNoise, 12},       // blocks 2050 wide
        {700, 300, {1, 1, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 13},     // block rows in pieces
        {640, 480, {8, 8, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 14, 1},  // grey
        {641, 479, {5, 7, 0.02, kS, 1, 0.3}, Pattern::kNoise, 15, 1},   // grey, margins
        {640, 480, {8, 8, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 16, 4},  // alpha
        {643, 477, {6, 4, 0.05, kS, 2, 0.5}, Pattern::kSmooth, 17, 4},  // alpha, margins
        {1200, 40, {1, 1, 0.01, kS, 0, 0.4}, Pattern::kNoise, 18, 4},   // alpha, pieces
        {640, 480, {8, 8, 0.01, kC, 0, 0.4}, Pattern::kSmooth, 19, 3, 16},  // 16-bit
        {643, 477, {6, 4, 0.05, kS, 2, 0.5}, Pattern::kSmooth, 20, 4, 16},
        {301, 199, {5, 5, 0.02, kC, 1, 0.3}, Pattern::kNoise, 21, 1, 16},
        {101, 99, {7, 3, 1.0, kC, 3, 0.4}, Pattern::kNoise, 22, 3, 16},  // unmapped
    };
    const std::vector<CodePath> paths = testing::AllCodePaths();
    for (const Trial& t : trials) {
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
    t.p.Channels = pick(0, 1) == 1 ? ChannelMode::kSeparate : ChannelMode::kCombined;
    t.p.Distri = i % 40 == 7 ? pick(3, 4) : pick(0, 2);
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
    for (int i = 0; i < 480; ++i) {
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

// Every piece copied into a buffer of its own, counted alone, the counts summed in a random
// order, the tables made once and each piece interpolated alone: the whole picture's samples.
template <class T>
void ExpectRegionsMatchReference(const Trial& t, const CodePath& path, std::mt19937& rng) {
    const PackedOf<T> original = Picture<T>(t);
    PackedOf<T> ref = original;
    testing::ReferenceEqualize(ref, t.p);
    const std::vector<int> xs = RandomCuts(rng, t.width), ys = RandomCuts(rng, t.height);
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
    std::shuffle(pieces.begin(), pieces.end(), rng);

    testing::UseCodePath use(path);
    TileCounts sum(t.width, t.height, t.channels, t.p, t.depth);
    for (Piece& piece : pieces) {
        TileCounts own(t.width, t.height, t.channels, t.p, t.depth);
        CountRegion(own, piece.buf.View(), piece.x, piece.y);
        sum.Add(own);
    }
    const Tables tables = MakeTables(std::move(sum));
    PackedOf<T> got = original;
    for (Piece& piece : pieces) {
        InterpolateRegion(tables, piece.buf.View(), piece.x, piece.y);
        ASSERT_TRUE(piece.buf.TailsUntouched()) << Describe(t);
        for (int y = 0; y < piece.buf.height; ++y)
            std::copy_n(piece.buf.Pixel(0, y), piece.buf.width * t.channels,
                        &got.bytes[(static_cast<std::size_t>(piece.y + y) * t.width + piece.x) *
                                   t.channels]);
    }
    const std::string diff = FirstDifference(ref, got);
    ASSERT_TRUE(diff.empty()) << Describe(t) << ", " << xs.size() - 1 << " x " << ys.size() - 1
                              << " pieces, " << path.Name() << ": " << diff;
}

TEST(Reference, RegionByRegionOnEveryPath) {
    const std::vector<CodePath> paths = testing::AllCodePaths();
    std::mt19937 rng(20261213);
    for (int i = 0; i < 240; ++i) {
        const Trial t = RandomTrial(rng, i);
        const CodePath& path = paths[static_cast<std::size_t>(i) % paths.size()];
        if (t.depth == 16)
            ExpectRegionsMatchReference<std::uint16_t>(t, path, rng);
        else
            ExpectRegionsMatchReference<std::uint8_t>(t, path, rng);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace histeq
