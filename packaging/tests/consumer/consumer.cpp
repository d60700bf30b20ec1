// A program outside the project that equalizes a ramp through the installed library and prints
// the version and the result's range.
#include <histeq/histeq.h>

#include <algorithm>
#include <cstdio>
#include <vector>

int main() {
    std::vector<std::uint8_t> pixels(64 * 48);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(100 + i % 64 / 4);
    histeq::ImageView view{pixels.data(), 64, 64, 48, 1, 8};
    histeq::Equalize(view, histeq::WithMethod(histeq::Params{}, *histeq::FindMethod("he")));
    const auto [lo, hi] = std::minmax_element(pixels.begin(), pixels.end());
    std::printf("%s %d %d\n", HISTEQ_VERSION_STRING, *lo, *hi);
    return 0;
}
