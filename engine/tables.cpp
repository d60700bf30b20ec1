// From counts to mappings: every histogram checked, clipped, its excess spread, and mapped to the
// target.
#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/histeq.h"
#include "engine/threads.h"
#include "engine/transfer.h"

namespace histeq {
inline namespace HISTEQ_ABI {
namespace {

// Whether the 256 counts at h are those of a tile of `samples` samples: each in 0..samples and
// all adding up to them (in unsigned sums, which cannot overflow as the check is made), or to
// fewer where samples that are not numbers are left out (`some`). Checked before a histogram is
// clipped, as counts that are not a tile's can keep the redistribution's sweeps going for a long
// time.
template <class Entry>
bool HoldsSamples(const Entry* h, std::int64_t samples, bool some) {
    std::uint64_t sum = 0;
    bool beyond = false;
    for (int n = 0; n < 256; ++n) {
        sum += static_cast<std::uint64_t>(h[n]);
        beyond |= static_cast<std::uint64_t>(h[n]) > static_cast<std::uint64_t>(samples);
    }
    return !beyond && (some ? sum <= static_cast<std::uint64_t>(samples)
                            : sum == static_cast<std::uint64_t>(samples));
}

// A tile that counted nothing (of floating-point samples none finite) maps every level to
// itself, the nearest of top n / 255, for the blocks its neighbours share with it.
bool MapsToItself(std::span<std::int32_t, 256> mapping, bool counted, std::int32_t top) {
    if (counted) return false;
    for (std::int64_t n = 0; n < 256; ++n)
        mapping[n] = static_cast<std::int32_t>((2 * n * top + 255) / 510);
    return true;
}

// What is wrong with histogram i, which HoldsSamples refused.
template <class Entry>
[[noreturn]] void RefuseCounts(const Geometry& g, std::size_t i, const Entry* h) {
    const auto tile = static_cast<std::int64_t>(i / g.histogramsPerTile);
    std::string what = "the counts of tile " + std::to_string(tile) + " (column " +
                       std::to_string(tile % g.tilesX) + ", row " +
                       std::to_string(tile / g.tilesX) + ")";
    if (g.histogramsPerTile > 1) what += ", channel " + std::to_string(i % g.histogramsPerTile);
    what += ":";
    for (int n = 0; n < 256; ++n)
        if (h[n] < 0 || h[n] > g.samples)
            throw std::invalid_argument(what + " " + std::to_string(h[n]) + " at level " +
                                        std::to_string(n) + " of a tile of " +
                                        std::to_string(g.samples) + " samples");
    std::int64_t sum = 0;
    for (int n = 0; n < 256; ++n) sum += h[n];
    throw std::invalid_argument(what + " " + std::to_string(sum) + " in all where the tile has " +
                                std::to_string(g.samples) +
                                " samples (regions lost or counted twice, or another picture's?)");
}

}  // namespace
}  // namespace HISTEQ_ABI

namespace engine {

bool MakeWideMapping(std::span<std::int64_t, 256> h, std::int64_t samples, std::int64_t clipCount,
                     std::int32_t Distri, double Alpha, std::int32_t top, std::int64_t* clipped,
                     std::span<std::int32_t, 256> mapping, Levels& levels, bool some) {
    if (!HoldsSamples(h.data(), samples, some)) return false;
    const bool counted = std::any_of(h.begin(), h.end(), [](auto c) { return c != 0; });
    levels = CountedLevels(h);
    ClipHistogram(h, clipCount);
    if (clipped) std::copy(h.begin(), h.end(), clipped);
    if (!MapsToItself(mapping, counted, top)) MapHistogramTo(h, mapping, Distri, Alpha, top);
    return true;
}

}  // namespace engine

inline namespace HISTEQ_ABI {

template <class Entry>
std::span<const Entry> Tables::Entries(const std::vector<Entry>& table, std::int32_t tile,
                                       std::int32_t k) const {
    if (tile < 0 || tile >= geometry.Tiles() || k < 0 || k >= geometry.histogramsPerTile)
        throw std::out_of_range("no histogram " + std::to_string(k) + " of tile " +
                                std::to_string(tile));
    if (table.empty()) throw std::logic_error("the counts were not kept");
    const auto offset = (static_cast<std::size_t>(tile) * geometry.histogramsPerTile + k) * 256;
    return std::span<const Entry>(table).subspan(offset, 256);
}

template std::span<const std::int32_t> Tables::Entries(const std::vector<std::int32_t>&,
                                                       std::int32_t, std::int32_t) const;
template std::span<const std::int64_t> Tables::Entries(const std::vector<std::int64_t>&,
                                                       std::int32_t, std::int32_t) const;

// Memory running short anywhere, also in the task list, is reported as the tables'. Counts in
// 32-bit entries become the mappings in place; 64-bit ones, of tiles past 2^31 samples, are
// clipped in place and mapped into a table of their own.
Tables MakeTables(TileCounts counts, bool keepCounts, int threads) try {
    using namespace engine;
    const CallThreads call(threads);
    if (!counts.Whole())
        throw std::invalid_argument(
            "counts of " + std::to_string(counts.tiles_.Tiles()) + " of the grid's " +
            std::to_string(counts.geometry_.Tiles()) +
            " tiles: the regions of the others are lost, or their counts not added");
    Tables t;
    t.geometry = counts.geometry_;
    t.params = counts.params_;
    t.order = counts.order_;
    const Geometry& g = t.geometry;
    const Params& p = t.params;
    const bool wide = counts.Wide();
    const std::size_t histograms = static_cast<std::size_t>(g.Tiles()) * g.histogramsPerTile;
    const std::size_t size = histograms * 256;
    try {
        t.levels.resize(histograms);
        if (keepCounts) {
            if (wide)
                t.counts = counts.wide_;
            else
                t.counts.assign(counts.counts_.begin(), counts.counts_.end());
            t.clipped.resize(size);
        }
        if (wide) t.mappings.resize(size);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("cannot allocate the tables of " + std::to_string(histograms) +
                                 " histograms");
    }
    if (!wide) t.mappings = std::move(counts.counts_);

    // the first histogram refused, whichever thread meets it first
    std::atomic<std::size_t> refused{histograms};
    const auto refuse = [&](std::size_t i) {
        for (std::size_t was = refused.load(); i < was && !refused.compare_exchange_weak(was, i);)
            ;
    };
    const std::int32_t top = g.MappingTop();
    const bool some = g.format == SampleFormat::kFloat;
    ParallelFor(
        static_cast<std::int32_t>(std::min<std::size_t>(histograms, INT32_MAX)),
        ThreadsFor(static_cast<std::int64_t>(g.paddedWidth) * g.paddedHeight), [&](std::int32_t i) {
            // each histogram as its own slice: offsets into the table may pass 2^31
            const std::size_t offset = static_cast<std::size_t>(i) * 256;
            std::int32_t* mapping = t.mappings.data() + offset;
            if (wide) {
                if (!MakeWideMapping(std::span<std::int64_t, 256>(counts.wide_.data() + offset, 256),
                                     g.samples, g.clipCount, p.Distri, p.Alpha, top,
                                     keepCounts ? &t.clipped[offset] : nullptr,
                                     std::span<std::int32_t, 256>(mapping, 256), t.levels[i], some))
                    refuse(offset / 256);
                return;
            }
            if (!HoldsSamples(mapping, g.samples, some)) return refuse(offset / 256);
            const std::span<std::int32_t, 256> slice(mapping, 256);
            const bool counted =
                std::any_of(slice.begin(), slice.end(), [](auto c) { return c != 0; });
            t.levels[i] = CountedLevels(slice);
            // at most 2^31 - 1, as tiles of 32-bit counts have at most as many samples
            ClipHistogram(slice, 0, static_cast<std::int32_t>(g.clipCount));
            if (keepCounts) std::copy(mapping, mapping + 256, &t.clipped[offset]);
            if (!MapsToItself(slice, counted, top))
                MapHistogramTo(slice, 0, p.Distri, p.Alpha, top);
        });
    if (const std::size_t i = refused.load(); i < histograms) {
        if (wide) RefuseCounts(g, i, counts.wide_.data() + i * 256);
        RefuseCounts(g, i, t.mappings.data() + i * 256);
    }
    return t;
} catch (const std::bad_alloc&) {
    throw std::runtime_error("cannot allocate the work of making the tables");
}

}  // namespace HISTEQ_ABI
}  // namespace histeq
