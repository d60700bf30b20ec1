// WebP through libwebp: decoded into the picture as colour or colour + alpha, written lossless
// (the equalized pixels exactly), ICCP and EXIF chunks kept through the container functions.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "codecs/formats.h"

namespace histeq::codecs {
namespace {

// Turns a libwebp decoder status into a short message; VP8_STATUS_NOT_ENOUGH_DATA also lands in
// the default case here, but FailStatus catches it before asking for text.
std::string StatusText(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            return "out of memory";
        case VP8_STATUS_INVALID_PARAM:
            return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR:
            return "bad WebP data";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "unsupported WebP feature";
        case VP8_STATUS_SUSPENDED:
            return "suspended";
        case VP8_STATUS_USER_ABORT:
            return "aborted";
        default:
            return "WebP decoding failed";
    }
}

// Never returns: input that ends too early is reported as incomplete, and every other status is
// reported as damaged with its text from StatusText.
[[noreturn]] void FailStatus(VP8StatusCode status) {
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) FailIncomplete();
    FailDamaged(StatusText(status));
}

// Copies the first chunk (libwebp counts chunks from 1) with the four-letter name into out, and
// leaves out untouched when there is no such chunk.
void Chunk(const WebPDemuxer* demux, const char* name, std::vector<std::uint8_t>& out) {
    WebPChunkIterator it;
    if (WebPDemuxGetChunk(demux, name, 1, &it)) {
        out.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
}

}  // namespace

// Reads the first 4096 bytes, checks the picture's size and allocation, then reads the rest of the
// file, decodes straight into image.pixels, and finally copies the ICCP and EXIF chunks.
void ReadWebp(std::FILE* file, Image& image, const Check& check) {
    // The size is in the first chunks: the picture is checked before the rest is read.
    std::vector<std::uint8_t> bytes(4096);
    // A file shorter than 4096 bytes leaves bytes shorter; if the header is cut off,
    // WebPGetFeatures returns NOT_ENOUGH_DATA and FailStatus reports the file as incomplete.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw Error("the WebP library does not match");
    if (const VP8StatusCode s = WebPGetFeatures(bytes.data(), bytes.size(), &config.input))
        FailStatus(s);
    // Only still pictures are accepted, so the single decode below covers the whole image.
    if (config.input.has_animation) FailDamaged("animated WebP pictures are not read");
    // The decoder takes the file in memory as far as its RIFF chunk goes (a file may go on past
    // it): those bytes are counted with the picture's before they are read.
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) FailDamaged("cannot find the file's end");
    const off_t end = ftello(file);
    if (end < here || fseeko(file, here, SEEK_SET) != 0) FailDamaged("cannot find the file's end");
    // RIFF files carry their length little-endian in bytes 4 to 7, not counting the 8-byte "RIFF"
    // tag and length; a field of 1000 caps the read at 1008 bytes, even if the file is 5000 bytes
    // long.
    std::uint64_t size = bytes.size() + std::uint64_t(end - here);
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "RIFF", 4) == 0)
        size = std::min<std::uint64_t>(size, 8 + (std::uint64_t{bytes[4]} | bytes[5] << 8 |
                                                  bytes[6] << 16 | std::uint64_t{bytes[7]} << 24));
    const bool alpha = config.input.has_alpha;
    Header h{Format::kWebp, config.input.width, config.input.height, alpha ? 4 : 3, 8};
    h.workBytes = size;
    Allocate(image, h, check);
    // The first read may already run past the RIFF end: with size 1008 and 4096 bytes read, have
    // is 1008 and nothing more is read.
    const std::size_t have = std::min<std::size_t>(bytes.size(), size);
    bytes.resize(size);
    // A short read shrinks bytes to what arrived, so a truncated file makes WebPDecode report
    // NOT_ENOUGH_DATA.
    bytes.resize(have + std::fread(bytes.data() + have, 1, size - have, file));
    if (std::ferror(file)) throw Error("cannot read the file: " + SystemReason(errno));
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    // The decoder writes into the image's own buffer using its stride, so no copy follows the
    // decode.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(image.Stride());
    config.output.u.RGBA.size = std::size_t(image.Stride()) * image.height;
    const VP8StatusCode s = WebPDecode(bytes.data(), bytes.size(), &config);
    // With external memory this leaves image.pixels alone; it runs before the status check so a
    // failed decode leaks nothing.
    WebPFreeDecBuffer(&config.output);
    if (s != VP8_STATUS_OK) FailStatus(s);

    const WebPData data{bytes.data(), bytes.size()};
    const std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data),
                                                                     WebPDemuxDelete);
    // If the container cannot be parsed, the metadata is skipped and the decoded pixels are kept.
    if (demux) {
        Chunk(demux.get(), "ICCP", image.icc);
        Chunk(demux.get(), "EXIF", image.exif);
        // Some writers keep the JPEG marker's "Exif\0\0" before the TIFF structure.
        if (image.exif.size() > 6 && std::memcmp(image.exif.data(), "Exif\0\0", 6) == 0)
            image.exif.erase(image.exif.begin(), image.exif.begin() + 6);
    }
}

void WriteWebp(std::FILE* file, Image& image) {
    // The size limit is checked before any conversion or encoder work.
    if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION)
        throw Error("a WebP picture holds at most " + std::to_string(WEBP_MAX_DIMENSION) + " x " +
                    std::to_string(WEBP_MAX_DIMENSION) + " pixels");
    const Fit fit = FitFor(Format::kWebp, image);
    WebPConfig config;
    // Lossless preset level 1, on libwebp's 0 to 9 scale of speed against size.
    if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, 1))
        throw Error("the WebP library does not match");
    config.exact = 1;  // colours under transparent pixels are kept too
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) throw Error("the WebP library does not match");
    const std::unique_ptr<WebPPicture, void (*)(WebPPicture*)> owner(&picture, WebPPictureFree);
    // The lossless encoder works on ARGB pixels.
    picture.use_argb = 1;
    picture.width = image.width;
    picture.height = image.height;
    // 8-bit colour is imported as it is; grey and 16-bit rows are converted one at a time.
    std::vector<std::uint8_t> converted;
    const std::uint8_t* pixels = image.pixels.data();
    int stride = static_cast<int>(image.Stride());
    // Rows converts each row to the channel count the format takes and to 8 bits; the rows are
    // packed into one buffer whose stride is RowBytes.
    if (fit.channels != image.channels || !Fills(image, 8)) {
        Rows rows(image, fit.channels, 8);
        converted.resize(rows.RowBytes() * image.height);
        for (std::int32_t y = 0; y < image.height; ++y)
            std::memcpy(converted.data() + y * rows.RowBytes(), rows(y), rows.RowBytes());
        pixels = converted.data();
        stride = static_cast<int>(rows.RowBytes());
    }
    const int imported = fit.channels == 4 ? WebPPictureImportRGBA(&picture, pixels, stride)
                                           : WebPPictureImportRGB(&picture, pixels, stride);
    if (!imported) throw Error("no memory for the WebP encoder");
    // After the import the picture holds its own ARGB copy, so the converted rows are released
    // before encoding.
    converted = {};
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    const std::unique_ptr<WebPMemoryWriter, void (*)(WebPMemoryWriter*)> memoryOwner(
        &memory, WebPMemoryWriterClear);
    // The bitstream is collected in memory so that it can be written directly or wrapped by the
    // mux.
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;
    if (!WebPEncode(&config, &picture))
        throw Error("WebP encoding failed (error " + std::to_string(picture.error_code) + ")");
    if (image.icc.empty() && image.exif.empty()) {
        WriteBytes(file, memory.mem, memory.size);
        return;
    }
    const std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxNew(), WebPMuxDelete);
    const WebPData bitstream{memory.mem, memory.size};
    const WebPData icc{image.icc.data(), image.icc.size()};
    const WebPData exif{image.exif.data(), image.exif.size()};
    // With copy_data 0 the mux refers to memory, image.icc and image.exif without copying them, so
    // all three must live until WebPMuxAssemble, which they do.
    if (!mux || WebPMuxSetImage(mux.get(), &bitstream, 0) != WEBP_MUX_OK ||
        (!image.icc.empty() && WebPMuxSetChunk(mux.get(), "ICCP", &icc, 0) != WEBP_MUX_OK) ||
        (!image.exif.empty() && WebPMuxSetChunk(mux.get(), "EXIF", &exif, 0) != WEBP_MUX_OK))
        throw Error("cannot add the metadata to the WebP file");
    WebPData assembled;
    WebPDataInit(&assembled);
    if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK)
        throw Error("cannot assemble the WebP file");
    // The assembled file is freed even if WriteBytes throws.
    const std::unique_ptr<WebPData, void (*)(WebPData*)> assembledOwner(&assembled, WebPDataClear);
    WriteBytes(file, assembled.bytes, assembled.size);
}

}  // namespace histeq::codecs
