#include "cli/stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "codecs/codecs.h"

namespace histeq::cli {
namespace {

using Stage = BandError::Stage;

// Runs `step`, its codecs' errors told as failures of that stage.
template <class Step>
auto At(Stage stage, Step&& step) {
    try {
        return step();
    } catch (const codecs::Error& e) {
        throw BandError(stage, e.what());
    }
}

// Of each of the two bands.
constexpr std::uint64_t kBandBytes = std::uint64_t{32} << 20;

std::string Megabytes(std::uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

// The picture's bands top to bottom, each made by `make` on a thread of its own into one of two
// buffers while the calling thread gives the band made before to `use`: the decoding of the
// file overlaps with the counting, and the decoding and equalizing with the encoding of the
// result. The first exception of either side ends both and is thrown here.
class Pipeline {
  public:
    using Step = std::function<void(const ImageView& band, std::int32_t y)>;

    Pipeline(ImageView first, ImageView second, std::int32_t height, std::int32_t rows)
        : height_(height), rows_(rows), free_{first, second} {}

    // Every band through `make`, then `use`; again for another pass.
    void Run(const Step& make, const Step& use) {
        stop_ = false;
        std::jthread maker([&] {
            try {
                for (std::int32_t y = 0; y < height_; y += rows_) {
                    ImageView band;
                    {
                        std::unique_lock lock(mutex_);
                        changed_.wait(lock, [&] { return !free_.empty() || stop_; });
                        if (stop_) return;
                        band = free_.back();
                        free_.pop_back();
                    }
                    band.height = std::min(rows_, height_ - y);
                    make(band, y);
                    const std::lock_guard lock(mutex_);
                    made_.push_back({band, y});
                    changed_.notify_all();
                }
            } catch (...) {
                const std::lock_guard lock(mutex_);
                if (!failure_) failure_ = std::current_exception();
                changed_.notify_all();
            }
        });
        // the maker stops before it is joined, however this thread leaves
        struct Stop {
            Pipeline& p;
            ~Stop() {
                const std::lock_guard lock(p.mutex_);
                p.stop_ = true;
                p.changed_.notify_all();
            }
        } stop{*this};
        for (std::int32_t done = 0; done < height_;) {
            Made next;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !made_.empty() || failure_; });
                if (made_.empty()) std::rethrow_exception(failure_);
                next = made_.front();
                made_.pop_front();
            }
            use(next.band, next.y);
            done = next.y + next.band.height;
            const std::lock_guard lock(mutex_);
            free_.push_back(next.band);
            changed_.notify_all();
        }
    }

  private:
    struct Made {
        ImageView band;
        std::int32_t y = 0;
    };
    const std::int32_t height_, rows_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ImageView> free_;
    std::deque<Made> made_;
    std::exception_ptr failure_;
    bool stop_ = false;
};

}  // namespace

BandResult EqualizeInBands(const std::string& input, const std::string& output,
                           const Params& params, std::int32_t bandRows,
                           const BandProgress& progress) {
    auto first = At(Stage::kRead, [&] { return std::make_unique<codecs::TiffBandReader>(input); });
    const codecs::Header picture = first->header();
    const codecs::FileStamp stamp = At(Stage::kRead, [&] { return first->Stamp(); });
    TileCounts counts(picture.width, picture.height, picture.channels, params, picture.depth);

    // Two bands, the reader's and the writer's rows of tiles, and the counts with the tables
    // made from them (64-bit counts at most, the mappings and levels beside them).
    const std::uint64_t stride =
        std::uint64_t(picture.width) * picture.channels * (picture.depth / 8);
    const std::uint64_t fixed = picture.workBytes + codecs::TiffTileWriter::WorkBytes(picture) +
                                std::uint64_t(counts.geometry().TableSize()) * 16;
    std::uint64_t rows =
        bandRows > 0 ? std::uint64_t(bandRows) : std::max<std::uint64_t>(1, kBandBytes / stride);
    rows = std::min<std::uint64_t>(rows, picture.height);
    codecs::Reservation reservation;
    std::uint64_t available = 0;
    if (!reservation.Take(fixed + 2 * rows * stride, available)) {
        // fewer rows where the memory is short, down to one
        const std::uint64_t fit = available > fixed ? (available - fixed) / (2 * stride) : 0;
        if (bandRows > 0 || fit == 0 || !reservation.Take(fixed + 2 * fit * stride, available))
            throw BandError(Stage::kRead, "in bands it needs " + Megabytes(fixed + 2 * stride) +
                                              ", and " + std::to_string(available >> 20) +
                                              " MB of memory is available");
        rows = fit;
    }
    const std::size_t bandBytes = rows * stride;
    const auto memory = std::make_unique_for_overwrite<std::uint8_t[]>(2 * bandBytes);
    const ImageView band{memory.get(),     std::ptrdiff_t(stride), picture.width, 0,
                         picture.channels, picture.depth};
    ImageView other = band;
    other.data += bandBytes;
    Pipeline bands(band, other, picture.height, std::int32_t(rows));
    auto report = [&](int pass, const ImageView& band, std::int32_t y) {
        if (progress)
            progress(pass, double(y + band.height) / picture.height,
                     std::uint64_t(y + band.height) * stride);
    };

    bands.Run(
        [&](const ImageView& band, std::int32_t y) {
            At(Stage::kRead, [&] { first->Read(y, y + band.height, band.data); });
        },
        [&](const ImageView& band, std::int32_t y) {
            CountRegion(counts, band, 0, y);
            report(1, band, y);
        });
    first.reset();
    const Tables tables = MakeTables(std::move(counts));

    auto changed = [&] {
        return BandError(Stage::kRead, "the file changed while it was equalized");
    };
    At(Stage::kWrite, [&] {
        codecs::WriteFileWith(output, [&](std::FILE* file) {
            const auto reader =
                At(Stage::kRead, [&] { return std::make_unique<codecs::TiffBandReader>(input); });
            // the second pass reads the file the first one counted
            if (At(Stage::kRead, [&] { return reader->Stamp(); }) != stamp) throw changed();
            codecs::TiffTileWriter writer(file, picture, reader->icc(), reader->exif());
            bands.Run(
                [&](const ImageView& band, std::int32_t y) {
                    At(Stage::kRead, [&] { reader->Read(y, y + band.height, band.data); });
                    InterpolateRegion(tables, band, 0, y);
                },
                [&](const ImageView& band, std::int32_t y) {
                    writer.Write(band.data, band.height);
                    report(2, band, y);
                });
            writer.Finish();
            // nor changed while it was read, in place or under its name
            if (At(Stage::kRead, [&] { return reader->Stamp(); }) != stamp ||
                At(Stage::kRead, [&] { return codecs::StampOf(input); }) != stamp)
                throw changed();
        });
    });
    return {picture.width, picture.height, std::int32_t((picture.height + rows - 1) / rows)};
}

}  // namespace histeq::cli
