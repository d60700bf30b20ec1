// Trials of the engine against the plain reference: a picture made from a seed, equalized on
// each code path in a buffer whose rows end in marked spare bytes, and compared byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "code_paths.h"
#include "engine/histeq.h"
#include "expected.h"
#include "reference.h"

namespace histeq::testing {

enum class PictureKind { kNoise, kSmooth, kFewLevels, kGrey, kFlat };

struct Trial {
    int width, height;
    Params p;
    PictureKind pattern;
    std::uint32_t seed;
    int channels = 3;
    int depth = 8;
};

inline std::string Describe(const Trial& t) {
    return std::to_string(t.width) + "x" + std::to_string(t.height) + "x" +
           std::to_string(t.channels) + " grid " + std::to_string(t.p.TileX) + "x" +
           std::to_string(t.p.TileY) + " cut " + std::to_string(t.p.CutLimit) + " " +
           std::string(kChannelModeNames[static_cast<int>(t.p.Channels)]) + " distri " +
           std::to_string(t.p.Distri) + " alpha " + std::to_string(t.p.Alpha) + " seed " +
           std::to_string(t.seed) + (t.depth == 16 ? " 16-bit" : "");
}

// The trial's picture, packed: noise, a smooth photo-like gradient with noise, a handful of
// levels, equal colour channels, or one colour (of the seed); alpha is noise. 16-bit samples
// spread the same over 0..65535 with noise in the low bits, except one colour's, which stand
// at a level (257 n).
template <class T>
inline PackedOf<T> Picture(const Trial& t) {
    PackedOf<T> img{t.width, t.height,
                    std::vector<T>(static_cast<std::size_t>(t.width) * t.height * t.channels),
                    t.channels};
    std::mt19937 rng(t.seed);
    std::uniform_int_distribution<int> byte(0, 255), small(-12, 12), few(0, 3), low(0, 256);
    constexpr int kScale = sizeof(T) == 2 ? 257 : 1, kTop = sizeof(T) == 2 ? 65535 : 255;
    const int fx = 1 + static_cast<int>(t.seed % 7), fy = 1 + static_cast<int>(t.seed % 5);
    const int flat = static_cast<int>(t.seed % 256);
    for (int y = 0; y < t.height; ++y)
        for (int x = 0; x < t.width; ++x)
            for (int c = 0; c < t.channels; ++c) {
                int v = byte(rng);
                if (c < 3) switch (t.pattern) {
                        case PictureKind::kNoise:
                            break;
                        case PictureKind::kSmooth:
                            v = 60 + (x * fx * (c + 1) + y * fy * 2) % 120 + small(rng);
                            break;
                        case PictureKind::kFewLevels:
                            v = 40 + 50 * few(rng);
                            break;
                        case PictureKind::kGrey:
                            v = c == 0 ? (x * 3 + y * 5 + v / 8) % 256 : -1;
                            break;
                        case PictureKind::kFlat:
                            v = flat;
                    }
                const bool noisy = kScale > 1 && !(t.pattern == PictureKind::kFlat && c < 3);
                v = v * kScale + (noisy ? low(rng) - 128 : 0);
                img.at(x, y, c) = static_cast<T>(v < 0 && c > 0 && t.pattern == PictureKind::kGrey
                                                     ? img.at(x, y, 0)
                                                     : std::clamp(v, 0, kTop));
            }
    return img;
}

template <class T>
inline std::string FirstDifference(const PackedOf<T>& expected, const PackedOf<T>& actual) {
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
inline void ExpectMatchesReferenceOf(const Trial& t, const std::vector<CodePath>& paths) {
    const PackedOf<T> original = Picture<T>(t);
    const PackedOf<T> ref = Expected(original, t.p);
    for (const CodePath& path : paths) {
        Buffer<T> buf(t.width, t.height, t.channels);
        for (int y = 0; y < t.height; ++y)
            std::copy_n(&original.bytes[static_cast<std::size_t>(y) * t.width * t.channels],
                        t.width * t.channels, buf.Pixel(0, y));
        {
            UseCodePath use(path);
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

inline void ExpectMatchesReference(const Trial& t, const std::vector<CodePath>& paths) {
    if (t.depth == 16)
        ExpectMatchesReferenceOf<std::uint16_t>(t, paths);
    else
        ExpectMatchesReferenceOf<std::uint8_t>(t, paths);
}

}  // namespace histeq::testing
