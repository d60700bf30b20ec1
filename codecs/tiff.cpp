// TIFF through libtiff: strips of 8- or 16-bit grey, colour or colour + alpha read row by row
// straight into the picture; every other kind (palettes, tiles, YCbCr, CMYK, 1-bit, ...) through
// libtiff's own conversion to 8-bit colour. Written with deflate and the horizontal predictor;
// the ICC profile is kept both ways.
#include <tiffio.h>

#include <cstdarg>
#include <cstring>
#include <memory>

#include "codecs/formats.h"

namespace histeq::codecs {
namespace {

tmsize_t ReadProc(thandle_t h, void* data, tmsize_t n) {
    return static_cast<tmsize_t>(
        std::fread(data, 1, static_cast<std::size_t>(n), static_cast<std::FILE*>(h)));
}
tmsize_t WriteProc(thandle_t h, void* data, tmsize_t n) {
    return static_cast<tmsize_t>(
        std::fwrite(data, 1, static_cast<std::size_t>(n), static_cast<std::FILE*>(h)));
}
toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<std::FILE*>(h);
    if (fseeko(f, static_cast<off_t>(offset), whence) != 0) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(ftello(f));
}
int CloseProc(thandle_t) {
    return 0;  // the caller owns the file
}
toff_t SizeProc(thandle_t h) {
    auto* f = static_cast<std::FILE*>(h);
    const off_t here = ftello(f);
    fseeko(f, 0, SEEK_END);
    const off_t size = ftello(f);
    fseeko(f, here, SEEK_SET);
    return static_cast<toff_t>(size);
}
int MapProc(thandle_t, void**, toff_t*) {
    return 0;
}
void UnmapProc(thandle_t, void*, toff_t) {}

// The first error libtiff reports, instead of its printing to standard error.
int OnError(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* message = static_cast<std::string*>(user);
    if (message->empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        *message = text;
    }
    return 1;
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct TiffDeleter {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffDeleter>;

TiffPtr Open(std::FILE* file, const char* mode, std::string& message) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, nullptr);
    TiffPtr t(TIFFClientOpenExt("picture", mode, file, ReadProc, WriteProc, SeekProc, CloseProc,
                                SizeProc, MapProc, UnmapProc, options));
    TIFFOpenOptionsFree(options);
    return t;
}

[[noreturn]] void FailWith(const std::string& message) {
    FailDamaged(message.empty() ? "unreadable TIFF data" : message);
}

}  // namespace

void ReadTiff(std::FILE* file, Image& image, const Check& check) {
    std::string message;
    const toff_t fileSize = SizeProc(file);
    const TiffPtr t = Open(file, "rm", message);
    if (!t) {
        // A file cut before its directory (written last by most writers) is incomplete.
        std::uint8_t head[8] = {};
        std::fseek(file, 0, SEEK_SET);
        if (std::fread(head, 1, 8, file) == 8 && head[0] == head[1] && (head[2] | head[3]) == 42) {
            const bool little = head[0] == 'I';
            std::uint32_t first = 0;
            for (int i = 0; i < 4; ++i)
                first |= std::uint32_t{head[4 + (little ? i : 3 - i)]} << (8 * i);
            if (first >= fileSize) FailIncomplete();
        }
        FailWith(message);
    }
    TIFF* tif = t.get();
    std::uint32_t width = 0, height = 0;
    std::uint16_t spp = 1, bps = 1, photometric = 0, planar = PLANARCONFIG_CONTIG,
                  format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);

    const int colours = photometric == PHOTOMETRIC_MINISBLACK ? 1 : 3;
    const bool direct = !TIFFIsTiled(tif) && planar == PLANARCONFIG_CONTIG &&
                        format == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16) &&
                        (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK) &&
                        (spp == colours || (colours == 3 && spp == 4 && extraCount == 1));
    const bool alpha = spp > colours && extraCount > 0 && extra &&
                       (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
    Header h{Format::kTiff, static_cast<std::int32_t>(std::min<std::uint32_t>(width, INT32_MAX)),
             static_cast<std::int32_t>(std::min<std::uint32_t>(height, INT32_MAX)),
             direct ? spp : 4, direct ? bps : 8};
    Allocate(image, h, check);

    if (direct) {
        // Every strip must lie within the file before rows are decoded from it.
        std::uint64_t* offsets = nullptr;
        std::uint64_t* counts = nullptr;
        if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) &&
            TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) && offsets && counts)
            for (std::uint32_t s = 0, n = TIFFNumberOfStrips(tif); s < n; ++s)
                if (offsets[s] > fileSize || counts[s] > fileSize - offsets[s]) FailIncomplete();
        if (TIFFScanlineSize64(tif) != std::uint64_t(image.Stride()))
            FailWith("unexpected row size");
        for (std::int32_t y = 0; y < image.height; ++y)
            if (TIFFReadScanline(tif, image.Row(y), static_cast<std::uint32_t>(y)) < 0)
                FailWith(message);
        Orient(image, orientation);
    } else {
        // libtiff's conversion gives 32-bit pixels, red in the lowest byte, upright.
        if (!TIFFReadRGBAImageOriented(tif, width, height,
                                       reinterpret_cast<std::uint32_t*>(image.pixels.data()),
                                       ORIENTATION_TOPLEFT, 1))
            FailWith(message);
        if (!alpha) {  // packed down in place, front to back
            const int keep =
                photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK ? 1
                                                                                               : 3;
            std::uint8_t* p = image.pixels.data();
            const std::size_t n = std::size_t(image.width) * image.height;
            for (std::size_t i = 0; i < n; ++i)
                for (int c = 0; c < keep; ++c) p[i * keep + c] = p[i * 4 + c];
            image.channels = keep;
        }
    }
    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize)
        image.icc.assign(static_cast<std::uint8_t*>(icc),
                         static_cast<std::uint8_t*>(icc) + iccSize);
}

void WriteTiff(std::FILE* file, Image& image) {
    std::string message;
    // Pictures of 4 GB and more need BigTIFF's 64-bit offsets.
    const bool big = std::uint64_t(image.Stride()) * image.height >= (std::uint64_t{4000} << 20);
    const TiffPtr t = Open(file, big ? "w8" : "w", message);
    auto check = [&](int ok) {
        if (!ok) throw Error(message.empty() ? "cannot write the TIFF data" : message);
    };
    if (!t) check(0);
    TIFF* tif = t.get();
    check(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(image.width)));
    check(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(image.height)));
    check(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(image.channels)));
    check(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(image.depth)));
    check(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                       image.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB));
    check(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG));
    if (image.channels == 4) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        check(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra));
    }
    check(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE));
    check(TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL));
    check(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1));  // fast, as PNG's default
    // Strips of about 256 KB: large enough to compress well, small enough to read row by row.
    const std::size_t rowBytes = image.Stride();
    check(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                       std::uint32_t(std::max<std::size_t>(1, (256 << 10) / rowBytes))));
    if (!image.icc.empty())
        check(TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(image.icc.size()),
                           image.icc.data()));
    // libtiff's predictor rewrites the row it is given: each is copied first.
    std::uint8_t* row = image.spare.Reserve(rowBytes);
    for (std::int32_t y = 0; y < image.height; ++y) {
        std::memcpy(row, image.Row(y), rowBytes);
        check(TIFFWriteScanline(tif, row, std::uint32_t(y), 0) == 1);
    }
    check(TIFFWriteDirectory(tif));
}

}  // namespace histeq::codecs
