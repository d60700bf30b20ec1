// Sample types and input ranges: which are taken, how bad ones are refused, and a picture's own
// extremes measured region by region.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/histeq.h"
#include "support/code_paths.h"

namespace histeq {
namespace {

constexpr auto kU = SampleFormat::kUnsigned, kS = SampleFormat::kSigned, kF = SampleFormat::kFloat;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Samples, TypesAndTheirRanges) {
    struct Type {
        int depth;
        SampleFormat format;
        SampleRange range;
    };
    for (const Type& t :
         {Type{8, kU, {0, 255}}, Type{16, kU, {0, 65535}}, Type{16, kS, {-32768, 32767}},
          Type{32, kF, {0, 1}}, Type{64, kF, {0, 1}}})
        EXPECT_EQ(TypeRange(t.depth, t.format), t.range) << t.depth;
    struct Refused {
        int depth;
        SampleFormat format;
    };
    for (const Refused& t : {Refused{8, kS}, Refused{32, kU}, Refused{16, kF}, Refused{12, kU},
                             Refused{64, kS}, Refused{8, static_cast<SampleFormat>(0)}}) {
        EXPECT_THROW(TypeRange(t.depth, t.format), std::invalid_argument) << t.depth;
        EXPECT_THROW(TileCounts(8, 8, 1, Params{}, t.depth, ChannelOrder::kRgb, t.format),
                     std::invalid_argument)
            << t.depth;
    }
}

TEST(Samples, BadRangesAreRefusedNamingTheRange) {
    struct Bad {
        int depth;
        SampleFormat format;
        SampleRange range;
    };
    for (const Bad& b : {
             Bad{8, kU, {10, 10}},
             Bad{8, kU, {20, 10}},
             Bad{8, kU, {-1, 255}},
             Bad{8, kU, {0, 256}},
             Bad{8, kU, {0.5, 255}},
             Bad{16, kU, {0, 65535.5}},
             Bad{16, kS, {-32769, 0}},
             Bad{16, kS, {0, 32768}},
             Bad{16, kU, {kNaN, 100}},
             Bad{32, kF, {0, kNaN}},
             Bad{32, kF, {-kInf, 1}},
             Bad{64, kF, {0, kInf}},
             Bad{64, kF, {-1e308, 1e308}},
             Bad{32, kF, {1, 1}},
         }) {
        try {
            CheckRange(b.range, b.depth, b.format);
            ADD_FAILURE() << "[" << b.range.lo << ", " << b.range.hi << "] taken";
        } catch (const SettingError& e) {
            EXPECT_EQ(e.setting(), Setting::kRange);
            EXPECT_EQ(std::string(e.what()).rfind("range [", 0), 0u) << e.what();
        }
    }
    for (const Bad& good : {Bad{8, kU, {0, 1}}, Bad{16, kU, {0, 4095}}, Bad{16, kS, {-1024, 3071}},
                            Bad{32, kF, {-1e30, 1e30}}, Bad{64, kF, {0.25, 0.5}}})
        EXPECT_NO_THROW(CheckRange(good.range, good.depth, good.format));
}

// A region's bytes holding samples of type T.
template <class T>
ConstImageView ViewOf(const std::vector<T>& v, int width, int height, int channels, int depth,
                      SampleFormat format) {
    return {reinterpret_cast<const std::uint8_t*>(v.data()),
            static_cast<std::ptrdiff_t>(width) * channels * depth / 8,
            width,
            height,
            channels,
            depth,
            ChannelOrder::kRgb,
            format};
}

TEST(Samples, ExtremesAreExactAndMergeRegionByRegion) {
    // float samples with NaN and infinities, which do not count, and alpha, which does not either
    const int width = 37, height = 23;
    std::vector<float> f(static_cast<std::size_t>(width) * height * 4);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uniform(-3.0f, 7.0f);
    float lo = kInf, hi = -kInf;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (i % 4 == 3) {
            f[i] = 100.0f;  // alpha
            continue;
        }
        f[i] = rng() % 11 == 0 ? (rng() % 2 ? kNaN : -kInf) : uniform(rng);
        if (std::isfinite(f[i])) lo = std::min(lo, f[i]), hi = std::max(hi, f[i]);
    }
    for (const testing::CodePath& path : testing::AllCodePaths()) {
        const testing::UseCodePath use(path);
        const SampleExtent whole = MeasureRegion(ViewOf(f, width, height, 4, 32, kF));
        EXPECT_EQ(whole.lo, lo);
        EXPECT_EQ(whole.hi, hi);
        SampleExtent pieces;
        for (int y = 0; y < height; y += 7) {
            ConstImageView piece = ViewOf(f, width, std::min(7, height - y), 4, 32, kF);
            piece.data += piece.stride * y;
            pieces.Merge(MeasureRegion(piece));
        }
        EXPECT_EQ(pieces.lo, lo);
        EXPECT_EQ(pieces.hi, hi);
    }

    const std::vector<std::int16_t> s = {-1024, 3071, 5, -7, 0, 12};
    const SampleExtent ct = MeasureRegion(ViewOf(s, 2, 1, 3, 16, kS));
    EXPECT_EQ(ct.lo, -1024);
    EXPECT_EQ(ct.hi, 3071);
    EXPECT_EQ(ExtentRange(ct, 16, kS), (SampleRange{-1024, 3071}));

    const std::vector<double> none = {kNaN, kInf, -kInf};
    EXPECT_TRUE(MeasureRegion(ViewOf(none, 3, 1, 1, 64, kF)).Empty());
    EXPECT_EQ(ExtentRange(SampleExtent{}, 64, kF), (SampleRange{0, 1}));
}

TEST(Samples, RangeOfAPictureOfOneValueHoldsIt) {
    struct Case {
        double v;
        int depth;
        SampleFormat format;
        SampleRange range;
    };
    for (const Case& c :
         {Case{7, 8, kU, {7, 8}}, Case{255, 8, kU, {254, 255}}, Case{65535, 16, kU, {65534, 65535}},
          Case{-32768, 16, kS, {-32768, -32767}}, Case{0.5, 32, kF, {0.5, 1.5}}}) {
        EXPECT_EQ(ExtentRange({c.v, c.v}, c.depth, c.format), c.range) << c.v;
        EXPECT_NO_THROW(CheckRange(c.range, c.depth, c.format));
    }
    for (double v : {1e300, std::numeric_limits<double>::max()}) {
        const SampleRange r = ExtentRange({v, v}, 64, kF);
        EXPECT_NO_THROW(CheckRange(r, 64, kF)) << v;
        EXPECT_TRUE(r.lo <= v && v <= r.hi) << v;
    }
}

}  // namespace
}  // namespace histeq
