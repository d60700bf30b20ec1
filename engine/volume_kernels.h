// The arithmetic of the volume's interpolation pass, compiled once per instruction set like the
// picture's, whose row kernels it uses.
//
// A voxel v at (x, y, z) of a block of w x h x d voxels becomes the blend of its eight tiles'
// mappings, each weighted by (d - z or z)(h - y or y)(w - x or x), divided by d h w and
// truncated. The blend along Z comes first, once per slice of a block: four corner tables with
// entries in 0..255 d (0..65535 d for 16-bit samples), which then take the picture's rows with
// the divisor d h w in place of h w.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/interpolate_kernels.h"
#include "engine/volume.h"

namespace histeq::engine {
namespace {

using VolumeLayout = Layout<1, 1, 0>;

// Rows y0..y1-1 of one block's slice, columns x0..x0+n-1 of it, the first at px, from the
// corner tables blended along Z (entries in 0..255 d).
template <class BlendRow>
void VolumeBlock8(std::uint8_t* px, std::ptrdiff_t stride, std::int64_t w, std::int64_t h,
                  std::int64_t d, std::int32_t x0, std::int32_t n, std::int32_t y0, std::int32_t y1,
                  const std::int64_t* UL, const std::int64_t* UR, const std::int64_t* LL,
                  const std::int64_t* LR, const EntryRuns& used) {
    using L = VolumeLayout;
    const std::int64_t area = w * h * d;
    if (area <= kMaxFixedPointArea) {
        // g = w L and the row's slope d = R - L stepped from row to row, all below 255 w h d
        const Reciprocal rc = ReciprocalOf(area);
        const auto W = static_cast<std::int32_t>(w), H = static_cast<std::int32_t>(h);
        alignas(32) std::array<Blend, kMaxEntries> t, step;
        used.ForEach([&](std::int32_t o) {
            const auto left = static_cast<std::int32_t>((H - y0) * UL[o] + y0 * LL[o]);
            const auto right = static_cast<std::int32_t>((H - y0) * UR[o] + y0 * LR[o]);
            const auto dL = static_cast<std::int32_t>(LL[o] - UL[o]);
            const auto dR = static_cast<std::int32_t>(LR[o] - UR[o]);
            t[o] = {W * left, right - left};
            step[o] = {W * dL, dR - dL};
        });
        for (std::int32_t y = y0; y < y1; ++y, px += stride) {
            if (y + kPrefetchRows < y1) Prefetch(px + kPrefetchRows * stride, n);
            BlendRow::template Run<L>(px, x0, n, t.data(), rc);
            used.ForEach([&](std::int32_t o) {
                t[o].g += step[o].g;
                t[o].d += step[o].d;
            });
        }
        return;
    }
    std::array<std::int64_t, kMaxEntries> Lo, Ro;
    for (std::int32_t y = y0; y < y1; ++y, px += stride) {
        used.ForEach([&](std::int32_t o) {
            Lo[o] = (h - y) * UL[o] + y * LL[o];
            Ro[o] = (h - y) * UR[o] + y * LR[o];
        });
        ExactRow<L>(px, x0, n, Lo.data(), Ro.data(), w, area);
    }
}

// The same for 16-bit samples (entries in 0..65535 d): V = 257 q + r takes (257 - r) E[q] +
// r E[q + 1] of each table, and the divisor is 257 d h w.
template <class BlendRow>
void VolumeBlock16(std::uint16_t* px, std::ptrdiff_t stride, std::int64_t w, std::int64_t h,
                   std::int64_t d, std::int32_t x0, std::int32_t n, std::int32_t y0,
                   std::int32_t y1, const std::int64_t* UL, const std::int64_t* UR,
                   const std::int64_t* LL, const std::int64_t* LR, const EntryRuns& used) {
    using L = VolumeLayout;
    const std::int64_t area = w * h * d;
    const auto next = [](std::uint16_t*& p, std::ptrdiff_t bytes) {
        p = reinterpret_cast<std::uint16_t*>(reinterpret_cast<std::uint8_t*>(p) + bytes);
    };
    const std::int32_t from = used.from[0], to = used.to[0];
    if (area <= kMaxPairedArea && h * d <= kMaxPairedHeight) {
        // the rows' tables below 65535 h d < 2^31, the numerators below 257 65535 w h d < 2^53
        alignas(64) std::array<Pair16, kMaxEntries> left, right;
        alignas(64) std::array<std::uint32_t, kMaxEntries + 1> Lo, Ro;
        for (std::int32_t y = y0; y < y1; ++y, next(px, stride)) {
            for (std::int32_t o = from; o < to; ++o) {
                Lo[o] = static_cast<std::uint32_t>((h - y) * UL[o] + y * LL[o]);
                Ro[o] = static_cast<std::uint32_t>((h - y) * UR[o] + y * LR[o]);
            }
            Lo[to] = Lo[to - 1];  // the top level's pair: its own value twice
            Ro[to] = Ro[to - 1];
            for (std::int32_t o = from; o < to; ++o) {
                left[o] = Lo[o] | Pair16{Lo[o + 1]} << 32;
                right[o] = Ro[o] | Pair16{Ro[o + 1]} << 32;
            }
            BlendRow::template RunPaired<L>(px, x0, n, w, left.data(), right.data(), 257 * area);
        }
        return;
    }
    // any block: numerators below 257 65535 w h d <= 2^62, as tiles hold at most 2^38 voxels
    std::array<std::int64_t, kMaxEntries + 1> Lo, Ro;
    for (std::int32_t y = y0; y < y1; ++y, next(px, stride)) {
        for (std::int32_t o = from; o < to; ++o) {
            Lo[o] = (h - y) * UL[o] + y * LL[o];
            Ro[o] = (h - y) * UR[o] + y * LR[o];
        }
        std::uint16_t* p = px;
        for (std::int64_t x = x0, end = x0 + n; x < end; ++x, ++p) {
            const std::int32_t q = *p / 257, r = *p - 257 * q, o1 = q + (q < 255);
            const std::int64_t l = (257 - r) * Lo[q] + r * Lo[o1];
            const std::int64_t rr = (257 - r) * Ro[q] + r * Ro[o1];
            *p = static_cast<std::uint16_t>(((w - x) * l + x * rr) / (257 * area));
        }
    }
}

template <class BlendRow, class Sample>
void InterpolateVolumeRowsOf(const VolumeJob& job, std::int32_t Z, std::int32_t I) {
    const VolumeGeometry& g = *job.g;
    const SliceRows s = SliceRowsOf(job, Z, I);
    if (s.y0 >= s.y1) return;
    const BlockSpan &deep = s.deep, &rows = s.rows;
    const std::int64_t d = s.d, z = s.z;
    const std::int32_t y0 = s.y0, y1 = s.y1;
    std::uint8_t* line = s.line;
    for (std::int32_t J = 0; J <= g.tilesX; ++J) {
        const BlockSpan cols = BlockAlong(J, g.tilesX, g.tileWidth);
        const std::int32_t from = std::max(cols.start, job.left);
        const std::int32_t to = std::min(cols.start + cols.extent, job.left + job.width);
        if (from >= to) continue;
        const BlockCorners corners = CornersOf(job, deep, rows, cols);
        const std::int64_t* tiles = corners.tiles;
        std::int32_t lo = corners.lo, hi = corners.hi;
        // a 16-bit sample that counted at level c reads the entries at c - 1 and c, or c and
        // c + 1
        if constexpr (sizeof(Sample) == 2) {
            lo = std::max(lo - 1, 0);
            hi = std::min(hi + 1, 255);
        }
        const EntryRuns used{1, {lo, 0, 0}, {std::max(lo, hi + 1), 0, 0}};
        std::uint8_t* first = line + sizeof(Sample) * static_cast<std::ptrdiff_t>(from - job.left);
        const std::int32_t x0 = from - cols.start, n = to - from;
        const std::int32_t* M[8];
        for (int k = 0; k < 8; ++k) M[k] = job.mappings + tiles[k] * 256;
        if (sizeof(Sample) == 1 &&
            std::all_of(tiles, tiles + 8, [&](std::int64_t t) { return t == tiles[0]; })) {
            // one tile: the weights add up to the divisor, so the quotient is the entry itself
            std::array<std::uint8_t, kMaxEntries> lut{};
            used.ForEach([&](std::int32_t o) { lut[o] = static_cast<std::uint8_t>(M[0][o]); });
            std::uint8_t* px = first;
            for (std::int32_t y = y0; y < y1; ++y, px += job.stride)
                LutRow<VolumeLayout>(px, n, lut.data());
            continue;
        }
        // the corner tables blended along Z
        alignas(64) std::array<std::int64_t, kMaxEntries> C[4];
        used.ForEach([&](std::int32_t o) {
            for (int k = 0; k < 4; ++k) C[k][o] = (d - z) * M[k][o] + z * M[k + 4][o];
        });
        if constexpr (sizeof(Sample) == 2)
            VolumeBlock16<BlendRow>(reinterpret_cast<std::uint16_t*>(first), job.stride,
                                    cols.extent, rows.extent, d, x0, n, y0, y1, C[0].data(),
                                    C[1].data(), C[2].data(), C[3].data(), used);
        else
            VolumeBlock8<BlendRow>(first, job.stride, cols.extent, rows.extent, d, x0, n, y0, y1,
                                   C[0].data(), C[1].data(), C[2].data(), C[3].data(), used);
    }
}

template <class BlendRow>
void InterpolateVolumeRowsAny(const VolumeJob& job, std::int32_t Z, std::int32_t I) {
    if (job.g->depth == 16)
        InterpolateVolumeRowsOf<BlendRow, std::uint16_t>(job, Z, I);
    else
        InterpolateVolumeRowsOf<BlendRow, std::uint8_t>(job, Z, I);
}

}  // namespace
}  // namespace histeq::engine
