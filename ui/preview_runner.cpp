// The preview's equalization on a worker thread, on its own buffer: the window's buffer, view
// and title are never touched.
#include "ui/preview_runner.h"

#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <cstring>

#include "image/cimage.h"
#include "ui/messages.h"

namespace histeq::ui {
namespace {

PreviewRunner::Result Equalize(const QImage& source, const Params& p) {
    PreviewRunner::Result result;
    result.params = p;
    Cimage img;
    if (source.isNull() || !img.CreateNewImage(source.width(), source.height())) {
        result.error = QStringLiteral("没有图像");
        return result;
    }
    const QImage bgr = source.convertToFormat(QImage::Format_BGR888);
    for (int y = 0; y < bgr.height(); ++y)
        std::memcpy(img.ImageData().data() + static_cast<std::size_t>(y) * img.Stride(),
                    bgr.constScanLine(y), static_cast<std::size_t>(bgr.width()) * 3);
    try {
        // counted once: the kept tables serve the plots and the interpolation alike; the buffer
        // is blue-green-red, which the lightness mode weighs per primary
        const ImageView view{img.ImageData().data(), img.Stride(), img.Width(), img.Height(), 3, 8,
                             ChannelOrder::kBgr};
        const auto t0 = std::chrono::steady_clock::now();
        TileCounts counts(view.width, view.height, view.channels, p, view.depth, view.order);
        CountRegion(counts, view, 0, 0);
        result.tables = MakeTables(std::move(counts), true);
        InterpolateRegion(*result.tables, view, 0, 0);
        result.milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
    } catch (const std::exception& e) {
        result.error = ErrorText(e);
        return result;
    }
    result.image = QImage(img.ImageData().data(), img.Width(), img.Height(), img.Stride(),
                          QImage::Format_BGR888)
                       .copy();
    return result;
}

}  // namespace

PreviewRunner::PreviewRunner(QObject* parent) : QObject(parent) {
    connect(&watcher_, &QFutureWatcher<Result>::finished, this, &PreviewRunner::finished);
}

PreviewRunner::~PreviewRunner() {
    watcher_.waitForFinished();
}

void PreviewRunner::request(const QImage& source, const Params& p) {
    Job job{source, p, ++generation_};
    if (running_)
        waiting_ = std::move(job);
    else
        start(std::move(job));
}

void PreviewRunner::start(Job job) {
    running_ = true;
    runningGeneration_ = job.generation;
    watcher_.setFuture(QtConcurrent::run(
        [source = std::move(job.source), p = job.params] { return Equalize(source, p); }));
}

void PreviewRunner::finished() {
    running_ = false;
    const quint64 done = runningGeneration_;
    const Result result = watcher_.result();
    if (waiting_) {
        Job next = std::move(*waiting_);
        waiting_.reset();
        start(std::move(next));
    }
    if (done == generation_) emit ready(result);  // a newer request makes this one stale
}

}  // namespace histeq::ui
