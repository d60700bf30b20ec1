// The value and lightness modes: grey pictures, value mode against the grey result of V, the
// lightness plane against the grey engine, the Lab conversions and their gamut mapping, the
// vector rows of every instruction set against the scalar conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/colour.h"
#include "engine/colour_kernels.h"
#include "engine/histeq.h"
#include "engine/interpolate.h"
#include "support/lightness_reference.h"
#include "support/reference.h"

namespace histeq::engine {
namespace {

using testing::PackedOf;

constexpr ChannelMode kModes[] = {ChannelMode::kCombined, ChannelMode::kSeparate,
                                  ChannelMode::kValue, ChannelMode::kLightness};

template <class T>
ImageView ViewOf(PackedOf<T>& img, ChannelOrder order = ChannelOrder::kRgb) {
    return {reinterpret_cast<std::uint8_t*>(img.bytes.data()),
            static_cast<std::ptrdiff_t>(sizeof(T)) * img.width * img.channels,
            img.width,
            img.height,
            img.channels,
            8 * static_cast<std::int32_t>(sizeof(T)),
            order};
}

// Smooth colours with noise over the whole range, random alpha.
template <class T>
PackedOf<T> Colours(int w, int h, int channels, std::uint32_t seed) {
    constexpr int kTop = sizeof(T) == 2 ? 65535 : 255;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-kTop / 10, kTop / 10), any(0, kTop);
    PackedOf<T> img{w, h, std::vector<T>(static_cast<std::size_t>(w) * h * channels), channels};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                const int v =
                    c == 3 ? any(rng)
                           : (x * (c + 2) * kTop / w + y * (3 - c) * kTop / h) / 3 + noise(rng);
                img.at(x, y, c) = static_cast<T>(std::clamp(v, 0, kTop));
            }
    return img;
}

template <class T>
PackedOf<T> Plane(int w, int h) {
    return {w, h, std::vector<T>(static_cast<std::size_t>(w) * h), 1};
}

template <class T>
void ExpectGreyPictureSameInEveryMode() {
    const PackedOf<T> grey = Colours<T>(131, 97, 1, 3);
    PackedOf<T> first = grey;
    Equalize(ViewOf(first), Params{5, 4, 0.02, ChannelMode::kCombined, kUniform, 0.4});
    EXPECT_NE(first.bytes, grey.bytes);
    for (ChannelMode m : kModes) {
        PackedOf<T> img = grey;
        Equalize(ViewOf(img), Params{5, 4, 0.02, m, kUniform, 0.4});
        EXPECT_EQ(img.bytes, first.bytes) << kChannelModeNames[static_cast<int>(m)];
    }
}

TEST(Colour, GreyPictureGivesTheSameBytesInEveryMode) {
    ExpectGreyPictureSameInEveryMode<std::uint8_t>();
    ExpectGreyPictureSameInEveryMode<std::uint16_t>();
}

// Equal colour channels in value mode: each channel is the grey result, alpha untouched.
template <class T>
void ExpectEqualChannelsGiveGrey(int channels) {
    const Params p{6, 5, 0.01, ChannelMode::kValue, kRayleigh, 0.3};
    PackedOf<T> grey = Colours<T>(203, 151, 1, 5);
    PackedOf<T> img = Colours<T>(203, 151, channels, 6);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            for (int c = 0; c < 3; ++c) img.at(x, y, c) = grey.at(x, y, 0);
    const PackedOf<T> before = img;
    Equalize(ViewOf(grey), p);
    Equalize(ViewOf(img), p);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(img.at(x, y, c), grey.at(x, y, 0)) << x << ", " << y << ", " << c;
            if (channels == 4) {
                ASSERT_EQ(img.at(x, y, 3), before.at(x, y, 3));
            }
        }
}

TEST(Colour, ValueModeOnEqualChannelsIsTheGreyResult) {
    for (int channels : {3, 4}) {
        ExpectEqualChannelsGiveGrey<std::uint8_t>(channels);
        ExpectEqualChannelsGiveGrey<std::uint16_t>(channels);
    }
}

// HSV hue in degrees of samples r, g, b, or -1 for greys.
double Hue(double r, double g, double b) {
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
    if (d == 0) return -1;
    double h = mx == r ? (g - b) / d : mx == g ? 2 + (b - r) / d : 4 + (r - g) / d;
    return std::fmod(60 * h + 360, 360);
}

double HueDistance(double a, double b) {
    const double d = std::fabs(a - b);
    return std::min(d, 360 - d);
}

// Random colours, in either channel order: the largest channel becomes the grey result of V,
// the others c V' / V within rounding (black the grey V'), and the hue moves no more than rounding
// allows.
template <class T>
void ExpectValueKeepsHue() {
    constexpr int kTop = sizeof(T) == 2 ? 65535 : 255;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> any(0, kTop);
    PackedOf<T> img{157, 113, std::vector<T>(157 * 113 * 3), 3};
    for (T& v : img.bytes) v = static_cast<T>(any(rng));
    const Params p{4, 3, 0.05, ChannelMode::kValue, kUniform, 0.4};
    PackedOf<T> v = Plane<T>(img.width, img.height);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            v.at(x, y, 0) = std::max({img.at(x, y, 0), img.at(x, y, 1), img.at(x, y, 2)});
    Equalize(ViewOf(v), Params{4, 3, 0.05, ChannelMode::kCombined, kUniform, 0.4});
    PackedOf<T> out = img, swapped = img;
    Equalize(ViewOf(out), p);
    for (std::size_t i = 0; i < swapped.bytes.size(); i += 3)
        std::swap(swapped.bytes[i], swapped.bytes[i + 2]);
    Equalize(ViewOf(swapped, ChannelOrder::kBgr), p);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const double r = img.at(x, y, 0), g = img.at(x, y, 1), b = img.at(x, y, 2);
            const double V = std::max({r, g, b}), to = v.at(x, y, 0);
            const double R = out.at(x, y, 0), G = out.at(x, y, 1), B = out.at(x, y, 2);
            ASSERT_EQ(std::max({R, G, B}), to) << x << ", " << y;
            for (int c = 0; c < 3; ++c) {
                ASSERT_LE(std::fabs(out.at(x, y, c) - (V == 0 ? to : img.at(x, y, c) * to / V)),
                          0.5)
                    << x << ", " << y << ", " << c;
                ASSERT_EQ(swapped.at(x, y, 2 - c), out.at(x, y, c));
            }
            // a sample rounded by at most 1/2 moves the hue by at most 60 / (2 (max - min))
            // degrees per sample, against the spread the pixel has after scaling
            const double spread = std::max({R, G, B}) - std::min({R, G, B});
            if (spread >= 8 && Hue(r, g, b) >= 0) {
                ASSERT_LE(HueDistance(Hue(r, g, b), Hue(R, G, B)), 2 * 60.0 / (spread - 1) + 1e-9)
                    << x << ", " << y;
            }
        }
}

TEST(Colour, ValueModeKeepsHueUpToRounding) {
    ExpectValueKeepsHue<std::uint8_t>();
    ExpectValueKeepsHue<std::uint16_t>();
}

// The lightness level plane of a colour picture, as the engine quantizes it.
template <class T>
PackedOf<T> LightnessPlane(PackedOf<T>& img) {
    PackedOf<T> plane = Plane<T>(img.width, img.height);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            plane.at(x, y, 0) =
                LightnessLevel<T>(ToLab<T>(img.at(x, y, 0), img.at(x, y, 1), img.at(x, y, 2)).L);
    return plane;
}

// The output's lightness plane is the grey engine's result on the input's plane, within the
// one level that rounding the colours to samples can move it.
template <class T>
void ExpectLightnessIsTheGreyResult(int channels) {
    const Params p{7, 5, 0.02, ChannelMode::kLightness, kUniform, 0.4};
    PackedOf<T> img = Colours<T>(211, 149, channels, 9);
    PackedOf<T> expected = LightnessPlane(img);
    Equalize(ViewOf(expected), Params{7, 5, 0.02, ChannelMode::kCombined, kUniform, 0.4});
    const PackedOf<T> before = img;
    Equalize(ViewOf(img), p);
    const PackedOf<T> got = LightnessPlane(img);
    // 16-bit samples compare at the histogram's 256 levels
    constexpr int kLevel = sizeof(T) == 2 ? 257 : 1;
    double sum = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const double d =
                std::fabs(static_cast<double>(got.at(x, y, 0)) - expected.at(x, y, 0)) / kLevel;
            ASSERT_LE(d, 1.0) << x << ", " << y;
            sum += d;
            if (channels == 4) {
                ASSERT_EQ(img.at(x, y, 3), before.at(x, y, 3));
            }
        }
    EXPECT_LT(sum / (img.width * img.height), 0.25);
}

TEST(Colour, LightnessPlaneIsTheGreyEnginesResult) {
    for (int channels : {3, 4}) {
        ExpectLightnessIsTheGreyResult<std::uint8_t>(channels);
        ExpectLightnessIsTheGreyResult<std::uint16_t>(channels);
    }
}

TEST(Colour, LightnessModeReadsTheChannelOrder) {
    const Params p{3, 3, 0.02, ChannelMode::kLightness, kUniform, 0.4};
    PackedOf<std::uint8_t> rgb = Colours<std::uint8_t>(64, 48, 3, 4), bgr = rgb;
    for (std::size_t i = 0; i < bgr.bytes.size(); i += 3) std::swap(bgr.bytes[i], bgr.bytes[i + 2]);
    Equalize(ViewOf(rgb), p);
    Equalize(ViewOf(bgr, ChannelOrder::kBgr), p);
    for (std::size_t i = 0; i < bgr.bytes.size(); i += 3) std::swap(bgr.bytes[i], bgr.bytes[i + 2]);
    EXPECT_EQ(rgb.bytes, bgr.bytes);
    ImageView bad = ViewOf(rgb);
    bad.order = static_cast<ChannelOrder>(2);
    EXPECT_THROW(Equalize(bad, p), std::invalid_argument);
}

TEST(Colour, LabTablesRoundTripWithinOneLevel) {
    int worst = 0;
    for (int r = 0; r < 256; r += 3)
        for (int g = 0; g < 256; g += 3)
            for (int b = 0; b < 256; b += 3) {
                const std::uint8_t in[3] = {static_cast<std::uint8_t>(r),
                                            static_cast<std::uint8_t>(g),
                                            static_cast<std::uint8_t>(b)};
                std::uint8_t out[3];
                FromLab<std::uint8_t>(ToLab<std::uint8_t>(in[0], in[1], in[2]), out);
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(out[k] - in[k]));
            }
    EXPECT_LE(worst, 1);
    // greys stay grey at their own level
    for (int v = 0; v < 256; ++v) {
        const auto s = static_cast<std::uint8_t>(v);
        const Lab lab = ToLab<std::uint8_t>(s, s, s);
        std::uint8_t out[3];
        FromLab<std::uint8_t>(lab, out);
        ASSERT_EQ(lab.da, 0.0f);
        ASSERT_EQ(lab.db, 0.0f);
        ASSERT_TRUE(out[0] == v && out[1] == v && out[2] == v) << v;
    }
}

// CIELAB L*, a*, b* of 8-bit sRGB, computed directly in double precision.
struct LabStar {
    double L, a, b;
};
LabStar LabOf(const std::uint8_t rgb[3]) {
    const testing::LabD lab = testing::ReferenceLab(rgb[0], rgb[1], rgb[2], 255);
    return {lab.L, 500 * lab.da, 200 * lab.db};
}

// Saturated colours pushed lighter or darker than sRGB holds at their chroma come back at the
// asked L* and with their hue, with no more chroma taken than it needs: not clipped channel by
// channel, nor turned grey.
TEST(Colour, OutOfGamutColoursLoseChromaAtConstantLightnessAndHue) {
    const std::uint8_t colours[][3] = {{255, 0, 0},   {0, 0, 255},   {0, 200, 0},
                                       {250, 220, 0}, {180, 0, 200}, {0, 120, 130}};
    for (const auto& in : colours)
        for (float L : {15.0f, 50.0f, 85.0f, 95.0f}) {
            Lab lab = ToLab<std::uint8_t>(in[0], in[1], in[2]);
            lab.L = L;
            std::uint8_t out[3];
            FromLab<std::uint8_t>(lab, out);
            const LabStar was = LabOf(in), now = LabOf(out);
            EXPECT_NEAR(now.L, L, 0.6) << int(in[0]) << " " << int(in[1]) << " " << int(in[2]);
            const double hueWas = std::atan2(was.b, was.a) * 180 / M_PI;
            const double hueNow = std::atan2(now.b, now.a) * 180 / M_PI;
            const double chroma = std::hypot(now.a, now.b);
            if (chroma > 10) {
                EXPECT_LT(HueDistance(hueWas + 360, hueNow + 360), 3.0)
                    << int(in[0]) << " " << int(in[1]) << " " << int(in[2]) << " at " << L;
            }
            EXPECT_LE(chroma, std::hypot(was.a, was.b) + 1.0);
            // chroma is taken only as far as needed: a reduced colour lies on sRGB's boundary
            if (chroma < std::hypot(was.a, was.b) - 1.0) {
                EXPECT_TRUE(std::min({out[0], out[1], out[2]}) <= 1 ||
                            std::max({out[0], out[1], out[2]}) >= 254)
                    << int(in[0]) << " " << int(in[1]) << " " << int(in[2]) << " at " << L;
            }
        }
}

// The row kernels of every instruction set against the one-pixel functions, bit for bit, on
// random rows of every length up to a few vectors, and some of several of the lightness rows'
// 256-pixel chunks (the last pixels go through a buffer), both channel orders, with and without
// alpha: random colours, out-of-gamut Lab values (the chroma search) and value mode's quotients,
// whose ties must go to even.
template <class T>
void ExpectRowsMatchOnePixel(std::mt19937& rng, int channels, bool bgr) {
    constexpr int kTop = sizeof(T) == 2 ? 65535 : 255;
    std::uniform_int_distribution<int> any(0, kTop), length(1, 70), chunks(1, 900);
    std::uniform_real_distribution<float> chroma(-0.7f, 0.7f);
    const int red = bgr ? 2 : 0, blue = 2 - red;
    for (int trial = 0; trial < 40; ++trial) {
        const int n = trial % 4 == 3 ? chunks(rng) : length(rng);
        std::vector<T> px(static_cast<std::size_t>(n) * channels);
        for (T& v : px) v = static_cast<T>(any(rng));
        // some greys, blacks and saturated colours
        for (int i = 0; i < n; i += 5) {
            T* p = &px[static_cast<std::size_t>(i) * channels];
            p[1] = p[2] = trial % 3 == 0 ? p[0] : static_cast<T>(trial % 3 == 1 ? 0 : kTop);
            if (trial % 4 == 0) p[0] = p[1] = p[2] = 0;
        }
        std::vector<T> level(n), lightOnly(n), values(n);
        std::vector<float> da(n), db(n);
        LabPlaneRow(px.data(), n, channels, bgr, level.data(), da.data(), db.data());
        LabPlaneRow(px.data(), n, channels, bgr, lightOnly.data(), nullptr, nullptr);
        ValuePlaneRow(px.data(), n, channels, values.data());
        for (int i = 0; i < n; ++i) {
            const T* p = &px[static_cast<std::size_t>(i) * channels];
            const Lab lab = ToLab<T>(p[red], p[1], p[blue]);
            ASSERT_EQ(level[i], LightnessLevel<T>(lab.L)) << i;
            ASSERT_EQ(lightOnly[i], level[i]) << i;
            ASSERT_EQ(da[i], lab.da) << i;
            ASSERT_EQ(db[i], lab.db) << i;
            ASSERT_EQ(values[i], std::max({p[0], p[1], p[2]})) << i;
        }
        // new levels; half of the pixels with chroma no colour of that lightness has
        for (int i = 0; i < n; ++i) {
            level[i] = static_cast<T>(any(rng));
            if (i % 2 == 0) {
                da[i] = chroma(rng);
                db[i] = chroma(rng);
            }
        }
        std::vector<T> lab = px, value = px;
        LabWriteRow(lab.data(), n, channels, bgr, level.data(), da.data(), db.data());
        ValueScaleRow(value.data(), n, channels, level.data());
        for (int i = 0; i < n; ++i) {
            const std::size_t o = static_cast<std::size_t>(i) * channels;
            T rgb[3];
            FromLab<T>({static_cast<float>(level[i]) * (100.0f / kTop), da[i], db[i]}, rgb);
            ASSERT_EQ(lab[o + red], rgb[0]) << i;
            ASSERT_EQ(lab[o + 1], rgb[1]) << i;
            ASSERT_EQ(lab[o + blue], rgb[2]) << i;
            const std::uint64_t v = std::max({px[o], px[o + 1], px[o + 2]}), to = level[i];
            for (int c = 0; c < 3; ++c) {
                // c to / v, nearest, ties to even, in integers; black becomes grey
                const std::uint64_t num = px[o + c] * to, q = v == 0 ? to : num / v,
                                    r = num - q * v;
                const std::uint64_t want =
                    v == 0 ? to : q + (2 * r > v || (2 * r == v && q % 2 == 1));
                ASSERT_EQ(value[o + c], want) << i << ", " << c;
            }
            if (channels == 4) {
                ASSERT_EQ(lab[o + 3], px[o + 3]);
                ASSERT_EQ(value[o + 3], px[o + 3]);
            }
        }
    }
}

TEST(Colour, VectorRowsEqualTheScalarConversionsOnEveryInstructionSet) {
    std::mt19937 rng(77);
    for (InstructionSet isa : AvailableInstructionSets()) {
        SCOPED_TRACE(InstructionSetName(isa));
        ForceInstructionSet(isa);
        for (int channels : {3, 4})
            for (bool bgr : {false, true}) {
                ExpectRowsMatchOnePixel<std::uint8_t>(rng, channels, bgr);
                ExpectRowsMatchOnePixel<std::uint16_t>(rng, channels, bgr);
                if (HasFatalFailure()) break;
            }
        ClearForcedInstructionSet();
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace histeq::engine
