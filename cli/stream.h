// Pictures larger than memory: a TIFF equalized from the disk in two passes over the file, one
// band of rows at a time, into a tiled BigTIFF.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "engine/histeq.h"

namespace histeq::cli {

// Why a picture equalized in bands failed, and whether reading its file (kRead) or writing the
// result (kWrite) did; what() is the reason alone.
class BandError : public std::runtime_error {
  public:
    enum class Stage { kRead, kWrite };
    BandError(Stage stage, const std::string& reason) : std::runtime_error(reason), stage_(stage) {}
    Stage stage() const { return stage_; }

  private:
    Stage stage_;
};

// How far the work is: pass 1 counts, pass 2 equalizes and writes; `done` of the pass's rows
// (0 to 1) and the bytes of pixels it has read.
using BandProgress = std::function<void(int pass, double done, std::uint64_t bytes)>;

struct BandResult {
    std::int32_t width = 0, height = 0;
    std::int32_t bands = 0;  // per pass
};

// Equalizes the TIFF at `input` with `params` into a tiled BigTIFF at `output`, byte for byte
// the pixels of the whole-picture equalization: the file is read band by band and counted, the
// tables made, then read again band by band, each band equalized and written. The memory held
// is two bands (one read while the other is used) and a few rows of tiles beside the tables; a
// band's rows are `bandRows`, or for 0 as many as make about 32 MB within the memory
// available. The result is written through a temporary file renamed into place, removed on any
// failure; the input changed between the passes or while read is a failure. Throws BandError,
// and SettingError for parameters that cannot serve the picture.
BandResult EqualizeInBands(const std::string& input, const std::string& output,
                           const Params& params, std::int32_t bandRows,
                           const BandProgress& progress);

}  // namespace histeq::cli
