// histeq: equalizes picture files, or the built-in photograph, with the window's engine and
// defaults, for scripts, batches and checking results. Several pictures are worked on at once;
// what each prints comes out in the order of the inputs.
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "codecs/builtin_photo.h"
#include "codecs/codecs.h"
#include "engine/histeq.h"

namespace histeq::cli {
namespace {

namespace fs = std::filesystem;

struct Job {
    std::string input;  // empty: the built-in photograph
    std::string output;
};

// "dir/name.ext" as "dir/", "name" and ".ext"; a leading dot belongs to the name.
struct PathParts {
    std::string dir, stem, ext;
};

PathParts Split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(start);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {path.substr(0, start), name, {}};
    return {path.substr(0, start), name.substr(0, dot), name.substr(dot)};
}

// Keeps the input's extension when it is one we write, and falls back to PNG, lossless.
std::string WritableExtension(const std::string& ext) {
    codecs::Format format;
    return codecs::FormatForName("x" + ext, format) ? ext : ".png";
}

std::string ShownInput(const Job& job) {
    return job.input.empty() ? "built-in photograph" : job.input;
}

// Identity of a file for the clash checks: symbolic links and "./" do not hide a clash.
std::string FileKey(const std::string& path) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        const fs::path canonical = fs::canonical(path, ec);
        if (!ec) return canonical.string();
    }
    return fs::absolute(path, ec).lexically_normal().string();
}

// Pairs inputs with result names and refuses results that would overwrite an input or each
// other, before anything is read or written.
std::vector<Job> PlanJobs(const Options& o) {
    std::vector<Job> jobs;
    for (const std::string& in : o.inputs) jobs.push_back({in, {}});
    if (jobs.empty()) jobs.push_back({});
    std::string outDir = fs::path(o.outDir).lexically_normal().string();
    while (outDir.size() > 1 && outDir.back() == '/') outDir.pop_back();
    for (Job& job : jobs) {
        const PathParts parts = Split(job.input.empty() ? codecs::kBuiltinPhotoName : job.input);
        if (!o.output.empty())
            job.output = o.output;
        else if (!o.outDir.empty())
            job.output =
                (outDir == "/" ? "" : outDir) + "/" + parts.stem + WritableExtension(parts.ext);
        else  // beside the input; the built-in photograph's name has no folder
            job.output = parts.dir + parts.stem + '-' + o.method + WritableExtension(parts.ext);
    }
    codecs::Format format;
    if (!codecs::FormatForName(jobs[0].output, format))
        throw UsageError("unknown picture type of '" + o.output +
                         "': use .png, .bmp, .jpg, .jpeg, .ppm, .pnm, .tif, .tiff or .webp");

    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const std::string out = FileKey(jobs[i].output);
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            if (!jobs[j].input.empty() && FileKey(jobs[j].input) == out)
                throw UsageError("the result " + jobs[i].output + " would overwrite the input " +
                                 jobs[j].input);
            if (j < i && FileKey(jobs[j].output) == out)
                throw UsageError(ShownInput(jobs[j]) + " and " + ShownInput(jobs[i]) +
                                 " would both be written to " + jobs[i].output);
        }
    }
    return jobs;
}

double MedianMilliseconds(std::vector<long long> micros) {
    std::sort(micros.begin(), micros.end());
    const std::size_t n = micros.size();
    const double median =
        n % 2 ? static_cast<double>(micros[n / 2]) : (micros[n / 2 - 1] + micros[n / 2]) / 2.0;
    return median / 1000.0;
}

// What one picture printed, kept until the pictures before it have printed theirs.
struct Outcome {
    bool written = false;
    std::string out, err;
};

// The memory one worker keeps from picture to picture.
struct Worker {
    codecs::Image image;
    std::vector<std::uint8_t> loaded;  // the picture as read, for --repeat
};

void Read(const Job& job, codecs::Image& image) {
    if (!job.input.empty()) return codecs::ReadFile(job.input, image);
    const std::span<const std::uint8_t> jpeg = codecs::BuiltinPhotoJpeg();
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(jpeg.data()), jpeg.size(), "rb");
    if (!file) throw codecs::Error("no memory to open it");
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    codecs::Read(file, image);
}

// Reads, equalizes and writes one picture; on failure, one line for standard error.
Outcome Run(const Job& job, const Options& o, Worker& w) {
    Outcome r;
    codecs::Image& image = w.image;
    try {
        Read(job, image);
    } catch (const std::exception& e) {
        r.err = "histeq: cannot read " + ShownInput(job) + ": " + e.what() + "\n";
        return r;
    }

    codecs::Format format;
    codecs::FormatForName(job.output, format);
    const codecs::Fit fit = codecs::FitFor(format, image.channels, image.depth);
    if (!fit.lost.empty()) {
        const std::string why =
            std::string(codecs::FormatName(format)) + " cannot hold " + fit.lost;
        if (o.strict) {
            r.err = "histeq: cannot write " + job.output + ": " + why + " (--strict)\n";
            return r;
        }
        r.err = "histeq: note: " + job.output + ": " + why + "; written as " +
                codecs::FormName(fit.channels, fit.depth) + "\n";
    }

    std::int64_t ms = 0;
    std::vector<long long> micros;
    try {
        // Every run starts from the picture as loaded, restored into the same buffer so that
        // the timings are of warm memory.
        const ImageView view = image.View();
        const std::size_t bytes = std::size_t(view.stride) * view.height;
        if (o.repeat > 1) w.loaded.assign(view.data, view.data + bytes);
        for (int run = 0; run < o.repeat; ++run) {
            if (run > 0) std::copy(w.loaded.begin(), w.loaded.end(), view.data);
            const auto start = std::chrono::steady_clock::now();
            Equalize(view, o.params);
            const auto stop = std::chrono::steady_clock::now();
            micros.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(stop - start).count());
            ms = std::chrono::duration_cast<std::chrono::milliseconds>(stop - start).count();
        }
    } catch (const SettingError& e) {
        r.err += "histeq: cannot equalize " + ShownInput(job) + ": " + SettingMessage(e, o) + "\n";
        return r;
    } catch (const std::exception& e) {
        r.err += "histeq: cannot equalize " + ShownInput(job) + ": " + e.what() + "\n";
        return r;
    }

    try {
        for (const std::string& note : codecs::WriteFile(job.output, image, {o.pngLevel}))
            r.err += "histeq: note: " + job.output + ": " + note + "\n";
    } catch (const std::exception& e) {
        r.err += "histeq: cannot write " + job.output + ": " + e.what() + "\n";
        return r;
    }

    r.written = true;
    if (!o.quiet) {
        r.out = ShownInput(job) + " -> " + job.output + ", " + std::to_string(image.width) + " x " +
                std::to_string(image.height) + ", " + std::to_string(ms) + " ms\n";
        if (o.repeat > 1) {
            char line[80];
            std::snprintf(line, sizeof line, "median %.3f ms over %d runs\n",
                          MedianMilliseconds(micros), o.repeat);
            r.out += line;
        }
    }
    return r;
}

// Interrupted, stopped or hung up, the tool removes the temporary files of its writes and ends
// as the signal asks: the handler has put back the default action, which the signal raised
// again takes once the handler returns.
void OnStop(int signal) {
    codecs::RemoveTemporaryFiles();
    raise(signal);
}

void RemoveTemporaryFilesOnStop() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action = {}, old = {};
        // a signal ignored by whoever started the tool (nohup, a background job) stays so
        if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        action.sa_handler = OnStop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(signal, &action, nullptr);
    }
}

int Cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs the jobs on `workers` threads and prints each job's lines in the order of the jobs: a
// job's progress line as soon as every job before it has printed, its result when it is done.
bool RunAll(const std::vector<Job>& jobs, const Options& o, int workers) {
    const bool progress = jobs.size() > 1 && !o.quiet;
    std::mutex mutex;
    std::vector<std::optional<Outcome>> done(jobs.size());
    std::vector<bool> announced(jobs.size());
    std::size_t nextPrint = 0;
    bool allWritten = true;
    std::atomic<std::size_t> next{0};

    auto announce = [&](std::size_t i) {  // with the mutex held
        if (progress && !announced[i])
            std::fprintf(stderr, "[%zu/%zu] %s\n", i + 1, jobs.size(), ShownInput(jobs[i]).c_str());
        announced[i] = true;
    };
    auto flush = [&] {  // with the mutex held
        while (nextPrint < jobs.size() && done[nextPrint]) {
            announce(nextPrint);
            const Outcome& r = *done[nextPrint];
            std::fputs(r.err.c_str(), stderr);
            std::fputs(r.out.c_str(), stdout);
            allWritten = allWritten && r.written;
            done[nextPrint].reset();
            ++nextPrint;
        }
        if (nextPrint < jobs.size()) announce(nextPrint);
        std::fflush(stdout);
        std::fflush(stderr);
    };
    auto work = [&] {
        Worker w;
        for (std::size_t i; (i = next++) < jobs.size();) {
            {
                const std::lock_guard lock(mutex);
                if (i == nextPrint) announce(i);
            }
            Outcome r = Run(jobs[i], o, w);
            const std::lock_guard lock(mutex);
            done[i] = std::move(r);
            flush();
        }
    };
    std::vector<std::jthread> threads;
    for (int t = 1; t < workers; ++t) threads.emplace_back(work);
    work();
    threads.clear();
    return allWritten;
}

int Main(const std::vector<std::string>& args) {
    Options o;
    std::vector<Job> jobs;
    try {
        o = ParseArguments(args);
        if (o.help) {
            std::fputs(HelpText().c_str(), stdout);
            return 0;
        }
        if (o.version) {
            std::puts("histeq " HISTEQ_VERSION_STRING);
            return 0;
        }
        jobs = PlanJobs(o);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "histeq: %s\n%sTry 'histeq --help' for more information.\n", e.what(),
                     Synopsis().c_str());
        return 2;
    }

    if (!o.outDir.empty()) {
        std::error_code ec;
        fs::create_directories(o.outDir, ec);
        if (!fs::is_directory(o.outDir, ec)) {
            std::fprintf(stderr, "histeq: cannot create the folder %s\n", o.outDir.c_str());
            return 1;
        }
    }
    codecs::SetMaxPixels(o.maxPixels);
    // Pictures at once share the cores: each equalization gets its part of the engine's threads,
    // unless --threads fixes them.
    const int workers =
        static_cast<int>(std::min<std::size_t>(o.jobs > 0 ? o.jobs : Cores(), jobs.size()));
    if (o.threads > 0)
        SetThreadCount(o.threads);
    else if (workers > 1)
        SetThreadCount(std::max(1, ThreadCount() / workers));
    RemoveTemporaryFilesOnStop();
    return RunAll(jobs, o, workers) ? 0 : 1;
}

}  // namespace
}  // namespace histeq::cli

int main(int argc, char** argv) {
    return histeq::cli::Main(std::vector<std::string>(argv + 1, argv + argc));
}
