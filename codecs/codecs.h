// Picture files in and out: BMP, JPEG, PNG, PPM/PGM, TIFF and WebP (and GIF, in only) decoded
// straight into a pixel buffer the engine equalizes in place, and encoded straight from it.
// Pictures keep their form: grey (1 channel), colour (3, red green blue) or colour + alpha (4), 8
// or 16 bits per sample, 16-bit samples native-endian. No Qt here: the tool, the window and the
// fuzzers share it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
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

enum class Format { kBmp, kJpeg, kPng, kPpm, kTiff, kWebp, kGif };  // GIF is only read

// What a file's header says, before any pixel memory is allocated for it.
struct Header {
    Format format = Format::kPng;
    std::int32_t width = 0, height = 0;
    std::int32_t channels = 3;    // of the decoded picture: 1, 3 or 4
    std::int32_t depth = 8;       // of the decoded picture: 8 or 16
    std::uint64_t workBytes = 0;  // memory the decoder needs beside the pixels
    bool turned = false;          // to be turned upright, through a second buffer of its size
    bool fileTooShort = false;    // the file's data cannot hold this many pixels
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
    std::vector<std::uint8_t> icc, exif;
    Buffer pixels;
    Buffer spare;             // for turning the picture upright and for format conversions
    Reservation reservation;  // of the decode under way

    std::ptrdiff_t Stride() const { return std::ptrdiff_t(width) * channels * (depth / 8); }
    std::uint8_t* Row(std::int32_t y) const { return pixels.data() + y * Stride(); }
    ImageView View() const { return {pixels.data(), Stride(), width, height, channels, depth}; }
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

// The form a format stores a picture of `channels` and `depth` in, and what it cannot hold
// ("alpha", "16-bit samples", "16-bit samples or alpha"; empty when nothing is lost). Grey
// written as colour (WebP) loses nothing.
struct Fit {
    std::int32_t channels, depth;
    std::string lost;
};
Fit FitFor(Format format, std::int32_t channels, std::int32_t depth);
// "8-bit grey", "16-bit colour + alpha", ...
std::string FormName(std::int32_t channels, std::int32_t depth);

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
// Encodes into memory and writes the whole result to `stream` (standard output, a pipe) once it
// is made, so that a failure writes nothing there.
Notes WriteStream(std::FILE* stream, Format format, Image& image, const WriteOptions& options = {});
// A volume: the grey pages of one multi-page TIFF file, page k as slice k, all of one size and
// one sample type (8 or 16 bits), rows packed and slices one after another, with the first
// page's resolution.
struct Volume {
    std::int32_t width = 0, height = 0, slices = 0, depth = 8;
    bool resolution = false;  // whether the tags below were present
    float xResolution = 0, yResolution = 0;
    std::uint16_t resolutionUnit = 2;  // inches, TIFF's default
    std::vector<std::uint8_t> voxels;

    VolumeView View() {
        const std::ptrdiff_t row = std::ptrdiff_t(width) * (depth / 8);
        return {voxels.data(), row, row * height, width, height, slices, depth};
    }
};

// Reads a multi-page TIFF file as a volume. Pages that are not grey 8- or 16-bit samples, or
// whose size or type differs from the first page's, are refused naming the page (counted from
// 1): throws Error.
void ReadVolumeFile(const std::string& path, Volume& volume);
// Writes the volume as a multi-page TIFF file (BigTIFF from 4 GB), one page per slice, with its
// resolution, atomically as WriteFile writes.
void WriteVolumeFile(const std::string& path, const Volume& volume);

// Removes the temporary files of the writes under way, which then fail. Async-signal-safe: for a
// handler of a signal that ends the process.
void RemoveTemporaryFiles();

}  // namespace histeq::codecs
