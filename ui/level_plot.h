// A plot over the 256 grey levels: histograms (counts, linear or logarithmic) or mapping curves
// (output level against input level), with an optional horizontal marker line.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <array>
#include <optional>
#include <vector>

namespace histeq::ui {

class LevelPlot : public QWidget {
    Q_OBJECT
  public:
    enum class Kind { Histogram, Curve };

    struct Series {
        QString name;
        QColor color;
        std::array<double, 256> values{};
        bool filled = false;  // drawn as a translucent area under the line
    };

    explicit LevelPlot(Kind kind, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSeries(std::vector<Series> series);
    void setLogScale(bool on);
    // A horizontal line at y (in the plot's units), e.g. the clip limit; nullopt removes it.
    void setMarker(std::optional<double> y, const QString& label = {});

    const std::vector<Series>& series() const { return series_; }
    bool logScale() const { return log_; }

    QSize sizeHint() const override { return {360, 200}; }
    QSize minimumSizeHint() const override { return {200, 120}; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double top() const;
    double scaled(double v) const;

    Kind kind_;
    QString title_;
    std::vector<Series> series_;
    bool log_ = false;
    std::optional<double> marker_;
    QString markerLabel_;
};

}  // namespace histeq::ui
