// PNG through libspng: decoded straight into the picture in its own form (palettes as colour,
// grey with alpha as colour with alpha), encoded straight from it, iCCP and eXIf kept.
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/formats.h"

namespace histeq::codecs {
namespace {

struct CtxDeleter {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxDeleter>;

// Metadata chunks beyond this are refused rather than allocated.
constexpr std::size_t kChunkLimit = std::size_t{64} << 20;

// The bytes of the file's image data chunks (IDAT), each as long as it says or as the file
// goes; the file's position is kept.
std::uint64_t ImageDataBytes(std::FILE* file) {
    const off_t start = ftello(file);
    std::uint64_t total = 0;
    std::uint8_t head[8];
    if (fseeko(file, 8, SEEK_CUR) == 0)  // the signature
        while (std::fread(head, 1, 8, file) == 8) {
            const std::uint32_t length = std::uint32_t{head[0]} << 24 |
                                         std::uint32_t{head[1]} << 16 |
                                         std::uint32_t{head[2]} << 8 | head[3];
            if (std::memcmp(head + 4, "IDAT", 4) == 0)
                total += std::min<std::uint64_t>(length, BytesLeft(file));
            if (std::memcmp(head + 4, "IEND", 4) == 0 ||
                fseeko(file, off_t{length} + 4, SEEK_CUR) != 0)  // the data and its checksum
                break;
        }
    fseeko(file, start, SEEK_SET);
    return total;
}

// The filter for level 1, the faster ones: rows against their left neighbour (SUB, OpenCV's
// default) or against the row above (UP). Which leaves less to compress depends on the picture:
// rows that repeat or change slowly (a picture scaled up or drawn) leave almost nothing under UP,
// rows unrelated to each other leave less under SUB. A sample of rows, spread over the picture,
// compressed each way as the whole will be (as `written` gives them) tells; it costs a few
// percent of the encoding.
int FastFilterFor(const Image& image, Rows& written, int depth, int level, int strategy) {
    if (image.height < 2) return SPNG_FILTER_CHOICE_SUB;  // a first row has no row above
    const std::size_t rowBytes = written.RowBytes();
    const std::size_t pixel = std::size_t(image.channels) * (depth / 8);
    const std::int32_t rows = std::min(image.height - 1, std::clamp(image.height / 32, 8, 64));
    struct Stream {
        z_stream z{};
        std::vector<std::uint8_t> row;
        bool ready = false;
        ~Stream() {
            if (ready) deflateEnd(&z);
        }
    } sub, up;
    std::uint8_t sink[16384];  // only the sizes count
    auto compress = [&](Stream& s, int flush) {
        s.z.next_in = s.row.data();
        s.z.avail_in = static_cast<uInt>(flush == Z_FINISH ? 0 : s.row.size());
        do {
            s.z.next_out = sink;
            s.z.avail_out = sizeof sink;
            if (deflate(&s.z, flush) == Z_STREAM_ERROR) throw std::bad_alloc();
        } while (s.z.avail_out == 0);
    };
    for (Stream* s : {&sub, &up}) {
        if (deflateInit2(&s->z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) throw std::bad_alloc();
        s->ready = true;
        s->row.resize(rowBytes);
    }
    // PNG holds 16-bit samples big-endian: the bytes filtered are those.
    std::vector<std::uint8_t> above(rowBytes), here(rowBytes);
    auto pngBytes = [&](std::int32_t y, std::vector<std::uint8_t>& out) {
        const std::uint8_t* row = written(y);
        if (depth == 8) return std::copy(row, row + rowBytes, out.begin()), void();
        for (std::size_t i = 0; i < rowBytes; i += 2) {
            std::uint16_t v;
            std::memcpy(&v, row + i, 2);
            out[i] = static_cast<std::uint8_t>(v >> 8);
            out[i + 1] = static_cast<std::uint8_t>(v);
        }
    };
    // One row in each of `rows` equal stretches, at a place in it that changes from stretch to
    // stretch (by the golden ratio), so that the sample does not fall in step with a picture
    // scaled up by a whole factor and see only the rows where it changes.
    for (std::int32_t k = 0; k < rows; ++k) {
        const double place = k + std::fmod(k * 0.6180339887498949, 1.0);
        const auto y = 1 + static_cast<std::int32_t>(place * (image.height - 1) / rows);
        pngBytes(y - 1, above);
        pngBytes(y, here);
        for (std::size_t i = 0; i < rowBytes; ++i) {
            sub.row[i] = static_cast<std::uint8_t>(here[i] - (i >= pixel ? here[i - pixel] : 0));
            up.row[i] = static_cast<std::uint8_t>(here[i] - above[i]);
        }
        compress(sub, Z_NO_FLUSH);
        compress(up, Z_NO_FLUSH);
    }
    compress(sub, Z_FINISH);
    compress(up, Z_FINISH);
    return up.z.total_out < sub.z.total_out ? SPNG_FILTER_CHOICE_UP : SPNG_FILTER_CHOICE_SUB;
}

// The colour samples scaled up from `bits` to the depth, as the PNG standard asks, taken back:
// the top bits are the writer's, whether it repeated them below or scaled by multiplying.
void ScaleDown(Image& image) {
    const int shift = image.depth - image.bits;
    const std::size_t n = std::size_t(image.width) * image.height * image.channels;
    const bool alpha = image.channels == 4;
    std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (alpha && i % 4 == 3) continue;
        if (image.depth == 8) {
            p[i] = static_cast<std::uint8_t>(p[i] >> shift);
        } else {
            std::uint16_t v;
            std::memcpy(&v, p + 2 * i, 2);
            Store16(p + 2 * i, v >> shift);
        }
    }
}

[[noreturn]] void FailRead(int err) {
    if (err == SPNG_IO_EOF || err == SPNG_EIDAT_TOO_SHORT) FailIncomplete();
    FailDamaged(spng_strerror(err));
}

}  // namespace

void ReadPng(std::FILE* file, Image& image, const Check& check) {
    const std::uint64_t imageData = ImageDataBytes(file);
    const Ctx ctx(spng_ctx_new(0));
    if (!ctx) throw std::bad_alloc();
    spng_set_png_file(ctx.get(), file);
    spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkLimit);
    spng_ihdr ihdr{};
    if (const int err = spng_get_ihdr(ctx.get(), &ihdr)) {
        // libspng refuses sizes whose byte counts overflow; the message names the size.
        std::uint8_t head[24];
        if (err == SPNG_EOVERFLOW && std::fseek(file, 0, SEEK_SET) == 0 &&
            std::fread(head, 1, 24, file) == 24) {
            auto be32 = [&](int at) {
                return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 |
                       std::uint32_t{head[at + 2]} << 8 | head[at + 3];
            };
            FailTooLarge(be32(16), be32(20), "");
        }
        FailRead(err);
    }
    spng_trns trns{};
    const bool palette = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    const bool paletteAlpha = palette && spng_get_trns(ctx.get(), &trns) == 0;
    const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                       ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || paletteAlpha;
    const bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE;
    const int depth = ihdr.bit_depth == 16 ? 16 : 8;
    // Grey and colour keep their own layout (SPNG_FMT_PNG, host-endian at 16 bits); grey below
    // 8 bits is widened, palettes become colour, and grey with alpha colour with alpha.
    int fmt = SPNG_FMT_PNG;
    if (grey && depth == 8) fmt = SPNG_FMT_G8;
    if (palette) fmt = paletteAlpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA)
        fmt = depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    Header h{Format::kPng,
             static_cast<std::int32_t>(std::min<std::uint32_t>(ihdr.width, INT32_MAX)),
             static_cast<std::int32_t>(std::min<std::uint32_t>(ihdr.height, INT32_MAX)),
             grey    ? 1
             : alpha ? 4
                     : 3,
             depth};
    // Deflate expands a byte to at most 1032 (two bits for a match of 258 bytes); the rows hold
    // at least their pixels' bits.
    const int samples = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                        : ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                        : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                                                                             : 1;
    constexpr std::uint64_t kBitsPerByte = 1032 * 8;
    const std::uint64_t most = imageData > UINT64_MAX / kBitsPerByte
                                   ? UINT64_MAX
                                   : imageData * kBitsPerByte / (samples * ihdr.bit_depth);
    h.fileTooShort = std::uint64_t(ihdr.width) * ihdr.height > most;
    // sBIT gives the bits the writer's samples had before it scaled them up to the depth: the
    // colour channels' most (grey's, or the widest of red, green and blue) are kept.
    spng_sbit sbit{};
    if (spng_get_sbit(ctx.get(), &sbit) == 0)
        h.bits = grey || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA
                     ? sbit.grayscale_bits
                     : std::max({sbit.red_bits, sbit.green_bits, sbit.blue_bits});
    // EXIF data before the pixels tells now whether they are to be turned.
    spng_exif exif{};
    h.turned = spng_get_exif(ctx.get(), &exif) == 0 && exif.length &&
               ExifOrientation(std::vector<std::uint8_t>(exif.data, exif.data + exif.length)) != 1;
    Allocate(image, h, check);
    std::size_t size = 0;
    if (const int err = spng_decoded_image_size(ctx.get(), fmt, &size)) FailRead(err);
    if (size != h.Bytes()) FailDamaged("unexpected decoded size");
    if (const int err = spng_decode_image(ctx.get(), image.pixels.data(), size, fmt,
                                          paletteAlpha ? SPNG_DECODE_TRNS : 0))
        FailRead(err);
    if (image.bits) ScaleDown(image);
    // The rest of the file, to its end: the last image chunk's checksum is only checked when
    // the chunks after it are read, and metadata may follow the pixels.
    if (const int err = spng_decode_chunks(ctx.get())) FailRead(err);
    spng_iccp iccp{};
    if (spng_get_iccp(ctx.get(), &iccp) == 0 && iccp.profile_len)
        image.icc.assign(iccp.profile, iccp.profile + iccp.profile_len);
    if (spng_get_exif(ctx.get(), &exif) == 0 && exif.length)  // also from after the pixels
        image.exif.assign(exif.data, exif.data + exif.length);
}

void WritePng(std::FILE* file, Image& image, const WriteOptions& options) {
    const Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) throw std::bad_alloc();
    auto check = [](int err) {
        if (err) throw Error(spng_strerror(err));
    };
    check(spng_set_png_file(ctx.get(), file));
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(image.width);
    ihdr.height = static_cast<std::uint32_t>(image.height);
    const Fit fit = FitFor(Format::kPng, image);
    ihdr.bit_depth = static_cast<std::uint8_t>(fit.depth);
    ihdr.color_type = image.channels == 1   ? SPNG_COLOR_TYPE_GRAYSCALE
                      : image.channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA
                                            : SPNG_COLOR_TYPE_TRUECOLOR;
    check(spng_set_ihdr(ctx.get(), &ihdr));
    // Significant bits are scaled up to the depth and stated in sBIT (alpha fills the depth);
    // other types are mapped onto 16 bits.
    Rows rows(image, image.channels, fit.depth);
    const bool scaled = !Fills(image, fit.depth);
    if (scaled && image.SignificantBits() < image.depth) {
        const auto bits = static_cast<std::uint8_t>(image.SignificantBits());
        spng_sbit sbit{bits, bits, bits, bits, ihdr.bit_depth};
        check(spng_set_sbit(ctx.get(), &sbit));
    }
    // Level 1, the default, looks for runs only, as OpenCV's default does: several times faster
    // than zlib's usual search, for files of about the same size on photographs. One filter for
    // every row keeps it that fast (libspng's choice per row tries each filter on each row).
    const int level = options.pngLevel;
    const int strategy = level == 1 ? Z_RLE : Z_FILTERED;
    check(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, level));
    check(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE,
                          level == 0   ? SPNG_FILTER_CHOICE_NONE
                          : level == 1 ? FastFilterFor(image, rows, fit.depth, level, strategy)
                                       : SPNG_FILTER_CHOICE_ALL));
    check(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, strategy));
    if (!image.icc.empty()) {
        spng_iccp iccp{};
        std::snprintf(iccp.profile_name, sizeof iccp.profile_name, "ICC profile");
        iccp.profile_len = image.icc.size();
        iccp.profile = reinterpret_cast<char*>(image.icc.data());
        check(spng_set_iccp(ctx.get(), &iccp));
    }
    if (!image.exif.empty()) {
        // libspng takes only EXIF data that starts as a TIFF structure should; other data
        // from other formats is left out rather than failing the picture.
        spng_exif exif{image.exif.size(), reinterpret_cast<char*>(image.exif.data())};
        spng_set_exif(ctx.get(), &exif);
    }
    if (!scaled) {
        check(spng_encode_image(ctx.get(), image.pixels.data(),
                                std::size_t(image.Stride()) * image.height, SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE));
        return;
    }
    check(spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                            SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
    for (std::int32_t y = 0; y < image.height; ++y) {
        const int err = spng_encode_row(ctx.get(), rows(y), rows.RowBytes());
        if (err && err != SPNG_EOI) check(err);
    }
}

}  // namespace histeq::codecs
