// BMP, read and written by hand (no Debian library does it): pictures of 1 to 32 bits, with
// palettes, run-length coded indices and bit masks. Headers are checked before anything is
// allocated; a palette of greys gives a grey picture, and grey pictures are written with one.
#include <cstring>
#include <vector>

#include "codecs/formats.h"

namespace histeq::codecs {
namespace {

std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
std::uint32_t Le16(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One channel of a bit-mask pixel, widened to 8 bits.
struct Mask {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;
    explicit Mask(std::uint32_t m) : mask(m) {
        if (!m) return;
        while (!(m & 1)) m >>= 1, ++shift;
        max = m;
    }
    std::uint8_t operator()(std::uint32_t pixel) const {
        if (!max) return 0;
        return static_cast<std::uint8_t>((std::uint64_t((pixel & mask) >> shift) * 255 + max / 2) /
                                         max);
    }
};

// Run-length coded indices, bottom row first: runs of one index (two alternating ones at 4
// bits), or escapes for the end of a row, the end of the picture, a jump, or literal indices.
// Pixels never reached keep palette entry 0; every step reads at least two bytes, so a file of
// any content ends the loop.
void ReadRuns(std::FILE* file, Image& image, const std::vector<std::uint8_t>& palette, int channels,
              unsigned bits) {
    const std::int64_t w = image.width, h = image.height;
    auto put = [&](std::int64_t x, std::int64_t y, unsigned index) {
        if (x >= w || y >= h) return;  // runs past a row's end are cut, as other readers do
        if (index * 3 >= palette.size()) FailDamaged("BMP pixel beyond its palette");
        std::uint8_t* out = image.Row(static_cast<std::int32_t>(h - 1 - y)) + channels * x;
        if (channels == 1)
            out[0] = palette[3 * index];
        else
            std::memcpy(out, &palette[3 * index], 3);
    };
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) put(x, y, 0);
    auto next = [&] {
        const int c = std::fgetc(file);
        if (c == EOF) FailIncomplete();
        return static_cast<unsigned>(c);
    };
    std::int64_t x = 0, y = 0;
    for (;;) {
        const unsigned count = next(), value = next();
        if (count > 0) {
            for (unsigned i = 0; i < count; ++i, ++x)
                put(x, y, bits == 8 ? value : i % 2 ? value & 15 : value >> 4);
        } else if (value == 0) {
            x = 0, ++y;
        } else if (value == 1) {
            return;
        } else if (value == 2) {
            x += next();
            y += next();
        } else {
            unsigned byte = 0;
            for (unsigned i = 0; i < value; ++i, ++x) {
                if (bits == 8 || i % 2 == 0) byte = next();
                put(x, y, bits == 8 ? byte : i % 2 ? byte & 15 : byte >> 4);
            }
            const unsigned used = bits == 8 ? value : (value + 1) / 2;
            if (used % 2) next();  // literal runs end on a 16-bit boundary
        }
    }
}

bool Contiguous(std::uint32_t m) {
    if (!m) return true;
    while (!(m & 1)) m >>= 1;
    return (m & (m + 1)) == 0;
}

}  // namespace

void ReadBmp(std::FILE* file, Image& image, const Check& check) {
    std::uint8_t head[14 + 124] = {};
    if (std::fread(head, 1, 18, file) != 18) FailIncomplete();
    const std::uint32_t offset = Le32(head + 10), infoSize = Le32(head + 14);
    if (infoSize != 12 && infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 64 &&
        infoSize != 108 && infoSize != 124)
        FailDamaged("unknown BMP header of " + std::to_string(infoSize) + " bytes");
    if (std::fread(head + 18, 1, infoSize - 4, file) != infoSize - 4) FailIncomplete();
    const std::uint8_t* info = head + 14;
    std::int64_t width, height;
    std::uint32_t planes, bits, compression = 0, colours = 0;
    if (infoSize == 12) {
        width = Le16(info + 4);
        height = static_cast<std::int16_t>(Le16(info + 6));
        planes = Le16(info + 8);
        bits = Le16(info + 10);
    } else {
        width = static_cast<std::int32_t>(Le32(info + 4));
        height = static_cast<std::int32_t>(Le32(info + 8));
        planes = Le16(info + 12);
        bits = Le16(info + 14);
        compression = Le32(info + 16);
        colours = Le32(info + 32);
    }
    const bool topDown = height < 0;
    if (topDown) height = -height;
    if (planes != 1) FailDamaged("BMP with " + std::to_string(planes) + " planes");
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        FailDamaged("BMP with " + std::to_string(bits) + " bits per pixel");
    // 0: plain, 1 and 2: runs of 8- and 4-bit indices, 3: bit masks, 6: bit masks with alpha
    const bool masked = compression == 3 || compression == 6;
    const bool runs = (compression == 1 && bits == 8) || (compression == 2 && bits == 4);
    if (compression != 0 && !runs && !(masked && (bits == 16 || bits == 32)))
        FailDamaged("BMP compression " + std::to_string(compression) + " is not supported");
    // The format stores runs bottom up only: its jumps count rows upwards, and a top-down file
    // has no defined reading.
    if (runs && topDown) FailDamaged("BMP runs stored top down");

    // masks: in the header from 52 bytes on, else after the 40-byte one
    std::uint32_t masks[4] = {0, 0, 0, 0};
    std::size_t afterInfo = 14 + infoSize;
    if (masked) {
        if (infoSize >= 52) {
            for (int i = 0; i < 3; ++i) masks[i] = Le32(info + 40 + 4 * i);
        } else {
            const int count = compression == 6 ? 4 : 3;
            std::uint8_t m[16];
            if (std::fread(m, 1, 4 * count, file) != std::size_t(4 * count)) FailIncomplete();
            for (int i = 0; i < count; ++i) masks[i] = Le32(m + 4 * i);
            afterInfo += 4 * count;
        }
        if (infoSize >= 56) masks[3] = Le32(info + 52);
    } else if (bits == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bits == 32) {
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    }
    for (std::uint32_t m : masks)
        if (!Contiguous(m)) FailDamaged("BMP bit mask with gaps");

    // palette
    std::vector<std::uint8_t> palette;  // red, green, blue per entry
    bool greyPalette = true;
    if (bits <= 8) {
        const std::uint32_t most = 1u << bits;
        if (colours == 0 || colours > most) colours = most;
        const std::size_t entry = infoSize == 12 ? 3 : 4;
        std::vector<std::uint8_t> raw(colours * entry);
        if (std::fread(raw.data(), 1, raw.size(), file) != raw.size()) FailIncomplete();
        afterInfo += raw.size();
        for (std::uint32_t i = 0; i < colours; ++i) {
            const std::uint8_t* e = raw.data() + i * entry;
            palette.insert(palette.end(), {e[2], e[1], e[0]});
            greyPalette = greyPalette && e[0] == e[1] && e[1] == e[2];
        }
    }
    if (offset < afterInfo) FailDamaged("BMP pixels overlap its header");

    const int channels = bits <= 8 ? (greyPalette ? 1 : 3) : masks[3] ? 4 : 3;
    Header h{Format::kBmp, static_cast<std::int32_t>(width),
             static_cast<std::int32_t>(std::min<std::int64_t>(height, INT32_MAX)), channels, 8};
    if (width > INT32_MAX / 4 || height > INT32_MAX) FailTooLarge(width, height, "");
    if (std::fseek(file, 0, SEEK_END) != 0) FailDamaged("cannot find the file's end");
    const std::int64_t fileSize = std::ftell(file);
    const std::uint64_t data = fileSize > offset ? std::uint64_t(fileSize - offset) : 0;
    // Rows are 4-byte aligned; the file must hold all of them.
    const std::uint64_t rowBytes = (std::uint64_t(width) * bits + 31) / 32 * 4;
    if (runs) {
        // A run codes at most 255 pixels in two bytes. Ends of rows, jumps and the end leave
        // pixels uncoded, at any length in pictures of up to kUncoded pixels.
        constexpr std::uint64_t kUncoded = std::uint64_t{1} << 24;
        const std::uint64_t pixels = std::uint64_t(std::max<std::int64_t>(width, 0)) * height;
        if (pixels > kUncoded && pixels / 255 > data / 2)
            FailTooLarge(width, height,
                         "more than its " + std::to_string(data) + " bytes of runs code");
    } else if (width > 0) {
        h.workBytes = rowBytes;
        h.fileTooShort = data / rowBytes < std::uint64_t(height);
    }
    Allocate(image, h, check);
    if (std::fseek(file, offset, SEEK_SET) != 0) FailIncomplete();
    if (runs) return ReadRuns(file, image, palette, channels, bits);

    std::uint8_t* raw = image.spare.Reserve(rowBytes);
    const Mask r(masks[0]), g(masks[1]), b(masks[2]), a(masks[3]);
    for (std::int64_t i = 0; i < height; ++i) {
        if (std::fread(raw, 1, rowBytes, file) != rowBytes) FailIncomplete();
        std::uint8_t* out = image.Row(static_cast<std::int32_t>(topDown ? i : height - 1 - i));
        for (std::int64_t x = 0; x < width; ++x) {
            if (bits <= 8) {
                const std::uint64_t bit = std::uint64_t(x) * bits;
                const unsigned index = (raw[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                if (index >= colours) FailDamaged("BMP pixel beyond its palette");
                if (channels == 1)
                    out[x] = palette[3 * index];
                else
                    std::memcpy(out + 3 * x, &palette[3 * index], 3);
            } else if (bits == 24 && !masked) {
                out[3 * x] = raw[3 * x + 2];
                out[3 * x + 1] = raw[3 * x + 1];
                out[3 * x + 2] = raw[3 * x];
            } else {
                const std::uint32_t p = bits == 16 ? Le16(raw + 2 * x) : Le32(raw + 4 * x);
                std::uint8_t* o = out + channels * x;
                o[0] = r(p), o[1] = g(p), o[2] = b(p);
                if (channels == 4) o[3] = a(p);
            }
        }
    }
}

void WriteBmp(std::FILE* file, Image& image) {
    const Fit fit = FitFor(Format::kBmp, image);
    const std::uint32_t bits = fit.channels == 1 ? 8 : 24;
    const std::uint32_t paletteBytes = fit.channels == 1 ? 1024 : 0;
    const std::uint32_t offset = 54 + paletteBytes;
    const std::uint64_t rowBytes = (std::uint64_t(image.width) * bits + 31) / 32 * 4;
    const std::uint64_t size = offset + rowBytes * std::uint64_t(image.height);
    if (size > UINT32_MAX) throw Error("a BMP file holds at most 4 GB");

    std::uint8_t head[54 + 1024] = {'B', 'M'};
    Put32(head + 2, static_cast<std::uint32_t>(size));
    Put32(head + 10, offset);
    Put32(head + 14, 40);
    Put32(head + 18, static_cast<std::uint32_t>(image.width));
    Put32(head + 22, static_cast<std::uint32_t>(image.height));  // bottom row first
    head[26] = 1;
    head[28] = static_cast<std::uint8_t>(bits);
    Put32(head + 34, static_cast<std::uint32_t>(rowBytes * image.height));
    Put32(head + 38, 2835);  // 72 dots per inch
    Put32(head + 42, 2835);
    if (paletteBytes) {
        Put32(head + 46, 256);
        for (std::uint32_t i = 0; i < 256; ++i) Put32(head + 54 + 4 * i, i * 0x010101u);
    }
    WriteBytes(file, head, offset);
    Rows rows(image, fit.channels, 8, true);
    const std::size_t pad = rowBytes - rows.RowBytes();
    const std::uint8_t zeros[4] = {};
    for (std::int32_t y = image.height - 1; y >= 0; --y) {
        WriteBytes(file, rows(y), rows.RowBytes());
        WriteBytes(file, zeros, pad);
    }
}

}  // namespace histeq::codecs
