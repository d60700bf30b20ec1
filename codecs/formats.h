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

// Checks the header (sizes of 1 or more, the pixel ceiling, the memory the picture adds to what
// the image holds, then what the file can hold and the caller's check) and sizes the image for
// it, reusing its memory, the memory promised in image.reservation. Clears the metadata.
void Allocate(Image& image, const Header& header, const Check& check);

// The bytes from the file's position to its end (the position is kept).
std::uint64_t BytesLeft(std::FILE* file);

// The least of MemAvailable and the room the cgroup leaves, with /proc and /sys read below
// `root` ("" for the system's own; tests build a tree elsewhere).
std::uint64_t SystemMemory(const std::string& root);
// For tests and fuzzers: AvailableMemory() gives `bytes` instead of the system's figure (0: the
// system's again).
void SetAvailableMemoryForTesting(std::uint64_t bytes);

// Rows in the form a writer wants (fewer channels, 8 bits from 16, grey spread to colour,
// optionally blue first), converted into the image's spare buffer when the form differs.
class Rows {
  public:
    Rows(Image& image, std::int32_t channels, std::int32_t depth, bool bgr = false);
    const std::uint8_t* operator()(std::int32_t y);
    std::size_t RowBytes() const { return rowBytes_; }

  private:
    Image& image_;
    std::int32_t channels_, depth_;
    bool bgr_, same_;
    std::size_t rowBytes_;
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
