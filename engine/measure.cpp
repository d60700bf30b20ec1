// A picture's own extremes, for equalizing it in the range its samples span: exact, as the
// samples are compared as they are, region by region.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/histeq.h"
#include "engine/region.h"
#include "engine/samples.h"
#include "engine/threads.h"

namespace histeq {
namespace {

// Scans rows y0..y1-1 and returns the lowest and highest colour sample as doubles. Each sample is
// copied out with memcpy, so rows need no alignment for T. Of a 4-channel pixel only the first
// three samples are read, so alpha never enters the extent.
template <class T>
SampleExtent MeasureRows(ConstImageView region, std::int32_t y0, std::int32_t y1) {
    const std::int32_t colours = region.channels == 1 ? 1 : 3;
    T lo{}, hi{};
    bool any = false;
    for (std::int32_t y = y0; y < y1; ++y) {
        const auto* row = region.data + static_cast<std::ptrdiff_t>(y) * region.stride;
        for (std::int32_t x = 0; x < region.width; ++x)
            for (std::int32_t k = 0; k < colours; ++k) {
                T v;
                std::memcpy(&v,
                            row + (static_cast<std::ptrdiff_t>(x) * region.channels + k) *
                                      static_cast<std::ptrdiff_t>(sizeof(T)),
                            sizeof v);
                // NaN and infinities are skipped, so a strip holding only those returns the
                // default extent below.
                if constexpr (std::is_floating_point_v<T>)
                    if (!std::isfinite(v)) continue;
                // The first kept sample seeds both extremes, so the zero-initialised lo and hi
                // never count. For samples 5 and 9, lo would otherwise stay 0.
                if (!any) lo = hi = v;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
                any = true;
            }
    }
    if (!any) return {};
    return {static_cast<double>(lo), static_cast<double>(hi)};
}

}  // namespace

inline namespace HISTEQ_ABI {

SampleExtent MeasureRegion(ConstImageView region, int threads) {
    const engine::CallThreads call(threads);
    // Called only for its throw; the range it returns is not needed here.
    TypeRange(region.depth, region.format);  // refuses types the engine does not take
    if (region.channels != 1 && region.channels != 3 && region.channels != 4)
        throw std::invalid_argument("a region of " + std::to_string(region.channels) +
                                    " channels: 1, 3 or 4 are taken");
    const std::ptrdiff_t bytes = region.depth / 8;
    // A one-row region never steps by its stride, so only taller regions must have a stride of at
    // least width x channels x bytes. For 10 pixels of three 16-bit samples, that is 60 bytes.
    if (region.width < 1 || region.height < 1 || region.data == nullptr ||
        (region.height > 1 && region.stride < region.width * region.channels * bytes))
        throw std::invalid_argument("the region of " + std::to_string(region.width) + " x " +
                                    std::to_string(region.height) +
                                    " pixels does not fit its stride of " +
                                    std::to_string(region.stride) + " bytes");
    using Rows = SampleExtent (*)(ConstImageView, std::int32_t, std::int32_t);
    // The vector kernel serves both float depths. Otherwise the scalar reader is chosen by type:
    // signed samples are read as 16-bit, 8-bit unsigned as bytes and other unsigned depths as
    // 16-bit.
    const Rows rows = region.format == SampleFormat::kFloat
                          ? (engine::FloatVectorsChosen()
                                 ? engine::FloatExtremes
                                 : (region.depth == 32 ? MeasureRows<float> : MeasureRows<double>))
                      : region.format == SampleFormat::kSigned ? MeasureRows<std::int16_t>
                      : region.depth == 8                      ? MeasureRows<std::uint8_t>
                                                               : MeasureRows<std::uint16_t>;
    const int workers = engine::ThreadsFor(static_cast<std::int64_t>(region.width) * region.height);
    // Up to four parts per worker, but never more parts than rows, so every part gets at least one
    // row.
    const std::int32_t parts = std::min<std::int32_t>(region.height, 4 * workers);
    std::vector<SampleExtent> found(static_cast<std::size_t>(parts));
    // The bounds are computed in 64 bits, so height x i cannot overflow, and they cover the rows
    // once with no gaps. For height 10 and 4 parts they are 0, 2, 5, 7, 10.
    engine::ParallelFor(parts, workers, [&](std::int32_t i) {
        found[i] = rows(region, static_cast<std::int32_t>(std::int64_t{region.height} * i / parts),
                        static_cast<std::int32_t>(std::int64_t{region.height} * (i + 1) / parts));
    });
    SampleExtent all;
    for (const SampleExtent& e : found) all.Merge(e);
    return all;
}

}  // namespace HISTEQ_ABI
}  // namespace histeq
