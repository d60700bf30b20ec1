// A deliberately plain equalization: every pixel evaluated from the direct formula, tiles and
// blocks located by division, the border built pixel by pixel from the mirror rule, and each
// histogram clipped and mapped level by level exactly as the rules read. Shares nothing with the
// engine but its parameter types.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "engine/histeq.h"

namespace histeq::testing {

__extension__ using Int128 = __int128;

// Packed pixels: `channels` samples per pixel, rows channels x width samples apart. With 4
// channels the fourth is alpha.
template <class T>
struct PackedOf {
    int width = 0, height = 0;
    std::vector<T> bytes;
    int channels = 3;
    T& at(int x, int y, int c) {
        return bytes[(static_cast<std::size_t>(y) * width + x) * channels + c];
    }
    const T& at(int x, int y, int c) const {
        return bytes[(static_cast<std::size_t>(y) * width + x) * channels + c];
    }
    int colours() const { return channels == 1 ? 1 : 3; }
};
using Packed = PackedOf<std::uint8_t>;
using Packed16 = PackedOf<std::uint16_t>;

// Clip at limit, add the excess / 256 to every level that stays within the limit, then spread
// the rest in sweeps of 256 passes with steps of 256 / rest rounded. Entries of 32 or 64 bits.
template <class Entry>
void ReferenceClipHistogram(Entry* h, Entry limit) {
    std::int64_t excess = 0;
    for (int n = 0; n < 256; ++n)
        if (h[n] > limit) excess += h[n] - static_cast<std::int64_t>(limit);
    const std::int64_t increment = excess / 256, upper = limit - increment;
    std::int64_t rest = excess;
    for (int n = 0; n < 256; ++n) {
        if (h[n] > limit) {
            h[n] = limit;
        } else if (h[n] > upper) {
            rest -= limit - h[n];
            h[n] = limit;
        } else {
            h[n] = static_cast<Entry>(h[n] + increment);
            rest -= increment;
        }
    }
    while (rest > 0) {
        const std::int64_t atStart = rest;
        for (int s = 0; s < 256; ++s) {
            const int step = std::max(1, static_cast<int>(std::nearbyint(256.0 / rest)));
            for (int n = s; n < 256; n += step)
                if (h[n] < limit) {
                    ++h[n];
                    if (--rest == 0) return;
                }
        }
        if (rest >= atStart) return;
    }
}

template <class Entry>
void ReferenceMapHistogram(Entry* h, int distri, double alpha, double top = 255) {
    if (distri < 0 || distri > 2) return;
    double total = 0;
    for (int n = 0; n < 256; ++n) total += h[n];
    std::int64_t c = 0;
    for (int n = 0; n < 256; ++n) {
        c += h[n];
        double v;
        if (distri == 0) {
            v = (static_cast<double>(static_cast<float>(c)) * top) / total;
        } else if (distri == 1) {
            double p = ((1.0 - std::exp(-alpha)) * static_cast<double>(c)) / total;
            if (p >= 1.0) p = 0.99999999999999;
            v = ((-1.0 / alpha) * std::log(1.0 - p)) * top;
        } else {
            const double s = (alpha + alpha) * alpha;
            double p = ((1.0 - std::exp(-1.0 / s)) * static_cast<double>(c)) / total;
            if (p >= 1.0) p = 0.99999999999999;
            v = std::sqrt((-s) * std::log(1.0 - p)) * top;
        }
        h[n] = v > top ? static_cast<Entry>(top) : static_cast<Entry>(std::nearbyint(v));
    }
}

// The quotient through single precision, or the exact ceiling where that falls short.
inline std::int64_t ReferenceTileSize(std::int64_t size, std::int64_t tiles) {
    std::int64_t t = static_cast<std::int64_t>(
        std::ceil(static_cast<float>(static_cast<double>(size) / static_cast<double>(tiles))));
    if (t * tiles < size) t = (size + tiles - 1) / tiles;
    return t % 2 ? t + 1 : t;
}

// A = ceil(S / 256) with the quotient in single precision; the limit adds R rounded to even.
inline std::int64_t ReferenceClipLimit(std::int64_t samples, double cut) {
    const auto average = static_cast<std::int64_t>(
        std::ceil(static_cast<float>(static_cast<double>(samples) / 256.0)));
    return average +
           static_cast<std::int64_t>(std::nearbyint(cut * static_cast<double>(samples - average)));
}

// Mirror with the edge repeated, folding again where the margin is wider than the image.
inline int ReferenceReflect(int k, int size) {
    while (k < 0 || k >= size) k = k < 0 ? -1 - k : 2 * size - 1 - k;
    return k;
}

// A picture that is not whole tiles of pw x ph: equalized as the padded picture built pixel by
// pixel from the mirror rule, and cut out of it again. False, doing nothing, for whole tiles.
template <class T, class Equalize>
bool ReferencePadded(PackedOf<T>& img, int pw, int ph, const Equalize& equalize) {
    if (pw == img.width && ph == img.height) return false;
    const int channels = img.channels;
    const int left = (pw - img.width) / 2, top = (ph - img.height) / 2;
    PackedOf<T> big{pw, ph, std::vector<T>(static_cast<std::size_t>(pw) * ph * channels), channels};
    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x)
            for (int c = 0; c < channels; ++c)
                big.at(x, y, c) = img.at(ReferenceReflect(x - left, img.width),
                                         ReferenceReflect(y - top, img.height), c);
    equalize(big);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            for (int c = 0; c < channels; ++c) img.at(x, y, c) = big.at(x + left, y + top, c);
    return true;
}

// Block index, offset inside the block, block extent and the two tiles along one axis.
struct Along {
    int offset, extent, first, second;
};

inline Along ReferenceAlong(int pos, int tiles, int tileSize) {
    const int half = tileSize / 2;
    if (pos < half) return {pos, half, 0, 0};
    const int k = (pos - half) / tileSize + 1;
    const int start = half + (k - 1) * tileSize;
    if (k == tiles) return {pos - start, half, tiles - 1, tiles - 1};
    return {pos - start, tileSize, k - 1, k};
}

// 8-bit samples count at their own level and are mapped through the table. A 16-bit sample V
// counts at the level nearest to V / 257; the tables map levels to 0..65535, and V takes
// (257 - r) M[q] + r M[q + 1] of each tile, V = 257 q + r, blended and divided by 257 w h.
template <class T>
void ReferenceEqualize(PackedOf<T>& img, const Params& p) {
    constexpr bool kWide = sizeof(T) == 2;
    const int tw = static_cast<int>(ReferenceTileSize(img.width, p.TileX));
    const int th = static_cast<int>(ReferenceTileSize(img.height, p.TileY));
    const int pw = tw * p.TileX, ph = th * p.TileY;
    const int colours = img.colours();
    if (ReferencePadded(img, pw, ph, [&](PackedOf<T>& big) { ReferenceEqualize(big, p); })) return;

    const bool separate = p.Channels == ChannelMode::kSeparate && colours > 1;
    const int perTile = separate ? 256 * colours : 256;
    const std::int64_t samples = static_cast<std::int64_t>(tw) * th * (separate ? 1 : colours);
    const std::int64_t clip = ReferenceClipLimit(samples, p.CutLimit);
    std::vector<std::int64_t> hist(static_cast<std::size_t>(p.TileX) * p.TileY * perTile, 0);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            for (int c = 0; c < colours; ++c)
                ++hist[((y / th) * p.TileX + x / tw) * perTile + (separate ? 256 * c : 0) +
                       (kWide ? (img.at(x, y, c) + 128) / 257 : img.at(x, y, c))];
    for (std::size_t offset = 0; offset < hist.size(); offset += 256) {
        ReferenceClipHistogram(hist.data() + offset, clip);
        ReferenceMapHistogram(hist.data() + offset, p.Distri, p.Alpha, kWide ? 65535 : 255);
    }

    PackedOf<T> out = img;
    for (int Y = 0; Y < img.height; ++Y) {
        const Along a = ReferenceAlong(Y, p.TileY, th);
        for (int X = 0; X < img.width; ++X) {
            const Along b = ReferenceAlong(X, p.TileX, tw);
            const std::int64_t w = b.extent, h = a.extent, x = b.offset, y = a.offset;
            for (int c = 0; c < colours; ++c) {
                const int V = img.at(X, Y, c), base = separate ? 256 * c : 0;
                auto M = [&](int r, int col) -> Int128 {
                    const std::int64_t* m = &hist[(r * p.TileX + col) * perTile + base];
                    if (!kWide) return m[V];
                    const int q = V / 257, rest = V % 257;
                    return static_cast<Int128>(257 - rest) * m[q] +
                           static_cast<Int128>(rest) * m[std::min(q + 1, 255)];
                };
                const Int128 num =
                    (h - y) * ((w - x) * M(a.first, b.first) + x * M(a.first, b.second)) +
                    y * ((w - x) * M(a.second, b.first) + x * M(a.second, b.second));
                out.at(X, Y, c) = static_cast<T>(num / (w * h * (kWide ? 257 : 1)));
            }
        }
    }
    img = out;
}

// Value mode on colour pictures: V = max of the colours, equalized as a grey picture; each colour
// sample c becomes c V' / V rounded to the nearest, ties to even, and black the grey V'.
template <class T>
void ReferenceEqualizeValue(PackedOf<T>& img, const Params& p) {
    PackedOf<T> v{img.width, img.height,
                  std::vector<T>(static_cast<std::size_t>(img.width) * img.height), 1};
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            v.at(x, y, 0) = std::max({img.at(x, y, 0), img.at(x, y, 1), img.at(x, y, 2)});
    const PackedOf<T> before = v;
    ReferenceEqualize(v, p);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const std::uint64_t V = before.at(x, y, 0), to = v.at(x, y, 0);
            for (int c = 0; c < 3 && V == 0; ++c) img.at(x, y, c) = static_cast<T>(to);
            for (int c = 0; c < 3 && V > 0; ++c) {
                const std::uint64_t n = img.at(x, y, c) * to, q = n / V, r = n % V;
                const bool up = 2 * r > V || (2 * r == V && q % 2 == 1);
                img.at(x, y, c) = static_cast<T>(q + (up ? 1 : 0));
            }
        }
}

// Any sample type in an input range [lo, hi]. Integers of span N = hi - lo: d = clamp(V) - lo
// counts at floor((510 d + N) / (2 N)); tables map to 0..N; V takes (N - r) M[q] + r M[q + 1],
// 255 d = N q + r, from each tile, blended and divided by N w h. Floating point: non-finite
// samples neither count nor change; t = 255 (V - lo) / (hi - lo) counts at its nearest level,
// ties to even; tables map to 0..65535 (a tile without counts to 257 n); the blends of the tiles'
// entries at floor(t) and the one above, taken apart in integers, are joined by t's fraction in
// doubles.
template <class T>
void ReferenceEqualizeRange(PackedOf<T>& img, const Params& p, SampleRange range) {
    constexpr bool kFloat = std::is_floating_point_v<T>;
    const int tw = static_cast<int>(ReferenceTileSize(img.width, p.TileX));
    const int th = static_cast<int>(ReferenceTileSize(img.height, p.TileY));
    const int pw = tw * p.TileX, ph = th * p.TileY;
    const int colours = img.colours();
    if (ReferencePadded(img, pw, ph,
                        [&](PackedOf<T>& big) { ReferenceEqualizeRange(big, p, range); }))
        return;

    const double lo = range.lo, hi = range.hi;
    const std::int64_t N = kFloat ? 65535 : static_cast<std::int64_t>(hi - lo);
    const auto ilo = static_cast<std::int64_t>(lo);
    const auto fraction = [&](T v) {
        return (255.0 * (std::clamp<double>(v, lo, hi) - lo)) / (hi - lo);
    };
    const auto offset = [&](T v) {
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(v), ilo, ilo + N) - ilo;
    };
    const bool separate = p.Channels == ChannelMode::kSeparate && colours > 1;
    const int perTile = separate ? 256 * colours : 256;
    const std::int64_t samples = static_cast<std::int64_t>(tw) * th * (separate ? 1 : colours);
    const std::int64_t clip = ReferenceClipLimit(samples, p.CutLimit);
    std::vector<std::int64_t> hist(static_cast<std::size_t>(p.TileX) * p.TileY * perTile, 0);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            for (int c = 0; c < colours; ++c) {
                const T v = img.at(x, y, c);
                int level;
                if constexpr (kFloat) {
                    if (!std::isfinite(v)) continue;
                    level = static_cast<int>(std::nearbyint(fraction(v)));
                } else {
                    level = static_cast<int>((510 * offset(v) + N) / (2 * N));
                }
                ++hist[((y / th) * p.TileX + x / tw) * perTile + (separate ? 256 * c : 0) + level];
            }
    for (std::size_t at = 0; at < hist.size(); at += 256) {
        std::int64_t* h = hist.data() + at;
        std::int64_t total = 0;
        for (int n = 0; n < 256; ++n) total += h[n];
        ReferenceClipHistogram(h, clip);
        if (total > 0) {
            ReferenceMapHistogram(h, p.Distri, p.Alpha, static_cast<double>(N));
        } else {
            for (int n = 0; n < 256; ++n) h[n] = (2 * n * N + 255) / 510;
        }
    }

    PackedOf<T> out = img;
    for (int Y = 0; Y < img.height; ++Y) {
        const Along a = ReferenceAlong(Y, p.TileY, th);
        for (int X = 0; X < img.width; ++X) {
            const Along b = ReferenceAlong(X, p.TileX, tw);
            const std::int64_t w = b.extent, h = a.extent, x = b.offset, y = a.offset;
            for (int c = 0; c < colours; ++c) {
                const T V = img.at(X, Y, c);
                const int base = separate ? 256 * c : 0;
                auto M = [&](int r, int col, int o) -> Int128 {
                    return hist[(r * p.TileX + col) * perTile + base + std::min(o, 255)];
                };
                // the blend of the four tiles' M[o] weighted by place
                auto blend = [&](auto entry) -> Int128 {
                    return (h - y) *
                               ((w - x) * entry(a.first, b.first) + x * entry(a.first, b.second)) +
                           y * ((w - x) * entry(a.second, b.first) + x * entry(a.second, b.second));
                };
                if constexpr (kFloat) {
                    if (!std::isfinite(V)) continue;
                    const double t = fraction(V);
                    const int q = static_cast<int>(std::floor(t));
                    const double f = t - q;
                    const auto nq = static_cast<std::int64_t>(
                        blend([&](int r, int col) { return M(r, col, q); }));
                    const auto nq1 = static_cast<std::int64_t>(
                        blend([&](int r, int col) { return M(r, col, q + 1); }));
                    const double n = static_cast<double>(nq) + f * static_cast<double>(nq1 - nq);
                    const double area = static_cast<double>(w * h) * 65535.0;
                    out.at(X, Y, c) = static_cast<T>(std::min(lo + ((hi - lo) * n) / area, hi));
                } else {
                    const std::int64_t d = offset(V), q = 255 * d / N, r = 255 * d % N;
                    const Int128 num = blend([&](int row, int col) {
                        return (N - r) * M(row, col, static_cast<int>(q)) +
                               r * M(row, col, static_cast<int>(q) + 1);
                    });
                    out.at(X, Y, c) =
                        static_cast<T>(ilo + static_cast<std::int64_t>(num / (w * h * N)));
                }
            }
        }
    }
    img = out;
}

// Value mode in a range: V = max of the colours (a colour that is no finite number: the pixel
// is left alone), equalized as a grey picture; each colour c, clamped, becomes lo + (c - lo)(V'
// - lo) / (V - lo) (integers rounded to the nearest, ties to even), and the grey V' where V
// is lo.
template <class T>
void ReferenceEqualizeValueRange(PackedOf<T>& img, const Params& p, SampleRange range) {
    constexpr bool kFloat = std::is_floating_point_v<T>;
    PackedOf<T> v{img.width, img.height,
                  std::vector<T>(static_cast<std::size_t>(img.width) * img.height), 1};
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            T m = std::max({img.at(x, y, 0), img.at(x, y, 1), img.at(x, y, 2)});
            if constexpr (kFloat)
                for (int c = 0; c < 3; ++c)
                    if (!std::isfinite(img.at(x, y, c))) m = std::numeric_limits<T>::quiet_NaN();
            v.at(x, y, 0) = m;
        }
    const PackedOf<T> before = v;
    ReferenceEqualizeRange(v, p, range);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const T to = v.at(x, y, 0);
            if constexpr (kFloat) {
                if (!std::isfinite(to)) continue;
                const double V =
                    std::clamp<double>(before.at(x, y, 0), range.lo, range.hi) - range.lo;
                for (int c = 0; c < 3; ++c) {
                    const double s =
                        std::clamp<double>(img.at(x, y, c), range.lo, range.hi) - range.lo;
                    img.at(x, y, c) =
                        V == 0 ? to
                               : static_cast<T>(range.lo +
                                                (s * (static_cast<double>(to) - range.lo)) / V);
                }
            } else {
                const auto lo = static_cast<std::int64_t>(range.lo),
                           hi = static_cast<std::int64_t>(range.hi);
                const std::int64_t V = std::clamp<std::int64_t>(before.at(x, y, 0), lo, hi) - lo;
                for (int c = 0; c < 3; ++c) {
                    if (V == 0) {
                        img.at(x, y, c) = to;
                        continue;
                    }
                    const std::int64_t n =
                        (std::clamp<std::int64_t>(img.at(x, y, c), lo, hi) - lo) * (to - lo);
                    const std::int64_t q = n / V, r = n % V;
                    const bool up = 2 * r > V || (2 * r == V && q % 2 == 1);
                    img.at(x, y, c) = static_cast<T>(lo + q + (up ? 1 : 0));
                }
            }
        }
}

}  // namespace histeq::testing
