// The one-call form: the whole picture as one region.
#include "engine/histeq.h"

namespace histeq {
inline namespace HISTEQ_ABI {

void Equalize(ImageView image, const Params& p, int threads) {
    Equalize(image, p, TypeRange(image.depth, image.format), threads);
}

void Equalize(ImageView image, const Params& p, SampleRange range, int threads) {
    TileCounts counts(image.width, image.height, image.channels, p, image.depth, image.order,
                      image.format, range);
    CountRegion(counts, image, 0, 0, threads);
    InterpolateRegion(MakeTables(std::move(counts), false, threads), image, 0, 0, threads);
}

}  // namespace HISTEQ_ABI
}  // namespace histeq
