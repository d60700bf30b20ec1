// Engine timings on the built-in photograph (1024 x 768) and on it upscaled to 4000 x 3000 (and
// 4001 x 2999 for the border extension), with one thread and with all cores, against OpenCV's
// CLAHE and against this machine's own floor: one 256-entry histogram of all the picture's bytes
// (the plainest fast counting loop).
// Every run equalizes the same picture in memory that is already touched: the buffer is
// restored between runs with the clock stopped.
//
// The value and lightness modes are timed against combined mode and against OpenCV's Lab recipe
// (CLAHE on the L of cvtColor's Lab).
//
// Repetitions are interleaved (5 by default, in random order), so a slow phase of the machine
// hits every figure alike. The summary prints each median with its spread ((max - min) /
// median) and the targets' ratios; it says "noisy" instead of met or missed when a spread passes
// 5 % or OpenCV's one-plane CLAHE of 4000 x 3000 is far from its quiet time on this machine
// (about 27 ms on one thread): such a run decides nothing.
//
// The photograph is read from HISTEQ_PHOTO (environment, else the path the build knows) with
// OpenCV; without OpenCV or the file, a synthetic photo-like picture stands in.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/histeq.h"

#ifdef HISTEQ_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr double kOpenCvGreyQuiet = 27.0;  // ms, 4000 x 3000, one thread, on a quiet machine
constexpr double kNoisySpread = 0.05;

struct Size {
    int width, height;
    std::string Name() const { return std::to_string(width) + "x" + std::to_string(height); }
};

const Size kPhoto{1024, 768}, kLarge{4000, 3000}, kOdd{4001, 2999};

// Packed blue-green-red rows, 3 x width bytes each.
struct Picture {
    Size size;
    std::vector<std::uint8_t> bytes;
};

std::string PhotoPath() {
    const char* env = std::getenv("HISTEQ_PHOTO");
    return env ? env : HISTEQ_PHOTO;
}

Picture Synthetic(Size s) {
    Picture pic{s, std::vector<std::uint8_t>(static_cast<std::size_t>(s.width) * s.height * 3)};
    std::mt19937 rng(1);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            for (int c = 0; c < 3; ++c)
                pic.bytes[(static_cast<std::size_t>(y) * s.width + x) * 3 + c] =
                    static_cast<std::uint8_t>(60 + (x * (c + 1) / 7 + y / 5) % 120 + rng() % 25);
    return pic;
}

const Picture& PictureOf(Size s) {
    static std::map<std::pair<int, int>, Picture> cache;
    auto key = std::pair{s.width, s.height};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    Picture pic = Synthetic(s);
#ifdef HISTEQ_HAVE_OPENCV
    static const cv::Mat photo = cv::imread(PhotoPath(), cv::IMREAD_COLOR);
    if (!photo.empty()) {
        cv::Mat scaled;
        cv::resize(photo, scaled, cv::Size(s.width, s.height), 0, 0, cv::INTER_CUBIC);
        pic.bytes.assign(scaled.data, scaled.data + scaled.total() * 3);
    }
#endif
    return cache.emplace(key, std::move(pic)).first->second;
}

bool UsesPhoto() {
#ifdef HISTEQ_HAVE_OPENCV
    return !cv::imread(PhotoPath(), cv::IMREAD_COLOR).empty();
#else
    return false;
#endif
}

// The picture's samples as 16-bit ones, v x 257.
const std::vector<std::uint16_t>& WideOf(Size s) {
    static std::map<std::pair<int, int>, std::vector<std::uint16_t>> cache;
    auto key = std::pair{s.width, s.height};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const Picture& pic = PictureOf(s);
    std::vector<std::uint16_t> wide(pic.bytes.size());
    for (std::size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<std::uint16_t>(pic.bytes[i] * 257);
    return cache.emplace(key, std::move(wide)).first->second;
}

int AllCores() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

// The core every one-thread figure runs on: the one the benchmark starts on. A one-thread
// benchmark holds its thread there while it runs (and lets go after, so that the worker threads
// of the engine and of OpenCV, made in the benchmarks with more threads, may use every core).
// On the development machine, a virtual one, one of the two cores ran the same loops up to a
// third slower than the other, and a thread moved between them decided a figure.
const int kOneThreadCore = sched_getcpu();

class OnOneCore {
  public:
    explicit OnOneCore(int threads)
        : held_(threads == 1 && kOneThreadCore >= 0 &&
                pthread_getaffinity_np(pthread_self(), sizeof all_, &all_) == 0) {
        if (!held_) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(kOneThreadCore, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    ~OnOneCore() {
        if (held_) pthread_setaffinity_np(pthread_self(), sizeof all_, &all_);
    }
    OnOneCore(const OnOneCore&) = delete;
    OnOneCore& operator=(const OnOneCore&) = delete;

  private:
    cpu_set_t all_{};
    bool held_;
};

using histeq::ChannelMode;
constexpr ChannelMode kCombined = ChannelMode::kCombined, kSeparate = ChannelMode::kSeparate;

struct EngineCase {
    Size size;
    int tiles;
    double cut;
    ChannelMode mode;
    int threads;
    int depth = 8;
};

// Combined and separate keep the names of the window's checkbox states.
std::string ModeName(ChannelMode m) {
    if (m == kSeparate) return "per-channel";
    return std::string(histeq::kChannelModeNames[static_cast<int>(m)]);
}

std::string Name(const EngineCase& c) {
    char cut[16];
    std::snprintf(cut, sizeof cut, "%g", c.cut);
    return "engine/" + c.size.Name() + "/grid" + std::to_string(c.tiles) + "/clip" + cut + "/" +
           ModeName(c.mode) + (c.depth == 16 ? "/16-bit" : "") +
           "/threads:" + std::to_string(c.threads);
}

// The case's picture (8 or 16 bits) and a working copy of it, touched before the clock runs:
// body(source, work, view), the view on the copy.
template <class Body>
void WithPicture(const EngineCase& c, Body body) {
    const auto run = [&](const auto& source) {
        auto work = source;
        const histeq::ImageView view{reinterpret_cast<std::uint8_t*>(work.data()),
                                     static_cast<std::ptrdiff_t>(c.size.width) * 3 * (c.depth / 8),
                                     c.size.width,
                                     c.size.height,
                                     3,
                                     c.depth,
                                     histeq::ChannelOrder::kBgr};
        body(source, work, view);
    };
    if (c.depth == 16)
        run(WideOf(c.size));
    else
        run(PictureOf(c.size).bytes);
}

void RunEngine(benchmark::State& state, EngineCase c) {
    const OnOneCore core(c.threads);
    const histeq::Params p{c.tiles, c.tiles, c.cut, c.mode};
    histeq::SetThreadCount(c.threads);
    WithPicture(c, [&](const auto& source, auto& work, const histeq::ImageView& view) {
        for (auto _ : state) {
            state.PauseTiming();
            std::copy(source.begin(), source.end(), work.begin());
            state.ResumeTiming();
            histeq::Equalize(view, p);
            benchmark::ClobberMemory();
        }
    });
    histeq::SetThreadCount(0);
}

// Other sample types, against the 16-bit case above: the picture's bytes v as 12-bit samples
// 16 v + v / 16 in [0, 4095], CT-like int16 16 v - 1024 in [-1024, 3071], float32 v / 255 in
// [0, 1]; "image-range" also measures the float picture's own extremes first.
enum class SampleCase { k12Bit, kInt16, kFloat32, kFloat32ImageRange };

std::string SampleName(SampleCase k) {
    switch (k) {
        case SampleCase::k12Bit:
            return "12-bit";
        case SampleCase::kInt16:
            return "int16";
        case SampleCase::kFloat32:
            return "float32";
        case SampleCase::kFloat32ImageRange:
            break;
    }
    return "float32-image-range";
}

template <class T>
void RunSamplesOf(benchmark::State& state, Size s, int threads, std::vector<T> source,
                  histeq::SampleRange range, histeq::SampleFormat format, bool measure) {
    const OnOneCore core(threads);
    histeq::SetThreadCount(threads);
    std::vector<T> work = source;
    const histeq::ImageView view{reinterpret_cast<std::uint8_t*>(work.data()),
                                 static_cast<std::ptrdiff_t>(s.width * 3 * sizeof(T)),
                                 s.width,
                                 s.height,
                                 3,
                                 static_cast<std::int32_t>(8 * sizeof(T)),
                                 histeq::ChannelOrder::kBgr,
                                 format};
    const histeq::Params p{8, 8, 0.01, kCombined};
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(source.begin(), source.end(), work.begin());
        state.ResumeTiming();
        const histeq::SampleRange r =
            measure ? histeq::ExtentRange(histeq::MeasureRegion(view), 32, format) : range;
        histeq::Equalize(view, p, r);
        benchmark::ClobberMemory();
    }
    histeq::SetThreadCount(0);
}

void RunSamples(benchmark::State& state, Size s, SampleCase k, int threads) {
    const std::vector<std::uint8_t>& bytes = PictureOf(s).bytes;
    const auto made = [&](auto f) {
        std::vector<decltype(f(std::uint8_t{}))> out(bytes.size());
        std::transform(bytes.begin(), bytes.end(), out.begin(), f);
        return out;
    };
    using histeq::SampleFormat;
    switch (k) {
        case SampleCase::k12Bit:
            return RunSamplesOf(state, s, threads, made([](std::uint8_t v) {
                                    return static_cast<std::uint16_t>(16 * v + v / 16);
                                }),
                                {0, 4095}, SampleFormat::kUnsigned, false);
        case SampleCase::kInt16:
            return RunSamplesOf(state, s, threads, made([](std::uint8_t v) {
                                    return static_cast<std::int16_t>(16 * v - 1024);
                                }),
                                {-1024, 3071}, SampleFormat::kSigned, false);
        case SampleCase::kFloat32:
        case SampleCase::kFloat32ImageRange:
            return RunSamplesOf(state, s, threads,
                                made([](std::uint8_t v) { return static_cast<float>(v / 255.0); }),
                                {0, 1}, SampleFormat::kFloat, k == SampleCase::kFloat32ImageRange);
    }
}

// The counting floor: one 256-entry histogram of all the picture's bytes, eight partial tables
// so that equal neighbours seldom wait on each other's increments.
void RunCountFloor(benchmark::State& state, Size s) {
    const OnOneCore core(1);
    const std::vector<std::uint8_t>& bytes = PictureOf(s).bytes;
    for (auto _ : state) {
        std::array<std::array<std::uint32_t, 256>, 8> part{};
        std::size_t i = 0;
        for (; i + 8 <= bytes.size(); i += 8)
            for (int k = 0; k < 8; ++k) ++part[k][bytes[i + k]];
        for (; i < bytes.size(); ++i) ++part[0][bytes[i]];
        benchmark::DoNotOptimize(part.data());
    }
}

// One pass of an equalization alone (counting, tables or interpolation), to show where its
// time goes.
enum class Pass { kCount, kTables, kInterpolate };

void RunPass(benchmark::State& state, EngineCase c, Pass pass) {
    const OnOneCore core(c.threads);
    const histeq::Params p{c.tiles, c.tiles, c.cut, c.mode};
    histeq::SetThreadCount(c.threads);
    WithPicture(c, [&](const auto& source, auto& work, const histeq::ImageView& view) {
        histeq::TileCounts counts(c.size.width, c.size.height, 3, p, c.depth, view.order);
        histeq::CountRegion(counts, view, 0, 0);
        const histeq::Tables tables = histeq::MakeTables(counts);
        for (auto _ : state) {
            if (pass == Pass::kCount) {
                histeq::TileCounts fresh(c.size.width, c.size.height, 3, p, c.depth, view.order);
                histeq::CountRegion(fresh, view, 0, 0);
                benchmark::DoNotOptimize(fresh.data().data());
            } else if (pass == Pass::kTables) {
                state.PauseTiming();
                histeq::TileCounts copy = counts;
                state.ResumeTiming();
                const histeq::Tables made = histeq::MakeTables(std::move(copy));
                benchmark::DoNotOptimize(made.mappings.data());
            } else {
                state.PauseTiming();
                std::copy(source.begin(), source.end(), work.begin());
                state.ResumeTiming();
                histeq::InterpolateRegion(tables, view, 0, 0);
                benchmark::ClobberMemory();
            }
        }
    });
    histeq::SetThreadCount(0);
}

// The per-tile tables alone, as the inspector asks for them.
void RunTables(benchmark::State& state, Size s, ChannelMode mode) {
    const OnOneCore core(1);
    const Picture& pic = PictureOf(s);
    const histeq::Params p{8, 8, 0.01, mode};
    histeq::SetThreadCount(1);
    for (auto _ : state) {
        histeq::TileCounts counts(s.width, s.height, 3, p);
        histeq::CountRegion(
            counts, histeq::ConstImageView{pic.bytes.data(), 3 * s.width, s.width, s.height, 3, 8},
            0, 0);
        const histeq::Tables tables = histeq::MakeTables(std::move(counts), true);
        benchmark::DoNotOptimize(tables.mappings.data());
    }
    histeq::SetThreadCount(0);
}

#ifdef HISTEQ_HAVE_OPENCV
cv::Mat MatOf(const Picture& pic) {
    return cv::Mat(pic.size.height, pic.size.width, CV_8UC3,
                   const_cast<std::uint8_t*>(pic.bytes.data()))
        .clone();
}

void RunOpenCvGrey(benchmark::State& state, Size s, int threads) {
    const OnOneCore core(threads);
    cv::setNumThreads(threads);
    cv::Mat grey, out;
    cv::cvtColor(MatOf(PictureOf(s)), grey, cv::COLOR_BGR2GRAY);
    auto clahe = cv::createCLAHE(2.0, cv::Size(8, 8));
    for (auto _ : state) clahe->apply(grey, out);
}

void RunOpenCvColour(benchmark::State& state, Size s, int threads) {
    const OnOneCore core(threads);
    cv::setNumThreads(threads);
    const cv::Mat colour = MatOf(PictureOf(s));
    cv::Mat out;
    std::vector<cv::Mat> planes;
    auto clahe = cv::createCLAHE(2.0, cv::Size(8, 8));
    for (auto _ : state) {
        cv::split(colour, planes);
        for (cv::Mat& plane : planes) clahe->apply(plane, plane);
        cv::merge(planes, out);
    }
}

// The usual way to equalize lightness only with OpenCV: CLAHE on L of its 8-bit Lab.
void RunOpenCvLab(benchmark::State& state, Size s, int threads) {
    const OnOneCore core(threads);
    cv::setNumThreads(threads);
    const cv::Mat colour = MatOf(PictureOf(s));
    cv::Mat lab, out;
    std::vector<cv::Mat> planes;
    auto clahe = cv::createCLAHE(2.0, cv::Size(8, 8));
    for (auto _ : state) {
        cv::cvtColor(colour, lab, cv::COLOR_BGR2Lab);
        cv::split(lab, planes);
        clahe->apply(planes[0], planes[0]);
        cv::merge(planes, lab);
        cv::cvtColor(lab, out, cv::COLOR_Lab2BGR);
    }
}
#endif

// Keeps the console table and notes every repetition's real time (ms) of every benchmark.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    }

    struct Figure {
        double median = 0, spread = 0;
        bool ran = false;
    };
    Figure Of(const std::string& name) const {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return {};
        std::vector<double> t = it->second;
        std::sort(t.begin(), t.end());
        const double median = t[t.size() / 2];
        return {median, (t.back() - t.front()) / median, true};
    }

  private:
    std::map<std::string, std::vector<double>> times_;
};

struct Verdicts {
    bool noisy = false;
    int missed = 0, met = 0;
};

// "a / b = ratio (target <= x: met)", noisy when either figure spreads too far.
void Ratio(const SummaryReporter& rep, Verdicts& v, const std::string& what, const std::string& a,
           const std::string& b, double target, bool atMost, bool noisyRun) {
    const auto fa = rep.Of(a), fb = rep.Of(b);
    if (!fa.ran || !fb.ran) return;
    const double ratio = fa.median / fb.median;
    const bool noisy = noisyRun || fa.spread > kNoisySpread || fb.spread > kNoisySpread;
    const bool met = atMost ? ratio <= target : ratio >= target;
    if (!noisy) ++(met ? v.met : v.missed);
    std::printf("  %-52s %8.3f ms (±%4.1f%%) / %8.3f ms (±%4.1f%%) = %6.3f (target %s %.2f: %s)\n",
                what.c_str(), fa.median, 50 * fa.spread, fb.median, 50 * fb.spread, ratio,
                atMost ? "<=" : ">=", target,
                noisy ? "noisy"
                : met ? "met"
                      : "MISSED");
}

long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Resident memory one equalization adds on top of the loaded picture (Linux: the peak is reset
// through /proc/self/clear_refs).
void PrintMemory(Size s) {
    std::vector<std::uint8_t> work = PictureOf(s).bytes;
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmRSS:");
    histeq::Equalize({work.data(), 3 * s.width, s.width, s.height, 3, 8}, histeq::Params{});
    const long peak = StatusKb("VmHWM:");
    std::printf(
        "  %s, 8x8, all cores: picture %.1f MB, peak resident during one equalization "
        "+%ld KB (target < 1024 KB: %s)\n",
        s.Name().c_str(), work.size() / 1e6, peak - before,
        peak - before < 1024 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    const int all = AllCores();
    std::printf("picture: %s\n", UsesPhoto() ? PhotoPath().c_str() : "synthetic (no photograph)");
    if (kOneThreadCore >= 0) std::printf("one-thread figures on core %d\n", kOneThreadCore);
    std::printf("peak memory:\n");
    PrintMemory(kLarge);
    PrintMemory(kOdd);

    std::vector<int> threadCounts = {1};
    if (all > 1) threadCounts.push_back(all);
    auto add = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    };
    std::vector<EngineCase> cases;
    for (int t : threadCounts) {
        for (Size s : {kPhoto, kLarge})
            for (ChannelMode mode : {kCombined, kSeparate}) {
                for (int tiles : {8, 50}) cases.push_back({s, tiles, 0.01, mode, t});
                cases.push_back({s, 1, 1.0, mode, t});  // plain equalization
            }
        for (ChannelMode mode : {ChannelMode::kValue, ChannelMode::kLightness})
            cases.push_back({kLarge, 8, 0.01, mode, t});
        cases.push_back({kOdd, 8, 0.01, kCombined, t});
        cases.push_back({kLarge, 8, 0.01, kCombined, t, 16});
    }
    for (const EngineCase& c : cases) add(Name(c), [c](benchmark::State& st) { RunEngine(st, c); });
    for (int t : threadCounts)
        for (SampleCase k : {SampleCase::k12Bit, SampleCase::kInt16, SampleCase::kFloat32,
                             SampleCase::kFloat32ImageRange})
            add("engine/" + kLarge.Name() + "/grid8/clip0.01/combined/" + SampleName(k) +
                    "/threads:" + std::to_string(t),
                [k, t](benchmark::State& st) { RunSamples(st, kLarge, k, t); });
    add("floor/count/" + kLarge.Name(), [](benchmark::State& st) { RunCountFloor(st, kLarge); });
#ifdef HISTEQ_HAVE_OPENCV
    for (int t : threadCounts)
        for (Size s : {kPhoto, kLarge}) {
            // built piece by piece: GCC 12 warns of an overlap in a chain of + here
            std::string suffix = "/";
            suffix += s.Name();
            suffix += "/threads:";
            suffix += std::to_string(t);
            add("opencv/clahe-grey" + suffix,
                [s, t](benchmark::State& st) { RunOpenCvGrey(st, s, t); });
            add("opencv/clahe-colour" + suffix,
                [s, t](benchmark::State& st) { RunOpenCvColour(st, s, t); });
            add("opencv/clahe-lab" + suffix,
                [s, t](benchmark::State& st) { RunOpenCvLab(st, s, t); });
        }
#endif
    for (const EngineCase c :
         {EngineCase{kLarge, 8, 0.01, kCombined, 1}, EngineCase{kLarge, 8, 0.01, kSeparate, 1},
          EngineCase{kLarge, 50, 0.01, kCombined, 1}, EngineCase{kLarge, 50, 0.01, kSeparate, 1},
          EngineCase{kLarge, 8, 0.01, kCombined, 1, 16}}) {
        const std::string rest = Name(c).substr(std::strlen("engine/"));
        add("pass/count/" + rest, [c](benchmark::State& st) { RunPass(st, c, Pass::kCount); });
        add("pass/tables/" + rest, [c](benchmark::State& st) { RunPass(st, c, Pass::kTables); });
        add("pass/interpolate/" + rest,
            [c](benchmark::State& st) { RunPass(st, c, Pass::kInterpolate); });
    }
    for (ChannelMode mode : {kCombined, kSeparate})
        add("tables/1024x768/grid8/" + ModeName(mode) + "/threads:1",
            [mode](benchmark::State& st) { RunTables(st, kPhoto, mode); });

    // interleaved repetitions unless the command line says otherwise
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5",
                shuffle = "--benchmark_enable_random_interleaving=true";
    const auto given = [&](const char* flag) {
        return std::any_of(args.begin() + 1, args.end(), [&](const char* a) {
            return std::strncmp(a, flag, std::strlen(flag)) == 0;
        });
    };
    if (!given("--benchmark_repetitions")) args.push_back(reps.data());
    if (!given("--benchmark_enable_random_interleaving")) args.push_back(shuffle.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    SummaryReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    const std::string L = kLarge.Name(), P = kPhoto.Name();
    const auto floor = rep.Of("floor/count/" + L);
    const auto cvGrey = rep.Of("opencv/clahe-grey/" + L + "/threads:1");
    bool noisyRun = false;
    std::printf("\nsummary: medians (± half the spread) of interleaved repetitions\n");
    if (floor.ran)
        std::printf("  counting floor %s: %.3f ms (±%.1f%%)\n", L.c_str(), floor.median,
                    50 * floor.spread);
    if (cvGrey.ran) {
        noisyRun = std::abs(cvGrey.median / kOpenCvGreyQuiet - 1) > 0.15;
        std::printf(
            "  OpenCV one-plane CLAHE %s, one thread: %.3f ms, quiet value about %.0f ms%s\n",
            L.c_str(), cvGrey.median, kOpenCvGreyQuiet,
            noisyRun ? ": far off, the run is noisy" : "");
    }
    Verdicts v;
    for (ChannelMode m : {kCombined, kSeparate}) {
        const std::string mode = ModeName(m);
        const std::string ours = Name({kLarge, 8, 0.01, m, 1});
        Ratio(rep, v, "3 channels " + mode + " / OpenCV 1 grey plane", ours,
              "opencv/clahe-grey/" + L + "/threads:1", 0.6, true, noisyRun);
        Ratio(rep, v, "3 channels " + mode + " / counting floor", ours, "floor/count/" + L, 1.6,
              true, noisyRun);
        Ratio(rep, v, "OpenCV colour recipe / 3 channels " + mode,
              "opencv/clahe-colour/" + L + "/threads:1", ours, 5.0, false, noisyRun);
        Ratio(rep, v, "grid 50 / grid 8, " + mode, Name({kLarge, 50, 0.01, m, 1}), ours, 1.2, true,
              noisyRun);
    }
    const std::string combined = Name({kLarge, 8, 0.01, kCombined, 1});
    Ratio(rep, v, "global HE / counting floor", Name({kLarge, 1, 1.0, kCombined, 1}),
          "floor/count/" + L, 1.3, true, noisyRun);
    Ratio(rep, v, "border sizes 4001x2999 / 4000x3000", Name({kOdd, 8, 0.01, kCombined, 1}),
          combined, 1.05, true, noisyRun);
    Ratio(rep, v, "16-bit / 8-bit, per sample", Name({kLarge, 8, 0.01, kCombined, 1, 16}), combined,
          2.0, true, noisyRun);
    const std::string lightness = Name({kLarge, 8, 0.01, ChannelMode::kLightness, 1});
    Ratio(rep, v, "value / combined", Name({kLarge, 8, 0.01, ChannelMode::kValue, 1}), combined,
          1.4, true, noisyRun);
    Ratio(rep, v, "lightness / combined", lightness, combined, 3.0, true, noisyRun);
    Ratio(rep, v, "lightness / OpenCV Lab recipe", lightness,
          "opencv/clahe-lab/" + L + "/threads:1", 1.0, true, noisyRun);
    if (all > 1) {
        const std::string th = "/threads:" + std::to_string(all);
        for (Size s : {kLarge, kPhoto}) {
            const std::string one = Name({s, 8, 0.01, kCombined, 1});
            Ratio(rep, v, "one thread / " + std::to_string(all) + " threads, " + s.Name(), one,
                  Name({s, 8, 0.01, kCombined, all}), s.width == kLarge.width ? 1.85 : 1.5, false,
                  noisyRun);
        }
    }
    const auto photo = rep.Of(Name({kPhoto, 8, 0.01, kCombined, 1}));
    if (photo.ran) {
        const bool noisy = noisyRun || photo.spread > kNoisySpread;
        std::printf("  %s combined, one thread: %.3f ms (±%.1f%%) (target <= 1.2 ms: %s)\n",
                    P.c_str(), photo.median, 50 * photo.spread,
                    noisy                 ? "noisy"
                    : photo.median <= 1.2 ? "met"
                                          : "MISSED");
    }
    std::printf("  %d met, %d missed%s\n", v.met, v.missed,
                noisyRun ? "; the run is noisy: run again on a quiet machine" : "");
    return 0;
}
