// Runs equalizations of a picture off the user-interface thread for a live preview, with the
// per-tile tables of the same run: one run at a time, the newest request waiting, and results of
// superseded requests dropped.
#pragma once

#include <QFutureWatcher>
#include <QImage>
#include <QObject>
#include <optional>

#include "engine/histeq.h"

namespace histeq::ui {

class PreviewRunner : public QObject {
    Q_OBJECT
  public:
    struct Result {
        QImage image;  // Format_BGR888
        double milliseconds = 0;
        std::optional<Tables> tables;  // of the source, by the same parameters
        Params params;
        QString error;  // set when the engine refused the parameters
    };

    explicit PreviewRunner(QObject* parent = nullptr);
    ~PreviewRunner() override;

    // Asks for CLAHE of source (any format; converted to 24-bit colour) with p. A request made
    // while a run is going replaces any request still waiting.
    void request(const QImage& source, const Params& p);
    bool busy() const { return running_; }

  signals:
    void ready(const histeq::ui::PreviewRunner::Result& result);

  private:
    struct Job {
        QImage source;
        Params params;
        quint64 generation;
    };
    void start(Job job);
    void finished();

    QFutureWatcher<Result> watcher_;
    std::optional<Job> waiting_;
    bool running_ = false;
    quint64 generation_ = 0;  // of the newest request
    quint64 runningGeneration_ = 0;
};

}  // namespace histeq::ui
