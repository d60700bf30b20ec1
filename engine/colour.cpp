// Value and lightness: each strip of rows of a region becomes a small plane of V or of the
// lightness level, which the grey passes count or interpolate; the interpolated plane is then
// written back into the colour samples. Only a strip per thread is held, never the picture.
#include "engine/colour.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/colour_kernels.h"
#include "engine/region.h"
#include "engine/samples.h"
#include "engine/threads.h"

namespace histeq::engine {
namespace {

// About this many pixels per strip: few enough to stay in cache, enough that the grey passes'
// setup per call (row maps, block tables) is small beside the pixels. Lightness holds the chroma
// terms too, nine bytes a pixel, and takes smaller strips (4000 x 3000, one core of an AMD EPYC:
// interpolating 37.7-39.5 ms with strips of 65536 pixels, 36.2-38.3 ms with 32768, 37.1-38.8 ms
// with 8192; value mode 13.2-14.2 ms with 65536, 13.8-14.7 with 32768). Counting holds only the
// plane and takes strips larger still (lightness counting 10.5 to 10.1 ms with 262144 pixels
// instead of 65536).
constexpr std::int64_t kStripPixels = std::int64_t{1} << 16;
constexpr std::int64_t kLightnessStripPixels = std::int64_t{1} << 15;
constexpr std::int64_t kCountStripPixels = std::int64_t{1} << 18;

// ---- strips ----

template <class T>
const T* SamplesOf(ConstImageView v, std::int32_t y) {
    return reinterpret_cast<const T*>(v.data + static_cast<std::ptrdiff_t>(y) * v.stride);
}

// The scratch of one thread: a strip's plane, and for lightness the chroma terms of its pixels.
template <class T>
struct Strip {
    std::vector<T> plane;
    std::vector<float> da, db;
};

// The value plane and its write-back for samples of another type or range than the vector rows
// take: V the largest colour; each colour c, clamped into the range as V is, becomes lo + (c -
// lo)(V' - lo) / (V - lo), for integers rounded to the nearest, ties to even, for floating point
// in doubles rounded to the type. Where V is lo the colours become the grey V'. A pixel with a
// colour that is not a finite number gives V NaN and is left as it is.
template <class T>
void ValuePlaneOther(const T* px, std::int32_t n, int channels, T* out) {
    for (std::int32_t i = 0; i < n; ++i, px += channels) {
        T v = std::max({px[0], px[1], px[2]});
        if constexpr (std::is_floating_point_v<T>)
            if (!std::isfinite(px[0]) || !std::isfinite(px[1]) || !std::isfinite(px[2]))
                v = std::numeric_limits<T>::quiet_NaN();
        out[i] = v;
    }
}

template <class T>
void ValueScaleOther(T* px, std::int32_t n, int channels, const T* level, SampleRange range) {
    for (std::int32_t i = 0; i < n; ++i, px += channels) {
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(level[i])) continue;
            const double lo = range.lo;
            const double V =
                std::clamp(static_cast<double>(std::max({px[0], px[1], px[2]})), lo, range.hi) - lo;
            const double to = static_cast<double>(level[i]) - lo;
            for (int k = 0; k < 3; ++k)
                px[k] =
                    V == 0 ? level[i]
                           : static_cast<T>(
                                 lo + ((std::clamp(static_cast<double>(px[k]), lo, range.hi) - lo) *
                                       to) /
                                          V);
        } else {
            const auto lo = static_cast<std::int64_t>(range.lo),
                       hi = static_cast<std::int64_t>(range.hi);
            const std::int64_t V =
                std::clamp<std::int64_t>(std::max({px[0], px[1], px[2]}), lo, hi) - lo;
            const std::int64_t to = level[i] - lo;
            for (int k = 0; k < 3; ++k) {
                if (V == 0) {
                    px[k] = level[i];
                    continue;
                }
                const std::int64_t c = (std::clamp<std::int64_t>(px[k], lo, hi) - lo) * to;
                const std::int64_t q = c / V, r = c % V;
                const bool up = 2 * r > V || (2 * r == V && q % 2 == 1);
                px[k] = static_cast<T>(lo + q + (up ? 1 : 0));
            }
        }
    }
}

// The plane of rows y0..y1-1 of the region, rows `width` samples apart; with `keep`, the
// lightness mode's chroma terms too. `other`: samples the vector rows do not take.
template <class T>
void MakePlane(ChannelMode mode, ConstImageView region, std::int32_t y0, std::int32_t y1,
               Strip<T>& s, bool keep, bool other) {
    const std::int32_t w = region.width, ch = region.channels;
    const bool bgr = region.order == ChannelOrder::kBgr;
    for (std::int32_t y = y0; y < y1; ++y) {
        const T* px = SamplesOf<T>(region, y);
        const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(y - y0) * w;
        T* out = s.plane.data() + o;
        if constexpr (!std::is_same_v<T, std::uint8_t> && !std::is_same_v<T, std::uint16_t>) {
            ValuePlaneOther(px, w, ch, out);
            (void)keep, (void)other, (void)bgr;
        } else if (other)
            ValuePlaneOther(px, w, ch, out);
        else if (mode == ChannelMode::kValue)
            ValuePlaneRow(px, w, ch, out);
        else if (keep)
            LabPlaneRow(px, w, ch, bgr, out, s.da.data() + o, s.db.data() + o);
        else
            LabPlaneRow(px, w, ch, bgr, out, nullptr, nullptr);
    }
}

// The interpolated plane of rows y0..y1-1 into the region's colour samples.
template <class T>
void WriteBack(ChannelMode mode, ImageView region, std::int32_t y0, std::int32_t y1,
               const Strip<T>& s, const Geometry& g) {
    const bool other = !NativeSamples(g);
    const std::int32_t w = region.width, ch = region.channels;
    const bool bgr = region.order == ChannelOrder::kBgr;
    for (std::int32_t y = y0; y < y1; ++y) {
        T* px = reinterpret_cast<T*>(region.data + static_cast<std::ptrdiff_t>(y) * region.stride);
        const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(y - y0) * w;
        const T* level = s.plane.data() + o;
        if constexpr (!std::is_same_v<T, std::uint8_t> && !std::is_same_v<T, std::uint16_t>) {
            ValueScaleOther(px, w, ch, level, g.range);
            (void)other, (void)bgr;
        } else if (other)
            ValueScaleOther(px, w, ch, level, g.range);
        else if (mode == ChannelMode::kValue)
            ValueScaleRow(px, w, ch, level);
        else
            LabWriteRow(px, w, ch, bgr, level, s.da.data() + o, s.db.data() + o);
    }
}

// Strips of rows of a region, split into one run of strips per thread.
struct StripPlan {
    std::int32_t width, height, rows, strips;
    int threads;

    StripPlan(std::int32_t w, std::int32_t h, std::int64_t pixels)
        : width(w),
          height(h),
          rows(static_cast<std::int32_t>(std::clamp<std::int64_t>(pixels / w, 1, h))),
          strips((h + rows - 1) / rows),
          threads(static_cast<int>(
              std::min<std::int64_t>(ThreadsFor(static_cast<std::int64_t>(w) * h), strips))) {}

    // The scratch of every thread, made before any strip runs.
    template <class T>
    std::vector<Strip<T>> Scratch(bool chroma) const {
        const auto size = static_cast<std::size_t>(rows) * width;
        try {
            std::vector<Strip<T>> out(static_cast<std::size_t>(threads));
            for (Strip<T>& s : out) {
                s.plane.resize(size);
                if (chroma) {
                    s.da.resize(size);
                    s.db.resize(size);
                }
            }
            return out;
        } catch (const std::bad_alloc&) {
            throw std::runtime_error("cannot allocate the strips of " + std::to_string(size) +
                                     " pixels");
        }
    }

    // strip(thread, y0, y1) for every strip, rows y0..y1-1 of the region
    template <class F>
    void Run(F strip) const {
        ParallelFor(threads, threads, [&](std::int32_t t) {
            const std::int64_t from = std::int64_t{strips} * t / threads,
                               to = std::int64_t{strips} * (t + 1) / threads;
            for (std::int64_t k = from; k < to; ++k) {
                const auto y0 = static_cast<std::int32_t>(k * rows);
                strip(static_cast<std::size_t>(t), y0, std::min(y0 + rows, height));
            }
        });
    }
};

template <class T>
BasicImageView<std::uint8_t> PlaneView(Strip<T>& s, std::int32_t width, std::int32_t rows,
                                       SampleFormat format) {
    return {reinterpret_cast<std::uint8_t*>(s.plane.data()),
            static_cast<std::ptrdiff_t>(width) * static_cast<std::ptrdiff_t>(sizeof(T)),
            width,
            rows,
            1,
            8 * static_cast<std::int32_t>(sizeof(T)),
            ChannelOrder::kRgb,
            format};
}

// Counts the planes of the region's strips into the table `sum` of counts made with mode.
template <class T, class Entry>
void CountPlanes(const Geometry& g, const TileRect& held, ChannelMode mode, std::span<Entry> sum,
                 ConstImageView region, std::int32_t x, std::int32_t y) {
    Geometry grey = g;
    grey.channels = 1;
    const StripPlan plan(region.width, region.height, kCountStripPixels);
    std::vector<Strip<T>> scratch = plan.Scratch<T>(false);
    // each thread counts into a table of its own, the first into the counts themselves
    std::vector<std::vector<Entry>> own;
    try {
        own.resize(static_cast<std::size_t>(plan.threads - 1), std::vector<Entry>(sum.size()));
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("cannot allocate the histogram tables of the threads");
    }
    plan.Run([&](std::size_t t, std::int32_t y0, std::int32_t y1) {
        MakePlane<T>(mode, region, y0, y1, scratch[t], false, !NativeSamples(g));
        CountSamples(grey, held, t == 0 ? sum.data() : own[t - 1].data(),
                     PlaneView(scratch[t], region.width, y1 - y0, g.format), x, y + y0);
    });
    for (const std::vector<Entry>& table : own)
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += table[i];
}

template <class T>
void CountPlanesOf(TileCounts& counts, ConstImageView region, std::int32_t x, std::int32_t y) {
    const Geometry& g = counts.geometry();
    const ChannelMode mode = counts.params().Channels;
    if (counts.Wide())
        CountPlanes<T>(g, counts.tiles(), mode, counts.wideData(), region, x, y);
    else
        CountPlanes<T>(g, counts.tiles(), mode, counts.data(), region, x, y);
}

template <class T>
void InterpolatePlanes(const Tables& tables, ImageView region, std::int32_t x, std::int32_t y) {
    Geometry grey = tables.geometry;
    grey.channels = 1;
    const ChannelMode mode = tables.params.Channels;
    const bool lightness = mode == ChannelMode::kLightness;
    const StripPlan plan(region.width, region.height,
                         lightness ? kLightnessStripPixels : kStripPixels);
    std::vector<Strip<T>> scratch = plan.Scratch<T>(lightness);
    plan.Run([&](std::size_t t, std::int32_t y0, std::int32_t y1) {
        MakePlane<T>(mode, region, y0, y1, scratch[t], true, !NativeSamples(grey));
        InterpolateSamples(grey, tables, PlaneView(scratch[t], region.width, y1 - y0, grey.format),
                           x, y + y0);
        WriteBack<T>(mode, region, y0, y1, scratch[t], grey);
    });
}

}  // namespace

void CountPlaneRegion(TileCounts& counts, ConstImageView region, std::int32_t x, std::int32_t y) {
    CheckRegion(counts.geometry(), region, x, y);
    if (region.format == SampleFormat::kFloat)
        region.depth == 32 ? CountPlanesOf<float>(counts, region, x, y)
                           : CountPlanesOf<double>(counts, region, x, y);
    else if (region.format == SampleFormat::kSigned)
        CountPlanesOf<std::int16_t>(counts, region, x, y);
    else if (region.depth == 16)
        CountPlanesOf<std::uint16_t>(counts, region, x, y);
    else
        CountPlanesOf<std::uint8_t>(counts, region, x, y);
}

void InterpolatePlaneRegion(const Tables& tables, ImageView region, std::int32_t x,
                            std::int32_t y) {
    CheckRegion(tables.geometry, region, x, y);
    if (region.format == SampleFormat::kFloat)
        region.depth == 32 ? InterpolatePlanes<float>(tables, region, x, y)
                           : InterpolatePlanes<double>(tables, region, x, y);
    else if (region.format == SampleFormat::kSigned)
        InterpolatePlanes<std::int16_t>(tables, region, x, y);
    else if (region.depth == 16)
        InterpolatePlanes<std::uint16_t>(tables, region, x, y);
    else
        InterpolatePlanes<std::uint8_t>(tables, region, x, y);
}

}  // namespace histeq::engine
