// The 24-bit top-down image buffer: pixel memory that is both a byte array and the surface of a
// memory device context, so the engine rewrites pixels in place and drawing calls copy them.
#pragma once

#include <cstdint>
#include <span>

#include "engine/histeq.h"
#include "platform/gdi.h"

namespace histeq {

class StdPicture;

class Cimage {
  public:
    Cimage() = default;
    ~Cimage();
    Cimage(const Cimage&) = delete;
    Cimage& operator=(const Cimage&) = delete;

    std::int32_t Width() const { return width_; }
    std::int32_t Height() const { return height_; }
    // Bytes per row of the last creation attempt: 3 x Width rounded up to a multiple of 4.
    std::int32_t Stride() const { return stride_; }
    platform::HDC hdc() const { return hdc_; }
    platform::HBITMAP handle() const { return bitmap_; }

    // Makes a fresh Width x Height buffer. Sizes below 1 are refused without touching the
    // current buffer; otherwise the current buffer is released first, and a failed bitmap leaves
    // only the memory context (Width and Height read 0).
    bool CreateNewImage(std::int32_t Width, std::int32_t Height);

    // Copies a rectangle of the buffer onto OutDC; a Width or Height of 0 means the buffer's own.
    bool OutPut(platform::HDC OutDC, std::int32_t X = 0, std::int32_t Y = 0, std::int32_t Width = 0,
                std::int32_t Height = 0, std::int32_t SrcX = 0, std::int32_t SrcY = 0,
                std::uint32_t dwRop = platform::SRCCOPY);

    // Releases the context and bitmap; Stride keeps the value of the last creation.
    void DisposeResource();

    // Sizes the buffer to the picture's pixel size and draws the picture into it upright. True
    // when the buffer now holds the picture; a null or empty picture leaves the buffer as it was.
    bool LoadPictureFromStdPicture(const StdPicture* StdPic);

    // Contrast-limited adaptive histogram equalization in place; returns elapsed milliseconds.
    // A Distri outside 0 to 2 maps nothing: the tiles' tables keep their clipped counts and each
    // byte becomes the low 8 bits of the blend (combined and separate channels; the other modes
    // refuse it). Throws std::invalid_argument for parameters outside the engine's domain and
    // std::runtime_error when memory runs short, in both cases before any pixel changes.
    std::int32_t AdaptHistEqualize(std::int32_t TileX = 8, std::int32_t TileY = 8,
                                   double CutLimit = 0.01, bool SeparateChannel = false,
                                   std::int32_t Distri = 0, double Alpha = 0.4);
    // The same in any of the engine's channel modes (the window's checkbox picks combined or
    // separate; value and lightness read the buffer's channels as blue, green, red).
    std::int32_t AdaptHistEqualize(std::int32_t TileX, std::int32_t TileY, double CutLimit,
                                   ChannelMode Channels, std::int32_t Distri, double Alpha);

    // The pixel memory, Stride x Height bytes: channel c (0 blue, 1 green, 2 red) of pixel (x, y)
    // is element y * Stride + 3 * x + c. Empty when there is no buffer.
    std::span<std::uint8_t> ImageData() const { return imageData_; }

  private:
    std::int32_t HimetricToPixel(std::int32_t length, bool horizontal) const;

    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int32_t stride_ = 0;
    platform::HDC hdc_ = 0;
    platform::HBITMAP bitmap_ = 0;
    platform::Handle oldBitmap_ = 0;
    std::uint8_t* pixelBits_ = nullptr;
    std::span<std::uint8_t> imageData_;
};

}  // namespace histeq
