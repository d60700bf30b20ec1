// TIFF through libtiff: strips and tiles of grey, colour or colour + alpha of unsigned 8 or 16
// bits, signed 16 or floating-point 32 or 64 read straight into the picture; every other kind of
// unsigned samples (palettes, planes apart, YCbCr, CMYK, 1-bit, ...) through libtiff's own
// conversion to 8-bit colour. Alpha arrives unassociated, whatever the file holds. Written with
// deflate and the horizontal (floating-point) predictor; the ICC profile is kept both ways.
// Multi-page files of grey pages are read and written as volumes, a page per slice.
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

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

// Tags of the first directory that EXIF data shares with a TIFF picture's own directory and
// that describe the picture's making; the others there (size, strips, orientation, ...) describe
// how the picture is stored and come from the writer.
constexpr ExifTag kDescriptiveTags[] = {
    EXIF_TAG_IMAGE_DESCRIPTION, EXIF_TAG_MAKE,         EXIF_TAG_MODEL,
    EXIF_TAG_X_RESOLUTION,      EXIF_TAG_Y_RESOLUTION, EXIF_TAG_RESOLUTION_UNIT,
    EXIF_TAG_SOFTWARE,          EXIF_TAG_DATE_TIME,    EXIF_TAG_ARTIST,
    EXIF_TAG_COPYRIGHT};
// Bounds on what a damaged or hostile file makes the reader take: bytes per entry (more than a
// JPEG's EXIF segment holds), entries per directory (cameras write fewer than a hundred) and
// bytes in all.
constexpr std::size_t kMaxExifEntry = 65535;
constexpr unsigned kMaxExifEntries = 1000;
constexpr std::size_t kMaxExifBytes = std::size_t{1} << 20;

// The most bytes a compression gives per byte of data, 0 where no bound is kept here (JPEG,
// fax codes, ZSTD, ...: the memory admission alone stands).
std::uint64_t Expansion(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE:
            return 1;
        case COMPRESSION_PACKBITS:
            return 64;  // a run of 128 bytes from two
        case COMPRESSION_LZW:
            return 2731;  // a code of 12 bits gives at most 4096 bytes, one of fewer bits fewer
        case COMPRESSION_DEFLATE:
        case COMPRESSION_ADOBE_DEFLATE:
            return 1032;  // two bits for a match of 258 bytes
        default:
            return 0;
    }
}

// Whether the strips or tiles, as long as they say and the file allows, cannot hold the samples
// of a width x height picture under their compression.
bool TooShort(TIFF* tif, std::uint64_t width, std::uint64_t height, std::uint64_t fileSize) {
    std::uint16_t compression = COMPRESSION_NONE, spp = 1, bps = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    const std::uint64_t expansion = Expansion(compression);
    const bool tiled = TIFFIsTiled(tif);
    std::uint64_t* counts = nullptr;
    if (!expansion || !spp || !bps ||
        !TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) ||
        !counts)
        return false;
    std::uint64_t data = 0;
    for (std::uint32_t i = 0, n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif); i < n;
         ++i)
        data = std::min(data + std::min(counts[i], fileSize), std::uint64_t{1} << 48);
    return width * height > data * expansion * 8 / (std::uint64_t{spp} * bps);
}

bool Descriptive(ExifTag tag) {
    return std::find(std::begin(kDescriptiveTags), std::end(kDescriptiveTags), tag) !=
           std::end(kDescriptiveTags);
}

// An unsigned 64-bit number of a BigTIFF directory.
std::uint64_t Get64(const unsigned char* p, ExifByteOrder order) {
    const std::uint64_t a = exif_get_long(p, order), b = exif_get_long(p + 4, order);
    return order == EXIF_BYTE_ORDER_INTEL ? b << 32 | a : a << 32 | b;
}

// The EXIF data of a TIFF file as stored: the descriptive tags of its directory and its EXIF
// and GPS directories, read from the file (libtiff would give rationals as floating point),
// with the orientation 1 of the upright pixels. Empty without an EXIF or GPS directory. BigTIFF's
// directories hold the same entries with 64-bit counts and offsets.
std::vector<std::uint8_t> ReadExif(TIFF* tif, std::FILE* file, std::uint64_t fileSize) {
    std::uint64_t exifAt = 0, gpsAt = 0;
    TIFFGetField(tif, TIFFTAG_EXIFIFD, &exifAt);
    TIFFGetField(tif, TIFFTAG_GPSIFD, &gpsAt);
    const ExifPtr d = exifAt || gpsAt ? NewExif() : nullptr;
    if (!d) return {};
    const bool big = TIFFIsBigTIFF(tif);
    // a directory's count of entries, an entry, and the value an entry holds in place
    const std::size_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, inPlace = big ? 8 : 4;
    const ExifByteOrder order =
        TIFFIsBigEndian(tif) ? EXIF_BYTE_ORDER_MOTOROLA : EXIF_BYTE_ORDER_INTEL;
    exif_data_set_byte_order(d.get(), order);
    const std::unique_ptr<ExifMem, void (*)(ExifMem*)> mem(exif_mem_new_default(), exif_mem_unref);
    auto read = [&](std::uint64_t at, void* to, std::size_t n) {
        return at <= fileSize && n <= fileSize - at && fseeko(file, off_t(at), SEEK_SET) == 0 &&
               std::fread(to, 1, n, file) == n;
    };
    std::size_t budget = kMaxExifBytes;
    auto copy = [&](std::uint64_t at, ExifIfd ifd, bool descriptiveOnly) {
        unsigned char entry[20];
        if (!at || !read(at, entry, countBytes)) return;
        const std::uint64_t count = std::min<std::uint64_t>(
            big ? Get64(entry, order) : exif_get_short(entry, order), kMaxExifEntries);
        for (std::uint64_t i = 0;
             i < count && read(at + countBytes + entryBytes * i, entry, entryBytes); ++i) {
            const auto tag = static_cast<ExifTag>(exif_get_short(entry, order));
            const auto format = static_cast<ExifFormat>(exif_get_short(entry + 2, order));
            const std::uint64_t components =
                big ? Get64(entry + 4, order) : exif_get_long(entry + 4, order);
            const unsigned char* value = entry + (big ? 12 : 8);
            const std::size_t unit = exif_format_get_size(format);
            // pointers to other directories are laid out anew by libexif
            if ((descriptiveOnly && !Descriptive(tag)) || tag == EXIF_TAG_EXIF_IFD_POINTER ||
                tag == EXIF_TAG_GPS_INFO_IFD_POINTER ||
                tag == EXIF_TAG_INTEROPERABILITY_IFD_POINTER || unit == 0 || components == 0 ||
                components > kMaxExifEntry / unit || unit * components > budget ||
                exif_content_get_entry(d->ifd[ifd], tag))
                continue;
            const std::size_t size = unit * components;
            budget -= size;
            auto* data = static_cast<unsigned char*>(exif_mem_alloc(mem.get(), size));
            if (!data) return;
            if (size <= inPlace)
                std::memcpy(data, value, size);
            else if (!read(big ? Get64(value, order) : exif_get_long(value, order), data, size)) {
                exif_mem_free(mem.get(), data);
                continue;
            }
            ExifEntry* e = exif_entry_new_mem(mem.get());
            if (!e) {
                exif_mem_free(mem.get(), data);
                return;
            }
            e->tag = tag;
            e->format = format;
            e->components = components;
            e->data = data;
            e->size = static_cast<unsigned>(size);
            exif_content_add_entry(d->ifd[ifd], e);
            exif_entry_unref(e);
        }
    };
    copy(TIFFCurrentDirOffset(tif), EXIF_IFD_0, true);
    copy(exifAt, EXIF_IFD_EXIF, false);
    copy(gpsAt, EXIF_IFD_GPS, false);
    if (ExifEntry* e = exif_entry_new_mem(mem.get())) {
        exif_content_add_entry(d->ifd[EXIF_IFD_0], e);
        exif_entry_initialize(e, EXIF_TAG_ORIENTATION);  // 1, top left
        exif_entry_unref(e);
    }
    return SaveExif(d.get());
}

// The ICC profile and EXIF data of the picture, for the whole-picture reader and the bands alike.
void ReadMetadata(TIFF* tif, std::FILE* file, std::uint64_t fileSize,
                  std::vector<std::uint8_t>& icc, std::vector<std::uint8_t>& exif) {
    std::uint32_t size = 0;
    void* profile = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &profile) && profile && size)
        icc.assign(static_cast<std::uint8_t*>(profile), static_cast<std::uint8_t*>(profile) + size);
    exif = ReadExif(tif, file, fileSize);
}

// Sets an EXIF entry on the current directory in the form libtiff keeps the tag in: numbers in
// the element type it stores, rationals as floating point, which libtiff 4.5 keeps in single
// precision for most EXIF tags and writes as that float's exact fraction (1/125 becomes
// 8589935/1073741824). False for tags libtiff does not know and counts their definition does not
// allow.
bool SetExifEntry(TIFF* tif, const ExifEntry& e, ExifByteOrder order) {
    const TIFFField* f = TIFFFindField(tif, e.tag, TIFF_ANY);
    const std::size_t unit = exif_format_get_size(e.format), n = e.components;
    if (!f || TIFFFieldIsAnonymous(f) || !e.data || n == 0 || unit == 0 || e.size < n * unit)
        return false;
    const TIFFDataType type = TIFFFieldDataType(f);
    if (type == TIFF_ASCII) {
        if (e.format != EXIF_FORMAT_ASCII) return false;
        const auto* text = reinterpret_cast<const char*>(e.data);
        return TIFFSetField(tif, e.tag, std::string(text, strnlen(text, e.size)).c_str());
    }
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* p = e.data + i * unit;
        switch (e.format) {
            case EXIF_FORMAT_BYTE:
            case EXIF_FORMAT_UNDEFINED:
                values[i] = *p;
                break;
            case EXIF_FORMAT_SBYTE:
                values[i] = static_cast<std::int8_t>(*p);
                break;
            case EXIF_FORMAT_SHORT:
                values[i] = exif_get_short(p, order);
                break;
            case EXIF_FORMAT_SSHORT:
                values[i] = exif_get_sshort(p, order);
                break;
            case EXIF_FORMAT_LONG:
                values[i] = exif_get_long(p, order);
                break;
            case EXIF_FORMAT_SLONG:
                values[i] = exif_get_slong(p, order);
                break;
            case EXIF_FORMAT_RATIONAL: {
                const ExifRational r = exif_get_rational(p, order);
                values[i] = r.denominator ? double(r.numerator) / r.denominator : 0;
                break;
            }
            case EXIF_FORMAT_SRATIONAL: {
                const ExifSRational r = exif_get_srational(p, order);
                values[i] = r.denominator ? double(r.numerator) / r.denominator : 0;
                break;
            }
            default:
                return false;
        }
    }
    const bool real = type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT ||
                      type == TIFF_DOUBLE;
    const int passCount = TIFFFieldPassCount(f), readCount = TIFFFieldReadCount(f);
    if (!passCount && readCount == 1) {
        if (real) return TIFFSetField(tif, e.tag, values[0]);
        return TIFFSetField(tif, e.tag, static_cast<std::uint32_t>(std::int64_t(values[0])));
    }
    if (!passCount && readCount != static_cast<int>(n)) return false;
    const int size = TIFFFieldSetGetSize(f);
    std::vector<std::uint8_t> array(n * size);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* to = array.data() + i * size;
        const auto whole = static_cast<std::int64_t>(values[i]);
        if (size == 1) {
            *to = static_cast<std::uint8_t>(whole);
        } else if (size == 2) {
            const auto v = static_cast<std::uint16_t>(whole);
            std::memcpy(to, &v, 2);
        } else if (size == 4 && real) {
            const auto v = static_cast<float>(values[i]);
            std::memcpy(to, &v, 4);
        } else if (size == 4) {
            const auto v = static_cast<std::uint32_t>(whole);
            std::memcpy(to, &v, 4);
        } else if (size == 8 && real) {
            std::memcpy(to, &values[i], 8);
        } else {
            return false;
        }
    }
    if (!passCount) return TIFFSetField(tif, e.tag, array.data());
    if (TIFFFieldSetGetCountSize(f) == 4)
        return TIFFSetField(tif, e.tag, static_cast<std::uint32_t>(n), array.data());
    return n <= 65535 && TIFFSetField(tif, e.tag, static_cast<int>(n), array.data());
}

// Writes the EXIF or GPS directory of the data as a directory of its own, before the picture's:
// its offset, or 0 when it has no entries.
std::uint64_t WriteExifDirectory(TIFF* tif, ExifData* d, ExifIfd ifd) {
    const ExifContent* c = d->ifd[ifd];
    if (!c || c->count == 0) return 0;
    if (ifd == EXIF_IFD_GPS ? TIFFCreateGPSDirectory(tif) : TIFFCreateEXIFDirectory(tif)) return 0;
    int set = 0;
    for (unsigned i = 0; i < c->count; ++i)
        set += SetExifEntry(tif, *c->entries[i], exif_data_get_byte_order(d));
    std::uint64_t offset = 0;
    if (set && !TIFFWriteCustomDirectory(tif, &offset)) offset = 0;
    // the custom directory's values are freed while its own tags are in force: creating the
    // next directory alone leaks them (LeakSanitizer, libtiff 4.5)
    TIFFFreeDirectory(tif);
    return offset;
}

// The tiles of a picture stored as it is read (see ReadTiff), decoded one at a time into the
// spare buffer and copied into place, cut at the picture's edges.
void ReadTiles(TIFF* tif, Image& image, const std::string& message) {
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &height);
    const std::size_t pixel = std::size_t(image.channels) * (image.depth / 8);
    const std::uint64_t row = TIFFTileRowSize64(tif);
    if (width == 0 || height == 0 || row != width * pixel || TIFFTileSize64(tif) != row * height)
        FailWith("unexpected tile size");
    std::uint8_t* tile = image.spare.Reserve(row * height);
    for (std::int64_t y = 0; y < image.height; y += height)
        for (std::int64_t x = 0; x < image.width; x += width) {
            if (TIFFReadTile(tif, tile, std::uint32_t(x), std::uint32_t(y), 0, 0) < 0)
                FailWith(message);
            const std::int64_t rows = std::min<std::int64_t>(height, image.height - y);
            const std::size_t bytes = std::min<std::int64_t>(width, image.width - x) * pixel;
            for (std::int64_t r = 0; r < rows; ++r)
                std::memcpy(image.Row(std::int32_t(y + r)) + x * pixel, tile + r * row, bytes);
        }
}

// Colours of colour + alpha divided by their alpha again, rounded: associated alpha and
// libtiff's conversion keep them multiplied by it. Those of transparent pixels stay 0.
template <typename Sample>
void Unassociate(Sample* p, std::size_t pixels) {
    constexpr std::uint64_t kMax = Sample(~Sample{0});
    for (std::size_t i = 0; i < pixels; ++i, p += 4) {
        const std::uint64_t a = p[3];
        if (a == 0 || a == kMax) continue;
        for (int c = 0; c < 3; ++c)
            p[c] = static_cast<Sample>(std::min(kMax, (p[c] * kMax + a / 2) / a));
    }
}

// The same for signed and floating-point samples, whose alpha is whole at the top of its type's
// range (32767, 1.0): colours stay within the type.
template <typename Sample>
void UnassociateScaled(Sample* p, std::size_t pixels, double whole, double lo, double hi) {
    for (std::size_t i = 0; i < pixels; ++i, p += 4) {
        const double a = p[3];
        if (!(a > 0 && a < whole)) continue;
        for (int c = 0; c < 3; ++c) {
            const double v = std::clamp(p[c] * whole / a, lo, hi);
            p[c] = static_cast<Sample>(std::is_integral_v<Sample> ? std::nearbyint(v) : v);
        }
    }
}

void Unassociate(Image& image) {
    const std::size_t pixels = std::size_t(image.width) * image.height;
    std::uint8_t* data = image.pixels.data();
    if (image.sampleFormat == SampleFormat::kSigned)
        UnassociateScaled(reinterpret_cast<std::int16_t*>(data), pixels, 32767, -32768, 32767);
    else if (image.sampleFormat == SampleFormat::kFloat && image.depth == 32)
        UnassociateScaled(reinterpret_cast<float*>(data), pixels, 1, -FLT_MAX, FLT_MAX);
    else if (image.sampleFormat == SampleFormat::kFloat)
        UnassociateScaled(reinterpret_cast<double*>(data), pixels, 1, -DBL_MAX, DBL_MAX);
    else if (image.depth == 8)
        Unassociate(data, pixels);
    else
        Unassociate(reinterpret_cast<std::uint16_t*>(data), pixels);
}

// The sample types read as they are: unsigned 8 and 16 bits, signed 16, floating point 32 and
// 64; none for others (libtiff's conversion then takes unsigned ones).
std::optional<SampleFormat> DirectType(std::uint16_t format, std::uint16_t bps) {
    if (format == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16)) return SampleFormat::kUnsigned;
    if (format == SAMPLEFORMAT_INT && bps == 16) return SampleFormat::kSigned;
    if (format == SAMPLEFORMAT_IEEEFP && (bps == 32 || bps == 64)) return SampleFormat::kFloat;
    return std::nullopt;
}

// Whether every strip or tile of the current directory lies within the file.
bool PiecesInFile(TIFF* tif, std::uint64_t fileSize) {
    const bool tiled = TIFFIsTiled(tif);
    std::uint64_t* offsets = nullptr;
    std::uint64_t* counts = nullptr;
    if (TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) &&
        TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) &&
        offsets && counts)
        for (std::uint32_t s = 0, n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
             s < n; ++s)
            if (offsets[s] > fileSize || counts[s] > fileSize - offsets[s]) return false;
    return true;
}

// How a volume's pages are stored as a TIFF page: size and sample type.
struct PageForm {
    std::uint32_t width = 0, height = 0;
    std::uint16_t spp = 1, bps = 1, photometric = 0, format = SAMPLEFORMAT_UINT;
};

PageForm FormOf(TIFF* tif) {
    PageForm f;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &f.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &f.spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &f.bps);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &f.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &f.format);
    return f;
}

std::string Described(const PageForm& f) {
    return std::to_string(f.width) + " x " + std::to_string(f.height) + " " +
           std::to_string(f.bps) + "-bit " +
           (f.format == SAMPLEFORMAT_IEEEFP ? "floating-point "
            : f.format == SAMPLEFORMAT_INT  ? "signed "
                                            : "") +
           (f.spp == 1 ? "grey" : "colour") + " pixels";
}

// The engine's sample type of a page's samples, where it takes them.
std::optional<SampleFormat> VolumeSamples(const PageForm& f) {
    if (f.format == SAMPLEFORMAT_UINT && (f.bps == 8 || f.bps == 16))
        return SampleFormat::kUnsigned;
    if (f.format == SAMPLEFORMAT_INT && f.bps == 16) return SampleFormat::kSigned;
    if (f.format == SAMPLEFORMAT_IEEEFP && (f.bps == 32 || f.bps == 64))
        return SampleFormat::kFloat;
    return std::nullopt;
}

}  // namespace

void ReadTiffVolume(std::FILE* file, Volume& volume) {
    std::string message;
    const toff_t fileSize = SizeProc(file);
    const TiffPtr t = Open(file, "rm", message);
    if (!t) FailWith(message);
    TIFF* tif = t.get();
    const PageForm first = FormOf(tif);
    // pages of other forms are refused as they are met, before the voxels of any are read
    const tdir_t pages = TIFFNumberOfDirectories(tif);
    if (pages < 1) FailWith(message);
    for (tdir_t k = 0; k < pages; ++k) {
        if (!TIFFSetDirectory(tif, k)) FailWith(message);
        const PageForm f = FormOf(tif);
        const std::string page = "page " + std::to_string(k + 1);
        if (f.spp != 1 || f.photometric != PHOTOMETRIC_MINISBLACK || !VolumeSamples(f))
            throw Error(page + " holds " + Described(f) +
                        ": a volume's pages are grey samples of 8 or 16 bits, 16-bit signed or "
                        "32- or 64-bit floating point");
        if (f.width != first.width || f.height != first.height || f.bps != first.bps ||
            f.format != first.format)
            throw Error(page + " holds " + Described(f) + " where page 1 holds " +
                        Described(first) + ": a volume's pages are all of one size and type");
        if (f.width < 1 || f.height < 1 || f.width > INT32_MAX || f.height > INT32_MAX)
            FailTooLarge(f.width, f.height, "");
        if (!PiecesInFile(tif, fileSize) || TooShort(tif, f.width, f.height, fileSize))
            FailIncomplete();
    }
    const std::uint64_t bytes = std::uint64_t{first.width} * first.height * pages * (first.bps / 8);
    std::uint64_t available = 0;
    Reservation reservation;
    if (!reservation.Take(bytes, available))
        throw Error("the volume of " + std::to_string(bytes >> 20) + " MB does not fit in the " +
                    std::to_string(available >> 20) + " MB of memory available");
    volume.width = static_cast<std::int32_t>(first.width);
    volume.height = static_cast<std::int32_t>(first.height);
    volume.slices = static_cast<std::int32_t>(pages);
    volume.depth = first.bps;
    volume.format = *VolumeSamples(first);
    try {
        volume.voxels.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        throw Error("not enough memory for the volume");
    }
    const std::size_t row = std::size_t{first.width} * (first.bps / 8);
    Image page;  // tiles are decoded through it
    for (tdir_t k = 0; k < pages; ++k) {
        if (!TIFFSetDirectory(tif, k)) FailWith(message);
        std::uint8_t* slice = volume.voxels.data() + std::size_t(k) * row * first.height;
        if (k == 0) {
            float x = 0, y = 0;
            volume.resolution = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) &&
                                TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y);
            volume.xResolution = x;
            volume.yResolution = y;
            TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &volume.resolutionUnit);
        }
        if (TIFFIsTiled(tif)) {
            page.width = volume.width;
            page.height = volume.height;
            page.channels = 1;
            page.depth = volume.depth;
            page.sampleFormat = volume.format;
            page.pixels.Reserve(row * first.height);
            ReadTiles(tif, page, message);
            std::memcpy(slice, page.pixels.data(), row * first.height);
        } else {
            if (TIFFScanlineSize64(tif) != row) FailWith("unexpected row size");
            for (std::uint32_t y = 0; y < first.height; ++y)
                if (TIFFReadScanline(tif, slice + y * row, y) < 0) FailWith(message);
        }
    }
}

// The tags of a picture's size, samples and storage, the same in every file written: the sample
// type, significant bits below the depth, deflate (fast, as PNG's default level) with the
// predictor that suits the samples.
template <class Check>
void WriteLayout(TIFF* tif, std::int32_t width, std::int32_t height, std::int32_t channels,
                 std::int32_t depth, SampleFormat format, std::int32_t bits, const Check& check) {
    check(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(width)));
    check(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(height)));
    check(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(channels)));
    check(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(depth)));
    const bool floating = format == SampleFormat::kFloat;
    check(TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                       floating                          ? SAMPLEFORMAT_IEEEFP
                       : format == SampleFormat::kSigned ? SAMPLEFORMAT_INT
                                                         : SAMPLEFORMAT_UINT));
    if (bits > 0 && bits < depth)
        check(TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, std::uint16_t((1u << bits) - 1)));
    check(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                       channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB));
    check(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG));
    if (channels == 4) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        check(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra));
    }
    check(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE));
    check(TIFFSetField(tif, TIFFTAG_PREDICTOR,
                       floating ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL));
    check(TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1));
}

void WriteTiffVolume(std::FILE* file, const Volume& volume) {
    std::string message;
    const std::size_t row = std::size_t(volume.width) * (volume.depth / 8);
    // Volumes of 4 GB and more need BigTIFF's 64-bit offsets.
    const bool big =
        std::uint64_t(row) * volume.height * volume.slices >= (std::uint64_t{4000} << 20);
    const TiffPtr t = Open(file, big ? "w8" : "w", message);
    auto check = [&](int ok) {
        if (!ok) throw Error(message.empty() ? "cannot write the TIFF data" : message);
    };
    if (!t) check(0);
    TIFF* tif = t.get();
    std::vector<std::uint8_t> copy(row);
    for (std::int32_t k = 0; k < volume.slices; ++k) {
        check(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE));
        check(TIFFSetField(tif, TIFFTAG_PAGENUMBER, std::uint16_t(std::min(k, 65535)),
                           std::uint16_t(std::min(volume.slices, 65535))));
        WriteLayout(tif, volume.width, volume.height, 1, volume.depth, volume.format, 0, check);
        check(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                           std::uint32_t(std::max<std::size_t>(1, (256 << 10) / row))));
        if (volume.resolution) {
            check(TIFFSetField(tif, TIFFTAG_XRESOLUTION, volume.xResolution));
            check(TIFFSetField(tif, TIFFTAG_YRESOLUTION, volume.yResolution));
            check(TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, volume.resolutionUnit));
        }
        const std::uint8_t* slice = volume.voxels.data() + std::size_t(k) * row * volume.height;
        // libtiff's predictor rewrites the row it is given: each is copied first
        for (std::int32_t y = 0; y < volume.height; ++y) {
            std::memcpy(copy.data(), slice + y * row, row);
            check(TIFFWriteScanline(tif, copy.data(), std::uint32_t(y), 0) == 1);
        }
        check(TIFFWriteDirectory(tif));
    }
}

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
    const bool tiled = TIFFIsTiled(tif);
    const std::optional<SampleFormat> type = DirectType(format, bps);
    const bool direct = planar == PLANARCONFIG_CONTIG && type &&
                        (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK) &&
                        (spp == colours || (colours == 3 && spp == 4 && extraCount == 1));
    // libtiff's conversion gives 8-bit colour from unsigned samples only.
    if (!direct && format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
        const char* kind = format == SAMPLEFORMAT_INT      ? "signed"
                           : format == SAMPLEFORMAT_IEEEFP ? "floating-point"
                                                           : "complex";
        throw Error("its " + std::to_string(bps) + "-bit " + kind + " samples" +
                    (type ? " are stored in a form not read here (planes apart, or not grey or "
                            "colour)"
                          : " are not read (signed ones of 16 bits and floating-point ones of 32 "
                            "and 64 bits are)"));
    }
    const bool alpha = spp > colours && extraCount > 0 && extra &&
                       (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
    // Sizes the picture's rows cannot hold are refused, as by the BMP reader, before libtiff's
    // conversion is given them: it writes whole rows of the real width.
    if (width > INT32_MAX / 4 || height > INT32_MAX) FailTooLarge(width, height, "");
    Header h{Format::kTiff, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
             direct ? spp : 4, direct ? bps : 8};
    if (direct) h.sampleFormat = *type;
    h.turned = direct && orientation >= 2 && orientation <= 8;
    // A maximum of 2^N - 1 states N significant bits (cameras of 10 to 14 bits in 16).
    std::uint16_t most = 0;
    if (direct && type == SampleFormat::kUnsigned &&
        TIFFGetField(tif, TIFFTAG_MAXSAMPLEVALUE, &most) && (most & (most + 1)) == 0)
        h.bits = std::bit_width(most);
    // Tiles, and strips for libtiff's conversion, are decoded whole (one per plane, up to four):
    // a header claiming thousands of samples per pixel asks for gigabytes there.
    if (!direct || tiled) {
        const std::uint64_t piece = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
        const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? std::min<int>(spp, 4) : 1;
        h.workBytes = piece * planes;
    }
    h.fileTooShort = TooShort(tif, width, height, fileSize);
    Allocate(image, h, check);

    if (direct) {
        // Every strip or tile must lie within the file before rows are decoded from it.
        if (!PiecesInFile(tif, fileSize)) FailIncomplete();
        if (TIFFScanlineSize64(tif) != std::uint64_t(image.Stride()))
            FailWith("unexpected row size");
        if (tiled) {
            ReadTiles(tif, image, message);
        } else {
            for (std::int32_t y = 0; y < image.height; ++y)
                if (TIFFReadScanline(tif, image.Row(y), static_cast<std::uint32_t>(y)) < 0)
                    FailWith(message);
        }
        if (alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA) Unassociate(image);
        Orient(image, orientation);
    } else {
        // libtiff's conversion gives 32-bit pixels, red in the lowest byte, upright.
        if (!TIFFReadRGBAImageOriented(tif, width, height,
                                       reinterpret_cast<std::uint32_t*>(image.pixels.data()),
                                       ORIENTATION_TOPLEFT, 1))
            FailWith(message);
        if (alpha) {
            Unassociate(image);  // libtiff multiplies the colours by alpha
        } else {
            // packed down in place, front to back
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
    ReadMetadata(tif, file, fileSize, image.icc, image.exif);
}

namespace {

// The EXIF and GPS directories of the data and the descriptive tags of the picture's own,
// written first: making one sets up libtiff's directory afresh.
void WriteExif(TIFF* tif, const std::vector<std::uint8_t>& data,
               const std::function<void(int)>& check) {
    const ExifPtr exif = data.empty() ? nullptr : LoadExif(data);
    if (!exif) return;
    const std::uint64_t exifAt = WriteExifDirectory(tif, exif.get(), EXIF_IFD_EXIF);
    const std::uint64_t gpsAt = WriteExifDirectory(tif, exif.get(), EXIF_IFD_GPS);
    check(TIFFCreateDirectory(tif) == 0);
    // libtiff writes the two resolutions together: one alone would bring a 0 for the other
    ExifContent* first = exif->ifd[EXIF_IFD_0];
    const bool resolution = exif_content_get_entry(first, EXIF_TAG_X_RESOLUTION) &&
                            exif_content_get_entry(first, EXIF_TAG_Y_RESOLUTION);
    for (unsigned i = 0; i < first->count; ++i) {
        const ExifTag tag = first->entries[i]->tag;
        if (Descriptive(tag) &&
            (resolution || (tag != EXIF_TAG_X_RESOLUTION && tag != EXIF_TAG_Y_RESOLUTION)))
            SetExifEntry(tif, *first->entries[i], exif_data_get_byte_order(exif.get()));
    }
    // 1 once the tool has turned the pixels upright; other callers' pixels keep theirs
    check(TIFFSetField(tif, TIFFTAG_ORIENTATION, std::uint16_t(ExifOrientation(data))));
    if (exifAt) check(TIFFSetField(tif, TIFFTAG_EXIFIFD, exifAt));
    if (gpsAt) check(TIFFSetField(tif, TIFFTAG_GPSIFD, gpsAt));
}

}  // namespace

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
    WriteExif(tif, image.exif, check);
    WriteLayout(tif, image.width, image.height, image.channels, image.depth, image.sampleFormat,
                image.SignificantBits(), check);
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

// ---- bands ----

struct TiffBandReader::State {
    std::unique_ptr<PictureFile> file;
    std::string message;
    TiffPtr tif;  // closed before the file
    Header header;
    std::vector<std::uint8_t> icc, exif;
    std::size_t pixel = 0, stride = 0;
    bool tiled = false, associated = false;
    std::uint32_t tileWidth = 0, tileHeight = 0;
    std::vector<std::uint8_t> tile;     // one tile as decoded
    std::vector<std::uint8_t> tileRow;  // the row of tiles from tileRowY on, cut to the picture
    std::int64_t tileRowY = -1;

    void DecodeTileRow(std::int64_t y) {
        const std::int64_t rows = std::min<std::int64_t>(tileHeight, header.height - y);
        const std::size_t tileStride = std::size_t(tileWidth) * pixel;
        for (std::int64_t x = 0; x < header.width; x += tileWidth) {
            if (TIFFReadTile(tif.get(), tile.data(), std::uint32_t(x), std::uint32_t(y), 0, 0) < 0)
                FailWith(message);
            const std::size_t bytes = std::min<std::int64_t>(tileWidth, header.width - x) * pixel;
            for (std::int64_t r = 0; r < rows; ++r)
                std::memcpy(tileRow.data() + r * stride + x * pixel, tile.data() + r * tileStride,
                            bytes);
        }
        tileRowY = y;
    }
};

TiffBandReader::TiffBandReader(const std::string& path) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.file = std::make_unique<PictureFile>(path);
    std::FILE* file = s.file->get();
    char magic[4] = {};
    if (std::fread(magic, 1, 4, file) != 4 ||
        (std::memcmp(magic, "II", 2) != 0 && std::memcmp(magic, "MM", 2) != 0))
        throw Error("only TIFF pictures are read in bands, and this is not one");
    std::rewind(file);
    const toff_t fileSize = SizeProc(file);
    s.tif = Open(file, "rm", s.message);
    if (!s.tif) FailWith(s.message);
    TIFF* tif = s.tif.get();
    std::uint32_t width = 0, height = 0;
    std::uint16_t spp = 1, bps = 1, photometric = 0, planar = PLANARCONFIG_CONTIG,
                  format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT, extraCount = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    const int colours = photometric == PHOTOMETRIC_MINISBLACK ? 1 : 3;
    // The kinds the whole-picture reader takes as stored; it converts the others whole.
    if (planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT || (bps != 8 && bps != 16) ||
        (photometric != PHOTOMETRIC_RGB && photometric != PHOTOMETRIC_MINISBLACK) ||
        !(spp == colours || (colours == 3 && spp == 4 && extraCount == 1)))
        throw Error(
            "only TIFF pictures of 8- or 16-bit grey, colour or colour + alpha, the samples of a "
            "pixel together, are read in bands");
    if (orientation > ORIENTATION_TOPLEFT && orientation <= ORIENTATION_LEFTBOT)
        throw Error("its orientation turns it upright, which a picture read in bands cannot be");
    // Read whole, such a file is equalized over its significant bits; bands cover the whole depth
    // alone, and would give another result.
    std::uint16_t stated = 0;
    if (TIFFGetField(tif, TIFFTAG_MAXSAMPLEVALUE, &stated) && (stated & (stated + 1)) == 0 &&
        std::bit_width(stated) < bps)
        throw Error("it states " + std::to_string(std::bit_width(stated)) +
                    " significant bits, which pictures read in bands do not take: only the "
                    "whole depth");
    if (width > INT32_MAX / 4 || height > INT32_MAX) FailTooLarge(width, height, "");
    if (width == 0 || height == 0)
        FailDamaged("its size of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels is empty");
    const std::uint64_t most = MaxPixels();
    if (most && std::uint64_t(width) * height > most)
        FailTooLarge(width, height, "more than the " + std::to_string(most) + " allowed");
    s.associated = spp == 4 && extra && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    s.tiled = TIFFIsTiled(tif);
    s.header = {Format::kTiff, std::int32_t(width), std::int32_t(height), spp, bps};
    s.pixel = std::size_t(spp) * (bps / 8);
    s.stride = std::size_t(width) * s.pixel;
    if (TooShort(tif, width, height, fileSize)) FailIncomplete();
    std::uint64_t* offsets = nullptr;
    std::uint64_t* counts = nullptr;
    std::uint64_t largest = 0;  // what libtiff reads of a strip or tile before decoding it
    if (TIFFGetField(tif, s.tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) &&
        TIFFGetField(tif, s.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) &&
        offsets && counts)
        for (std::uint32_t i = 0, n = s.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
             i < n; ++i) {
            if (offsets[i] > fileSize || counts[i] > fileSize - offsets[i]) FailIncomplete();
            largest = std::max(largest, counts[i]);
        }
    if (TIFFScanlineSize64(tif) != s.stride) FailWith("unexpected row size");
    s.header.workBytes = largest;
    if (s.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &s.tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &s.tileHeight);
        const std::uint64_t row = TIFFTileRowSize64(tif);
        if (s.tileWidth == 0 || s.tileHeight == 0 || row != s.tileWidth * s.pixel ||
            TIFFTileSize64(tif) != row * s.tileHeight)
            FailWith("unexpected tile size");
        const std::uint64_t rows = std::min<std::uint64_t>(s.tileHeight, height);
        s.header.workBytes += row * s.tileHeight + rows * s.stride;
    }
    ReadMetadata(tif, file, fileSize, s.icc, s.exif);
}

TiffBandReader::~TiffBandReader() = default;

const Header& TiffBandReader::header() const {
    return state_->header;
}
const std::vector<std::uint8_t>& TiffBandReader::icc() const {
    return state_->icc;
}
const std::vector<std::uint8_t>& TiffBandReader::exif() const {
    return state_->exif;
}

FileStamp TiffBandReader::Stamp() const {
    struct stat st;
    if (fstat(fileno(state_->file->get()), &st) != 0) throw Error(SystemReason(errno));
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
            st.st_ctim};
}

void TiffBandReader::Read(std::int32_t y0, std::int32_t y1, std::uint8_t* rows) {
    State& s = *state_;
    if (y0 < 0 || y1 > s.header.height || y0 > y1) throw Error("rows outside the picture");
    if (s.tiled && s.tile.empty()) {
        // made on the first band, so that opening the file for its header takes no memory
        s.tile.resize(std::size_t(s.tileWidth) * s.pixel * s.tileHeight);
        s.tileRow.resize(std::min<std::size_t>(s.tileHeight, s.header.height) * s.stride);
    }
    for (std::int32_t y = y0; y < y1; ++y) {
        std::uint8_t* to = rows + std::size_t(y - y0) * s.stride;
        if (!s.tiled) {
            if (TIFFReadScanline(s.tif.get(), to, std::uint32_t(y)) < 0) FailWith(s.message);
            continue;
        }
        const std::int64_t top = y / s.tileHeight * std::int64_t(s.tileHeight);
        if (top != s.tileRowY) s.DecodeTileRow(top);
        std::memcpy(to, s.tileRow.data() + (y - top) * s.stride, s.stride);
    }
    if (s.associated) {
        const std::size_t pixels = std::size_t(y1 - y0) * s.header.width;
        if (s.header.depth == 8)
            Unassociate(rows, pixels);
        else
            Unassociate(reinterpret_cast<std::uint16_t*>(rows), pixels);
    }
}

struct TiffTileWriter::State {
    std::FILE* file = nullptr;
    std::string message;
    TiffPtr tif;
    Header header;
    std::size_t pixel = 0, stride = 0;
    std::vector<std::uint8_t> tileRow;  // rows from y on, `filled` of them
    std::vector<std::uint8_t> tile;
    std::int32_t y = 0, filled = 0;

    void Check(int ok) const {
        if (ok) return;
        // a full disk or a file size limit reads better as the system says it
        if (std::ferror(file)) throw Error(SystemReason(errno ? errno : EIO));
        throw Error(message.empty() ? "cannot write the TIFF data" : message);
    }

    void Flush() {
        constexpr std::int32_t kSize = kTileSize;
        const std::size_t tileStride = std::size_t(kSize) * pixel;
        for (std::int64_t x = 0; x < header.width; x += kSize) {
            const std::size_t bytes = std::min<std::int64_t>(kSize, header.width - x) * pixel;
            // the parts beyond the picture are zeros, so that equal pictures give equal files
            if (bytes < tileStride || filled < kSize) std::fill(tile.begin(), tile.end(), 0);
            for (std::int32_t r = 0; r < filled; ++r)
                std::memcpy(tile.data() + r * tileStride, tileRow.data() + r * stride + x * pixel,
                            bytes);
            Check(TIFFWriteTile(tif.get(), tile.data(), std::uint32_t(x), std::uint32_t(y), 0, 0) >=
                  0);
        }
        y += filled;
        filled = 0;
    }
};

TiffTileWriter::TiffTileWriter(std::FILE* file, const Header& picture,
                               const std::vector<std::uint8_t>& icc,
                               const std::vector<std::uint8_t>& exif)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.file = file;
    s.header = picture;
    s.pixel = std::size_t(picture.channels) * (picture.depth / 8);
    s.stride = std::size_t(picture.width) * s.pixel;
    s.tif = Open(file, "w8", s.message);
    s.Check(s.tif != nullptr);
    TIFF* tif = s.tif.get();
    auto check = [&s](int ok) { s.Check(ok); };
    WriteExif(tif, exif, check);
    WriteLayout(tif, picture.width, picture.height, picture.channels, picture.depth,
                picture.sampleFormat, picture.bits, check);
    check(TIFFSetField(tif, TIFFTAG_TILEWIDTH, std::uint32_t(kTileSize)));
    check(TIFFSetField(tif, TIFFTAG_TILELENGTH, std::uint32_t(kTileSize)));
    if (!icc.empty())
        check(TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(icc.size()), icc.data()));
    s.tileRow.resize(std::min<std::size_t>(kTileSize, picture.height) * s.stride);
    s.tile.resize(std::size_t(kTileSize) * kTileSize * s.pixel);
}

TiffTileWriter::~TiffTileWriter() = default;

std::uint64_t TiffTileWriter::WorkBytes(const Header& picture) {
    const std::uint64_t pixel = std::uint64_t(picture.channels) * (picture.depth / 8);
    return std::min<std::uint64_t>(kTileSize, picture.height) * picture.width * pixel +
           std::uint64_t(kTileSize) * kTileSize * pixel * 2;  // the tile and deflate's copy
}

void TiffTileWriter::Write(const std::uint8_t* rows, std::int32_t count) {
    State& s = *state_;
    if (count < 0 || count > s.header.height - s.y - s.filled)
        throw Error("rows beyond the picture's end");
    while (count > 0) {
        const std::int32_t take = std::min(count, kTileSize - s.filled);
        std::memcpy(s.tileRow.data() + std::size_t(s.filled) * s.stride, rows,
                    std::size_t(take) * s.stride);
        s.filled += take;
        rows += std::size_t(take) * s.stride;
        count -= take;
        if (s.filled == kTileSize) s.Flush();
    }
}

void TiffTileWriter::Finish() {
    State& s = *state_;
    if (s.filled > 0) s.Flush();
    if (s.y != s.header.height) throw Error("the picture's rows were not all given");
    s.Check(TIFFWriteDirectory(s.tif.get()));
}

}  // namespace histeq::codecs
