// Driving the interpolation pass: pieces of block rows spread over the threads, each run by the
// kernel of the chosen instruction set.
#include "engine/interpolate.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine/interpolate_kernels.h"
#include "engine/region.h"
#include "engine/threads.h"

namespace histeq {
namespace engine {
namespace {

constexpr int kNotForced = -1;
std::atomic<int> forced{kNotForced};

bool Supported(InstructionSet isa) {
    switch (isa) {
        case InstructionSet::kPortable:
            return true;
        case InstructionSet::kAvx2:
#if HISTEQ_X86_KERNELS
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
#else
            return false;
#endif
    }
    return false;
}

using RowsKernel = void (*)(const InterpolationJob&, std::int32_t, std::int32_t, std::int32_t);

RowsKernel KernelFor(InstructionSet isa) {
#if HISTEQ_X86_KERNELS
    if (isa == InstructionSet::kAvx2) return InterpolateRowsAvx2;
#endif
    (void)isa;
    return InterpolateRowsPortable;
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
    template <class L>
    static void Run(std::uint8_t* px, std::int32_t x, std::int32_t n, const Blend* t,
                    Reciprocal rc) {
        BlendRowScalar<L>(px, x, n, t, rc);
    }
    template <class L>
    static void RunPacked(std::uint8_t* px, std::int32_t x, std::int32_t n, std::int32_t w,
                          const Packed* t, Reciprocal rc) {
        PackedRowScalar<L>(px, x, n, w, t, rc);
    }
};

}  // namespace

void InterpolateRowsPortable(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                             std::int32_t y1) {
    InterpolateRowsAnyLayout<ScalarRow>(job, I, y0, y1);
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

}  // namespace engine

// Every allocation comes before the first pixel is written.
void InterpolateRegion(const Tables& tables, ImageView region, std::int32_t x, std::int32_t y) try {
    using namespace engine;
    const Geometry& g = tables.geometry;
    CheckRegion(g, region, x, y);
    if (tables.mappings.size() != static_cast<std::size_t>(g.TableSize()) ||
        tables.levels.size() != static_cast<std::size_t>(g.TableSize() / 256))
        throw std::invalid_argument("the tables do not hold a mapping for every tile");
    // the three targets map every entry into 0..255
    const std::int32_t d = tables.params.Distri;
    const bool mapped = d == kUniform || d == kExponential || d == kRayleigh;
    const InterpolationJob job{region.data,
                               region.stride,
                               g.marginLeft + x,
                               g.marginTop + y,
                               region.width,
                               region.height,
                               &g,
                               tables.mappings.data(),
                               tables.levels.data(),
                               mapped};

    // pieces of at most kRows rows, also on one thread: the pixels a piece touches then stay
    // in cache from one block to the next (4000 x 3000 pixels with 50 x 50 tiles: 1.5x faster
    // than whole block rows). Every piece sets up its blocks' tables anew, so a block row of
    // at most kWholeBytes is one piece (the photograph's, 300 KB).
    constexpr std::int64_t kWholeBytes = std::int64_t{1} << 19;
    const std::int32_t kRows =
        static_cast<std::int64_t>(g.channels) * region.width * g.tileHeight <= kWholeBytes
            ? g.tileHeight
            : 16;
    std::vector<Piece> pieces;
    for (std::int32_t I = 0; I <= g.tilesY; ++I) {
        const BlockSpan rows = BlockAlong(I, g.tilesY, g.tileHeight);
        const std::int32_t from = std::max(rows.start, job.top) - rows.start;
        const std::int32_t to =
            std::min(rows.start + rows.extent, job.top + job.height) - rows.start;
        for (std::int32_t r = from; r < to; r += kRows)
            pieces.push_back({I, r, std::min(r + kRows, to)});
    }
    const RowsKernel kernel = ChosenKernel();
    ParallelFor(static_cast<std::int32_t>(pieces.size()),
                ThreadsFor(static_cast<std::int64_t>(region.width) * region.height),
                [&](std::int32_t i) { kernel(job, pieces[i].I, pieces[i].y0, pieces[i].y1); });
} catch (const std::bad_alloc&) {
    throw std::runtime_error("cannot allocate the interpolation's pieces of work");
}

}  // namespace histeq
