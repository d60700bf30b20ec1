// Import of a picture into the image buffer at the picture's size in screen pixels.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "image/cimage.h"
#include "image/std_picture.h"
#include "platform/screen.h"

namespace histeq {

bool Cimage::LoadPictureFromStdPicture(const StdPicture* StdPic) {
    if (!StdPic) return false;
    const std::int32_t W = HimetricToPixel(StdPic->Width(), true);
    const std::int32_t H = HimetricToPixel(StdPic->Height(), false);
    if (!CreateNewImage(W, H)) return false;
    StdPic->Render(hdc_, 0, 0, W, H, 0, StdPic->Height(), StdPic->Width(), -StdPic->Height(),
                   nullptr);
    return true;
}

std::int32_t Cimage::HimetricToPixel(std::int32_t length, bool horizontal) const {
    const float twips = horizontal ? platform::TwipsPerPixelX() : platform::TwipsPerPixelY();
    // 64-bit product: exact for every 32-bit length, where a 32-bit one would wrap past 14.9 m
    const double pixels = static_cast<double>(static_cast<std::int64_t>(length) * 1440) / 2540.0 /
                          static_cast<double>(twips);
    const double rounded = std::nearbyint(pixels);  // ties to even in the default rounding mode
    if (!(std::fabs(rounded) <= std::numeric_limits<std::int32_t>::max()))
        throw std::runtime_error("picture length of " + std::to_string(length) +
                                 " HIMETRIC does not convert to a pixel count");
    return static_cast<std::int32_t>(rounded);
}

}  // namespace histeq
