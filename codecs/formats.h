// Inside the codecs: one reader and one writer per format, and what they share.
#pragma once

#include <libexif/exif-data.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codecs.h"

namespace histeq::codecs {

inline constexpr const char* kIncomplete =
    "the file is incomplete: it ends within the picture data";

// A 16-bit sample in the machine's byte order.
inline void Store16(std::uint8_t* p, std::uint32_t v) {
    const auto s = static_cast<std::uint16_t>(v);
    std::memcpy(p, &s, 2);
}

// The system's text for an error number, starting in lower case to follow "cannot read X: ".
std::string SystemReason(int error);

[[noreturn]] void FailDamaged(const std::string& detail);  // "the file is damaged or incomplete"
[[noreturn]] void FailIncomplete();
[[noreturn]] void FailTooLarge(std::int64_t width, std::int64_t height, const std::string& why);
// The same as a MemoryError: the memory available cannot hold the picture.
[[noreturn]] void FailShortOfMemory(std::int64_t width, std::int64_t height,
                                    const std::string& why);

// Checks the header (sizes of 1 or more, the pixel ceiling, the memory the picture adds to what
// the image holds, then what the file can hold and the caller's check) and sizes the image for
// it, reusing its memory, the memory promised in image.reservation. Clears the metadata.
void Allocate(Image& image, const Header& header, const Check& check);

// A picture file open for reading through a large buffer, with the reasons for a missing file,
// a folder or an empty file; throws Error.
class PictureFile {
  public:
    explicit PictureFile(const std::string& path);
    ~PictureFile();
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;
    std::FILE* get() const { return file_; }

  private:
    std::unique_ptr<char[]> buffer_;  // outlives the file
    std::FILE* file_ = nullptr;
};

// The bytes from the file's position to its end (the position is kept).
std::uint64_t BytesLeft(std::FILE* file);

// The least of MemAvailable and the room the cgroup leaves, with /proc and /sys read below
// `root` ("" for the system's own; tests build a tree elsewhere).
std::uint64_t SystemMemory(const std::string& root);
// For tests and fuzzers: AvailableMemory() gives `bytes` instead of the system's figure (0: the
// system's again).
void SetAvailableMemoryForTesting(std::uint64_t bytes);

// Whether the picture's samples are unsigned, of `depth` bits and fill them (no significant
// bits below the depth): a writer of that depth takes them as they are.
bool Fills(const Image& image, std::int32_t depth);

// Rows in the form a writer wants (fewer channels, grey spread to colour, optionally blue
// first, unsigned samples of `depth` bits), converted into the image's spare buffer when the
// form differs. Unsigned samples that fill `depth`, or whose significant bits fit in it where
// `keepsBits` (the writer states them), are taken as they are (any above 2^bits - 1 lowered to
// it); others have their range (Image::Range) mapped linearly onto 0 to 2^depth - 1, rounded
// to the nearest: 16 bits to 8, significant bits to the whole depth, signed and floating-point
// samples to unsigned. Alpha maps from its type's whole range.
class Rows {
  public:
    Rows(Image& image, std::int32_t channels, std::int32_t depth, bool bgr = false,
         bool keepsBits = false);
    const std::uint8_t* operator()(std::int32_t y);
    std::size_t RowBytes() const { return rowBytes_; }

  private:
    Image& image_;
    std::int32_t channels_, depth_;
    bool bgr_, same_;
    std::size_t rowBytes_;
    bool kept_;                       // colour samples taken as they are
    SampleRange range_, alphaRange_;  // of the picture's colour and alpha samples, mapped
    double top_;                      // onto 0 to top_ (colours) and 0 to alphaTop_
    std::uint32_t alphaTop_;
};

// EXIF data through libexif, with nothing changed on loading or saving (no entries added,
// removed or fixed): empty data (null when out of memory), and a blob read or written (the TIFF
// structure without "Exif\0\0"; empty when nothing could be written).
struct ExifDataDeleter {
    void operator()(ExifData* d) const { exif_data_unref(d); }
};
using ExifPtr = std::unique_ptr<ExifData, ExifDataDeleter>;
ExifPtr NewExif();
ExifPtr LoadExif(const std::vector<std::uint8_t>& exif);
std::vector<std::uint8_t> SaveExif(ExifData* d);

// EXIF orientation (1 to 8) of a TIFF-structure blob, 1 when absent or unreadable; and the blob
// with the orientation set to 1.
int ExifOrientation(const std::vector<std::uint8_t>& exif);
void ResetExifOrientation(std::vector<std::uint8_t>& exif);
// Turns the pixels upright for an EXIF orientation of 2 to 8.
void Orient(Image& image, int orientation);

// Reads the whole rest of a file (for the formats whose decoders take memory).
std::vector<std::uint8_t> ReadAll(std::FILE* file);
void WriteBytes(std::FILE* file, const void* data, std::size_t size);

void ReadBmp(std::FILE* file, Image& image, const Check& check);
void ReadGif(std::FILE* file, Image& image, const Check& check);
void ReadJpeg(std::FILE* file, Image& image, const Check& check);
void ReadPng(std::FILE* file, Image& image, const Check& check);
void ReadPpm(std::FILE* file, Image& image, const Check& check);
void ReadTiff(std::FILE* file, Image& image, const Check& check);
void ReadWebp(std::FILE* file, Image& image, const Check& check);

void WriteBmp(std::FILE* file, Image& image);
void WriteJpeg(std::FILE* file, Image& image, Notes& notes);
void WritePng(std::FILE* file, Image& image, const WriteOptions& options);
void WritePpm(std::FILE* file, Image& image);
void WriteTiff(std::FILE* file, Image& image);
// Multi-page TIFF files as volumes (see ReadVolumeFile and WriteVolumeFile).
void ReadTiffVolume(std::FILE* file, Volume& volume);
void WriteTiffVolume(std::FILE* file, const Volume& volume);
void WriteWebp(std::FILE* file, Image& image);

}  // namespace histeq::codecs
