// The interpolation pass as independent pieces of work, and the kernels that do them, one per
// instruction set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/histeq.h"
#include "engine/samples.h"

namespace histeq::engine {

// Extent and neighbouring tiles of block k along an axis of n tiles of size t, and where the
// block starts along that axis.
struct BlockSpan {
    std::int32_t start, extent, first, second;
};

inline BlockSpan BlockAlong(std::int32_t k, std::int32_t n, std::int32_t t) {
    if (k == 0) return {0, (t + 1) / 2, 0, 0};
    const std::int32_t start = t / 2 + (k - 1) * t;
    if (k == n) return {start, t / 2, n - 1, n - 1};
    return {start, t, k - 1, k};
}

// What every piece of the pass shares: the region (a window of the padded grid), the geometry
// and the finished mappings.
struct InterpolationJob {
    std::uint8_t* pixels;  // the region's first pixel
    std::ptrdiff_t stride;
    std::int32_t left, top, width, height;  // the region in padded coordinates
    const Geometry* g;
    const std::int32_t* hist;
    // per histogram of the table: a block's pixels come from its four tiles, so its tables
    // need only the entries between their lowest and highest levels
    const Levels* levels;
    // 16-bit samples of another range than [0, 65535] or signed: their span; else null
    const Span16* span = nullptr;
};

// Every mapping entry is an output level (0..255, or 0..65535 for 16-bit samples): blocks of at
// most kMaxFixedPointArea pixels take the fixed-point quotient, larger ones the 64-bit division.

inline constexpr std::int64_t kMaxFixedPointArea = std::int64_t{1} << 22;

// Rows y0..y1-1 (counted inside block row I, all in the region) of every block of block row I
// that reaches the region.
void InterpolateRowsPortable(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                             std::int32_t y1);
// The vector rows, for the instruction set chosen at run time.
void InterpolateRowsSimd(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                         std::int32_t y1);
#if HISTEQ_X86_KERNELS
// Byte-table kernels for AVX-512 VBMI, by hand.
void InterpolateRowsVbmi(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                         std::int32_t y1);
#endif

// The kernels the interpolation pass can run: kPortable, the plain rows, runs everywhere; kVbmi
// the byte-table kernels; the others are Highway's targets (HWY_AVX3, HWY_AVX2, HWY_SSE4,
// HWY_NEON, ...), its vector rows compiled for that instruction set.
using InstructionSet = std::int64_t;
inline constexpr InstructionSet kPortable = 0;
inline constexpr InstructionSet kVbmi = -1;
std::string InstructionSetName(InstructionSet isa);

// The ones this processor can run, kPortable first, then slowest to fastest.
std::vector<InstructionSet> AvailableInstructionSets();

// Test hook: runs every later pass with the given kernels (which must be available), instead
// of the best available one.
void ForceInstructionSet(InstructionSet isa);
void ClearForcedInstructionSet();

// True when the byte-table kernels run: the best available, or forced.
bool VbmiKernelsChosen();
// True when the plain rows are forced.
bool PortableKernelsChosen();

}  // namespace histeq::engine
