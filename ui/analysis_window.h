// The inspector: a second window that shows what the equalization does with the main window's
// current settings: picture histograms, the tile grid over the view, the tile under the mouse
// with its histogram before and after clipping and its mapping curve, and a live preview.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

#include "engine/histeq.h"
#include "ui/preview_runner.h"
#include "ui/tile_grid_overlay.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace histeq::ui {

class FrmTest;
class LevelPlot;

class Inspector : public QWidget {
    Q_OBJECT
  public:
    explicit Inspector(FrmTest& form);
    ~Inspector() override;

    // The histogram of every pixel byte of an image, pooled over the three channels (one
    // histogram) or per channel (blue, green, red).
    static std::vector<std::array<double, 256>> Histograms(const QImage& bgr, bool separate);

    LevelPlot* PictureHistogram() const { return pictureHistogram_; }
    LevelPlot* TileHistogram() const { return tileHistogram_; }
    LevelPlot* TileCurve() const { return tileCurve_; }
    TileGridOverlay* Grid() const { return grid_; }
    QCheckBox* GridToggle() const { return gridToggle_; }
    QCheckBox* LogToggle() const { return logToggle_; }
    // The preview's channel mode, one entry per ChannelMode in order; it starts at, and follows
    // changes of, the window's combined or separate setting, and never changes the window.
    QComboBox* ModeChooser() const { return modeChooser_; }
    // The newest preview shown (Format_BGR888), and the tile (column, row) inspected.
    const QImage& Preview() const { return preview_; }
    std::optional<QPoint> InspectedTile() const { return tile_; }
    // Inspects the tile (column, row) of the padded grid, as if the mouse were over it.
    void InspectTile(QPoint columnRow);
    // True while a preview is being computed or waits to be.
    bool PreviewPending() const { return runner_.busy(); }

    // Lays the inspector out wide (the plots beside the preview) or stacked in one narrow
    // column (the plots over the preview), for a place beside the window.
    void Arrange(bool stacked);
    bool Stacked() const { return stacked_; }

    // Writes every plotted series as CSV, or the plots as a PNG; throws std::runtime_error
    // naming the file when it cannot be written.
    void ExportCsv(const QString& path) const;
    void ExportPng(const QString& path);

  signals:
    // A new preview, with its tables and plots, is on screen.
    void PreviewShown();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void PictureChanged();
    void ParamsChanged();
    void PreviewReady(const PreviewRunner::Result& result);
    void UpdatePictureHistogram();
    void UpdateTilePlots();
    void UpdateGrid();
    // Asks for a file name and writes it with write, reporting a failure in a message box.
    void AskExport(const QString& title, const QString& name, const QString& filter,
                   const std::function<void(const QString&)>& write);

    FrmTest& form_;
    PreviewRunner runner_;
    LevelPlot* pictureHistogram_;
    LevelPlot* tileHistogram_;
    LevelPlot* tileCurve_;
    QWidget* plots_;
    // The views and the overlay over them belong to the main window, which may be gone first
    // while both windows are torn down.
    QPointer<QWidget> view_, scaledView_;
    QPointer<TileGridOverlay> grid_;
    QCheckBox* gridToggle_;
    QCheckBox* logToggle_;
    QCheckBox* lockToggle_;
    QComboBox* modeChooser_;
    QPushButton* exportCsv_;
    QPushButton* exportPng_;
    QLabel* modeLabel_;
    QLabel* previewTitle_;
    QLabel* tileLabel_;
    QLabel* previewLabel_;
    QLabel* previewInfo_;
    QImage preview_;
    std::shared_ptr<const Tables> tables_;  // of the unprocessed picture, current settings
    Params tablesParams_;
    bool histogramsSeparate_ = false;  // the channel mode the picture histograms were made for
    bool windowSeparate_ = false;      // the window's setting the mode chooser last followed
    bool stacked_ = false;
    std::optional<QPoint> tile_;
};

// Gives the main window its inspector: Ctrl+I and a right-click menu on the view open and close
// it. The inspector is made on first use and lives as long as the window.
void AttachInspector(FrmTest& form);
// Opens the inspector (beside the window where the screen has room) or closes it.
void ToggleInspector(FrmTest& form);
Inspector* FindInspector(const FrmTest& form);

// Where a window whose frame has the given size goes beside the main window's frame: right of
// it, else left, below or above, the first place that fits on the available area. Where none
// does, the place that covers the least of the main window, above all of its controls (a
// rectangle within it), the window made lower (not below minimum) if that keeps them clear.
QRect PlaceBeside(const QRect& main, const QSize& frame, const QRect& available,
                  const QRect& controls, const QSize& minimum);

// Where the inspector goes, and whether stacked: wide beside the main window where a side has
// room for it (PlaceBeside); else stacked, tall (up to the available height) and level with the
// window's middle, beside the window on the side with more room, if that has room for the
// stacked minimum; else wide where PlaceBeside puts it over the picture. Sizes are of frames;
// `wide` and `minimum` the wide inspector's size and minimum, `stacked` the stacked one's minimum.
struct InspectorPlace {
    QRect frame;
    bool stacked = false;
    bool operator==(const InspectorPlace&) const = default;
};
InspectorPlace PlaceInspector(const QRect& main, const QSize& wide, const QSize& stacked,
                              const QRect& available, const QRect& controls, const QSize& minimum);

}  // namespace histeq::ui
