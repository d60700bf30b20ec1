// The image buffer: stride rule, states and transitions, the pixel view and copies out of it.
#include <gtest/gtest.h>

#include <vector>

#include "image/cimage.h"
#include "support/images.h"
#include "support/reference.h"

namespace histeq {
namespace {

TEST(Cimage, StrideAndViewSizeFollowTheRowRule) {
    struct Case {
        int width, height, stride;
    };
    for (Case c : {Case{1, 1, 4}, Case{4, 2, 12}, Case{5, 3, 16}, Case{1023, 2, 3072},
                   Case{1024, 768, 3072}}) {
        Cimage img;
        ASSERT_TRUE(img.CreateNewImage(c.width, c.height));
        EXPECT_EQ(img.Stride(), c.stride) << c.width;
        EXPECT_EQ(img.ImageData().size(), static_cast<std::size_t>(c.stride) * c.height);
        EXPECT_EQ(img.Width(), c.width);
        EXPECT_EQ(img.Height(), c.height);
    }
}

TEST(Cimage, RefusedSizesLeaveTheBufferUsable) {
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(7, 5));
    img.ImageData()[10] = 42;
    const auto dc = img.hdc();
    const auto bm = img.handle();
    for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {-3, 4}, {4, -1}}) {
        EXPECT_FALSE(img.CreateNewImage(w, h));
        EXPECT_EQ(img.Width(), 7);
        EXPECT_EQ(img.Height(), 5);
        EXPECT_EQ(img.Stride(), 24);
        EXPECT_EQ(img.hdc(), dc);
        EXPECT_EQ(img.handle(), bm);
        EXPECT_EQ(img.ImageData()[10], 42);
    }
}

TEST(Cimage, DisposeEmptiesButKeepsStride) {
    const int live = platform::LiveObjectCount();
    {
        Cimage img;
        img.DisposeResource();  // on a new object: nothing happens
        ASSERT_TRUE(img.CreateNewImage(5, 3));
        ASSERT_TRUE(img.CreateNewImage(6, 2));  // recreation releases the first pair
        img.DisposeResource();
        img.DisposeResource();
        EXPECT_EQ(img.Width(), 0);
        EXPECT_EQ(img.Height(), 0);
        EXPECT_EQ(img.hdc(), 0u);
        EXPECT_EQ(img.handle(), 0u);
        EXPECT_TRUE(img.ImageData().empty());
        EXPECT_EQ(img.Stride(), 20);
        ASSERT_TRUE(img.CreateNewImage(3, 3));
    }  // the destructor releases the last buffer
    EXPECT_EQ(platform::LiveObjectCount(), live);
}

TEST(Cimage, FailedBitmapLeavesContextOnly) {
    const int live = platform::LiveObjectCount();
    {
        Cimage img;
        ASSERT_TRUE(img.CreateNewImage(4, 4));
        EXPECT_FALSE(img.CreateNewImage(50000, 50000));  // 7.5 GB of pixels: refused
        EXPECT_EQ(img.Width(), 0);
        EXPECT_EQ(img.Height(), 0);
        EXPECT_NE(img.hdc(), 0u);
        EXPECT_EQ(img.handle(), 0u);
        EXPECT_TRUE(img.ImageData().empty());
    }
    EXPECT_EQ(platform::LiveObjectCount(), live) << "the lone context is released too";
}

TEST(Cimage, ViewAndContextReachTheSamePixels) {
    Cimage img, probe;
    ASSERT_TRUE(img.CreateNewImage(5, 4));
    ASSERT_TRUE(probe.CreateNewImage(1, 1));
    img.ImageData()[2 * img.Stride() + 3 * 3 + 2] = 201;  // red byte of pixel (3, 2)
    ASSERT_TRUE(platform::BitBlt(probe.hdc(), 0, 0, 1, 1, img.hdc(), 3, 2, platform::SRCCOPY));
    EXPECT_EQ(probe.ImageData()[2], 201);

    probe.ImageData()[0] = 17;  // and back: drawing into the context shows through the view
    ASSERT_TRUE(platform::BitBlt(img.hdc(), 4, 3, 1, 1, probe.hdc(), 0, 0, platform::SRCCOPY));
    EXPECT_EQ(img.ImageData()[3 * img.Stride() + 12], 17);
}

TEST(Cimage, OutPutDefaultsCopyWholeBuffer) {
    Cimage src;
    ASSERT_TRUE(src.CreateNewImage(20, 12));
    for (std::size_t i = 0; i < src.ImageData().size(); ++i)
        src.ImageData()[i] = static_cast<std::uint8_t>(1 + i % 250);
    std::vector<std::uint8_t> surface(30 * 3 * 16, 0);
    const auto dc = platform::CreateSurfaceDC(surface.data(), 30, 16, 90);

    ASSERT_TRUE(src.OutPut(dc));
    auto changed = [&](int x, int y) { return surface[y * 90 + 3 * x] != 0; };
    EXPECT_TRUE(changed(19, 11));
    EXPECT_FALSE(changed(20, 11));
    EXPECT_FALSE(changed(19, 12));

    std::fill(surface.begin(), surface.end(), 0);
    ASSERT_TRUE(src.OutPut(dc, 0, 0, 10, 0));  // 10 wide, the buffer's full height
    EXPECT_TRUE(changed(9, 11));
    EXPECT_FALSE(changed(10, 0));
    EXPECT_FALSE(changed(0, 12));
    platform::DeleteDC(dc);
}

// The buffer is blue-green-red: the lightness mode, which weighs the primaries differently, gets
// the same result as on the picture's red-green-blue samples.
TEST(Cimage, LightnessModeReadsTheBufferAsBlueGreenRed) {
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(97, 61));
    testing::Fill(img, testing::Pattern::kSmooth, 3);
    std::vector<std::uint8_t> rgb = testing::Pixels(img);
    for (std::size_t i = 0; i < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
    const Params p{4, 3, 0.02, ChannelMode::kLightness, kUniform, 0.4};
    Equalize(ImageView{rgb.data(), 3 * 97, 97, 61, 3, 8}, p);
    for (std::size_t i = 0; i < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
    img.AdaptHistEqualize(p.TileX, p.TileY, p.CutLimit, p.Channels, p.Distri, p.Alpha);
    EXPECT_EQ(testing::FirstDifference(rgb, testing::Pixels(img), 97), "");
}

// A target outside 0 to 2 leaves every tile's clipped counts as its table: far above 255 on
// these tiles, so the bytes written are the low 8 bits of the blend, as the plain rule gives them.
TEST(Cimage, TargetsOutsideTheThreeKeepTheClippedCounts) {
    struct Case {
        std::int32_t width, height, tileX, tileY;
        double cut;
        bool separate;
        std::int32_t distri;
        testing::Pattern pattern;  // few levels unclipped give counts in the thousands
    };
    using enum testing::Pattern;
    for (const Case& c :
         {Case{97, 61, 4, 3, 0.02, false, -1, kNoise}, Case{64, 48, 2, 2, 1.0, true, 3, kFewLevels},
          Case{33, 70, 5, 7, 0.3, true, -1, kNoise},
          Case{120, 9, 1, 1, 1.0, false, 7, kFewLevels}}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " Distri " << c.distri);
        Cimage img;
        ASSERT_TRUE(img.CreateNewImage(c.width, c.height));
        testing::Fill(img, c.pattern, static_cast<std::uint32_t>(c.width));
        testing::Packed expected{c.width, c.height, testing::Pixels(img), 3};
        const Params p{c.tileX,  c.tileY,
                       c.cut,    c.separate ? ChannelMode::kSeparate : ChannelMode::kCombined,
                       c.distri, 0.4};
        testing::ReferenceEqualize(expected, p);
        img.AdaptHistEqualize(p.TileX, p.TileY, p.CutLimit, c.separate, p.Distri, p.Alpha);
        EXPECT_EQ(testing::FirstDifference(expected.bytes, testing::Pixels(img), c.width), "");
    }
    // The modes beside the two channel choices keep the engine's refusal, the buffer unchanged.
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(40, 30));
    testing::Fill(img, testing::Pattern::kSmooth, 5);
    const std::vector<std::uint8_t> before = testing::Pixels(img);
    EXPECT_THROW(img.AdaptHistEqualize(2, 2, 0.1, ChannelMode::kValue, -1, 0.4),
                 std::invalid_argument);
    EXPECT_EQ(testing::Pixels(img), before);
}

}  // namespace
}  // namespace histeq
