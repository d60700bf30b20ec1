// Value and lightness: each strip of rows of a region becomes a small plane of V or of the
// lightness level, which the grey passes count or interpolate; the interpolated plane is then
// written back into the colour samples. Only a strip per thread is held, never the picture.
#include "engine/colour.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/region.h"
#include "engine/threads.h"

namespace histeq::engine {
namespace {

// About this many pixels per strip: few enough to stay in cache, enough that the grey passes'
// setup per call (row maps, block tables) is small beside the pixels.
constexpr std::int64_t kStripPixels = std::int64_t{1} << 16;

// ---- the curves of sRGB and CIELAB, as tables made once ----

constexpr int kCubeRootSteps = 1 << 14;
constexpr int kEncodeSteps = 1 << 16;
constexpr double kDelta = 6.0 / 29.0;

struct Curves {
    std::array<float, 256> decode8;     // sRGB byte to linear
    std::vector<float> decode16;        // 16-bit sRGB sample to linear
    std::vector<float> f;               // CIELAB's f over 0..1, kCubeRootSteps + 1 points
    std::vector<float> encode;          // linear to sRGB in 0..1, kEncodeSteps + 1 points
    std::vector<std::uint8_t> encode8;  // the same as the nearest byte
    // rows of the sRGB (D65) to XYZ matrix, each divided by the white point's coordinate, so
    // white is (1, 1, 1); and its inverse
    std::array<std::array<float, 3>, 3> toXyz, toRgb;
};

double Decode(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

Curves MakeCurves() {
    Curves c;
    for (int v = 0; v < 256; ++v) c.decode8[v] = static_cast<float>(Decode(v / 255.0));
    c.decode16.resize(65536);
    for (int v = 0; v < 65536; ++v) c.decode16[v] = static_cast<float>(Decode(v / 65535.0));
    c.f.resize(kCubeRootSteps + 1);
    for (int i = 0; i <= kCubeRootSteps; ++i) {
        const double t = static_cast<double>(i) / kCubeRootSteps;
        c.f[i] = static_cast<float>(
            t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3 * kDelta * kDelta) + 4.0 / 29.0);
    }
    c.encode.resize(kEncodeSteps + 1);
    c.encode8.resize(kEncodeSteps + 1);
    for (int i = 0; i <= kEncodeSteps; ++i) {
        const double l = static_cast<double>(i) / kEncodeSteps;
        c.encode[i] =
            static_cast<float>(l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055);
        c.encode8[i] = static_cast<std::uint8_t>(std::lround(255.0 * c.encode[i]));
    }
    const double m[3][3] = {{0.4124, 0.3576, 0.1805},  // IEC 61966-2-1
                            {0.2126, 0.7152, 0.0722},
                            {0.0193, 0.1192, 0.9505}};
    double n[3][3];
    for (int r = 0; r < 3; ++r) {
        const double white = m[r][0] + m[r][1] + m[r][2];
        for (int k = 0; k < 3; ++k) n[r][k] = m[r][k] / white;
    }
    // the inverse by cofactors
    const double det = n[0][0] * (n[1][1] * n[2][2] - n[1][2] * n[2][1]) -
                       n[0][1] * (n[1][0] * n[2][2] - n[1][2] * n[2][0]) +
                       n[0][2] * (n[1][0] * n[2][1] - n[1][1] * n[2][0]);
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            const int r1 = (k + 1) % 3, r2 = (k + 2) % 3, k1 = (r + 1) % 3, k2 = (r + 2) % 3;
            c.toRgb[r][k] =
                static_cast<float>((n[r1][k1] * n[r2][k2] - n[r1][k2] * n[r2][k1]) / det);
            c.toXyz[r][k] = static_cast<float>(n[r][k]);
        }
    return c;
}

const Curves& TheCurves() {
    static const Curves curves = MakeCurves();
    return curves;
}

// The table's value at x in 0..1 (held there), linear between its points.
inline float Lerp(const std::vector<float>& table, int steps, float x) {
    const float p = std::clamp(x, 0.0f, 1.0f) * static_cast<float>(steps);
    const int i = std::min(static_cast<int>(p), steps - 1);
    const float frac = p - static_cast<float>(i);
    return table[i] + frac * (table[i + 1] - table[i]);
}

inline float Linear(const Curves& c, std::uint8_t v) {
    return c.decode8[v];
}
inline float Linear(const Curves& c, std::uint16_t v) {
    return c.decode16[v];
}

// CIELAB's f inverse: a cube above 6/29, linear below.
inline float InverseF(float t) {
    constexpr auto kDeltaF = static_cast<float>(kDelta);
    return t > kDeltaF ? t * t * t : static_cast<float>(3 * kDelta * kDelta) * (t - 4.0f / 29.0f);
}

template <class T>
constexpr int kTop = sizeof(T) == 2 ? 65535 : 255;

// CIELAB's f of X / Xn, Y or Z / Zn (row 0, 1, 2) of linear red, green, blue.
inline float FOf(const Curves& c, int row, const float lin[3]) {
    const auto& m = c.toXyz[row];
    return Lerp(c.f, kCubeRootSteps, m[0] * lin[0] + m[1] * lin[1] + m[2] * lin[2]);
}

// L* alone, as ToLab has it: what counting needs.
template <class T>
float LightnessOf(const Curves& c, T r, T g, T b) {
    const float lin[3] = {Linear(c, r), Linear(c, g), Linear(c, b)};
    return 116.0f * FOf(c, 1, lin) - 16.0f;
}

// A linear value as the nearest sample: bytes straight from a table of the nearest point
// (1 / 65536 apart, which moves a byte by at most 0.03), 16-bit samples linear between points.
template <class T>
T Encode(const Curves& c, float lin) {
    if constexpr (sizeof(T) == 1) {
        const float p = std::clamp(lin, 0.0f, 1.0f) * static_cast<float>(kEncodeSteps);
        return c.encode8[static_cast<std::size_t>(p + 0.5f)];
    } else {
        return static_cast<T>(Lerp(c.encode, kEncodeSteps, lin) * kTop<T> + 0.5f);
    }
}

template <class T>
inline Lab ToLabWith(const Curves& c, T r, T g, T b) {
    const float lin[3] = {Linear(c, r), Linear(c, g), Linear(c, b)};
    const float f[3] = {FOf(c, 0, lin), FOf(c, 1, lin), FOf(c, 2, lin)};
    const float L = 116.0f * f[1] - 16.0f;
    if (r == g && g == b) return {L, 0.0f, 0.0f};
    return {L, f[0] - f[1], f[1] - f[2]};
}

template <class T>
inline void FromLabWith(const Curves& c, Lab lab, T rgb[3]) {
    const float fy = (lab.L + 16.0f) / 116.0f, Y = InverseF(fy);
    float lin[3] = {Y, Y, Y};
    // the colour with the chroma terms scaled by s into lin; returns how far it lies outside
    // sRGB (above 0) or inside (the margin to the nearest bound, 0 or below)
    const auto at = [&](float s) {
        const float xyz[3] = {InverseF(fy + s * lab.da), Y, InverseF(fy - s * lab.db)};
        float outside = -1.0f;
        for (int k = 0; k < 3; ++k) {
            const auto& m = c.toRgb[k];
            lin[k] = m[0] * xyz[0] + m[1] * xyz[1] + m[2] * xyz[2];
            outside = std::max({outside, -lin[k], lin[k] - 1.0f});
        }
        return outside;
    };
    constexpr float kInside = 1e-6f, kClose = 1e-4f;
    if ((lab.da != 0.0f || lab.db != 0.0f) && at(1.0f) > kInside) {
        // s = 0 is the grey of that L*, always inside. Regula falsi with the Illinois step
        // between the largest scale known inside and the smallest known outside, until the
        // colour lies within kClose of the boundary (under 0.03 of a byte) or 12 steps.
        float lo = 0.0f, hi = 1.0f, vlo = std::min(at(0.0f), 0.0f), vhi = at(1.0f);
        float wlo = vlo, whi = vhi;  // the values the steps use, halved on a stuck side
        int side = 0;
        for (int i = 0; i < 12 && vlo < -kClose; ++i) {
            float s = lo + (hi - lo) * (wlo / (wlo - whi));
            if (!(s > lo && s < hi)) s = 0.5f * (lo + hi);
            const float v = at(s);
            if (v <= kInside) {
                lo = s;
                vlo = wlo = v;
                if (side < 0) whi *= 0.5f;
                side = -1;
            } else {
                hi = s;
                whi = v;
                if (side > 0) wlo *= 0.5f;
                side = 1;
            }
        }
        at(lo);
    }
    for (int k = 0; k < 3; ++k) rgb[k] = Encode<T>(c, lin[k]);
}

// ---- value: c V' / V, nearest, ties to even ----

// ceil(2^32 / v): for n < 2^16 and v < 2^8, floor(n / v) = n m >> 32 (as n (m v - 2^32) < 2^32)
struct Reciprocals {
    std::array<std::uint64_t, 256> m{};
    Reciprocals() {
        for (std::uint64_t v = 1; v < 256; ++v) m[v] = ((std::uint64_t{1} << 32) + v - 1) / v;
    }
};

// q + 1 where the remainder passes half of v, or is half of it and q is odd: 2 r + (q & 1) > v,
// one comparison without branches (they mispredict on photographs).
inline std::uint32_t RoundedQuotient(std::uint32_t n, std::uint32_t v, std::uint32_t q) {
    const std::uint32_t r = n - q * v;
    return q + (2 * r + (q & 1) > v);
}

inline std::uint8_t Scaled(std::uint8_t c, std::uint32_t to, std::uint32_t v,
                           const Reciprocals& rec) {
    const std::uint32_t n = c * to;
    return static_cast<std::uint8_t>(
        RoundedQuotient(n, v, static_cast<std::uint32_t>((n * rec.m[v]) >> 32)));
}
inline std::uint16_t Scaled(std::uint16_t c, std::uint32_t to, std::uint32_t v,
                            const Reciprocals&) {
    const std::uint32_t n = c * to;
    return static_cast<std::uint16_t>(RoundedQuotient(n, v, n / v));
}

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

// The plane of rows y0..y1-1 of the region, rows `width` samples apart; with `keep`, the
// lightness mode's chroma terms too.
template <class T>
void MakePlane(ChannelMode mode, ConstImageView region, std::int32_t y0, std::int32_t y1,
               Strip<T>& s, bool keep) {
    const std::int32_t w = region.width, ch = region.channels;
    const int red = region.order == ChannelOrder::kBgr ? 2 : 0, blue = 2 - red;
    for (std::int32_t y = y0; y < y1; ++y) {
        const T* px = SamplesOf<T>(region, y);
        const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(y - y0) * w;
        T* out = s.plane.data() + o;
        if (mode == ChannelMode::kValue) {
            for (std::int32_t i = 0; i < w; ++i, px += ch) out[i] = std::max({px[0], px[1], px[2]});
        } else if (keep) {
            const Curves& c = TheCurves();
            for (std::int32_t i = 0; i < w; ++i, px += ch) {
                const Lab lab = ToLabWith(c, px[red], px[1], px[blue]);
                out[i] = LightnessLevel<T>(lab.L);
                s.da[o + i] = lab.da;
                s.db[o + i] = lab.db;
            }
        } else {
            const Curves& c = TheCurves();
            for (std::int32_t i = 0; i < w; ++i, px += ch)
                out[i] = LightnessLevel<T>(LightnessOf(c, px[red], px[1], px[blue]));
        }
    }
}

// The interpolated plane of rows y0..y1-1 into the region's colour samples.
template <class T>
void WriteBack(ChannelMode mode, ImageView region, std::int32_t y0, std::int32_t y1,
               const Strip<T>& s) {
    static const Reciprocals rec;
    const std::int32_t w = region.width, ch = region.channels;
    const int red = region.order == ChannelOrder::kBgr ? 2 : 0, blue = 2 - red;
    for (std::int32_t y = y0; y < y1; ++y) {
        T* px = reinterpret_cast<T*>(region.data + static_cast<std::ptrdiff_t>(y) * region.stride);
        const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(y - y0) * w;
        const T* level = s.plane.data() + o;
        if (mode == ChannelMode::kValue) {
            // the samples read into locals first: stores through px may alias anything
            for (std::int32_t i = 0; i < w; ++i, px += ch) {
                const T a = px[0], b = px[1], c = px[2];
                const std::uint32_t v = std::max({a, b, c}), to = level[i];
                if (v == 0) {
                    // black has no hue: it becomes the grey V', as in a grey picture
                    px[0] = px[1] = px[2] = static_cast<T>(to);
                    continue;
                }
                const T sa = Scaled(a, to, v, rec), sb = Scaled(b, to, v, rec),
                        sc = Scaled(c, to, v, rec);
                px[0] = sa;
                px[1] = sb;
                px[2] = sc;
            }
        } else {
            constexpr float kStep = 100.0f / static_cast<float>(kTop<T>);
            const Curves& c = TheCurves();
            for (std::int32_t i = 0; i < w; ++i, px += ch) {
                T rgb[3];
                FromLabWith(c, {static_cast<float>(level[i]) * kStep, s.da[o + i], s.db[o + i]},
                            rgb);
                px[red] = rgb[0];
                px[1] = rgb[1];
                px[blue] = rgb[2];
            }
        }
    }
}

// Strips of rows of a region, split into one run of strips per thread.
struct StripPlan {
    std::int32_t width, height, rows, strips;
    int threads;

    StripPlan(std::int32_t w, std::int32_t h)
        : width(w),
          height(h),
          rows(static_cast<std::int32_t>(std::clamp<std::int64_t>(kStripPixels / w, 1, h))),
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
BasicImageView<std::uint8_t> PlaneView(Strip<T>& s, std::int32_t width, std::int32_t rows) {
    return {reinterpret_cast<std::uint8_t*>(s.plane.data()),
            static_cast<std::ptrdiff_t>(width) * static_cast<std::ptrdiff_t>(sizeof(T)),
            width,
            rows,
            1,
            8 * static_cast<std::int32_t>(sizeof(T))};
}

template <class T>
void CountPlanes(TileCounts& counts, ConstImageView region, std::int32_t x, std::int32_t y) {
    Geometry grey = counts.geometry();
    grey.channels = 1;
    const ChannelMode mode = counts.params().Channels;
    const StripPlan plan(region.width, region.height);
    std::vector<Strip<T>> scratch = plan.Scratch<T>(false);
    // each thread counts into a table of its own, the first into the counts themselves
    std::vector<std::vector<std::int32_t>> own;
    try {
        own.resize(static_cast<std::size_t>(plan.threads - 1),
                   std::vector<std::int32_t>(static_cast<std::size_t>(grey.TableSize())));
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("cannot allocate the histogram tables of the threads");
    }
    plan.Run([&](std::size_t t, std::int32_t y0, std::int32_t y1) {
        MakePlane<T>(mode, region, y0, y1, scratch[t], false);
        CountSamples(grey, t == 0 ? counts.data().data() : own[t - 1].data(),
                     PlaneView(scratch[t], region.width, y1 - y0), x, y + y0);
    });
    const std::span<std::int32_t> sum = counts.data();
    for (const std::vector<std::int32_t>& table : own)
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += table[i];
}

template <class T>
void InterpolatePlanes(const Tables& tables, ImageView region, std::int32_t x, std::int32_t y) {
    Geometry grey = tables.geometry;
    grey.channels = 1;
    const ChannelMode mode = tables.params.Channels;
    const StripPlan plan(region.width, region.height);
    std::vector<Strip<T>> scratch = plan.Scratch<T>(mode == ChannelMode::kLightness);
    plan.Run([&](std::size_t t, std::int32_t y0, std::int32_t y1) {
        MakePlane<T>(mode, region, y0, y1, scratch[t], true);
        InterpolateSamples(grey, tables, PlaneView(scratch[t], region.width, y1 - y0), x, y + y0);
        WriteBack<T>(mode, region, y0, y1, scratch[t]);
    });
}

}  // namespace

template <class T>
Lab ToLab(T r, T g, T b) {
    return ToLabWith(TheCurves(), r, g, b);
}

template <class T>
T LightnessLevel(float L) {
    constexpr float kScale = static_cast<float>(kTop<T>) / 100.0f;
    return static_cast<T>(std::clamp(L * kScale + 0.5f, 0.0f, static_cast<float>(kTop<T>)));
}

template <class T>
void FromLab(Lab lab, T rgb[3]) {
    FromLabWith(TheCurves(), lab, rgb);
}

template Lab ToLab<std::uint8_t>(std::uint8_t, std::uint8_t, std::uint8_t);
template Lab ToLab<std::uint16_t>(std::uint16_t, std::uint16_t, std::uint16_t);
template std::uint8_t LightnessLevel<std::uint8_t>(float);
template std::uint16_t LightnessLevel<std::uint16_t>(float);
template void FromLab<std::uint8_t>(Lab, std::uint8_t*);
template void FromLab<std::uint16_t>(Lab, std::uint16_t*);

void CountPlaneRegion(TileCounts& counts, ConstImageView region, std::int32_t x, std::int32_t y) {
    CheckRegion(counts.geometry(), region, x, y);
    if (region.depth == 16)
        CountPlanes<std::uint16_t>(counts, region, x, y);
    else
        CountPlanes<std::uint8_t>(counts, region, x, y);
}

void InterpolatePlaneRegion(const Tables& tables, ImageView region, std::int32_t x,
                            std::int32_t y) {
    CheckRegion(tables.geometry, region, x, y);
    if (region.depth == 16)
        InterpolatePlanes<std::uint16_t>(tables, region, x, y);
    else
        InterpolatePlanes<std::uint8_t>(tables, region, x, y);
}

}  // namespace histeq::engine
