// The picture formats: every form through every format (exact pixels and stable bytes where
// the format holds the form, the nearest form where it does not), metadata, EXIF orientations,
// palettes, and header checks.
#include "codecs/codecs.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>

#include "codecs/formats.h"
#include "support/bad_pictures.h"

namespace histeq::codecs {
namespace {

using testing::Bytes;

Bytes Samples(const Image& image) {
    return Bytes(image.pixels.data(), image.pixels.data() + image.Stride() * image.height);
}

Image Decode(const Bytes& bytes) {
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), "rb");
    Image image;
    try {
        Read(file, image);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    return image;
}

std::uint32_t SampleAt(const Image& image, std::size_t i) {
    if (image.depth == 8) return image.pixels.data()[i];
    std::uint16_t v;
    std::memcpy(&v, image.pixels.data() + 2 * i, 2);
    return v;
}

constexpr Format kFormats[] = {Format::kBmp, Format::kJpeg, Format::kPng,
                               Format::kPpm, Format::kTiff, Format::kWebp};

TEST(Codecs, EveryFormInEveryFormat) {
    struct Form {
        std::int32_t channels, depth;
    };
    for (Format format : kFormats)
        for (Form form :
             {Form{1, 8}, Form{3, 8}, Form{4, 8}, Form{1, 16}, Form{3, 16}, Form{4, 16}}) {
            SCOPED_TRACE(std::string(FormatName(format)) + " " +
                         FormName(form.channels, form.depth));
            // odd sizes: rows that are not whole words
            Image in = testing::Noisy(23, 7, form.channels, form.depth, 11);
            const Bytes file = testing::Encoded(in, format);
            const Image out = Decode(file);
            const Fit fit = FitFor(format, form.channels, form.depth);
            ASSERT_EQ(out.width, 23);
            ASSERT_EQ(out.height, 7);
            ASSERT_EQ(out.channels, fit.channels);
            ASSERT_EQ(out.depth, fit.depth);
            EXPECT_EQ(fit.lost.empty(),
                      fit.depth == form.depth && !(form.channels == 4 && fit.channels == 3));
            if (format == Format::kJpeg) {  // lossy: close on average
                double error = 0;
                const std::size_t n = std::size_t(23) * 7 * fit.channels;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t pixel = i / fit.channels, c = i % fit.channels;
                    const std::uint32_t v = SampleAt(in, pixel * form.channels + c);
                    error += std::abs(double(SampleAt(out, i)) -
                                      (form.depth == 16 ? (v + 128) / 257 : v));
                }
                EXPECT_LT(error / n, 40.0);  // noise at quality 95 with 4:2:0 colour
                continue;
            }
            // lossless: each sample is the input's, spread from grey, without alpha or rounded
            // to 8 bits where the format asks for it; writing the result again gives the same
            // bytes
            for (std::int64_t p = 0; p < 23 * 7; ++p)
                for (int c = 0; c < fit.channels; ++c) {
                    const int from = form.channels == 1 ? 0 : c;
                    std::uint32_t v = SampleAt(in, p * form.channels + from);
                    if (fit.depth < form.depth) v = (v + 128) / 257;
                    ASSERT_EQ(SampleAt(out, p * fit.channels + c), v)
                        << "pixel " << p << " channel " << c;
                }
            Image again = Decode(file);
            EXPECT_TRUE(testing::Encoded(again, format) == file);
        }
}

// JPEG, PNG and WebP carry the EXIF data as it is; TIFF stores it in its own directories, so it
// comes back with the same entries, the first directory's that describe the picture's storage
// (here none but the orientation, 1 as written) from the writer.
TEST(Codecs, MetadataTravelsWhereTheFormatHoldsIt) {
    for (Format format : {Format::kJpeg, Format::kPng, Format::kTiff, Format::kWebp})
        for (ExifByteOrder order : {EXIF_BYTE_ORDER_INTEL, EXIF_BYTE_ORDER_MOTOROLA}) {
            SCOPED_TRACE(std::string(FormatName(format)) + " " + exif_byte_order_get_name(order));
            Image in = testing::Noisy(9, 5, 3, 8, 2);
            in.icc.resize(1000);
            for (std::size_t i = 0; i < in.icc.size(); ++i)
                in.icc[i] = static_cast<std::uint8_t>(i * 7);
            in.exif = testing::ExifWithCamera(1, order);
            const Image out = Decode(testing::Encoded(in, format));
            EXPECT_EQ(out.icc, in.icc);
            if (format == Format::kTiff)
                EXPECT_EQ(testing::ExifFields(out.exif), testing::ExifFields(in.exif));
            else
                EXPECT_EQ(out.exif, in.exif);
        }
}

// A 3 x 2 picture whose EXIF orientation says how it was stored, read upright (TIFF stores it
// in its own orientation tag).
TEST(Codecs, ExifOrientationsAreAppliedOnReading) {
    const std::vector<std::vector<int>> upright[] = {
        {{0, 1, 2}, {3, 4, 5}},    // 1: as stored
        {{2, 1, 0}, {5, 4, 3}},    // 2: mirrored
        {{5, 4, 3}, {2, 1, 0}},    // 3: upside down
        {{3, 4, 5}, {0, 1, 2}},    // 4: mirrored upside down
        {{0, 3}, {1, 4}, {2, 5}},  // 5: transposed
        {{3, 0}, {4, 1}, {5, 2}},  // 6: stored turned left
        {{5, 2}, {4, 1}, {3, 0}},  // 7: transversed
        {{2, 5}, {1, 4}, {0, 3}},  // 8: stored turned right
    };
    for (Format format : {Format::kPng, Format::kTiff})
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(std::string(FormatName(format)) + " " + std::to_string(orientation));
            Image in;
            Allocate(in, {Format::kPng, 3, 2, 1, 8}, {});
            for (int i = 0; i < 6; ++i) in.pixels.data()[i] = static_cast<std::uint8_t>(i);
            in.exif = testing::ExifWithOrientation(static_cast<std::uint16_t>(orientation));
            const Image out = Decode(testing::Encoded(in, format));
            const auto& expected = upright[orientation - 1];
            ASSERT_EQ(out.height, static_cast<std::int32_t>(expected.size()));
            ASSERT_EQ(out.width, static_cast<std::int32_t>(expected[0].size()));
            for (std::int32_t y = 0; y < out.height; ++y)
                for (std::int32_t x = 0; x < out.width; ++x)
                    EXPECT_EQ(out.Row(y)[x], expected[y][x]) << x << "," << y;
            EXPECT_EQ(ExifOrientation(out.exif), 1);
        }
}

// A PNG made chunk by chunk: 2 x 1 palette pictures, with and without transparency.
Bytes PalettePng(bool transparency) {
    auto chunk = [](Bytes& png, const char* type, const Bytes& data) {
        std::uint8_t head[8];
        testing::PutBe32(head, static_cast<std::uint32_t>(data.size()));
        std::memcpy(head + 4, type, 4);
        png.insert(png.end(), head, head + 8);
        png.insert(png.end(), data.begin(), data.end());
        Bytes crcd(head + 4, head + 8);
        crcd.insert(crcd.end(), data.begin(), data.end());
        std::uint8_t crc[4];
        testing::PutBe32(crc, testing::Crc32(crcd.data(), crcd.size()));
        png.insert(png.end(), crc, crc + 4);
    };
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    chunk(png, "IHDR", {0, 0, 0, 2, 0, 0, 0, 1, 8, 3, 0, 0, 0});
    chunk(png, "PLTE", {10, 20, 30, 200, 150, 100});
    if (transparency) chunk(png, "tRNS", {255, 64});
    const Bytes raw{0, 1, 0};  // filter byte, then the indices
    uLongf size = compressBound(raw.size());
    Bytes z(size);
    compress(z.data(), &size, raw.data(), raw.size());
    z.resize(size);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

TEST(Codecs, PalettesArriveAsColour) {
    const Image plain = Decode(PalettePng(false));
    ASSERT_EQ(plain.channels, 3);
    EXPECT_EQ(Samples(plain), (Bytes{200, 150, 100, 10, 20, 30}));
    const Image seeThrough = Decode(PalettePng(true));
    ASSERT_EQ(seeThrough.channels, 4);
    EXPECT_EQ(Samples(seeThrough), (Bytes{200, 150, 100, 64, 10, 20, 30, 255}));
}

// An 8-bit run-length coded BMP of 4 x 3 pixels with a run, a literal run (padded), a jump, ends
// of rows and the end, in a palette of red, green and blue.
TEST(Codecs, BmpRunsAreDecoded) {
    const Bytes runs{3, 1, 0, 0, 0, 3, 2, 0, 1, 0, 1, 2, 0, 0, 0, 2, 1, 0, 2, 1, 0, 1};
    Bytes bmp = testing::BmpClaiming(4, 3);
    testing::PutLe(bmp, 10, 54 + 12, 4);
    testing::PutLe(bmp, 28, 8, 2);
    testing::PutLe(bmp, 30, 1, 4);  // run-length coded 8-bit indices
    testing::PutLe(bmp, 46, 3, 4);  // three colours
    bmp.insert(bmp.end(), {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0});
    bmp.insert(bmp.end(), runs.begin(), runs.end());
    const Image image = Decode(bmp);
    ASSERT_EQ(image.channels, 3);
    const int upright[3][4] = {{0, 1, 1, 0}, {2, 0, 1, 2}, {1, 1, 1, 0}};  // 0 where none ran
    const Bytes colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(Bytes(image.Row(y) + 3 * x, image.Row(y) + 3 * x + 3), colours[upright[y][x]])
                << x << "," << y;

    bmp.resize(bmp.size() - 2);  // without the end
    EXPECT_THROW(Decode(bmp), Error);
}

// The same with 4-bit indices, 5 x 3 pixels: runs alternate the two indices of their byte,
// literal runs take two indices a byte (an odd count ends half-way through its last byte) and
// are padded to whole 16-bit words, and a row may end before its last pixel.
TEST(Codecs, BmpFourBitRunsAreDecoded) {
    const Bytes runs{5, 0x12, 0,    0,              // bottom row: 1 2 1 2 1
                     0, 3,    0x20, 0x10, 0,    0,  // 2 0 1 in two bytes, then the end of the row
                     0, 5,    0x21, 0x20, 0x10, 0,  // 2 1 2 0 1 in three bytes and one of padding
                     0, 1};
    Bytes bmp = testing::BmpClaiming(5, 3);
    testing::PutLe(bmp, 10, 54 + 12, 4);
    testing::PutLe(bmp, 28, 4, 2);
    testing::PutLe(bmp, 30, 2, 4);  // run-length coded 4-bit indices
    testing::PutLe(bmp, 46, 3, 4);  // three colours
    bmp.insert(bmp.end(), {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0});
    bmp.insert(bmp.end(), runs.begin(), runs.end());
    const Image image = Decode(bmp);
    ASSERT_EQ(image.channels, 3);
    const int upright[3][5] = {{2, 1, 2, 0, 1}, {2, 0, 1, 0, 0}, {1, 2, 1, 2, 1}};
    const Bytes colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(Bytes(image.Row(y) + 3 * x, image.Row(y) + 3 * x + 3), colours[upright[y][x]])
                << x << "," << y;
}

// A GIF whose first frame, 3 x 3 at x = left on a canvas `width` x 3, has a graphics control
// block whose first byte is `flags` (bit 0: colour 2 is transparent; -1: no block); by default a
// 4 x 3 canvas with colour 2 transparent. Stored interlaced or not, rows given in the order the
// file keeps them.
Bytes Gif(bool interlaced, int width = 4, int left = 1, int flags = 1) {
    std::FILE* file = std::tmpfile();
    int error = 0;
    GifFileType* g = EGifOpenFileHandle(dup(fileno(file)), &error);
    const GifColorType colours[] = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {0, 0, 0}};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    EGifPutScreenDesc(g, width, 3, 2, 0, map);
    GifByteType control[4] = {static_cast<GifByteType>(flags), 0, 0, 2};
    if (flags >= 0) EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, control);
    EGifPutImageDesc(g, left, 0, 3, 3, interlaced, nullptr);
    GifPixelType rows[3][3] = {{0, 1, 2}, {1, 1, 0}, {2, 0, 1}};
    for (int y : interlaced ? std::vector<int>{0, 2, 1} : std::vector<int>{0, 1, 2})
        EGifPutLine(g, rows[y], 3);
    EGifCloseFile(g, &error);
    GifFreeMapObject(map);
    std::rewind(file);
    Bytes bytes = ReadAll(file);
    std::fclose(file);
    return bytes;
}

TEST(Codecs, GifFirstFrameOnItsCanvas) {
    for (bool interlaced : {false, true}) {
        const Image image = Decode(Gif(interlaced));
        ASSERT_EQ(image.channels, 4);
        ASSERT_EQ(image.width, 4);
        const Bytes expected{0, 0, 0, 0, 10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 0,
                             0, 0, 0, 0, 40, 50, 60, 255, 40, 50, 60, 255, 10, 20, 30, 255,
                             0, 0, 0, 0, 70, 80, 90, 0,   10, 20, 30, 255, 40, 50, 60, 255};
        EXPECT_EQ(Samples(image), expected) << interlaced;
    }
}

// A frame covering its canvas is colour alone unless its control block marks a colour
// transparent (bit 0 of its flags; the others, here the disposal method, say nothing of it).
TEST(Codecs, GifTransparencyOnlyWhereMarked) {
    const std::uint8_t colours[3][3] = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    const int indices[] = {0, 1, 2, 1, 1, 0, 2, 0, 1};
    for (int flags : {-1, 8, 9}) {
        SCOPED_TRACE(flags);
        const bool transparent = flags > 0 && flags & 1;
        const Image image = Decode(Gif(false, 3, 0, flags));
        ASSERT_EQ(image.channels, transparent ? 4 : 3);
        Bytes expected;
        for (int index : indices) {
            expected.insert(expected.end(), colours[index], colours[index] + 3);
            if (transparent) expected.push_back(index == 2 ? 0 : 255);
        }
        EXPECT_EQ(Samples(image), expected);
    }
}

TEST(Codecs, PpmSamplesAreScaledToTheirDepth) {
    const std::string pgm = "P5\n# two samples\n2 1\n1000\n";
    Bytes bytes(pgm.begin(), pgm.end());
    bytes.insert(bytes.end(), {0x03, 0xE8, 0x01, 0xF4});  // 1000 and 500
    const Image image = Decode(bytes);
    ASSERT_EQ(image.depth, 16);
    EXPECT_EQ(SampleAt(image, 0), 65535u);
    EXPECT_EQ(SampleAt(image, 1), 32768u);

    for (const char* bad : {"P5\n2 1\n0\n", "P5\n2 x 1\n255\n", "P6\n2 1\n65536\n", "P5 2 1 255"}) {
        const std::string text = bad;
        EXPECT_THROW(Decode(Bytes(text.begin(), text.end())), Error) << bad;
    }
}

// The JPEG reader takes its file in large pieces: markers it skips and scan data spanning many
// of them decode as the plain file does, and a file cut within the scan is still incomplete.
TEST(Codecs, JpegLargerThanTheReadersBuffer) {
    Image in = testing::Noisy(640, 480, 3, 8, 5);
    const Bytes plain = testing::Encoded(in, Format::kJpeg);
    ASSERT_GT(plain.size(), std::size_t{300} << 10);
    Bytes padded(plain.begin(), plain.begin() + 2);  // start of image, then six long comments
    for (int i = 0; i < 6; ++i) {
        for (std::uint8_t b : {0xFF, 0xFE, 0xEA, 0x60}) padded.push_back(b);  // 60000 bytes
        padded.resize(padded.size() + 60000 - 2, 'c');
    }
    padded.insert(padded.end(), plain.begin() + 2, plain.end());
    EXPECT_TRUE(Samples(Decode(padded)) == Samples(Decode(plain)));
    try {
        Decode(Bytes(padded.begin(), padded.end() - std::ptrdiff_t(plain.size() / 3)));
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("incomplete"), std::string::npos) << e.what();
    }
}

// The caller's check and the memory limit refuse a picture before its pixels are allocated.
TEST(Codecs, SizesAreCheckedBeforeAllocating) {
    Image image = testing::Noisy(40, 30, 3, 8, 1);
    const Bytes png = testing::Encoded(image, Format::kPng);
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(png.data()), png.size(), "rb");
    Image fresh;
    try {
        Read(file, fresh, [](const Header& h) {
            if (h.width * h.height > 1000) throw Error("over 1000 pixels");
        });
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "over 1000 pixels");
    }
    std::fclose(file);
    EXPECT_EQ(fresh.pixels.capacity(), 0u);

    const Bytes huge = testing::PngClaiming(0x7FFFFFFF, 0x7FFFFFFF);
    try {
        Decode(huge);
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("2147483647 x 2147483647 pixels is too large"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace histeq::codecs
