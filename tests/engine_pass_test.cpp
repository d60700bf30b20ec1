// The equalization pass: geometry and clip limit, the interpolation's properties, the border
// extension's margins, and calls that must fail without touching the pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "engine/histeq.h"
#include "engine/mirror.h"
#include "image/cimage.h"
#include "support/code_paths.h"
#include "support/images.h"
#include "support/reference.h"

namespace histeq::engine {
namespace {

using testing::Fill;
using testing::Pattern;
using testing::Pixels;

TEST(Geometry, TileSizesPaddingAndClipLimits) {
    struct Case {
        int w, h, tx, ty;
        bool separate;
        double cut;
        int tileW, tileH, padW, padH, clip;
    };
    for (Case c : {
             Case{1024, 768, 8, 8, false, 0.01, 128, 96, 1024, 768, 511},
             Case{1024, 768, 8, 8, true, 0.01, 128, 96, 1024, 768, 170},
             Case{1024, 768, 3, 8, false, 1.0, 342, 96, 1026, 768, 342 * 96 * 3},
             Case{1000, 750, 8, 5, false, 0.0, 126, 150, 1008, 750, 222},
             Case{2, 86, 1, 1, false, 0.5, 2, 86, 2, 86, 259},  // R 256.5 goes to 256
             Case{5, 5, 10, 10, false, 0.01, 2, 2, 20, 20, 1},
             // A = ceil(S / 256) through single precision: 267,749.015625 rounds to 267,749,
             // and past S = 2^26 the sum differs from the exact ceiling's
             Case{4802, 4758, 1, 1, false, 0.01, 4802, 4758, 4802, 4758, 950'509},
             Case{4370, 5158, 1, 1, false, 0.01, 4370, 5158, 4370, 5158, 937'718},
             // a quotient beyond 2^24 that single precision rounds up
             Case{67'108'870, 1, 1, 1, true, 0.01, 67'108'872, 2, 67'108'872, 2, 1'861'224},
         }) {
        const Params p{c.tx,  c.ty,
                       c.cut, c.separate ? ChannelMode::kSeparate : ChannelMode::kCombined,
                       0,     0.4};
        const Geometry g = ComputeGeometry(c.w, c.h, 3, p);
        EXPECT_EQ(g.tileWidth, c.tileW) << c.w << "x" << c.h;
        EXPECT_EQ(g.tileHeight, c.tileH) << c.w << "x" << c.h;
        EXPECT_EQ(g.paddedWidth, c.padW) << c.w << "x" << c.h;
        EXPECT_EQ(g.paddedHeight, c.padH) << c.w << "x" << c.h;
        EXPECT_EQ(g.clipCount, c.clip) << c.w << "x" << c.h;
        // the reference follows the same rules
        EXPECT_EQ(testing::ReferenceTileSize(c.w, c.tx), c.tileW) << c.w << "x" << c.h;
        EXPECT_EQ(testing::ReferenceClipLimit(g.samples, c.cut), c.clip) << c.w << "x" << c.h;
    }
}

TEST(Geometry, TilesCoverPicturesWhoseQuotientSinglePrecisionRoundsDown) {
    // the single-precision tile times the grid falls short of these sizes: the next even size
    // that covers the picture is taken instead, along either axis
    struct Case {
        int size, tiles, tile, before, after;
    };
    for (Case c : {Case{16'777'217, 1, 16'777'218, 0, 1}, Case{33'554'434, 1, 33'554'434, 0, 0},
                   Case{52'428'801, 50, 1'048'578, 49, 50},
                   Case{67'108'870, 1, 67'108'872, 1, 1}}) {  // rounds up: kept
        for (bool across : {true, false}) {
            const Params p{across ? c.tiles : 1, across ? 1 : c.tiles};
            const Geometry g =
                across ? ComputeGeometry(c.size, 1, 1, p) : ComputeGeometry(1, c.size, 1, p);
            EXPECT_EQ(across ? g.tileWidth : g.tileHeight, c.tile) << c.size;
            EXPECT_EQ(across ? g.marginLeft : g.marginTop, c.before) << c.size;
            EXPECT_EQ(across ? g.marginRight : g.marginBottom, c.after) << c.size;
        }
        EXPECT_EQ(testing::ReferenceTileSize(c.size, c.tiles), c.tile) << c.size;
    }
}

TEST(Geometry, TilesOfMoreSamplesThanA32BitCountHolds) {
    // one tile of a colour picture of 2.5 gigapixels, a slide of 100,000 x 80,000 in 3 x 3
    // tiles, 16-bit samples per channel: past 2^31 samples a tile, counted in 64 bits; the clip
    // limit follows the plain rule
    struct Case {
        int w, h, tiles;
        ChannelMode mode;
        std::int64_t samples;
    };
    for (Case c : {Case{50'000, 50'000, 1, ChannelMode::kCombined, 7'500'000'000},
                   Case{100'000, 80'000, 3, ChannelMode::kCombined, 2'666'853'336},
                   Case{60'000, 50'000, 1, ChannelMode::kSeparate, 3'000'000'000}}) {
        for (double cut : {0.01, 1.0}) {
            const Geometry g =
                ComputeGeometry(c.w, c.h, 3, Params{c.tiles, c.tiles, cut, c.mode}, 16);
            EXPECT_EQ(g.samples, c.samples) << c.w << "x" << c.h;
            EXPECT_EQ(g.clipCount, testing::ReferenceClipLimit(c.samples, cut))
                << c.w << "x" << c.h << " cut " << cut;
        }
    }
    // beyond the tiles the engine counts exactly, or a padded picture beyond 2^31 columns: the
    // tiles are blamed
    struct Bad {
        int w, h, tiles;
    };
    for (Bad b : {Bad{600'000, 600'000, 1}, Bad{std::numeric_limits<std::int32_t>::max(), 1, 1},
                  Bad{1, std::numeric_limits<std::int32_t>::max() - 2, 3}}) {
        try {
            ComputeGeometry(b.w, b.h, 1, Params{b.tiles, b.tiles});
            ADD_FAILURE() << b.w << "x" << b.h << ": no exception";
        } catch (const SettingError& e) {
            EXPECT_EQ(e.setting(), Setting::kTiles) << e.what();
            EXPECT_NE(std::string(e.what()).find(e.rule()), std::string::npos) << e.what();
        }
    }
}

TEST(Geometry, Margins) {
    struct Case {
        int w, h, left, right, top, bottom;
    };
    for (Case c : {Case{1000, 750, 4, 4, 0, 0}, Case{1023, 767, 0, 1, 0, 1},
                   Case{1025, 768, 7, 8, 0, 0}, Case{800, 600, 0, 0, 4, 4}}) {
        const Geometry g = ComputeGeometry(c.w, c.h, 3, Params{8, c.w == 1000 ? 5 : 8});
        EXPECT_EQ(g.marginLeft, c.left) << c.w;
        EXPECT_EQ(g.marginRight, c.right) << c.w;
        EXPECT_EQ(g.marginTop, c.top) << c.w;
        EXPECT_EQ(g.marginBottom, c.bottom) << c.w;
    }
}

// Column (row) of the image that each column (row) of the extended image shows, as the
// counting pass maps them for a region covering the whole image.
void ExpectMirror(int w, int h, int tx, int ty, std::vector<int> cols, std::vector<int> rows) {
    const Geometry g = ComputeGeometry(w, h, 3, Params{tx, ty});
    const AxisMap across(w, g.marginLeft, g.paddedWidth, 0, w);
    const AxisMap down(h, g.marginTop, g.paddedHeight, 0, h);
    ASSERT_EQ(static_cast<int>(cols.size()), g.paddedWidth);
    ASSERT_EQ(static_cast<int>(rows.size()), g.paddedHeight);
    for (int x = 0; x < g.paddedWidth; ++x) ASSERT_EQ(across.At(x), cols[x]) << "column " << x;
    for (int y = 0; y < g.paddedHeight; ++y) ASSERT_EQ(down.At(y), rows[y]) << "row " << y;
}

std::vector<int> Range(int from, int to) {  // inclusive, either direction
    std::vector<int> v;
    for (int i = from;; i += from <= to ? 1 : -1) {
        v.push_back(i);
        if (i == to) break;
    }
    return v;
}

std::vector<int> Concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST(BorderExtension, MarginsMirrorTheEdges) {
    // 10 x 6 with 4 x 4 tiles: tiles 4 x 2, padded 16 x 8, margins 3/3 and 1/1
    ExpectMirror(10, 6, 4, 4, Concat({Range(2, 0), Range(0, 9), Range(9, 7)}),
                 Concat({{0}, Range(0, 5), {5}}));
    // 7 x 5 with a 1 x 1 grid: one column and one row added at the far side, corner included
    ExpectMirror(7, 5, 1, 1, Concat({Range(0, 6), {6}}), Concat({Range(0, 4), {4}}));
}

TEST(BorderExtension, MarginsWiderThanTheImageFoldBack) {
    // 5 x 5 with 10 x 10 tiles: margins 7 and 8, reflected again and again inside the image
    const std::vector<int> fold = {3, 4, 4, 3, 2, 1, 0, 0, 1, 2, 3, 4, 4, 3, 2, 1, 0, 0, 1, 2};
    ExpectMirror(5, 5, 10, 10, fold, fold);
    // 1 x 1 with a 1 x 1 grid: all four pixels of the 2 x 2 copy are the one pixel
    ExpectMirror(1, 1, 1, 1, {0, 0}, {0, 0});
}

TEST(Equalize, SingleTileAppliesItsMappingExactly) {
    // with one tile all four neighbours coincide, so byte v becomes entry v of the mapping:
    // equal inputs give equal outputs and order is kept, per channel in per-channel mode
    for (bool separate : {false, true}) {
        Cimage img;
        ASSERT_TRUE(img.CreateNewImage(64, 48));
        Fill(img, Pattern::kSmooth, 3);
        const auto before = Pixels(img);
        img.AdaptHistEqualize(1, 1, 0.01, separate, 0, 0.4);
        const auto after = Pixels(img);
        std::array<int, 768> seen;
        seen.fill(-1);
        for (std::size_t i = 0; i < before.size(); ++i) {
            int& entry = seen[(separate ? 256 * (i % 3) : 0) + before[i]];
            if (entry < 0) entry = after[i];
            ASSERT_EQ(entry, after[i]) << "byte " << i;
        }
        for (int k = 0; k < 3; ++k)
            for (int a = 0, last = -1; a < 256; ++a)
                if (int e = seen[(separate ? 256 * k : 0) + a]; e >= 0) {
                    ASSERT_GE(e, last);
                    last = e;
                }
    }
}

// Tables of a w x h picture whose mappings and levels the test writes itself.
Tables BlankTables(int w, int h, int channels, const Params& p) {
    Tables t;
    t.geometry = ComputeGeometry(w, h, channels, p);
    t.params = p;
    t.mappings.resize(static_cast<std::size_t>(t.geometry.TableSize()));
    t.levels.resize(t.mappings.size() / 256);
    return t;
}

TEST(Equalize, InterpolationTruncates) {
    // 4 x 2 pixels, 2 x 1 tiles of 2 x 2: the middle block is 2 wide and blends the left tile
    // (every level to 11) and the right one (every level to 12); at x = 1 that is 23 / 2
    const Params p{2, 1, 1.0, ChannelMode::kCombined, 0, 0.4};
    Tables tables = BlankTables(4, 2, 3, p);
    std::fill(tables.mappings.begin(), tables.mappings.begin() + 256, 11);
    std::fill(tables.mappings.begin() + 256, tables.mappings.end(), 12);
    std::fill(tables.levels.begin(), tables.levels.end(), Levels{});
    std::vector<std::uint8_t> pixels(24, 77);
    InterpolateRegion(tables, ImageView{pixels.data(), 12, 4, 2, 3}, 0, 0);
    EXPECT_EQ(pixels[0], 11);  // first block: the left tile alone
    EXPECT_EQ(pixels[3], 11);  // middle block, x = 0
    EXPECT_EQ(pixels[6], 11);  // middle block, x = 1: 11.5 truncated
    EXPECT_EQ(pixels[9], 12);  // last block: the right tile alone
}

TEST(Equalize, BlocksAtTheFixedPointBoundariesOnEveryPath) {
    // The middle block of a 2 x 2 grid, w x h pixels, at the boundaries of the fixed-point
    // reciprocal of its area d = w h: the shift at its floor of 32 (d up to 4104) and above it,
    // the packed rows' height and width limits, areas just below and at 2^22, and the first
    // beyond. UL maps v to f(v) and the other corners to f(v) + 1, f running over 0..254, so the
    // block's last pixel has the numerator d (f(v) + 1) - 1, the largest fraction below a whole
    // quotient, where a multiplier or shift too small shows first. Windows of the block on every
    // path against the direct formula, the last one again for every byte value at that pixel; rows
    // of 21 pixels end in a vector loop's tail, rows of 24 in a whole vector, and marked bytes
    // follow each row.
    struct Case {
        int w, h, channels;
    };
    const Case cases[] = {{2, 2, 3},       {16, 2, 3},      {38, 54, 1},     {76, 54, 3},
                          {26, 158, 1},    {158, 26, 3},    {32766, 128, 1}, {32768, 128, 3},
                          {2046, 2050, 3}, {1024, 4096, 1}, {2050, 2048, 3}};
    auto mapping = [](int tile, int v) { return (v * 97 + 31) % 255 + (tile > 0); };
    for (const Case& c : cases) {
        const Params p{2, 2, 1.0, ChannelMode::kCombined, 0, 0.4};
        Tables tables = BlankTables(2 * c.w, 2 * c.h, c.channels, p);
        ASSERT_EQ(tables.geometry.tileWidth, c.w);
        ASSERT_EQ(tables.geometry.tileHeight, c.h);
        for (int t = 0; t < 4; ++t)
            for (int v = 0; v < 256; ++v) tables.mappings[256 * t + v] = mapping(t, v);
        std::fill(tables.levels.begin(), tables.levels.end(), Levels{});
        const int bx = c.w / 2, by = c.h / 2;  // where the block starts
        const int rh = std::min(c.h, 3);
        struct Window {
            int rw, ox, oy, last;  // last: the first byte of the window's last pixel
        };
        const int tail = std::min(c.w, 21), whole = std::min(c.w, 24);
        std::vector<Window> windows = {{tail, 0, 0, 0},
                                       {tail, (c.w - tail) / 2, (c.h - rh) / 2, 0}};
        for (int last = 0; last < 256; last += c.channels)
            windows.push_back({whole, c.w - whole, c.h - rh, last});
        constexpr int kSpare = 5;
        constexpr std::uint8_t kMark = 0xA5;
        for (const testing::CodePath& path : testing::AllCodePaths()) {
            testing::UseCodePath use(path);
            for (const Window& win : windows) {
                const int rowBytes = win.rw * c.channels, stride = rowBytes + kSpare;
                std::vector<std::uint8_t> px(static_cast<std::size_t>(stride) * rh, kMark);
                for (int y = 0; y < rh; ++y)
                    for (int b = 0; b < rowBytes; ++b)
                        px[y * stride + b] =
                            static_cast<std::uint8_t>((y * rowBytes + b) * 7 + win.ox);
                for (int k = 0; k < c.channels; ++k)
                    px[(rh - 1) * stride + rowBytes - c.channels + k] =
                        static_cast<std::uint8_t>(std::min(255, win.last + k));
                const std::vector<std::uint8_t> before = px;
                InterpolateRegion(tables, ImageView{px.data(), stride, win.rw, rh, c.channels},
                                  bx + win.ox, by + win.oy);
                for (int y = 0; y < rh; ++y)
                    for (int b = 0; b < stride; ++b) {
                        const std::int64_t X = win.ox + b / c.channels, Y = win.oy + y, w = c.w,
                                           h = c.h;
                        const int v = before[y * stride + b];
                        const std::int64_t num =
                            (h - Y) * ((w - X) * mapping(0, v) + X * mapping(1, v)) +
                            Y * ((w - X) * mapping(2, v) + X * mapping(3, v));
                        ASSERT_EQ(px[y * stride + b], b < rowBytes ? num / (w * h) : kMark)
                            << c.w << " x " << c.h << " block, x " << X << ", y " << Y << ", byte "
                            << v << ", " << path.Name();
                    }
            }
        }
    }
}

TEST(Equalize, GreyStaysGreyAndTailBytesStayUntouched) {
    for (bool separate : {false, true})
        for (auto [w, h] : {std::pair{64, 48}, {37, 29}}) {
            Cimage img;
            ASSERT_TRUE(img.CreateNewImage(w, h));
            Fill(img, Pattern::kGrey, 11);
            for (int y = 0; y < h; ++y)
                for (int t = 3 * w; t < img.Stride(); ++t)
                    img.ImageData()[y * img.Stride() + t] = 0xA5;
            img.AdaptHistEqualize(4, 3, 0.02, separate, 2, 0.3);
            for (int y = 0; y < h; ++y) {
                const std::uint8_t* row = img.ImageData().data() + y * img.Stride();
                for (int x = 0; x < w; ++x) {
                    ASSERT_EQ(row[3 * x], row[3 * x + 1]) << x << "," << y;
                    ASSERT_EQ(row[3 * x], row[3 * x + 2]) << x << "," << y;
                }
                for (int t = 3 * w; t < img.Stride(); ++t) ASSERT_EQ(row[t], 0xA5);
            }
        }
}

TEST(Equalize, TileCentresTakeTheirOwnMapping) {
    // 8 x 4 tiles of 16 x 12 pixels: the centre pixel of each tile, and every pixel of the
    // corner blocks, uses that one tile's mapping, which a 1 x 1 run on the tile alone gives
    const int tx = 8, ty = 4, tw = 16, th = 12;
    Cimage img, tile;
    ASSERT_TRUE(img.CreateNewImage(tx * tw, ty * th));
    Fill(img, Pattern::kNoise, 5);
    const auto before = Pixels(img);
    img.AdaptHistEqualize(tx, ty, 0.05, false, 0, 0.4);
    ASSERT_TRUE(tile.CreateNewImage(tw, th));
    for (int r = 0; r < ty; ++r)
        for (int c = 0; c < tx; ++c) {
            for (int y = 0; y < th; ++y)
                for (int b = 0; b < 3 * tw; ++b)
                    tile.ImageData()[y * tile.Stride() + b] =
                        before[((r * th + y) * tx * tw) * 3 + c * tw * 3 + b];
            tile.AdaptHistEqualize(1, 1, 0.05, false, 0, 0.4);
            const int x = tw / 2, y = th / 2;
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(img.ImageData()[(r * th + y) * img.Stride() + 3 * (c * tw + x) + k],
                          tile.ImageData()[y * tile.Stride() + 3 * x + k])
                    << "tile " << r << "," << c;
        }
}

TEST(Equalize, BadArgumentsThrowAndLeavePixelsUnchanged) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr ChannelMode kCombined = ChannelMode::kCombined, kSeparate = ChannelMode::kSeparate;
    struct Case {
        Params p;
        const char* names;
    };
    for (const Case& c : {
             Case{{0, 8, 0.01, kCombined, 0, 0.4}, "TileX"},
             Case{{8, -1, 0.01, kCombined, 0, 0.4}, "TileY"},
             Case{{8, 8, -0.5, kCombined, 0, 0.4}, "CutLimit"},
             Case{{8, 8, nan, kCombined, 0, 0.4}, "CutLimit"},
             Case{{8, 8, 1e12, kCombined, 0, 0.4}, "CutLimit"},
             Case{{8, 8, 0.01, kCombined, 1, 0.0}, "Alpha"},
             Case{{8, 8, 0.01, kSeparate, 2, -1.0}, "Alpha"},
             Case{{8, 8, 0.01, kCombined, 2, nan}, "Alpha"},
             Case{{2000000000, 8, 0.01, kCombined, 0, 0.4}, "TileX"},
         }) {
        for (int w : {64, 63}) {  // the main path and the border extension
            Cimage img;
            ASSERT_TRUE(img.CreateNewImage(w, 48));
            Fill(img, Pattern::kNoise, 1);
            const auto before = Pixels(img);
            try {
                img.AdaptHistEqualize(c.p.TileX, c.p.TileY, c.p.CutLimit, c.p.Channels == kSeparate,
                                      c.p.Distri, c.p.Alpha);
                ADD_FAILURE() << "no exception for " << c.names;
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
            }
            EXPECT_EQ(Pixels(img), before) << c.names;
        }
    }
    // Targets outside 0 to 2 are refused by the library (the buffer gives them a result of its
    // own).
    for (const std::int32_t distri : {3, -1}) {
        std::vector<std::uint8_t> pixels(63 * 48 * 3);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint8_t>(i * 7);
        const auto before = pixels;
        EXPECT_THROW(
            {
                try {
                    Equalize(ImageView{pixels.data(), 63 * 3, 63, 48, 3, 8},
                             Params{8, 8, 0.01, kSeparate, distri, 0.4});
                } catch (const std::invalid_argument& e) {
                    EXPECT_NE(std::string(e.what()).find("Distri"), std::string::npos) << e.what();
                    throw;
                }
            },
            std::invalid_argument);
        EXPECT_EQ(pixels, before);
    }
}

TEST(Equalize, EmptyBufferDoesNothing) {
    Cimage img;
    EXPECT_EQ(img.AdaptHistEqualize(), 0);
    EXPECT_EQ(img.Width(), 0);
}

TEST(Equalize, BorderExtensionChangesOnlyTheCallersPixels) {
    const int live = platform::LiveObjectCount();
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(41, 23));
    Fill(img, Pattern::kSmooth, 9);
    const auto dc = img.hdc();
    const auto bm = img.handle();
    img.AdaptHistEqualize(8, 8, 0.01, false, 0, 0.4);
    EXPECT_EQ(img.Width(), 41);
    EXPECT_EQ(img.Height(), 23);
    EXPECT_EQ(img.Stride(), 124);
    EXPECT_EQ(img.hdc(), dc);
    EXPECT_EQ(img.handle(), bm);
    EXPECT_EQ(platform::LiveObjectCount(), live + 2) << "the temporary image is released";
}

TEST(SixteenBit, WithinOneOfTheEightBitResultOnEightBitLevels) {
    // v x 257 holds the same levels as v: the result, divided by 257 and rounded, stays within 1
    // of the 8-bit result, for every mode and target, on the main path and the border extension
    for (int channels : {1, 3, 4})
        for (const Params& p : {Params{8, 8, 0.01, ChannelMode::kCombined, kUniform, 0.4},
                                Params{5, 3, 0.05, ChannelMode::kSeparate, kExponential, 0.3},
                                Params{1, 1, 1.0, ChannelMode::kCombined, kRayleigh, 0.5}}) {
            const int w = 203, h = 151, n = w * h * channels;
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
            std::mt19937 rng(static_cast<std::uint32_t>(channels + 7 * p.TileX));
            for (int i = 0; i < n; ++i)
                bytes[i] = static_cast<std::uint8_t>((i / channels % w + rng() % 40) % 256);
            std::vector<std::uint16_t> wide(bytes.begin(), bytes.end());
            for (std::uint16_t& v : wide) v = static_cast<std::uint16_t>(v * 257);
            Equalize({bytes.data(), w * channels, w, h, channels, 8}, p);
            Equalize({reinterpret_cast<std::uint8_t*>(wide.data()), 2 * w * channels, w, h,
                      channels, 16},
                     p);
            for (int i = 0; i < n; ++i) {
                const int back = (wide[i] + 128) / 257;
                ASSERT_LE(std::abs(back - bytes[i]), 1)
                    << channels << " channels, grid " << p.TileX << ", sample " << i;
            }
        }
}

TEST(SixteenBit, SmoothRampStaysSmooth) {
    // a ramp over all 65536 values: the output rises with the input and takes far more than
    // 256 values, where counting in 256 levels alone would band it
    std::vector<std::uint16_t> ramp(65536);
    for (int i = 0; i < 65536; ++i) ramp[i] = static_cast<std::uint16_t>(i);
    for (int tiles : {1, 4}) {
        std::vector<std::uint16_t> out = ramp;
        Equalize({reinterpret_cast<std::uint8_t*>(out.data()), 2 * 65536, 65536, 1, 1, 16},
                 Params{tiles, 1, 0.01});
        if (tiles == 1) {
            for (int i = 1; i < 65536; ++i) ASSERT_GE(out[i], out[i - 1]) << i;
        }
        std::sort(out.begin(), out.end());
        EXPECT_GT(std::unique(out.begin(), out.end()) - out.begin(), 16 * 256) << tiles << " tiles";
    }
}

}  // namespace
}  // namespace histeq::engine
