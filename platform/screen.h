// The screen's resolution as twips (1/1440 inch) per pixel, per axis. 15 x 15 (96 dots per inch)
// until a window reports the real screen.
#pragma once

namespace histeq::platform {

float TwipsPerPixelX();
float TwipsPerPixelY();
void SetTwipsPerPixel(float x, float y);

}  // namespace histeq::platform
