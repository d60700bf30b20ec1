// Sample types and input ranges: which are taken, how bad ones are refused, and a picture's own
// extremes measured region by region.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/histeq.h"
#include "support/code_paths.h"
#include "support/reference.h"

namespace histeq {
namespace {

// Short names for the three sample formats and for the non-finite doubles that the pictures and
// bad ranges below use.
constexpr auto kU = SampleFormat::kUnsigned, kS = SampleFormat::kSigned, kF = SampleFormat::kFloat;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// TypeRange maps a depth and format to the natural range of that type: integers span their whole
// type, and floating point of either width is taken on [0, 1].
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
    // The refused list includes pairs the engine has no type for, such as signed bytes and 16-bit
    // floats, plus a format cast from 0. Each must throw invalid_argument and not fall back to
    // some range.
    for (const Refused& t : {Refused{8, kS}, Refused{32, kU}, Refused{16, kF}, Refused{12, kU},
                             Refused{64, kS}, Refused{8, static_cast<SampleFormat>(0)}}) {
        EXPECT_THROW(TypeRange(t.depth, t.format), std::invalid_argument) << t.depth;
        // The TileCounts constructor refuses the same pairs, so a picture of an unknown type is
        // stopped before any counting starts.
        EXPECT_THROW(TileCounts(8, 8, 1, Params{}, t.depth, ChannelOrder::kRgb, t.format),
                     std::invalid_argument)
            << t.depth;
    }
}

// CheckRange must refuse every range below with a SettingError for kRange. The range may be empty
// or inverted, lie outside the type, have a fractional bound on an integer type, be non-finite, or
// have a floating span so wide that the rule's arithmetic overflows. For example, 255 times the
// span 8e305 of [-4e305, 4e305] is about 2.04e308, past the largest double.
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
             Bad{64, kF, {0, 1e308}},  // 255 times the span overflows
             Bad{64, kF, {-4e305, 4e305}},
             Bad{32, kF, {1, 1}},
         }) {
        // Every bad range reaches the catch. A range that is taken is reported with its bounds,
        // and the loop moves on.
        try {
            CheckRange(b.range, b.depth, b.format);
            ADD_FAILURE() << "[" << b.range.lo << ", " << b.range.hi << "] taken";
        } catch (const SettingError& e) {
            EXPECT_EQ(e.setting(), Setting::kRange);
            // the bounds once, as the rule states them
            EXPECT_EQ(std::string(e.what()), "range " + e.rule());
            EXPECT_EQ(e.rule().rfind("[", 0), 0u) << e.what();
        }
    }
    // The same struct is reused for ranges that must be taken. These include spans as narrow as
    // [0, 1] on bytes and floating bounds far from [0, 1], as long as 255 times the span stays
    // finite (1e280 does).
    for (const Bad& good :
         {Bad{8, kU, {0, 1}}, Bad{16, kU, {0, 4095}}, Bad{16, kS, {-1024, 3071}},
          Bad{32, kF, {-1e30, 1e30}}, Bad{64, kF, {0.25, 0.5}}, Bad{64, kF, {-5e279, 5e279}}})
        EXPECT_NO_THROW(CheckRange(good.range, good.depth, good.format));
}

// A region's bytes holding samples of type T.
template <class T>
ConstImageView ViewOf(const std::vector<T>& v, int width, int height, int channels, int depth,
                      SampleFormat format) {
    // The view is tightly packed: its stride in bytes is width times channels times depth / 8. For
    // the float case below that is 37 * 4 * 32 / 8 = 592 bytes.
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
    // The test picture has four channels, and every fourth sample is alpha.
    std::vector<float> f(static_cast<std::size_t>(width) * height * 4);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uniform(-3.0f, 7.0f);
    float lo = kInf, hi = -kInf;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (i % 4 == 3) {
            // Alpha of 100 lies above every colour sample drawn from [-3, 7). If MeasureRegion
            // counted alpha, the measured high would become 100 and the check would fail.
            f[i] = 100.0f;  // alpha
            continue;
        }
        // About one sample in eleven is NaN or minus infinity. The extra rng() calls here also
        // shift the values the uniform draw sees afterwards.
        f[i] = rng() % 11 == 0 ? (rng() % 2 ? kNaN : -kInf) : uniform(rng);
        // Only finite colour samples feed the expected extremes. The expected extremes start at
        // the infinities so that the first finite sample replaces both.
        if (std::isfinite(f[i])) lo = std::min(lo, f[i]), hi = std::max(hi, f[i]);
    }
    // Each code path must give the exact extremes. Measuring only compares samples, so no rounding
    // can differ between paths.
    for (const testing::CodePath& path : testing::AllCodePaths()) {
        const testing::UseCodePath use(path);
        const SampleExtent whole = MeasureRegion(ViewOf(f, width, height, 4, 32, kF));
        EXPECT_EQ(whole.lo, lo);
        EXPECT_EQ(whole.hi, hi);
        // The default extent starts empty, so the first merge takes the first slice's extremes as
        // they are.
        SampleExtent pieces;
        // The 23 rows are cut into slices of 7, 7, 7 and 2. The pointer moves by stride * y bytes,
        // because stride is counted in bytes.
        for (int y = 0; y < height; y += 7) {
            ConstImageView piece = ViewOf(f, width, std::min(7, height - y), 4, 32, kF);
            piece.data += piece.stride * y;
            pieces.Merge(MeasureRegion(piece));
        }
        EXPECT_EQ(pieces.lo, lo);
        EXPECT_EQ(pieces.hi, hi);
    }

    // Two pixels of three signed samples. Their extremes, -1024 and 3071, become the range as they
    // stand.
    const std::vector<std::int16_t> s = {-1024, 3071, 5, -7, 0, 12};
    const SampleExtent ct = MeasureRegion(ViewOf(s, 2, 1, 3, 16, kS));
    EXPECT_EQ(ct.lo, -1024);
    EXPECT_EQ(ct.hi, 3071);
    EXPECT_EQ(ExtentRange(ct, 16, kS), (SampleRange{-1024, 3071}));

    // A region with no finite sample measures as empty. An empty extent falls back to the float
    // type's range [0, 1].
    const std::vector<double> none = {kNaN, kInf, -kInf};
    EXPECT_TRUE(MeasureRegion(ViewOf(none, 3, 1, 1, 64, kF)).Empty());
    EXPECT_EQ(ExtentRange(SampleExtent{}, 64, kF), (SampleRange{0, 1}));
    // extremes too far apart for the rule's arithmetic are refused, not overflowed
    EXPECT_THROW(ExtentRange({-1e306, 1e306}, 64, kF), SettingError);
}

// A picture of one value gets a range one unit wide, so the span is never zero. The range grows
// upward from the value, or downward when the value is the type's top: 7 gives [7, 8], but 255
// gives [254, 255].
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
    // At 1e300 or the largest double, adding one is lost to rounding. So this loop only checks
    // that the range is taken and holds the value, not its exact bounds.
    for (double v : {1e300, std::numeric_limits<double>::max()}) {
        const SampleRange r = ExtentRange({v, v}, 64, kF);
        EXPECT_NO_THROW(CheckRange(r, 64, kF)) << v;
        EXPECT_TRUE(r.lo <= v && v <= r.hi) << v;
    }
}

// ---- the passes against the reference ----

using testing::PackedOf;

// A picture of type T: a gradient with noise over a little more than the range, so that some
// samples lie outside it, and for floating point some NaN and infinities.
template <class T>
PackedOf<T> Picture(int width, int height, int channels, SampleRange range, std::uint32_t seed) {
    PackedOf<T> img{width, height,
                    std::vector<T>(static_cast<std::size_t>(width) * height * channels), channels};
    std::mt19937 rng(seed);
    // The noise is ±0.15 of the span. Together with the gradient of up to 0.9 and 0.05 per
    // channel, a value runs from -0.15 to 1.2 of the span past range.lo, so some samples fall
    // below the range and some above it.
    std::uniform_real_distribution<double> noise(-0.15, 0.15);
    const double span = range.hi - range.lo;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                double v =
                    range.lo + span * (0.5 * x / width + 0.4 * y / height + noise(rng) + 0.05 * c);
                // For floats, one sample in fifty becomes NaN and another one in fifty becomes an
                // infinity of random sign.
                if constexpr (std::is_floating_point_v<T>) {
                    const std::uint32_t odd = rng() % 50;
                    if (odd == 0) v = kNaN;
                    if (odd == 1) v = rng() % 2 ? kInf : -kInf;
                    img.at(x, y, c) = static_cast<T>(v);
                } else {
                    // Integer samples are rounded, then clamped to the type's limits before
                    // conversion. For example, 70000 drawn in [0, 65535] becomes 65535 instead of
                    // wrapping.
                    const double most = std::numeric_limits<T>::max(),
                                 least = std::numeric_limits<T>::lowest();
                    img.at(x, y, c) = static_cast<T>(std::clamp(std::round(v), least, most));
                }
            }
    return img;
}

// Maps the sample type to the format passed to the engine: floating types to kF, signed ones such
// as int16_t to kS, and the rest to kU.
template <class T>
constexpr SampleFormat FormatOf() {
    return std::is_floating_point_v<T> ? kF : std::is_signed_v<T> ? kS : kU;
}

// The picture's samples as the engine takes them, rows `pad` samples longer than the pixels.
template <class T>
struct Samples {
    std::vector<T> v;
    int width, height, channels;
    // The stride is counted in samples here. View turns it into bytes by multiplying by sizeof(T).
    std::ptrdiff_t stride;  // samples

    explicit Samples(const PackedOf<T>& img, int pad = 3)
        : width(img.width),
          height(img.height),
          channels(img.channels),
          stride(static_cast<std::ptrdiff_t>(img.width) * img.channels + pad) {
        // The pad samples at the end of each row start as zero, and no pixel is copied into them.
        v.assign(static_cast<std::size_t>(stride) * height, T{});
        for (int y = 0; y < height; ++y)
            std::copy_n(&img.bytes[static_cast<std::size_t>(y) * width * channels],
                        width * channels, &v[static_cast<std::size_t>(y * stride)]);
    }
    // Views the sub-region whose first pixel is (x, y). A width or height of -1 takes the
    // picture's full width or height, and the data pointer is moved by y rows and x pixels of
    // samples.
    ImageView View(int x = 0, int y = 0, int w = -1, int h = -1) {
        return {reinterpret_cast<std::uint8_t*>(
                    &v[static_cast<std::size_t>(y * stride + x * channels)]),
                stride * static_cast<std::ptrdiff_t>(sizeof(T)),
                w < 0 ? width : w,
                h < 0 ? height : h,
                channels,
                8 * static_cast<int>(sizeof(T)),
                ChannelOrder::kRgb,
                FormatOf<T>()};
    }
    // Drops the row padding, so the result compares sample for sample with the packed reference.
    PackedOf<T> Packed() const {
        PackedOf<T> out{width, height,
                        std::vector<T>(static_cast<std::size_t>(width) * height * channels),
                        channels};
        for (int y = 0; y < height; ++y)
            std::copy_n(&v[static_cast<std::size_t>(y * stride)], width * channels,
                        &out.bytes[static_cast<std::size_t>(y) * width * channels]);
        return out;
    }
};

// Equal sample for sample, NaN equal to NaN and floats bit for bit.
template <class T>
bool SameSamples(const PackedOf<T>& a, const PackedOf<T>& b, std::string* where) {
    // memcmp compares bit patterns, so two NaNs of the same bits match and 0 differs from -0. The
    // scan stops at the first difference.
    for (std::size_t i = 0; i < a.bytes.size(); ++i)
        if (std::memcmp(&a.bytes[i], &b.bytes[i], sizeof(T)) != 0) {
            // Sample i belongs to pixel i / channels. That pixel sits at column px % width and row
            // px / width.
            const std::size_t px = i / a.channels;
            *where = "sample " + std::to_string(i % a.channels) + " of pixel (" +
                     std::to_string(px % a.width) + ", " + std::to_string(px / a.width) +
                     "): " + std::to_string(static_cast<double>(a.bytes[i])) +
                     " where the reference has " + std::to_string(static_cast<double>(b.bytes[i]));
            return false;
        }
    return true;
}

// A sample range given alongside the picture's size, tiling parameters and seed. Both the engine
// and the reference equalize within this range.
struct Case {
    int width, height, channels;
    Params p;
    SampleRange range;
    std::uint32_t seed;
};

template <class T>
PackedOf<T> Expected(PackedOf<T> img, const Case& c) {
    // Value mode uses the value reference only on colour. A one-channel picture in value mode goes
    // through the plain range reference.
    if (c.p.Channels == ChannelMode::kValue && img.channels > 1)
        testing::ReferenceEqualizeValueRange(img, c.p, c.range);
    else
        testing::ReferenceEqualizeRange(img, c.p, c.range);
    return img;
}

// The whole picture in one call and in pieces (counted and interpolated region by region), on
// every code path.
template <class T>
void ExpectMatchesReference(const Case& c) {
    const PackedOf<T> original = Picture<T>(c.width, c.height, c.channels, c.range, c.seed);
    const PackedOf<T> expected = Expected(original, c);
    const std::string what =
        std::to_string(sizeof(T) * 8) + "-bit " + std::to_string(static_cast<int>(FormatOf<T>())) +
        " in [" + std::to_string(c.range.lo) + ", " + std::to_string(c.range.hi) + "], " +
        std::to_string(c.width) + " x " + std::to_string(c.height) + " x " +
        std::to_string(c.channels) + ", tiles " + std::to_string(c.p.TileX) + " x " +
        std::to_string(c.p.TileY) + ", mode " + std::to_string(static_cast<int>(c.p.Channels));
    // The cuts split the picture into up to four regions. A 67 x 45 picture is cut at column 23
    // and row 23; min() and the empty-piece checks below drop regions on pictures one pixel wide
    // or tall.
    const int cutX = c.width / 3 + 1, cutY = c.height / 2 + 1;
    for (const testing::CodePath& path : testing::AllCodePaths()) {
        const testing::UseCodePath use(path);
        std::string where;
        // The whole picture is equalized in one call. Its padded rows go in, so the stride differs
        // from the width.
        Samples<T> whole(original);
        Equalize(whole.View(), c.p, c.range);
        EXPECT_TRUE(SameSamples(whole.Packed(), expected, &where))
            << what << ", " << path.Name() << ", whole: " << where;

        // Every region is counted before any is interpolated, because interpolation writes the
        // samples in place and the counts must see the original values. MakeTables takes the
        // counts by move, once all four regions are in.
        Samples<T> pieces(original);
        TileCounts counts(c.width, c.height, c.channels, c.p, 8 * sizeof(T), ChannelOrder::kRgb,
                          FormatOf<T>(), c.range);
        const int xs[] = {0, std::min(cutX, c.width), c.width};
        const int ys[] = {0, std::min(cutY, c.height), c.height};
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
                if (xs[i + 1] > xs[i] && ys[j + 1] > ys[j])
                    CountRegion(counts,
                                pieces.View(xs[i], ys[j], xs[i + 1] - xs[i], ys[j + 1] - ys[j]),
                                xs[i], ys[j]);
        const Tables tables = MakeTables(std::move(counts));
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
                if (xs[i + 1] > xs[i] && ys[j + 1] > ys[j])
                    InterpolateRegion(
                        tables, pieces.View(xs[i], ys[j], xs[i + 1] - xs[i], ys[j + 1] - ys[j]),
                        xs[i], ys[j]);
        EXPECT_TRUE(SameSamples(pieces.Packed(), expected, &where))
            << what << ", " << path.Name() << ", in pieces: " << where;
        // Testing stops at the first path that fails, so one fault does not repeat for every path.
        if (::testing::Test::HasFailure()) return;
    }
}

constexpr ChannelMode kC = ChannelMode::kCombined, kSep = ChannelMode::kSeparate,
                      kV = ChannelMode::kValue;

// With the range equal to the type's full range, the range reference must match the existing 8-
// and 16-bit references. The distribution field also varies, since seeds 1 and 2 give 1 and 2 for
// seed % 3.
TEST(Samples, FullRangesGiveTodaysResults) {
    // the rule in a range, at [0, 255] and [0, 65535], is the 8- and 16-bit rule
    for (ChannelMode mode : {kC, kSep, kV})
        for (std::uint32_t seed : {1u, 2u}) {
            const Params p{5, 3, 0.02, mode, static_cast<std::int32_t>(seed % 3), 0.4};
            PackedOf<std::uint8_t> bytes = Picture<std::uint8_t>(71, 43, 3, {0, 255}, seed);
            PackedOf<std::uint16_t> wide = Picture<std::uint16_t>(71, 43, 3, {0, 65535}, seed);
            PackedOf<std::uint8_t> bytesToday = bytes;
            PackedOf<std::uint16_t> wideToday = wide;
            if (mode == kV) {
                testing::ReferenceEqualizeValue(bytesToday, p);
                testing::ReferenceEqualizeValue(wideToday, p);
            } else {
                testing::ReferenceEqualize(bytesToday, p);
                testing::ReferenceEqualize(wideToday, p);
            }
            std::string where;
            EXPECT_TRUE(
                SameSamples(Expected(bytes, {71, 43, 3, p, {0, 255}, seed}), bytesToday, &where))
                << where;
            EXPECT_TRUE(
                SameSamples(Expected(wide, {71, 43, 3, p, {0, 65535}, seed}), wideToday, &where))
                << where;
            // and the engine, told the range, takes its full-range passes
            Samples<std::uint16_t> told(wide);
            // Passing [0, 65535] explicitly to a 16-bit picture must give the same samples as the
            // existing 16-bit reference.
            Equalize(told.View(), p, SampleRange{0, 65535});
            EXPECT_TRUE(SameSamples(told.Packed(), wideToday, &where)) << where;
        }
}

TEST(Samples, IntegerRangesMatchTheReference) {
    const std::vector<Case> unsigned16 = {
        {67, 45, 1, {4, 3, 0.01, kC, 0, 0.4}, {0, 1}, 1},       // 1 bit
        {67, 45, 3, {4, 3, 0.01, kC, 0, 0.4}, {0, 1023}, 2},    // 10 bits
        {67, 45, 3, {5, 2, 0.05, kSep, 1, 0.3}, {0, 4095}, 3},  // 12 bits
        {50, 40, 4, {3, 3, 0.02, kV, 2, 0.5}, {0, 4095}, 4},
        {97, 31, 1, {7, 2, 0.01, kC, 0, 0.4}, {0, 16383}, 5},   // 14 bits
        {33, 29, 3, {2, 2, 0.2, kC, 0, 0.4}, {1000, 1255}, 6},  // a span of 255 off 0
        {40, 30, 3, {1, 1, 1.0, kSep, 0, 0.4}, {3, 60000}, 7},
        {53, 47, 1, {3, 3, 0.01, kC, 0, 0.4}, {0, 1020}, 15},  // even spans: levels' ties
        {53, 47, 3, {3, 3, 0.01, kSep, 0, 0.4}, {2, 4096}, 16},
        {61, 37, 3, {3, 2, 0.01, kC, 0, 0.4}, {0, 65534}, 17},    // gcd(255, N) = 1, N > 2^15
        {45, 33, 3, {2, 3, 0.01, kSep, 0, 0.4}, {7, 32774}, 18},  // N = 2^15 - 1
        // blocks of 1050 x 1050 pixels: quotients corrected by their remainders (N = 32767), and
        // past the paired rows (N = 65534)
        {2100, 2100, 1, {1, 1, 0.01, kC, 0, 0.4}, {0, 32767}, 19},
        {2100, 2100, 1, {1, 1, 0.01, kC, 0, 0.4}, {0, 65534}, 20},
    };
    // The loop stops at the first case that fails, as each case already runs on every code path.
    for (const Case& c : unsigned16) {
        ExpectMatchesReference<std::uint16_t>(c);
        if (HasFailure()) return;
    }
    const std::vector<Case> signed16 = {
        {67, 45, 1, {4, 3, 0.01, kC, 0, 0.4}, {-1024, 3071}, 8},  // CT
        {61, 37, 3, {3, 5, 0.02, kSep, 1, 0.4}, {-1024, 3071}, 9},
        {44, 35, 3, {4, 4, 0.01, kV, 0, 0.4}, {-1024, 3071}, 10},
        {50, 30, 4, {6, 2, 0.01, kC, 0, 0.4}, {-32768, 32767}, 11},
        {47, 39, 3, {3, 3, 0.01, kC, 0, 0.4}, {-32768, 32766}, 21},
        {59, 41, 3, {4, 2, 0.05, kSep, 0, 0.4}, {-5, 3}, 22},
    };
    for (const Case& c : signed16) {
        ExpectMatchesReference<std::int16_t>(c);
        if (HasFailure()) return;
    }
    const std::vector<Case> bytes = {
        {67, 45, 3, {4, 3, 0.01, kC, 0, 0.4}, {0, 15}, 12},  // 4 bits
        {39, 41, 3, {3, 2, 0.03, kV, 0, 0.4}, {16, 235}, 13},
        {39, 41, 1, {3, 2, 0.03, kC, 0, 0.4}, {0, 1}, 14},
    };
    for (const Case& c : bytes) {
        ExpectMatchesReference<std::uint8_t>(c);
        if (HasFailure()) return;
    }
}

// Each floating case runs as float and as double, and both must match the reference bit for bit.
// Differences in rounding between instruction sets would show up here.
TEST(Samples, FloatingPointMatchesTheReferenceBitForBit) {
    const std::vector<Case> cases = {
        {67, 45, 1, {4, 3, 0.01, kC, 0, 0.4}, {0, 1}, 21},
        {61, 37, 3, {3, 5, 0.02, kSep, 1, 0.4}, {0, 1}, 22},
        {44, 35, 3, {4, 4, 0.01, kV, 2, 0.4}, {0, 1}, 23},
        {50, 30, 4, {6, 2, 0.01, kC, 0, 0.4}, {-5.5, 20.25}, 24},
        {13, 9, 1, {8, 6, 0.0, kC, 0, 0.4}, {-1e6, 1e6}, 25},      // tiles of a few pixels
        {53, 29, 4, {3, 2, 0.01, kSep, 1, 0.4}, {-2, 3}, 26},      // alpha beside three histograms
        {5, 83, 3, {1, 5, 0.02, kSep, 2, 0.4}, {1e-3, 2e-3}, 27},  // rows shorter than a vector
    };
    for (const Case& c : cases) {
        ExpectMatchesReference<float>(c);
        ExpectMatchesReference<double>(c);
        if (HasFailure()) return;
    }
}

TEST(Samples, PictureWithoutFiniteSamplesComesOutUnchanged) {
    // Every sample is NaN, plus infinity or minus infinity in turn, so the picture has no finite
    // sample to measure.
    PackedOf<float> img{9, 7, std::vector<float>(9 * 7 * 3), 3};
    for (std::size_t i = 0; i < img.bytes.size(); ++i)
        img.bytes[i] = i % 3 == 0   ? static_cast<float>(kNaN)
                       : i % 3 == 1 ? static_cast<float>(kInf)
                                    : static_cast<float>(-kInf);
    for (ChannelMode mode : {kC, kSep, kV}) {
        Samples<float> s(img);
        // No range is given here, so the engine measures the picture itself. With nothing finite
        // to measure, every mode must leave the samples as they were.
        Equalize(s.View(), Params{2, 2, 0.01, mode});
        std::string where;
        EXPECT_TRUE(SameSamples(s.Packed(), img, &where)) << where;
    }
}

TEST(Samples, RegionsOfAnotherTypeOrRangeAreRefused) {
    // An 8 x 8 signed 16-bit picture. Its stride of 16 bytes is 8 samples of 2 bytes.
    std::vector<std::int16_t> px(8 * 8, 5);
    const ImageView view{
        reinterpret_cast<std::uint8_t*>(px.data()), 16, 8, 8, 1, 16, ChannelOrder::kRgb, kS};
    TileCounts counts(8, 8, 1, Params{2, 2}, 16, ChannelOrder::kRgb, kU, {0, 4095});
    // Counts set up for unsigned samples refuse a region that declares a signed format.
    EXPECT_THROW(CountRegion(counts, view, 0, 0), std::invalid_argument);
    TileCounts other(8, 8, 1, Params{2, 2}, 16, ChannelOrder::kRgb, kS, {-10, 10});
    TileCounts mine(8, 8, 1, Params{2, 2}, 16, ChannelOrder::kRgb, kS, {-10, 11});
    CountRegion(other, view, 0, 0);
    // Add refuses to merge counts whose ranges differ, even by one unit at the top.
    EXPECT_THROW(mine.Add(other), std::invalid_argument);
    // lightness is defined on full-range colours only
    try {
        // Lightness needs colours on their full range. On 16-bit samples limited to [0, 4095], it
        // is refused as a channel setting.
        TileCounts(8, 8, 3, Params{2, 2, 0.01, ChannelMode::kLightness}, 16, ChannelOrder::kRgb, kU,
                   {0, 4095});
        ADD_FAILURE() << "lightness of 12-bit colours taken";
    } catch (const SettingError& e) {
        EXPECT_EQ(e.setting(), Setting::kChannels);
    }
    // A 32-bit float picture in lightness mode with no range given is taken.
    EXPECT_NO_THROW(TileCounts(8, 8, 1, Params{2, 2, 0.01, ChannelMode::kLightness}, 32,
                               ChannelOrder::kRgb, kF));
}

}  // namespace
}  // namespace histeq
