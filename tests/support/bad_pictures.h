// Picture fixtures made in the test through the codecs: noisy pictures of every form, and files
// the readers must refuse, one of each kind, with a word of the reason they give.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "codecs/formats.h"

namespace histeq::testing {

using Bytes = std::vector<std::uint8_t>;

// Every sample from the seed, the second one also following x and y so that tiles differ;
// 16-bit samples use all 16 bits.
inline void FillNoisy(codecs::Image& image, std::int32_t width, std::int32_t height,
                      std::int32_t channels, std::int32_t depth, unsigned seed) {
    codecs::Allocate(image, {codecs::Format::kPng, width, height, channels, depth}, {});
    std::mt19937 rng(seed);
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.Row(y);
        for (std::int32_t i = 0; i < width * channels; ++i) {
            const std::int32_t x = i / channels;
            std::uint32_t v =
                i % channels == 1 ? ((x * 5 + y * 3) % 256) * 257 + rng() % 257 : rng() % 65536;
            if (depth == 8)
                row[i] = static_cast<std::uint8_t>(v >> 8);
            else
                codecs::Store16(row + 2 * i, v);
        }
    }
}

inline codecs::Image Noisy(std::int32_t width, std::int32_t height, std::int32_t channels,
                           std::int32_t depth, unsigned seed) {
    codecs::Image image;
    FillNoisy(image, width, height, channels, depth, seed);
    return image;
}

inline Bytes Encoded(codecs::Image& image, codecs::Format format,
                     const codecs::WriteOptions& options = {}) {
    std::FILE* file = std::tmpfile();
    codecs::Write(file, format, image, options);
    std::rewind(file);
    Bytes bytes = codecs::ReadAll(file);
    std::fclose(file);
    return bytes;
}

inline bool WriteFile(const std::string& path, const void* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}
inline bool WriteFile(const std::string& path, const Bytes& bytes) {
    return WriteFile(path, bytes.data(), bytes.size());
}
inline bool WriteFile(const std::string& path, const std::string& text) {
    return WriteFile(path, text.data(), text.size());
}

inline Bytes ReadBytes(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return {};
    Bytes bytes = codecs::ReadAll(file);
    std::fclose(file);
    return bytes;
}

inline void PutBe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void PutLe(Bytes& b, std::size_t at, std::uint32_t v, int count) {
    for (int i = 0; i < count; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The CRC-32 of PNG chunks, written here so that a bad one is made on purpose.
inline std::uint32_t Crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// A PNG whose header claims width x height, with a correct checksum.
inline Bytes PngClaiming(std::uint32_t width, std::uint32_t height) {
    codecs::Image one = Noisy(1, 1, 3, 8, 1);
    Bytes png = Encoded(one, codecs::Format::kPng);
    PutBe32(png.data() + 16, width);
    PutBe32(png.data() + 20, height);
    PutBe32(png.data() + 29, Crc32(png.data() + 12, 17));
    return png;
}

// A 24-bit BMP header claiming width x height, without pixel data.
inline Bytes BmpClaiming(std::int32_t width, std::int32_t height) {
    Bytes bmp(54, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    PutLe(bmp, 2, 54, 4);
    PutLe(bmp, 10, 54, 4);
    PutLe(bmp, 14, 40, 4);
    PutLe(bmp, 18, static_cast<std::uint32_t>(width), 4);
    PutLe(bmp, 22, static_cast<std::uint32_t>(height), 4);
    PutLe(bmp, 26, 1, 2);
    PutLe(bmp, 28, 24, 2);
    return bmp;
}

// A GIF of two colours (black and white) on a screen of screenWidth x screenHeight whose one
// frame, at (left, top), is width x height: 35 bytes whose LZW data codes one black pixel, the
// whole of a frame of one pixel.
inline Bytes GifClaiming(std::uint16_t screenWidth, std::uint16_t screenHeight, std::uint16_t left,
                         std::uint16_t top, std::uint16_t width, std::uint16_t height) {
    Bytes gif{'G', 'I', 'F', '8', '9', 'a'};
    auto le16 = [&](std::uint16_t v) {
        gif.push_back(static_cast<std::uint8_t>(v));
        gif.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    le16(screenWidth);
    le16(screenHeight);
    gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // a table of two colours
    gif.push_back(0x2C);
    le16(left);
    le16(top);
    le16(width);
    le16(height);
    gif.push_back(0);
    // codes of 3 bits, the first bits lowest: clear (4), colour 0, end (5); then the trailer
    gif.insert(gif.end(), {2, 2, 0x44, 0x01, 0, 0x3B});
    return gif;
}

// A baseline JPEG whose frame header claims width x height pixels, with the data of 16 x 16.
inline Bytes JpegClaiming(std::uint16_t width, std::uint16_t height) {
    codecs::Image small = Noisy(16, 16, 3, 8, 3);
    Bytes jpeg = Encoded(small, codecs::Format::kJpeg);
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            const std::uint8_t size[] = {std::uint8_t(height >> 8), std::uint8_t(height),
                                         std::uint8_t(width >> 8), std::uint8_t(width)};
            std::memcpy(jpeg.data() + i + 5, size, 4);
            break;
        }
    return jpeg;
}

// A little-endian TIFF of `size` bytes, zeros but for its header and one directory of these
// entries at offset 8 (values of one short or long held in the entry itself).
struct TiffEntry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
};
constexpr std::size_t TiffDirectoryEnd(std::size_t entries) {
    return 8 + 2 + 12 * entries + 4;
}
inline Bytes TiffWithDirectory(std::span<const TiffEntry> entries, std::size_t size) {
    Bytes tiff(size, 0);
    tiff[0] = tiff[1] = 'I';
    PutLe(tiff, 2, 42, 2);
    PutLe(tiff, 4, 8, 4);
    PutLe(tiff, 8, entries.size(), 2);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = 10 + 12 * i;
        const TiffEntry& e = entries[i];
        PutLe(tiff, at, e.tag, 2);
        PutLe(tiff, at + 2, e.type, 2);
        PutLe(tiff, at + 4, e.count, 4);
        PutLe(tiff, at + 8, e.value, e.type == 3 && e.count == 1 ? 2 : 4);
    }
    return tiff;
}

// A deflated 16-bit TIFF whose directory claims width x height pixels of the given number of
// samples (colour, the rest extra), with one strip of 16 bytes (compressed, so that libtiff
// keeps it one strip).
inline Bytes TiffClaiming(std::uint32_t width, std::uint32_t height, std::uint16_t samples = 4) {
    constexpr std::size_t kCount = 10, kStrip = TiffDirectoryEnd(kCount);
    const TiffEntry entries[kCount] = {
        {256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 1, 16},      {259, 3, 1, 8},
        {262, 3, 1, 2},     {273, 4, 1, kStrip}, {277, 3, 1, samples}, {278, 4, 1, height},
        {279, 4, 1, 16},    {338, 3, 1, 2}};
    return TiffWithDirectory(entries, kStrip + 16);
}

struct TinyFile {
    std::string name;
    Bytes bytes;
    std::string reason;  // part of the error message
};

// Files of a few dozen bytes whose headers declare pictures of gigabytes (46340 x 46340 or
// 30000 x 30000 pixels) with next to no data, and a word of the reason a reader refuses them.
inline std::vector<TinyFile> TinyFilesOfHugePictures() {
    const std::string ppm = "P6 46340 46340 255\n";
    Bytes runs = BmpClaiming(30000, 30000);  // 8-bit indices, run-length coded
    PutLe(runs, 10, 54 + 8, 4);
    PutLe(runs, 28, 8, 2);
    PutLe(runs, 30, 1, 4);
    PutLe(runs, 46, 2, 4);
    runs.insert(runs.end(), {0, 0, 0, 0, 255, 255, 255, 0, 0, 1});  // two colours, the end
    return {{"header.ppm", Bytes(ppm.begin(), ppm.end()), "incomplete"},
            {"one-row.png", PngClaiming(30000, 30000), "incomplete"},
            {"header.bmp", BmpClaiming(30000, 30000), "incomplete"},
            {"runs.bmp", runs, "too large"},
            {"scan.jpg", JpegClaiming(30000, 30000), "incomplete"},
            {"frame.gif", GifClaiming(30000, 30000, 0, 0, 30000, 30000), "incomplete"},
            {"strip.tif", TiffClaiming(30000, 30000), "incomplete"}};
}

// A tiled 8-bit colour TIFF whose directory claims width x height pixels in tiles 524288 wide and
// 16 high, every tile's offset pointing at one deflated tile of zeros: a few tens of kilobytes
// whatever the width. Tiles go through libtiff's conversion.
inline Bytes TiledTiffClaiming(std::uint32_t width, std::uint32_t height) {
    constexpr std::uint32_t kTileWidth = 1u << 19, kTileLength = 16;
    const std::uint32_t tiles =
        (width + kTileWidth - 1) / kTileWidth * ((height + kTileLength - 1) / kTileLength);
    const Bytes zeros(std::size_t{kTileWidth} * kTileLength * 3, 0);
    uLongf deflatedSize = compressBound(zeros.size());
    Bytes deflated(deflatedSize);
    compress(deflated.data(), &deflatedSize, zeros.data(), zeros.size());
    constexpr std::size_t kCount = 10;
    const std::size_t offsetsAt = TiffDirectoryEnd(kCount),
                      countsAt = offsetsAt + 4 * std::size_t{tiles},
                      tileAt = countsAt + 4 * std::size_t{tiles};
    // one tile's offset and size fit in the entry itself
    const bool one = tiles == 1;
    const TiffEntry entries[kCount] = {
        {256, 4, 1, width},
        {257, 4, 1, height},
        {258, 3, 1, 8},
        {259, 3, 1, 8},
        {262, 3, 1, 2},
        {277, 3, 1, 3},
        {322, 4, 1, kTileWidth},
        {323, 4, 1, kTileLength},
        {324, 4, tiles, static_cast<std::uint32_t>(one ? tileAt : offsetsAt)},
        {325, 4, tiles, static_cast<std::uint32_t>(one ? deflatedSize : countsAt)}};
    Bytes tiff = TiffWithDirectory(entries, tileAt + deflatedSize);
    for (std::uint32_t t = 0; t < tiles; ++t) {
        PutLe(tiff, offsetsAt + 4 * std::size_t{t}, static_cast<std::uint32_t>(tileAt), 4);
        PutLe(tiff, countsAt + 4 * std::size_t{t}, static_cast<std::uint32_t>(deflatedSize), 4);
    }
    std::copy_n(deflated.begin(), deflatedSize, tiff.begin() + std::ptrdiff_t(tileAt));
    return tiff;
}

// EXIF data (the TIFF structure) holding only an orientation tag.
inline Bytes ExifWithOrientation(std::uint16_t orientation) {
    Bytes exif(26, 0);
    exif[0] = exif[1] = 'I';
    PutLe(exif, 2, 42, 2);
    PutLe(exif, 4, 8, 4);
    PutLe(exif, 8, 1, 2);        // one entry:
    PutLe(exif, 10, 0x0112, 2);  // orientation,
    PutLe(exif, 12, 3, 2);       // a short,
    PutLe(exif, 14, 1, 4);       // one of them
    PutLe(exif, 18, orientation, 2);
    return exif;
}

// EXIF data as a camera writes it, in either byte order: the maker, the time, the resolution
// and the orientation in the first directory, exposure figures (rationals, counts, undefined
// bytes, text) in the EXIF directory and a position in the GPS directory.
inline Bytes ExifWithCamera(std::uint16_t orientation,
                            ExifByteOrder order = EXIF_BYTE_ORDER_INTEL) {
    const codecs::ExifPtr d = codecs::NewExif();
    exif_data_set_byte_order(d.get(), order);
    ExifMem* mem = exif_mem_new_default();
    // values are numbers of the format, two per rational, or the bytes of text
    auto put = [&](ExifIfd ifd, ExifTag tag, ExifFormat format, std::vector<std::uint32_t> values) {
        const std::size_t unit = exif_format_get_size(format);
        const std::size_t n = format == EXIF_FORMAT_RATIONAL ? values.size() / 2 : values.size();
        ExifEntry* e = exif_entry_new_mem(mem);
        e->tag = tag;
        e->format = format;
        e->components = n;
        e->size = static_cast<unsigned>(n * unit);
        e->data = static_cast<unsigned char*>(exif_mem_alloc(mem, e->size));
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char* at = e->data + i * unit;
            if (format == EXIF_FORMAT_SHORT)
                exif_set_short(at, order, static_cast<ExifShort>(values[i]));
            else if (format == EXIF_FORMAT_RATIONAL)
                exif_set_rational(at, order, {values[2 * i], values[2 * i + 1]});
            else
                *at = static_cast<unsigned char>(values[i]);
        }
        exif_content_add_entry(d->ifd[ifd], e);
        exif_entry_unref(e);
    };
    auto text = [](const std::string& t, bool terminated = true) {
        std::vector<std::uint32_t> v(t.begin(), t.end());
        if (terminated) v.push_back(0);
        return v;
    };
    put(EXIF_IFD_0, EXIF_TAG_MAKE, EXIF_FORMAT_ASCII, text("Histeq Cameras"));
    put(EXIF_IFD_0, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, {orientation});
    put(EXIF_IFD_0, EXIF_TAG_X_RESOLUTION, EXIF_FORMAT_RATIONAL, {300, 1});
    put(EXIF_IFD_0, EXIF_TAG_Y_RESOLUTION, EXIF_FORMAT_RATIONAL, {300, 1});
    put(EXIF_IFD_0, EXIF_TAG_RESOLUTION_UNIT, EXIF_FORMAT_SHORT, {2});
    put(EXIF_IFD_0, EXIF_TAG_DATE_TIME, EXIF_FORMAT_ASCII, text("2026:01:02 03:04:05"));
    put(EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, EXIF_FORMAT_RATIONAL, {1, 125});
    put(EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, EXIF_FORMAT_RATIONAL, {28, 10});
    put(EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, EXIF_FORMAT_SHORT, {200});
    put(EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION, EXIF_FORMAT_UNDEFINED, text("0230", false));
    put(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, EXIF_FORMAT_ASCII, text("2026:01:02 03:04:05"));
    put(EXIF_IFD_EXIF, EXIF_TAG_USER_COMMENT, EXIF_FORMAT_UNDEFINED,
        text(std::string("ASCII\0\0\0equalized", 17), false));
    put(EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_VERSION_ID), EXIF_FORMAT_BYTE,
        {2, 3, 0, 0});
    put(EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), EXIF_FORMAT_ASCII,
        text("N"));
    put(EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE), EXIF_FORMAT_RATIONAL,
        {52, 1, 30, 1, 1234, 100});
    exif_mem_unref(mem);
    return codecs::SaveExif(d.get());
}

// Every entry of EXIF data as "directory tag: value" in libexif's words, whatever the byte
// order and layout.
inline std::vector<std::string> ExifFields(const Bytes& exif) {
    std::vector<std::string> out;
    const codecs::ExifPtr d = codecs::LoadExif(exif);
    for (int ifd = 0; d && ifd < EXIF_IFD_COUNT; ++ifd)
        for (unsigned i = 0; i < d->ifd[ifd]->count; ++i) {
            char value[256];
            ExifEntry* e = d->ifd[ifd]->entries[i];
            exif_entry_get_value(e, value, sizeof value);
            out.push_back(std::string(exif_ifd_get_name(ExifIfd(ifd))) + " " +
                          std::to_string(e->tag) + ": " + value);
        }
    std::sort(out.begin(), out.end());
    return out;
}

struct BadPicture {
    std::string name;
    std::string reason;  // part of the error message
};

// Writes into dir one file of each kind a reader must refuse (the missing one excepted).
inline std::vector<BadPicture> WriteBadPictures(const std::string& dir) {
    auto path = [&](const char* name) { return dir + "/" + name; };
    codecs::Image noisy = Noisy(64, 48, 3, 8, 7);
    const Bytes jpeg = Encoded(noisy, codecs::Format::kJpeg);
    const Bytes tiff = Encoded(noisy, codecs::Format::kTiff);
    Bytes webp = Encoded(noisy, codecs::Format::kWebp);
    codecs::Image small = Noisy(13, 9, 3, 8, 8);
    const Bytes bmp = Encoded(small, codecs::Format::kBmp);
    codecs::Image deep = Noisy(16, 8, 3, 16, 9);
    Bytes png16 = Encoded(deep, codecs::Format::kPng);

    Bytes hugeJpeg = jpeg;  // the frame header's height and width: 65535 x 65535
    for (std::size_t i = 0; i + 9 < hugeJpeg.size(); ++i)
        if (hugeJpeg[i] == 0xFF && hugeJpeg[i + 1] == 0xC0) {
            std::memset(hugeJpeg.data() + i + 5, 0xFF, 4);
            break;
        }
    // the lossless bit stream's first bytes after its chunk header
    std::memset(webp.data() + 21, 0xFF, 8);
    for (std::size_t i = 8; i + 8 < png16.size(); ++i)
        if (std::memcmp(png16.data() + i + 4, "IDAT", 4) == 0) {  // its checksum, data intact
            const std::size_t length =
                std::size_t{png16[i]} << 24 | png16[i + 1] << 16 | png16[i + 2] << 8 | png16[i + 3];
            png16[i + 8 + length] ^= 0x55;
            break;
        }

    WriteFile(path("empty.bmp"), Bytes{});
    WriteFile(path("text.jpg"), std::string("this is not a picture\n"));
    WriteFile(path("cut-header.jpg"), Bytes(jpeg.begin(), jpeg.begin() + 100));
    WriteFile(path("cut-scan.jpg"), Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() * 2 / 3));
    WriteFile(path("cut-rows.bmp"), Bytes(bmp.begin(), bmp.begin() + bmp.size() / 2));
    Bytes corruptBmp(62, 0xFF);
    corruptBmp[0] = 'B', corruptBmp[1] = 'M';
    WriteFile(path("corrupt.bmp"), corruptBmp);
    WriteFile(path("huge.bmp"), BmpClaiming(1000000, 1000000));  // 3 TB
    WriteFile(path("huge.png"), PngClaiming(0x7FFFFFFF, 0x7FFFFFFF));
    WriteFile(path("huge.jpg"), hugeJpeg);
    WriteFile(path("cut.tif"), Bytes(tiff.begin(), tiff.begin() + tiff.size() / 2));
    WriteFile(path("huge.tif"), TiffClaiming(100000, 100000));
    // 1000 x 1000 pixels, but a strip of 131 GB for libtiff to decode them into
    WriteFile(path("many-samples.tif"), TiffClaiming(1000, 1000, 65535));
    WriteFile(path("wide.tif"), TiledTiffClaiming(3000000000u, 1));
    // 4 x 2 pixels of 32-bit signed grey, a type no reader takes
    constexpr std::size_t kInt32Strip = TiffDirectoryEnd(10);
    const TiffEntry int32[] = {
        {256, 3, 1, 4},           {257, 3, 1, 2}, {258, 3, 1, 32}, {259, 3, 1, 1},  {262, 3, 1, 1},
        {273, 4, 1, kInt32Strip}, {277, 3, 1, 1}, {278, 3, 1, 2},  {279, 4, 1, 32}, {339, 3, 1, 2}};
    WriteFile(path("int32.tif"), TiffWithDirectory(int32, kInt32Strip + 32));
    WriteFile(path("corrupt.webp"), webp);
    WriteFile(path("bad-crc-16bit.png"), png16);
    mkdir(path("folder.png").c_str(), 0755);
    return {{"missing.jpg", "no such file"},
            {"empty.bmp", "empty"},
            {"text.jpg", "not a picture"},
            {"cut-header.jpg", "incomplete"},
            {"cut-scan.jpg", "incomplete"},
            {"cut-rows.bmp", "incomplete"},
            {"corrupt.bmp", "damaged"},
            {"huge.bmp", "too large"},
            {"huge.png", "2147483647 x 2147483647"},
            {"huge.jpg", "65535 x 65535"},
            {"cut.tif", "incomplete"},
            {"huge.tif", "100000 x 100000 pixels is too large"},
            {"many-samples.tif", "1000 x 1000 pixels is too large"},
            {"wide.tif", "3000000000 x 1 pixels is too large"},
            {"int32.tif", "samples are not read"},
            {"corrupt.webp", "damaged"},
            {"bad-crc-16bit.png", "damaged"},
            {"folder.png", "folder"}};
}

}  // namespace histeq::testing
