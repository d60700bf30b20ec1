// The preview's equalization on a worker thread, on its own buffer: the window's buffer, view
// and title are never touched. Everything that grows with the picture (the copy the engine works
// on, the scaling for the screen) happens there; the interface thread gets a picture of the
// display's size and shared tables.
#include "ui/preview_runner.h"

#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <cstring>

#include "ui/messages.h"

namespace histeq::ui {
namespace {

// The picture fitted into box: sampled down to about twice the size first, so the smoothing
// costs what the shown size does, not what the picture's does.
QImage Fitted(const QImage& image, QSize box) {
    if (box.isEmpty() || image.isNull()) return {};
    const QSize size = image.size().scaled(box, Qt::KeepAspectRatio).expandedTo({1, 1});
    QImage step = image;
    if (image.width() > 4 * size.width() && image.height() > 4 * size.height())
        step = image.scaled(size * 2, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    return step.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// out: a result no longer in use, of the source's size, or a null image.
PreviewRunner::Result Equalize(const QImage& source, const Params& p, QSize display, QImage out) {
    PreviewRunner::Result result;
    result.params = p;
    // a picture already in the buffer's byte order is read where it is
    const QImage bgr = source.convertToFormat(QImage::Format_BGR888);
    if (out.size() != bgr.size() || out.format() != QImage::Format_BGR888)
        out = QImage(bgr.size(), QImage::Format_BGR888);
    if (bgr.isNull() || out.isNull()) {
        result.error = bgr.isNull() ? QStringLiteral("没有图像")
                                    : QStringLiteral("内存不足，无法预览这幅图像。");
        return result;
    }
    // rows of both are 4-byte aligned: one block
    std::memcpy(out.bits(), bgr.constBits(), static_cast<std::size_t>(bgr.sizeInBytes()));
    try {
        // counted once: the kept tables serve the plots and the interpolation alike; the pixels
        // are blue-green-red, which the lightness mode weighs per primary
        const ImageView view{out.bits(), out.bytesPerLine(), out.width(), out.height(), 3,
                             8,          ChannelOrder::kBgr};
        const auto t0 = std::chrono::steady_clock::now();
        TileCounts counts(view.width, view.height, view.channels, p, view.depth, view.order);
        CountRegion(counts, ConstImageView(view), 0, 0);
        auto tables = std::make_shared<Tables>(MakeTables(std::move(counts), true));
        InterpolateRegion(*tables, view, 0, 0);
        result.milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        result.tables = std::move(tables);
    } catch (const std::exception& e) {
        result.error = ErrorText(e);
        return result;
    }
    result.shown = Fitted(out, display);
    result.image = std::move(out);
    return result;
}

}  // namespace

PreviewRunner::PreviewRunner(QObject* parent) : QObject(parent) {
    connect(&watcher_, &QFutureWatcher<Result>::finished, this, &PreviewRunner::finished);
}

PreviewRunner::~PreviewRunner() {
    watcher_.waitForFinished();
}

void PreviewRunner::request(const QImage& source, const Params& p, QSize display) {
    Job job{source, p, display, ++generation_};
    if (running_)
        waiting_ = std::move(job);
    else
        start(std::move(job));
}

// Writing into a result that nothing holds any more saves faulting in fresh pages of the
// picture's size for every run, which costs more than the equalization on large pictures.
QImage PreviewRunner::TakeFreeResult(QSize size) {
    for (auto it = results_.begin(); it != results_.end(); ++it)
        if (it->size() == size && it->isDetached()) {
            QImage free = std::move(*it);
            results_.erase(it);
            return free;
        }
    return {};
}

void PreviewRunner::start(Job job) {
    running_ = true;
    runningGeneration_ = job.generation;
    QImage out = TakeFreeResult(job.source.size());
    watcher_.setFuture(QtConcurrent::run(
        [source = std::move(job.source), p = job.params, display = job.display,
         out = std::move(out)]() mutable { return Equalize(source, p, display, std::move(out)); }));
}

void PreviewRunner::finished() {
    running_ = false;
    const quint64 done = runningGeneration_;
    const Result result = watcher_.result();
    if (!result.image.isNull()) {
        // the one shown, the one shown before and one to write into are enough
        results_.push_back(result.image);
        if (results_.size() > kKeptResults) results_.erase(results_.begin());
    }
    if (waiting_) {
        Job next = std::move(*waiting_);
        waiting_.reset();
        start(std::move(next));
    }
    if (done == generation_) emit ready(result);  // a newer request makes this one stale
}

}  // namespace histeq::ui
