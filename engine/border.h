// The border extension's padded image as pixels: a tile-aligned copy with mirrored edges.
#pragma once

#include "engine/geometry.h"
#include "image/cimage.h"

namespace histeq::engine {

// Fills temp (paddedWidth x paddedHeight) with image in the middle at (marginLeft, marginTop)
// and mirror images of its edges in the margins: the margin column next to column 0 repeats
// column 0, the next one column 1, and so on, folding back again where a margin is wider than the
// image. Copies go through the two buffers' device contexts. The equalization itself does not
// copy: it reads the same pixels through a PaddedView; this is for showing the padded image and
// for checking the view against it.
void ExtendBorder(const Cimage& image, const Cimage& temp, const Geometry& g);

}  // namespace histeq::engine
