// A small drawing layer: memory device contexts, 24-bit top-down bitmaps, rectangle copies and a
// millisecond tick counter. Handles are opaque numbers; 0 never names an object.
#pragma once

#include <cstdint>

namespace histeq::platform {

using Handle = std::uintptr_t;
using HDC = Handle;
using HBITMAP = Handle;

inline constexpr std::uint32_t SRCCOPY = 0x00CC0020;
inline constexpr std::uint32_t BI_RGB = 0;
inline constexpr std::uint32_t DIB_RGB_COLORS = 0;

// Describes a bitmap to CreateDIBSection; a negative height means rows run top-down.
struct BitmapInfoHeader {
    std::uint32_t biSize = 40;
    std::int32_t biWidth = 0;
    std::int32_t biHeight = 0;
    std::uint16_t biPlanes = 1;
    std::uint16_t biBitCount = 24;
    std::uint32_t biCompression = BI_RGB;
    std::uint32_t biSizeImage = 0;
    std::int32_t biXPelsPerMeter = 0;
    std::int32_t biYPelsPerMeter = 0;
    std::uint32_t biClrUsed = 0;
    std::uint32_t biClrImportant = 0;
};

// The screen context, only good as the reference for CreateCompatibleDC.
HDC GetDC(Handle window);
int ReleaseDC(Handle window, HDC dc);

// A new memory context with a placeholder bitmap selected (an empty surface).
HDC CreateCompatibleDC(HDC reference);

// A bitmap whose pixel memory is 24-bit, rows padded to 4 bytes, zero-filled. Only top-down
// (negative height), uncompressed 24-bit headers are accepted. Returns 0, with *bits set to
// nullptr, when the header is unsupported, the size leaves 32-bit range or memory is short.
HBITMAP CreateDIBSection(HDC dc, const BitmapInfoHeader* header, std::uint32_t usage, void** bits,
                         Handle section, std::uint32_t offset);

// Selects a bitmap into a memory context; returns the bitmap selected before (0 on failure).
Handle SelectObject(HDC dc, Handle object);

// Deletes a context (a memory context or a surface context); false for an unknown handle.
bool DeleteDC(HDC dc);

// Deletes a bitmap and frees its pixel memory; false for an unknown or still selected bitmap.
bool DeleteObject(Handle object);

// Copies a width x height rectangle from (sx, sy) of src to (x, y) of dst, clipped to both
// surfaces. Source and destination may be the same context, overlapping rows included. Only
// SRCCOPY is supported; false for an unknown context or another raster operation.
bool BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy,
            std::uint32_t rop);

// A context over caller-owned memory in the same 24-bit top-down layout (rows `stride` bytes
// apart). The memory must outlive the context; DeleteDC releases only the context.
HDC CreateSurfaceDC(std::uint8_t* bits, int width, int height, int stride);

// Milliseconds from a monotonic clock, wrapping modulo 2^32.
std::uint32_t GetTickCount();

// Number of live contexts and bitmaps, for leak checks in tests.
int LiveObjectCount();

}  // namespace histeq::platform
