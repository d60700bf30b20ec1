// Lifecycle of the image buffer's context and bitmap, and copies out of it.
#include "image/cimage.h"

#include "engine/histeq.h"

namespace histeq {

Cimage::~Cimage() {
    DisposeResource();
}

bool Cimage::CreateNewImage(std::int32_t Width, std::int32_t Height) {
    if (Width < 1 || Height < 1) return false;
    DisposeResource();

    // 32-bit row arithmetic as the layout defines it; sizes past that range are refused by
    // CreateDIBSection, which computes the real byte count in 64 bits.
    stride_ = static_cast<std::int32_t>((static_cast<std::uint32_t>(Width) * 3u + 3u) & ~3u);
    platform::BitmapInfoHeader header;
    header.biWidth = Width;
    header.biHeight = -Height;
    header.biSizeImage = static_cast<std::uint32_t>(stride_) * static_cast<std::uint32_t>(Height);

    platform::HDC screen = platform::GetDC(0);
    hdc_ = platform::CreateCompatibleDC(screen);
    platform::ReleaseDC(0, screen);

    void* bits = nullptr;
    bitmap_ = platform::CreateDIBSection(hdc_, &header, platform::DIB_RGB_COLORS, &bits, 0, 0);
    if (bitmap_ == 0) return false;
    pixelBits_ = static_cast<std::uint8_t*>(bits);
    oldBitmap_ = platform::SelectObject(hdc_, bitmap_);

    height_ = Height;
    width_ = Width;
    imageData_ = std::span<std::uint8_t>(
        pixelBits_, static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_));
    return true;
}

void Cimage::DisposeResource() {
    if (hdc_ == 0) return;
    platform::SelectObject(hdc_, oldBitmap_);
    platform::DeleteDC(hdc_);
    platform::DeleteObject(bitmap_);
    imageData_ = {};
    width_ = 0;
    height_ = 0;
    bitmap_ = 0;
    oldBitmap_ = 0;
    pixelBits_ = nullptr;
    hdc_ = 0;
}

bool Cimage::OutPut(platform::HDC OutDC, std::int32_t X, std::int32_t Y, std::int32_t Width,
                    std::int32_t Height, std::int32_t SrcX, std::int32_t SrcY,
                    std::uint32_t dwRop) {
    if (Width == 0) Width = width_;
    if (Height == 0) Height = height_;
    return platform::BitBlt(OutDC, X, Y, Width, Height, hdc_, SrcX, SrcY, dwRop);
}

std::int32_t Cimage::AdaptHistEqualize(std::int32_t TileX, std::int32_t TileY, double CutLimit,
                                       bool SeparateChannel, std::int32_t Distri, double Alpha) {
    return AdaptHistEqualize(TileX, TileY, CutLimit,
                             SeparateChannel ? ChannelMode::kSeparate : ChannelMode::kCombined,
                             Distri, Alpha);
}

std::int32_t Cimage::AdaptHistEqualize(std::int32_t TileX, std::int32_t TileY, double CutLimit,
                                       ChannelMode Channels, std::int32_t Distri, double Alpha) {
    const std::uint32_t t0 = platform::GetTickCount();
    if (width_ < 1 || height_ < 1) return 0;
    Equalize(ImageView{imageData_.data(), stride_, width_, height_, 3, 8, ChannelOrder::kBgr},
             Params{TileX, TileY, CutLimit, Channels, Distri, Alpha});
    // the tick difference wraps modulo 2^32, like the counter itself
    return static_cast<std::int32_t>(platform::GetTickCount() - t0);
}

}  // namespace histeq
