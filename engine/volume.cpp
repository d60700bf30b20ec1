// Volumes: counting slice by slice with the picture's counting (each slice of a box, and its
// mirror images in the front and back margins, into the tiles of the slice of tiles it falls
// in), tables as a picture's wide counts make them, and the interpolation pass in pieces of one
// slice of one block row.
#include "engine/volume.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/colour.h"
#include "engine/histeq.h"
#include "engine/interpolate.h"
#include "engine/mirror.h"
#include "engine/region.h"
#include "engine/samples.h"
#include "engine/threads.h"
#include "engine/transfer.h"

namespace histeq {
namespace engine {
namespace {

// Formats a size as "w x h x s" for the messages that CheckBox and its callers throw.
std::string Extent(std::int64_t w, std::int64_t h, std::int64_t s) {
    return std::to_string(w) + " x " + std::to_string(h) + " x " + std::to_string(s);
}

// Throws std::invalid_argument unless the box is a layout of the volume's samples lying wholly
// on it at (x, y, z).
void CheckBox(const VolumeGeometry& g, ConstVolumeView box, std::int32_t x, std::int32_t y,
              std::int32_t z) {
    // The box must hold samples of exactly the volume's depth and format; its values are never
    // converted.
    if (box.depth != g.depth || box.format != g.format)
        throw std::invalid_argument("a box of " + SampleTypeName(box.depth, box.format) +
                                    " samples in a volume of " + SampleTypeName(g.depth, g.format) +
                                    " samples");
    // The sums are taken in 64 bits so that an offset near the 32-bit limit plus an extent cannot
    // wrap. For example, a box of 10 slices at z = 95 in a volume of 100 slices reaches 105 and is
    // refused.
    if (box.width < 1 || box.height < 1 || box.slices < 1 || x < 0 || y < 0 || z < 0 ||
        std::int64_t{x} + box.width > g.width || std::int64_t{y} + box.height > g.height ||
        std::int64_t{z} + box.slices > g.slices)
        throw std::invalid_argument("the box of " + Extent(box.width, box.height, box.slices) +
                                    " voxels at (" + std::to_string(x) + ", " + std::to_string(y) +
                                    ", " + std::to_string(z) + ") does not lie on the volume of " +
                                    Extent(g.width, g.height, g.slices));
    // Depth is in bits, so 8, 16 and 32 give 1, 2 and 4 bytes a sample.
    const std::ptrdiff_t bytes = box.depth / 8;
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(box.width) * bytes;
    // The stride is checked only when there is a second row to reach; a one-row box may carry any
    // stride.
    if (box.data == nullptr || (box.height > 1 && box.stride < row))
        throw std::invalid_argument("the box's rows of " + std::to_string(box.width) +
                                    " voxels do not fit its stride of " +
                                    std::to_string(box.stride) + " bytes");
    // The last row needs only its own bytes, and each row before it needs a full stride. For
    // example, 3 rows of 10 two-byte voxels with stride 24 take 2 x 24 + 20 = 68 bytes.
    const std::ptrdiff_t slice = (box.height - 1) * std::max(box.stride, row) + row;
    if (box.slices > 1 && box.sliceStride < slice)
        throw std::invalid_argument("the box's slices of " + std::to_string(slice) +
                                    " bytes do not fit its slice stride of " +
                                    std::to_string(box.sliceStride) + " bytes");
    // For samples wider than a byte, the start and both strides must be multiples of the sample
    // size, so that every sample begins on such a multiple.
    if (bytes > 1 && (reinterpret_cast<std::uintptr_t>(box.data) % bytes != 0 ||
                      box.stride % bytes != 0 || box.sliceStride % bytes != 0))
        throw std::invalid_argument(std::to_string(box.depth) + "-bit samples need a " +
                                    std::to_string(bytes) + "-byte aligned start and strides");
}

// The grid of one slice: the volume's across X and Y, as a grey picture's.
Geometry SliceGeometry(const VolumeGeometry& g, const VolumeParams& p) {
    // Only the tile sizes and a CutLimit of 1.0 are set; the rest of q keeps its defaults. The
    // grid is built for one channel, across X and Y only.
    Params q;
    q.TileX = p.TileX;
    q.TileY = p.TileY;
    q.CutLimit = 1.0;
    return ComputeGeometry(g.width, g.height, 1, q, g.depth, g.format, g.range);
}

// k counts slices within the box, from 0. The view is one channel of the box's depth and format,
// with the box's row stride.
ConstImageView SliceOf(ConstVolumeView box, std::int32_t k) {
    return {box.data + static_cast<std::ptrdiff_t>(k) * box.sliceStride,
            box.stride,
            box.width,
            box.height,
            1,
            box.depth,
            ChannelOrder::kRgb,
            box.format};
}

// Padded slice Z (in the box) of every block of block row I that reaches the box, for samples
// other than full-range bytes and 16-bit numbers: the corner tables blended along Z, then down
// each row, and the row blended as a picture's row of a block of w x (h d) pixels, which is the
// same sum over the eight tiles with the same divisor.
void InterpolateOtherVolumeRows(const VolumeJob& job, const Geometry& plane, std::int32_t Z,
                                std::int32_t I) {
    const VolumeGeometry& g = *job.g;
    const SliceRows s = SliceRowsOf(job, Z, I);
    if (s.y0 >= s.y1) return;
    const BlockSpan &deep = s.deep, &rows = s.rows;
    const std::int64_t d = s.d, z = s.z;
    const std::int32_t y0 = s.y0, y1 = s.y1;
    std::uint8_t* line = s.line;
    const std::ptrdiff_t bytes = g.depth / 8;
    // L and R have 257 entries so that a voxel at level 255 can also read entry 256, which is set
    // equal to 255 below.
    std::array<std::int64_t, 256> C[4];
    std::array<std::int64_t, 257> L, R;
    // J runs over tilesX + 1 block columns, the half blocks at either edge included. Each is
    // clipped to the box's columns in padded coordinates.
    for (std::int32_t J = 0; J <= g.tilesX; ++J) {
        const BlockSpan cols = BlockAlong(J, g.tilesX, g.tileWidth);
        const std::int32_t from = std::max(cols.start, job.left);
        const std::int32_t to = std::min(cols.start + cols.extent, job.left + job.width);
        if (from >= to) continue;
        const BlockCorners corners = CornersOf(job, deep, rows, cols);
        const std::int64_t* tiles = corners.tiles;
        // a voxel counted at level c reads the entries at c - 1 and c, or at c and c + 1
        std::int32_t lo = corners.lo, hi = corners.hi;
        // For example, counted levels 10..20 widen to 9..21, and 0..255 stays 0..255. Taking
        // max(hi, lo) keeps hi at or above the widened lo.
        lo = std::max(lo - 1, 0);
        hi = std::min(std::max(hi, lo) + 1, 255);
        const std::int32_t* M[8];
        // Each tile's mapping is its 256 entries in job.mappings, at tile index times 256.
        for (int k = 0; k < 8; ++k) M[k] = job.mappings + tiles[k] * 256;
        for (std::int32_t o = lo; o <= hi; ++o)
            for (int k = 0; k < 4; ++k) C[k][o] = (d - z) * M[k][o] + z * M[k + 4][o];
        const std::int64_t w = cols.extent, h = rows.extent;
        std::uint8_t* px = line + bytes * (from - job.left);
        for (std::int32_t y = y0; y < y1; ++y, px += job.stride) {
            for (std::int32_t o = lo; o <= hi; ++o) {
                // C[0] and C[2] blend down the left side and C[1] and C[3] down the right. The
                // weights add up to h, so L and R carry a factor of h d, which is why the row is
                // blended as a block h d high. For example, h = 16 and y = 4 give 12 C[0] + 4
                // C[2].
                L[o] = (h - y) * C[0][o] + y * C[2][o];
                R[o] = (h - y) * C[1][o] + y * C[3][o];
            }
            L[256] = L[255];
            R[256] = R[255];
            // from - cols.start is the first column within the block, and to - from is the number
            // of columns written.
            BlendSampleRow(plane, px, w, h * d, from - cols.start, to - from, L.data(), R.data());
        }
    }
}

}  // namespace
}  // namespace engine

inline namespace HISTEQ_ABI {

// Counts over the type's full range of values.
VolumeCounts::VolumeCounts(std::int32_t width, std::int32_t height, std::int32_t slices,
                           const VolumeParams& p, std::int32_t depth, SampleFormat format)
    : VolumeCounts(width, height, slices, p, depth, format, TypeRange(depth, format)) {}

VolumeCounts::VolumeCounts(std::int32_t width, std::int32_t height, std::int32_t slices,
                           const VolumeParams& p, std::int32_t depth, SampleFormat format,
                           SampleRange range)
    : geometry_(ComputeVolumeGeometry(width, height, slices, p, depth, format, range)), params_(p) {
    // An allocation failure is reported as a runtime_error that names the number of tiles.
    try {
        counts_.resize(static_cast<std::size_t>(geometry_.TableSize()));
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("cannot allocate the histograms of " +
                                 std::to_string(geometry_.Tiles()) + " tiles");
    }
}

// Counts can be added only when both sides have the same extent, sample type, range and
// parameters, so that their tables line up entry by entry.
void VolumeCounts::Add(const VolumeCounts& other) {
    const VolumeGeometry &a = geometry_, &b = other.geometry_;
    if (a.width != b.width || a.height != b.height || a.slices != b.slices || a.depth != b.depth ||
        a.format != b.format || !(a.range == b.range))
        throw std::invalid_argument("counts of another volume cannot be added");
    if (params_ != other.params_)
        throw std::invalid_argument("counts made with other parameters cannot be added");
    bool beyond = false;
    // Every sum is checked before any entry changes, so a refused Add leaves this object as it
    // was. A level can never hold more than the tile's voxel count.
    for (std::size_t i = 0; i < counts_.size(); ++i)
        beyond |= counts_[i] + other.counts_[i] > a.samples;
    if (beyond)
        throw std::invalid_argument(
            "the counts added hold more in a level than its tile has voxels: a box counted twice?");
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
}

// The function try block turns any allocation failure during counting into a runtime_error.
void CountVolumeRegion(VolumeCounts& counts, ConstVolumeView box, std::int32_t x, std::int32_t y,
                       std::int32_t z, int threads) try {
    using namespace engine;
    const CallThreads call(threads);
    const VolumeGeometry& g = counts.geometry();
    CheckBox(g, box, x, y, z);
    const Geometry plane = SliceGeometry(g, counts.params());
    // (tile slice, box slice) for every padded slice that shows a slice of the box, by tile
    const AxisMap deep(g.slices, g.marginFront, g.paddedSlices, z, z + box.slices);
    std::vector<std::pair<std::int32_t, std::int32_t>> shown;
    for (std::int32_t Z = deep.directFrom; Z < deep.directTo; ++Z)
        shown.emplace_back(Z / g.tileSlices, Z - deep.directFrom);
    for (const auto& [Z, k] : deep.mirrored) shown.emplace_back(Z / g.tileSlices, k);
    // Sorting gathers each tile slice's entries into one run, ordered by box slice within it. A
    // task then owns one run and writes only that slab of the table, so tasks never share entries.
    std::sort(shown.begin(), shown.end());
    // groups ends with shown.size(), so run i is groups[i] up to groups[i + 1].
    std::vector<std::size_t> groups;  // where each tile slice's run starts, and the end
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (i == 0 || shown[i].first != shown[i - 1].first) groups.push_back(i);
    groups.push_back(shown.size());

    // The table holds slices of tiles one after another, each tilesX x tilesY tiles of 256
    // entries.
    const std::size_t perSlab = static_cast<std::size_t>(g.tilesX) * g.tilesY * 256;
    std::int64_t* table = counts.data().data();
    const auto countGroup = [&](std::size_t i) {
        for (std::size_t j = groups[i]; j < groups[i + 1]; ++j)
            CountSamples(plane, plane.Grid(), table + shown[j].first * perSlab,
                         SliceOf(box, shown[j].second), x, y);
    };
    const auto slabs = static_cast<std::int32_t>(groups.size() - 1);
    const int workers = ThreadsFor(static_cast<std::int64_t>(box.width) * box.height * box.slices);
    // Slabs are spread over the workers only when each worker gets at least two; for example, 4
    // workers need 8 slabs.
    if (workers > 1 && slabs >= 2 * workers) {
        // a slice of tiles per task, each slice of the box counted on that task's thread
        ParallelFor(slabs, workers, [&](std::int32_t i) {
            const CallThreads one(1);
            countGroup(static_cast<std::size_t>(i));
        });
    } else {
        // few slices of tiles: the threads share each slice
        for (std::int32_t i = 0; i < slabs; ++i) countGroup(static_cast<std::size_t>(i));
    }
} catch (const std::bad_alloc&) {
    throw std::runtime_error("cannot allocate the maps of the box's slices");
}

// A tile's 256 entries, with its index checked. The counts and clipped tables are empty unless
// MakeVolumeTables was asked to keep them.
template <class Entry>
static std::span<const Entry> TileEntries(const std::vector<Entry>& table, const VolumeGeometry& g,
                                          std::int32_t tile) {
    if (tile < 0 || tile >= g.Tiles()) throw std::out_of_range("no tile " + std::to_string(tile));
    if (table.empty()) throw std::logic_error("the counts were not kept");
    return std::span<const Entry>(table).subspan(static_cast<std::size_t>(tile) * 256, 256);
}

std::span<const std::int64_t> VolumeTables::Counts(std::int32_t tile) const {
    return TileEntries(counts, geometry, tile);
}
std::span<const std::int64_t> VolumeTables::Clipped(std::int32_t tile) const {
    return TileEntries(clipped, geometry, tile);
}
std::span<const std::int32_t> VolumeTables::Mapping(std::int32_t tile) const {
    return TileEntries(mappings, geometry, tile);
}

// counts is taken by value because MakeWideMapping clips its entries in place. When keepCounts is
// set, they are copied into t.counts first, so the kept counts are the ones before clipping.
VolumeTables MakeVolumeTables(VolumeCounts counts, bool keepCounts, int threads) try {
    using namespace engine;
    const CallThreads call(threads);
    VolumeTables t;
    t.geometry = counts.geometry_;
    t.params = counts.params_;
    const VolumeGeometry& g = t.geometry;
    const auto tiles = static_cast<std::size_t>(g.Tiles());
    t.levels.resize(tiles);
    t.mappings.resize(tiles * 256);
    if (keepCounts) {
        t.counts = counts.counts_;
        t.clipped.resize(tiles * 256);
    }
    // refused starts at tiles, meaning no tile was refused. Each refusal lowers it by
    // compare-and-swap only when its index is smaller, so the error names the lowest refused tile
    // whatever the order of threads. For example, if tiles 7 and 3 are refused, the result is 3.
    std::atomic<std::size_t> refused{tiles};
    const std::int32_t top = g.MappingTop();
    // For float samples, counts may add up to fewer than the tile's voxels, as MakeWideMapping is
    // told through some.
    const bool some = g.format == SampleFormat::kFloat;
    ParallelFor(
        g.Tiles(),
        ThreadsFor(static_cast<std::int64_t>(g.paddedWidth) * g.paddedHeight * g.paddedSlices),
        [&](std::int32_t i) {
            const std::size_t offset = static_cast<std::size_t>(i) * 256;
            if (!MakeWideMapping(std::span<std::int64_t, 256>(counts.counts_.data() + offset, 256),
                                 g.samples, g.clipCount, t.params.Distri, t.params.Alpha, top,
                                 keepCounts ? &t.clipped[offset] : nullptr,
                                 std::span<std::int32_t, 256>(t.mappings.data() + offset, 256),
                                 t.levels[i], some))
                for (std::size_t was = refused.load();
                     static_cast<std::size_t>(i) < was &&
                     !refused.compare_exchange_weak(was, static_cast<std::size_t>(i));)
                    ;
        });
    // Tiles run across, then down, then through the slices. For example, with tilesX = 4 and
    // tilesY = 3, tile 17 is column 1, row 1, slice 1.
    if (const std::size_t i = refused.load(); i < tiles) {
        const auto tile = static_cast<std::int32_t>(i);
        throw std::invalid_argument("the counts of tile " + std::to_string(tile) + " (column " +
                                    std::to_string(tile % g.tilesX) + ", row " +
                                    std::to_string(tile / g.tilesX % g.tilesY) + ", slice " +
                                    std::to_string(tile / g.tilesX / g.tilesY) +
                                    ") are not those of a tile of " + std::to_string(g.samples) +
                                    " voxels (boxes lost or counted twice, or another volume's?)");
    }
    return t;
} catch (const std::bad_alloc&) {
    throw std::runtime_error("cannot allocate the tables of a volume");
}

void InterpolateVolumeRegion(const VolumeTables& tables, VolumeView box, std::int32_t x,
                             std::int32_t y, std::int32_t z, int threads) {
    using namespace engine;
    const CallThreads call(threads);
    const VolumeGeometry& g = tables.geometry;
    // A mapping table and a levels table of the wrong size, such as those of tables made with
    // keepCounts but never filled, are refused before any voxel is touched.
    if (tables.mappings.size() != static_cast<std::size_t>(g.TableSize()) ||
        tables.levels.size() != static_cast<std::size_t>(g.Tiles()))
        throw std::invalid_argument("the tables do not hold a mapping for every tile");
    CheckBox(g, box, x, y, z);
    // The job places the box in padded coordinates, offset by the margins.
    const VolumeJob job{box.data,
                        box.stride,
                        box.sliceStride,
                        g.marginLeft + x,
                        g.marginTop + y,
                        g.marginFront + z,
                        box.width,
                        box.height,
                        box.slices,
                        &g,
                        tables.mappings.data(),
                        tables.levels.data()};
    const Geometry plane = SliceGeometry(g, tables.params);
    // Full-range bytes and 16-bit numbers take InterpolateVolumeRows; every other sample type
    // takes the blending by rows above.
    const bool native = NativeSamples(plane);
    // pieces of one slice of one block row, handed out slice by slice
    const std::int32_t rows = g.tilesY + 1;
    // The slices are batched so that the task count n x rows stays at or below half the 32-bit
    // maximum. For example, rows = 11 gives a batch of 97612893 slices.
    const std::int32_t batch = std::max(1, std::numeric_limits<std::int32_t>::max() / 2 / rows);
    const int workers = ThreadsFor(static_cast<std::int64_t>(box.width) * box.height * box.slices);
    for (std::int32_t s = 0; s < box.slices; s += batch) {
        const std::int32_t n = std::min(batch, box.slices - s);
        // Task i is block row i % rows of slice s + i / rows. For example, with rows = 11, task 25
        // is block row 3 of slice s + 2.
        ParallelFor(n * rows, workers, [&](std::int32_t i) {
            if (native)
                InterpolateVolumeRows(job, job.front + s + i / rows, i % rows);
            else
                InterpolateOtherVolumeRows(job, plane, job.front + s + i / rows, i % rows);
        });
    }
}

// Equalizes over the full range of the volume's sample type.
void EqualizeVolume(VolumeView volume, const VolumeParams& p, int threads) {
    EqualizeVolume(volume, p, TypeRange(volume.depth, volume.format), threads);
}

// Every voxel is counted before the tables are made and any voxel is rewritten in place. The
// counts are moved into the tables and not kept.
void EqualizeVolume(VolumeView volume, const VolumeParams& p, SampleRange range, int threads) {
    VolumeCounts counts(volume.width, volume.height, volume.slices, p, volume.depth, volume.format,
                        range);
    CountVolumeRegion(counts, volume, 0, 0, 0, threads);
    InterpolateVolumeRegion(MakeVolumeTables(std::move(counts), false, threads), volume, 0, 0, 0,
                            threads);
}

SampleExtent MeasureVolumeRegion(ConstVolumeView box, int threads) {
    using namespace engine;
    TypeRange(box.depth, box.format);  // a type the engine takes
    // the box checked as the whole of a volume of its own extent and type
    VolumeGeometry whole;
    whole.width = box.width;
    whole.height = box.height;
    whole.slices = box.slices;
    whole.depth = box.depth;
    whole.format = box.format;
    CheckBox(whole, box, 0, 0, 0);
    SampleExtent extent;
    // Each slice is measured on its own and merged into one extent.
    for (std::int32_t k = 0; k < box.slices; ++k)
        extent.Merge(MeasureRegion(SliceOf(box, k), threads));
    return extent;
}

}  // namespace HISTEQ_ABI
}  // namespace histeq
