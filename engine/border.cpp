// Mirrored margins around an image, built by rectangle copies.
#include "engine/border.h"

#include "engine/padded_view.h"

namespace histeq::engine {

void ExtendBorder(const Cimage& image, const Cimage& temp, const Geometry& g) {
    using platform::BitBlt;
    using platform::SRCCOPY;
    const platform::HDC src = image.hdc();
    const platform::HDC dst = temp.hdc();
    const std::int32_t W = g.width, H = g.height;

    // centre, then the side columns from the image, then the top and bottom rows from the
    // temporary image over its full width, which carries the side margins into the corners
    BitBlt(dst, g.marginLeft, g.marginTop, W, H, src, 0, 0, SRCCOPY);
    for (std::int32_t i = 0; i < g.marginLeft; ++i)
        BitBlt(dst, i, g.marginTop, 1, H, src, Reflect(i - g.marginLeft, W), 0, SRCCOPY);
    for (std::int32_t i = 0; i < g.marginRight; ++i)
        BitBlt(dst, g.marginLeft + W + i, g.marginTop, 1, H, src, Reflect(W + i, W), 0, SRCCOPY);
    for (std::int32_t i = 0; i < g.marginTop; ++i)
        BitBlt(dst, 0, i, g.paddedWidth, 1, dst, 0, g.marginTop + Reflect(i - g.marginTop, H),
               SRCCOPY);
    for (std::int32_t i = 0; i < g.marginBottom; ++i)
        BitBlt(dst, 0, g.marginTop + H + i, g.paddedWidth, 1, dst, 0,
               g.marginTop + Reflect(H + i, H), SRCCOPY);
}

}  // namespace histeq::engine
