// Row pointers and margin column offsets of the mirrored, tile-aligned view.
#include "engine/padded_view.h"

namespace histeq::engine {

// Negative remainders are moved into 0..period-1 because C++ % keeps the sign of k. For size 3
// (period 6): -1 gives 5 and then 0; 3 gives 2; -4 gives 2.
std::int32_t Reflect(std::int64_t k, std::int64_t size) {
    const std::int64_t period = 2 * size;
    std::int64_t m = k % period;
    if (m < 0) m += period;
    return static_cast<std::int32_t>(m < size ? m : period - 1 - m);
}

// Every padded row gets a pointer to the image row it shows. The margin columns are precomputed as
// byte offsets with three samples per pixel.
PaddedView::PaddedView(const std::uint8_t* pixels, std::int32_t stride, const Geometry& g) : g_(g) {
    rows_.resize(static_cast<std::size_t>(g.paddedHeight));
    for (std::int32_t Y = 0; Y < g.paddedHeight; ++Y)
        rows_[static_cast<std::size_t>(Y)] =
            pixels + static_cast<std::ptrdiff_t>(Reflect(Y - g.marginTop, g.height)) * stride;
    for (std::int32_t i = 0; i < g.marginLeft; ++i)
        left_.push_back(3 * Reflect(i - g.marginLeft, g.width));
    for (std::int32_t i = 0; i < g.marginRight; ++i)
        right_.push_back(3 * Reflect(g.width + i, g.width));
}

// Interior columns are computed directly; only margin columns come from the tables.
std::int32_t PaddedView::ColumnOffset(std::int32_t X) const {
    if (X < g_.marginLeft) return left_[static_cast<std::size_t>(X)];
    const std::int32_t x = X - g_.marginLeft;
    if (x < g_.width) return 3 * x;
    return right_[static_cast<std::size_t>(x - g_.width)];
}

}  // namespace histeq::engine
