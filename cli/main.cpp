// histeq: equalizes picture files, or the built-in photograph, with the window's engine and
// defaults, for scripts, batches and checking results.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli/options.h"
#include "engine/histeq.h"
#include "image/cimage.h"
#include "image/picture_loader.h"
#include "image/picture_writer.h"

namespace histeq::cli {
namespace {

struct Job {
    QString input;  // empty: the built-in photograph
    QString output;
};

QString FromArg(const std::string& arg) {
    return QFile::decodeName(QByteArray::fromStdString(arg));
}

void Print(std::FILE* stream, const QString& line) {
    std::fputs(QFile::encodeName(line + '\n').constData(), stream);
    std::fflush(stream);
}

// "dir/name.ext" as "dir/", "name" and ".ext"; a leading dot belongs to the name.
struct PathParts {
    QString dir, stem, ext;
};

PathParts Split(const QString& path) {
    const qsizetype slash = path.lastIndexOf('/');
    const QString name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf('.');
    if (dot <= 0) return {path.left(slash + 1), name, {}};
    return {path.left(slash + 1), name.left(dot), name.mid(dot)};
}

// Keeps the input's extension when it is one we write, and falls back to PNG, lossless.
QString WritableExtension(const QString& ext) {
    return IsWritablePictureName(QStringLiteral("x") + ext) ? ext : QStringLiteral(".png");
}

QString ShownInput(const Job& job) {
    return job.input.isEmpty() ? QStringLiteral("built-in photograph") : job.input;
}

// Identity of a file for the clash checks: symbolic links and "./" do not hide a clash.
QString FileKey(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.canonicalFilePath() : QDir::cleanPath(info.absoluteFilePath());
}

// Pairs inputs with result names and refuses results that would overwrite an input or each
// other, before anything is read or written.
std::vector<Job> PlanJobs(const Options& o) {
    std::vector<Job> jobs;
    for (const std::string& in : o.inputs) jobs.push_back({FromArg(in), {}});
    if (jobs.empty()) jobs.push_back({});
    const QString outDir = QDir::cleanPath(FromArg(o.outDir));
    for (Job& job : jobs) {
        const PathParts parts =
            Split(job.input.isEmpty() ? QString::fromLatin1(kBuiltinPictureName) : job.input);
        if (!o.output.empty())
            job.output = FromArg(o.output);
        else if (!o.outDir.empty())
            job.output = QDir(outDir).filePath(parts.stem + WritableExtension(parts.ext));
        else  // beside the input; the built-in photograph's name has no folder
            job.output = parts.dir + parts.stem + '-' + QString::fromStdString(o.method) +
                         WritableExtension(parts.ext);
    }
    if (!IsWritablePictureName(jobs[0].output))
        throw UsageError("unknown picture type of '" + o.output +
                         "': use .png, .bmp, .jpg, .jpeg or .ppm");

    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const QString out = FileKey(jobs[i].output);
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            if (!jobs[j].input.isEmpty() && FileKey(jobs[j].input) == out)
                throw UsageError(QStringLiteral("the result %1 would overwrite the input %2")
                                     .arg(jobs[i].output, jobs[j].input)
                                     .toStdString());
            if (j < i && FileKey(jobs[j].output) == out)
                throw UsageError(QStringLiteral("%1 and %2 would both be written to %3")
                                     .arg(ShownInput(jobs[j]), ShownInput(jobs[i]), jobs[i].output)
                                     .toStdString());
        }
    }
    return jobs;
}

// libpng writes its errors straight to standard error, beside the tool's own line for the same
// failure; they are silenced while a picture is decoded.
class StderrSilenced {
  public:
    StderrSilenced() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~StderrSilenced() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    StderrSilenced(const StderrSilenced&) = delete;
    StderrSilenced& operator=(const StderrSilenced&) = delete;

  private:
    int saved_ = -1;
};

double MedianMilliseconds(std::vector<long long> micros) {
    std::sort(micros.begin(), micros.end());
    const std::size_t n = micros.size();
    const double median =
        n % 2 ? static_cast<double>(micros[n / 2]) : (micros[n / 2 - 1] + micros[n / 2]) / 2.0;
    return median / 1000.0;
}

// Reads, equalizes and writes one picture; false, with one line on standard error, on failure.
bool Run(const Job& job, const Options& o) {
    Cimage img;
    try {
        std::unique_ptr<QtPicture> picture;
        {
            const StderrSilenced silenced;
            picture = job.input.isEmpty() ? LoadBuiltinPicture() : LoadPicture(job.input);
        }
        if (!img.LoadPictureFromStdPicture(picture.get()))
            throw PictureError(QStringLiteral("cannot read %1: no memory for its %2 x %3 pixels")
                                   .arg(ShownInput(job))
                                   .arg(picture->image().width())
                                   .arg(picture->image().height())
                                   .toStdString());
    } catch (const std::exception& e) {
        Print(stderr, QStringLiteral("histeq: ") + QString::fromStdString(e.what()));
        return false;
    }

    const Params& p = o.params;
    std::int32_t ms = 0;
    std::vector<long long> micros;
    try {
        // Every run starts from the picture as loaded, restored into the same buffer so that
        // the timings are of warm memory.
        const std::span<std::uint8_t> data = img.ImageData();
        std::vector<std::uint8_t> loaded;
        if (o.repeat > 1) loaded.assign(data.begin(), data.end());
        for (int run = 0; run < o.repeat; ++run) {
            if (run > 0) std::copy(loaded.begin(), loaded.end(), data.begin());
            const auto start = std::chrono::steady_clock::now();
            ms = img.AdaptHistEqualize(p.TileX, p.TileY, p.CutLimit, p.Channels, p.Distri, p.Alpha);
            const auto stop = std::chrono::steady_clock::now();
            micros.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(stop - start).count());
        }
    } catch (const std::exception& e) {
        Print(stderr, QStringLiteral("histeq: cannot equalize %1: %2")
                          .arg(ShownInput(job), QString::fromStdString(e.what())));
        return false;
    }

    try {
        SavePicture(img, job.output);
    } catch (const std::exception& e) {
        Print(stderr, QStringLiteral("histeq: ") + QString::fromStdString(e.what()));
        return false;
    }

    if (!o.quiet) {
        Print(stdout, QStringLiteral("%1 -> %2, %3 x %4, %5 ms")
                          .arg(ShownInput(job), job.output)
                          .arg(img.Width())
                          .arg(img.Height())
                          .arg(ms));
        if (o.repeat > 1)
            Print(stdout, QStringLiteral("median %1 ms over %2 runs")
                              .arg(MedianMilliseconds(micros), 0, 'f', 3)
                              .arg(o.repeat));
    }
    return true;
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
            std::puts("histeq " HISTEQ_VERSION);
            return 0;
        }
        jobs = PlanJobs(o);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "histeq: %s\n%sTry 'histeq --help' for more information.\n", e.what(),
                     Synopsis().c_str());
        return 2;
    }

    if (!o.outDir.empty() && !QDir().mkpath(FromArg(o.outDir))) {
        Print(stderr, QStringLiteral("histeq: cannot create the folder %1").arg(FromArg(o.outDir)));
        return 1;
    }
    if (o.threads > 0) SetThreadCount(o.threads);
    bool allWritten = true;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs.size() > 1 && !o.quiet)
            Print(
                stderr,
                QStringLiteral("[%1/%2] %3").arg(i + 1).arg(jobs.size()).arg(ShownInput(jobs[i])));
        allWritten = Run(jobs[i], o) && allWritten;
    }
    return allWritten ? 0 : 1;
}

}  // namespace
}  // namespace histeq::cli

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The image readers' own warnings (libpng, libjpeg) would repeat, less clearly, the one
    // line the tool prints for each failure.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::fputs(QFile::encodeName("histeq: " + text + '\n').constData(), stderr);
    });
    QCoreApplication app(argc, argv);  // image format plugins (JPEG) are found through it
    return histeq::cli::Main(args);
}
