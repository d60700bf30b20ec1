#include "cli/stream.h"

#include <algorithm>
#include <memory>
#include <utility>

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

constexpr std::uint64_t kBandBytes = std::uint64_t{64} << 20;

std::string Megabytes(std::uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

}  // namespace

BandResult EqualizeInBands(const std::string& input, const std::string& output,
                           const Params& params, std::int32_t bandRows,
                           const BandProgress& progress) {
    auto first = At(Stage::kRead, [&] { return std::make_unique<codecs::TiffBandReader>(input); });
    const codecs::Header picture = first->header();
    const codecs::FileStamp stamp = At(Stage::kRead, [&] { return first->Stamp(); });
    TileCounts counts(picture.width, picture.height, picture.channels, params, picture.depth);

    // One band, the reader's and the writer's rows of tiles, and the counts with the tables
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
    if (!reservation.Take(fixed + rows * stride, available)) {
        // fewer rows where the memory is short, down to one
        const std::uint64_t fit = available > fixed ? (available - fixed) / stride : 0;
        if (bandRows > 0 || fit == 0 || !reservation.Take(fixed + fit * stride, available))
            throw BandError(Stage::kRead, "in bands it needs " + Megabytes(fixed + stride) +
                                              ", and " + std::to_string(available >> 20) +
                                              " MB of memory is available");
        rows = fit;
    }
    const std::size_t bandBytes = rows * stride;
    const auto band = std::make_unique_for_overwrite<std::uint8_t[]>(bandBytes);
    ImageView view{band.get(), std::ptrdiff_t(stride), picture.width,
                   0,          picture.channels,       picture.depth};

    BandResult result{picture.width, picture.height,
                      std::int32_t((picture.height + rows - 1) / rows)};
    for (std::int32_t y = 0; y < picture.height; y += view.height) {
        view.height = std::int32_t(std::min<std::uint64_t>(rows, picture.height - y));
        At(Stage::kRead, [&] { first->Read(y, y + view.height, view.data); });
        CountRegion(counts, view, 0, y);
        if (progress)
            progress(1, double(y + view.height) / picture.height,
                     std::uint64_t(y + view.height) * stride);
    }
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
            for (std::int32_t y = 0; y < picture.height; y += view.height) {
                view.height = std::int32_t(std::min<std::uint64_t>(rows, picture.height - y));
                At(Stage::kRead, [&] { reader->Read(y, y + view.height, view.data); });
                InterpolateRegion(tables, view, 0, y);
                writer.Write(view.data, view.height);
                if (progress)
                    progress(2, double(y + view.height) / picture.height,
                             std::uint64_t(y + view.height) * stride);
            }
            writer.Finish();
            // nor changed while it was read, in place or under its name
            if (At(Stage::kRead, [&] { return reader->Stamp(); }) != stamp ||
                At(Stage::kRead, [&] { return codecs::StampOf(input); }) != stamp)
                throw changed();
        });
    });
    return result;
}

}  // namespace histeq::cli
