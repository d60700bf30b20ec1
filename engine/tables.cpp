// From counts to mappings: every histogram clipped, its excess spread, and mapped to the target.
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/histeq.h"
#include "engine/threads.h"
#include "engine/transfer.h"

namespace histeq {

std::span<const std::int32_t> Tables::Entries(const std::vector<std::int32_t>& table,
                                              std::int32_t tile, std::int32_t k) const {
    if (tile < 0 || tile >= geometry.Tiles() || k < 0 || k >= geometry.histogramsPerTile)
        throw std::out_of_range("no histogram " + std::to_string(k) + " of tile " +
                                std::to_string(tile));
    if (table.empty()) throw std::logic_error("the counts were not kept");
    const auto offset = (static_cast<std::size_t>(tile) * geometry.histogramsPerTile + k) * 256;
    return std::span<const std::int32_t>(table).subspan(offset, 256);
}

// Memory running short anywhere, also in the task list, is reported as the tables'.
Tables MakeTables(TileCounts counts, bool keepCounts, int threads) try {
    using namespace engine;
    const CallThreads call(threads);
    Tables t;
    t.geometry = counts.geometry_;
    t.params = counts.params_;
    const Geometry& g = t.geometry;
    const Params& p = t.params;
    const std::size_t histograms = static_cast<std::size_t>(g.Tiles()) * g.histogramsPerTile;
    try {
        t.levels.resize(histograms);
        if (keepCounts) {
            t.counts = counts.counts_;
            t.clipped.resize(counts.counts_.size());
        }
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("cannot allocate the tables of " + std::to_string(histograms) +
                                 " histograms");
    }
    t.mappings = std::move(counts.counts_);

    ParallelFor(static_cast<std::int32_t>(std::min<std::size_t>(histograms, INT32_MAX)),
                ThreadsFor(static_cast<std::int64_t>(g.paddedWidth) * g.paddedHeight),
                [&](std::int32_t i) {
                    const std::size_t offset = static_cast<std::size_t>(i) * 256;
                    std::int32_t* h = t.mappings.data() + offset;
                    // each histogram as its own slice: offsets into the table may pass 2^31
                    const std::span<std::int32_t, 256> slice(h, 256);
                    t.levels[i] = CountedLevels(slice);
                    ClipHistogram(slice, 0, g.clipCount);
                    if (keepCounts) std::memcpy(&t.clipped[offset], h, 256 * sizeof(std::int32_t));
                    MapHistogramTo(slice, 0, p.Distri, p.Alpha, g.depth == 16 ? 65535 : 255);
                });
    return t;
} catch (const std::bad_alloc&) {
    throw std::runtime_error("cannot allocate the work of making the tables");
}

}  // namespace histeq
