// Image fixtures for tests and benchmarks: filled buffers and byte comparisons.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/cimage.h"

namespace histeq::testing {

enum class Pattern { kNoise, kSmooth, kFewLevels, kGrey };

// Fills every pixel byte of a Ready buffer (tail bytes untouched) with a reproducible pattern:
// noise, a smooth photo-like gradient with noise, a handful of levels, or grey (equal channels).
inline void Fill(Cimage& img, Pattern pattern, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255), small(-12, 12), few(0, 3);
    const int fx = 1 + static_cast<int>(seed % 7), fy = 1 + static_cast<int>(seed % 5);
    auto data = img.ImageData();
    for (int y = 0; y < img.Height(); ++y) {
        for (int x = 0; x < img.Width(); ++x) {
            std::uint8_t* px = data.data() + static_cast<std::size_t>(y) * img.Stride() + 3 * x;
            for (int c = 0; c < 3; ++c) {
                int v = 0;
                switch (pattern) {
                    case Pattern::kNoise:
                        v = byte(rng);
                        break;
                    case Pattern::kSmooth:
                        v = 60 + (x * fx * (c + 1) + y * fy * 2) % 120 + small(rng);
                        break;
                    case Pattern::kFewLevels:
                        v = 40 + 50 * few(rng);
                        break;
                    case Pattern::kGrey:
                        v = c == 0 ? (x * 3 + y * 5 + byte(rng) / 8) % 256 : px[0];
                }
                px[c] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
}

// The pixel bytes of a buffer row by row, tail bytes excluded.
inline std::vector<std::uint8_t> Pixels(const Cimage& img) {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(img.Width()) * img.Height() * 3);
    auto data = img.ImageData();
    for (int y = 0; y < img.Height(); ++y) {
        auto row = data.begin() + static_cast<std::ptrdiff_t>(y) * img.Stride();
        out.insert(out.end(), row, row + 3 * img.Width());
    }
    return out;
}

// Empty when equal; otherwise where the first difference lies and what it is.
inline std::string FirstDifference(const std::vector<std::uint8_t>& expected,
                                   const std::vector<std::uint8_t>& actual, int width) {
    if (expected.size() != actual.size())
        return "sizes differ: " + std::to_string(expected.size()) + " vs " +
               std::to_string(actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != actual[i]) {
            const std::size_t pixel = i / 3;
            return "x " + std::to_string(pixel % width) + ", y " + std::to_string(pixel / width) +
                   ", channel " + std::to_string(i % 3) + ": expected " +
                   std::to_string(expected[i]) + ", got " + std::to_string(actual[i]);
        }
    }
    return {};
}

}  // namespace histeq::testing
