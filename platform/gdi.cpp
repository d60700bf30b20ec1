// Device contexts and bitmaps kept in a handle table; the pixel copies work on raw rows.
#include "platform/gdi.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace histeq::platform {
namespace {

// Raw 24-bit pixel memory: width and height in pixels, stride in bytes between row starts.
struct Surface {
    std::uint8_t* bits = nullptr;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t stride = 0;
};

// selectedInto is the context holding the bitmap, or 0 when it is free; DeleteObject refuses while
// it is nonzero.
struct Bitmap {
    Surface surface;
    HDC selectedInto = 0;
};

struct Context {
    bool overSurface = false;  // a context over caller memory has no selectable bitmap
    Surface surface;           // used when overSurface
    HBITMAP selected = 0;
};

// These fixed handles sit below the counter's first value of 0x104, so table handles never collide
// with them.
constexpr Handle kScreenDC = 0x10;
constexpr Handle kPlaceholderBitmap = 0x14;  // the empty bitmap every new memory context holds

struct Table {
    std::mutex mutex;
    Handle next = 0x100;
    std::unordered_map<Handle, Context> contexts;
    std::unordered_map<Handle, Bitmap> bitmaps;

    // The step comes before the return, so handles run 0x104, 0x108 and so on, and none is handed
    // out twice.
    Handle NewHandle() {
        next += 4;
        return next;
    }
};

Table& table() {
    static Table t;
    return t;
}

// The surface a context draws to; false for an unknown context.
bool ResolveSurface(Table& t, HDC dc, Surface& out) {
    auto it = t.contexts.find(dc);
    if (it == t.contexts.end()) return false;
    // A surface context draws to its own memory; a memory context draws to its selected bitmap,
    // and the placeholder, having no table entry, gives an empty surface that BitBlt clips down to
    // nothing.
    if (it->second.overSurface) {
        out = it->second.surface;
        return true;
    }
    auto bm = t.bitmaps.find(it->second.selected);
    out = bm == t.bitmaps.end() ? Surface{} : bm->second.surface;
    return true;
}

}  // namespace

HDC GetDC(Handle window) {
    return window == 0 ? kScreenDC : 0;
}

int ReleaseDC(Handle window, HDC dc) {
    return window == 0 && dc == kScreenDC ? 1 : 0;
}

HDC CreateCompatibleDC(HDC) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Handle h = t.NewHandle();
    t.contexts.emplace(h, Context{false, {}, kPlaceholderBitmap});
    return h;
}

HBITMAP CreateDIBSection(HDC, const BitmapInfoHeader* header, std::uint32_t usage, void** bits,
                         Handle, std::uint32_t) {
    // Cleared first so that every failure below leaves *bits null.
    if (bits) *bits = nullptr;
    if (!header || !bits || usage != DIB_RGB_COLORS || header->biBitCount != 24 ||
        header->biCompression != BI_RGB || header->biPlanes != 1 || header->biWidth < 1 ||
        header->biHeight > -1) {
        return 0;
    }
    const std::int64_t width = header->biWidth;
    // biHeight is at most -1 here, and the 64-bit negation stays exact even at the 32-bit minimum.
    const std::int64_t height = -static_cast<std::int64_t>(header->biHeight);
    // Rows are padded to 4 bytes: a width of 5 needs 15 bytes and gets a stride of 16.
    const std::int64_t stride = (width * 3 + 3) & ~std::int64_t{3};
    const std::int64_t bytes = stride * height;
    if (bytes > std::numeric_limits<std::int32_t>::max()) return 0;
    // calloc hands out zeroed pages lazily, so a fresh bitmap reads black without a fill pass
    auto* memory = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(bytes), 1));
    if (!memory) return 0;

    Table& t = table();
    std::lock_guard lock(t.mutex);
    Handle h = t.NewHandle();
    t.bitmaps.emplace(h, Bitmap{Surface{memory, width, height, stride}, 0});
    *bits = memory;
    return h;
}

Handle SelectObject(HDC dc, Handle object) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto ctx = t.contexts.find(dc);
    if (ctx == t.contexts.end() || ctx->second.overSurface) return 0;
    // The placeholder can be selected into any context and has no entry to mark.
    if (object != kPlaceholderBitmap) {
        auto bm = t.bitmaps.find(object);
        // A bitmap held by another context is refused; selecting it again into the same context is
        // allowed.
        if (bm == t.bitmaps.end() ||
            (bm->second.selectedInto != 0 && bm->second.selectedInto != dc))
            return 0;
        bm->second.selectedInto = dc;
    }
    Handle previous = ctx->second.selected;
    // The comparison keeps a bitmap that is selected again into its own context from losing its
    // mark.
    if (auto old = t.bitmaps.find(previous); old != t.bitmaps.end() && previous != object)
        old->second.selectedInto = 0;
    ctx->second.selected = object;
    return previous;
}

bool DeleteDC(HDC dc) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto ctx = t.contexts.find(dc);
    if (ctx == t.contexts.end()) return false;
    // Only the mark is cleared, so the bitmap survives its context and can then be deleted.
    if (auto bm = t.bitmaps.find(ctx->second.selected); bm != t.bitmaps.end())
        bm->second.selectedInto = 0;
    t.contexts.erase(ctx);
    return true;
}

bool DeleteObject(Handle object) {
    Table& t = table();
    std::uint8_t* memory = nullptr;
    {
        std::lock_guard lock(t.mutex);
        auto bm = t.bitmaps.find(object);
        // The lookup runs under the lock; the free happens after it is released.
        if (bm == t.bitmaps.end() || bm->second.selectedInto != 0) return false;
        memory = bm->second.surface.bits;
        t.bitmaps.erase(bm);
    }
    std::free(memory);
    return true;
}

HDC CreateSurfaceDC(std::uint8_t* bits, int width, int height, int stride) {
    // The stride must hold at least 3 bytes for each pixel of a row.
    if (!bits || width < 1 || height < 1 || static_cast<std::int64_t>(stride) < 3LL * width)
        return 0;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Handle h = t.NewHandle();
    t.contexts.emplace(h, Context{true, Surface{bits, width, height, stride}, 0});
    return h;
}

bool BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy,
            std::uint32_t rop) {
    if (rop != SRCCOPY) return false;
    Surface to, from;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        // Only the surface descriptions are read under the lock; the copy itself runs after the
        // lock is released.
        if (!ResolveSurface(t, dst, to) || !ResolveSurface(t, src, from)) return false;
    }
    // Clip in 64-bit so that extreme arguments cannot overflow.
    std::int64_t dx = x, dy = y, fx = sx, fy = sy, w = width, h = height;
    auto clipLow = [](std::int64_t& a, std::int64_t& b, std::int64_t& len) {
        // Moves both starts forward until neither is negative: x -2, sx 5, length 10 gives shift
        // 2, so x 0, sx 7, length 8.
        std::int64_t shift = std::max<std::int64_t>({0, -a, -b});
        a += shift;
        b += shift;
        len -= shift;
    };
    clipLow(dx, fx, w);
    clipLow(dy, fy, h);
    // Cuts the far edge so the rectangle fits on both surfaces; an empty surface leaves a width of
    // 0 or less.
    w = std::min({w, to.width - dx, from.width - fx});
    h = std::min({h, to.height - dy, from.height - fy});
    if (w <= 0 || h <= 0) return true;  // nothing of the rectangle lies on both surfaces

    const auto rowBytes = static_cast<std::size_t>(w * 3);
    auto copyRow = [&](std::int64_t r) {
        std::memmove(to.bits + (dy + r) * to.stride + dx * 3,
                     from.bits + (fy + r) * from.stride + fx * 3, rowBytes);
    };
    // Within one surface, walk rows away from the overlap so no source row is overwritten first.
    if (to.bits == from.bits && dy > fy) {
        for (std::int64_t r = h - 1; r >= 0; --r) copyRow(r);
    } else {
        for (std::int64_t r = 0; r < h; ++r) copyRow(r);
    }
    return true;
}

std::uint32_t GetTickCount() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Narrowing to 32 bits is where the count wraps modulo 2^32.
    return static_cast<std::uint32_t>(ms.count());
}

int LiveObjectCount() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return static_cast<int>(t.contexts.size() + t.bitmaps.size());
}

}  // namespace histeq::platform
