// Lifecycle of the image buffer's context and bitmap, and copies out of it.
#include "image/cimage.h"

#include <utility>

#include "engine/histeq.h"

namespace histeq {
namespace {

// Where along an axis of `tiles` tiles of `size` a padded position blends: its offset in its
// block, the block's extent and the tiles on either side (one tile in the outer half-blocks).
struct Blend {
    std::int64_t offset, extent;
    std::int32_t first, second;
};

Blend BlendAt(std::int32_t P, std::int32_t tiles, std::int32_t size) {
    const std::int32_t half = size / 2;
    if (P < half) return {P, half, 0, 0};
    const std::int32_t k = (P - half) / size + 1, start = half + (k - 1) * size;
    if (k == tiles) return {P - start, half, tiles - 1, tiles - 1};
    return {P - start, size, k - 1, k};
}

// A target outside 0 to 2 writes no mapping: every tile's table keeps its clipped counts, which
// may pass 255 by far, and a sample takes the low 8 bits of the blend's quotient. The engine's
// interface refuses such targets; the buffer keeps this result for its callers, blended here in
// 128-bit integers since counts of up to 2^38 times weights of up to 2^38 pass 64 bits.
void EqualizeKeepingCounts(ImageView view, Params p) {
    p.Distri = kUniform;  // counting and clipping do not depend on the target
    TileCounts counts(view.width, view.height, view.channels, p, view.depth, view.order);
    CountRegion(counts, view, 0, 0);
    const Tables t = MakeTables(std::move(counts), true);
    const Geometry& g = t.geometry;
    const bool separate = g.histogramsPerTile > 1;
    __extension__ using Wide = __int128;
    for (std::int32_t Y = 0; Y < view.height; ++Y) {
        const Blend a = BlendAt(Y + g.marginTop, g.tilesY, g.tileHeight);
        std::uint8_t* row = view.data + Y * view.stride;
        for (std::int32_t X = 0; X < view.width; ++X) {
            const Blend b = BlendAt(X + g.marginLeft, g.tilesX, g.tileWidth);
            for (std::int32_t c = 0; c < view.channels; ++c) {
                std::uint8_t& sample = row[X * view.channels + c];
                const std::int32_t k = separate ? c : 0;
                auto M = [&](std::int32_t tileRow, std::int32_t tileColumn) -> Wide {
                    return t.Clipped(tileRow * g.tilesX + tileColumn, k)[sample];
                };
                const std::int64_t w = b.extent, h = a.extent, x = b.offset, y = a.offset;
                const Wide num =
                    (h - y) * ((w - x) * M(a.first, b.first) + x * M(a.first, b.second)) +
                    y * ((w - x) * M(a.second, b.first) + x * M(a.second, b.second));
                sample = static_cast<std::uint8_t>(num / (w * h));
            }
        }
    }
}

}  // namespace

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
    const ImageView view{imageData_.data(), stride_, width_, height_, 3, 8, ChannelOrder::kBgr};
    const Params p{TileX, TileY, CutLimit, Channels, Distri, Alpha};
    const bool mapped = Distri >= kUniform && Distri <= kRayleigh;
    if (!mapped && (Channels == ChannelMode::kCombined || Channels == ChannelMode::kSeparate))
        EqualizeKeepingCounts(view, p);
    else
        Equalize(view, p);
    // the tick difference wraps modulo 2^32, like the counter itself
    return static_cast<std::int32_t>(platform::GetTickCount() - t0);
}

}  // namespace histeq
