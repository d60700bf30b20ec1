// The tool's three codec targets, each against its floor, on pictures made from the built-in
// photograph (scaled up, with a little noise so that it compresses like a photograph):
//   1. one JPEG to JPEG (quality 95) on one thread, against libjpeg-turbo's decode + encode of
//      the same file plus the engine's own time (target: at most 1.15 x);
//   2. eight JPEGs in one call with --jobs 2, against eight times the decode + encode floor
//      (target: at most 0.75 x, both cores busy);
//   3. PNG to PNG, against OpenCV's imread + imwrite at their defaults (target: at most 1.0 x).
// The tool runs as a process, as a user runs it. Each figure is the median of the runs.
//   histeq_codec_bench [--size WxH] [--runs N]   (default 4000x3000, 5 runs)
// Run it on a quiet machine for figures.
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

double Seconds(const std::function<void()>& run, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void Tool(std::vector<std::string> args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(HISTEQ_TOOL)};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(HISTEQ_TOOL, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "histeq failed\n");
        std::exit(1);
    }
}

// The built-in photograph scaled bilinearly to width x height, with noise of a few levels.
void MakePhoto(codecs::Image& out, int width, int height) {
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
                out.Row(y)[3 * x + c] =
                    static_cast<std::uint8_t>(std::clamp(v + int(rng() % 5) - 2, 0.0, 255.0));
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

    // 1. one JPEG, one thread
    std::FILE* f = std::fopen(jpg.c_str(), "rb");
    const std::vector<std::uint8_t> jpegFile = codecs::ReadAll(f);
    std::fclose(f);
    std::vector<std::uint8_t> pixels;
    const double floor = Seconds([&] { JpegFloor(jpegFile, pixels); }, runs);
    SetThreadCount(1);
    codecs::Image work;
    codecs::ReadFile(jpg, work);
    const double engine = Seconds([&] { Equalize(work.View(), Params{}); }, runs);
    const double one = Seconds(
        [&] {
            Tool({jpg, "-o", (dir / "out.jpg").string(), "--threads", "1", "-q"});
        },
        runs);
    std::printf(
        "JPEG: libjpeg-turbo decode + encode %.3f s, engine (1 thread) %.3f s, "
        "histeq %.3f s: %.2f x (target <= 1.15)\n",
        floor, engine, one, one / (floor + engine));

    // 2. eight JPEGs, two jobs
    std::vector<std::string> batch = eight;
    for (const char* a : {"--out-dir", "", "--jobs", "2", "-q"}) batch.push_back(a);
    batch[9] = (dir / "out").string();
    const double many = Seconds([&] { Tool(batch); }, runs);
    std::printf("8 JPEGs, --jobs 2: %.3f s against 8 x %.3f s: %.2f x (target <= 0.75)\n", many,
                floor, many / (8 * floor));

    // 3. PNG to PNG
    const double tool = Seconds([&] { Tool({png, "-o", (dir / "out.png").string(), "-q"}); }, runs);
#if HISTEQ_HAVE_OPENCV
    const double opencv = Seconds(
        [&] { cv::imwrite((dir / "cv.png").string(), cv::imread(png, cv::IMREAD_UNCHANGED)); },
        runs);
    // the sizes of the same pixels, the tool's result, written by both
    cv::imwrite((dir / "cv.png").string(),
                cv::imread((dir / "out.png").string(), cv::IMREAD_UNCHANGED));
    std::printf(
        "PNG: OpenCV imread + imwrite %.3f s, histeq %.3f s: %.2f x (target <= 1.0); "
        "size %.3f x OpenCV's (target <= 1.15)\n",
        opencv, tool, tool / opencv,
        double(fs::file_size(dir / "out.png")) / double(fs::file_size(dir / "cv.png")));
#else
    std::printf("PNG: histeq %.3f s (OpenCV not built in: no comparison)\n", tool);
#endif
    fs::remove_all(dir);
    return 0;
}
