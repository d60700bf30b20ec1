// Pictures of any input range, signed or floating-point samples. Counting turns strips of the
// region into the levels its samples fall in and counts them as bytes; interpolating blends
// each sample between the levels either side of it in wide integers (bytes) or in doubles
// (floating point), as histeq.h states the rule. 16-bit integer samples are interpolated by
// the 16-bit pass, told their span (interpolate.h).
#include "engine/samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/colour.h"
#include "engine/interpolate.h"
#include "engine/interpolate_kernels.h"
#include "engine/threads.h"

namespace histeq::engine {
namespace {

// About this many samples per strip of levels: enough that the byte passes' setup per call is
// small beside them.
constexpr std::int64_t kStripSamples = std::int64_t{1} << 18;

// Reads sample i of a row through memcpy, so the row needs no alignment for T.
template <class T>
T SampleAt(const std::uint8_t* row, std::ptrdiff_t i) {
    T v;
    std::memcpy(&v, row + i * static_cast<std::ptrdiff_t>(sizeof(T)), sizeof v);
    return v;
}

// The level of every integer sample value, from the lowest of the type on: 256 entries for
// bytes, 65536 for 16-bit samples.
template <class T>
std::vector<std::uint8_t> IntegerLevels(SampleRange range) {
    // Both range ends are truncated to integers, and N is the span between them.
    const auto lo = static_cast<std::int64_t>(range.lo), hi = static_cast<std::int64_t>(range.hi);
    const std::int64_t N = hi - lo;
    const std::int64_t first = std::numeric_limits<T>::min(), last = std::numeric_limits<T>::max();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(last - first + 1));
    for (std::int64_t v = first; v <= last; ++v) {
        // Values outside the range clamp to level 0 or 255. (510 d + N) / (2 N) is 255 d / N
        // rounded with halves up: for N = 1000 and d = 2, 2020 / 2000 gives 1 (0.51 rounded).
        const std::int64_t d = std::clamp(v, lo, hi) - lo;
        // Entries are indexed from the type's lowest value, so for int16 the value -32768 sits at
        // entry 0.
        out[static_cast<std::size_t>(v - first)] =
            static_cast<std::uint8_t>((510 * d + N) / (2 * N));
    }
    return out;
}

// Rows y0..y1-1 of the region as levels (alpha as 0) into out, rows width x channels apart;
// non-finite floating-point samples at level 0 and marked 1 in `mask`, which stays untouched
// while there are none. Returns whether there were. `vectors`: floating-point rows take the
// vector kernels.
template <class T>
bool LevelRows(const Geometry& g, ConstImageView region, std::int32_t y0, std::int32_t y1,
               const std::vector<std::uint8_t>& lut, std::uint8_t* out, std::uint8_t* mask,
               bool vectors) {
    const std::int32_t ch = region.channels, colours = ch == 1 ? 1 : 3;
    const std::ptrdiff_t perRow = static_cast<std::ptrdiff_t>(region.width) * ch;
    bool nonFinite = false;
    for (std::int32_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = region.data + static_cast<std::ptrdiff_t>(y) * region.stride;
        // Output rows are packed perRow bytes apart, so a strip's levels form one contiguous
        // block.
        std::uint8_t* to = out + (y - y0) * perRow;
        if constexpr (std::is_floating_point_v<T>) {
            if (vectors) {
                // The kernel returns whether the row held non-finite samples. Only then is the
                // mask built, sample by sample.
                if (!FloatLevelRow(row, region.width, ch, 8 * sizeof(T), g.range.lo, g.range.hi,
                                   to))
                    continue;
                // rare: the row's mask sample by sample
                if (!nonFinite) std::memset(mask, 0, static_cast<std::size_t>(perRow) * (y1 - y0));
                nonFinite = true;
                for (std::ptrdiff_t p = 0; p < perRow; p += ch)
                    for (std::int32_t k = 0; k < colours; ++k)
                        mask[(y - y0) * perRow + p + k] = !std::isfinite(SampleAt<T>(row, p + k));
                continue;
            }
        }
        // Alpha bytes are set to 0 because the strip keeps the region's four-channel layout.
        if (ch == 4)
            for (std::ptrdiff_t i = 3; i < perRow; i += 4) to[i] = 0;  // alpha
        for (std::ptrdiff_t p = 0; p < perRow; p += ch)
            for (std::int32_t k = 0; k < colours; ++k) {
                const std::ptrdiff_t i = p + k;
                const T v = SampleAt<T>(row, i);
                if constexpr (std::is_floating_point_v<T>) {
                    if (!std::isfinite(v)) {
                        if (!nonFinite)
                            std::memset(mask, 0, static_cast<std::size_t>(perRow) * (y1 - y0));
                        nonFinite = true;
                        // A non-finite sample is counted at level 0 here; its count is taken out
                        // again after counting.
                        to[i] = 0;
                        mask[(y - y0) * perRow + i] = 1;
                        continue;
                    }
                    const double c = std::clamp(static_cast<double>(v), g.range.lo, g.range.hi);
                    // Scales the clamped value to 0..255, and nearbyint rounds it to the nearest
                    // level. For the range 0..1 and v = 0.5, t is 127.5, which becomes 128 under
                    // the default round-to-even mode.
                    const double t = (255.0 * (c - g.range.lo)) / (g.range.hi - g.range.lo);
                    to[i] = static_cast<std::uint8_t>(std::nearbyint(t));
                } else {
                    // Integer samples look up their level, with the index shifted so that the
                    // type's lowest value is entry 0.
                    to[i] = lut[static_cast<std::size_t>(static_cast<std::int64_t>(v) -
                                                         std::numeric_limits<T>::min())];
                }
            }
    }
    return nonFinite;
}

// Turns the region into 8-bit levels one strip at a time and counts each strip with the byte
// counter. The geometry passed on claims 8-bit unsigned samples over 0..255, with the same tiles
// and histograms. Non-finite floating-point samples are counted a second time from a mask and
// subtracted at the end.
template <class T, class Entry>
void CountOther(const Geometry& g, const TileRect& held, Entry* table, ConstImageView region,
                std::int32_t x, std::int32_t y) try {
    Geometry bytes = g;
    bytes.depth = 8;
    bytes.format = SampleFormat::kUnsigned;
    bytes.range = {0, 255};
    std::vector<std::uint8_t> lut;
    // Only integer types need the lookup table; floating-point levels are computed sample by
    // sample.
    if constexpr (!std::is_floating_point_v<T>) lut = IntegerLevels<T>(g.range);
    const std::ptrdiff_t perRow = static_cast<std::ptrdiff_t>(region.width) * region.channels;
    // Rows per strip are about 2^18 samples' worth, at least 1 and at most the region. For perRow
    // = 3000, 262144 / 3000 gives 87 rows.
    const auto rows = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(kStripSamples / perRow, 1, region.height));
    // One levels buffer and one mask buffer are allocated once and reused by every strip.
    std::vector<std::uint8_t> levels(static_cast<std::size_t>(perRow) * rows), mask;
    std::vector<Entry> uncounted;  // counts of the mask: the non-finite samples at level 1
    if constexpr (std::is_floating_point_v<T>) mask.resize(levels.size());
    const int threads = ThreadsFor(static_cast<std::int64_t>(region.width) * region.height);
    const bool vectors = std::is_floating_point_v<T> && FloatVectorsChosen();
    for (std::int32_t y0 = 0; y0 < region.height; y0 += rows) {
        const std::int32_t y1 = std::min(y0 + rows, region.height);
        const std::int32_t parts = std::min(y1 - y0, 4 * threads);
        std::vector<char> marked(static_cast<std::size_t>(parts), 0);
        ParallelFor(parts, threads, [&](std::int32_t i) {
            // a and b are absolute region rows. Each part writes only its own slice of levels and
            // mask, and marked[i] records whether it found non-finite samples.
            const std::int32_t a = y0 + (y1 - y0) * i / parts, b = y0 + (y1 - y0) * (i + 1) / parts;
            marked[i] = LevelRows<T>(g, region, a, b, lut, levels.data() + (a - y0) * perRow,
                                     mask.data() + (a - y0) * perRow, vectors);
        });
        const ConstImageView strip{levels.data(),   perRow, region.width, y1 - y0,
                                   region.channels, 8,      region.order};
        // Strips are counted at y + y0, their position on the picture, so each sample falls in the
        // right tile.
        CountSamples(bytes, held, table, strip, x, y + y0);
        if (std::none_of(marked.begin(), marked.end(), [](char m) { return m != 0; })) continue;
        // parts without non-finite samples left their rows of the mask as they were
        for (std::int32_t i = 0; i < parts; ++i)
            if (!marked[i]) {
                const std::int32_t a = (y1 - y0) * i / parts, b = (y1 - y0) * (i + 1) / parts;
                std::memset(mask.data() + a * perRow, 0,
                            static_cast<std::size_t>((b - a) * perRow));
            }
        // The second table is allocated only when the first non-finite strip appears: 256 entries
        // per histogram of every held tile.
        if (uncounted.empty())
            uncounted.resize(static_cast<std::size_t>(held.Tiles()) * 256 * g.histogramsPerTile);
        // In the mask, finite samples sit at level 0 and non-finite ones at level 1. So entry 1 of
        // each histogram in uncounted is that histogram's count of non-finite samples.
        CountSamples(bytes, held, uncounted.data(),
                     ConstImageView{mask.data(), perRow, region.width, y1 - y0, region.channels, 8,
                                    region.order},
                     x, y + y0);
    }
    // the non-finite samples counted at level 0 are taken out again
    for (std::size_t i = 0; i < uncounted.size(); i += 256) table[i] -= uncounted[i + 1];
} catch (const std::bad_alloc&) {
    throw std::runtime_error("cannot allocate the levels of the region's samples");
}

// ---- interpolation ----

struct OtherJob {
    // Points into the caller's writable pixels; blending overwrites samples in place.
    std::uint8_t* pixels;  // the region's first pixel
    std::ptrdiff_t stride;
    // left and top are the region's position plus the margins, which is what BlockAlong's starts
    // are compared with.
    std::int32_t left, top, width, height;  // the region in padded coordinates
    const Geometry* g;
    // The mapping tables: 256 entries per histogram, histogramsPerTile histograms per tile, tiles
    // in row order.
    const std::int32_t* hist;
    const Levels* levels;
};

// One row of a block: per histogram k, L and R of levels 0..256 (the level past the top its
// own value again) at 257 k on; the samples of columns x0..x0+n-1 of the block, at px.
template <class T>
void BlendRow(const Geometry& g, std::uint8_t* px, std::int64_t w, std::int64_t h, std::int64_t x0,
              std::int32_t n, const std::int64_t* L, const std::int64_t* R) {
    // With one histogram per tile, step is 0 and every colour reads the same entries.
    const std::int32_t ch = g.channels, colours = g.colours;
    const std::int32_t step = g.histogramsPerTile > 1 ? 257 : 0;
    if constexpr (std::is_floating_point_v<T>) {
        const double lo = g.range.lo, hi = g.range.hi, span = hi - lo;
        // area is the total weight, w x h, times 65535. Dividing a blended value by it gives a
        // fraction of the span.
        const double area = static_cast<double>(w * h) * 65535.0;
        for (std::int64_t x = x0; x < x0 + n; ++x, px += ch * sizeof(T))
            for (std::int32_t k = 0; k < colours; ++k) {
                const T v = SampleAt<T>(px, k);
                // Non-finite samples are left unchanged.
                if (!std::isfinite(v)) continue;
                const double c = std::clamp(static_cast<double>(v), lo, hi);
                const double t = (255.0 * (c - lo)) / span;
                // q is the level below the sample and f its fraction toward the next. For t =
                // 100.25, q = 100 and f = 0.25. At t = 255, entry 256 (a copy of 255) is read with
                // f = 0.
                const auto q = static_cast<std::int32_t>(std::floor(t));
                const double f = t - q;
                const std::int64_t o = step * k + q;
                // Blends the left and right tiles with weights w - x and x, where x is the column
                // within the block. The vertical weights are already folded into L and R.
                const std::int64_t a = (w - x) * L[o] + x * R[o];
                const std::int64_t b = (w - x) * L[o + 1] + x * R[o + 1];
                const double blend = static_cast<double>(a) + f * static_cast<double>(b - a);
                // Capped at hi, so rounding in the division cannot leave the range.
                const double out = std::min(lo + (span * blend) / area, hi);
                const T to = static_cast<T>(out);
                std::memcpy(px + k * sizeof(T), &to, sizeof to);
            }
    } else {
        const auto lo = static_cast<std::int64_t>(g.range.lo);
        const auto N = static_cast<std::int64_t>(g.range.hi) - lo;
        const std::int64_t hi = lo + N;
        // Divides 255 d by N with a multiply and shift: q is the level and r the remainder. For N
        // = 1000 and d = 2, 510 gives q = 0 and r = 510. At d = N, q is 255 and r is 0.
        const Reciprocal level = ReciprocalOf(N);
        // numerators below N w h N (with N w h below 2^40, the multiply-and-shift division
        // holds; larger blocks divide in 128 bits)
        const std::int64_t area = w * h * N;
        // The reciprocal of area is exact for numerators up to 64 bits only while area is below
        // 2^40. Larger areas fall back to dividing in 128 bits.
        const bool quick = area < (std::int64_t{1} << 40);
        const Reciprocal16 rc =
            quick ? Reciprocal16Of(static_cast<std::uint64_t>(area)) : Reciprocal16{0, 0};
        // numerators below N w h N: in 64 bits where that stays below 2^63
        if (quick && static_cast<UInt128>(area) * static_cast<UInt128>(N) < (UInt128{1} << 63)) {
            for (std::int64_t x = x0; x < x0 + n; ++x, px += ch * sizeof(T))
                for (std::int32_t k = 0; k < colours; ++k) {
                    const std::int64_t d =
                        std::clamp(static_cast<std::int64_t>(SampleAt<T>(px, k)), lo, hi) - lo;
                    const auto n1 = static_cast<std::uint64_t>(255 * d);
                    const auto q =
                        static_cast<std::int64_t>((n1 * level.multiplier) >> level.shift);
                    const std::int64_t r = static_cast<std::int64_t>(n1) - q * N;
                    const std::int64_t o = step * k + q;
                    // Weights N - r and r interpolate between levels q and q + 1 within each
                    // side's tile, before the horizontal blend.
                    const std::int64_t left = (N - r) * L[o] + r * L[o + 1];
                    const std::int64_t right = (N - r) * R[o] + r * R[o + 1];
                    const auto num = static_cast<std::uint64_t>((w - x) * left + x * right);
                    const T to = static_cast<T>(
                        lo + static_cast<std::int64_t>(static_cast<UInt128>(num) * rc.multiplier >>
                                                       rc.shift));
                    std::memcpy(px + k * sizeof(T), &to, sizeof to);
                }
            return;
        }
        // Same arithmetic with 128-bit products, for blocks whose numerators can pass 2^63.
        for (std::int64_t x = x0; x < x0 + n; ++x, px += ch * sizeof(T))
            for (std::int32_t k = 0; k < colours; ++k) {
                const std::int64_t d =
                    std::clamp(static_cast<std::int64_t>(SampleAt<T>(px, k)), lo, hi) - lo;
                const std::uint64_t n1 = static_cast<std::uint64_t>(255 * d);
                const auto q = static_cast<std::int64_t>((n1 * level.multiplier) >> level.shift);
                const std::int64_t r = static_cast<std::int64_t>(n1) - q * N;
                const std::int64_t o = step * k + q;
                const UInt128 left =
                    static_cast<UInt128>(N - r) * L[o] + static_cast<UInt128>(r) * L[o + 1];
                const UInt128 right =
                    static_cast<UInt128>(N - r) * R[o] + static_cast<UInt128>(r) * R[o + 1];
                const UInt128 num =
                    static_cast<UInt128>(w - x) * left + static_cast<UInt128>(x) * right;
                const std::int64_t quotient =
                    quick ? static_cast<std::int64_t>(
                                static_cast<UInt128>(static_cast<std::uint64_t>(num)) *
                                    rc.multiplier >>
                                rc.shift)
                          : static_cast<std::int64_t>(num / static_cast<UInt128>(area));
                const T to = static_cast<T>(lo + quotient);
                std::memcpy(px + k * sizeof(T), &to, sizeof to);
            }
    }
}

// Interpolates rows y0..y1-1 (counted from the top of block row I) across every block column that
// meets the region. Each block column reads the four tables around it.
template <class T>
void InterpolateOtherRows(const OtherJob& job, std::int32_t I, std::int32_t y0, std::int32_t y1) {
    const Geometry& g = *job.g;
    const std::int32_t hists = g.histogramsPerTile;
    const std::int64_t perTile = 256 * hists;
    const BlockSpan rows = BlockAlong(I, g.tilesY, g.tileHeight);
    // rows.start + y0 is a padded row; subtracting job.top gives the region row.
    // InterpolateOtherSamples only makes pieces inside the region.
    std::uint8_t* line = job.pixels + (rows.start + y0 - job.top) * job.stride;
    std::vector<std::int64_t> L(static_cast<std::size_t>(257 * hists)), R(L.size());
    // the vector rows' entries: L and R in the halves of 64 bits
    const bool vectors = std::is_floating_point_v<T> && FloatVectorsChosen();
    std::vector<std::uint64_t> pairs(vectors ? L.size() : 0);
    for (std::int32_t J = 0; J <= g.tilesX; ++J) {
        const BlockSpan cols = BlockAlong(J, g.tilesX, g.tileWidth);
        // Clips the block's columns to the region; blocks outside it are skipped.
        const std::int32_t from = std::max(cols.start, job.left);
        const std::int32_t to = std::min(cols.start + cols.extent, job.left + job.width);
        if (from >= to) continue;
        // The four tiles in order: top-left, top-right, bottom-left, bottom-right.
        const std::int64_t tiles[4] = {
            rows.first * g.tilesX + cols.first, rows.first * g.tilesX + cols.second,
            rows.second * g.tilesX + cols.first, rows.second * g.tilesX + cols.second};
        const std::int32_t* m[4];
        for (int i = 0; i < 4; ++i) m[i] = job.hist + tiles[i] * perTile;
        // a sample counted at level c reads the entries at c - 1 and c, or at c and c + 1
        std::int32_t lo[3], hi[3];
        for (std::int32_t k = 0; k < hists; ++k) {
            lo[k] = 255;
            hi[k] = 0;
            for (std::int64_t t : tiles) {
                const Levels l = job.levels[t * hists + k];
                lo[k] = std::min<std::int32_t>(lo[k], l.lo);
                hi[k] = std::max<std::int32_t>(hi[k], l.hi);
            }
            // Only levels that these tiles' samples occupy are filled, widened by one on each
            // side. Levels 10..20 fill entries 9..21, and the unfilled entries are never read. If
            // the tiles report lo = hi = 0, entries 0..1 are filled.
            lo[k] = std::max(lo[k] - 1, 0);
            // max(hi, lo) keeps hi at or above lo, so the loops below fill at least one entry.
            hi[k] = std::min(std::max(hi[k], lo[k]) + 1, 255);
        }
        const std::int64_t w = cols.extent, h = rows.extent;
        std::uint8_t* first =
            line + static_cast<std::ptrdiff_t>(sizeof(T)) * g.channels * (from - job.left);
        if (vectors && FloatVectorsTake(w, h)) {
            for (std::int32_t y = y0; y < y1; ++y, first += job.stride) {
                for (std::int32_t k = 0; k < hists; ++k) {
                    for (std::int32_t o = lo[k]; o <= hi[k]; ++o) {
                        const std::int64_t e = 256 * k + o;
                        // Packs L (top-left and bottom-left) into the low 32 bits and R (top-right
                        // and bottom-right) into the high 32 bits, as the vector kernel takes
                        // them.
                        pairs[257 * k + o] = static_cast<std::uint64_t>((h - y) * m[0][e] +
                                                                        y * std::int64_t{m[2][e]}) |
                                             static_cast<std::uint64_t>((h - y) * m[1][e] +
                                                                        y * std::int64_t{m[3][e]})
                                                 << 32;
                    }
                    // Entry 256 copies 255, so a sample at the top level can read level q + 1.
                    pairs[257 * k + 256] = pairs[257 * k + 255];
                }
                // Passes the column within the block (from - cols.start), the column count and the
                // same w x h x 65535 divisor as BlendRow.
                FloatBlendRow({first, g.depth, g.channels, hists > 1 ? 257 : 0, from - cols.start,
                               to - from, w, pairs.data(), g.range.lo, g.range.hi,
                               static_cast<double>(w * h) * 65535.0});
            }
            continue;
        }
        for (std::int32_t y = y0; y < y1; ++y, first += job.stride) {
            for (std::int32_t k = 0; k < hists; ++k) {
                for (std::int32_t o = lo[k]; o <= hi[k]; ++o) {
                    const std::int64_t e = 256 * k + o;
                    // Vertical blend, weighting the top tile by h - y and the bottom by y. For h =
                    // 8 and y = 2: 6 x top + 2 x bottom.
                    L[257 * k + o] = (h - y) * m[0][e] + y * static_cast<std::int64_t>(m[2][e]);
                    R[257 * k + o] = (h - y) * m[1][e] + y * static_cast<std::int64_t>(m[3][e]);
                }
                L[257 * k + 256] = L[257 * k + 255];
                R[257 * k + 256] = R[257 * k + 255];
            }
            BlendRow<T>(g, first, w, h, from - cols.start, to - from, L.data(), R.data());
        }
    }
}

}  // namespace

// Levels of every 16-bit value, indexed by the value's bit pattern as unsigned.
std::vector<std::uint8_t> Levels16(const Geometry& g) try {
    const std::vector<std::uint8_t> levels = g.format == SampleFormat::kSigned
                                                 ? IntegerLevels<std::int16_t>(g.range)
                                                 : IntegerLevels<std::uint16_t>(g.range);
    if (g.format != SampleFormat::kSigned) return levels;
    // from the lowest value on to by the bits: the halves swap
    std::vector<std::uint8_t> out(levels.size());
    std::copy(levels.begin() + 32768, levels.end(), out.begin());
    std::copy(levels.begin(), levels.begin() + 32768, out.begin() + 32768);
    return out;
} catch (const std::bad_alloc&) {
    throw std::runtime_error("cannot allocate the levels of the region's samples");
}

template <class Entry>
void CountOtherSamples(const Geometry& g, const TileRect& held, Entry* table, ConstImageView region,
                       std::int32_t x, std::int32_t y) {
    // Floating-point samples are counted by depth; every other format goes through the byte path.
    if (g.format == SampleFormat::kFloat)
        return g.depth == 32 ? CountOther<float>(g, held, table, region, x, y)
                             : CountOther<double>(g, held, table, region, x, y);
    CountOther<std::uint8_t>(g, held, table, region, x, y);
}

// Both instantiations are compiled here, for 32-bit and for 64-bit count tables.
template void CountOtherSamples(const Geometry&, const TileRect&, std::int32_t*, ConstImageView,
                                std::int32_t, std::int32_t);
template void CountOtherSamples(const Geometry&, const TileRect&, std::int64_t*, ConstImageView,
                                std::int32_t, std::int32_t);

void BlendSampleRow(const Geometry& g, std::uint8_t* px, std::int64_t w, std::int64_t h,
                    std::int64_t x0, std::int32_t n, const std::int64_t* L, const std::int64_t* R) {
    if (g.format == SampleFormat::kFloat)
        return g.depth == 32 ? BlendRow<float>(g, px, w, h, x0, n, L, R)
                             : BlendRow<double>(g, px, w, h, x0, n, L, R);
    if (g.format == SampleFormat::kSigned) return BlendRow<std::int16_t>(g, px, w, h, x0, n, L, R);
    if (g.depth == 8) return BlendRow<std::uint8_t>(g, px, w, h, x0, n, L, R);
    BlendRow<std::uint16_t>(g, px, w, h, x0, n, L, R);
}

// Splits the region's rows into pieces of up to 16 rows, none crossing a block row, and blends
// them in parallel. Pieces write disjoint rows, so they need no locking.
void InterpolateOtherSamples(const Geometry& g, const Tables& tables, ImageView region,
                             std::int32_t x, std::int32_t y) try {
    const OtherJob job{region.data,
                       region.stride,
                       g.marginLeft + x,
                       g.marginTop + y,
                       region.width,
                       region.height,
                       &g,
                       tables.mappings.data(),
                       tables.levels.data()};
    using Rows = void (*)(const OtherJob&, std::int32_t, std::int32_t, std::int32_t);
    // (16-bit integer samples take the 16-bit pass with their span)
    const Rows rows = g.format != SampleFormat::kFloat ? InterpolateOtherRows<std::uint8_t>
                      : g.depth == 32                  ? InterpolateOtherRows<float>
                                                       : InterpolateOtherRows<double>;
    struct Piece {
        std::int32_t I, y0, y1;
    };
    constexpr std::int32_t kRows = 16;
    std::vector<Piece> pieces;
    for (std::int32_t I = 0; I <= g.tilesY; ++I) {
        const BlockSpan span = BlockAlong(I, g.tilesY, g.tileHeight);
        // from and to are relative to the block's start. For a block at 40 spanning 32 rows and a
        // region from 50 on, they are 10 and 32, giving the pieces 10..26 and 26..32.
        const std::int32_t from = std::max(span.start, job.top) - span.start;
        const std::int32_t to =
            std::min(span.start + span.extent, job.top + job.height) - span.start;
        for (std::int32_t r = from; r < to; r += kRows)
            pieces.push_back({I, r, std::min(r + kRows, to)});
    }
    ParallelFor(static_cast<std::int32_t>(pieces.size()),
                ThreadsFor(static_cast<std::int64_t>(region.width) * region.height),
                [&](std::int32_t i) { rows(job, pieces[i].I, pieces[i].y0, pieces[i].y1); });
} catch (const std::bad_alloc&) {
    throw std::runtime_error("cannot allocate the interpolation's pieces of work");
}

}  // namespace histeq::engine
