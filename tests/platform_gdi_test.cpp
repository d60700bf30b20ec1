// Rectangle copies between and within contexts, clipping, and the object lifecycle.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/gdi.h"

namespace histeq::platform {
namespace {

// A surface of w x h pixels whose bytes count up, so every copied byte is identifiable.
struct TestSurface {
    int w, h, stride;
    std::vector<std::uint8_t> bits;
    HDC dc;
    // Rows are padded to a multiple of 4 bytes: width 5 gives 15 bytes rounded up to 16, and width
    // 6 gives 18 rounded up to 20. The bytes count up from start and wrap past 255.
    TestSurface(int w_, int h_, std::uint8_t start = 0)
        : w(w_), h(h_), stride((w_ * 3 + 3) & ~3), bits(static_cast<std::size_t>(stride) * h_) {
        std::iota(bits.begin(), bits.end(), start);
        dc = CreateSurfaceDC(bits.data(), w, h, stride);
    }
    ~TestSurface() { DeleteDC(dc); }
    std::uint8_t at(int x, int y, int c) const { return bits[y * stride + 3 * x + c]; }
};

TEST(Gdi, CopyBetweenSurfacesMovesPixelsUnchanged) {
    TestSurface a(5, 4, 0), b(6, 5, 100);
    // The 3 x 2 block at (1, 2) in b receives a's block from (2, 1), so b's pixel (x, y) holds a's
    // pixel (x + 1, y − 1).
    ASSERT_TRUE(BitBlt(b.dc, 1, 2, 3, 2, a.dc, 2, 1, SRCCOPY));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            for (int c = 0; c < 3; ++c) {
                const bool inside = x >= 1 && x < 4 && y >= 2 && y < 4;
                const std::uint8_t expected =
                    inside ? a.at(x + 1, y - 1, c)
                           : static_cast<std::uint8_t>(100 + y * b.stride + 3 * x + c);
                EXPECT_EQ(b.at(x, y, c), expected) << x << "," << y << "," << c;
            }
}

TEST(Gdi, CopyIsClippedToBothSurfaces) {
    TestSurface a(4, 4, 0), b(4, 4, 200);
    // starts left of and above the target, and reaches past the source's right edge
    ASSERT_TRUE(BitBlt(b.dc, -1, -1, 10, 10, a.dc, 1, 1, SRCCOPY));
    EXPECT_EQ(b.at(0, 0, 0), a.at(2, 2, 0));
    EXPECT_EQ(b.at(1, 1, 2), a.at(3, 3, 2));
    // column 2 of b would need source column 4, which does not exist: untouched
    EXPECT_EQ(b.at(2, 0, 0), static_cast<std::uint8_t>(200 + 6));
}

TEST(Gdi, OverlappingCopyWithinOneSurfaceReadsSourceAsItWas) {
    // Shift 1 copies rows 1 to 4 onto rows 2 to 5, and shift −1 onto rows 0 to 3; both must read
    // each row before it is overwritten.
    for (int shift : {1, -1}) {
        TestSurface s(4, 6, 0);
        const std::vector<std::uint8_t> before = s.bits;
        ASSERT_TRUE(BitBlt(s.dc, 0, 1 + shift, 4, 4, s.dc, 0, 1, SRCCOPY));
        for (int y = 0; y < 4; ++y)
            for (int i = 0; i < 12; ++i)
                EXPECT_EQ(s.bits[(1 + shift + y) * s.stride + i], before[(1 + y) * s.stride + i])
                    << "shift " << shift;
    }
    TestSurface s(6, 1, 0);
    const std::vector<std::uint8_t> before = s.bits;
    ASSERT_TRUE(BitBlt(s.dc, 1, 0, 5, 1, s.dc, 0, 0, SRCCOPY));
    // Moving five pixels one to the right, bytes 3 to 17 must hold the original bytes 0 to 14.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(s.bits[3 + i], before[i]);
}

TEST(Gdi, RefusesUnknownContextsAndOtherRasterOperations) {
    TestSurface a(2, 2);
    // A source context of 0 and a raster operation other than SRCCOPY each make BitBlt fail.
    EXPECT_FALSE(BitBlt(a.dc, 0, 0, 1, 1, 0, 0, 0, SRCCOPY));
    EXPECT_FALSE(BitBlt(a.dc, 0, 0, 1, 1, a.dc, 0, 0, 0x00EE0086));
}

TEST(Gdi, DibSectionLifecycleFreesEverything) {
    const int live = LiveObjectCount();
    HDC dc = CreateCompatibleDC(GetDC(0));
    BitmapInfoHeader header;
    header.biWidth = 5;
    // A negative height asks for a top-down bitmap.
    header.biHeight = -3;
    void* bits = nullptr;
    HBITMAP bm = CreateDIBSection(dc, &header, DIB_RGB_COLORS, &bits, 0, 0);
    ASSERT_NE(bm, 0u);
    ASSERT_NE(bits, nullptr);
    const auto* bytes = static_cast<const std::uint8_t*>(bits);
    // Five 3-byte pixels pad to 16 bytes per row, so 3 rows are 48 bytes.
    EXPECT_EQ(std::accumulate(bytes, bytes + 48, 0), 0) << "a fresh bitmap is black";
    Handle old = SelectObject(dc, bm);
    EXPECT_NE(old, 0u);
    EXPECT_FALSE(DeleteObject(bm)) << "a selected bitmap cannot be deleted";
    // Selecting the old object back returns the bitmap, which can be deleted once the context is
    // gone.
    EXPECT_EQ(SelectObject(dc, old), bm);
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_TRUE(DeleteObject(bm));
    // The live count returns to where it started, so every object created here was freed.
    EXPECT_EQ(LiveObjectCount(), live);
}

TEST(Gdi, DibSectionRefusesUnsupportedHeaders) {
    HDC dc = CreateCompatibleDC(GetDC(0));
    auto create = [&](BitmapInfoHeader h) {
        // bits starts non-null, so the check below proves that a refused call clears it.
        void* bits = reinterpret_cast<void*>(1);
        HBITMAP bm = CreateDIBSection(dc, &h, DIB_RGB_COLORS, &bits, 0, 0);
        EXPECT_EQ(bits, nullptr);
        return bm;
    };
    BitmapInfoHeader bottomUp;
    bottomUp.biWidth = 4;
    bottomUp.biHeight = 4;
    // A positive height means a bottom-up bitmap, which is refused.
    EXPECT_EQ(create(bottomUp), 0u);
    BitmapInfoHeader huge;
    huge.biWidth = 50000;
    huge.biHeight = -50000;  // 7.5 GB: beyond the 32-bit byte count
    EXPECT_EQ(create(huge), 0u);
    BitmapInfoHeader eightBit;
    eightBit.biWidth = 4;
    eightBit.biHeight = -4;
    eightBit.biBitCount = 8;
    // It differs from an accepted top-down header only in its 8-bit count.
    EXPECT_EQ(create(eightBit), 0u);
    DeleteDC(dc);
}

}  // namespace
}  // namespace histeq::platform
