// Counting: the pixels of a region, with their mirror images in the margins, into the
// histograms of the tiles they fall in. Tiles are counted one at a time, each into partial
// histograms that are added to the tile's counts at the end.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/colour.h"
#include "engine/counts.h"
#include "engine/histeq.h"
#include "engine/mirror.h"
#include "engine/region.h"
#include "engine/samples.h"
#include "engine/threads.h"

namespace histeq {
namespace engine {
namespace {

// Four partial histograms per colour channel, channel k of pixel i in part[kColours (i mod 4) +
// k]: equal values in nearby pixels then land in different tables, so an increment seldom waits
// for the store of the one before (about 1.2x faster than two per channel on the photograph).
// Grey samples, whose neighbours follow each other in one channel, take eight (the value and
// lightness planes of 4000 x 3000 pixels, one core of an AMD EPYC: counting 5.3-5.5 -> 4.9-5.1
// ms and 9.2-9.5 -> 8.7-9.0 ms). Short runs use the first set only, as clearing and merging them
// all would cost more than it saves.
template <int kColours>
constexpr int kParitiesOf = kColours == 1 ? 8 : 4;
constexpr std::int64_t kMinPixelsForParities = 2048;
constexpr std::int32_t kPrefetchRows = 4;
// Partial histograms of 16-bit counts, added to the tile's after each band of rows that cannot
// overflow them: half the bytes to clear and merge per tile, which fine grids pay per few
// thousand pixels, and quicker increments than 32-bit counts (4000 x 3000 pixels, one core of an
// AMD EPYC: counting 8 x 8 tiles combined 10.9-11.3 -> 10.3-10.7 ms, one tile 10.1-10.4 -> 9.5-9.8
// ms, against 32-bit tables for tiles past 65535 pixels).
template <class Count>
using Partial = std::array<Count, 256>;

// The histogram level of a 16-bit sample: the nearest of the levels standing at 257 n, (v + 128)
// / 257, which is (v - ((v + 128) >> 8) + 128) >> 8 for every v; (v + 128) >> 8 taken as ((v >>
// 1) + 64) >> 7, nothing leaves 16 bits, so the compiler turns a loop of them into vector code.
inline std::uint8_t Level(std::uint16_t v) {
    const auto high = static_cast<std::uint16_t>(((v >> 1) + 64) >> 7);
    return static_cast<std::uint8_t>(static_cast<std::uint16_t>(v - high + 128) >> 8);
}

// A 16-bit sample of another range than [0, 65535], or signed.
struct Spanned {
    std::uint16_t bits;
};

// The levels of Spanned samples: q + 1 where 2 r >= n (Span16's q and r), in 16-bit numbers
// while n <= kMaxWordLevels as the interpolation's byte-table kernels split samples (r before its
// correction, in 0..2n - 1, adds one level at half = ceil(n / 2) and another at n + half), so
// the compiler turns a loop of them into vector code; from a table of 65536 (Levels16) beyond.
struct SpanWords {
    std::uint16_t flip, lo, hi, pre, multiplier, a, n, half, past;

    std::uint8_t Of(std::uint16_t v) const {
        const auto d = static_cast<std::uint16_t>(
            std::min(std::max(static_cast<std::uint16_t>(v ^ flip), lo), hi) - lo);
        const auto t = static_cast<std::uint16_t>(d * pre);
        const auto q = static_cast<std::uint16_t>((std::uint32_t{t} * multiplier) >> 16);
        const auto r = static_cast<std::uint16_t>(d * a - q * n);
        return static_cast<std::uint8_t>(q + (r >= half) + (r >= past));
    }
};

struct SpanLevels {
    SpanWords words;
    std::vector<std::uint8_t> table;

    explicit SpanLevels(const Geometry& g) {
        const Span16 s = Span16Of(g);
        const auto word = [](std::uint32_t v) { return static_cast<std::uint16_t>(v); };
        words = {word(s.flip), word(s.lo),          word(s.hi),
                 word(s.pre),  word(s.multiplier),  word(s.a),
                 word(s.n),    word((s.n + 1) / 2), word(s.n + (s.n + 1) / 2)};
        if (s.n > kMaxWordLevels) table = Levels16(g);
    }
};

template <class T, int kBpp, int kColours, int kUsed, class Count>
void CountRun(const T* px, std::int32_t pixels, Partial<Count>* part,
              const SpanLevels* span = nullptr) {
    if constexpr (std::is_same_v<T, Spanned>) {
        constexpr std::int32_t kPixels = 64;
        alignas(64) std::uint8_t levels[kPixels * kBpp];
        for (std::int32_t i = 0; i < pixels; i += kPixels, px += kBpp * kPixels) {
            const std::int32_t n = std::min(kPixels, pixels - i);
            if (span->table.empty()) {
                // a copy of its own, which the stores of levels cannot change: vector code
                const SpanWords words = span->words;
                for (std::int32_t j = 0; j < kBpp * n; ++j) levels[j] = words.Of(px[j].bits);
            } else {
                for (std::int32_t j = 0; j < kBpp * n; ++j) levels[j] = span->table[px[j].bits];
            }
            CountRun<std::uint8_t, kBpp, kColours, kUsed, Count>(levels, n, part);
        }
    } else if constexpr (sizeof(T) == 2) {
        // 16-bit samples: the levels of a few pixels at a time, in vectors, then counted as bytes
        // (4000 x 3000 pixels, 8 x 8 tiles, one core of an AMD EPYC: counting and tables took
        // 16.0-16.7 ms with each level worked out as it was counted, 11.9-12.4 ms so; 256
        // pixels at a time: 13.6-14.2 ms)
        constexpr std::int32_t kPixels = 64;  // a multiple of every kUsed
        alignas(64) std::uint8_t levels[kPixels * kBpp];
        for (std::int32_t i = 0; i < pixels; i += kPixels, px += kBpp * kPixels) {
            const std::int32_t n = std::min(kPixels, pixels - i);
            for (std::int32_t j = 0; j < kBpp * n; ++j) levels[j] = Level(px[j]);
            CountRun<std::uint8_t, kBpp, kColours, kUsed, Count>(levels, n, part);
        }
    } else {
        std::int32_t i = 0;
        for (; i + kUsed <= pixels; i += kUsed, px += kBpp * kUsed)
            for (int u = 0; u < kUsed; ++u)
                for (int k = 0; k < kColours; ++k) ++part[kColours * u + k][px[kBpp * u + k]];
        for (; i < pixels; ++i, px += kBpp)
            for (int k = 0; k < kColours; ++k) ++part[k][px[k]];
    }
}

// Adds kTables partial tables, `stride` apart from the first, to the 256 counts at out: one loop
// over the levels, which vectorizes with the tables unrolled in it (4000 x 3000 pixels, 50 x 50
// tiles per channel, one core of an AMD EPYC: counting 11.7-12.4 ms with the partial tables
// summed table by table into a buffer, 11.3-12.2 ms so). A tile's level stays below 2^31 in
// 32-bit entries; 64-bit ones, of larger tiles, take 64-bit sums.
template <int kTables, class Count, class Entry>
void AddPartials(Entry* out, const Partial<Count>* first, int stride) {
    using Sum = std::make_unsigned_t<Entry>;
    for (std::int32_t v = 0; v < 256; ++v) {
        Sum sum = 0;
        for (int j = 0; j < kTables; ++j) sum += first[j * stride][v];
        out[v] += static_cast<Entry>(sum);
    }
}

// What the counting tasks of one region share.
struct Job {
    const Geometry& g;
    ConstImageView region;
    std::vector<std::int32_t> rowOf;  // region row of each padded row, or -1
    AxisMap cols;
    std::vector<std::int32_t> mirroredFrom;  // per tile column: its first entry of cols.mirrored
    std::unique_ptr<SpanLevels> span;        // of Spanned samples
};

// Counts padded rows Y0..Y1-1 of tile column c into the tile's histograms at out (added).
template <class T, int kBpp, int kColours, class Count, class Entry>
void CountTileRowsIn(const Job& job, std::int32_t c, std::int32_t Y0, std::int32_t Y1, Entry* out) {
    constexpr int kParities = kParitiesOf<kColours>;
    const Geometry& g = job.g;
    const std::int32_t x0 = c * g.tileWidth, x1 = x0 + g.tileWidth;
    // the tile's columns in the middle run are one contiguous run of each region row
    const std::int32_t in0 = std::clamp(x0, job.cols.directFrom, job.cols.directTo);
    const std::int32_t in1 = std::clamp(x1, job.cols.directFrom, job.cols.directTo);
    const auto m0 = job.cols.mirrored.begin() + job.mirroredFrom[c];
    const auto m1 = job.cols.mirrored.begin() + job.mirroredFrom[c + 1];
    const bool large = static_cast<std::int64_t>(in1 - in0) * (Y1 - Y0) >= kMinPixelsForParities;
    const int used = large ? kParities : 1;
    std::array<Partial<Count>, kParities * kColours> part;
    // each histogram's partial tables added to it in one pass over its levels
    const auto merge = [&] {
        if (g.histogramsPerTile > 1) {
            for (int k = 0; k < kColours; ++k) {
                if (large)
                    AddPartials<kParities>(out + 256 * k, &part[k], kColours);
                else
                    AddPartials<1>(out + 256 * k, &part[k], kColours);
            }
        } else if (large) {
            AddPartials<kParities * kColours>(out, part.data(), 1);
        } else {
            AddPartials<kColours>(out, part.data(), 1);
        }
    };
    // the most a row adds to one partial table: its share of the run (one pixel in kParities,
    // and the run's last pixels short of a whole group) and every mirrored column
    const std::int64_t perRow =
        (large ? (in1 - in0) / kParities + kParities - 1 : in1 - in0) + (m1 - m0);
    const std::int32_t band = static_cast<std::int32_t>(std::min<std::int64_t>(
        std::numeric_limits<Count>::max() / std::max<std::int64_t>(perRow, 1), Y1 - Y0));
    const auto rowStart = [&](std::int32_t Y) {
        return reinterpret_cast<const T*>(
            job.region.data + static_cast<std::ptrdiff_t>(job.rowOf[Y]) * job.region.stride);
    };
    for (std::int32_t B = Y0; B < Y1; B += band) {
        for (int k = 0; k < used * kColours; ++k) part[k].fill(0);
        for (std::int32_t Y = B, end = std::min(B + band, Y1); Y < end; ++Y) {
            if (job.rowOf[Y] < 0) continue;
            const T* row = rowStart(Y);
            if (in1 > in0) {
                const std::ptrdiff_t skip =
                    kBpp * static_cast<std::ptrdiff_t>(in0 - job.cols.directFrom);
                // a tile's rows are short runs far apart, which the processor does not fetch
                // ahead on its own: ask for the run a few rows down (tiles of 80 x 60 pixels
                // 1.6x faster)
                if (Y + kPrefetchRows < Y1 && job.rowOf[Y + kPrefetchRows] >= 0) {
                    const auto* ahead =
                        reinterpret_cast<const std::uint8_t*>(rowStart(Y + kPrefetchRows) + skip);
                    const std::int64_t bytes =
                        std::int64_t{kBpp} * (in1 - in0) * std::int64_t{sizeof(T)};
                    for (std::int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(ahead + b);
                }
                if (large)
                    CountRun<T, kBpp, kColours, kParities>(row + skip, in1 - in0, part.data(),
                                                           job.span.get());
                else
                    CountRun<T, kBpp, kColours, 1>(row + skip, in1 - in0, part.data(),
                                                   job.span.get());
            }
            for (auto m = m0; m != m1; ++m)
                CountRun<T, kBpp, kColours, 1>(row + kBpp * static_cast<std::ptrdiff_t>(m->second),
                                               1, part.data(), job.span.get());
        }
        merge();
    }
}

template <class T, int kBpp, int kColours, class Entry>
void CountTileRows(const Job& job, std::int32_t c, std::int32_t Y0, std::int32_t Y1, Entry* out) {
    // a row adds at most a tile's width of pixels to a table
    if (job.g.tileWidth <= std::numeric_limits<std::uint16_t>::max())
        CountTileRowsIn<T, kBpp, kColours, std::uint16_t>(job, c, Y0, Y1, out);
    else
        CountTileRowsIn<T, kBpp, kColours, std::uint32_t>(job, c, Y0, Y1, out);
}

template <class Entry>
using TileRowsCounter = void (*)(const Job&, std::int32_t, std::int32_t, std::int32_t, Entry*);

template <class T, class Entry>
TileRowsCounter<Entry> CounterFor(std::int32_t channels) {
    switch (channels) {
        case 1:
            return CountTileRows<T, 1, 1, Entry>;
        case 3:
            return CountTileRows<T, 3, 3, Entry>;
        default:
            return CountTileRows<T, 4, 3, Entry>;
    }
}

// The most samples a tile counted in 32-bit entries may have.
std::atomic<std::int64_t> maxNarrowSamples{std::numeric_limits<std::int32_t>::max()};

template <class T>
std::vector<T> Allocate(std::size_t n, const char* what) {
    try {
        return std::vector<T>(n);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("cannot allocate " + std::string(what) + " of " +
                                 std::to_string(n) + " entries");
    }
}

}  // namespace

void CheckOrder(ChannelOrder order) {
    if (order != ChannelOrder::kRgb && order != ChannelOrder::kBgr)
        throw std::invalid_argument("channel order " + std::to_string(static_cast<int>(order)) +
                                    " is neither RGB (0) nor BGR (1)");
}

void CheckSameOrder(ChannelOrder counted, ChannelOrder region) {
    CheckOrder(region);
    const auto name = [](ChannelOrder o) { return o == ChannelOrder::kRgb ? "RGB" : "BGR"; };
    if (region != counted)
        throw std::invalid_argument(std::string("a region of ") + name(region) +
                                    " samples where the picture was counted in " + name(counted));
}

void CheckPlacement(const Geometry& g, std::int32_t x, std::int32_t y, std::int32_t width,
                    std::int32_t height) {
    if (width < 1 || height < 1 || x < 0 || y < 0 ||
        static_cast<std::int64_t>(x) + width > g.width ||
        static_cast<std::int64_t>(y) + height > g.height)
        throw std::invalid_argument("the region of " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels at (" + std::to_string(x) +
                                    ", " + std::to_string(y) + ") does not lie on the picture of " +
                                    std::to_string(g.width) + " x " + std::to_string(g.height));
}

std::string SampleTypeName(std::int32_t depth, SampleFormat format) {
    const char* kind = format == SampleFormat::kUnsigned ? "unsigned"
                       : format == SampleFormat::kSigned ? "signed"
                       : format == SampleFormat::kFloat  ? "floating-point"
                                                         : "unknown";
    return std::to_string(depth) + "-bit " + kind;
}

void CheckRegion(const Geometry& g, ConstImageView region, std::int32_t x, std::int32_t y) {
    if (region.depth != g.depth || region.format != g.format)
        throw std::invalid_argument("a region of " + SampleTypeName(region.depth, region.format) +
                                    " samples in a picture of " +
                                    SampleTypeName(g.depth, g.format) + " ones");
    CheckOrder(region.order);
    if (region.channels != g.channels)
        throw std::invalid_argument("a region of " + std::to_string(region.channels) +
                                    " channels in a picture of " + std::to_string(g.channels));
    CheckPlacement(g, x, y, region.width, region.height);
    const std::ptrdiff_t bytes = region.depth / 8;
    if (region.data == nullptr ||
        (region.height > 1 &&
         region.stride < static_cast<std::ptrdiff_t>(region.width) * region.channels * bytes))
        throw std::invalid_argument("the region's rows of " + std::to_string(region.width) +
                                    " pixels do not fit its stride of " +
                                    std::to_string(region.stride) + " bytes");
    if (bytes > 1 &&
        (reinterpret_cast<std::uintptr_t>(region.data) % bytes != 0 || region.stride % bytes != 0))
        throw std::invalid_argument(std::to_string(region.depth) + "-bit samples need a " +
                                    std::to_string(bytes) + "-byte aligned start and stride");
}

}  // namespace engine

TileCounts::TileCounts(std::int32_t width, std::int32_t height, std::int32_t channels,
                       const Params& p, std::int32_t depth, ChannelOrder order, SampleFormat format)
    : TileCounts(width, height, channels, p, depth, order, format, TypeRange(depth, format)) {}

TileCounts::TileCounts(std::int32_t width, std::int32_t height, std::int32_t channels,
                       const Params& p, std::int32_t depth, ChannelOrder order, SampleFormat format,
                       SampleRange range)
    : TileCounts(width, height, channels, p, depth, order, format, range, TileRect{}) {}

namespace {

std::string Describe(const TileRect& r) {
    return "tile columns " + std::to_string(r.x) + " to " +
           std::to_string(std::int64_t{r.x} + r.columns - 1) + ", rows " + std::to_string(r.y) +
           " to " + std::to_string(std::int64_t{r.y} + r.rows - 1);
}

// The entries of the tiles of `tiles` held in a table of the tiles of `held` (which holds them),
// as one run per row of tiles: calls run(at, from, n) with the run's first entry in the table of
// `held`, its first in a table of `tiles` alone, and its length.
template <class Run>
void ForEachRow(const Geometry& g, const TileRect& held, const TileRect& tiles, Run run) {
    const auto perTile = static_cast<std::size_t>(256) * g.histogramsPerTile;
    const std::size_t n = perTile * static_cast<std::size_t>(tiles.columns);
    for (std::int32_t r = 0; r < tiles.rows; ++r) {
        const auto row = static_cast<std::size_t>(tiles.y + r - held.y);
        run((row * held.columns + static_cast<std::size_t>(tiles.x - held.x)) * perTile,
            static_cast<std::size_t>(r) * n, n);
    }
}

// The table of the tiles `to` holding that of the tiles `from` (which it holds), zero elsewhere.
template <class Entry>
std::vector<Entry> Regrown(const Geometry& g, const TileRect& from, const std::vector<Entry>& a,
                           const TileRect& to) {
    std::vector<Entry> out = engine::Allocate<Entry>(
        static_cast<std::size_t>(to.Tiles()) * 256 * g.histogramsPerTile, "the histogram table");
    ForEachRow(g, to, from, [&](std::size_t at, std::size_t first, std::size_t n) {
        std::copy_n(a.begin() + static_cast<std::ptrdiff_t>(first), n,
                    out.begin() + static_cast<std::ptrdiff_t>(at));
    });
    return out;
}

// Adds b, of the tiles `part`, to a, of the tiles `held`, which grow to hold part too, entry by
// entry; unless a sum would pass the samples of a tile: then both are as they were.
template <class Entry>
void AddInto(const Geometry& g, TileRect& held, std::vector<Entry>& a, const TileRect& part,
             const std::vector<Entry>& b) {
    const TileRect to = held.Contains(part) ? held : held.Union(part);
    std::vector<Entry> grown;
    if (!(to == held)) grown = Regrown(g, held, a, to);
    std::vector<Entry>& sum = to == held ? a : grown;
    bool beyond = false;
    ForEachRow(g, to, part, [&](std::size_t at, std::size_t from, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            beyond |= std::int64_t{sum[at + i]} + b[from + i] > g.samples;
    });
    if (beyond)
        throw std::invalid_argument(
            "the counts added hold more in a level than its tile has samples: a region counted "
            "twice?");
    ForEachRow(g, to, part, [&](std::size_t at, std::size_t from, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) sum[at + i] += b[from + i];
    });
    if (!(to == held)) {
        a = std::move(grown);
        held = to;
    }
}

}  // namespace

TileCounts::TileCounts(std::int32_t width, std::int32_t height, std::int32_t channels,
                       const Params& p, std::int32_t depth, ChannelOrder order, SampleFormat format,
                       SampleRange range, const TileRect& tiles)
    : geometry_(ComputeGeometry(width, height, channels, p, depth, format, range)),
      params_(p),
      order_(order),
      tiles_(tiles == TileRect{} ? geometry_.Grid() : tiles) {
    engine::CheckOrder(order);
    if (!geometry_.Grid().Contains(tiles_) || tiles_.columns < 1 || tiles_.rows < 1)
        throw std::invalid_argument("counts of " + Describe(tiles_) + " of a grid of " +
                                    std::to_string(geometry_.tilesX) + " x " +
                                    std::to_string(geometry_.tilesY) + " tiles");
    const auto size = static_cast<std::size_t>(tiles_.Tiles()) * 256 * geometry_.histogramsPerTile;
    if (engine::WideCounts(geometry_))
        wide_ = engine::Allocate<std::int64_t>(size, "the histogram table");
    else
        counts_ = engine::Allocate<std::int32_t>(size, "the histogram table");
}

void TileCounts::Cover(const TileRect& tiles) {
    if (!geometry_.Grid().Contains(tiles) || tiles.columns < 1 || tiles.rows < 1)
        throw std::invalid_argument("counts cannot hold " + Describe(tiles) + " of a grid of " +
                                    std::to_string(geometry_.tilesX) + " x " +
                                    std::to_string(geometry_.tilesY) + " tiles");
    if (tiles_.Contains(tiles)) return;
    const TileRect to = tiles_.Union(tiles);
    if (Wide())
        wide_ = Regrown(geometry_, tiles_, wide_, to);
    else
        counts_ = Regrown(geometry_, tiles_, counts_, to);
    tiles_ = to;
}

void TileCounts::Add(const TileCounts& other) {
    const Geometry &a = geometry_, &b = other.geometry_;
    if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
        a.depth != b.depth || a.format != b.format)
        throw std::invalid_argument("counts of another picture cannot be added");
    if (!(a.range == b.range))
        throw std::invalid_argument("counts made in another input range cannot be added");
    if (params_ != other.params_ || order_ != other.order_)
        throw std::invalid_argument("counts made with other parameters cannot be added");
    if (Wide() != other.Wide())
        throw std::logic_error("counts of one picture held in entries of two widths");
    if (Wide())
        AddInto(a, tiles_, wide_, other.tiles_, other.wide_);
    else
        AddInto(a, tiles_, counts_, other.tiles_, other.counts_);
}

std::span<std::int32_t> TileCounts::data() {
    if (Wide()) throw std::logic_error("the counts are held in 64 bits: see wideData()");
    return counts_;
}

std::span<const std::int32_t> TileCounts::data() const {
    return const_cast<TileCounts*>(this)->data();
}

std::span<std::int64_t> TileCounts::wideData() {
    if (!Wide()) throw std::logic_error("the counts are held in 32 bits: see data()");
    return wide_;
}

std::span<const std::int64_t> TileCounts::wideData() const {
    return const_cast<TileCounts*>(this)->wideData();
}

namespace engine {

// The maps of the margins and the task lists are small beside the table, but memory may run
// short there too.
template <class Entry>
void CountSamples(const Geometry& g, const TileRect& held, Entry* table, ConstImageView region,
                  std::int32_t x, std::int32_t y) try {
    CheckRegion(g, region, x, y);
    const bool native = NativeSamples(g);
    if (!native && !Spanned16(g)) return CountOtherSamples(g, held, table, region, x, y);
    Job job{g,
            region,
            Allocate<std::int32_t>(static_cast<std::size_t>(g.paddedHeight), "row maps"),
            AxisMap(g.width, g.marginLeft, g.paddedWidth, x, x + region.width),
            {},
            native ? nullptr : std::make_unique<SpanLevels>(g)};
    const AxisMap rows(g.height, g.marginTop, g.paddedHeight, y, y + region.height);
    std::fill(job.rowOf.begin(), job.rowOf.end(), -1);
    for (std::int32_t Y = rows.directFrom; Y < rows.directTo; ++Y)
        job.rowOf[Y] = Y - rows.directFrom;
    for (const auto& [Y, k] : rows.mirrored) job.rowOf[Y] = k;
    job.mirroredFrom.resize(static_cast<std::size_t>(g.tilesX) + 1);
    for (std::int32_t c = 0, i = 0; c <= g.tilesX; ++c) {
        while (i < static_cast<std::int32_t>(job.cols.mirrored.size()) &&
               job.cols.mirrored[i].first < c * g.tileWidth)
            ++i;
        job.mirroredFrom[c] = i;
    }

    // the tiles the region reaches: a band of tile rows around the middle run, plus those
    // reached by mirror images only
    auto reached = [](const AxisMap& m, std::int32_t tiles, std::int32_t size) {
        std::vector<std::int32_t> out;
        for (std::int32_t t = 0; t < tiles; ++t) {
            const std::int32_t a = t * size, b = a + size;
            bool hit = std::max(a, m.directFrom) < std::min(b, m.directTo);
            for (const auto& e : m.mirrored) hit = hit || (e.first >= a && e.first < b);
            if (hit) out.push_back(t);
        }
        return out;
    };
    const std::vector<std::int32_t> tileRows = reached(rows, g.tilesY, g.tileHeight);
    const std::vector<std::int32_t> tileCols = reached(job.cols, g.tilesX, g.tileWidth);
    const auto tiles = static_cast<std::int32_t>(tileRows.size() * tileCols.size());
    if (tiles == 0) return;

    const TileRowsCounter<Entry> count = !native ? CounterFor<Spanned, Entry>(g.channels)
                                         : g.depth == 16
                                             ? CounterFor<std::uint16_t, Entry>(g.channels)
                                             : CounterFor<std::uint8_t, Entry>(g.channels);
    const std::int32_t perTile = 256 * g.histogramsPerTile;
    const int threads = ThreadsFor(static_cast<std::int64_t>(region.width) * region.height);
    // tile i of those reached: its row and column of the grid, and its place in the table
    const auto rowOf = [&](std::int32_t i) { return tileRows[i / tileCols.size()]; };
    const auto columnOf = [&](std::int32_t i) { return tileCols[i % tileCols.size()]; };
    auto tileAt = [&](std::int32_t i) {
        return static_cast<std::ptrdiff_t>(rowOf(i) - held.y) * held.columns + columnOf(i) - held.x;
    };
    if (tiles >= 2 * threads) {
        ParallelFor(tiles, threads, [&](std::int32_t i) {
            const std::int32_t r = rowOf(i);
            count(job, columnOf(i), r * g.tileHeight, (r + 1) * g.tileHeight,
                  table + tileAt(i) * perTile);
        });
        return;
    }
    // fewer tiles than threads to keep busy (the global variants have one): each tile's rows
    // are counted in slices on all threads, the slices summed, then added to the tile
    const std::int32_t slices = std::min((2 * threads + tiles - 1) / tiles, g.tileHeight);
    std::vector<Entry> sliced = Allocate<Entry>(static_cast<std::size_t>(slices) * tiles * perTile,
                                                "the sliced histogram table");
    ParallelFor(tiles * slices, threads, [&](std::int32_t i) {
        const std::int32_t s = i % slices;
        const std::int64_t top = rowOf(i / slices) * static_cast<std::int64_t>(g.tileHeight);
        count(job, columnOf(i / slices),
              static_cast<std::int32_t>(top + g.tileHeight * static_cast<std::int64_t>(s) / slices),
              static_cast<std::int32_t>(top + g.tileHeight * (s + std::int64_t{1}) / slices),
              sliced.data() + static_cast<std::ptrdiff_t>(i) * perTile);
    });
    ParallelFor(tiles, threads, [&](std::int32_t i) {
        Entry* h = table + tileAt(i) * perTile;
        for (std::int32_t s = 0; s < slices; ++s) {
            const Entry* part =
                sliced.data() + (static_cast<std::ptrdiff_t>(i) * slices + s) * perTile;
            for (std::int32_t o = 0; o < perTile; ++o) h[o] += part[o];
        }
    });
} catch (const std::bad_alloc&) {
    throw std::runtime_error("cannot allocate the maps of the region's rows, columns and tiles");
}

template void CountSamples(const Geometry&, const TileRect&, std::int32_t*, ConstImageView,
                           std::int32_t, std::int32_t);
template void CountSamples(const Geometry&, const TileRect&, std::int64_t*, ConstImageView,
                           std::int32_t, std::int32_t);

bool WideCounts(const Geometry& g) {
    return g.samples > maxNarrowSamples.load();
}

void SetMaxNarrowSamples(std::int64_t samples) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
    maxNarrowSamples.store(samples < 0 || samples > kMost ? kMost : samples);
}

}  // namespace engine

inline namespace HISTEQ_ABI {

void CountRegion(TileCounts& counts, ConstImageView region, std::int32_t x, std::int32_t y,
                 int threads) {
    const engine::CallThreads call(threads);
    engine::CheckSameOrder(counts.order(), region.order);
    const Geometry& g = counts.geometry();
    if (!counts.Whole()) {
        engine::CheckRegion(g, region, x, y);
        if (!counts.tiles().Contains(RegionTiles(g, x, y, region.width, region.height)))
            throw std::invalid_argument("the region of " + std::to_string(region.width) + " x " +
                                        std::to_string(region.height) + " pixels at (" +
                                        std::to_string(x) + ", " + std::to_string(y) +
                                        ") reaches tiles beyond the counts' " +
                                        Describe(counts.tiles()));
    }
    if (engine::CountsPlane(g))
        engine::CountPlaneRegion(counts, region, x, y);
    else if (counts.Wide())
        engine::CountSamples(g, counts.tiles(), counts.wideData().data(), region, x, y);
    else
        engine::CountSamples(g, counts.tiles(), counts.data().data(), region, x, y);
}

}  // namespace HISTEQ_ABI
}  // namespace histeq
