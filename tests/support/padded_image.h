// The border extension's padded image as pixels, built the way the extension is defined: the
// image copied into the middle, then mirrored columns and rows copied one by one through the two
// buffers' device contexts. The engine reads the same pixels through a view without copying;
// this builds them independently so tests can compare.
#pragma once

#include "engine/histeq.h"
#include "image/cimage.h"
#include "platform/gdi.h"
#include "reference.h"

namespace histeq::testing {

// Fills padded (paddedWidth x paddedHeight, already created) from image: the middle at
// (marginLeft, marginTop), the side columns from the image, then the top and bottom rows from
// padded itself over its full width, which carries the side margins into the corners.
inline void MirrorIntoPadded(const Cimage& image, const Cimage& padded, const Geometry& g) {
    using platform::BitBlt;
    using platform::SRCCOPY;
    const platform::HDC src = image.hdc(), dst = padded.hdc();
    const int W = g.width, H = g.height;
    BitBlt(dst, g.marginLeft, g.marginTop, W, H, src, 0, 0, SRCCOPY);
    for (int i = 0; i < g.marginLeft; ++i)
        BitBlt(dst, i, g.marginTop, 1, H, src, ReferenceReflect(i - g.marginLeft, W), 0, SRCCOPY);
    for (int i = 0; i < g.marginRight; ++i)
        BitBlt(dst, g.marginLeft + W + i, g.marginTop, 1, H, src, ReferenceReflect(W + i, W), 0,
               SRCCOPY);
    for (int i = 0; i < g.marginTop; ++i)
        BitBlt(dst, 0, i, g.paddedWidth, 1, dst, 0,
               g.marginTop + ReferenceReflect(i - g.marginTop, H), SRCCOPY);
    for (int i = 0; i < g.marginBottom; ++i)
        BitBlt(dst, 0, g.marginTop + H + i, g.paddedWidth, 1, dst, 0,
               g.marginTop + ReferenceReflect(H + i, H), SRCCOPY);
}

}  // namespace histeq::testing
