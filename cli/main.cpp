// histeq: equalizes picture files, standard input or the built-in photograph, with the window's
// engine and defaults, for scripts, pipes, batches and checking results. Several pictures are
// worked on at once; what each prints comes out in the order of the inputs.
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "cli/stream.h"
#include "codecs/builtin_photo.h"
#include "codecs/codecs.h"
#include "codecs/formats.h"
#include "engine/histeq.h"

namespace histeq::cli {
namespace {

namespace fs = std::filesystem;

// "-" in place of a name: standard input or output.
constexpr std::string_view kStandard = "-";

struct Job {
    std::string input;  // empty: the built-in photograph
    std::string output;
    codecs::Format format{};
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
    return job.input.empty()        ? "built-in photograph"
           : job.input == kStandard ? "standard input"
                                    : job.input;
}

std::string ShownOutput(const Job& job) {
    return job.output == kStandard ? "standard output" : job.output;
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

// Pairs inputs with result names and formats, and refuses results that would overwrite an input
// or each other, before anything is read or written.
std::vector<Job> PlanJobs(const Options& o) {
    std::vector<Job> jobs;
    for (const std::string& in : o.inputs) jobs.push_back({in, {}, {}});
    if (jobs.empty()) jobs.push_back({});
    std::string outDir = fs::path(o.outDir).lexically_normal().string();
    while (outDir.size() > 1 && outDir.back() == '/') outDir.pop_back();
    const bool formatGiven = !o.format.empty();
    codecs::Format given{};
    if (formatGiven) codecs::FormatForName("x." + o.format, given);
    for (Job& job : jobs) {
        const PathParts parts = Split(job.input.empty() ? codecs::kBuiltinPhotoName : job.input);
        const std::string ext = formatGiven ? "." + o.format : WritableExtension(parts.ext);
        if (!o.output.empty())
            job.output = o.output;
        else if (!o.outDir.empty())
            job.output = (outDir == "/" ? "" : outDir) + "/" + parts.stem + ext;
        else  // beside the input; the built-in photograph's name has no folder
            job.output = parts.dir + parts.stem + '-' + o.method + ext;
        job.format = given;
    }
    if (o.volume)
        for (const Job& job : jobs) {
            codecs::Format named;
            if (!codecs::FormatForName(job.output, named) || named != codecs::Format::kTiff)
                throw UsageError("--volume writes multi-page TIFF files, not " + job.output);
        }
    if (jobs[0].output != kStandard) {
        codecs::Format named;
        if (!codecs::FormatForName(jobs[0].output, named))
            throw UsageError("unknown picture type of '" + o.output +
                             "': use .png, .bmp, .jpg, .jpeg, .ppm, .pnm, .tif, .tiff or .webp");
        if (formatGiven && named != given)
            throw UsageError("--format " + o.format + " and the extension of " + o.output +
                             " name different formats");
        for (Job& job : jobs) codecs::FormatForName(job.output, job.format);
    }

    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].output == kStandard) continue;
        const std::string out = FileKey(jobs[i].output);
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            if (!jobs[j].input.empty() && jobs[j].input != kStandard &&
                FileKey(jobs[j].input) == out)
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

// What one picture printed, kept until the pictures before it have printed theirs: its line
// (for standard output, or standard error when the result went to standard output), notes that
// something could not be kept, and errors.
struct Outcome {
    bool written = false;
    std::string line, notes, errors;
};

// The memory one worker keeps from picture to picture.
struct Worker {
    codecs::Image image;
    std::vector<std::uint8_t> loaded;  // the picture as read, for --repeat
};

// "12 s", "4 min 05 s", "2 h 10 min".
std::string Duration(double seconds) {
    const auto s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s < 60)
        std::snprintf(text, sizeof text, "%lld s", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, s / 60 % 60);
    return text;
}

// What a run prints, from the workers, under one lock: each picture's lines in the order of the
// inputs as soon as the picture and every one before it are done (scripts and logs get the
// inputs' order whatever the jobs), and, on a terminal, a progress line on standard error that
// counts a batch's pictures as they finish, in any order, and shows how far a picture equalized
// in bands is, redrawn in place and cleared before anything else is printed and at the end.
class Printer {
  public:
    Printer(const std::vector<Job>& jobs, const Options& o)
        : jobs_(jobs),
          quiet_(o.quiet),
          progress_(!o.quiet && isatty(STDERR_FILENO)),
          done_(jobs.size()),
          start_(std::chrono::steady_clock::now()) {
        const std::lock_guard lock(mutex_);
        Draw();
    }

    void Done(std::size_t i, Outcome r) {
        const std::lock_guard lock(mutex_);
        ++finished_;
        failed_ += !r.written;
        done_[i] = std::move(r);
        if (banded_ == i) bands_.clear();
        Clear();
        for (; next_ < jobs_.size() && done_[next_]; ++next_) {
            const Outcome& d = *done_[next_];
            if (!quiet_) std::fputs(d.notes.c_str(), stderr);
            std::fputs(d.errors.c_str(), stderr);
            if (!quiet_)
                std::fputs(d.line.c_str(), jobs_[next_].output == kStandard ? stderr : stdout);
            done_[next_].reset();
        }
        std::fflush(stdout);
        Draw();
    }

    // How far picture i, equalized in bands, is: its pass, the part of it done and the bytes of
    // pixels it has read, redrawn at most ten times a second.
    void Bands(std::size_t i, int pass, double done, std::uint64_t bytes) {
        if (!progress_) return;
        const std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (pass != bandPass_ || banded_ != i) {
            bandPass_ = pass;
            banded_ = i;
            bandStart_ = now;
        } else if (done < 1 && now - drawnAt_ < std::chrono::milliseconds(100)) {
            return;
        }
        const double seconds = std::chrono::duration<double>(now - bandStart_).count();
        char figures[64];
        int n =
            std::snprintf(figures, sizeof figures, ": pass %d of 2, %d%%", pass, int(done * 100));
        if (seconds > 0.05)
            std::snprintf(figures + n, sizeof figures - n, ", %.0f MB/s", bytes / seconds / 1e6);
        // the name cut short: the figures are what changes
        const std::string name = ShownInput(jobs_[i]);
        bands_ = (name.size() > 200 ? "..." + name.substr(name.size() - 197) : name) + figures;
        drawnAt_ = now;
        Draw();
    }

    // Clears the progress line and ends a batch with its count, failures and time; true when
    // every result was written.
    bool Finish() {
        const std::lock_guard lock(mutex_);
        Clear();
        if (jobs_.size() > 1 && !quiet_)
            std::printf("%zu pictures, %zu failed, %.2f s\n", jobs_.size(), failed_, Seconds());
        std::fflush(stdout);
        return failed_ == 0;
    }

  private:
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

    void Draw() {
        if (!progress_) return;
        char text[400];
        int n = 0;
        if (jobs_.size() > 1) {
            n = std::snprintf(text, sizeof text, "[%zu/%zu]", finished_, jobs_.size());
            const double seconds = Seconds();
            if (finished_ > 0 && finished_ < jobs_.size() && seconds > 0) {
                const double rate = finished_ / seconds;
                n += std::snprintf(text + n, sizeof text - n, " %.1f pictures/s, %s left", rate,
                                   Duration((jobs_.size() - finished_) / rate).c_str());
            }
        }
        if (!bands_.empty())  // at most 240 bytes after at most 80 of the batch's
            n += std::snprintf(text + n, sizeof text - n, "%s%s", n ? "; " : "", bands_.c_str());
        if (n == 0) return Clear();
        // within the terminal's width: a line that wraps is not redrawn in place
        winsize size{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
            n = std::min(n, size.ws_col - 1);
        std::fprintf(stderr, "\r%.*s\033[K", n, text);
        drawn_ = true;
    }

    void Clear() {
        if (drawn_) std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }

    const std::vector<Job>& jobs_;
    const bool quiet_, progress_;
    std::mutex mutex_;
    std::vector<std::optional<Outcome>> done_;
    std::size_t next_ = 0, finished_ = 0, failed_ = 0;
    bool drawn_ = false;
    const std::chrono::steady_clock::time_point start_;
    std::string bands_;  // the progress of a picture equalized in bands
    std::size_t banded_ = SIZE_MAX;
    int bandPass_ = 0;
    std::chrono::steady_clock::time_point bandStart_, drawnAt_;
};

void Read(const Job& job, codecs::Image& image) {
    if (job.input == kStandard) return codecs::ReadStream(stdin, image);
    if (!job.input.empty()) return codecs::ReadFile(job.input, image);
    const std::span<const std::uint8_t> jpeg = codecs::BuiltinPhotoJpeg();
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(jpeg.data()), jpeg.size(), "rb");
    if (!file) throw codecs::Error("no memory to open it");
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    codecs::Read(file, image);
}

// Throws UsageError unless --bits, when given, suits samples of this type and form.
void CheckBits(const Options& o, std::int32_t depth, SampleFormat format, const std::string& form) {
    if (!o.bits) return;
    if (format != SampleFormat::kUnsigned)
        throw UsageError("--bits " + std::to_string(o.bits) +
                         " is for unsigned integer samples, not those of " + form);
    if (o.bits > depth)
        throw UsageError("--bits " + std::to_string(o.bits) + " is beyond the samples of " + form);
}

// The note on samples found above the top of their significant bits, or nothing.
std::string AboveNote(const std::string& shown, std::uint64_t above, std::uint32_t top,
                      std::int32_t bits) {
    if (!above) return {};
    return "histeq: note: " + shown + ": " + std::to_string(above) +
           (above == 1 ? " sample above " : " samples above ") + std::to_string(top) + " (" +
           std::to_string(bits) + " significant bits) clamped to it\n";
}

// The input range of the picture as the options choose it, after checking that they suit it;
// significant bits given are set on the picture, a range given or found kept with it for
// formats that convert the samples. Samples above significant bits are counted in a note.
// Throws UsageError or SettingError.
SampleRange RangeFor(const Options& o, codecs::Image& image, std::string& notes,
                     const std::string& shown) {
    const std::string form = codecs::FormName(image.channels, image.depth, image.sampleFormat);
    CheckBits(o, image.depth, image.sampleFormat, form);
    if (o.bits) image.bits = o.bits < image.depth ? o.bits : 0;
    switch (o.rangeChoice) {
        case Options::Range::kGiven:
            CheckRange(o.range, image.depth, image.sampleFormat);
            image.range = o.range;
            return o.range;
        case Options::Range::kImage:
            image.range = ExtentRange(MeasureRegion(image.View()), image.depth, image.sampleFormat);
            return *image.range;
        case Options::Range::kType:
            break;
    }
    const std::int32_t bits = image.SignificantBits();
    if (image.sampleFormat == SampleFormat::kUnsigned && bits < image.depth) {
        const std::uint32_t top = (1u << bits) - 1;
        std::uint64_t above = 0;
        for (std::int32_t y = 0; y < image.height; ++y) {
            const std::uint8_t* row = image.Row(y);
            for (std::int64_t i = 0; i < std::int64_t(image.width) * image.channels; ++i) {
                if (image.channels == 4 && i % 4 == 3) continue;  // alpha
                std::uint16_t v = row[i];
                if (image.depth == 16) std::memcpy(&v, row + 2 * i, 2);
                above += v > top;
            }
        }
        notes += AboveNote(shown, above, top, bits);
    }
    return image.Range();
}

// The input range of a volume as the options choose it, as RangeFor's of a grey picture.
SampleRange VolumeRangeFor(const Options& o, codecs::Volume& volume, std::string& notes,
                           const std::string& shown) {
    CheckBits(o, volume.depth, volume.format, codecs::FormName(1, volume.depth, volume.format));
    switch (o.rangeChoice) {
        case Options::Range::kGiven:
            CheckRange(o.range, volume.depth, volume.format);
            return o.range;
        case Options::Range::kImage:
            return ExtentRange(MeasureVolumeRegion(volume.View()), volume.depth, volume.format);
        case Options::Range::kType:
            break;
    }
    if (!o.bits || o.bits >= volume.depth) return TypeRange(volume.depth, volume.format);
    const std::uint32_t top = (1u << o.bits) - 1;
    std::uint64_t above = 0;
    for (std::size_t i = 0; i < volume.voxels.size(); i += volume.depth / 8) {
        std::uint16_t v = volume.voxels[i];
        if (volume.depth == 16) std::memcpy(&v, &volume.voxels[i], 2);
        above += v > top;
    }
    notes += AboveNote(shown, above, top, o.bits);
    return {0, static_cast<double>(top)};
}

// Settings for tests, from the environment: the memory available in bytes and the rows of
// the bands a picture is equalized in.
std::uint64_t TestSetting(const char* name) {
    const char* text = std::getenv(name);
    return text ? std::strtoull(text, nullptr, 10) : 0;
}

// Equalizes one picture from the disk in bands (see EqualizeInBands); `shortage` is why it
// could not be read whole, empty when --stream asked for bands.
Outcome RunInBands(const Job& job, const Options& o, Printer& printer, std::size_t index,
                   const std::string& shortage) {
    Outcome r;
    const std::string input = ShownInput(job), output = ShownOutput(job);
    if (job.format != codecs::Format::kTiff) {  // only where the bands were not asked for
        r.errors = "histeq: cannot read " + input + ": " + shortage +
                   "; pictures larger than memory are equalized in bands into TIFF results "
                   "only: name the result .tif or .tiff\n";
        return r;
    }
    static const auto bandRows = static_cast<std::int32_t>(
        std::min<std::uint64_t>(TestSetting("HISTEQ_TEST_BAND_ROWS"), INT32_MAX));
    const auto start = std::chrono::steady_clock::now();
    BandResult result;
    try {
        result = EqualizeInBands(job.input, job.output, o.params, bandRows,
                                 [&](int pass, double done, std::uint64_t bytes) {
                                     printer.Bands(index, pass, done, bytes);
                                 });
    } catch (const BandError& e) {
        const bool reading = e.stage() == BandError::Stage::kRead;
        r.errors = "histeq: cannot " + std::string(reading ? "read " + input : "write " + output) +
                   ": " + (reading && !shortage.empty() ? shortage + "; " : "") + e.what() + "\n";
        return r;
    } catch (const SettingError& e) {
        r.errors = "histeq: cannot equalize " + input + ": " + SettingMessage(e, o) + "\n";
        return r;
    } catch (const std::exception& e) {
        r.errors = "histeq: cannot equalize " + input + ": " + e.what() + "\n";
        return r;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    r.written = true;
    r.line = input + " -> " + output + ", " + std::to_string(result.width) + " x " +
             std::to_string(result.height) + ", " + std::to_string(ms) + " ms in " +
             std::to_string(result.bands) + (result.bands == 1 ? " band\n" : " bands\n");
    return r;
}

// Reads, equalizes and writes one volume; on failure, one line for standard error.
Outcome RunVolume(const Job& job, const Options& o) {
    Outcome r;
    codecs::Volume volume;
    try {
        codecs::ReadVolumeFile(job.input, volume);
    } catch (const std::exception& e) {
        r.errors = "histeq: cannot read " + job.input + ": " + e.what() + "\n";
        return r;
    }
    const std::string output = ShownOutput(job);
    std::int64_t ms = 0;
    try {
        const SampleRange range = VolumeRangeFor(o, volume, r.notes, job.input);
        const auto start = std::chrono::steady_clock::now();
        EqualizeVolume(volume.View(), VolumeParamsOf(o), range);
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
    } catch (const SettingError& e) {
        r.errors = "histeq: cannot equalize " + job.input + ": " + SettingMessage(e, o) + "\n";
        return r;
    } catch (const std::exception& e) {
        r.errors = "histeq: cannot equalize " + job.input + ": " + e.what() + "\n";
        return r;
    }
    try {
        codecs::WriteVolumeFile(job.output, volume);
    } catch (const std::exception& e) {
        r.errors = "histeq: cannot write " + output + ": " + e.what() + "\n";
        return r;
    }
    r.written = true;
    r.line = job.input + " -> " + output + ", " + std::to_string(volume.width) + " x " +
             std::to_string(volume.height) + " x " + std::to_string(volume.slices) + ", " +
             std::to_string(ms) + " ms\n";
    return r;
}

// Reads, equalizes and writes one picture, in bands where it does not fit in memory; on
// failure, one line for standard error.
Outcome Run(const Job& job, const Options& o, Worker& w, Printer& printer, std::size_t index) {
    if (o.volume) return RunVolume(job, o);
    if (o.stream) return RunInBands(job, o, printer, index, {});
    Outcome r;
    codecs::Image& image = w.image;
    try {
        Read(job, image);
    } catch (const codecs::MemoryError& e) {
        const bool file = !job.input.empty() && job.input != kStandard;
        if (!file) {
            r.errors = "histeq: cannot read " + ShownInput(job) + ": " + e.what() + "\n";
            return r;
        }
        w = Worker{};  // the memory of earlier pictures given back
        return RunInBands(job, o, printer, index, e.what());
    } catch (const std::exception& e) {
        r.errors = "histeq: cannot read " + ShownInput(job) + ": " + e.what() + "\n";
        return r;
    }

    const std::string output = ShownOutput(job);
    SampleRange range;
    try {
        range = RangeFor(o, image, r.notes, ShownInput(job));
    } catch (const UsageError& e) {
        r.errors = "histeq: cannot equalize " + ShownInput(job) + ": " + e.what() + "\n";
        return r;
    } catch (const SettingError& e) {
        r.errors =
            "histeq: cannot equalize " + ShownInput(job) + ": " + SettingMessage(e, o) + "\n";
        return r;
    }
    if (!codecs::FitFor(job.format, image).lost.empty()) {
        const std::string why = codecs::LossNote(job.format, image);
        if (o.strict) {
            r.errors = "histeq: cannot write " + output + ": " + why.substr(0, why.find(';')) +
                       " (--strict)\n";
            return r;
        }
        r.notes += "histeq: note: " + output + ": " + why + "\n";
    }

    std::int64_t ms = 0;
    std::vector<long long> micros;
    try {
        // Every run starts from the picture as loaded, restored into the same buffer so that
        // the timings are of warm memory.
        const ImageView view = image.View();
        const Params params = ParamsFor(o, view.width, view.height, view.channels);
        const std::size_t bytes = std::size_t(view.stride) * view.height;
        if (o.repeat > 1) w.loaded.assign(view.data, view.data + bytes);
        for (int run = 0; run < o.repeat; ++run) {
            if (run > 0) std::copy(w.loaded.begin(), w.loaded.end(), view.data);
            const auto start = std::chrono::steady_clock::now();
            Equalize(view, params, range);
            const auto stop = std::chrono::steady_clock::now();
            micros.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(stop - start).count());
            ms = std::chrono::duration_cast<std::chrono::milliseconds>(stop - start).count();
        }
    } catch (const SettingError& e) {
        r.errors =
            "histeq: cannot equalize " + ShownInput(job) + ": " + SettingMessage(e, o) + "\n";
        return r;
    } catch (const std::exception& e) {
        r.errors = "histeq: cannot equalize " + ShownInput(job) + ": " + e.what() + "\n";
        return r;
    }

    try {
        const codecs::WriteOptions options{o.pngLevel};
        for (const std::string& note : job.output == kStandard
                                           ? codecs::WriteStream(stdout, job.format, image, options)
                                           : codecs::WriteFile(job.output, image, options))
            r.notes += "histeq: note: " + output + ": " + note + "\n";
    } catch (const std::exception& e) {
        r.errors = "histeq: cannot write " + output + ": " + e.what() + "\n";
        return r;
    }

    r.written = true;
    r.line = ShownInput(job) + " -> " + output + ", " + std::to_string(image.width) + " x " +
             std::to_string(image.height) + ", " + std::to_string(ms) + " ms\n";
    if (o.repeat > 1) {
        char line[80];
        std::snprintf(line, sizeof line, "median %.3f ms over %d runs\n",
                      MedianMilliseconds(micros), o.repeat);
        r.line += line;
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

// Runs the jobs on `workers` threads, in the order of the jobs; true when every result was
// written.
bool RunAll(const std::vector<Job>& jobs, const Options& o, int workers) {
    Printer printer(jobs, o);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        Worker w;
        for (std::size_t i; (i = next++) < jobs.size();)
            printer.Done(i, Run(jobs[i], o, w, printer, i));
    };
    std::vector<std::jthread> threads;
    for (int t = 1; t < workers; ++t) threads.emplace_back(work);
    work();
    threads.clear();
    return printer.Finish();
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
        if (o.stream && std::any_of(jobs.begin(), jobs.end(), [](const Job& job) {
                return job.format != codecs::Format::kTiff;
            }))
            throw UsageError("--stream writes TIFF results: name them .tif or .tiff");
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%shisteq: %s\n", Synopsis().c_str(), e.what());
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
    codecs::SetAvailableMemoryForTesting(TestSetting("HISTEQ_TEST_MEMORY"));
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
