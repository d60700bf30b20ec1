// Driving the interpolation pass: pieces of block rows spread over the threads, each run by the
// kernel of the chosen instruction set.
#include "engine/interpolate.h"

#include <hwy/targets.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine/colour.h"
#include "engine/interpolate_kernels.h"
#include "engine/region.h"
#include "engine/samples.h"
#include "engine/threads.h"
#include "engine/volume_kernels.h"

namespace histeq {
namespace engine {
namespace {

using RowsKernel = void (*)(const InterpolationJob&, std::int32_t, std::int32_t, std::int32_t);

bool HasVbmi() {
#if HISTEQ_X86_KERNELS
    return __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
#else
    return false;
#endif
}

RowsKernel Best() {
#if HISTEQ_X86_KERNELS
    if (HasVbmi()) return InterpolateRowsVbmi;
#endif
    return InterpolateRowsSimd;
}

std::atomic<RowsKernel> chosen{nullptr};  // null: the best

RowsKernel ChosenKernel() {
    static const RowsKernel best = Best();
    const RowsKernel k = chosen.load();
    return k ? k : best;
}

// A run of rows of one block row, the unit handed to a thread.
struct Piece {
    std::int32_t I, y0, y1;
};

}  // namespace

void InterpolateRowsPortable(const InterpolationJob& job, std::int32_t I, std::int32_t y0,
                             std::int32_t y1) {
    InterpolateRowsAnyLayout<ScalarRow>(job, I, y0, y1);
}

void InterpolateVolumeRowsPortable(const VolumeJob& job, std::int32_t Z, std::int32_t I) {
    InterpolateVolumeRowsAny<ScalarRow>(job, Z, I);
}

// The portable kernels when the picture's pass is forced onto them; Highway's best otherwise, as
// the byte-table kernels have no counterpart for volumes.
void InterpolateVolumeRows(const VolumeJob& job, std::int32_t Z, std::int32_t I) {
    if (PortableKernelsChosen())
        InterpolateVolumeRowsPortable(job, Z, I);
    else
        InterpolateVolumeRowsSimd(job, Z, I);
}

std::string InstructionSetName(InstructionSet isa) {
    if (isa == kPortable) return "portable";
    if (isa == kVbmi) return "avx512vbmi";
    std::string name = hwy::TargetName(isa);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::vector<InstructionSet> AvailableInstructionSets() {
    std::vector<InstructionSet> out = {kPortable};
    // Highway lists its targets best first
    std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
    out.insert(out.end(), targets.rbegin(), targets.rend());
    if (HasVbmi()) out.push_back(kVbmi);
    return out;
}

void ForceInstructionSet(InstructionSet isa) {
    const std::vector<InstructionSet> all = AvailableInstructionSets();
    if (std::find(all.begin(), all.end(), isa) == all.end())
        throw std::invalid_argument("instruction set not available here");
    hwy::SetSupportedTargetsForTest(isa > 0 ? isa : 0);
#if HISTEQ_X86_KERNELS
    if (isa == kVbmi) {
        chosen.store(InterpolateRowsVbmi);
        return;
    }
#endif
    chosen.store(isa == kPortable ? InterpolateRowsPortable : InterpolateRowsSimd);
}

bool VbmiKernelsChosen() {
#if HISTEQ_X86_KERNELS
    return ChosenKernel() == InterpolateRowsVbmi;
#else
    return false;
#endif
}

bool PortableKernelsChosen() {
    return ChosenKernel() == InterpolateRowsPortable;
}

void ClearForcedInstructionSet() {
    hwy::SetSupportedTargetsForTest(0);
    chosen.store(nullptr);
}

// Every allocation comes before the first pixel is written.
void InterpolateSamples(const Geometry& g, const Tables& tables, ImageView region, std::int32_t x,
                        std::int32_t y) try {
    CheckRegion(g, region, x, y);
    const bool native = NativeSamples(g);
    if (!native && !Spanned16(g)) return InterpolateOtherSamples(g, tables, region, x, y);
    const Span16 span = native ? kFull16 : Span16Of(g);
    const InterpolationJob job{region.data,
                               region.stride,
                               g.marginLeft + x,
                               g.marginTop + y,
                               region.width,
                               region.height,
                               &g,
                               tables.mappings.data(),
                               tables.levels.data(),
                               native ? nullptr : &span};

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

}  // namespace engine

inline namespace HISTEQ_ABI {

void InterpolateRegion(const Tables& tables, ImageView region, std::int32_t x, std::int32_t y,
                       int threads) {
    const engine::CallThreads call(threads);
    const Geometry& g = tables.geometry;
    engine::CheckSameOrder(tables.order, region.order);
    if (tables.mappings.size() != static_cast<std::size_t>(g.TableSize()) ||
        tables.levels.size() != static_cast<std::size_t>(g.TableSize() / 256))
        throw std::invalid_argument("the tables do not hold a mapping for every tile");
    if (engine::CountsPlane(g))
        engine::InterpolatePlaneRegion(tables, region, x, y);
    else
        engine::InterpolateSamples(g, tables, region, x, y);
}

}  // namespace HISTEQ_ABI
}  // namespace histeq
