// Binary PGM (P5, grey) and PPM (P6, colour), read and written by hand: a strictly checked
// header, then the samples, one byte each up to a maximum of 255, else two, high byte first.
#include <bit>
#include <cctype>
#include <cstring>

#include "codecs/formats.h"

namespace histeq::codecs {
namespace {

// The next header number after white space and comments; the header allows nothing else.
std::int64_t Number(std::FILE* file) {
    int c = std::fgetc(file);
    while (c == '#' || std::isspace(c)) {
        if (c == '#')
            while (c != '\n' && c != '\r' && c != EOF) c = std::fgetc(file);
        c = std::fgetc(file);
    }
    if (c == EOF) FailIncomplete();
    if (!std::isdigit(c)) FailDamaged("PPM header holds something that is not a number");
    std::int64_t v = 0;
    while (std::isdigit(c)) {
        v = v * 10 + (c - '0');
        if (v > INT32_MAX) FailDamaged("PPM header number out of range");
        c = std::fgetc(file);
    }
    if (c == EOF) FailIncomplete();
    if (!std::isspace(c))
        FailDamaged("PPM header number followed by '" + std::string(1, char(c)) + "'");
    return v;
}

}  // namespace

void ReadPpm(std::FILE* file, Image& image, const Check& check) {
    char magic[2];
    if (std::fread(magic, 1, 2, file) != 2) FailIncomplete();
    const int channels = magic[1] == '5' ? 1 : 3;
    const std::int64_t width = Number(file), height = Number(file), maxval = Number(file);
    if (maxval < 1 || maxval > 65535) FailDamaged("PPM maximum of " + std::to_string(maxval));
    const int depth = maxval > 255 ? 16 : 8;
    Header h{Format::kPpm, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
             channels, depth};
    // A maximum of 2^N - 1 states N significant bits, the samples kept as they are; another
    // is scaled to the whole depth.
    const bool stated = (maxval & (maxval + 1)) == 0;
    if (stated) h.bits = std::bit_width(std::uint64_t(maxval));
    h.fileTooShort = BytesLeft(file) < h.Bytes();  // the samples are stored as they are decoded
    Allocate(image, h, check);
    const std::size_t rowBytes = image.Stride();
    const std::uint32_t full = depth == 16 ? 65535 : 255;
    for (std::int32_t y = 0; y < image.height; ++y) {
        std::uint8_t* row = image.Row(y);
        if (std::fread(row, 1, rowBytes, file) != rowBytes) FailIncomplete();
        if (depth == 8 && maxval == 255) continue;  // every byte is a sample
        const std::size_t samples = rowBytes / (depth / 8);
        for (std::size_t i = 0; i < samples; ++i) {
            std::uint32_t v = depth == 8 ? row[i] : std::uint32_t{row[2 * i]} << 8 | row[2 * i + 1];
            if (v > std::uint32_t(maxval)) FailDamaged("PPM sample above its maximum");
            if (!stated) v = (v * full + maxval / 2) / maxval;
            if (depth == 8)
                row[i] = static_cast<std::uint8_t>(v);
            else
                Store16(row + 2 * i, v);
        }
    }
}

void WritePpm(std::FILE* file, Image& image) {
    const Fit fit = FitFor(Format::kPpm, image);
    // The maximum states significant bits; up to 8 of them take one byte a sample.
    const std::int32_t bits = image.depth == fit.depth ? image.SignificantBits() : fit.depth;
    const std::int32_t depth = bits <= 8 ? 8 : 16;
    const std::string header = std::string(fit.channels == 1 ? "P5\n" : "P6\n") +
                               std::to_string(image.width) + " " + std::to_string(image.height) +
                               "\n" + std::to_string((1u << bits) - 1) + "\n";
    WriteBytes(file, header.data(), header.size());
    Rows rows(image, fit.channels, depth, false, true);
    std::vector<std::uint8_t> big;  // 16-bit rows turned high byte first
    for (std::int32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = rows(y);
        if (depth == 16) {
            big.assign(row, row + rows.RowBytes());
            for (std::size_t i = 0; i < big.size(); i += 2) std::swap(big[i], big[i + 1]);
            row = big.data();
        }
        WriteBytes(file, row, rows.RowBytes());
    }
}

}  // namespace histeq::codecs
