// The lightness mode's colour conversions written from the definitions, in double precision: the
// sRGB transfer curve and primaries (IEC 61966-2-1), CIELAB with the primaries' own D65 white.
// The engine computes in single precision with fitted curves, within stated bounds, so each
// result here is the set of values those bounds allow: one value, unless the exact one lies
// within them of a rounding boundary (or, for a colour outside sRGB, of where the chroma search
// may stop).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace histeq::testing {

// Linear sRGB to CIE XYZ; the white, D65, is each row's sum.
inline constexpr double kSrgbToXyz[3][3] = {
    {0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}};

inline double SrgbToLinear(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
inline double LinearToSrgb(double l) {
    return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

inline constexpr double kLabDelta = 6.0 / 29.0;
inline double LabF(double t) {
    return t > kLabDelta * kLabDelta * kLabDelta ? std::cbrt(t)
                                                 : t / (3 * kLabDelta * kLabDelta) + 4.0 / 29.0;
}
inline double LabFInverse(double f) {
    return f > kLabDelta ? f * f * f : 3 * kLabDelta * kLabDelta * (f - 4.0 / 29.0);
}

// L* and the chroma terms a* / 500 = f(X) - f(Y) and b* / 200 = f(Y) - f(Z).
struct LabD {
    double L, da, db;
};

// Of samples 0..top, red first. Greys have no chroma at all.
inline LabD ReferenceLab(double r, double g, double b, double top) {
    const double lin[3] = {SrgbToLinear(r / top), SrgbToLinear(g / top), SrgbToLinear(b / top)};
    double f[3];
    for (int k = 0; k < 3; ++k) {
        const double* row = kSrgbToXyz[k];
        f[k] = LabF((row[0] * lin[0] + row[1] * lin[1] + row[2] * lin[2]) /
                    (row[0] + row[1] + row[2]));
    }
    if (r == g && g == b) return {116 * f[1] - 16, 0, 0};
    return {116 * f[1] - 16, f[0] - f[1], f[1] - f[2]};
}

inline double Determinant(const double (&m)[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The linear red, green, blue of L* with the chroma terms scaled by s: X, Y, Z solved for them
// by Cramer's rule.
inline void ReferenceLinear(const LabD& lab, double s, double (&lin)[3]) {
    const double fy = (lab.L + 16) / 116;
    const double f[3] = {fy + s * lab.da, fy, fy - s * lab.db};
    double xyz[3];
    for (int k = 0; k < 3; ++k)
        xyz[k] = LabFInverse(f[k]) * (kSrgbToXyz[k][0] + kSrgbToXyz[k][1] + kSrgbToXyz[k][2]);
    for (int c = 0; c < 3; ++c) {
        double m[3][3];
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) m[r][k] = k == c ? xyz[r] : kSrgbToXyz[r][k];
        lin[c] = Determinant(m) / Determinant(kSrgbToXyz);
    }
}

// How far a linear colour lies outside sRGB's cube, or, inside, minus its distance to the nearest
// face (at most 1).
inline double Outside(const double (&lin)[3]) {
    double v = -1;
    for (double c : lin) v = std::max({v, -c, c - 1});
    return v;
}

// The engine's precision for samples of type T: how far its L* and chroma terms may lie from the
// exact ones (its byte curve's stated 3.6e-5 of a linear value, through f; 5e-7 for 16-bit
// samples), a linear colour it makes from L* and chroma terms (single precision through the
// inverse matrix), a sample it encodes (its curve's stated 9.2e-6 or 2.4e-7 of 1.055 top).
// Colours up to kInside outside sRGB count as inside; the chroma search stops within kSearchEnd
// of sRGB's boundary. (Over every byte colour and millions of random 16-bit ones, the engine's
// values all lie within these bounds.)
template <class T>
struct Precision {
    static constexpr bool kBytes = sizeof(T) == 1;
    static constexpr double kTop = kBytes ? 255 : 65535;
    static constexpr double kLightness = kBytes ? 2e-3 : 6e-5;
    static constexpr double kChroma = kBytes ? 3e-5 : 1e-6;
    static constexpr double kLinear = 1e-6;
    static constexpr double kSample = kBytes ? 3e-3 : 3e-2;
    static constexpr double kInside = kBytes ? 3e-5 : 1e-5;
    static constexpr double kSearchEnd = 1e-4;
};

// The whole numbers whose rounding interval meets lo..hi, held in 0..top.
struct Range {
    std::int64_t lo, hi;
    bool Holds(std::int64_t v) const { return lo <= v && v <= hi; }
};
inline Range Rounding(double lo, double hi, double top) {
    const auto held = [&](double v) {
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(v), 0,
                                        static_cast<std::int64_t>(top));
    };
    return {held(std::ceil(lo - 0.5)), held(std::floor(hi + 0.5))};
}

// The histogram levels, L* top / 100 to the nearest, that the engine may give for L*.
template <class T>
Range LightnessLevels(double L) {
    using P = Precision<T>;
    const double level = L * P::kTop / 100, slack = P::kLightness * P::kTop / 100;
    return Rounding(level - slack, level + slack, P::kTop);
}

// The samples, red first, that the engine may give for lab: the colour as it is when it lies in
// sRGB, else with its chroma terms scaled down together (L* and hue kept) until it does, within
// the search's precision: to a scale inside (up to kInside outside) within kSearchEnd of sRGB's
// boundary. Where the scales inside are not one run from grey up, the search between grey and
// the full chroma may end in any of the runs. A colour barely outside may also be kept as it is
// and clamped. One set of ranges per stretch of scales the search may end in, the first at the
// largest scale inside; the three samples come from one.
template <class T>
std::vector<std::array<Range, 3>> ReferenceSamples(const LabD& lab) {
    using P = Precision<T>;
    const double deep = -P::kSearchEnd - P::kLinear, beyond = P::kInside + P::kLinear;
    const auto outside = [&](double s) {
        double lin[3];
        ReferenceLinear(lab, s, lin);
        return Outside(lin);
    };
    // each sample's extremes over scales a..b (a sample need not be monotonic in the scale)
    const auto samples = [&](double a, double b) {
        double low[3] = {1, 1, 1}, high[3] = {0, 0, 0};
        const int points = a == b ? 0 : 32;
        for (int i = 0; i <= points; ++i) {
            double lin[3];
            ReferenceLinear(lab, i == points ? b : a + (b - a) * i / points, lin);
            for (int c = 0; c < 3; ++c) {
                low[c] = std::min(low[c], lin[c]);
                high[c] = std::max(high[c], lin[c]);
            }
        }
        std::array<Range, 3> out;
        for (int c = 0; c < 3; ++c)
            out[c] = Rounding(
                P::kTop * LinearToSrgb(std::clamp(low[c] - P::kLinear, 0.0, 1.0)) - P::kSample,
                P::kTop * LinearToSrgb(std::clamp(high[c] + P::kLinear, 0.0, 1.0)) + P::kSample,
                P::kTop);
        return out;
    };
    if (outside(1) <= P::kInside - P::kLinear) return {samples(1, 1)};
    // the boundary between scale a, where below(a), and b, where not: the side of a
    const auto edge = [&](double a, double b, auto below) {
        for (int i = 0; i < 60; ++i) {
            const double m = (a + b) / 2;
            (below(m) ? a : b) = m;
        }
        return a;
    };
    const auto in = [&](double s) { return outside(s) <= beyond; };
    const auto near = [&](double s) { return outside(s) >= deep; };
    // scales on a grid, in runs inside (the grey, at 0, always is); in each run, the scales near
    // its ends down or up to where the colour lies deeper inside, or all of them
    constexpr int kGrid = 512;
    const auto at = [&](int i) { return static_cast<double>(i) / kGrid; };
    std::vector<double> grid(kGrid + 1);
    for (int i = 0; i <= kGrid; ++i) grid[i] = outside(at(i));
    std::vector<std::array<Range, 3>> out;
    for (int top = kGrid; top >= 0; --top) {
        if (grid[top] > beyond) continue;
        int bottom = top;
        while (bottom > 0 && grid[bottom - 1] <= beyond) --bottom;
        const double upper = top == kGrid ? 1 : edge(at(top), at(top + 1), in);
        const double lower = bottom == 0 ? 0 : edge(at(bottom), at(bottom - 1), in);
        int first = -1, last = -1;
        for (int i = bottom; i <= top; ++i)
            if (grid[i] < deep) {
                if (first < 0) first = i;
                last = i;
            }
        if (first < 0) {
            out.push_back(samples(lower, upper));
        } else {
            const double above = last < top ? at(last + 1) : upper;
            out.push_back(samples(edge(above, at(last), near), upper));
            if (near(lower)) out.push_back(samples(lower, edge(lower, at(first), near)));
        }
        top = bottom;
    }
    return out;
}

}  // namespace histeq::testing
