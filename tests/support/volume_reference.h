// A deliberately plain 3-D equalization: the volume mirrored voxel by voxel into a padded one,
// every tile's histogram counted and clipped and mapped as the picture reference does, and each
// voxel blended from its eight nearest tiles by the direct trilinear formula in 128-bit
// integers. Shares nothing with the engine but its parameter types.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine/histeq.h"
#include "reference.h"

namespace histeq::testing {

// Voxels slice by slice, row by row.
template <class T>
struct VolumeOf {
    int width = 0, height = 0, slices = 0;
    std::vector<T> voxels;
    T& at(int x, int y, int z) {
        return voxels[(static_cast<std::size_t>(z) * height + y) * width + x];
    }
    const T& at(int x, int y, int z) const {
        return voxels[(static_cast<std::size_t>(z) * height + y) * width + x];
    }
};

// A volume that is not whole tiles of pw x ph x pd: equalized as the padded volume built voxel
// by voxel from the mirror rule on all six faces, and cut out of it again. False, doing nothing,
// for whole tiles.
template <class T, class Equalize>
bool ReferencePaddedVolume(VolumeOf<T>& vol, int pw, int ph, int pd, const Equalize& equalize) {
    if (pw == vol.width && ph == vol.height && pd == vol.slices) return false;
    const int left = (pw - vol.width) / 2, top = (ph - vol.height) / 2,
              front = (pd - vol.slices) / 2;
    VolumeOf<T> big{pw, ph, pd, std::vector<T>(static_cast<std::size_t>(pw) * ph * pd)};
    for (int z = 0; z < pd; ++z)
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x)
                big.at(x, y, z) = vol.at(ReferenceReflect(x - left, vol.width),
                                         ReferenceReflect(y - top, vol.height),
                                         ReferenceReflect(z - front, vol.slices));
    equalize(big);
    for (int z = 0; z < vol.slices; ++z)
        for (int y = 0; y < vol.height; ++y)
            for (int x = 0; x < vol.width; ++x)
                vol.at(x, y, z) = big.at(x + left, y + top, z + front);
    return true;
}

// 8-bit samples count at their level and map through the tables; a 16-bit sample V counts at
// the level nearest V / 257 and takes (257 - r) M[q] + r M[q + 1] of each tile, V = 257 q + r,
// the blend divided by 257 w h d.
template <class T>
void ReferenceEqualizeVolume(VolumeOf<T>& vol, const VolumeParams& p) {
    constexpr bool kWide = sizeof(T) == 2;
    const int tw = static_cast<int>(ReferenceTileSize(vol.width, p.TileX));
    const int th = static_cast<int>(ReferenceTileSize(vol.height, p.TileY));
    const int td = static_cast<int>(ReferenceTileSize(vol.slices, p.TileZ));
    const int pw = tw * p.TileX, ph = th * p.TileY, pd = td * p.TileZ;
    if (ReferencePaddedVolume(vol, pw, ph, pd,
                              [&](VolumeOf<T>& big) { ReferenceEqualizeVolume(big, p); }))
        return;

    const std::int64_t samples = static_cast<std::int64_t>(tw) * th * td;
    const std::int64_t clip = ReferenceClipLimit(samples, p.CutLimit);
    const auto tileOf = [&](int tx, int ty, int tz) {
        return (static_cast<std::size_t>(tz) * p.TileY + ty) * p.TileX + tx;
    };
    std::vector<std::int64_t> hist(static_cast<std::size_t>(p.TileX) * p.TileY * p.TileZ * 256);
    for (int z = 0; z < vol.slices; ++z)
        for (int y = 0; y < vol.height; ++y)
            for (int x = 0; x < vol.width; ++x) {
                const int v = vol.at(x, y, z);
                ++hist[tileOf(x / tw, y / th, z / td) * 256 + (kWide ? (v + 128) / 257 : v)];
            }
    for (std::size_t offset = 0; offset < hist.size(); offset += 256) {
        ReferenceClipHistogram(hist.data() + offset, clip);
        ReferenceMapHistogram(hist.data() + offset, p.Distri, p.Alpha, kWide ? 65535 : 255);
    }

    VolumeOf<T> out = vol;
    for (int Z = 0; Z < vol.slices; ++Z) {
        const Along c = ReferenceAlong(Z, p.TileZ, td);
        for (int Y = 0; Y < vol.height; ++Y) {
            const Along a = ReferenceAlong(Y, p.TileY, th);
            for (int X = 0; X < vol.width; ++X) {
                const Along b = ReferenceAlong(X, p.TileX, tw);
                const int V = vol.at(X, Y, Z);
                const auto M = [&](int tz, int ty, int tx) -> Int128 {
                    const std::int64_t* m = &hist[tileOf(tx, ty, tz) * 256];
                    if (!kWide) return m[V];
                    const int q = V / 257, rest = V % 257;
                    return static_cast<Int128>(257 - rest) * m[q] +
                           static_cast<Int128>(rest) * m[q < 255 ? q + 1 : 255];
                };
                const Int128 d = c.extent, z = c.offset, h = a.extent, y = a.offset, w = b.extent,
                             x = b.offset;
                Int128 num = 0;
                for (int k = 0; k < 8; ++k) {
                    const bool back = k & 4, lower = k & 2, right = k & 1;
                    num += (back ? z : d - z) * (lower ? y : h - y) * (right ? x : w - x) *
                           M(back ? c.second : c.first, lower ? a.second : a.first,
                             right ? b.second : b.first);
                }
                out.at(X, Y, Z) = static_cast<T>(num / (d * h * w * (kWide ? 257 : 1)));
            }
        }
    }
    vol = out;
}

// Any sample type in an input range [lo, hi], as pictures take it, on three axes. Integers of
// span N = hi - lo: d = clamp(V) - lo counts at floor((510 d + N) / (2 N)); tables map to 0..N;
// with 255 d = N q + r, each of the eight tiles gives (N - r) M[q] + r M[q + 1], weighted by
// place, the sum divided by N w h d. Floating point: non-finite voxels neither count nor change;
// t = 255 (V - lo) / (hi - lo) counts at its nearest level, ties to even; tables map to 0..65535
// (a tile without counts to 257 n); the weighted sums of the eight tiles' entries at floor(t)
// and at the level above, in integers, are joined by t's fraction in doubles and divided by
// 65535 w h d.
template <class T>
void ReferenceEqualizeVolumeRange(VolumeOf<T>& vol, const VolumeParams& p, SampleRange range) {
    constexpr bool kFloat = std::is_floating_point_v<T>;
    const int tw = static_cast<int>(ReferenceTileSize(vol.width, p.TileX));
    const int th = static_cast<int>(ReferenceTileSize(vol.height, p.TileY));
    const int td = static_cast<int>(ReferenceTileSize(vol.slices, p.TileZ));
    const int pw = tw * p.TileX, ph = th * p.TileY, pd = td * p.TileZ;
    if (ReferencePaddedVolume(vol, pw, ph, pd, [&](VolumeOf<T>& big) {
            ReferenceEqualizeVolumeRange(big, p, range);
        }))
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
    const std::int64_t samples = static_cast<std::int64_t>(tw) * th * td;
    const std::int64_t clip = ReferenceClipLimit(samples, p.CutLimit);
    const auto tileOf = [&](int tx, int ty, int tz) {
        return (static_cast<std::size_t>(tz) * p.TileY + ty) * p.TileX + tx;
    };
    std::vector<std::int64_t> hist(static_cast<std::size_t>(p.TileX) * p.TileY * p.TileZ * 256);
    for (int z = 0; z < vol.slices; ++z)
        for (int y = 0; y < vol.height; ++y)
            for (int x = 0; x < vol.width; ++x) {
                const T v = vol.at(x, y, z);
                int level;
                if constexpr (kFloat) {
                    if (!std::isfinite(v)) continue;
                    level = static_cast<int>(std::nearbyint(fraction(v)));
                } else {
                    level = static_cast<int>((510 * offset(v) + N) / (2 * N));
                }
                ++hist[tileOf(x / tw, y / th, z / td) * 256 + level];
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

    VolumeOf<T> out = vol;
    for (int Z = 0; Z < vol.slices; ++Z) {
        const Along c = ReferenceAlong(Z, p.TileZ, td);
        for (int Y = 0; Y < vol.height; ++Y) {
            const Along a = ReferenceAlong(Y, p.TileY, th);
            for (int X = 0; X < vol.width; ++X) {
                const Along b = ReferenceAlong(X, p.TileX, tw);
                const T V = vol.at(X, Y, Z);
                const Int128 d = c.extent, z = c.offset, h = a.extent, y = a.offset, w = b.extent,
                             x = b.offset;
                // the eight tiles' entries, each weighted by place
                const auto blend = [&](auto entry) {
                    Int128 sum = 0;
                    for (int k = 0; k < 8; ++k) {
                        const bool back = k & 4, lower = k & 2, right = k & 1;
                        sum +=
                            (back ? z : d - z) * (lower ? y : h - y) * (right ? x : w - x) *
                            entry(
                                &hist[tileOf(right ? b.second : b.first, lower ? a.second : a.first,
                                             back ? c.second : c.first) *
                                      256]);
                    }
                    return sum;
                };
                if constexpr (kFloat) {
                    if (!std::isfinite(V)) continue;
                    const double t = fraction(V);
                    const int q = static_cast<int>(std::floor(t));
                    const double f = t - q;
                    const auto nq = static_cast<std::int64_t>(
                        blend([&](const std::int64_t* m) -> Int128 { return m[q]; }));
                    const auto nq1 = static_cast<std::int64_t>(blend(
                        [&](const std::int64_t* m) -> Int128 { return m[std::min(q + 1, 255)]; }));
                    const double n = static_cast<double>(nq) + f * static_cast<double>(nq1 - nq);
                    const double volume = static_cast<double>(static_cast<std::int64_t>(w * h * d));
                    out.at(X, Y, Z) =
                        static_cast<T>(std::min(lo + ((hi - lo) * n) / (volume * 65535.0), hi));
                } else {
                    const std::int64_t e = offset(V), q = 255 * e / N, r = 255 * e % N;
                    const Int128 num = blend([&](const std::int64_t* m) -> Int128 {
                        return static_cast<Int128>(N - r) * m[q] +
                               static_cast<Int128>(r) * m[std::min<std::int64_t>(q + 1, 255)];
                    });
                    out.at(X, Y, Z) =
                        static_cast<T>(ilo + static_cast<std::int64_t>(num / (w * h * d * N)));
                }
            }
        }
    }
    vol = out;
}

}  // namespace histeq::testing
