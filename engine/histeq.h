// The equalization engine as a library: interleaved pixels in, one parameter object, and tile
// tables that add up region by region. This header is all a caller includes.
//
// The one-call form equalizes a picture in place:
//     histeq::Equalize(view, params);
// The same result in steps, for pictures that arrive in pieces or live on many machines:
//     histeq::TileCounts counts(width, height, channels, params);
//     histeq::CountRegion(counts, piece, x, y);        // any rectangles covering the picture
//     histeq::Tables tables = histeq::MakeTables(std::move(counts));
//     histeq::InterpolateRegion(tables, piece, x, y);  // each piece, with the same tables
#pragma once

// The library's version; the build, the packages and the Python package take theirs from here.
#define HISTEQ_VERSION_MAJOR 0
#define HISTEQ_VERSION_MINOR 1
#define HISTEQ_VERSION_PATCH 0
#define HISTEQ_VERSION_STRING "0.1.0"

// The namespace of this version's interface: a program built against another one fails to link
// instead of running with the wrong layouts.
#define HISTEQ_ABI v0

// What the shared library exports; everything else in it stays hidden.
#if defined(__GNUC__) || defined(__clang__)
#define HISTEQ_API __attribute__((visibility("default")))
#else
#define HISTEQ_API
#endif

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace histeq {
inline namespace HISTEQ_ABI {

// ---- pixels ----

// How the bits of a stored sample read, with TIFF's SampleFormat numbers.
enum class SampleFormat : std::int32_t { kUnsigned = 1, kSigned = 2, kFloat = 3 };

// The order of the three colour samples of a pixel. Only the lightness mode depends on it, as
// its weights differ per primary; the window's buffers are blue-green-red.
enum class ChannelOrder : std::int32_t { kRgb = 0, kBgr = 1 };

// Interleaved samples: `channels` per pixel (1 grey, 3 colour, 4 colour + alpha, the fourth),
// rows `stride` bytes apart. The alpha sample is never counted and never changed. Samples are
// native-endian numbers of `depth` bits read as `format` says, data and stride aligned to their
// size. The types taken: 8-bit unsigned, 16-bit unsigned, 16-bit signed, 32- and 64-bit IEEE
// floating point; any other is refused with std::invalid_argument.
//
// A picture has an input range [lo, hi] (see SampleRange), over which the 256 histogram levels
// are spread evenly. A sample is clamped into the range and counts in its nearest level; it is
// mapped linearly between the outputs of the levels on either side, within the same range, so
// smooth gradients stay smooth. Exactly, with every operation as written:
//
// Integer samples, span N = hi - lo (1..65535), d = clamp(V, lo, hi) - lo:
//     level   = floor((510 d + N) / (2 N))                 the nearest of 255 d / N, ties up
//     q       = floor(255 d / N),  r = 255 d mod N,  M[256] := M[255]
//     the tables map levels to 0..N, and of the four tiles around a pixel each gives
//     T       = (N - r) M[q] + r M[q + 1],
//     output  = lo + floor(sum of weight x T / (w h N))   the weights and w h as below
// For [0, 255] a byte counts at its own level and is mapped through the tables; for
// [0, 65535] a 16-bit V counts at (V + 128) / 257 and takes (257 - r') M[q] + r' M[q + 1], V =
// 257 q + r'.
//
// Floating-point samples: NaN and infinities are not counted and come out unchanged; finite
// samples are clamped into the range. The tables map levels to 0..65535 (a tile that counted
// nothing maps level n to 257 n). In doubles, each operation rounded as IEEE arithmetic does
// (no fused multiply-adds, so every instruction set gives the same bits):
//     t       = (255 (V - lo)) / (hi - lo)                  V clamped, so t in 0..255
//     level   = nearbyint(t), ties to even
//     q       = floor(t),  f = t - q,  M[256] := M[255]
//     n_o     = (h - y)((w - x) M_UL[o] + x M_UR[o]) + y((w - x) M_LL[o] + x M_LR[o]), an
//               integer, exact, for o = q and q + 1
//     n       = n_q + f (n_(q+1) - n_q)
//     output  = min(lo + ((hi - lo) n) / (w h 65535), hi), rounded to the sample's type (to
//               the nearest)
//
// Blocks and weights: pixel (x, y) of a block of w x h pixels between tiles UL, UR, LL, LR
// weighs them (h - y)(w - x), (h - y) x, y (w - x) and y x.
template <class Byte>
struct BasicImageView {
    Byte* data = nullptr;
    std::ptrdiff_t stride = 0;  // bytes from one row to the next
    std::int32_t width = 0, height = 0;
    std::int32_t channels = 3;
    std::int32_t depth = 8;                         // bits per sample
    ChannelOrder order = ChannelOrder::kRgb;        // of the colour samples
    SampleFormat format = SampleFormat::kUnsigned;  // how a sample's bits read

    // A writable view reads as a read-only one.
    operator BasicImageView<const std::uint8_t>() const requires(!std::is_const_v<Byte>) {
        return {data, stride, width, height, channels, depth, order, format};
    }
};
using ImageView = BasicImageView<std::uint8_t>;
using ConstImageView = BasicImageView<const std::uint8_t>;

// The input range of a picture's samples: lo below hi, both finite; for integer types whole
// numbers within the type. The counts carry it, so every region of a picture shares it.
struct SampleRange {
    double lo = 0, hi = 255;

    friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

// The range a sample type takes unless told otherwise: [0, 255], [0, 65535], [-32768, 32767],
// and [0, 1] for floating point. Throws std::invalid_argument for a type the engine does not
// take.
HISTEQ_API SampleRange TypeRange(std::int32_t depth, SampleFormat format);

// The finite extremes of samples seen so far (colour samples only, never alpha): lo > hi while
// none was. Regions measured apart and merged give the whole picture's.
struct SampleExtent {
    double lo = 1.0 / 0.0, hi = -1.0 / 0.0;

    bool Empty() const { return !(lo <= hi); }
    void Merge(const SampleExtent& other) {
        if (other.lo < lo) lo = other.lo;
        if (other.hi > hi) hi = other.hi;
    }
};

// The region's finite extremes, exact. Throws std::invalid_argument for a bad view.
HISTEQ_API SampleExtent MeasureRegion(ConstImageView region, int threads = 0);

// The range a picture of these extremes is equalized in when its own range is asked for: the
// extremes themselves; a picture of one value (or none finite) has nothing to spread, and takes
// the narrowest range holding it, [v, v + 1] for integers (the type's range where v + 1 leaves
// it, [v - 1, v] then) and for floating point [v, v + 1] (or the type's own range when there is
// no finite sample).
HISTEQ_API SampleRange ExtentRange(const SampleExtent& extent, std::int32_t depth,
                                   SampleFormat format);

// ---- parameters ----

// Grey pictures have one channel, where every mode gives the same result.
enum class ChannelMode : std::int32_t {
    kCombined = 0,  // one histogram over the colour channels of a tile
    kSeparate = 1,  // one histogram per colour channel
    // V = max of the colour samples is equalized as a grey plane; each colour sample c becomes
    // c V' / V rounded to the nearest integer, ties to even. Hue and HSV saturation are kept up
    // to that rounding and the largest sample becomes V' itself. Black (V = 0), having no hue,
    // becomes the grey V' like any grey pixel, so equal channels give the grey result.
    kValue = 2,
    // CIELAB L* (sRGB primaries and transfer curve, D65 white) is equalized as a grey plane,
    // quantized to the histogram's levels: round(L* 255 / 100) for 8 bits, round(L* 65535 /
    // 100) for 16 bits, which counts like any 16-bit sample. a* and b* are kept; a colour that
    // then falls outside sRGB loses chroma at constant L* and hue until it fits.
    kLightness = 3,
};

enum Distribution : std::int32_t { kUniform = 0, kExponential = 1, kRayleigh = 2 };

// The domain every front end offers (the engine itself accepts any tile count from 1 and any
// clip fraction from 0): ranges with the start value of each setting.
struct IntRange {
    std::int32_t min, max, initial;
};
struct RealRange {
    double min, max, initial;
};
inline constexpr IntRange kTileRange{1, 50, 8};
inline constexpr RealRange kCutLimitRange{0.001, 1.0, 0.01};
inline constexpr RealRange kAlphaRange{0.01, 1.0, 0.4};
inline constexpr std::string_view kChannelModeNames[] = {"combined", "separate", "value",
                                                         "lightness"};
inline constexpr std::string_view kDistributionNames[] = {"uniform", "exponential", "rayleigh"};

struct Params {
    std::int32_t TileX = kTileRange.initial;   // tile columns, at least 1
    std::int32_t TileY = kTileRange.initial;   // tile rows, at least 1
    double CutLimit = kCutLimitRange.initial;  // clip fraction: 0 clips at the average, 1 never
    ChannelMode Channels = ChannelMode::kCombined;
    std::int32_t Distri = kUniform;      // the target: a Distribution
    double Alpha = kAlphaRange.initial;  // parameter of the exponential and Rayleigh targets

    friend bool operator==(const Params&, const Params&) = default;
};

// The four methods are presets over the parameters: HE is CLAHE with one tile and no clipping.
struct Method {
    std::string_view name;
    bool oneTile;  // forces TileX = TileY = 1
    bool noClip;   // forces CutLimit = 1
};
inline constexpr Method kMethods[] = {
    {"clahe", false, false}, {"ahe", false, true}, {"clhe", true, false}, {"he", true, true}};

// The preset of that name, or null.
HISTEQ_API const Method* FindMethod(std::string_view name);
// p with the method's forced values applied.
HISTEQ_API Params WithMethod(Params p, const Method& m);

// ---- geometry ----

// A rectangle of the tile grid: tile columns x to x + columns - 1 of rows y to y + rows - 1.
struct TileRect {
    std::int32_t x = 0, y = 0, columns = 0, rows = 0;

    std::int64_t Tiles() const { return static_cast<std::int64_t>(columns) * rows; }
    // (in 64 bits, as rectangles read from elsewhere may reach past 2^31)
    bool Contains(const TileRect& r) const {
        return r.x >= x && r.y >= y && std::int64_t{r.x} + r.columns <= std::int64_t{x} + columns &&
               std::int64_t{r.y} + r.rows <= std::int64_t{y} + rows;
    }
    // The smallest rectangle holding both.
    TileRect Union(const TileRect& r) const {
        const std::int32_t left = x < r.x ? x : r.x, top = y < r.y ? y : r.y;
        const std::int32_t right = x + columns > r.x + r.columns ? x + columns : r.x + r.columns;
        const std::int32_t bottom = y + rows > r.y + r.rows ? y + rows : r.y + r.rows;
        return {left, top, right - left, bottom - top};
    }
    friend bool operator==(const TileRect&, const TileRect&) = default;
};

// Tile sizes, the border extension's margins and the clip count of one equalization. Sizes that
// are not whole tiles are equalized as if mirrored into a padded picture of paddedWidth x
// paddedHeight, the picture at (marginLeft, marginTop) of it.
struct Geometry {
    std::int32_t width = 0, height = 0;              // the picture
    std::int32_t channels = 3;                       // samples per pixel
    std::int32_t depth = 8;                          // bits per sample: 8, 16, 32 or 64
    SampleFormat format = SampleFormat::kUnsigned;   // with depth, the sample type
    SampleRange range;                               // the input range of the samples
    std::int32_t colours = 3;                        // of them counted: 1 or 3 (value and
                                                     // lightness count one plane: 1)
    std::int32_t tilesX = 1, tilesY = 1;             // the grid
    std::int32_t tileWidth = 0, tileHeight = 0;      // even, at least 2
    std::int32_t paddedWidth = 0, paddedHeight = 0;  // tiles x tile size
    std::int32_t marginLeft = 0, marginRight = 0;    // columns added by the border extension
    std::int32_t marginTop = 0, marginBottom = 0;    // rows added by the border extension
    std::int32_t histogramsPerTile = 1;              // colours in separate mode, else 1
    std::int64_t samples = 0;                        // counts per histogram
    std::int64_t clipCount = 0;                      // bin limit of every histogram

    // The highest output of a mapping: the span hi - lo for integer samples, 65535 for floats.
    std::int32_t MappingTop() const {
        return format == SampleFormat::kFloat ? 65535
                                              : static_cast<std::int32_t>(range.hi - range.lo);
    }
    std::int32_t Tiles() const { return tilesX * tilesY; }
    TileRect Grid() const { return {0, 0, tilesX, tilesY}; }
    // Entries of a table holding every histogram, 256 each.
    std::int64_t TableSize() const {
        return static_cast<std::int64_t>(Tiles()) * histogramsPerTile * 256;
    }
    // The tile whose histogram pixel (x, y) of the picture counts in (the padded picture's tile
    // at (x + marginLeft, y + marginTop)).
    std::int32_t TileAt(std::int32_t x, std::int32_t y) const {
        return (y + marginTop) / tileHeight * tilesX + (x + marginLeft) / tileWidth;
    }
};

// The most samples a tile may have: its counts, clipping and mapping are exact in 64-bit
// integers up to there, as is the interpolation of 16-bit samples.
inline constexpr std::int64_t kMaxTileSamples = std::int64_t{1} << 38;

// What a SettingError blames, for front ends that name it as their users know it: a grid that
// cannot cover the picture blames the tiles, as TileX and TileY themselves do.
enum class Setting : std::int32_t { kTiles, kCutLimit, kChannels, kDistri, kAlpha, kRange };

// The std::invalid_argument of a setting that cannot be used (with that picture). what() names
// the field of Params: "TileX gives tiles of more than 274877906944 samples (got 1)".
class HISTEQ_API SettingError : public std::invalid_argument {
  public:
    SettingError(Setting setting, const std::string& field, const std::string& rule, double value);
    Setting setting() const { return setting_; }
    // What is wrong, without the field or its value: "gives tiles of more than ... samples".
    const std::string& rule() const { return rule_; }

  private:
    Setting setting_;
    std::string rule_;
};

// Validates the parameters and derives the geometry of a width x height picture of `channels`
// samples of `depth` bits and `format` per pixel, in the given input range or the type's own.
// Throws SettingError naming the setting that is wrong (a bad range blames "range", kRange; the
// lightness mode, defined on full-range 8- and 16-bit colours only, blames the channels), or
// std::invalid_argument for a picture without pixels or of another layout or sample type.
HISTEQ_API Geometry ComputeGeometry(std::int32_t width, std::int32_t height, std::int32_t channels,
                                    const Params& p, std::int32_t depth = 8,
                                    SampleFormat format = SampleFormat::kUnsigned);
HISTEQ_API Geometry ComputeGeometry(std::int32_t width, std::int32_t height, std::int32_t channels,
                                    const Params& p, std::int32_t depth, SampleFormat format,
                                    SampleRange range);

// Throws SettingError (kRange) unless the range suits the sample type: lo below hi, both
// finite, for integer types whole numbers within the type and at most 65535 apart, for floating
// point a span whose 255 times is finite (at most about 7.05e305), so that every sample has a
// level. (Spans beyond about 1e289 can still overflow the output's product, which then comes out
// at hi; no picture of measured values comes near.)
HISTEQ_API void CheckRange(SampleRange range, std::int32_t depth, SampleFormat format);

// The smallest rectangle of tiles holding every tile that a region of width x height pixels at
// (x, y) of the picture counts in: those of its pixels and of their mirror images in the
// margins. A pixel near an edge of a picture narrower than the margins is mirrored again and
// again, into tiles on both sides, so the rectangle of such a region may span the grid. Throws
// std::invalid_argument when the region does not lie on the picture.
HISTEQ_API TileRect RegionTiles(const Geometry& g, std::int32_t x, std::int32_t y,
                                std::int32_t width, std::int32_t height);

// ---- the region interface ----

struct Tables;

// The tiles' histograms of one picture, as counted so far: of the whole grid, or of a rectangle
// of it (tiles()) where only the regions that reach no further are counted, as in the pieces of
// a picture spread over machines. Histogram k of the tile in column c, row r of the grid holds
// 256 entries from ((i x histogramsPerTile) + k) x 256 on, where i = (r - tiles().y) x
// tiles().columns + c - tiles().x (tile t row-major over the grid when the counts are whole).
// The regions counted into it have the order of colour samples, the depth and the format it was
// made with; its input range is the geometry's. The entries are 32-bit, unless a tile has more
// samples than those count (Wide()): data() and wideData() give the table in its width and throw
// std::logic_error for the other.
class HISTEQ_API TileCounts {
  public:
    // Zero counts for a width x height picture with these parameters; throws like
    // ComputeGeometry, and std::invalid_argument for an order that is neither RGB nor BGR.
    TileCounts(std::int32_t width, std::int32_t height, std::int32_t channels, const Params& p,
               std::int32_t depth = 8, ChannelOrder order = ChannelOrder::kRgb,
               SampleFormat format = SampleFormat::kUnsigned);
    TileCounts(std::int32_t width, std::int32_t height, std::int32_t channels, const Params& p,
               std::int32_t depth, ChannelOrder order, SampleFormat format, SampleRange range);
    // Zero counts of the tiles in `tiles` alone (RegionTiles of the regions to be counted), or of
    // the whole grid for TileRect{}; std::invalid_argument also for a rectangle without tiles or
    // that does not lie on the grid.
    TileCounts(std::int32_t width, std::int32_t height, std::int32_t channels, const Params& p,
               std::int32_t depth, ChannelOrder order, SampleFormat format, SampleRange range,
               const TileRect& tiles);

    const Geometry& geometry() const { return geometry_; }
    const Params& params() const { return params_; }
    ChannelOrder order() const { return order_; }
    const SampleRange& range() const { return geometry_.range; }
    // The tiles held: geometry().Grid() unless the counts were made for a part of it.
    const TileRect& tiles() const { return tiles_; }
    bool Whole() const { return tiles_ == geometry_.Grid(); }
    bool Wide() const { return !wide_.empty(); }
    std::span<std::int32_t> data();
    std::span<const std::int32_t> data() const;
    std::span<std::int64_t> wideData();
    std::span<const std::int64_t> wideData() const;

    // Adds the counts of other regions of the same picture (sample type and range included)
    // with the same parameters and order, holding their tiles too: the smallest rectangle of
    // tiles holding both. Throws std::invalid_argument, changing nothing, for counts of another
    // picture or made with another parameter or order, and where a level would hold more counts
    // than a tile has samples; std::runtime_error when memory runs short.
    void Add(const TileCounts& other);
    // Holds the tiles of `tiles` too, at zero where not held yet: the smallest rectangle holding
    // both (adding many parts, so that the table grows once). Throws std::invalid_argument for a
    // rectangle that does not lie on the grid, std::runtime_error when memory runs short.
    void Cover(const TileRect& tiles);

    // The counts as bytes for another process or machine, which Deserialize reads back. Every
    // number in the writer's byte order:
    //   0   "histeqTC"                      8 bytes
    //   8   0x01020304, telling the order   32-bit unsigned
    //   12  format version: 3               32-bit unsigned
    //   16  width, height, channels, depth  32-bit signed each
    //   32  TileX, TileY                    32-bit signed each
    //   40  CutLimit                        IEEE double
    //   48  Channels, Distri                32-bit signed each
    //   56  Alpha                           IEEE double
    //   64  the order of colour samples     32-bit signed
    //   68  bytes per entry: 4 or 8         32-bit unsigned
    //   72  entries: those of tiles()       64-bit unsigned
    //   80  the sample format               32-bit signed
    //   84  0                               32-bit unsigned
    //   88  the range's lo, hi              IEEE double each
    //   104 tiles(): x, y, columns, rows    32-bit signed each
    //   120 the entries                     signed, of that size
    // Version 2, of the whole grid, ends its header at 104; version 1, also of unsigned samples
    // in their type's range, at 80.
    std::vector<std::uint8_t> Serialize() const;
    // Counts from Serialize's bytes (any version), written on a machine of either byte order.
    // Throws std::invalid_argument for bytes of another kind or version, cut short or overlong, for
    // a picture, parameters or tiles that TileCounts' constructor refuses, and for entries below
    // 0 or beyond a tile's samples; std::runtime_error when memory runs short.
    static TileCounts Deserialize(std::span<const std::uint8_t> bytes);

  private:
    friend Tables MakeTables(TileCounts counts, bool keepCounts, int threads);
    Geometry geometry_;
    Params params_;
    ChannelOrder order_;
    TileRect tiles_;
    std::vector<std::int32_t> counts_;  // one of the two holds the table
    std::vector<std::int64_t> wide_;
};

// Counts the region's pixels, which stand at (x, y) of the picture, into the tiles they fall
// in, together with their mirror images in the border extension's margins. Counting any set of
// regions that covers the picture once gives the counts of the whole picture. A region whose
// order differs from the counts', or that reaches tiles the counts do not hold, is refused.
//
// Each pass takes a thread count for that call alone (see ThreadCount below); 0 takes the
// process-wide one.
HISTEQ_API void CountRegion(TileCounts& counts, ConstImageView region, std::int32_t x,
                            std::int32_t y, int threads = 0);

// The lowest and highest level a histogram counted.
struct Levels {
    std::uint8_t lo = 0, hi = 255;
};

// Every tile's mapping, made once from the counts of the whole picture.
struct HISTEQ_API Tables {
    Geometry geometry;
    Params params;
    ChannelOrder order = ChannelOrder::kRgb;  // of the regions counted, and so interpolated
    std::vector<std::int64_t> counts;         // as counted (kept on request, else empty)
    std::vector<std::int64_t> clipped;        // after clipping and redistribution (likewise)
    std::vector<std::int32_t> mappings;       // output per level: 0..geometry.MappingTop()
    std::vector<Levels> levels;               // per histogram

    std::span<const std::int64_t> Counts(std::int32_t tile, std::int32_t k) const {
        return Entries(counts, tile, k);
    }
    std::span<const std::int64_t> Clipped(std::int32_t tile, std::int32_t k) const {
        return Entries(clipped, tile, k);
    }
    std::span<const std::int32_t> Mapping(std::int32_t tile, std::int32_t k) const {
        return Entries(mappings, tile, k);
    }

  private:
    template <class Entry>
    std::span<const Entry> Entries(const std::vector<Entry>& table, std::int32_t tile,
                                   std::int32_t k) const;
};

// Clips and maps every histogram. keepCounts keeps copies of the counts and the clipped counts
// (for inspection); otherwise the counts' memory becomes the mappings'. Throws
// std::invalid_argument for counts that do not hold the whole grid, and naming the first
// histogram (tile and channel) that has a count below zero or whose counts do not add up to the
// tile's samples: regions lost or counted twice, counts of another picture.
HISTEQ_API Tables MakeTables(TileCounts counts, bool keepCounts = false, int threads = 0);

// Rewrites the region's pixels, which stand at (x, y) of the picture, from the mappings of their
// four nearest tiles. Throws std::invalid_argument before any pixel changes when the region
// does not lie on the picture or its layout, sample type or order differs from the counted
// regions'.
HISTEQ_API void InterpolateRegion(const Tables& tables, ImageView region, std::int32_t x,
                                  std::int32_t y, int threads = 0);

// CLAHE in place: CountRegion, MakeTables and InterpolateRegion over the whole picture, spread
// over the engine's threads, in the given input range or the sample type's own. Throws
// std::invalid_argument (SettingError for a setting or range) for bad parameters or a bad view
// and std::runtime_error when memory runs short, both before any pixel changes.
HISTEQ_API void Equalize(ImageView image, const Params& p, int threads = 0);
HISTEQ_API void Equalize(ImageView image, const Params& p, SampleRange range, int threads = 0);

// ---- threads ----

// Fixes the number of threads an equalization may use (the caller's thread included), for every
// call that does not give a count of its own (a `threads` argument above 0, which changes
// nothing for other calls). A count of 0 or below restores the default: HISTEQ_THREADS when it
// holds a positive number, otherwise one thread per core. Small pictures always run on one
// thread.
HISTEQ_API void SetThreadCount(int count);
HISTEQ_API int ThreadCount();

// ---- settings as other libraries state them ----

// Clip limits of other libraries turned into CutLimit, and tile sizes in pixels into a grid, for
// a given picture and grid. Each keeps the library's own definition of the limit, as a count of
// one of our tile's histograms (S samples, our limit A + round(CutLimit (S - A)), A = ceil(S /
// 256)):
//   "opencv"  clipLimit c (cv::createCLAHE, default 40): each of 256 bins is clipped at
//             max(1, trunc(c x tile pixels / 256)), c times the average bin; c <= 0 never clips.
//   "skimage" clip_limit f (equalize_adapthist, default 0.01): a bin holds at most max(1,
//             trunc(f x kernel pixels)), a share of the tile; f <= 0 or f >= 1 never clips.
//   "matlab"  ClipLimit (adapthisteq, default 0.01): documented as a normalized limit from 0 to 1
//             on our scale, taken as it is.
// Where the definitions part (the README measures what remains):
// - tile area: ours is a tile of the picture mirrored into a padded grid of even tiles, centred;
//   OpenCV pads at the right and bottom only, with a whole tile more on a side that was whole
//   where the other is not; scikit-image's tile is kernel_size exactly, from the top-left corner.
//   The limit is carried over as a share of our tile, so a tile a few pixels larger than the
//   library's keeps the library's share, not its count.
// - pooled channels: in the combined mode our histogram pools three samples per pixel (S = 3 x
//   pixels) and the limit is a share of that; OpenCV and MATLAB take one channel, scikit-image
//   the HSV value of a colour picture (our value mode).
// - bins: OpenCV's 16-bit pictures have 65536 bins, and the share of the average is kept over
//   our 256 levels; scikit-image counts 14-bit levels in bins of 65 (253 bins used of 256).
// - redistribution: OpenCV adds the excess / 256 to every bin, over the limit too, and the rest
//   one per bin at a fixed step; scikit-image and we add it only where the limit leaves room.
// - a limit below the average: OpenCV and scikit-image accept it (the spread excess then lifts
//   every bin past it); ours starts at the average, and such a value has no equivalent.
enum class Library : std::int32_t { kOpenCV = 0, kScikitImage = 1, kMatlab = 2 };
inline constexpr std::string_view kLibraryNames[] = {"opencv", "skimage", "matlab"};
// The library's name for its clip limit, as its users write it.
inline constexpr std::string_view kLibraryLimitNames[] = {"clipLimit", "clip_limit", "ClipLimit"};

// The library of that name (as in kLibraryNames), or std::invalid_argument listing them.
HISTEQ_API Library FindLibrary(std::string_view name);

// CutLimit giving the library's clip limit `limit` on tiles of the grid p.TileX x p.TileY of a
// width x height picture of `channels` samples per pixel counted in mode p.Channels (p's other
// fields do not matter). A limit that never clips gives 1. Throws SettingError (kCutLimit, named
// by the library's name for the limit) where the result would fall outside kCutLimitRange,
// saying which value is the lowest that fits, and like ComputeGeometry for a bad grid.
HISTEQ_API double CutLimitFrom(Library library, double limit, std::int32_t width,
                               std::int32_t height, std::int32_t channels, const Params& p);

// The tile count along a side of `size` pixels whose tiles (as ComputeGeometry makes them: even,
// covering the side) come nearest to tileSize pixels, the fewer tiles on a tie. Throws
// SettingError (kTiles, "tile size") for a tile size below 1, std::invalid_argument for a side
// below 1.
HISTEQ_API std::int32_t TilesForSize(std::int32_t size, std::int32_t tileSize);

// ---- volumes ----
//
// A volume of one channel, equalized in three dimensions: the rules of pictures on every axis
// (tiles made even, mirrored margins on the six faces, the clip limit and the target per tile)
// and each voxel mapped trilinearly between its eight nearest tiles. In steps, as for pictures:
//     histeq::VolumeCounts counts(width, height, slices, params);
//     histeq::CountVolumeRegion(counts, box, x, y, z);          // any boxes covering the volume
//     histeq::VolumeTables tables = histeq::MakeVolumeTables(std::move(counts));
//     histeq::InterpolateVolumeRegion(tables, box, x, y, z);    // each box, with the same tables

// Slices of rows of samples of any type a picture takes (`depth` bits read as `format` says, data
// and strides aligned to their size), in an input range [lo, hi], counted and mapped as a grey
// picture's are: the rule of pictures above, the same for every sample type and every axis, with
// the eight tiles around a voxel in place of the four around a pixel and the block's volume
// w h d in place of its area w h. Voxel (x, y, z) of a block of w x h x d voxels weighs its
// tiles (d - z or z)(h - y or y)(w - x or x), the first factor of the front tiles, the second of
// the upper, the third of the left; the sums of weight x T (integers) and of weight x M[o]
// (floating point) run over the eight tiles, and the divisors are w h d N and w h d 65535.
template <class Byte>
struct BasicVolumeView {
    Byte* data = nullptr;
    std::ptrdiff_t stride = 0;       // bytes from one row to the next
    std::ptrdiff_t sliceStride = 0;  // bytes from one slice to the next
    std::int32_t width = 0, height = 0, slices = 0;
    std::int32_t depth = 8;                         // bits per sample
    SampleFormat format = SampleFormat::kUnsigned;  // how a sample's bits read

    operator BasicVolumeView<const std::uint8_t>() const requires(!std::is_const_v<Byte>) {
        return {data, stride, sliceStride, width, height, slices, depth, format};
    }
};
using VolumeView = BasicVolumeView<std::uint8_t>;
using ConstVolumeView = BasicVolumeView<const std::uint8_t>;

// Tiles along X (columns), Y (rows) and Z (slices), each 1 to 50 and at most the volume's extent
// on that axis; the target as for pictures.
struct VolumeParams {
    std::int32_t TileX = kTileRange.initial;
    std::int32_t TileY = kTileRange.initial;
    std::int32_t TileZ = kTileRange.initial;
    double CutLimit = kCutLimitRange.initial;
    std::int32_t Distri = kUniform;
    double Alpha = kAlphaRange.initial;

    friend bool operator==(const VolumeParams&, const VolumeParams&) = default;
};

// The grid of a volume: as Geometry's on each axis, the volume at (marginLeft, marginTop,
// marginFront) of a padded one of paddedWidth x paddedHeight x paddedSlices.
struct VolumeGeometry {
    std::int32_t width = 0, height = 0, slices = 0;
    std::int32_t depth = 8;                         // bits per sample: 8, 16, 32 or 64
    SampleFormat format = SampleFormat::kUnsigned;  // with depth, the sample type
    SampleRange range;                              // the input range of the samples
    std::int32_t tilesX = 1, tilesY = 1, tilesZ = 1;
    std::int32_t tileWidth = 0, tileHeight = 0, tileSlices = 0;  // even, at least 2
    std::int32_t paddedWidth = 0, paddedHeight = 0, paddedSlices = 0;
    std::int32_t marginLeft = 0, marginRight = 0;
    std::int32_t marginTop = 0, marginBottom = 0;
    std::int32_t marginFront = 0, marginBack = 0;
    std::int64_t samples = 0;    // voxels per tile
    std::int64_t clipCount = 0;  // bin limit of every histogram

    // Tiles are numbered slice by slice, row by row: tile (tx, ty, tz) is (tz tilesY + ty)
    // tilesX + tx.
    std::int32_t Tiles() const { return tilesX * tilesY * tilesZ; }
    std::int64_t TableSize() const { return static_cast<std::int64_t>(Tiles()) * 256; }
    // The highest output of a mapping, as Geometry's.
    std::int32_t MappingTop() const {
        return format == SampleFormat::kFloat ? 65535
                                              : static_cast<std::int32_t>(range.hi - range.lo);
    }
};

// Validates the parameters and derives the grid of a width x height x slices volume of samples
// of `depth` bits read as `format`, in the given input range or the type's own. Throws
// SettingError naming TileX, TileY or TileZ (outside 1-50, or more tiles than voxels on that
// axis), the target's setting or the range (as CheckRange), or std::invalid_argument for an
// empty volume or a sample type the engine does not take.
HISTEQ_API VolumeGeometry ComputeVolumeGeometry(std::int32_t width, std::int32_t height,
                                                std::int32_t slices, const VolumeParams& p,
                                                std::int32_t depth = 8,
                                                SampleFormat format = SampleFormat::kUnsigned);
HISTEQ_API VolumeGeometry ComputeVolumeGeometry(std::int32_t width, std::int32_t height,
                                                std::int32_t slices, const VolumeParams& p,
                                                std::int32_t depth, SampleFormat format,
                                                SampleRange range);

struct VolumeTables;

// Every tile's histogram of one volume, as counted so far: 256 64-bit entries per tile, tile t's
// from 256 t on.
class HISTEQ_API VolumeCounts {
  public:
    // Zero counts; throws like ComputeVolumeGeometry, and std::runtime_error when memory runs
    // short.
    VolumeCounts(std::int32_t width, std::int32_t height, std::int32_t slices,
                 const VolumeParams& p, std::int32_t depth = 8,
                 SampleFormat format = SampleFormat::kUnsigned);
    VolumeCounts(std::int32_t width, std::int32_t height, std::int32_t slices,
                 const VolumeParams& p, std::int32_t depth, SampleFormat format, SampleRange range);

    const VolumeGeometry& geometry() const { return geometry_; }
    const VolumeParams& params() const { return params_; }
    std::span<std::int64_t> data() { return counts_; }
    std::span<const std::int64_t> data() const { return counts_; }

    // Adds the counts of other boxes of the same volume, sample type, range and parameters. Throws
    // std::invalid_argument, changing nothing, for counts of another volume or parameters, and
    // where a level would hold more counts than a tile has voxels.
    void Add(const VolumeCounts& other);

  private:
    friend HISTEQ_API VolumeTables MakeVolumeTables(VolumeCounts counts, bool keepCounts,
                                                    int threads);
    VolumeGeometry geometry_;
    VolumeParams params_;
    std::vector<std::int64_t> counts_;
};

// Counts the box's voxels, which stand at (x, y, z) of the volume, into the tiles they fall in,
// with their mirror images in the margins (floating-point voxels that are no finite number are
// not counted). Any set of boxes covering the volume once gives the counts of the whole volume.
// Throws std::invalid_argument, counting nothing, for a box that does not lie on the volume or
// has another sample type.
HISTEQ_API void CountVolumeRegion(VolumeCounts& counts, ConstVolumeView box, std::int32_t x,
                                  std::int32_t y, std::int32_t z, int threads = 0);

// Every tile's mapping, made once from the counts of the whole volume.
struct HISTEQ_API VolumeTables {
    VolumeGeometry geometry;
    VolumeParams params;
    std::vector<std::int64_t> counts;    // as counted (kept on request, else empty)
    std::vector<std::int64_t> clipped;   // after clipping and redistribution (likewise)
    std::vector<std::int32_t> mappings;  // output per level: 0..geometry.MappingTop()
    std::vector<Levels> levels;          // per tile

    // Tile t's 256 entries; throws std::out_of_range for no such tile, std::logic_error for
    // counts not kept.
    std::span<const std::int64_t> Counts(std::int32_t tile) const;
    std::span<const std::int64_t> Clipped(std::int32_t tile) const;
    std::span<const std::int32_t> Mapping(std::int32_t tile) const;
};

// Clips and maps every histogram. Throws std::invalid_argument naming the first tile whose counts
// are not those of a tile of the volume (below zero, or not adding up to its voxels, or for
// floating point to more).
HISTEQ_API VolumeTables MakeVolumeTables(VolumeCounts counts, bool keepCounts = false,
                                         int threads = 0);

// Rewrites the box's voxels, which stand at (x, y, z) of the volume, from the mappings of their
// eight nearest tiles. Throws std::invalid_argument before any voxel changes when the box does
// not lie on the volume or has another sample type.
HISTEQ_API void InterpolateVolumeRegion(const VolumeTables& tables, VolumeView box, std::int32_t x,
                                        std::int32_t y, std::int32_t z, int threads = 0);

// 3-D CLAHE in place: CountVolumeRegion, MakeVolumeTables and InterpolateVolumeRegion over the
// whole volume, in the given input range or the sample type's own. Throws std::invalid_argument
// (SettingError for a setting or range) for bad parameters or a bad view and std::runtime_error
// when memory runs short, both before any voxel changes.
HISTEQ_API void EqualizeVolume(VolumeView volume, const VolumeParams& p, int threads = 0);
HISTEQ_API void EqualizeVolume(VolumeView volume, const VolumeParams& p, SampleRange range,
                               int threads = 0);

// The box's finite extremes, exact, as MeasureRegion's. Throws std::invalid_argument for a bad
// view.
HISTEQ_API SampleExtent MeasureVolumeRegion(ConstVolumeView box, int threads = 0);

}  // namespace HISTEQ_ABI
}  // namespace histeq
