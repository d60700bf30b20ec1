// The picture formats: every form through every format (exact pixels and stable bytes where
// the format holds the form, the nearest form where it does not), metadata, EXIF orientations,
// palettes, alpha, header checks, and files written in place of others.
#include "codecs/codecs.h"

#include <dlfcn.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "codecs/formats.h"
#include "support/bad_pictures.h"

// The file system calls that make a written file durable, logged while a test asks for them
// (through the real calls), for the order in which they come.
namespace {

std::vector<std::string>* diskLog = nullptr;

std::string FdPath(int fd) {
    char target[PATH_MAX];
    const ssize_t n =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    if (diskLog) diskLog->push_back("fsync " + FdPath(fd));
    return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto real =
        reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
    if (diskLog) diskLog->push_back(std::string("rename ") + from + " " + to);
    return real(from, to);
}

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

// What reading the bytes into `image` with the check gives: the error's reason, or "read".
std::string Outcome(const Bytes& bytes, Image& image, const Check& check = {}) {
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), "rb");
    std::string outcome = "read";
    try {
        Read(file, image, check);
    } catch (const Error& e) {
        outcome = e.what();
    }
    std::fclose(file);
    return outcome;
}

// A caller's check that notes the header reaching it and refuses every picture, so that a
// reader that would go on to allocate never does.
struct Witness {
    bool reached = false;
    Check check() {
        return [this](const Header&) {
            reached = true;
            throw Error("reached the allocation");
        };
    }
};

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

// The size of a PNG as OpenCV writes one by default (rows filtered by their left neighbour,
// zlib's level 1 looking for runs only), through libspng.
std::size_t LeftFilteredPngSize(const Image& image) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(image.width);
    ihdr.height = static_cast<std::uint32_t>(image.height);
    ihdr.bit_depth = static_cast<std::uint8_t>(image.depth);
    ihdr.color_type = image.channels == 1   ? SPNG_COLOR_TYPE_GRAYSCALE
                      : image.channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA
                                            : SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
    std::size_t size = 0;
    int error =
        spng_encode_image(ctx, image.pixels.data(), std::size_t(image.Stride()) * image.height,
                          SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    void* png = error ? nullptr : spng_get_png_buffer(ctx, &size, &error);
    std::free(png);
    spng_ctx_free(ctx);
    return error ? 0 : size;
}

// PNG's default level suits its row filter to the picture: rows that repeat (a picture scaled
// up, or drawn) are filtered against the row above and come out far smaller than filtered
// against the left neighbour only, rows unrelated to each other stay filtered against the left
// neighbour, and no picture comes out more than 1.15 times the size that gives.
TEST(Codecs, PngDefaultLevelFiltersAsThePictureSuits) {
    // each pixel of a noisy picture four times across and down
    auto scaledUp = [](std::int32_t channels, std::int32_t depth) {
        const Image small = testing::Noisy(64, 48, channels, depth, 12);
        Image image;
        Allocate(image, {Format::kPng, 256, 192, channels, depth}, {});
        const std::size_t pixel = std::size_t(channels) * depth / 8;
        for (std::int32_t y = 0; y < 192; ++y)
            for (std::int32_t x = 0; x < 256; ++x)
                std::memcpy(image.Row(y) + x * pixel, small.Row(y / 4) + x / 4 * pixel, pixel);
        return image;
    };
    // each row a random walk of its own
    auto unrelatedRows = [] {
        Image image;
        Allocate(image, {Format::kPng, 256, 192, 1, 8}, {});
        std::mt19937 rng(13);
        for (std::int32_t y = 0; y < 192; ++y) {
            int v = static_cast<int>(rng() % 256);
            for (std::int32_t x = 0; x < 256; ++x) {
                v = std::clamp(v + static_cast<int>(rng() % 5) - 2, 0, 255);
                image.Row(y)[x] = static_cast<std::uint8_t>(v);
            }
        }
        return image;
    };
    struct Case {
        const char* name;
        Image image;
        double most;  // of the size with rows filtered by their left neighbour
    };
    Case cases[] = {
        {"8-bit colour scaled up", scaledUp(3, 8), 0.8},
        {"16-bit colour + alpha scaled up", scaledUp(4, 16), 0.9},  // the noise weighs more
        {"unrelated rows", unrelatedRows(), 1.15},
        {"noise", testing::Noisy(256, 192, 3, 8, 14), 1.15},
        {"one row", testing::Noisy(256, 1, 3, 8, 15), 1.15},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes png = testing::Encoded(c.image, Format::kPng);
        const std::size_t left = LeftFilteredPngSize(c.image);
        ASSERT_GT(left, 0u);
        EXPECT_LE(double(png.size()), c.most * double(left)) << png.size() << " against " << left;
        EXPECT_EQ(Samples(Decode(png)), Samples(c.image));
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

    // Runs stored top down are refused: the format has them bottom up only, and its jumps
    // count rows upwards.
    Bytes topDown = bmp;
    testing::PutLe(topDown, 22, static_cast<std::uint32_t>(-3), 4);
    try {
        Decode(topDown);
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("top down"), std::string::npos) << e.what();
    }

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

// A noisy picture whose colour samples have `bits` significant bits (alpha fills the depth).
Image WithBits(std::int32_t channels, std::int32_t depth, std::int32_t bits, unsigned seed) {
    Image image = testing::Noisy(17, 5, channels, depth, seed);
    image.bits = bits;
    const std::size_t n = std::size_t(17) * 5 * channels;
    for (std::size_t i = 0; i < n; ++i)
        if (channels != 4 || i % 4 != 3) {
            const std::uint32_t v = SampleAt(image, i) >> (depth - bits);
            if (depth == 8)
                image.pixels.data()[i] = static_cast<std::uint8_t>(v);
            else
                Store16(image.pixels.data() + 2 * i, v);
        }
    return image;
}

// Significant bits below the depth: PNG (sBIT, the samples scaled up to the depth), PGM/PPM (a
// maximum of 2^bits - 1, the samples as they are) and TIFF (MaxSampleValue) keep them and give
// back the same samples; the formats that cannot say them get the range 0 to 2^bits - 1 mapped
// onto 0 to 255.
TEST(Codecs, SignificantBitsTravelWithTheSamples) {
    struct Form {
        std::int32_t channels, depth, bits;
    };
    for (Format format : kFormats)
        for (Form form : {Form{1, 16, 12}, Form{3, 16, 10}, Form{4, 16, 14}, Form{1, 16, 8},
                          Form{3, 16, 3}, Form{1, 8, 5}, Form{3, 8, 1}}) {
            if (format == Format::kPpm && form.channels == 4) continue;  // no alpha there
            SCOPED_TRACE(std::string(FormatName(format)) + " " +
                         FormName(form.channels, form.depth) + ", " + std::to_string(form.bits) +
                         " bits");
            Image in = WithBits(form.channels, form.depth, form.bits, 21);
            const Bytes file = testing::Encoded(in, format);
            const Image out = Decode(file);
            const bool kept =
                format == Format::kPng || format == Format::kPpm || format == Format::kTiff;
            // PGM/PPM store up to 8 significant bits in bytes
            const bool narrowed = format == Format::kPpm && form.bits <= 8 && form.depth == 16;
            const std::int32_t depth = kept && !narrowed ? form.depth : 8;
            ASSERT_EQ(out.depth, depth);
            EXPECT_EQ(out.bits, kept && form.bits < depth ? form.bits : 0);
            if (format == Format::kJpeg) continue;  // lossy
            const std::uint32_t span = (1u << form.bits) - 1;
            const int channels = FitFor(format, form.channels, form.depth).channels;
            for (std::size_t p = 0; p < 17 * 5; ++p)
                for (int c = 0; c < channels; ++c) {
                    const int from = form.channels == 1 ? 0 : c;
                    std::uint32_t v = SampleAt(in, p * form.channels + from);
                    if (c == 3 && form.depth > depth)
                        v = (v + 128) / 257;
                    else if (c != 3 && !kept)
                        v = (2 * v * 255 + span) / (2 * span);
                    ASSERT_EQ(SampleAt(out, p * channels + c), v)
                        << "pixel " << p << " channel " << c;
                }
        }
}

// What the files hold: a PNG's samples scaled up to the depth, whose top bits are the
// picture's, a PPM's maximum; and PNG's written by others, scaled up either way, read back.
TEST(Codecs, SignificantBitsAsStored) {
    Image in = WithBits(1, 16, 12, 22);
    Store16(in.pixels.data(), 4095);
    const Bytes png = testing::Encoded(in, Format::kPng);
    {
        spng_ctx* ctx = spng_ctx_new(0);
        spng_set_png_buffer(ctx, png.data(), png.size());
        spng_sbit sbit{};
        ASSERT_EQ(spng_get_sbit(ctx, &sbit), 0);
        EXPECT_EQ(sbit.grayscale_bits, 12);
        std::vector<std::uint16_t> stored(17 * 5);
        ASSERT_EQ(spng_decode_image(ctx, stored.data(), stored.size() * 2, SPNG_FMT_PNG, 0), 0);
        spng_ctx_free(ctx);
        EXPECT_EQ(stored[0], 65535);  // the top of the range fills the depth
        for (std::size_t i = 0; i < stored.size(); ++i)
            ASSERT_EQ(stored[i] >> 4, SampleAt(in, i)) << i;
    }
    // written by another program: 12 bits repeated below themselves, and multiplied up
    for (bool repeated : {true, false}) {
        Image wide = testing::Noisy(17, 5, 1, 16, 23);
        std::vector<std::uint32_t> original(17 * 5);
        for (std::size_t i = 0; i < original.size(); ++i) {
            const std::uint32_t v = SampleAt(in, i);
            original[i] = v;
            Store16(wide.pixels.data() + 2 * i,
                    repeated ? v << 4 | v >> 8 : (v * 65535 + 2047) / 4095);
        }
        spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
        spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
        spng_ihdr ihdr{17, 5, 16, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0};
        spng_set_ihdr(ctx, &ihdr);
        spng_sbit sbit{12, 0, 0, 0, 0};
        spng_set_sbit(ctx, &sbit);
        int error = spng_encode_image(ctx, wide.pixels.data(), 17 * 5 * 2, SPNG_FMT_PNG,
                                      SPNG_ENCODE_FINALIZE);
        std::size_t size = 0;
        auto* bytes = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
        spng_ctx_free(ctx);
        ASSERT_TRUE(bytes);
        const Image out = Decode(Bytes(bytes, bytes + size));
        std::free(bytes);
        EXPECT_EQ(out.bits, 12);
        for (std::size_t i = 0; i < original.size(); ++i) ASSERT_EQ(SampleAt(out, i), original[i]);
    }

    const Bytes ppm = testing::Encoded(in, Format::kPpm);
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + 13), "P5\n17 5\n4095\n");
    // samples beyond the significant bits are written as their top, as a PPM must
    Store16(in.pixels.data(), 65535);
    EXPECT_EQ(SampleAt(Decode(testing::Encoded(in, Format::kPpm)), 0), 4095u);
    // a maximum of another kind still scales the samples to the depth
    const std::string pgm = "P5\n1 1\n1000\n";
    Bytes other(pgm.begin(), pgm.end());
    other.insert(other.end(), {0x01, 0xF4});  // 500
    const Image scaled = Decode(other);
    EXPECT_EQ(scaled.bits, 0);
    EXPECT_EQ(SampleAt(scaled, 0), 32768u);
}

// A noisy picture of signed or floating-point samples: int16 around -2000 to 4000, floats
// around -0.25 to 1.25 with NaN and infinities; a float alpha from 0 to 1.
Image TypedNoisy(std::int32_t channels, std::int32_t depth, SampleFormat type, unsigned seed) {
    Image image;
    Header h{Format::kTiff, 23, 7, channels, depth};
    h.sampleFormat = type;
    Allocate(image, h, {});
    std::mt19937 rng(seed);
    const std::size_t n = std::size_t(23) * 7 * channels;
    for (std::size_t i = 0; i < n; ++i) {
        const bool alpha = channels == 4 && i % 4 == 3;
        const double u = double(rng() % 100001) / 100000;  // 0 to 1
        double v = alpha ? u : type == SampleFormat::kSigned ? -2000 + 6000 * u : -0.25 + 1.5 * u;
        if (type == SampleFormat::kFloat && !alpha && i % 37 == 5)
            v = i % 3 ? std::numeric_limits<double>::quiet_NaN()
                      : (i % 2 ? 1 : -1) * std::numeric_limits<double>::infinity();
        std::uint8_t* at = image.pixels.data() + i * (depth / 8);
        if (type == SampleFormat::kSigned) {
            const auto s = static_cast<std::int16_t>(std::lround(v));
            std::memcpy(at, &s, 2);
        } else if (depth == 32) {
            const auto f = static_cast<float>(v);
            std::memcpy(at, &f, 4);
        } else {
            std::memcpy(at, &v, 8);
        }
    }
    return image;
}

double TypedAt(const Image& image, std::size_t i) {
    const std::uint8_t* at = image.pixels.data() + i * (image.depth / 8);
    if (image.sampleFormat == SampleFormat::kSigned) {
        std::int16_t v;
        std::memcpy(&v, at, 2);
        return v;
    }
    if (image.depth == 32) {
        float v;
        std::memcpy(&v, at, 4);
        return v;
    }
    double v;
    std::memcpy(&v, at, 8);
    return v;
}

// The picture as a tiled TIFF of 16 x 16 tiles, written by libtiff directly.
Bytes TiledTiff(const Image& image) {
    std::FILE* file = std::tmpfile();
    TIFF* tif = TIFFFdOpen(dup(fileno(file)), "tiled.tif", "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.channels);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.depth);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                 image.sampleFormat == SampleFormat::kFloat    ? SAMPLEFORMAT_IEEEFP
                 : image.sampleFormat == SampleFormat::kSigned ? SAMPLEFORMAT_INT
                                                               : SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 image.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (image.channels == 4) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    const std::size_t pixel = std::size_t(image.channels) * (image.depth / 8);
    Bytes tile(16 * 16 * pixel);
    for (std::int32_t y0 = 0; y0 < image.height; y0 += 16)
        for (std::int32_t x0 = 0; x0 < image.width; x0 += 16) {
            std::fill(tile.begin(), tile.end(), 0);
            for (std::int32_t y = y0; y < std::min(y0 + 16, image.height); ++y)
                std::memcpy(&tile[std::size_t(y - y0) * 16 * pixel], image.Row(y) + x0 * pixel,
                            std::min(16, image.width - x0) * pixel);
            TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0);
        }
    TIFFClose(tif);
    std::rewind(file);
    Bytes bytes = ReadAll(file);
    std::fclose(file);
    return bytes;
}

// Signed and floating-point samples: TIFF keeps them bit for bit, in strips and in tiles; the
// other formats get their range (the type's, or one given) mapped onto unsigned samples, 16
// bits where the format holds them, with NaN at the bottom and infinities clamped.
TEST(Codecs, SampleTypesInEveryFormat) {
    struct Form {
        std::int32_t channels, depth;
        SampleFormat type;
        std::optional<SampleRange> range;
    };
    const Form forms[] = {
        {1, 16, SampleFormat::kSigned, {}},
        {3, 16, SampleFormat::kSigned, SampleRange{-1024, 3071}},
        {1, 32, SampleFormat::kFloat, {}},
        {4, 32, SampleFormat::kFloat, {}},
        {3, 64, SampleFormat::kFloat, SampleRange{-0.25, 1.25}},
    };
    for (Format format : kFormats)
        for (const Form& form : forms) {
            SCOPED_TRACE(std::string(FormatName(format)) + " " +
                         FormName(form.channels, form.depth, form.type));
            Image in = TypedNoisy(form.channels, form.depth, form.type, 31);
            in.range = form.range;
            const Fit fit = FitFor(format, in);
            const Bytes file = testing::Encoded(in, format);
            const Image out = Decode(file);
            ASSERT_EQ(out.depth, fit.depth);
            ASSERT_EQ(out.sampleFormat, fit.sampleFormat);
            ASSERT_EQ(out.channels, fit.channels);
            const std::size_t n = std::size_t(23) * 7;
            if (format == Format::kTiff) {
                EXPECT_TRUE(fit.lost.empty());
                EXPECT_EQ(Samples(out), Samples(in));
                EXPECT_EQ(Samples(Decode(TiledTiff(in))), Samples(in));
                continue;
            }
            EXPECT_EQ(fit.sampleFormat, SampleFormat::kUnsigned);
            EXPECT_EQ(fit.depth, format == Format::kPng || format == Format::kPpm ? 16 : 8);
            EXPECT_NE(
                fit.lost.find(form.type == SampleFormat::kFloat ? "floating-point" : "signed"),
                std::string::npos);
            const SampleRange r = in.Range();
            const double top = (1u << fit.depth) - 1;
            EXPECT_EQ(fit.mapped.empty(), false);
            if (format == Format::kJpeg) continue;  // lossy
            for (std::size_t p = 0; p < n; ++p)
                for (int c = 0; c < fit.channels; ++c) {
                    const int from = form.channels == 1 ? 0 : c;
                    const double v = TypedAt(in, p * form.channels + from);
                    const bool alpha = c == 3;
                    const SampleRange from_ = alpha ? SampleRange{0, 1} : r;
                    const double t = v != v ? 0
                                            : (std::clamp(v, from_.lo, from_.hi) - from_.lo) /
                                                  (from_.hi - from_.lo) * top;
                    // whole numbers tie upwards; doubles round as they come
                    ASSERT_NEAR(SampleAt(out, p * fit.channels + c), std::floor(t + 0.5), 1e-9)
                        << "pixel " << p << " channel " << c << " of " << v;
                }
        }
}

// Sample types the reader does not take are refused naming them, before any pixel memory.
TEST(Codecs, OtherTiffSampleTypesAreNamed) {
    struct Case {
        std::uint16_t format, bits;
        const char* words;
    };
    for (const Case c : {Case{SAMPLEFORMAT_INT, 32, "32-bit signed samples are not read"},
                         Case{SAMPLEFORMAT_IEEEFP, 16, "16-bit floating-point samples"},
                         Case{SAMPLEFORMAT_COMPLEXIEEEFP, 64, "complex"}}) {
        std::FILE* file = std::tmpfile();
        TIFF* tif = TIFFFdOpen(dup(fileno(file)), "other.tif", "w");
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 3);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.format);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        const Bytes row(3 * c.bits / 8, 0);
        for (std::uint32_t y = 0; y < 2; ++y) TIFFWriteScanline(tif, (void*)row.data(), y, 0);
        TIFFClose(tif);
        std::rewind(file);
        const Bytes bytes = ReadAll(file);
        std::fclose(file);
        Image image;
        Witness witness;
        EXPECT_NE(Outcome(bytes, image, witness.check()).find(c.words), std::string::npos)
            << Outcome(bytes, image);
        EXPECT_FALSE(witness.reached);
    }
}

// The sentence for a picture a format cannot hold: the type lost, the form written and, where
// it is not the plain 16 bits to 8, the range mapped.
TEST(Codecs, LossNotesNameTheMapping) {
    Image grey16 = testing::Noisy(3, 2, 1, 16, 1);
    Image float32 = TypedNoisy(3, 32, SampleFormat::kFloat, 2);
    Image ct = TypedNoisy(1, 16, SampleFormat::kSigned, 3);
    ct.range = SampleRange{-1024, 3071};
    struct Case {
        Image* image;
        std::int32_t bits;
        Format format;
        const char* note;
    };
    const Case cases[] = {
        {&grey16, 0, Format::kJpeg, "JPEG cannot hold 16-bit samples; written as 8-bit grey"},
        {&grey16, 12, Format::kBmp,
         "BMP cannot hold 16-bit samples; written as 8-bit grey, 0 to 4095 mapped onto 0 to 255"},
        {&grey16, 12, Format::kPng, ""},
        {&float32, 0, Format::kPng,
         "PNG cannot hold 32-bit floating-point samples; written as 16-bit colour, 0 to 1 mapped "
         "onto 0 to 65535"},
        {&float32, 0, Format::kTiff, ""},
        {&ct, 0, Format::kPpm,
         "PPM cannot hold signed 16-bit samples; written as 16-bit grey, -1024 to 3071 mapped "
         "onto 0 to 65535"},
    };
    for (const Case& c : cases) {
        c.image->bits = c.bits;
        EXPECT_EQ(LossNote(c.format, *c.image), c.note);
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

// A TIFF of colour + alpha as other programs write them through libtiff: tiled or in strips,
// planes interleaved or apart, alpha associated (the colours multiplied by it, rounded) or not,
// deflated, with an orientation.
struct TiffLayout {
    bool tiled, separate, associated;
    std::uint16_t orientation;
};

Bytes TiffWithAlpha(const Image& image, const TiffLayout& layout) {
    const std::uint32_t max = (1u << image.depth) - 1, w = image.width, h = image.height;
    auto sample = [&](std::uint32_t x, std::uint32_t y, int c) -> std::uint32_t {
        if (x >= w || y >= h) return 0;
        const std::uint32_t v = SampleAt(image, (std::size_t(y) * w + x) * 4 + c);
        if (!layout.associated || c == 3) return v;
        return (v * std::uint64_t(SampleAt(image, (std::size_t(y) * w + x) * 4 + 3)) + max / 2) /
               max;
    };
    std::FILE* file = std::tmpfile();
    TIFF* tif = TIFFFdOpen(dup(fileno(file)), "alpha.tif", "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.depth);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                 layout.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    const std::uint16_t extra[] = {
        std::uint16_t(layout.associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA)};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, layout.orientation);
    const std::uint32_t side = 16, pieceW = layout.tiled ? side : w;
    const std::uint32_t pieceH = layout.tiled ? side : 4;
    if (layout.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, pieceH);
    }
    const int planes = layout.separate ? 4 : 1, perPixel = layout.separate ? 1 : 4;
    Bytes piece(std::size_t(pieceW) * pieceH * perPixel * (image.depth / 8));
    for (int plane = 0; plane < planes; ++plane)
        for (std::uint32_t y0 = 0; y0 < h; y0 += pieceH)
            for (std::uint32_t x0 = 0; x0 < w; x0 += pieceW) {
                for (std::uint32_t i = 0; i < pieceW * pieceH * perPixel; ++i) {
                    const std::uint32_t x = x0 + i / perPixel % pieceW;
                    const std::uint32_t y = y0 + i / perPixel / pieceW;
                    const std::uint32_t v = sample(x, y, layout.separate ? plane : i % 4);
                    if (image.depth == 8)
                        piece[i] = static_cast<std::uint8_t>(v);
                    else
                        Store16(&piece[2 * i], v);
                }
                if (layout.tiled)
                    TIFFWriteTile(tif, piece.data(), x0, y0, 0, std::uint16_t(plane));
                else
                    TIFFWriteEncodedStrip(
                        tif, TIFFComputeStrip(tif, y0, std::uint16_t(plane)), piece.data(),
                        tmsize_t(std::min(pieceH, h - y0)) * pieceW * perPixel * (image.depth / 8));
            }
    TIFFClose(tif);
    std::rewind(file);
    Bytes bytes = ReadAll(file);
    std::fclose(file);
    return bytes;
}

// Colours come back as they were before any multiplication by alpha, in the depth the file has
// wherever the reader takes the samples as they are (interleaved planes, strips or tiles):
// exactly when the file holds them so, else to the precision the multiplied ones leave.
TEST(Codecs, TiffAlphaIsUnassociated) {
    struct Case {
        TiffLayout layout;
        std::int32_t depth, readDepth;
    };
    const Case cases[] = {
        {{true, false, false, ORIENTATION_TOPLEFT}, 8, 8},
        {{true, false, false, ORIENTATION_TOPLEFT}, 16, 16},
        {{true, false, true, ORIENTATION_BOTRIGHT}, 8, 8},
        {{false, false, true, ORIENTATION_TOPLEFT}, 8, 8},
        {{false, false, true, ORIENTATION_TOPLEFT}, 16, 16},
        {{false, true, false, ORIENTATION_TOPLEFT}, 8, 8},  // through libtiff's conversion
        {{true, true, true, ORIENTATION_TOPLEFT}, 16, 8},   // the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout.tiled ? "tiled" : "strips") +
                     (c.layout.separate ? " separate" : " interleaved") +
                     (c.layout.associated ? " associated " : " unassociated ") +
                     std::to_string(c.depth) + " orientation " +
                     std::to_string(c.layout.orientation));
        const Image in = testing::Noisy(37, 21, 4, c.depth, 21);
        const Image out = Decode(TiffWithAlpha(in, c.layout));
        ASSERT_EQ(out.width, 37);
        ASSERT_EQ(out.height, 21);
        ASSERT_EQ(out.channels, 4);
        ASSERT_EQ(out.depth, c.readDepth);
        const bool exact = !c.layout.associated && !c.layout.separate;
        const std::uint32_t max = (1u << c.readDepth) - 1;
        int far = 0;
        for (std::int32_t y = 0; y < 21; ++y)
            for (std::int32_t x = 0; x < 37; ++x) {
                const bool turned = c.layout.orientation == ORIENTATION_BOTRIGHT;
                const std::size_t from =
                    std::size_t(turned ? 20 - y : y) * 37 + (turned ? 36 - x : x);
                auto expected = [&](int ch) {
                    const std::uint32_t v = SampleAt(in, from * 4 + ch);
                    return c.readDepth < c.depth ? (v + 128) / 257 : v;
                };
                const std::size_t at = (std::size_t(y) * 37 + x) * 4;
                const std::uint32_t alpha = SampleAt(out, at + 3);
                EXPECT_NEAR(alpha, expected(3), exact ? 0 : 1) << x << "," << y;
                for (int ch = 0; ch < 3 && (exact || alpha > 0); ++ch) {
                    const double error = std::abs(double(SampleAt(out, at + ch)) - expected(ch));
                    // the multiplied colour kept one level in max / alpha
                    if (error > (exact ? 0 : double(max) / alpha + 2)) ++far;
                }
            }
        EXPECT_EQ(far, 0);
    }
}

// JPEG's markers hold EXIF data of up to 65527 bytes and ICC profiles of up to 255 x 65519: more
// is left out of the file and said, never cut or wrapped.
TEST(Codecs, MetadataAJpegCannotHoldIsNoted) {
    constexpr std::size_t kExif = 65533 - 6, kIcc = 255 * 65519;
    struct Case {
        std::size_t exif, icc;
    };
    for (const Case& c : {Case{kExif, 1000}, Case{kExif + 1, 1000}, Case{100, kIcc},
                          Case{100, kIcc + 1}, Case{kExif + 1, kIcc + 1}}) {
        SCOPED_TRACE(std::to_string(c.exif) + " bytes of EXIF data, " + std::to_string(c.icc) +
                     " of ICC profile");
        Image in = testing::Noisy(8, 8, 3, 8, 4);
        in.exif = testing::ExifWithOrientation(1);
        in.exif.resize(c.exif, 'e');
        in.icc.resize(c.icc);
        for (std::size_t i = 0; i < c.icc; ++i) in.icc[i] = static_cast<std::uint8_t>(i * 13);
        std::FILE* file = std::tmpfile();
        const Notes notes = Write(file, Format::kJpeg, in);
        std::rewind(file);
        const Bytes jpeg = ReadAll(file);
        std::fclose(file);
        const Image out = Decode(jpeg);
        Notes expected;
        if (c.exif > kExif) {
            expected.push_back(
                "the EXIF data of " + std::to_string(c.exif) +
                " bytes does not fit in a JPEG file (65527 at most) and was left out");
            EXPECT_TRUE(out.exif.empty());
        } else {
            EXPECT_EQ(out.exif, in.exif);
        }
        if (c.icc > kIcc) {
            expected.push_back("the ICC profile of " + std::to_string(c.icc) +
                               " bytes does not fit in a JPEG file (16707345 at most) and was "
                               "left out");
            EXPECT_TRUE(out.icc.empty());
        } else {
            EXPECT_TRUE(out.icc == in.icc);
        }
        EXPECT_EQ(notes, expected);
    }
}

// A WebP file is read as far as its RIFF chunk goes, and the bytes it keeps while decoding are
// counted with the picture's before they are read: a file of 64 GB (a hole past the picture)
// takes as little as the picture.
TEST(Codecs, WebpIsReadAsFarAsItsChunk) {
    Image in = testing::Noisy(40, 30, 4, 8, 3);
    const Bytes webp = testing::Encoded(in, Format::kWebp);
    char name[] = "/tmp/histeq-webp-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    struct Removed {
        const char* name;
        ~Removed() { unlink(name); }
    } removed{name};
    const bool made = write(fd, webp.data(), webp.size()) == ssize_t(webp.size()) &&
                      ftruncate(fd, off_t{1} << 36) == 0;
    close(fd);
    ASSERT_TRUE(made);
    Image out;
    std::uint64_t work = 0;
    try {
        ReadFile(name, out, [&](const Header& h) {
            work = h.workBytes;
            throw Error("counted");
        });
    } catch (const Error&) {
    }
    // unless both hold, the whole file would be read
    ASSERT_GE(work, webp.size());
    ASSERT_LT(work, webp.size() + 4096);
    ASSERT_NO_THROW(ReadFile(name, out));
    EXPECT_TRUE(Samples(out) == Samples(in));
}

// Rows written in chunks of any height make a tiled BigTIFF that the whole-picture reader and the
// band reader, in bands of any height, give back as they were, with the ICC profile and the
// EXIF directories; rows beyond the picture and a picture finished short are refused.
TEST(Codecs, TiffBandsRoundTrip) {
    char name[] = "/tmp/histeq-bands-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        std::int32_t width, height, channels, depth;
        std::vector<std::int32_t> chunks;  // rows given at a time, the last one repeated
        std::int32_t bandRows;
    };
    const Case cases[] = {
        {300, 513, 1, 8, {1, 255, 300}, 7},
        {257, 256, 3, 16, {256}, 256},
        {31, 600, 4, 8, {600}, 1},
        {5, 40, 4, 16, {3}, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FormName(c.channels, c.depth));
        Image in = testing::Noisy(c.width, c.height, c.channels, c.depth, 21);
        in.icc.assign(300, 7);
        in.exif = testing::ExifWithCamera(1, EXIF_BYTE_ORDER_INTEL);
        const Header picture{Format::kTiff, c.width, c.height, c.channels, c.depth};
        WriteFileWith(name, [&](std::FILE* file) {
            TiffTileWriter writer(file, picture, in.icc, in.exif);
            std::size_t k = 0;
            for (std::int32_t y = 0; y < c.height;) {
                const std::int32_t rows =
                    std::min(c.chunks[std::min(k++, c.chunks.size() - 1)], c.height - y);
                writer.Write(in.Row(y), rows);
                y += rows;
            }
            EXPECT_THROW(writer.Write(in.Row(0), 1), Error);
            writer.Finish();
        });
        Image whole;
        ASSERT_NO_THROW(ReadFile(name, whole));
        const std::size_t bytes = std::size_t(in.Stride()) * in.height;
        EXPECT_EQ(std::memcmp(whole.pixels.data(), in.pixels.data(), bytes), 0);
        EXPECT_EQ(whole.icc, in.icc);
        EXPECT_EQ(testing::ExifFields(whole.exif), testing::ExifFields(in.exif));
        // the EXIF data is written in directories of its own
        TIFF* tif = TIFFOpen(name, "r");
        ASSERT_TRUE(tif);
        std::uint64_t exifAt = 0, gpsAt = 0;
        EXPECT_TRUE(TIFFIsBigTIFF(tif) && TIFFIsTiled(tif));
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_EXIFIFD, &exifAt) && exifAt);
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_GPSIFD, &gpsAt) && gpsAt);
        TIFFClose(tif);

        TiffBandReader reader(name);
        EXPECT_EQ(std::tie(reader.header().width, reader.header().height, reader.header().channels,
                           reader.header().depth),
                  std::tie(c.width, c.height, c.channels, c.depth));
        EXPECT_EQ(reader.icc(), in.icc);
        EXPECT_EQ(testing::ExifFields(reader.exif()), testing::ExifFields(in.exif));
        Bytes band(std::size_t(in.Stride()) * c.bandRows);
        for (std::int32_t y = 0; y < c.height; y += c.bandRows) {
            const std::int32_t rows = std::min(c.bandRows, c.height - y);
            reader.Read(y, y + rows, band.data());
            ASSERT_EQ(std::memcmp(band.data(), in.Row(y), std::size_t(in.Stride()) * rows), 0)
                << "rows from " << y;
        }
        EXPECT_THROW(reader.Read(c.height - 1, c.height + 1, band.data()), Error);
    }
    // a picture finished before its last rows fails, and the file is not replaced
    const Bytes before = testing::ReadBytes(name);
    Image in = testing::Noisy(20, 300, 1, 8, 22);
    EXPECT_THROW(
        WriteFileWith(name,
                      [&](std::FILE* file) {
                          TiffTileWriter writer(file, {Format::kTiff, 20, 300, 1, 8}, {}, {});
                          writer.Write(in.Row(0), 299);
                          writer.Finish();
                      }),
        Error);
    EXPECT_EQ(testing::ReadBytes(name), before);
    unlink(name);
}

// Files written in place through a temporary file, checked in a folder of their own.
class AtomicWrite : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        char name[] = "/tmp/histeq-write-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Every entry below the folder, links not followed, as sorted relative paths.
    std::vector<std::string> Files() const {
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            files.push_back(e.path().lexically_relative(dir).string());
        std::sort(files.begin(), files.end());
        return files;
    }

    mode_t Mode(const std::string& name) const {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0 ? st.st_mode : 0;
    }
};

// An encoder that fails half-way (JPEG holds at most 65,500 columns) and a rename that fails (a
// folder in the way): the file that was there keeps its bytes, and nothing is left beside it.
TEST_F(AtomicWrite, FailuresLeaveTheOldFileAndNoTemporary) {
    const std::string previous = "the previous result";
    ASSERT_TRUE(testing::WriteFile(path("old.jpg"), previous));
    ASSERT_EQ(mkdir(path("folder.png").c_str(), 0755), 0);
    ASSERT_TRUE(testing::WriteFile(path("folder.png/inside"), previous));
    const std::vector<std::string> before = Files();
    Image wide = testing::Noisy(65536, 1, 3, 8, 7);
    EXPECT_THROW(WriteFile(path("old.jpg"), wide), Error);
    Image small = testing::Noisy(5, 4, 3, 8, 7);
    EXPECT_THROW(WriteFile(path("folder.png"), small), Error);
    EXPECT_EQ(testing::ReadBytes(path("old.jpg")), Bytes(previous.begin(), previous.end()));
    EXPECT_EQ(Files(), before);
}

// A new file's mode is what the umask of the moment leaves of 0666; a replaced file keeps its
// mode, less set-user-ID and set-group-ID.
TEST_F(AtomicWrite, ModesOfNewAndReplacedFiles) {
    struct Case {
        const char* name;
        mode_t umask;
        mode_t before;  // 0: no file before
        mode_t after;
    };
    const Case cases[] = {
        {"new-022.png", 022, 0, 0644},      {"new-077.png", 077, 0, 0600},
        {"new-002.png", 002, 0, 0664},      {"kept.png", 022, 0640, 0640},
        {"read-only.png", 077, 0444, 0444}, {"setuid.png", 022, 04755, 0755},
        {"setgid.png", 022, 02750, 0750},   {"sticky.png", 022, 01644, 0644},
    };
    const mode_t original = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            ASSERT_TRUE(testing::WriteFile(path(c.name), std::string("old")));
            ASSERT_EQ(chmod(path(c.name).c_str(), c.before), 0);
        }
        umask(c.umask);
        Image image = testing::Noisy(5, 4, 3, 8, 1);
        EXPECT_NO_THROW(WriteFile(path(c.name), image));
        EXPECT_EQ(Mode(c.name) & 07777, c.after) << std::oct << (Mode(c.name) & 07777);
    }
    umask(original);
}

// A symbolic link at the destination stays, and the file it names (through other links,
// relative or absolute, existing or not yet) is written; a loop of links is refused.
TEST_F(AtomicWrite, SymbolicLinksAreKept) {
    ASSERT_EQ(mkdir(path("in").c_str(), 0755), 0);
    ASSERT_TRUE(testing::WriteFile(path("in/target.png"), std::string("old")));
    struct Link {
        const char *name, *target, *written;
    };
    const Link links[] = {{"link.png", "in/target.png", "in/target.png"},
                          {"chain.png", "link.png", "in/target.png"},
                          {"dangling.png", "in/new.png", "in/new.png"},
                          {"absolute.png", "", "in/absolute.png"},
                          {"in/up.png", "../up-target.png", "up-target.png"}};
    for (const Link& l : links) {
        SCOPED_TRACE(l.name);
        const std::string target = *l.target ? l.target : path(l.written);
        ASSERT_EQ(symlink(target.c_str(), path(l.name).c_str()), 0);
        Image image = testing::Noisy(5, 4, 3, 8, static_cast<unsigned>(std::strlen(l.name)));
        ASSERT_NO_THROW(WriteFile(path(l.name), image));
        EXPECT_TRUE(S_ISLNK(Mode(l.name)));
        EXPECT_EQ(std::filesystem::read_symlink(path(l.name)).string(), target);
        Image written;
        ASSERT_NO_THROW(ReadFile(path(l.written), written));
        EXPECT_TRUE(Samples(written) == Samples(image));
    }
    EXPECT_EQ(Files(), (std::vector<std::string>{"absolute.png", "chain.png", "dangling.png", "in",
                                                 "in/absolute.png", "in/new.png", "in/target.png",
                                                 "in/up.png", "link.png", "up-target.png"}));

    ASSERT_EQ(symlink("loop-b.png", path("loop-a.png").c_str()), 0);
    ASSERT_EQ(symlink("loop-a.png", path("loop-b.png").c_str()), 0);
    Image image = testing::Noisy(5, 4, 3, 8, 1);
    EXPECT_THROW(WriteFile(path("loop-a.png"), image), Error);
}

// Names as long as the file system takes (255 bytes) are written: the temporary file's name is
// cut to the same limit.
TEST_F(AtomicWrite, LongNames) {
    for (std::size_t length : {5, 16, 254, 255}) {
        const std::string name = std::string(length - 4, 'n') + ".png";
        Image image = testing::Noisy(5, 4, 3, 8, static_cast<unsigned>(length));
        ASSERT_NO_THROW(WriteFile(path(name), image)) << length;
        Image written;
        ReadFile(path(name), written);
        EXPECT_TRUE(Samples(written) == Samples(image)) << length;
    }
    EXPECT_EQ(Files().size(), 4u);
}

// The file's bytes reach the disk before the rename that puts it in place, and the rename
// before the call returns.
TEST_F(AtomicWrite, SyncedBeforeTheRenameAndAfter) {
    Image image = testing::Noisy(5, 4, 3, 8, 1);
    std::vector<std::string> log;
    diskLog = &log;
    WriteFile(path("synced.png"), image);
    diskLog = nullptr;
    ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
    const std::string temporary = log[0].substr(6);
    EXPECT_TRUE(log[0].starts_with("fsync " + path(".synced.png."))) << log[0];
    EXPECT_EQ(log[1], "rename " + temporary + " " + path("synced.png"));
    EXPECT_EQ(log[2], "fsync " + dir);
}

// Sizes beyond what the reader's rows hold are refused by their size before anything else:
// libtiff's conversion (tiles) would be given the real width for a buffer sized from a clamped
// one.
TEST(Codecs, TiffSizesBeyondTheReadersAreRefusedFirst) {
    Image image;
    Witness witness;
    const std::string outcome =
        Outcome(testing::TiledTiffClaiming(3000000000u, 1), image, witness.check());
    EXPECT_NE(outcome.find("3000000000 x 1 pixels is too large"), std::string::npos) << outcome;
    EXPECT_FALSE(witness.reached);
    EXPECT_EQ(image.pixels.capacity(), 0u);
}

// The figure of available memory for the test's scope, in place of the system's.
class GivenMemory {
  public:
    explicit GivenMemory(std::uint64_t bytes) { SetAvailableMemoryForTesting(bytes); }
    ~GivenMemory() { SetAvailableMemoryForTesting(0); }
};

constexpr std::uint64_t kSixtyFourMb = std::uint64_t{64} << 20;

// A picture needs its bytes (3 to 8 per pixel here) and the decoder's memory, not its pixel
// count: sizes whose pixels fit but whose bytes, or bytes and working memory, do not are refused
// before allocating, an exact fit is admitted, and memory the image holds is not counted again.
TEST(Codecs, AdmissionCountsBytesAndWorkingMemory) {
    const GivenMemory memory(kSixtyFourMb);
    constexpr std::int32_t kWidth = 1024;
    for (const auto& [channels, depth] :
         {std::pair{3, 8}, {4, 8}, {3, 16}, {4, 16}, {1, 32}, {4, 32}, {3, 64}}) {
        const std::uint64_t row = std::uint64_t(kWidth) * channels * depth / 8;
        const auto rows = static_cast<std::int32_t>(kSixtyFourMb / row);
        const std::uint64_t rest = kSixtyFourMb - rows * row;  // less than a row
        struct Case {
            std::int32_t height;
            std::uint64_t work;
            bool admitted;
        };
        for (const Case c :
             {Case{rows + 1, 0, false}, Case{rows, rest + 1, false}, Case{rows, rest, true}}) {
            SCOPED_TRACE(FormName(channels, depth) + ", " + std::to_string(c.height) + " rows, " +
                         std::to_string(c.work) + " bytes of work");
            const Header h{Format::kPng, kWidth, c.height, channels, depth, c.work};
            ASSERT_LT(std::uint64_t(kWidth) * c.height, kSixtyFourMb / 2);
            Image image;
            try {
                Allocate(image, h, {});
                EXPECT_TRUE(c.admitted);
                EXPECT_GE(image.pixels.capacity(), h.Bytes());
                // once the decode is over, the next picture of the size needs only its work
                image.reservation.Release();
                Allocate(image, h, {});
            } catch (const Error& e) {
                EXPECT_FALSE(c.admitted) << e.what();
                EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
                EXPECT_EQ(image.pixels.capacity(), 0u);
            }
        }
    }
}

// One budget for the whole process: memory promised to a decode under way is not promised
// again, to a picture or to another thread, until it is given back.
TEST(Codecs, DecodesAtOnceShareOneBudget) {
    const GivenMemory memory(kSixtyFourMb);
    const Header exactFit{Format::kPng, 1024, 16384, 4, 8};
    {
        Reservation other;
        std::uint64_t available = 0;
        ASSERT_TRUE(other.Take(1 << 20, available));
        EXPECT_EQ(available, kSixtyFourMb);
        Image image;
        EXPECT_THROW(Allocate(image, exactFit, {}), Error);
        EXPECT_EQ(image.pixels.capacity(), 0u);
        other.Release();
        EXPECT_NO_THROW(Allocate(image, exactFit, {}));
    }
    // two threads each asking for 40 MB before either gives its part back
    std::latch bothAsked(2);
    std::atomic<int> granted{0};
    auto decode = [&] {
        Reservation r;
        std::uint64_t available = 0;
        granted += r.Take(40 << 20, available);
        bothAsked.arrive_and_wait();
    };
    { std::jthread first(decode), second(decode); }
    EXPECT_EQ(granted, 1);
}

// The figure is the least of MemAvailable and what the cgroup's limits leave on every level up
// to where its hierarchy is mounted (page cache it can drop counted as free), under cgroup v2
// and v1, wherever the mount starts.
TEST(Codecs, AvailableMemoryHonoursTheCgroupLimits) {
    char name[] = "/tmp/histeq-cgroup-XXXXXX";
    ASSERT_TRUE(mkdtemp(name));
    const std::string root = name;
    const std::string v2Mount =
        "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
    const std::string v1Mounts =
        "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
        "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    struct Case {
        std::string what, meminfo, cgroup, mountinfo;
        std::vector<std::pair<std::string, std::string>> files;
        std::uint64_t expected;
    };
    const std::string plenty = "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\n";
    const Case cases[] = {
        {"no cgroup", plenty, "", "", {}, 8000000ull * 1024},
        {"v2, the parent's limit",
         plenty,
         "0::/box/job\n",
         v2Mount,
         {{"sys/fs/cgroup/box/memory.max", "3000000000\n"},
          {"sys/fs/cgroup/box/memory.current", "1000000000\n"},
          {"sys/fs/cgroup/box/memory.stat",
           "anon 600000000\nactive_file 100000000\n"
           "inactive_file 300000000\n"},
          {"sys/fs/cgroup/box/job/memory.max", "max\n"},
          {"sys/fs/cgroup/box/job/memory.current", "900000000\n"}},
         2300000000},
        {"v2, its own limit",
         plenty,
         "0::/box/job\n",
         v2Mount,
         {{"sys/fs/cgroup/box/memory.max", "3000000000\n"},
          {"sys/fs/cgroup/box/memory.current", "1000000000\n"},
          {"sys/fs/cgroup/box/job/memory.max", "1500000000\n"},
          {"sys/fs/cgroup/box/job/memory.current", "800000000\n"}},
         700000000},
        {"v2, MemAvailable lower",
         "MemAvailable: 500000 kB\n",
         "0::/box/job\n",
         v2Mount,
         {{"sys/fs/cgroup/box/job/memory.max", "1500000000\n"}},
         500000ull * 1024},
        {"v2, mounted from the process's own group",
         plenty,
         "0::/docker/abc\n",
         "30 24 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/memory.max", "1000000000\n"},
          {"sys/fs/cgroup/memory.current", "100000000\n"}},
         900000000},
        {"v1",
         plenty,
         "4:memory:/process_api/x\n0::/\n",
         v1Mounts,
         {{"sys/fs/cgroup/memory/process_api/x/memory.limit_in_bytes", "2000000000\n"},
          {"sys/fs/cgroup/memory/process_api/x/memory.usage_in_bytes", "500000000\n"},
          {"sys/fs/cgroup/memory/process_api/x/memory.stat",
           "cache 5\nhierarchical_memory_limit 1500000000\ninactive_file 7\n"
           "total_inactive_file 100000000\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         1100000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root + "/proc/self");
        testing::WriteFile(root + "/proc/meminfo", c.meminfo);
        testing::WriteFile(root + "/proc/self/cgroup", c.cgroup);
        testing::WriteFile(root + "/proc/self/mountinfo",
                           "24 1 0:22 / / rw,relatime - ext4 /dev/vda rw\n" + c.mountinfo);
        for (const auto& [file, text] : c.files) {
            std::filesystem::create_directories(
                std::filesystem::path(root + "/" + file).parent_path());
            testing::WriteFile(root + "/" + file, text);
        }
        EXPECT_EQ(SystemMemory(root), c.expected);
    }
    std::filesystem::remove_all(root);
}

// Files of a few dozen bytes declaring pictures of gigabytes are refused before any memory is
// allocated for them, however much memory there is: the size is checked against what the
// file's data can hold.
TEST(Codecs, DeclaredSizesAreCheckedAgainstTheFile) {
    const GivenMemory memory(std::uint64_t{1} << 40);
    for (const testing::TinyFile& f : testing::TinyFilesOfHugePictures()) {
        SCOPED_TRACE(f.name);
        Image image;
        Witness witness;
        const std::string outcome = Outcome(f.bytes, image, witness.check());
        EXPECT_NE(outcome.find(f.reason), std::string::npos) << outcome;
        EXPECT_FALSE(witness.reached);
        EXPECT_EQ(image.pixels.capacity(), 0u);
    }
}

// A GIF's screen beyond its first frame holds nothing: a 30000 x 30000 screen with a frame of
// one pixel gives the part up to the frame's far edges, or the frame alone when that part would
// still be mostly empty, never gigabytes.
TEST(Codecs, GifScreensAreBoundedByTheirFrame) {
    const GivenMemory memory(std::uint64_t{1} << 40);
    struct Case {
        std::uint16_t left, top;
        std::int32_t width, height, channels;
    };
    for (const Case c : {Case{0, 0, 1, 1, 3}, Case{29999, 29999, 1, 1, 3}, Case{2, 3, 3, 4, 4}}) {
        SCOPED_TRACE(std::to_string(c.left) + "," + std::to_string(c.top));
        Image image;
        std::uint64_t declared = 0;
        const std::string outcome = Outcome(testing::GifClaiming(30000, 30000, c.left, c.top, 1, 1),
                                            image, [&](const Header& h) { declared = h.Bytes(); });
        ASSERT_EQ(outcome, "read");
        EXPECT_EQ(declared, std::uint64_t(c.width) * c.height * c.channels);
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        ASSERT_EQ(image.channels, c.channels);
        // the frame's black pixel in its place, the rest transparent
        const Bytes black = c.channels == 4 ? Bytes{0, 0, 0, 255} : Bytes{0, 0, 0};
        const std::uint8_t* last = image.Row(c.height - 1) + c.channels * (c.width - 1);
        EXPECT_EQ(Bytes(last, last + c.channels), black);
        if (c.channels == 4) {
            EXPECT_EQ(image.pixels.data()[3], 0);
        }
    }
}

// Turning a picture upright takes a second buffer of its size: counted before decoding where
// the header tells the orientation (JPEG's EXIF), before turning where it comes later (WebP's
// EXIF chunk follows the picture).
TEST(Codecs, TurningUprightIsCountedInTheAdmission) {
    Image in = testing::Noisy(64, 48, 3, 8, 4);
    in.exif = testing::ExifWithOrientation(6);
    const std::uint64_t bytes = 64 * 48 * 3;
    for (Format format : {Format::kJpeg, Format::kWebp}) {
        SCOPED_TRACE(FormatName(format));
        const Bytes file = testing::Encoded(in, format);
        // WebP's reader holds the file's bytes beside the picture
        const std::uint64_t need = 2 * bytes + (format == Format::kWebp ? file.size() : 0);
        {
            const GivenMemory memory(need);
            Image image;
            EXPECT_EQ(Outcome(file, image), "read");
            EXPECT_EQ(image.width, 48);
        }
        const GivenMemory memory(need - 1);
        Image image;
        const std::string outcome = Outcome(file, image);
        EXPECT_NE(outcome.find("64 x 48 pixels is too large"), std::string::npos) << outcome;
        if (format == Format::kJpeg) {
            EXPECT_EQ(image.pixels.capacity(), 0u);
        }
    }
}

// The pixel ceiling refuses a picture above it by its size before anything is allocated.
TEST(Codecs, PixelCeiling) {
    Image in = testing::Noisy(40, 30, 3, 8, 1);
    const Bytes png = testing::Encoded(in, Format::kPng);
    for (std::uint64_t ceiling : {1199, 1200}) {
        SetMaxPixels(ceiling);
        Image image;
        const std::string outcome = Outcome(png, image);
        SetMaxPixels(0);
        EXPECT_EQ(MaxPixels(), 0u);
        if (ceiling == 1200) {
            EXPECT_EQ(outcome, "read");
            continue;
        }
        EXPECT_EQ(outcome, "its size of 40 x 30 pixels is too large (more than the 1199 allowed)");
        EXPECT_EQ(image.pixels.capacity(), 0u);
    }
}

// A stream that cannot seek (a socket here, as standard input may be a pipe or a socket), fed
// `bytes` by a thread that stops when the reader closes its end; `sent` counts what went in.
class Fed {
  public:
    explicit Fed(Bytes bytes) : bytes_(std::move(bytes)) {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        stream_ = fdopen(ends[0], "rb");
        feeder_ = std::jthread([this, fd = ends[1]] {
            for (std::size_t at = 0; at < bytes_.size();) {
                const ssize_t n =
                    send(fd, bytes_.data() + at, std::min<std::size_t>(bytes_.size() - at, 1 << 16),
                         MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
                sent = at;
            }
            close(fd);
        });
    }
    ~Fed() { Close(); }
    std::FILE* stream() const { return stream_; }
    void Close() {
        if (stream_) std::fclose(stream_);
        stream_ = nullptr;
        feeder_ = {};  // joined
    }
    std::atomic<std::size_t> sent{0};

  private:
    Bytes bytes_;
    std::FILE* stream_ = nullptr;
    std::jthread feeder_;
};

// Standard input: a pipe's bytes are decoded as the same file's, in every format, and so is a
// file given in its place; an empty stream says so.
TEST(Codecs, StreamsAreReadAsFiles) {
    for (Format format : kFormats) {
        SCOPED_TRACE(FormatName(format));
        Image in = testing::Noisy(203, 151, 4, 8, 16);
        in.exif = testing::ExifWithOrientation(6);  // turned upright as from a file
        const Bytes file = testing::Encoded(in, format);
        const Image expected = Decode(file);
        Fed fed(file);
        Image image;
        ASSERT_NO_THROW(ReadStream(fed.stream(), image));
        EXPECT_EQ(image.width, expected.width);
        EXPECT_EQ(Samples(image), Samples(expected));

        std::FILE* redirected = std::tmpfile();
        WriteBytes(redirected, file.data(), file.size());
        std::rewind(redirected);
        Image again;
        ASSERT_NO_THROW(ReadStream(redirected, again));
        std::fclose(redirected);
        EXPECT_EQ(Samples(again), Samples(expected));
    }
    for (const bool pipe : {true, false}) {
        Fed fed({});
        std::FILE* empty = pipe ? fed.stream() : std::tmpfile();
        Image image;
        try {
            ReadStream(empty, image);
            ADD_FAILURE() << "an empty stream was read";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "it is empty");
        }
        if (!pipe) std::fclose(empty);
    }
}

// A stream's bytes are held in memory taken from the decodes' budget as they come: a stream
// beyond the memory available is refused long before its end, and the memory promised to it is
// given back.
TEST(Codecs, StreamsAreAdmittedAsTheyCome) {
    const GivenMemory memory(8 << 20);
    Bytes endless = [] {
        Image small = testing::Noisy(1, 1, 3, 8, 17);
        return testing::Encoded(small, Format::kPng);
    }();
    endless.resize(std::size_t{64} << 20);  // a PNG's first bytes, then more than the memory
    Fed fed(endless);
    Image image;
    try {
        ReadStream(fed.stream(), image);
        ADD_FAILURE() << "a stream beyond the memory was read";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("its data is too large (")) << e.what();
        EXPECT_NE(std::string(e.what()).find("MB of memory available)"), std::string::npos)
            << e.what();
    }
    fed.Close();
    EXPECT_LT(fed.sent, std::size_t{16} << 20);
    Reservation all;
    std::uint64_t available = 0;
    EXPECT_TRUE(all.Take(8 << 20, available)) << available;
}

// Results for standard output: the bytes a file gets, in every format, and nothing at all when
// the encoder fails half-way (JPEG holds at most 65500 columns).
TEST(Codecs, StreamsGetWholeResultsOrNothing) {
    for (Format format : kFormats) {
        SCOPED_TRACE(FormatName(format));
        Image in = testing::Noisy(203, 151, 3, 16, 18);
        std::FILE* stream = std::tmpfile();
        ASSERT_NO_THROW(WriteStream(stream, format, in));
        std::rewind(stream);
        EXPECT_TRUE(ReadAll(stream) == testing::Encoded(in, format));
        std::fclose(stream);
    }
    Image wide = testing::Noisy(65536, 1, 3, 8, 19);
    std::FILE* stream = std::tmpfile();
    EXPECT_THROW(WriteStream(stream, Format::kJpeg, wide), Error);
    EXPECT_EQ(ftello(stream), 0);
    std::fclose(stream);
}

}  // namespace
}  // namespace histeq::codecs
