// From counts to mappings: every histogram checked, clipped, its excess spread, and mapped to the
// target.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/histeq.h"
#include "engine/threads.h"
#include "engine/transfer.h"

namespace histeq {
inline namespace HISTEQ_ABI {
namespace {

// Whether the 256 counts at h are those of a tile of `samples` samples: none below 0 and all
// adding up to them. Checked before a histogram is clipped, as counts that are not a tile's can
// take the redistribution's sweeps a very long time.
bool HoldsSamples(const std::int32_t* h, std::int64_t samples) {
    std::int64_t sum = 0;
    std::int32_t bits = 0;  // the sign bit tells of a count below 0
    for (int n = 0; n < 256; ++n) {
        sum += h[n];
        bits |= h[n];
    }
    return bits >= 0 && sum == samples;
}

// What is wrong with histogram i, which HoldsSamples refused.
[[noreturn]] void RefuseCounts(const Geometry& g, std::size_t i, const std::int32_t* h) {
    const auto tile = static_cast<std::int64_t>(i / g.histogramsPerTile);
    std::string what = "the counts of tile " + std::to_string(tile) + " (column " +
                       std::to_string(tile % g.tilesX) + ", row " +
                       std::to_string(tile / g.tilesX) + ")";
    if (g.histogramsPerTile > 1) what += ", channel " + std::to_string(i % g.histogramsPerTile);
    what += ":";
    std::int64_t sum = 0;
    for (int n = 0; n < 256; ++n) sum += h[n];
    for (int n = 0; n < 256; ++n)
        if (h[n] < 0)
            throw std::invalid_argument(what + " " + std::to_string(h[n]) + " at level " +
                                        std::to_string(n));
    throw std::invalid_argument(what + " " + std::to_string(sum) + " in all where the tile has " +
                                std::to_string(g.samples) +
                                " samples (regions lost or counted twice, or another picture's?)");
}

}  // namespace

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
    t.order = counts.order_;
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

    // the first histogram refused, whichever thread meets it first
    std::atomic<std::size_t> refused{histograms};
    ParallelFor(static_cast<std::int32_t>(std::min<std::size_t>(histograms, INT32_MAX)),
                ThreadsFor(static_cast<std::int64_t>(g.paddedWidth) * g.paddedHeight),
                [&](std::int32_t i) {
                    const std::size_t offset = static_cast<std::size_t>(i) * 256;
                    std::int32_t* h = t.mappings.data() + offset;
                    if (!HoldsSamples(h, g.samples)) {
                        const auto mine = static_cast<std::size_t>(i);
                        for (std::size_t was = refused.load();
                             mine < was && !refused.compare_exchange_weak(was, mine);)
                            ;
                        return;
                    }
                    // each histogram as its own slice: offsets into the table may pass 2^31
                    const std::span<std::int32_t, 256> slice(h, 256);
                    t.levels[i] = CountedLevels(slice);
                    ClipHistogram(slice, 0, g.clipCount);
                    if (keepCounts) std::memcpy(&t.clipped[offset], h, 256 * sizeof(std::int32_t));
                    MapHistogramTo(slice, 0, p.Distri, p.Alpha, g.depth == 16 ? 65535 : 255);
                });
    if (const std::size_t i = refused.load(); i < histograms)
        RefuseCounts(g, i, t.mappings.data() + i * 256);
    return t;
} catch (const std::bad_alloc&) {
    throw std::runtime_error("cannot allocate the work of making the tables");
}

}  // namespace HISTEQ_ABI
}  // namespace histeq
