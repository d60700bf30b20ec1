// Picture files in and out: BMP, JPEG, PNG, PPM/PGM, TIFF and WebP (and GIF, in only) decoded
// straight into a pixel buffer the engine equalizes in place, and encoded straight from it.
// Pictures keep their form: grey (1 channel), colour (3, red green blue) or colour + alpha (4), and
// their samples' type: unsigned 8 or 16 bits, signed 16 bits, 32- or 64-bit floating point (the
// last three in TIFF only), native-endian. No Qt here: the tool, the window and the fuzzers share
// it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/histeq.h"

namespace histeq::codecs {

// A file that cannot be read or written; what() is the reason alone ("the file is empty"), for
// the caller to put after the file's name.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A picture refused because the memory available cannot hold it, which may still be equalized
// from the disk in bands (see TiffBandReader).
class MemoryError : public Error {
  public:
    using Error::Error;
};

enum class Format { kBmp, kJpeg, kPng, kPpm, kTiff, kWebp, kGif };  // GIF is only read

// What a file's header says, before any pixel memory is allocated for it.
struct Header {
    Format format = Format::kPng;
    std::int32_t width = 0, height = 0;
    std::int32_t channels = 3;    // of the decoded picture: 1, 3 or 4
    std::int32_t depth = 8;       // of the decoded picture: 8, 16, 32 or 64
    std::uint64_t workBytes = 0;  // memory the decoder needs beside the pixels
    bool turned = false;          // to be turned upright, through a second buffer of its size
    bool fileTooShort = false;    // the file's data cannot hold this many pixels
    std::int32_t bits = 0;        // significant bits the file states (see Image::bits), or 0
    SampleFormat sampleFormat = SampleFormat::kUnsigned;  // with depth, the samples' type
    std::uint64_t Bytes() const {
        return std::uint64_t(width) * std::uint64_t(height) * std::uint64_t(channels) *
               std::uint64_t(depth / 8);
    }
};

// Memory that survives from one picture to the next: pages already touched are not faulted in
// again, and large blocks ask for huge pages.
class Buffer {
  public:
    Buffer() = default;
    ~Buffer();
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;

    // At least `bytes` of memory; the contents are not kept when it grows (the old block is
    // given back first).
    std::uint8_t* Reserve(std::size_t bytes);
    std::uint8_t* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    // Whether the pages were made when the block was (else they come as they are first written).
    bool resident() const { return resident_; }

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
    bool resident_ = false;
};

// The bytes of memory this process may still take: the least of what the system reports as
// available and what the limit of its cgroup (v2 or v1) leaves, page cache it can drop counted
// as free.
std::uint64_t AvailableMemory();

// Memory promised to one decode, one budget for the whole process: decodes at once (the tool's
// workers, Python threads) each take their part before allocating, and together cannot be
// promised more than AvailableMemory(). A part is given back once its pages show in the
// system's figure, the rest when the decode ends.
class Reservation {
  public:
    Reservation() = default;
    ~Reservation() { Release(); }
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;

    // Adds `bytes` when the memory available, less every promise not yet given back (this one's
    // included), covers them; `available` is set to that memory either way.
    bool Take(std::uint64_t bytes, std::uint64_t& available);
    void Settle(std::uint64_t bytes);  // gives back part of the promise
    void Release() { Settle(bytes_); }

  private:
    std::uint64_t bytes_ = 0;
};

// A ceiling on the pixels (width x height) of a picture read, 0 for none, for the whole
// process: a file that declares more is refused before any memory is allocated for it.
void SetMaxPixels(std::uint64_t pixels);
std::uint64_t MaxPixels();

// A decoded picture: rows packed without padding, its ICC profile and EXIF data (the EXIF as the
// TIFF structure that follows "Exif\0\0", its orientation set to 1 once the pixels are upright).
struct Image {
    std::int32_t width = 0, height = 0, channels = 3, depth = 8;
    // Significant bits of unsigned samples, from 1 to depth - 1, the colour samples then lying
    // in 0 to 2^bits - 1 (alpha keeps the whole depth); 0 when they fill the depth. Read from
    // PNG's sBIT chunk (whose samples, scaled up to the depth, are scaled back), a PGM/PPM
    // maximum of 2^bits - 1 and TIFF's MaxSampleValue; written there the same way, and mapped
    // onto the whole depth for formats that cannot say it.
    std::int32_t bits = 0;
    SampleFormat sampleFormat = SampleFormat::kUnsigned;  // with depth, the samples' type
    // The range the colour samples are meant in, when not their type's (see Range()): a format
    // that cannot hold the type maps it linearly onto its own.
    std::optional<SampleRange> range;
    std::vector<std::uint8_t> icc, exif;
    Buffer pixels;
    Buffer spare;             // for turning the picture upright and for format conversions
    Reservation reservation;  // of the decode under way

    std::ptrdiff_t Stride() const { return std::ptrdiff_t(width) * channels * (depth / 8); }
    std::uint8_t* Row(std::int32_t y) const { return pixels.data() + y * Stride(); }
    ImageView View() const {
        return {pixels.data(), Stride(),           width,       height, channels,
                depth,         ChannelOrder::kRgb, sampleFormat};
    }
    // The bits the colour samples fill: `bits`, or the whole depth.
    std::int32_t SignificantBits() const {
        return sampleFormat == SampleFormat::kUnsigned && bits > 0 && bits < depth ? bits : depth;
    }
    // `range`, or the type's: 0 to 2^SignificantBits() - 1 for unsigned samples, -32768 to 32767
    // for signed, 0 to 1 for floating point.
    SampleRange Range() const;
};

// Called with the header before pixel memory is allocated; throws Error to refuse the picture.
using Check = std::function<void(const Header&)>;

// Decodes the picture in `file`, whatever its format, into `image`, reusing its buffers, and
// turns it upright by its EXIF orientation. Pictures above the pixel ceiling, those whose
// memory (pixels, the decoder's, the buffer for turning them) is not available, those larger
// than the file's data can hold and those `check` refuses are refused before allocation.
// Throws Error.
void Read(std::FILE* file, Image& image, const Check& check = {});
// The same for a file name, with the reasons for a missing file, a folder or an empty file.
void ReadFile(const std::string& path, Image& image, const Check& check = {});
// The same for a stream that may not seek (standard input, a pipe): a file the stream stands for
// is read in place, other streams' bytes are gathered in memory first, each part of that memory
// taken from the budget of the decodes before it is allocated, so that a stream larger than the
// memory available is refused as it comes in.
void ReadStream(std::FILE* stream, Image& image, const Check& check = {});
// Only the readers of one format (for the fuzzers).
void ReadAs(Format format, std::FILE* file, Image& image, const Check& check = {});

// The format a file name's extension names for writing (.bmp, .jpg, .jpeg, .png, .ppm, .pnm,
// .tif, .tiff, .webp, any case), or false.
bool FormatForName(std::string_view path, Format& format);
std::string_view FormatName(Format format);  // "JPEG", ...

// The form a format stores a picture of `channels` and samples of `depth` and `sampleFormat` in,
// and what it cannot hold ("alpha", "16-bit samples", "32-bit floating-point samples or alpha";
// empty when nothing is lost). Grey written as colour (WebP) loses nothing. Samples a format
// cannot hold become unsigned 16 bits (PNG, PPM) or 8 (JPEG, BMP, WebP).
struct Fit {
    std::int32_t channels, depth;
    std::string lost;
    SampleFormat sampleFormat = SampleFormat::kUnsigned;
    // How the colour samples were mapped, where not from the whole of unsigned samples: "-1024 to
    // 3071 mapped onto 0 to 65535" (only from the overload taking the picture).
    std::string mapped = {};
};
Fit FitFor(Format format, std::int32_t channels, std::int32_t depth,
           SampleFormat sampleFormat = SampleFormat::kUnsigned);
Fit FitFor(Format format, const Image& image);
// "8-bit grey", "16-bit colour + alpha", "32-bit floating-point grey", ...
std::string FormName(std::int32_t channels, std::int32_t depth,
                     SampleFormat sampleFormat = SampleFormat::kUnsigned);
// What writing the picture in the format loses, as a sentence ("JPEG cannot hold 16-bit samples;
// written as 8-bit colour"; "PNG cannot hold 32-bit floating-point samples; written as 16-bit
// grey, 0 to 1 mapped onto 0 to 65535"); empty when nothing is lost.
std::string LossNote(Format format, const Image& image);

// Row y of the picture as unsigned 8-bit samples in its own channels, its range (Image::Range)
// mapped onto 0 to 255 as the 8-bit formats' writers map it (8-bit samples that fill their
// bits as they are), into `out`. Uses image.spare.
void EightBitRow(Image& image, std::int32_t y, std::uint8_t* out);

struct WriteOptions {
    // zlib level 0 to 9; 1 filters every row by its left neighbour or every row by the row
    // above, whichever a sample of rows compresses better, and looks for runs only
    int pngLevel = 1;
};

// What a written file could not keep, one sentence each ("the EXIF data of 70000 bytes does not
// fit in a JPEG file (65527 at most) and was left out"), for the caller to pass on.
using Notes = std::vector<std::string>;

// Encodes the picture into an open file in the nearest form the format holds, with its ICC
// profile and EXIF data where the format holds them. Uses image.spare for row conversions.
Notes Write(std::FILE* file, Format format, Image& image, const WriteOptions& options = {});
// Writes to a temporary file beside `path` and renames it into place, so a failure leaves no
// partial file and any existing one untouched; the file and the rename are on the disk before it
// returns. A symbolic link at `path` is kept and the file it names written. A new file gets the
// permissions any new file gets; a replaced one keeps its own, without set-user-ID and
// set-group-ID. The format comes from the extension.
Notes WriteFile(const std::string& path, Image& image, const WriteOptions& options = {});
// Writes through `write`, given the open file, as WriteFile does: to a temporary file beside
// `path` renamed into place once `write` returns and the file is on the disk; removed when
// `write` throws, which leaves any file at `path` untouched.
void WriteFileWith(const std::string& path, const std::function<void(std::FILE*)>& write);
// Encodes into memory and writes the whole result to `stream` (standard output, a pipe) once it
// is made, so that a failure writes nothing there.
Notes WriteStream(std::FILE* stream, Format format, Image& image, const WriteOptions& options = {});
// ---- pictures larger than memory ----

// What tells a file apart from the same name changed or replaced: its device, inode, size and
// time of last change.
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::timespec changed{};
    friend bool operator==(const FileStamp& a, const FileStamp& b) {
        return a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
    }
};
// The stamp of the file at `path` now; throws Error when it cannot be had.
FileStamp StampOf(const std::string& path);

// A TIFF file read a band of rows at a time, top to bottom, without holding the picture: strips
// or tiles, classic or BigTIFF, 8- or 16-bit grey, colour or colour + alpha stored as the
// picture is read (upright, the samples of a pixel together), as the whole-picture reader gives
// them. Other kinds, which the whole-picture reader converts, are refused with Error.
class TiffBandReader {
  public:
    // Opens the file and checks its header, the pixel ceiling and that its strips or tiles lie
    // within it; throws Error.
    explicit TiffBandReader(const std::string& path);
    ~TiffBandReader();
    TiffBandReader(const TiffBandReader&) = delete;
    TiffBandReader& operator=(const TiffBandReader&) = delete;

    // The picture: width, height, channels and depth as the whole-picture reader gives them;
    // workBytes is the memory this reader holds beside the bands it fills.
    const Header& header() const;
    const std::vector<std::uint8_t>& icc() const;
    const std::vector<std::uint8_t>& exif() const;
    // The stamp of the file as open now.
    FileStamp Stamp() const;
    // Rows y0 to y1 - 1 into `rows`, packed. Bands read top to bottom decode each strip or tile
    // once. Throws Error for data that cannot be decoded or a file cut short.
    void Read(std::int32_t y0, std::int32_t y1, std::uint8_t* rows);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A tiled BigTIFF written from bands of rows in order, top to bottom, of any height: tiles of
// kTileSize square, deflate with the horizontal predictor as WriteTiff, the ICC profile and EXIF
// data kept. Holds one row of tiles.
class TiffTileWriter {
  public:
    static constexpr std::int32_t kTileSize = 256;

    // Starts the file; throws Error.
    TiffTileWriter(std::FILE* file, const Header& picture, const std::vector<std::uint8_t>& icc,
                   const std::vector<std::uint8_t>& exif);
    ~TiffTileWriter();
    TiffTileWriter(const TiffTileWriter&) = delete;
    TiffTileWriter& operator=(const TiffTileWriter&) = delete;

    // The memory the writer holds for a picture.
    static std::uint64_t WorkBytes(const Header& picture);
    // The next `count` rows, packed. Throws Error when the file cannot take them.
    void Write(const std::uint8_t* rows, std::int32_t count);
    // Writes the last tiles and the directory once every row is given; throws Error.
    void Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A volume: the grey pages of one multi-page TIFF file, page k as slice k, all of one size and
// one sample type (8- or 16-bit unsigned, 16-bit signed, 32- or 64-bit floating point), rows
// packed and slices one after another, with the first page's resolution.
struct Volume {
    std::int32_t width = 0, height = 0, slices = 0, depth = 8;
    SampleFormat format = SampleFormat::kUnsigned;
    bool resolution = false;  // whether the tags below were present
    float xResolution = 0, yResolution = 0;
    std::uint16_t resolutionUnit = 2;  // inches, TIFF's default
    std::vector<std::uint8_t> voxels;

    VolumeView View() {
        const std::ptrdiff_t row = std::ptrdiff_t(width) * (depth / 8);
        return {voxels.data(), row, row * height, width, height, slices, depth, format};
    }
};

// Reads a multi-page TIFF file as a volume. Pages that are not grey samples of a type a volume
// takes, or whose size or type differs from the first page's, are refused naming the page
// (counted from 1): throws Error.
void ReadVolumeFile(const std::string& path, Volume& volume);
// Writes the volume as a multi-page TIFF file (BigTIFF from 4 GB), one page per slice, with its
// resolution, atomically as WriteFile writes.
void WriteVolumeFile(const std::string& path, const Volume& volume);

// Removes the temporary files of the writes under way, which then fail. Async-signal-safe: for a
// handler of a signal that ends the process.
void RemoveTemporaryFiles();

}  // namespace histeq::codecs
