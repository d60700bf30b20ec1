// The tool's three codec targets, each against its floor, on pictures made from the built-in
// photograph (scaled up, with a little noise so that it compresses like a photograph):
//   1. one JPEG to JPEG (quality 95) on one thread, against libjpeg-turbo's decode + encode of
//      the same file plus the engine's own time (target: at most 1.15 x);
//   2. eight JPEGs in one call with --jobs 2, against eight times the decode + encode floor
//      (target: at most 0.75 x, both cores busy);
//   3. PNG to PNG, against OpenCV's imread + imwrite at their defaults (target: at most 1.0 x),
//      and the sizes of the same pixels written by both (target: at most 1.15 x), on the
//      photograph with its noise and on the smooth one without (rows that change slowly).
// The tool runs as a process, as a user runs it. Each figure is the median of the runs (the
// spread is (max - min) / median); OpenCV's runs take turns with the tool's.
//   histeq_codec_bench [--size WxH] [--runs N]   (default 4000x3000, 5 runs)
// Run it on a quiet machine for figures.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/builtin_photo.h"
#include "codecs/codecs.h"
#include "codecs/formats.h"
#include "engine/histeq.h"

#if HISTEQ_HAVE_OPENCV
#include <opencv2/imgcodecs.hpp>
#endif

namespace {

namespace fs = std::filesystem;
using namespace histeq;

// The median of each side's times and their spread ((max - min) / median), the sides run in
// turn, A B A B, so that a slow phase of the machine hits all of them.
struct Timing {
    double median, spread;
};

// Keeps this process, and the tool's processes it starts, on the core it runs on while it lives:
// the one-thread comparisons then run both sides on the same core. (On the development machine,
// a virtual one, one of the two cores ran these codecs up to a third slower than the other, and
// a tool process started on the other core than the floor's decided the figure.)
class OneCore {
  public:
    OneCore() : saved_(sched_getaffinity(0, sizeof all_, &all_) == 0) {
        const int cpu = sched_getcpu();
        if (!saved_ || cpu < 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCore() {
        if (saved_) sched_setaffinity(0, sizeof all_, &all_);
    }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;

  private:
    cpu_set_t all_{};
    bool saved_;
};

std::vector<Timing> Interleaved(const std::vector<std::function<void()>>& sides, int runs) {
    // one untimed round first: the first run of a side pays for its buffers' first touch and a
    // cold page cache, which gave the decode + encode floor a spread of 70 % where the others
    // ran within a few
    for (const auto& side : sides) side();
    std::vector<std::vector<double>> times(sides.size());
    for (int i = 0; i < runs; ++i)
        for (std::size_t k = 0; k < sides.size(); ++k) {
            const auto start = std::chrono::steady_clock::now();
            sides[k]();
            times[k].push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    std::vector<Timing> out;
    for (std::vector<double>& t : times) {
        std::sort(t.begin(), t.end());
        const double median = t[t.size() / 2];
        out.push_back({median, (t.back() - t.front()) / median});
    }
    return out;
}

std::string Figure(Timing t) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f s (±%.0f%%)", t.median, 50 * t.spread);
    return text;
}

// The tool as a process, started as a shell starts it: posix_spawn does not copy this
// benchmark's page tables (hundreds of megabytes of pictures), which fork would charge to the
// tool.
void Tool(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(HISTEQ_TOOL)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, HISTEQ_TOOL, nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start histeq\n");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "histeq failed\n");
        std::exit(1);
    }
}

// The built-in photograph scaled bilinearly to width x height, with noise of a few levels or
// without (a smooth picture, as pictures scaled up or drawn are).
void MakePhoto(codecs::Image& out, int width, int height, bool noise = true) {
    codecs::Image photo;
    const auto jpeg = codecs::BuiltinPhotoJpeg();
    std::FILE* f = fmemopen(const_cast<std::uint8_t*>(jpeg.data()), jpeg.size(), "rb");
    codecs::Read(f, photo);
    std::fclose(f);
    codecs::Allocate(out, {codecs::Format::kPng, width, height, 3, 8}, {});
    std::mt19937 rng(1);
    for (int y = 0; y < height; ++y) {
        const double sy = (y + 0.5) * photo.height / height - 0.5;
        const int y0 = std::clamp(int(sy), 0, photo.height - 2);
        const double fy = std::clamp(sy - y0, 0.0, 1.0);
        for (int x = 0; x < width; ++x) {
            const double sx = (x + 0.5) * photo.width / width - 0.5;
            const int x0 = std::clamp(int(sx), 0, photo.width - 2);
            const double fx = std::clamp(sx - x0, 0.0, 1.0);
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int xx, int yy) { return photo.Row(yy)[3 * xx + c]; };
                const double v = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                                 fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
                out.Row(y)[3 * x + c] = static_cast<std::uint8_t>(
                    std::clamp(v + (noise ? int(rng() % 5) - 2 : 0), 0.0, 255.0));
            }
        }
    }
}

// libjpeg-turbo alone: the file decoded and encoded again at quality 95 with 4:2:0 colour.
void JpegFloor(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& pixels) {
    tjhandle d = tjInitDecompress(), c = tjInitCompress();
    int w = 0, h = 0, sub = 0, space = 0;
    tjDecompressHeader3(d, file.data(), file.size(), &w, &h, &sub, &space);
    pixels.resize(std::size_t(w) * h * 3);
    tjDecompress2(d, file.data(), file.size(), pixels.data(), w, 0, h, TJPF_RGB, 0);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(c, pixels.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 95, 0);
    tjFree(out);
    tjDestroy(d);
    tjDestroy(c);
}

}  // namespace

int main(int argc, char** argv) {
    int width = 4000, height = 3000, runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--size")) std::sscanf(argv[i + 1], "%dx%d", &width, &height);
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    const fs::path dir =
        fs::temp_directory_path() / ("histeq-codec-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string jpg = (dir / "photo.jpg").string(), png = (dir / "photo.png").string();
    codecs::Image photo;
    MakePhoto(photo, width, height);
    codecs::WriteFile(jpg, photo);
    codecs::WriteFile(png, photo);
    std::vector<std::string> eight;
    for (int i = 0; i < 8; ++i) {
        eight.push_back((dir / "p").string() + std::to_string(i) + ".jpg");
        fs::copy_file(jpg, eight.back());
    }
    std::printf("%d x %d pixels, median of %d runs\n", width, height, runs);

    // 1. one JPEG, one thread, every side on one core
    std::FILE* f = std::fopen(jpg.c_str(), "rb");
    const std::vector<std::uint8_t> jpegFile = codecs::ReadAll(f);
    std::fclose(f);
    std::vector<std::uint8_t> pixels;
    SetThreadCount(1);
    codecs::Image work;
    codecs::ReadFile(jpg, work);
    std::vector<std::string> batch = eight;
    for (const char* a : {"--out-dir", "", "--jobs", "2", "-q"}) batch.push_back(a);
    batch[9] = (dir / "out").string();
    // the floor's and the engine's runs warm, in this process, taking turns; then the tool's
    // (a process between them leaves their caches cold and their pages to fault again, which
    // slowed the floor by up to a third on the development machine)
    std::vector<Timing> jpeg;
    Timing tool{};
    {
        const OneCore core;
        jpeg = Interleaved(
            {[&] { JpegFloor(jpegFile, pixels); }, [&] { Equalize(work.View(), Params{}); }}, runs);
        tool =
            Interleaved({[&] {
                            Tool({jpg, "-o", (dir / "out.jpg").string(), "--threads", "1", "-q"});
                        }},
                        runs)[0];
    }
    const double floor = jpeg[0].median, engine = jpeg[1].median;
    std::printf(
        "JPEG: libjpeg-turbo decode + encode %s, engine (1 thread) %s, histeq %s: %.2f x "
        "(target <= 1.15)\n",
        Figure(jpeg[0]).c_str(), Figure(jpeg[1]).c_str(), Figure(tool).c_str(),
        tool.median / (floor + engine));

    // 2. eight JPEGs, two jobs, against the same floor
    const Timing many = Interleaved({[&] { Tool(batch); }}, runs)[0];
    std::printf("8 JPEGs, --jobs 2: %s against 8 x %.3f s: %.2f x (target <= 0.75)\n",
                Figure(many).c_str(), floor, many.median / (8 * floor));

    // 3. PNG to PNG, both sides on one core, on the photograph and on the smooth picture
    const OneCore core;
    for (const bool noise : {true, false}) {
        const std::string name = noise ? "photograph" : "smooth picture";
        if (!noise) {
            MakePhoto(photo, width, height, false);
            codecs::WriteFile(png, photo);
        }
        const auto toPng = [&] { Tool({png, "-o", (dir / "out.png").string(), "-q"}); };
#if HISTEQ_HAVE_OPENCV
        const std::vector<Timing> png2 = Interleaved(
            {toPng,
             [&] {
                 cv::imwrite((dir / "cv.png").string(), cv::imread(png, cv::IMREAD_UNCHANGED));
             }},
            runs);
        // the sizes of the same pixels, the tool's result, written by both
        cv::imwrite((dir / "cv.png").string(),
                    cv::imread((dir / "out.png").string(), cv::IMREAD_UNCHANGED));
        std::printf(
            "PNG, %s: OpenCV imread + imwrite %s, histeq %s: %.2f x (target <= 1.0); "
            "size %.3f x OpenCV's (target <= 1.15)\n",
            name.c_str(), Figure(png2[1]).c_str(), Figure(png2[0]).c_str(),
            png2[0].median / png2[1].median,
            double(fs::file_size(dir / "out.png")) / double(fs::file_size(dir / "cv.png")));
#else
        std::printf("PNG, %s: histeq %s (OpenCV not built in: no comparison)\n", name.c_str(),
                    Figure(Interleaved({toPng}, runs)[0]).c_str());
#endif
    }
    fs::remove_all(dir);
    return 0;
}
