// JPEG through libjpeg-turbo's libjpeg interface: rows decoded straight into the picture and
// encoded straight from it, ICC profile and EXIF data carried in their APP2 and APP1 markers.
#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which uses FILE without declaring it
#include <cstring>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "codecs/formats.h"

namespace histeq::codecs {
namespace {

constexpr unsigned char kExifMarker[] = {'E', 'x', 'i', 'f', 0, 0};

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int code;
};

[[noreturn]] void OnError(j_common_ptr c) {
    auto* e = reinterpret_cast<ErrorManager*>(c->err);
    (*c->err->format_message)(c, e->message);
    e->code = c->err->msg_code;
    std::longjmp(e->jump, 1);
}

// Warnings that mean pixels were made up in place of missing or corrupt data are errors; the
// others (extra bytes between markers, unknown JFIF revisions, ...) leave the picture whole.
void OnMessage(j_common_ptr c, int level) {
    if (level >= 0) return;
    switch (c->err->msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION:
            OnError(c);
        default:
            return;
    }
}

void Init(ErrorManager& e, j_common_ptr c) {
    c->err = jpeg_std_error(&e.pub);
    e.pub.error_exit = OnError;
    e.pub.emit_message = OnMessage;
    e.code = 0;
    e.message[0] = 0;
}

std::string Detail(const ErrorManager& e) {
    std::string s = e.message;
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Adobe's CMYK JPEGs store the inks inverted.
void CmykToRgb(const std::uint8_t* in, std::uint8_t* out, std::int32_t width, bool inverted) {
    for (std::int32_t x = 0; x < width; ++x, in += 4, out += 3) {
        const unsigned k = inverted ? in[3] : 255 - in[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned v = inverted ? in[c] : 255 - in[c];
            out[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
        }
    }
}

// A source like libjpeg's stdio one with a larger buffer: libjpeg-turbo decodes with its fast
// Huffman path only while some kilobytes of data lie ready (512 bytes per block of an MCU), which
// a 4 KB buffer leaves most of the time.
constexpr std::size_t kSourceBuffer = std::size_t{1} << 18;

struct Source {
    jpeg_source_mgr pub;
    std::FILE* file;
    JOCTET* buffer;
    bool startOfFile;
};

boolean FillSource(j_decompress_ptr d) {
    auto* s = reinterpret_cast<Source*>(d->src);
    std::size_t n = std::fread(s->buffer, 1, kSourceBuffer, s->file);
    if (n == 0) {
        if (s->startOfFile) ERREXIT(d, JERR_INPUT_EMPTY);
        WARNMS(d, JWRN_JPEG_EOF);  // an error here (OnMessage); libjpeg's stand-in end marker
        s->buffer[0] = 0xFF;
        s->buffer[1] = JPEG_EOI;
        n = 2;
    }
    s->pub.next_input_byte = s->buffer;
    s->pub.bytes_in_buffer = n;
    s->startOfFile = false;
    return TRUE;
}

void SkipSource(j_decompress_ptr d, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = d->src;
    while (count > static_cast<long>(src->bytes_in_buffer)) {
        count -= static_cast<long>(src->bytes_in_buffer);
        FillSource(d);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void UseSource(jpeg_decompress_struct& d, std::FILE* file) {
    auto* s = static_cast<Source*>(
        (*d.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&d), JPOOL_PERMANENT, sizeof(Source)));
    s->buffer = static_cast<JOCTET*>(
        (*d.mem->alloc_large)(reinterpret_cast<j_common_ptr>(&d), JPOOL_PERMANENT, kSourceBuffer));
    s->file = file;
    s->startOfFile = true;
    s->pub.init_source = [](j_decompress_ptr) {};
    s->pub.fill_input_buffer = FillSource;
    s->pub.skip_input_data = SkipSource;
    s->pub.resync_to_restart = jpeg_resync_to_restart;
    s->pub.term_source = [](j_decompress_ptr) {};
    s->pub.bytes_in_buffer = 0;
    s->pub.next_input_byte = nullptr;
    d.src = &s->pub;
}

// The EXIF marker among those saved, or null.
jpeg_saved_marker_ptr ExifMarker(const jpeg_decompress_struct& d) {
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && m->data_length > sizeof kExifMarker &&
            std::memcmp(m->data, kExifMarker, sizeof kExifMarker) == 0)
            return m;
    return nullptr;
}

std::vector<std::uint8_t> ExifOf(jpeg_saved_marker_ptr m) {
    if (!m) return {};
    return std::vector<std::uint8_t>(m->data + sizeof kExifMarker, m->data + m->data_length);
}

// The body of ReadJpeg between setjmp and the end: no objects with destructors live here, since
// an error leaves it by longjmp (temporaries live only in calls that do not reach libjpeg).
void Decode(jpeg_decompress_struct& d, std::FILE* file, Image& image, const Check& check) {
    UseSource(d, file);
    jpeg_save_markers(&d, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&d, TRUE);
    const bool cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
    const bool grey = d.num_components == 1;
    d.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    d.dct_method = JDCT_ISLOW;
    Header h{Format::kJpeg, static_cast<std::int32_t>(d.image_width),
             static_cast<std::int32_t>(d.image_height), grey ? 1 : 3, 8};
    // Progressive and multi-scan pictures keep every coefficient until the last scan.
    if (d.progressive_mode || d.comps_in_scan < d.num_components)
        for (int i = 0; i < d.num_components; ++i)
            h.workBytes += std::uint64_t(d.comp_info[i].width_in_blocks + 1) *
                           (d.comp_info[i].height_in_blocks + 1) * sizeof(JBLOCK);
    // Huffman codes take at least a bit per block of every component for its DC difference,
    // and a sequential scan another for the end of its AC coefficients. (Arithmetic coding can
    // take less than a bit, and is left to the memory admission.)
    if (!d.arith_code) {
        std::uint64_t blocks = 0;
        for (int i = 0; i < d.num_components; ++i)
            blocks +=
                std::uint64_t(d.comp_info[i].width_in_blocks) * d.comp_info[i].height_in_blocks;
        const std::uint64_t bits = (BytesLeft(file) + d.src->bytes_in_buffer) * 8;
        h.fileTooShort = blocks * (d.progressive_mode ? 1 : 2) > bits;
    }
    const jpeg_saved_marker_ptr exif = ExifMarker(d);
    h.turned = ExifOrientation(ExifOf(exif)) != 1;
    Allocate(image, h, check);
    // The coefficients were counted in the check; libjpeg stops with an error instead of
    // allocating beyond them.
    d.mem->max_memory_to_use = static_cast<long>(h.workBytes + (64 << 20));
    jpeg_start_decompress(&d);
    std::uint8_t* cmykRow = cmyk ? image.spare.Reserve(std::size_t(image.width) * 4) : nullptr;
    while (d.output_scanline < d.output_height) {
        const auto y = static_cast<std::int32_t>(d.output_scanline);
        if (cmyk) {
            JSAMPROW rows[1] = {cmykRow};
            if (jpeg_read_scanlines(&d, rows, 1) == 1)
                CmykToRgb(cmykRow, image.Row(y), image.width, d.saw_Adobe_marker);
            continue;
        }
        // A row group at a time (16 rows at most), as libjpeg makes them: fewer calls
        JSAMPROW rows[16];
        const int n = std::min<int>(16, image.height - y);
        for (int i = 0; i < n; ++i) rows[i] = image.Row(y + i);
        jpeg_read_scanlines(&d, rows, static_cast<JDIMENSION>(n));
    }
    JOCTET* icc = nullptr;
    unsigned iccSize = 0;
    if (jpeg_read_icc_profile(&d, &icc, &iccSize) && icc) {
        image.icc.assign(icc, icc + iccSize);
        free(icc);
    }
    if (exif) image.exif.assign(exif->data + sizeof kExifMarker, exif->data + exif->data_length);
    jpeg_finish_decompress(&d);
}

}  // namespace

void ReadJpeg(std::FILE* file, Image& image, const Check& check) {
    jpeg_decompress_struct d;
    ErrorManager e;
    Init(e, reinterpret_cast<j_common_ptr>(&d));
    jpeg_create_decompress(&d);
    if (setjmp(e.jump)) {
        const std::int64_t width = d.image_width, height = d.image_height;
        jpeg_destroy_decompress(&d);
        if (e.code == JWRN_JPEG_EOF || e.code == JERR_INPUT_EOF) FailIncomplete();
        if (e.code == JERR_NO_BACKING_STORE)
            FailTooLarge(width, height, "no memory for its decoding");
        if (e.code == JERR_IMAGE_TOO_BIG) FailTooLarge(width, height, Detail(e));
        FailDamaged(Detail(e));
    }
    try {
        Decode(d, file, image, check);
    } catch (...) {
        jpeg_destroy_decompress(&d);
        throw;
    }
    jpeg_destroy_decompress(&d);
}

namespace {

constexpr std::size_t kMaxExif = 65533 - sizeof kExifMarker;
constexpr std::size_t kMaxIcc = 255 * (65533 - 14);  // "ICC_PROFILE\0", sequence, count

std::string LeftOut(const char* what, const std::vector<std::uint8_t>& data, std::size_t most) {
    return std::string("the ") + what + " of " + std::to_string(data.size()) +
           " bytes does not fit in a JPEG file (" + std::to_string(most) +
           " at most) and was left out";
}

void Encode(jpeg_compress_struct& c, Image& image, std::FILE* file, Notes& notes) {
    jpeg_stdio_dest(&c, file);
    const Fit fit = FitFor(Format::kJpeg, image);
    // 8-bit colour + alpha is read as red, green, blue and an ignored fourth byte: no copy.
    const bool direct = Fills(image, 8);
    c.image_width = static_cast<JDIMENSION>(image.width);
    c.image_height = static_cast<JDIMENSION>(image.height);
    c.input_components = direct ? image.channels : fit.channels;
    c.in_color_space = c.input_components == 1   ? JCS_GRAYSCALE
                       : c.input_components == 4 ? JCS_EXT_RGBX
                                                 : JCS_EXT_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    c.dct_method = JDCT_ISLOW;
    // A marker holds at most 65533 bytes: longer EXIF data has no place in a JPEG file, and a
    // profile has 255 APP2 markers at most (the sequence numbers are bytes).
    const bool exif = !image.exif.empty() && image.exif.size() <= kMaxExif;
    const bool icc = !image.icc.empty() && image.icc.size() <= kMaxIcc;
    if (!image.exif.empty() && !exif) notes.push_back(LeftOut("EXIF data", image.exif, kMaxExif));
    if (!image.icc.empty() && !icc) notes.push_back(LeftOut("ICC profile", image.icc, kMaxIcc));
    if (exif) c.write_JFIF_header = FALSE;  // EXIF files carry APP1 instead
    jpeg_start_compress(&c, TRUE);
    if (exif) {
        jpeg_write_m_header(&c, JPEG_APP0 + 1,
                            static_cast<unsigned>(image.exif.size() + sizeof kExifMarker));
        for (unsigned char b : kExifMarker) jpeg_write_m_byte(&c, b);
        for (std::uint8_t b : image.exif) jpeg_write_m_byte(&c, b);
    }
    if (icc) jpeg_write_icc_profile(&c, image.icc.data(), static_cast<unsigned>(image.icc.size()));
    Rows rows(image, fit.channels, 8);
    while (c.next_scanline < c.image_height) {
        const auto y = static_cast<std::int32_t>(c.next_scanline);
        JSAMPROW row[1] = {const_cast<JSAMPLE*>(direct ? image.Row(y) : rows(y))};
        jpeg_write_scanlines(&c, row, 1);
    }
    jpeg_finish_compress(&c);
}

}  // namespace

void WriteJpeg(std::FILE* file, Image& image, Notes& notes) {
    jpeg_compress_struct c;
    ErrorManager e;
    Init(e, reinterpret_cast<j_common_ptr>(&c));
    jpeg_create_compress(&c);
    if (setjmp(e.jump)) {
        jpeg_destroy_compress(&c);
        throw Error(Detail(e));
    }
    try {
        Encode(c, image, file, notes);
    } catch (...) {
        jpeg_destroy_compress(&c);
        throw;
    }
    jpeg_destroy_compress(&c);
}

}  // namespace histeq::codecs
