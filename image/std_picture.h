// A loaded picture as the image buffer sees it: a size in HIMETRIC (0.01 mm) and a way to draw
// itself into a rectangle of a device context.
#pragma once

#include <cstdint>

#include "platform/gdi.h"

namespace histeq {

class StdPicture {
  public:
    virtual ~StdPicture() = default;

    virtual std::int32_t Width() const = 0;   // HIMETRIC
    virtual std::int32_t Height() const = 0;  // HIMETRIC

    // Draws the source rectangle (HIMETRIC, y axis upwards, so a negative cySrc starting at the
    // top edge means upright) scaled into the pixel rectangle (x, y, cx, cy) of hdc. Throws
    // std::runtime_error when the picture cannot be drawn.
    virtual void Render(platform::HDC hdc, std::int32_t x, std::int32_t y, std::int32_t cx,
                        std::int32_t cy, std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc,
                        std::int32_t cySrc, const void* bounds) const = 0;
};

}  // namespace histeq
