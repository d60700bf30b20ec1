// Process-wide screen resolution, set once by the window at start-up.
#include "platform/screen.h"

#include <atomic>

namespace histeq::platform {
namespace {
std::atomic<float> twipsX{15.0f};
std::atomic<float> twipsY{15.0f};
}  // namespace

float TwipsPerPixelX() {
    return twipsX.load();
}
float TwipsPerPixelY() {
    return twipsY.load();
}

void SetTwipsPerPixel(float x, float y) {
    twipsX.store(x);
    twipsY.store(y);
}

}  // namespace histeq::platform
