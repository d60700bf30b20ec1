// The tool equalizing a picture larger than memory in bands from the disk, against libtiff's
// floor: a grey tiled BigTIFF of size x size pixels (60000 x 60000, 3.6 GB of pixels, by
// default) made here, then
//   1. libtiff alone reading every tile of it and writing them into a tiled BigTIFF of the same
//      kind (256 x 256 tiles, deflate at its fastest level with the horizontal predictor), in a
//      process of its own;
//   2. the tool with --stream on the same file, as a process.
// Printed: each side's time and peak resident memory, and the ratio of the times (targets: at
// most 1.3 x the floor's time, at most 512 MB resident for the tool). The sides run in turn,
// A B A B, each figure the median of the runs.
//   histeq_stream_bench [--size N] [--runs N] [--dir DIR]   (default 60000, 1 run, the current
//   folder; the input takes about as much disk as its pixels, the two results as much again)
// Run it on a quiet machine for figures.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kTile = 256;

struct Figures {
    double seconds;
    long peakKb;
};

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "histeq_stream_bench: %s\n", why.c_str());
    std::exit(1);
}

// The time and peak resident memory of a child process until it ends.
Figures Await(pid_t pid, std::chrono::steady_clock::time_point start, const char* what) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(std::string(what) + " failed");
    return {seconds, usage.ru_maxrss};
}

TIFF* OpenTiled(const std::string& path, std::uint32_t size) {
    TIFF* tif = TIFFOpen(path.c_str(), "w8");
    if (!tif) Fail("cannot write " + path);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, size);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, size);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
    return tif;
}

// A picture that compresses like a satellite scene: broad light and dark regions, texture and a
// little noise, made tile by tile.
void MakeInput(const std::string& path, std::uint32_t size) {
    TIFF* tif = OpenTiled(path, size);
    std::vector<std::uint8_t> tile(kTile * kTile);
    std::mt19937 rng(1);
    for (std::uint32_t y0 = 0; y0 < size; y0 += kTile) {
        for (std::uint32_t x0 = 0; x0 < size; x0 += kTile) {
            for (std::uint32_t r = 0; r < kTile; ++r)
                for (std::uint32_t c = 0; c < kTile; ++c) {
                    const double x = double(x0 + c) / size, y = double(y0 + r) / size;
                    const double broad = 0.5 + 0.35 * std::sin(7 * x + 3 * y) * std::cos(5 * y);
                    const double texture =
                        0.08 * std::sin(0.3 * (x0 + c)) * std::sin(0.2 * (y0 + r));
                    const int v = int((broad + texture) * 200) + int(rng() % 9);
                    tile[r * kTile + c] = std::uint8_t(std::clamp(v, 0, 255));
                }
            if (TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0) < 0) Fail("cannot write " + path);
        }
        std::fprintf(stderr, "\rmaking %s: %u%%", path.c_str(),
                     unsigned(std::uint64_t(y0 + kTile) * 100 / size > 100
                                  ? 100
                                  : std::uint64_t(y0 + kTile) * 100 / size));
    }
    std::fprintf(stderr, "\n");
    if (!TIFFWriteDirectory(tif)) Fail("cannot write " + path);
    TIFFClose(tif);
}

// The floor: every tile read and written again by libtiff, in a process of its own so that its
// memory is measured as the tool's is.
Figures Floor(const std::string& input, const std::string& output) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        TIFF* in = TIFFOpen(input.c_str(), "rm");
        if (!in) _exit(1);
        std::uint32_t size = 0;
        TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &size);
        TIFF* out = OpenTiled(output, size);
        std::vector<std::uint8_t> tile(TIFFTileSize(in));
        for (std::uint32_t y = 0; y < size; y += kTile)
            for (std::uint32_t x = 0; x < size; x += kTile)
                if (TIFFReadTile(in, tile.data(), x, y, 0, 0) < 0 ||
                    TIFFWriteTile(out, tile.data(), x, y, 0, 0) < 0)
                    _exit(1);
        const bool ok = TIFFWriteDirectory(out);
        TIFFClose(out);
        TIFFClose(in);
        _exit(ok ? 0 : 1);
    }
    if (pid < 0) Fail("cannot start the floor's process");
    return Await(pid, start, "libtiff's copy");
}

Figures Tool(const std::string& input, const std::string& output) {
    std::vector<std::string> args{HISTEQ_TOOL, input, "--stream", "-q", "-o", output};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, HISTEQ_TOOL, nullptr, nullptr, argv.data(), environ) != 0)
        Fail("cannot start histeq");
    return Await(pid, start, "histeq");
}

// The median time with the fastest and slowest beside it, and the largest peak of any run.
struct Summary {
    double median, fastest, slowest;
    long peakKb;
};

Summary Summarize(std::vector<Figures> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; });
    Summary s{runs[runs.size() / 2].seconds, runs.front().seconds, runs.back().seconds, 0};
    for (const Figures& f : runs) s.peakKb = std::max(s.peakKb, f.peakKb);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t size = 60000;
    int runs = 1;
    std::string dir = ".";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--size")
            size = std::uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--dir")
            dir = argv[i + 1];
        else
            Fail("usage: histeq_stream_bench [--size N] [--runs N] [--dir DIR]");
    }
    if (size < 1) Fail("--size takes a number of pixels from 1");
    const std::string input = dir + "/stream-bench-" + std::to_string(size) + ".tif";
    const std::string copy = dir + "/stream-bench-copy.tif";
    const std::string result = dir + "/stream-bench-result.tif";
    TIFFSetWarningHandler(nullptr);
    if (!fs::exists(input)) MakeInput(input, size);  // kept for the next run

    std::vector<Figures> floor, tool;
    for (int run = 0; run < runs; ++run) {
        floor.push_back(Floor(input, copy));
        tool.push_back(Tool(input, result));
    }
    const Summary f = Summarize(floor), t = Summarize(tool);
    std::printf("%u x %u grey tiled BigTIFF (%.2f GB of pixels, %.2f GB on disk), %d run(s)\n",
                size, size, double(size) * size / 1e9, double(fs::file_size(input)) / 1e9, runs);
    const auto line = [](const char* what, const Summary& s) {
        std::printf("%-22s %8.2f s (%.2f-%.2f, spread %.1f %%)   peak %7.1f MB\n", what, s.median,
                    s.fastest, s.slowest, 100 * (s.slowest - s.fastest) / s.median,
                    s.peakKb / 1024.0);
    };
    line("libtiff read + write", f);
    line("histeq --stream", t);
    std::printf("time ratio of the medians %.2f x (target at most 1.3 x); tool's peak %s 512 MB\n",
                t.median / f.median, t.peakKb <= 512 * 1024 ? "within" : "ABOVE");
    fs::remove(copy);
    fs::remove(result);
    return 0;
}
