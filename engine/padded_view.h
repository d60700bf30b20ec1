// The tile-aligned picture the equalization works on, as a view: the image itself on the main
// path, or the image with mirrored margins for the border extension, without copying pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/geometry.h"

namespace histeq::engine {

// Index k folded into 0..size-1 by repeated reflection with the edge pixel repeated:
// -1 -> 0, -2 -> 1, size -> size - 1, and so on beyond one image width.
std::int32_t Reflect(std::int64_t k, std::int64_t size);

// paddedWidth x paddedHeight pixels as the border extension defines them: row Y shows image row
// Reflect(Y - marginTop, height), column X image column Reflect(X - marginLeft, width).
class PaddedView {
  public:
    PaddedView(const std::uint8_t* pixels, std::int32_t stride, const Geometry& g);

    // The image row that padded row Y shows.
    const std::uint8_t* Row(std::int32_t Y) const { return rows_[static_cast<std::size_t>(Y)]; }
    // Byte offset in an image row of the pixel that padded column X shows.
    std::int32_t ColumnOffset(std::int32_t X) const;
    const Geometry& geometry() const { return g_; }

  private:
    Geometry g_;
    std::vector<const std::uint8_t*> rows_;
    std::vector<std::int32_t> left_, right_;  // byte offsets of the margin columns
};

}  // namespace histeq::engine
