// Clipping, redistribution and mapping of single histograms, with worked numbers.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/transfer.h"
#include "support/code_paths.h"
#include "support/reference.h"

namespace histeq::engine {
namespace {

// A table of two slices; tests work on the second so that a wrong Offset shows.
struct Slice {
    // Every entry starts at -7 and the constructor zeroes only the second half, so the first 256
    // entries act as a sentinel that firstSliceIntact checks after a clip or a map at offset 256.
    std::vector<std::int32_t> table = std::vector<std::int32_t>(512, -7);
    Slice() { std::fill(table.begin() + 256, table.end(), 0); }
    std::int32_t& operator[](int n) { return table[256 + n]; }
    // Sums only the second slice, so counts that a clip loses or adds show up while the -7
    // sentinels stay out of the sum.
    int total() const { return std::accumulate(table.begin() + 256, table.end(), 0); }
    // Both helpers pass offset 256, so a routine that ignored the offset would write over the
    // sentinel slice.
    void clip(int limit) { ClipHistogram(table, 256, limit); }
    void map(int distri, double alpha = 0.4) { MapHistogram(table, 256, distri, alpha); }
    bool firstSliceIntact() const {
        return std::all_of(table.begin(), table.begin() + 256, [](int v) { return v == -7; });
    }
};

// Counts n % 9 never exceed 8, so a limit of 8 leaves nothing to spread and the whole table,
// sentinels included, must compare equal.
TEST(ClipHistogram, NothingAboveLimitIsUnchanged) {
    Slice s;
    for (int n = 0; n < 256; ++n) s[n] = n % 9;
    const auto before = s.table;
    s.clip(8);
    EXPECT_EQ(s.table, before);
}

TEST(ClipHistogram, SmallExcessIsSpreadWithRoundedStep) {
    Slice s;
    s[0] = 10;
    // Level 0 is already at the limit, so the visits from 0 give one count each to 85, 170 and
    // 255.
    s.clip(7);  // excess 3: step 85 from level 0
    EXPECT_EQ(s[0], 7);
    EXPECT_EQ(s[85], 1);
    EXPECT_EQ(s[170], 1);
    EXPECT_EQ(s[255], 1);
    EXPECT_EQ(s.total(), 10);
    EXPECT_TRUE(s.firstSliceIntact());
}

TEST(ClipHistogram, SingleLevelFillsEveryOtherLevel) {
    Slice s;
    s[100] = 1024;
    s.clip(5);  // E 1019, I 3, U 2; the first pass (step 1) lifts 0..254 but 100 to 4
    for (int n = 0; n < 256; ++n) {
        // The counts add up to 5 + 254 * 4 + 3 = 1024, the total before the clip.
        const int expected = n == 100 ? 5 : n == 255 ? 3 : 4;
        EXPECT_EQ(s[n], expected) << "level " << n;
    }
    EXPECT_EQ(s.total(), 1024);
}

TEST(ClipHistogram, LimitOneVisitsEveryFourthLevel) {
    Slice s;
    s[100] = 64;
    // Of the 64 multiples of 4 from 0 to 252, level 100 already holds its 1, so exactly the other
    // 63 take the 63 spare counts.
    s.clip(1);  // E 63: step 4 (4.06)
    for (int n = 0; n < 256; ++n) EXPECT_EQ(s[n], n % 4 == 0 ? 1 : 0) << "level " << n;
}

TEST(ClipHistogram, ExcessBeyondCapacityIsDropped) {
    Slice s;
    s[3] = 300;
    // The excess is 299, but only the 255 other levels have room for one count each; the other 44
    // are lost, so the total falls from 300 to 256.
    s.clip(1);
    for (int n = 0; n < 256; ++n) EXPECT_EQ(s[n], 1);
}

TEST(ClipHistogram, StepRoundsToNearestNotDown) {
    // 100 counts left: the pass from 0 has step 3 (2.56), not 2, and leaves 15 for the pass
    // from 1 (step 17); so level 2 stays empty and level 3 gets one
    Slice s;
    s[0] = 100 + 50;
    s.clip(50);
    EXPECT_EQ(s[0], 50);
    EXPECT_EQ(s[1], 1);
    EXPECT_EQ(s[2], 0);
    EXPECT_EQ(s[3], 1);
    EXPECT_EQ(s[4], 0);
    // The pass from 0 lifts 3, 6, ..., 255, which is 85 levels, and 85 + 15 = 100, so no count is
    // lost.
    EXPECT_EQ(s.total(), 150);
}

TEST(MapHistogram, UniformTiesGoToEven) {
    Slice s;
    s[10] = 2;
    s[20] = 2;
    s.map(0);
    // With a total of 4, levels 10 to 19 sit at 255 * 2 / 4 = 127.5, which rounds to the even 128.
    for (int n = 0; n < 256; ++n) EXPECT_EQ(s[n], n < 10 ? 0 : n < 20 ? 128 : 255) << n;

    // level 0 at 42.5, 0.5 and, with a total beyond 2^24 (the general route), 126.5
    struct Case {
        int low, high, expected;
    };
    // Each case puts level 0 exactly halfway between two integers, so rounding to even picks the
    // lower one every time.
    for (Case c : {Case{1, 5, 42}, Case{1, 509, 0}, Case{10'120'000, 10'280'000, 126}}) {
        Slice t;
        t[0] = c.low;
        t[255] = c.high;
        t.map(0);
        EXPECT_EQ(t[0], c.expected) << c.low << " + " << c.high;
    }
}

TEST(MapHistogram, ExponentialAndRayleighValues) {
    // Same histogram as the uniform test: levels below 10 stay 0, levels 20 and up reach 255, and
    // only the middle value differs by one between the two targets.
    for (auto [distri, middle] : {std::pair{1, 115}, {2, 116}}) {
        Slice s;
        s[10] = 2;
        s[20] = 2;
        s.map(distri, 0.4);
        EXPECT_EQ(s[9], 0);
        EXPECT_EQ(s[10], middle);
        EXPECT_EQ(s[19], middle);
        EXPECT_EQ(s[20], 255);
        EXPECT_EQ(s[255], 255);
    }
}

TEST(MapHistogram, RayleighClampAtSmallAlpha) {
    // A single counted level maps every level from 40 up to one value, and that value stays below
    // 255 at these alphas while rising with alpha.
    for (auto [alpha, top] : {std::pair{0.01, 20}, {0.05, 102}, {0.10, 205}, {0.11, 225}}) {
        Slice s;
        s[40] = 7;
        s.map(2, alpha);
        EXPECT_EQ(s[40], top) << alpha;
        EXPECT_EQ(s[255], top) << alpha;
    }
}

TEST(MapHistogram, EveryMappingStaysInRangeAndMonotonic) {
    // Alpha 0.12 puts Rayleigh's top just above 255.5 for many totals: it must still read 255
    for (int distri : {0, 1, 2})
        for (double alpha : {0.01, 0.12, 0.4, 1.0})
            for (int total : {4, 12, 768, 36864, 49152}) {
                Slice s;
                // Spreads the total evenly, for example 144 per level for 36864, and 0 per level
                // for totals under 256.
                for (int n = 0; n < 256; ++n) s[n] = total / 256;
                // Adds the remainder to level 17 so that the slice sums exactly to total; for a
                // total of 12 level 17 holds all 12.
                s[17] += total - s.total();
                s.map(distri, alpha);
                for (int n = 0; n < 256; ++n) {
                    ASSERT_GE(s[n], 0);
                    ASSERT_LE(s[n], 255) << distri << " " << alpha << " " << total;
                    if (n > 0) {
                        ASSERT_GE(s[n], s[n - 1]);
                    }
                }
            }
}

TEST(MapHistogram, OtherTargetsKeepCounts) {
    // Targets outside 0 to 2 leave the counts in place instead of turning them into a mapping.
    for (int distri : {-1, 3}) {
        Slice s;
        s[5] = 300;
        s[6] = 2;
        s.map(distri);
        EXPECT_EQ(s[5], 300);
        EXPECT_EQ(s[6], 2);
        EXPECT_EQ(s[7], 0);
    }
}

TEST(Transfer, MatchesThePlainRulesOnRandomHistogramsOnEveryInstructionSet) {
    // shapes from one spike to flat, totals from 4 to beyond 2^24 (where the uniform mapping
    // takes the general route, and as one spike clipping takes 64-bit sums), limits from 1 to
    // unclipped, totals that make ties (T = 2, 6, 510), outputs up to 255 and to 65535
    for (const InstructionSet isa : AvailableInstructionSets()) {
        // The generator is re-seeded with 7 for each instruction set, so every set faces the same
        // 3000 trials.
        testing::UseCodePath use({isa, 1});
        std::mt19937 rng(7);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        for (int trial = 0; trial < 3000; ++trial) {
            std::array<std::int32_t, 256> h{};
            const int kind = trial % 4;
            // Kind 3 adds samples / 256 at each of 256 draws, so its total is samples rounded down
            // to a multiple of 256, which stays at or above 2^24.
            const int samples = kind == 3 ? pick(1 << 24, 1 << 25) : pick(1, 1 << pick(2, 16));
            const int spread = kind == 0 || trial % 8 == 7 ? 1 : kind == 1 ? pick(2, 20) : 256;
            const int from = pick(0, 256 - spread);
            for (int i = 0; i < (kind == 3 ? 256 : samples); ++i)
                h[from + pick(0, spread - 1)] += kind == 3 ? samples / 256 : 1;
            // Every 97th trial is replaced by counts at levels 10 and 20 with totals of 2 or 510,
            // which place mapped values on exact halves.
            if (trial % 97 == 0) h = {}, h[10] = 1, h[20] = trial % 2 ? 1 : 509;
            const std::int32_t total = std::accumulate(h.begin(), h.end(), 0);
            // The average is total / 256 rounded up, for example 4 for a total of 1000, so a
            // picked limit always leaves room for the counts to fit.
            const int average = (total + 255) / 256;
            const int limit = trial % 5 == 0 ? total : pick(std::max(1, average), total);
            const int distri = pick(-1, 3);
            const double alpha = pick(1, 100) / 100.0;

            std::vector<std::int32_t> engine(h.begin(), h.end());
            std::array<std::int32_t, 256> plain = h;
            ClipHistogram(engine, 0, limit);
            testing::ReferenceClipHistogram(plain.data(), limit);
            ASSERT_TRUE(std::equal(plain.begin(), plain.end(), engine.begin()))
                << InstructionSetName(isa) << ": clip, trial " << trial << ", limit " << limit;
            const int top = trial % 3 == 0 ? 65535 : 255;  // 16-bit or byte outputs
            MapHistogramTo(engine, 0, distri, alpha, top);
            testing::ReferenceMapHistogram(plain.data(), distri, alpha, top);
            for (int n = 0; n < 256; ++n)
                ASSERT_EQ(engine[n], plain[n])
                    << InstructionSetName(isa) << ": map, trial " << trial << ", level " << n
                    << ", distri " << distri << ", alpha " << alpha << ", top " << top;
        }
    }
}

TEST(Transfer, SixtyFourBitCountsFollowThePlainRulesOnEveryInstructionSet) {
    // the counts of tiles past 2^31 samples: totals up to 2^38 over every level, spikes and a few
    // levels up to 2^32, every target, outputs up to 255 and to 65535; small totals give what
    // the 32-bit operations give. What a low limit leaves to spread grows with the total, and
    // the plain rules spread it one count at a time: the largest totals take high limits.
    struct Trial {
        std::array<std::int64_t, 256> h;
        std::int64_t limit;
        int distri, top;
        double alpha;
        std::array<std::int64_t, 256> clipped, mapped;  // by the plain rules
    };
    std::mt19937_64 rng(38);
    auto pick = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    // Trials and their expected results are built once, before the instruction-set loop, so the
    // plain rules run only once and every set is compared with the same arrays.
    std::vector<Trial> trials(64);
    for (std::size_t i = 0; i < trials.size(); ++i) {
        Trial& t = trials[i];
        const int kind = static_cast<int>(i % 4);  // all levels, a spike, a few, a small total
        const int spread = kind == 0 ? 256 : kind == 1 ? 1 : static_cast<int>(pick(2, 20));
        const std::int64_t total = kind == 3   ? pick(1, std::int64_t{1} << 24)
                                   : kind == 0 ? pick(std::int64_t{1} << 31, kMaxTileSamples)
                                               : pick(std::int64_t{1} << 31, std::int64_t{1} << 32);
        t.h = {};
        const int from = static_cast<int>(pick(0, 256 - spread));
        std::int64_t left = total;
        // Each level but the last takes a random share of up to twice the even split of what
        // remains, capped at what remains; the last level takes the rest, so the counts sum to
        // total exactly.
        for (int k = 0; k < spread - 1; ++k) {
            t.h[from + k] = std::min(pick(0, left / (spread - k) * 2), left);
            left -= t.h[from + k];
        }
        t.h[from + spread - 1] += left;
        const double cuts[] = {0.0, 0.001, 0.01, 0.2, 1.0};
        // Small totals may take any of the five cuts, all-level totals only 0.2 or 1.0, and spikes
        // or a few levels anything from 0.01 up.
        t.limit = testing::ReferenceClipLimit(total, cuts[pick(kind == 3   ? 0
                                                               : kind == 0 ? 3
                                                                           : 2,
                                                               4)]);
        t.distri = static_cast<int>(pick(0, 2));
        t.alpha = static_cast<double>(pick(1, 100)) / 100.0;
        t.top = i % 3 == 0 ? 65535 : 255;
        t.clipped = t.h;
        testing::ReferenceClipHistogram(t.clipped.data(), t.limit);
        t.mapped = t.clipped;
        testing::ReferenceMapHistogram(t.mapped.data(), t.distri, t.alpha, t.top);
    }
    for (const InstructionSet isa : AvailableInstructionSets()) {
        testing::UseCodePath use({isa, 1});
        for (std::size_t i = 0; i < trials.size(); ++i) {
            const Trial& t = trials[i];
            const std::string what = InstructionSetName(isa) + ", trial " + std::to_string(i) +
                                     ", limit " + std::to_string(t.limit);
            std::array<std::int64_t, 256> engine = t.h;
            // The levels are taken before the clip so that the 32-bit copy below can be checked
            // against the same counts.
            const Levels levels = CountedLevels(engine);
            ClipHistogram(engine, t.limit);
            ASSERT_EQ(engine, t.clipped) << what << ": clip";
            std::array<std::int32_t, 256> mapping{};
            MapHistogramTo(engine, mapping, t.distri, t.alpha, t.top);
            ASSERT_TRUE(std::equal(mapping.begin(), mapping.end(), t.mapped.begin()))
                << what << ": map";
            // Only the small totals of kind 3 fit in 32-bit entries, so only they also run through
            // the 32-bit operations, which must give the same levels and the same mapping.
            if (i % 4 == 3) {
                std::vector<std::int32_t> narrow(t.h.begin(), t.h.end());
                const Levels same = CountedLevels(std::span<const std::int32_t, 256>(narrow));
                EXPECT_TRUE(same.lo == levels.lo && same.hi == levels.hi) << what;
                ClipHistogram(narrow, 0, static_cast<std::int32_t>(t.limit));
                MapHistogramTo(narrow, 0, t.distri, t.alpha, t.top);
                ASSERT_TRUE(std::equal(narrow.begin(), narrow.end(), mapping.begin())) << what;
            }
        }
    }
}

TEST(CountedLevels, LowestAndHighestCountedEntry) {
    struct Case {
        std::vector<int> counted;
        int lo, hi;
    };
    // An empty histogram reports 255 for both ends; the other cases put counted entries at both
    // edges, at neighbours and near the middle.
    const Case cases[] = {{{}, 255, 255},         {{0}, 0, 0},        {{255}, 255, 255},
                          {{3, 200}, 3, 200},     {{0, 255}, 0, 255}, {{15, 16}, 15, 16},
                          {{17, 30, 31}, 17, 31}, {{128}, 128, 128},  {{1, 254}, 1, 254}};
    for (const InstructionSet isa : AvailableInstructionSets()) {
        testing::UseCodePath use({isa, 1});
        for (const Case& c : cases) {
            std::array<std::int32_t, 256> h{};
            for (int n : c.counted) h[n] = n == 30 ? -2 : 5;  // a negative entry counts too
            const Levels levels = CountedLevels(h);
            EXPECT_EQ(levels.lo, c.lo) << InstructionSetName(isa) << ", from " << c.lo;
            EXPECT_EQ(levels.hi, c.hi) << InstructionSetName(isa) << ", from " << c.lo;
        }
    }
}

TEST(CeilSingle, RoundsUpThroughSinglePrecision) {
    EXPECT_EQ(CeilSingle(2.0f), 2);
    // 1024 / 3 is 341.33 in single precision, so it rounds up to 342.
    EXPECT_EQ(CeilSingle(static_cast<float>(1024.0 / 3)), 342);
    // Rounding up goes toward positive infinity, so -2.5 gives -2, not -3.
    EXPECT_EQ(CeilSingle(-2.5f), -2);
    // 100.000001 rounds to exactly 100 as a float, so the result is 100 rather than 101.
    EXPECT_EQ(CeilSingle(static_cast<float>(100.000001)), 100);
    // 3e9 lies above the range of a 32-bit int, and CeilSingle reports it by throwing.
    EXPECT_THROW(CeilSingle(3e9f), std::overflow_error);
}

}  // namespace
}  // namespace histeq::engine
