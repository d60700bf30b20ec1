// Engine timings against OpenCV's CLAHE and equalizeHist on the built-in photograph (1024 x 768)
// and on the photograph upscaled to 4000 x 3000 (and 4001 x 2999 for the border extension), with
// one thread and with all cores, plus the time of copying the same bytes. The value and
// lightness modes are timed against combined mode and against OpenCV's Lab recipe (CLAHE on the
// L of cvtColor's Lab). Every run equalizes
// the same picture in memory that is already touched: the buffer is restored between runs with
// the clock stopped. A summary after the table gives our time over theirs and the peak memory.
//
// The photograph is read from HISTEQ_PHOTO (environment, else the path the build knows) with
// OpenCV; without OpenCV or the file, a synthetic photo-like picture stands in.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/histeq.h"
#include "image/cimage.h"
#include "support/images.h"

#ifdef HISTEQ_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using histeq::Cimage;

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
    Cimage img;
    img.CreateNewImage(s.width, s.height);
    histeq::testing::Fill(img, histeq::testing::Pattern::kSmooth, 1);
    return {s, histeq::testing::Pixels(img)};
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

void Restore(Cimage& img, const Picture& pic) {
    const std::size_t row = 3 * static_cast<std::size_t>(pic.size.width);
    for (int y = 0; y < pic.size.height; ++y)
        std::memcpy(img.ImageData().data() + static_cast<std::size_t>(y) * img.Stride(),
                    pic.bytes.data() + y * row, row);
}

int AllCores() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

struct EngineCase {
    Size size;
    int tiles;
    double cut;
    histeq::ChannelMode mode;
    int threads;
};

// Combined and separate keep the names of the window's checkbox states.
std::string ModeName(histeq::ChannelMode m) {
    if (m == histeq::ChannelMode::kSeparate) return "per-channel";
    return std::string(histeq::kChannelModeNames[static_cast<int>(m)]);
}

std::string Name(const EngineCase& c) {
    char cut[16];
    std::snprintf(cut, sizeof cut, "%g", c.cut);
    return "engine/" + c.size.Name() + "/grid" + std::to_string(c.tiles) + "/clip" + cut + "/" +
           ModeName(c.mode) + "/threads:" + std::to_string(c.threads);
}

void RunEngine(benchmark::State& state, EngineCase c) {
    const Picture& pic = PictureOf(c.size);
    Cimage img;
    img.CreateNewImage(c.size.width, c.size.height);
    histeq::SetThreadCount(c.threads);
    for (auto _ : state) {
        state.PauseTiming();
        Restore(img, pic);
        state.ResumeTiming();
        img.AdaptHistEqualize(c.tiles, c.tiles, c.cut, c.mode, 0, 0.4);
        benchmark::ClobberMemory();
    }
    histeq::SetThreadCount(0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * pic.bytes.size());
}

// The per-tile tables alone, as a window showing them recomputes them on every change.
void RunTables(benchmark::State& state, Size s, bool separate) {
    const Picture& pic = PictureOf(s);
    const histeq::Params p{
        8, 8,  0.01, separate ? histeq::ChannelMode::kSeparate : histeq::ChannelMode::kCombined,
        0, 0.4};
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

void RunCopy(benchmark::State& state, Size s) {
    const Picture& pic = PictureOf(s);
    std::vector<std::uint8_t> to(pic.bytes.size(), 1);
    for (auto _ : state) {
        std::memcpy(to.data(), pic.bytes.data(), pic.bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * pic.bytes.size());
}

#ifdef HISTEQ_HAVE_OPENCV
cv::Mat MatOf(const Picture& pic) {
    return cv::Mat(pic.size.height, pic.size.width, CV_8UC3,
                   const_cast<std::uint8_t*>(pic.bytes.data()))
        .clone();
}

void RunOpenCvGrey(benchmark::State& state, Size s, int threads) {
    cv::setNumThreads(threads);
    cv::Mat grey, out;
    cv::cvtColor(MatOf(PictureOf(s)), grey, cv::COLOR_BGR2GRAY);
    auto clahe = cv::createCLAHE(2.0, cv::Size(8, 8));
    for (auto _ : state) clahe->apply(grey, out);
}

void RunOpenCvColour(benchmark::State& state, Size s, int threads) {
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

void RunOpenCvEqualizeHist(benchmark::State& state, Size s, int threads) {
    cv::setNumThreads(threads);
    const cv::Mat colour = MatOf(PictureOf(s));
    cv::Mat out;
    std::vector<cv::Mat> planes;
    for (auto _ : state) {
        cv::split(colour, planes);
        for (cv::Mat& plane : planes) cv::equalizeHist(plane, plane);
        cv::merge(planes, out);
    }
}
#endif

// Keeps the console table and notes the median (or the only) real time of every benchmark.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const std::string name = r.run_name.function_name;
            const double ms = r.GetAdjustedRealTime();  // in the benchmark's unit, ms here
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                median_[name] = ms;
            else if (r.run_type == Run::RT_Iteration && !median_.count(name))
                single_[name] = ms;
        }
    }

    // Median time of a benchmark in ms, or 0 when it did not run.
    double Time(const std::string& name) const {
        if (auto it = median_.find(name); it != median_.end()) return it->second;
        if (auto it = single_.find(name); it != single_.end()) return it->second;
        return 0;
    }

  private:
    std::map<std::string, double> median_, single_;
};

void PrintRatio(const SummaryReporter& rep, const char* what, const std::string& ours,
                const std::string& theirs, double target, bool atMost) {
    const double a = rep.Time(ours), b = rep.Time(theirs);
    if (a == 0 || b == 0) return;
    const double ratio = a / b;
    const bool met = atMost ? ratio <= target : ratio >= target;
    std::printf("  %-58s %8.3f / %8.3f ms = %6.3f (target %s %.2f: %s)\n", what, a, b, ratio,
                atMost ? "<=" : ">=", target, met ? "met" : "MISSED");
}

long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Resident memory one equalization adds on top of the loaded image (Linux: the peak is reset
// through /proc/self/clear_refs), and the time of that first call against a later one.
void PrintMemory(Size s) {
    const Picture& pic = PictureOf(s);
    Cimage img;
    img.CreateNewImage(s.width, s.height);
    Restore(img, pic);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    img.AdaptHistEqualize(8, 8, 0.01, false, 0, 0.4);
    auto t1 = std::chrono::steady_clock::now();
    const long peak = StatusKb("VmHWM:");
    Restore(img, pic);
    auto t2 = std::chrono::steady_clock::now();
    img.AdaptHistEqualize(8, 8, 0.01, false, 0, 0.4);
    auto t3 = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf(
        "  %s, 8x8, all cores: image %.1f MB, peak resident during one equalization "
        "+%ld KB; first call %.2f ms, next call %.2f ms\n",
        s.Name().c_str(), pic.bytes.size() / 1e6, peak - before, ms(t1 - t0), ms(t3 - t2));
}

}  // namespace

int main(int argc, char** argv) {
    const int all = AllCores();
    std::printf("picture: %s\n", UsesPhoto() ? PhotoPath().c_str() : "synthetic (no photograph)");
    std::printf("peak memory and first call:\n");
    PrintMemory(kLarge);
    PrintMemory(kOdd);

    std::vector<int> threadCounts = {1};
    if (all > 1) threadCounts.push_back(all);
    auto add = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    };
    using histeq::ChannelMode;
    constexpr ChannelMode kCombined = ChannelMode::kCombined, kSeparate = ChannelMode::kSeparate;
    for (int t : threadCounts) {
        for (Size s : {kPhoto, kLarge}) {
            for (ChannelMode mode : {kCombined, kSeparate}) {
                for (int tiles : {1, 8, 50})
                    for (double cut : {0.01, 1.0}) {
                        const EngineCase c{s, tiles, cut, mode, t};
                        add(Name(c), [c](benchmark::State& st) { RunEngine(st, c); });
                    }
            }
            for (ChannelMode mode : {ChannelMode::kValue, ChannelMode::kLightness}) {
                const EngineCase c{s, 8, 0.01, mode, t};
                add(Name(c), [c](benchmark::State& st) { RunEngine(st, c); });
            }
        }
        for (ChannelMode mode : {kCombined, kSeparate}) {
            const EngineCase c{kOdd, 8, 0.01, mode, t};
            add(Name(c), [c](benchmark::State& st) { RunEngine(st, c); });
        }
#ifdef HISTEQ_HAVE_OPENCV
        for (Size s : {kPhoto, kLarge}) {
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
            add("opencv/equalizeHist-colour" + suffix,
                [s, t](benchmark::State& st) { RunOpenCvEqualizeHist(st, s, t); });
        }
#endif
    }
    for (bool separate : {false, true})
        add(std::string("tables/1024x768/grid8/") + (separate ? "per-channel" : "combined") +
                "/threads:1",
            [separate](benchmark::State& st) { RunTables(st, kPhoto, separate); });
    add("copy/" + kLarge.Name(), [](benchmark::State& st) { RunCopy(st, kLarge); });

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nsummary (medians when --benchmark_repetitions is given):\n");
    const std::string L = kLarge.Name();
    for (int t : threadCounts) {
        const std::string th = "/threads:" + std::to_string(t);
        const std::string cvGrey = "opencv/clahe-grey/" + L + th;
        const std::string cvColour = "opencv/clahe-colour/" + L + th;
        std::printf(" %d thread(s), %s:\n", t, L.c_str());
        for (ChannelMode m : {kCombined, kSeparate}) {
            const std::string mode = ModeName(m);
            const std::string ours = Name({kLarge, 8, 0.01, m, t});
            PrintRatio(reporter, ("3 channels " + mode + " / OpenCV 1 grey").c_str(), ours, cvGrey,
                       1.0, true);
            PrintRatio(reporter, ("OpenCV colour recipe / " + mode).c_str(), cvColour, ours, 3.0,
                       false);
            PrintRatio(reporter, ("global HE " + mode + " / OpenCV equalizeHist x3").c_str(),
                       Name({kLarge, 1, 1.0, m, t}), "opencv/equalizeHist-colour/" + L + th, 1.0,
                       true);
            PrintRatio(reporter, ("grid 50 / grid 8, " + mode).c_str(),
                       Name({kLarge, 50, 0.01, m, t}), ours, 1.5, true);
        }
        const std::string combined = Name({kLarge, 8, 0.01, kCombined, t});
        const std::string lightness = Name({kLarge, 8, 0.01, ChannelMode::kLightness, t});
        PrintRatio(reporter, "value / combined", Name({kLarge, 8, 0.01, ChannelMode::kValue, t}),
                   combined, 1.4, true);
        PrintRatio(reporter, "lightness / combined", lightness, combined, 3.0, true);
        PrintRatio(reporter, "lightness / OpenCV Lab recipe", lightness,
                   "opencv/clahe-lab/" + L + th, 1.0, true);
        PrintRatio(reporter, "border extension 4001x2999 / 4000x3000",
                   Name({kOdd, 8, 0.01, kCombined, t}), combined, 1.1, true);
    }
    for (ChannelMode m : {kCombined, kSeparate}) {
        const double photo = reporter.Time(Name({kPhoto, 8, 0.01, m, 1}));
        if (photo > 0)
            std::printf(" 1024x768, 8x8, %s, 1 thread: %.3f ms (target < 2 ms: %s)\n",
                        ModeName(m).c_str(), photo, photo < 2 ? "met" : "MISSED");
    }
    if (const double copy = reporter.Time("copy/" + L); copy > 0)
        std::printf(" memory floor: copying the %s bytes takes %.3f ms\n", L.c_str(), copy);
    benchmark::Shutdown();
    return 0;
}
