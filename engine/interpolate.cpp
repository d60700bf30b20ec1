// Driving the interpolation pass: pieces of block rows spread over the threads, each run by the
// kernel of the chosen instruction set.
#include "engine/interpolate.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

#include "engine/engine.h"
#include "engine/interpolate_kernels.h"
#include "engine/threads.h"
#include "engine/tile_tables.h"

namespace histeq::engine {
namespace {

constexpr int kNotForced = -1;
std::atomic<int> forced{kNotForced};

bool Supported(InstructionSet isa) {
    switch (isa) {
        case InstructionSet::kPortable:
            return true;
        case InstructionSet::kAvx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    }
    return false;
}

using RowsKernel = void (*)(const InterpolationJob&, std::int32_t, std::int32_t, std::int32_t);

RowsKernel KernelFor(InstructionSet isa) {
    return isa == InstructionSet::kAvx2 ? InterpolateRowsAvx2 : InterpolateRowsPortable;
}

RowsKernel ChosenKernel() {
    const int f = forced.load();
    if (f != kNotForced) return KernelFor(static_cast<InstructionSet>(f));
    static const RowsKernel best = KernelFor(AvailableInstructionSets().back());
    return best;
}

// A run of rows of one block row, the unit handed to a thread.
struct Piece {
    std::int32_t I, y0, y1;
};

struct ScalarRow {
    template <int kStep>
    static void Run(std::uint8_t* px, std::int32_t x, std::int32_t n, const Blend* t,
                    Reciprocal rc) {
        BlendRowScalar<kStep>(px, x, n, t, rc);
    }
    template <int kStep>
    static void RunPacked(std::uint8_t* px, std::int32_t x, std::int32_t n, std::int32_t w,
                          const Packed* t, Reciprocal rc) {
        PackedRowScalar<kStep>(px, x, n, w, t, rc);
    }
};

}  // namespace

void InterpolateRowsPortable(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                             std::int32_t y1) {
    InterpolateRowsAnyMode<ScalarRow>(job, I, y0, y1);
}

std::vector<InstructionSet> AvailableInstructionSets() {
    std::vector<InstructionSet> out;
    for (InstructionSet isa : {InstructionSet::kPortable, InstructionSet::kAvx2})
        if (Supported(isa)) out.push_back(isa);
    return out;
}

void ForceInstructionSet(InstructionSet isa) {
    if (!Supported(isa)) throw std::invalid_argument("instruction set not available here");
    forced.store(static_cast<int>(isa));
}

void ClearForcedInstructionSet() {
    forced.store(kNotForced);
}

void InterpolateImage(std::uint8_t* pixels, std::int32_t stride, const Geometry& g, const Params& p,
                      std::span<const std::int32_t> hist, std::span<const Levels> levels,
                      int threads) {
    // the three targets map every entry into 0..255
    const bool mapped = p.Distri == kUniform || p.Distri == kExponential || p.Distri == kRayleigh;
    const InterpolationJob job{
        pixels, stride, &g, &p, hist.data(), levels.empty() ? nullptr : levels.data(), mapped};

    // pieces of at most kRows rows, also on one thread: the pixels a piece touches then stay
    // in cache from one block to the next (4000 x 3000 pixels with 50 x 50 tiles: 1.5x faster
    // than whole block rows). Every piece sets up its blocks' tables anew, so a block row of
    // at most kWholeBytes is one piece (the photograph's, 300 KB).
    constexpr std::int64_t kWholeBytes = std::int64_t{1} << 19;
    const std::int32_t kRows =
        3 * static_cast<std::int64_t>(g.width) * g.tileHeight <= kWholeBytes ? g.tileHeight : 16;
    std::vector<Piece> pieces;
    for (std::int32_t I = 0; I <= p.TileY; ++I) {
        const BlockSpan rows = BlockAlong(I, p.TileY, g.tileHeight);
        const std::int32_t from = std::max(rows.start, g.marginTop) - rows.start;
        const std::int32_t to =
            std::min(rows.start + rows.extent, g.marginTop + g.height) - rows.start;
        for (std::int32_t y = from; y < to; y += kRows)
            pieces.push_back({I, y, std::min(y + kRows, to)});
    }
    const RowsKernel kernel = ChosenKernel();
    ParallelFor(static_cast<std::int32_t>(pieces.size()), threads,
                [&](std::int32_t i) { kernel(job, pieces[i].I, pieces[i].y0, pieces[i].y1); });
}

void InterpolateTiles(std::uint8_t* pixels, std::int32_t stride, const Geometry& g, const Params& p,
                      std::span<const std::int32_t> hist) {
    // the whole padded image: no margins to leave out
    Geometry whole = g;
    whole.width = g.paddedWidth;
    whole.height = g.paddedHeight;
    whole.marginLeft = whole.marginRight = whole.marginTop = whole.marginBottom = 0;
    InterpolateImage(pixels, stride, whole, p, hist, {},
                     ThreadsFor(static_cast<std::int64_t>(g.paddedWidth) * g.paddedHeight));
}

}  // namespace histeq::engine
