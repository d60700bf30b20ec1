// GIF through giflib, for reading only: the first frame on its canvas, row by row, as colour, or
// as colour + alpha when it has a transparent colour or leaves part of the canvas uncovered.
#include <gif_lib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codecs/formats.h"

namespace histeq::codecs {
namespace {

int ReadProc(GifFileType* gif, GifByteType* data, int n) {
    return static_cast<int>(
        std::fread(data, 1, static_cast<std::size_t>(n), static_cast<std::FILE*>(gif->UserData)));
}

[[noreturn]] void FailGif(int error) {
    if (error == D_GIF_ERR_EOF_TOO_SOON || error == D_GIF_ERR_READ_FAILED) FailIncomplete();
    const char* text = GifErrorString(error);
    FailDamaged(text ? text : "bad GIF data");
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error;
        DGifCloseFile(gif, &error);
    }
};

}  // namespace

void ReadGif(std::FILE* file, Image& image, const Check& check) {
    int error = 0;
    const std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(file, ReadProc, &error));
    if (!gif) FailGif(error);
    GifFileType* g = gif.get();
    int transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(g, &type) != GIF_OK) FailGif(g->Error);
        if (type == TERMINATE_RECORD_TYPE) FailDamaged("GIF without a picture");
        if (type == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(g, &code, &ext) != GIF_OK) FailGif(g->Error);
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4)
                transparent = ext[1] & 1 ? ext[4] : -1;
            while (ext)
                if (DGifGetExtensionNext(g, &ext) != GIF_OK) FailGif(g->Error);
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(g) != GIF_OK) FailGif(g->Error);
        break;
    }
    const GifImageDesc& frame = g->Image;
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : g->SColorMap;
    if (!map || !map->Colors) FailDamaged("GIF without colours");
    const std::int64_t left = frame.Left, top = frame.Top, fw = frame.Width, fh = frame.Height;
    // The screen beyond the frame holds nothing, and a few bytes declare one of 65535 x 65535:
    // the picture ends at the frame's far edges, and is the frame alone when more than
    // kMargin pixels of it would still lie outside the frame.
    constexpr std::int64_t kMargin = std::int64_t{1} << 24;
    const std::int64_t right = std::min<std::int64_t>(g->SWidth, left + fw),
                       bottom = std::min<std::int64_t>(g->SHeight, top + fh);
    const std::int64_t inside =
        std::max<std::int64_t>(right - left, 0) * std::max<std::int64_t>(bottom - top, 0);
    const bool alone = right * bottom - inside > kMargin;
    const std::int64_t x0 = alone ? std::min(left, right) : 0,
                       y0 = alone ? std::min(top, bottom) : 0;
    const bool covered = left <= x0 && top <= y0 && left + fw >= right && top + fh >= bottom;
    const int channels = transparent >= 0 || !covered ? 4 : 3;
    Header h{Format::kGif, static_cast<std::int32_t>(right - x0),
             static_cast<std::int32_t>(bottom - y0), channels, 8};
    // An LZW code of 12 bits gives at most 4096 pixels, one of fewer bits fewer.
    h.fileTooShort =
        fw * fh > std::int64_t(std::min<std::uint64_t>(BytesLeft(file), INT32_MAX)) * 8 * 4096 / 12;
    Allocate(image, h, check);
    std::memset(image.pixels.data(), 0, std::size_t(image.Stride()) * image.height);
    std::vector<GifPixelType> line(static_cast<std::size_t>(std::max<std::int64_t>(fw, 1)));
    // interlaced frames store every eighth row from 0, then from 4, every fourth from 2, every
    // second from 1
    const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    std::int64_t row = 0, pass = 0;
    for (std::int64_t i = 0; i < fh; ++i) {
        if (DGifGetLine(g, line.data(), static_cast<int>(fw)) != GIF_OK) FailGif(g->Error);
        std::int64_t y = i;
        if (frame.Interlace) {
            while (row >= fh && pass < 3) row = starts[++pass];
            y = row;
            row += steps[pass];
        }
        if (top + y - y0 >= image.height) continue;
        std::uint8_t* out = image.Row(static_cast<std::int32_t>(top + y - y0));
        for (std::int64_t x = 0; x < fw && left + x - x0 < image.width; ++x) {
            const int index = line[x];
            std::uint8_t* px = out + channels * (left + x - x0);
            if (index < map->ColorCount) {
                px[0] = map->Colors[index].Red;
                px[1] = map->Colors[index].Green;
                px[2] = map->Colors[index].Blue;
            }
            if (channels == 4) px[3] = index == transparent ? 0 : 255;
        }
    }
}

}  // namespace histeq::codecs
