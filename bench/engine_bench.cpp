// Engine timings on a photograph-sized buffer, restored before each run so that every run
// equalizes the same picture in memory that is already touched.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "image/cimage.h"
#include "support/images.h"

namespace {

using histeq::Cimage;

void BM_Equalize(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const int tiles = static_cast<int>(state.range(2));
    const bool separate = state.range(3) != 0;
    Cimage img;
    img.CreateNewImage(width, height);
    histeq::testing::Fill(img, histeq::testing::Pattern::kSmooth, 1);
    const std::vector<std::uint8_t> original(img.ImageData().begin(), img.ImageData().end());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(img.ImageData().data(), original.data(), original.size());
        state.ResumeTiming();
        img.AdaptHistEqualize(tiles, tiles, 0.01, separate, 0, 0.4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * width * height * 3);
}

BENCHMARK(BM_Equalize)
    ->ArgNames({"w", "h", "tiles", "separate"})
    ->Args({1024, 768, 8, 0})
    ->Args({1024, 768, 8, 1})
    ->Args({1024, 768, 1, 0})
    ->Args({1023, 767, 8, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
