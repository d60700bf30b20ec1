// Runs equalizations of a picture off the user-interface thread for a live preview, with the
// per-tile tables of the same run: one run at a time, the newest request waiting, and results of
// superseded requests dropped.
#pragma once

#include <QFutureWatcher>
#include <QImage>
#include <QObject>
#include <memory>
#include <optional>
#include <vector>

#include "engine/histeq.h"

namespace histeq::ui {

class PreviewRunner : public QObject {
    Q_OBJECT
  public:
    struct Result {
        QImage image;  // Format_BGR888, the source's size
        QImage shown;  // image fitted into the display size asked for, smoothly, for the screen
        double milliseconds = 0;
        // of the source, by the same parameters; shared, as they may take megabytes
        std::shared_ptr<const Tables> tables;
        Params params;
        QString error;  // set when the engine refused the parameters
    };

    explicit PreviewRunner(QObject* parent = nullptr);
    ~PreviewRunner() override;

    // Asks for CLAHE of source (any format; converted to 24-bit colour) with p, and for the
    // result fitted into display (nothing when empty). A request made while a run is going
    // replaces any request still waiting.
    void request(const QImage& source, const Params& p, QSize display = {});
    bool busy() const { return running_; }

  signals:
    void ready(const histeq::ui::PreviewRunner::Result& result);

  private:
    struct Job {
        QImage source;
        Params params;
        QSize display;
        quint64 generation;
    };
    void start(Job job);
    void finished();
    QImage TakeFreeResult(QSize size);

    static constexpr std::size_t kKeptResults = 3;
    std::vector<QImage> results_;  // recent results, written into again once nothing holds them

    QFutureWatcher<Result> watcher_;
    std::optional<Job> waiting_;
    bool running_ = false;
    quint64 generation_ = 0;  // of the newest request
    quint64 runningGeneration_ = 0;
};

}  // namespace histeq::ui
