// The volume's interpolation pass as pieces of work, one slice of one block row each, and the
// kernels that do them.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/histeq.h"
#include "engine/interpolate.h"

namespace histeq::engine {

// What every piece of the pass shares: the box (a window of the padded grid), the grid and the
// finished mappings.
struct VolumeJob {
    std::uint8_t* voxels;  // the box's first voxel
    std::ptrdiff_t stride, sliceStride;
    std::int32_t left, top, front, width, height, slices;  // the box in padded coordinates
    const VolumeGeometry* g;
    const std::int32_t* mappings;
    const Levels* levels;  // per tile
};

// The eight tiles around a block, whose blocks along Z, Y and X are deep, rows and cols:
// upper/lower row, left/right column, front/back slice; and the lowest and highest levels their
// voxels counted in.
struct BlockCorners {
    std::int64_t tiles[8];
    std::int32_t lo, hi;
};

inline BlockCorners CornersOf(const VolumeJob& job, const BlockSpan& deep, const BlockSpan& rows,
                              const BlockSpan& cols) {
    const VolumeGeometry& g = *job.g;
    BlockCorners c{{}, 255, 0};
    for (int k = 0; k < 8; ++k) {
        const std::int32_t tz = k & 4 ? deep.second : deep.first;
        const std::int32_t ty = k & 2 ? rows.second : rows.first;
        const std::int32_t tx = k & 1 ? cols.second : cols.first;
        c.tiles[k] = (static_cast<std::int64_t>(tz) * g.tilesY + ty) * g.tilesX + tx;
        c.lo = std::min<std::int32_t>(c.lo, job.levels[c.tiles[k]].lo);
        c.hi = std::max<std::int32_t>(c.hi, job.levels[c.tiles[k]].hi);
    }
    return c;
}

// The block along an axis of n tiles of size t that padded position P lies in.
inline std::int32_t BlockAt(std::int32_t P, std::int32_t n, std::int32_t t) {
    return P < t / 2 ? 0 : std::min((P - t / 2) / t + 1, n);
}

// Block row I on padded slice Z: the blocks along Z and Y, the block's depth d and the slice's
// place z in it, the block's rows y0..y1-1 that lie in the box, and the first of them in memory.
struct SliceRows {
    BlockSpan deep, rows;
    std::int64_t d, z;
    std::int32_t y0, y1;
    std::uint8_t* line;
};

inline SliceRows SliceRowsOf(const VolumeJob& job, std::int32_t Z, std::int32_t I) {
    const VolumeGeometry& g = *job.g;
    SliceRows s;
    s.deep = BlockAlong(BlockAt(Z, g.tilesZ, g.tileSlices), g.tilesZ, g.tileSlices);
    s.d = s.deep.extent;
    s.z = Z - s.deep.start;
    s.rows = BlockAlong(I, g.tilesY, g.tileHeight);
    s.y0 = std::max(s.rows.start, job.top) - s.rows.start;
    s.y1 = std::min(s.rows.start + s.rows.extent, job.top + job.height) - s.rows.start;
    s.line = job.voxels + static_cast<std::ptrdiff_t>(Z - job.front) * job.sliceStride +
             static_cast<std::ptrdiff_t>(s.rows.start + s.y0 - job.top) * job.stride;
    return s;
}

// Padded slice Z (in the box) of every block of block row I that reaches the box.
void InterpolateVolumeRowsPortable(const VolumeJob& job, std::int32_t Z, std::int32_t I);
void InterpolateVolumeRowsSimd(const VolumeJob& job, std::int32_t Z, std::int32_t I);
// The one of the two that the instruction set chosen for the picture's pass selects.
void InterpolateVolumeRows(const VolumeJob& job, std::int32_t Z, std::int32_t I);

}  // namespace histeq::engine
