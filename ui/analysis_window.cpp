// Layout of the inspector, its following of the main window, and export of its plots.
#include "ui/analysis_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <vector>

#include "image/picture_loader.h"
#include "ui/frm_test.h"
#include "ui/level_plot.h"
#include "ui/messages.h"
#include "ui/tile_grid_overlay.h"
#include "ui/zoom_view.h"

namespace histeq::ui {
namespace {

// Indexed by a pixel's byte order in Format_BGR888 (blue, green, red), the same index Histograms
// uses for its separate arrays.
const QColor kChannelColours[3] = {QColor(40, 90, 220), QColor(30, 150, 60), QColor(210, 50, 40)};
// Series names and the CSV header are all Chinese; a channel is named after its name.
const char* const kChannelNames[3] = {"·蓝", "·绿", "·红"};
// The preview's channel modes, in the order of ChannelMode.
const char* const kModeTexts[] = {"三通道合并", "通道分开", "HSV明度", "CIELAB亮度"};
// The chooser's item index is cast to and from ChannelMode in the constructor and ParamsChanged,
// so both tables must list the same number of modes in the same order.
static_assert(std::size(kModeTexts) == std::size(kChannelModeNames));

// Colours of a plot's two series kinds: the unprocessed or unclipped one drawn as an area, the
// processed one as a line; per channel in the channel's colour.
QColor Background(bool separate, int channel) {
    // Per channel, the channel's own colour; combined, a neutral grey. The channel must be 0 to 2
    // when separate is true.
    return separate ? kChannelColours[channel] : QColor(110, 110, 110);
}
QColor Foreground(bool separate, int channel) {
    // darker(150) divides the brightness by 1.5, so a channel's line stays visible over its own
    // area. Combined, orange stands out against the grey area.
    return separate ? kChannelColours[channel].darker(150) : QColor(230, 110, 0);
}

// The buffer's pixels as an image, without a copy; valid while the buffer is unchanged.
QImage BufferImage(const Cimage& img) {
    // An empty buffer gives a null image, which Histograms turns into all-zero counts.
    if (img.Width() < 1 || img.Height() < 1) return {};
    // The stride is passed so that padded rows are stepped over correctly. The image points into
    // the buffer, so UpdatePictureHistogram uses it at once and skips it while the window is busy.
    return QImage(img.ImageData().data(), img.Width(), img.Height(), img.Stride(),
                  QImage::Format_BGR888);
}

// The one-line summary shown under the preview. A distribution outside 0 to 2 is shown as its
// number.
QString ParamsText(const Params& p) {
    static const char* const names[] = {"线性", "指数", "Rayleigh"};
    const QString distri = p.Distri >= 0 && p.Distri <= 2 ? QString::fromUtf8(names[p.Distri])
                                                          : QString::number(p.Distri);
    // An unsigned index lets the single comparison below bound the mode. The combined mode, or one
    // without a text, adds no suffix.
    const auto mode = static_cast<std::size_t>(p.Channels);
    return QStringLiteral("%1×%2  限制 %3  %4  α %5%6")
        .arg(p.TileX)
        .arg(p.TileY)
        .arg(DecimalText(p.CutLimit), distri, DecimalText(p.Alpha),
             p.Channels == ChannelMode::kCombined || mode >= std::size(kModeTexts)
                 ? QString()
                 : QStringLiteral("  ") + QString::fromUtf8(kModeTexts[mode]));
}

// Writes a file through a temporary one renamed into place, so a failure leaves any old file as
// it was; throws naming the file.
void SaveAtomically(const QString& path, const std::function<bool(QIODevice&)>& write) {
    // QSaveFile writes to a temporary file and renames it only in commit.
    QSaveFile file(path);
    // Short-circuiting means a failed open skips the write, and a failed write skips the commit.
    // An uncommitted QSaveFile discards its temporary file, so the old file survives.
    if (!file.open(QIODevice::WriteOnly) || !write(file) || !file.commit())
        throw Message(QStringLiteral("无法写入 %1：%2")
                          .arg(QDir::toNativeSeparators(path),
                               ChineseReason(file.errorString().toStdString())));
}

}  // namespace

// Counts each byte position of every pixel. Separate, there is one array per channel. Combined,
// all three channels are summed into one array, so its total is three times the pixel count.
// Example: pixels (10,20,30) and (10,10,10) give bin 10 = 4, bin 20 = 1, bin 30 = 1. A null image
// still yields the right number of zero arrays, so the series count matches the mode. Only the
// first 3×width bytes of a row are read, never its padding.
std::vector<std::array<double, 256>> Inspector::Histograms(const QImage& bgr, bool separate) {
    std::vector<std::array<double, 256>> out(separate ? 3 : 1);
    for (auto& h : out) h.fill(0);
    if (bgr.isNull()) return out;
    std::array<std::array<std::uint32_t, 256>, 3> counts{};
    for (int y = 0; y < bgr.height(); ++y) {
        const uchar* row = bgr.constScanLine(y);
        for (int x = 0; x < 3 * bgr.width(); x += 3)
            for (int c = 0; c < 3; ++c) ++counts[c][row[x + c]];
    }
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) out[separate ? c : 0][v] += counts[c][v];
    return out;
}

// A separate top-level window parented to the form, so findChild in FindInspector finds it and it
// is destroyed with the form. The parentless widgets are adopted when Arrange puts them into
// layouts. The grid is a child of the main window's picture area.
Inspector::Inspector(FrmTest& form)
    : QWidget(&form, Qt::Window),
      form_(form),
      pictureHistogram_(new LevelPlot(LevelPlot::Kind::Histogram)),
      tileHistogram_(new LevelPlot(LevelPlot::Kind::Histogram)),
      tileCurve_(new LevelPlot(LevelPlot::Kind::Curve)),
      plots_(new QWidget),
      view_(form.Pic),
      scaledView_(form.ScaledView()),
      grid_(new TileGridOverlay(form.Container->Client())),
      gridToggle_(new QCheckBox(QStringLiteral("显示分块网格"))),
      logToggle_(new QCheckBox(QStringLiteral("对数坐标"))),
      lockToggle_(new QCheckBox(QStringLiteral("锁定分块"))),
      modeChooser_(new QComboBox),
      exportCsv_(new QPushButton(QStringLiteral("导出CSV…"))),
      exportPng_(new QPushButton(QStringLiteral("导出PNG…"))),
      modeLabel_(new QLabel(QStringLiteral("颜色模式"))),
      previewTitle_(new QLabel(QStringLiteral("预览（原图，当前设置的CLAHE）"))),
      tileLabel_(new QLabel),
      previewLabel_(new QLabel),
      previewInfo_(new QLabel) {
    setWindowTitle(QStringLiteral("检查器"));
    // Closing only hides the window. ToggleInspector then reuses the same object, keeping its
    // chosen tile, mode and toggles.
    setAttribute(Qt::WA_DeleteOnClose, false);

    auto* plotsLayout = new QVBoxLayout(plots_);
    plotsLayout->setContentsMargins(0, 0, 0, 0);
    plotsLayout->addWidget(pictureHistogram_);
    plotsLayout->addWidget(tileLabel_);
    plotsLayout->addWidget(tileHistogram_);
    plotsLayout->addWidget(tileCurve_);

    previewLabel_->setAlignment(Qt::AlignCenter);
    // Ignored keeps the label's size set by the layout rather than by its pixmap. Without it, each
    // preview (requested at the label's size) could resize the label and change the next request.
    previewLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    previewInfo_->setWordWrap(true);
    tileLabel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Item index m equals the ChannelMode value m; the mode's name is kept as the item's data.
    for (std::size_t m = 0; m < std::size(kModeTexts); ++m)
        modeChooser_->addItem(QString::fromUtf8(kModeTexts[m]),
                              QString::fromLatin1(kChannelModeNames[m]));
    // Recorded before any connection, so ParamsChanged resynchronises the chooser only when the
    // window's separate setting really changes.
    windowSeparate_ = form_.CurrentParams().Channels == ChannelMode::kSeparate;
    // Set before currentIndexChanged is connected below, so construction requests no preview.
    modeChooser_->setCurrentIndex(static_cast<int>(form_.CurrentParams().Channels));
    modeLabel_->setBuddy(modeChooser_);
    // The wide layout is the default. ToggleInspector measures both layouts and may switch to the
    // stacked one before showing.
    Arrange(false);
    resize(980, 640);

    pictureHistogram_->setTitle(QStringLiteral("图像直方图：当前与原图"));
    tileHistogram_->setTitle(QStringLiteral("分块直方图：裁剪前与裁剪后"));
    tileCurve_->setTitle(QStringLiteral("映射曲线"));
    tileLabel_->setText(QStringLiteral("将鼠标移到图像上查看分块"));

    connect(gridToggle_, &QCheckBox::toggled, this, [this] { UpdateGrid(); });
    connect(logToggle_, &QCheckBox::toggled, this, [this](bool on) {
        pictureHistogram_->setLogScale(on);
        tileHistogram_->setLogScale(on);
    });
    connect(exportCsv_, &QPushButton::clicked, this, [this] {
        AskExport(QStringLiteral("导出CSV"), QStringLiteral("histograms.csv"),
                  QStringLiteral("CSV (*.csv)"), [this](const QString& path) { ExportCsv(path); });
    });
    connect(exportPng_, &QPushButton::clicked, this, [this] {
        AskExport(QStringLiteral("导出PNG"), QStringLiteral("plots.png"),
                  QStringLiteral("PNG (*.png)"), [this](const QString& path) { ExportPng(path); });
    });
    connect(&form_, &FrmTest::PictureChanged, this, &Inspector::PictureChanged);
    connect(&form_, &FrmTest::ParamsChanged, this, &Inspector::ParamsChanged);
    // Choosing a mode here changes only the preview's mode, never the window's parameters.
    connect(modeChooser_, &QComboBox::currentIndexChanged, this, &Inspector::ParamsChanged);
    // Previews are computed by the runner and arrive later through this signal; only PreviewReady
    // stores their tables.
    connect(&runner_, &PreviewRunner::ready, this, &Inspector::PreviewReady);
    // Keeps the window's status widget drawn above the grid.
    grid_->stackUnder(form_.Status());
    // With the grid as context, the connection ends when the grid is destroyed.
    connect(&form_, &FrmTest::ViewChanged, grid_,
            [this] { grid_->setPictureToViewport(form_.PictureToViewport()); });
    // Both views are watched for pointer moves. eventFilter always returns false, so the views
    // still receive every event.
    form_.Pic->installEventFilter(this);
    form_.ScaledView()->installEventFilter(this);
}

Inspector::~Inspector() = default;

// Wide: the plots beside the preview, the tools in one row. Stacked: one narrow column, the
// plots over the preview, the tools in two rows.
void Inspector::Arrange(bool stacked) {
    // A widget holds only one layout, so the old one must go before a new one is built. Deleting a
    // layout leaves its widgets as children of this window.
    delete layout();  // its widgets stay, to be laid out anew
    stacked_ = stacked;
    auto* layout = new QVBoxLayout(this);
    auto* toggles = new QHBoxLayout;
    for (QWidget* w : std::initializer_list<QWidget*>{gridToggle_, logToggle_, lockToggle_})
        toggles->addWidget(w);
    toggles->addStretch();
    // Wide, the export buttons follow the stretch in the toggle row, so they sit at its right end.
    // Stacked, they get a row of their own.
    auto* exports = stacked ? new QHBoxLayout : toggles;
    exports->addWidget(exportCsv_);
    exports->addWidget(exportPng_);
    layout->addLayout(toggles);
    if (stacked) {
        exports->addStretch();
        layout->addLayout(exports);
    }
    auto* modeRow = new QHBoxLayout;
    modeRow->addWidget(modeLabel_);
    modeRow->addWidget(modeChooser_);
    modeRow->addStretch();
    auto* previewColumn = new QVBoxLayout;
    previewColumn->addWidget(previewTitle_);
    previewColumn->addLayout(modeRow);
    // Stretch 1 gives the preview all the column's spare height.
    previewColumn->addWidget(previewLabel_, 1);
    previewColumn->addWidget(previewInfo_);
    if (stacked) {
        // The smaller minimum keeps the stacked minimumSizeHint, measured by ToggleInspector,
        // narrow.
        previewLabel_->setMinimumSize(240, 160);
        layout->addWidget(plots_, 3);
        layout->addLayout(previewColumn, 2);
    } else {
        previewLabel_->setMinimumSize(320, 240);
        auto* body = new QHBoxLayout;
        body->addWidget(plots_, 3);
        body->addLayout(previewColumn, 2);
        layout->addLayout(body, 1);
    }
}

// PictureChanged does nothing while the window is hidden, so showing it catches up on changes
// missed in the meantime.
void Inspector::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    PictureChanged();
}

void Inspector::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The grid is drawn over the main window's picture, so hiding the inspector clears it there.
    if (grid_) grid_->setGrid(std::nullopt);
}

void Inspector::PictureChanged() {
    if (!isVisible()) return;
    // The histograms are updated first; ParamsChanged then requests the preview.
    UpdatePictureHistogram();
    ParamsChanged();
}

void Inspector::ParamsChanged() {
    const Params windowParams = form_.CurrentParams();
    const bool windowSeparate = windowParams.Channels == ChannelMode::kSeparate;
    if (windowSeparate != windowSeparate_) {
        // Follows the window's check box, also while hidden; blocked so that the one change
        // asks for one preview.
        windowSeparate_ = windowSeparate;
        const QSignalBlocker blocker(modeChooser_);
        modeChooser_->setCurrentIndex(static_cast<int>(windowParams.Channels));
    }
    if (!isVisible()) return;
    const auto kept = form_.KeptPicture();
    Params p = windowParams;
    // The preview takes every parameter from the window except the mode, which comes from this
    // window's chooser.
    p.Channels = static_cast<ChannelMode>(modeChooser_->currentIndex());
    // With no kept picture, no preview is requested. The label's size is passed so the runner can
    // scale the shown image.
    if (kept) runner_.request(kept->image(), p, previewLabel_->size());
    // the picture histograms show the window's pictures, so they follow the window's mode
    if (windowSeparate != histogramsSeparate_) UpdatePictureHistogram();
}

void Inspector::UpdatePictureHistogram() {
    // While the window equalizes, its buffer is being rewritten; PictureChanged follows.
    if (form_.Busy()) return;
    const bool separate = form_.CurrentParams().Channels == ChannelMode::kSeparate;
    histogramsSeparate_ = separate;
    const auto kept = form_.KeptPicture();
    const auto current = Histograms(BufferImage(form_.Image()), separate);
    // Without a kept picture, the original series are all zero.
    const auto original = Histograms(kept ? kept->image() : QImage(), separate);
    std::vector<LevelPlot::Series> series;
    for (std::size_t k = 0; k < current.size(); ++k) {
        const QString suffix = separate ? QString::fromUtf8(kChannelNames[k]) : QString();
        // The order per channel is the original as an area, then the current one as a line.
        // ExportCsv writes its columns in this same order.
        series.push_back(
            {QStringLiteral("原图") + suffix, Background(separate, k), original[k], true});
        series.push_back(
            {QStringLiteral("当前") + suffix, Foreground(separate, k), current[k], false});
    }
    pictureHistogram_->setSeries(std::move(series));
}

void Inspector::PreviewReady(const PreviewRunner::Result& result) {
    // On error the previous preview, tables and plots stay; only the message replaces the info
    // text.
    if (!result.error.isEmpty()) {
        previewInfo_->setText(result.error);
        return;
    }
    preview_ = result.image;
    tables_ = result.tables;
    tablesParams_ = result.params;
    // scaled for the screen beside the engine, so a large picture costs nothing more here
    previewLabel_->setPixmap(QPixmap::fromImage(result.shown));
    previewInfo_->setText(QStringLiteral("%1   引擎用时 %2 ms")
                              .arg(ParamsText(result.params))
                              .arg(result.milliseconds, 0, 'f', 2));
    // The first result, with no tile chosen, picks the middle tile. Example: 8×8 tiles give column
    // 4, row 4, counted from zero.
    if (!tile_) tile_ = QPoint(result.params.TileX / 2, result.params.TileY / 2);
    // The tables may carry a new tile geometry, so the grid and the tile plots are redrawn.
    UpdateGrid();
    UpdateTilePlots();
    emit PreviewShown();
}

void Inspector::UpdateGrid() {
    if (!grid_) return;
    grid_->setPictureToViewport(form_.PictureToViewport());
    // The grid shows only when toggled on, with tables, and while visible. The highlight is set
    // either way.
    if (gridToggle_->isChecked() && tables_ && isVisible())
        grid_->setGrid(tables_->geometry);
    else
        grid_->setGrid(std::nullopt);
    grid_->setHighlight(tile_);
}

// Called for the tile under the pointer. It moves the highlight and redraws the tile plots.
void Inspector::InspectTile(QPoint columnRow) {
    tile_ = columnRow;
    if (grid_) grid_->setHighlight(tile_);
    UpdateTilePlots();
}

void Inspector::UpdateTilePlots() {
    if (!tables_ || !tile_) return;
    const Geometry& g = tables_->geometry;
    // A tile left over from a larger geometry (say (5,5) after 8×8 became 4×4) is dropped, and the
    // old plots stay until another tile is inspected.
    if (tile_->x() < 0 || tile_->y() < 0 || tile_->x() >= g.tilesX || tile_->y() >= g.tilesY) {
        tile_.reset();
        return;
    }
    // Tiles are numbered row by row. Example: column 2, row 1 with 4 tiles across gives 6.
    const std::int32_t tile = tile_->y() * g.tilesX + tile_->x();
    // More than one histogram per tile means separate channels, with k indexing kChannelNames and
    // the colours.
    const bool separate = g.histogramsPerTile > 1;
    std::vector<LevelPlot::Series> histogram, curve;
    for (int k = 0; k < tables_->geometry.histogramsPerTile; ++k) {
        const QString suffix = separate ? QString::fromUtf8(kChannelNames[k]) : QString();
        LevelPlot::Series counts{
            QStringLiteral("裁剪前") + suffix, Background(separate, k), {}, true};
        LevelPlot::Series clipped{
            QStringLiteral("裁剪后") + suffix, Foreground(separate, k), {}, false};
        LevelPlot::Series mapping{
            QStringLiteral("映射") + suffix, Foreground(separate, k), {}, false};
        for (int v = 0; v < 256; ++v) {
            counts.values[v] = tables_->Counts(tile, k)[v];
            clipped.values[v] = tables_->Clipped(tile, k)[v];
            mapping.values[v] = tables_->Mapping(tile, k)[v];
        }
        histogram.push_back(std::move(counts));
        histogram.push_back(std::move(clipped));
        curve.push_back(std::move(mapping));
    }
    tileHistogram_->setSeries(std::move(histogram));
    // The marker is drawn at the clip count that the clipped series were cut to.
    tileHistogram_->setMarker(g.clipCount, QStringLiteral("裁剪限 %1").arg(g.clipCount));
    tileCurve_->setSeries(std::move(curve));
    // Shown one-based, row before column.
    tileLabel_->setText(QStringLiteral("分块 第%1行 第%2列（%3×%4像素）")
                            .arg(tile_->y() + 1)
                            .arg(tile_->x() + 1)
                            .arg(g.tileWidth)
                            .arg(g.tileHeight));
}

// Only pointer moves count, and only while visible, unlocked, and with tables to look up.
bool Inspector::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == view_ || watched == scaledView_) && event->type() == QEvent::MouseMove &&
        isVisible() && !lockToggle_->isChecked() && tables_) {
        // the picture pixel under the pointer, as the view shows the picture at any zoom
        const auto* view = static_cast<QWidget*>(watched);
        // Both views are mapped into the picture area's coordinates, where PictureToViewport
        // applies. Its inverse then gives picture coordinates at any zoom.
        const QPointF inViewport =
            view->mapTo(form_.Container->Client(), static_cast<QMouseEvent*>(event)->position());
        const QPointF at = form_.PictureToViewport().inverted().map(inViewport);
        // floor rather than truncation: -0.5 becomes -1 and is rejected below, where truncation
        // would give 0 and a wrong tile.
        const QPoint pixel(static_cast<int>(std::floor(at.x())),
                           static_cast<int>(std::floor(at.y())));
        const Geometry& g = tables_->geometry;
        if (pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < g.width && pixel.y() < g.height) {
            const std::int32_t t = g.TileAt(pixel.x(), pixel.y());
            // The row-major index is split back into column and row. Example: 6 with 4 tiles
            // across gives (2,1).
            const QPoint tile(t % g.tilesX, t / g.tilesX);
            // Redrawn only when the pointer enters another tile.
            if (tile != tile_) InspectTile(tile);
        }
    }
    return false;
}

void Inspector::ExportCsv(const QString& path) const {
    // one row per level: every series of the three plots side by side
    const LevelPlot* plots[] = {pictureHistogram_, tileHistogram_, tileCurve_};
    // with a byte-order mark, by which spreadsheet programs know the text is UTF-8
    QString csv = QStringLiteral("\uFEFF灰度级");
    // The header starts with the level column, then each series name in plot order.
    for (const LevelPlot* plot : plots)
        for (const auto& s : plot->series()) csv += ',' + s.name;
    csv += '\n';
    for (int v = 0; v < 256; ++v) {
        csv += QString::number(v);
        for (const LevelPlot* plot : plots)
            for (const auto& s : plot->series()) csv += ',' + QString::number(s.values[v], 'g', 10);
        csv += '\n';
    }
    // QIODevice::write returns -1 on error, which makes the lambda return false, and
    // SaveAtomically then throws.
    SaveAtomically(path, [&](QIODevice& file) { return file.write(csv.toUtf8()) >= 0; });
}

void Inspector::ExportPng(const QString& path) {
    // The plots are grabbed as currently laid out, so the PNG's size follows the window's size.
    const QImage image = plots_->grab().toImage();
    SaveAtomically(path, [&](QIODevice& file) { return image.save(&file, "PNG"); });
}

void Inspector::AskExport(const QString& title, const QString& name, const QString& filter,
                          const std::function<void(const QString&)>& write) {
    const QString path = QFileDialog::getSaveFileName(this, title, name, filter);
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return;
    try {
        write(path);
    } catch (const std::exception& e) {
        // Failures, such as the Message thrown by SaveAtomically, are shown in a warning rather
        // than propagated.
        QMessageBox::warning(this, windowTitle(), ErrorText(e));
    }
}

Inspector* FindInspector(const FrmTest& form) {
    // Relies on the constructor making the inspector a child of the form.
    return form.findChild<Inspector*>();
}

QRect PlaceBeside(const QRect& main, const QSize& frame, const QRect& available,
                  const QRect& controls, const QSize& minimum) {
    constexpr int kGap = 8;
    // Clamps a rectangle into the available area. QRect's right and bottom are inclusive, hence
    // the +1. When the frame is larger than the area, the left and top edges win. Example: area
    // 0..1919, width 1000, x 1500 gives min(1500, 920) = 920.
    auto inside = [&](QPoint at, QSize size) {
        return QRect(QPoint(std::max(available.left(),
                                     std::min(at.x(), available.right() + 1 - size.width())),
                            std::max(available.top(),
                                     std::min(at.y(), available.bottom() + 1 - size.height()))),
                     size);
    };
    auto area = [](const QRect& a, const QRect& b) {
        const QRect both = a.intersected(b);
        // qint64, because 1000 times the area of a large rectangle (3000×1000 gives 3×10⁹) would
        // overflow int.
        return both.isEmpty() ? qint64{0} : qint64{both.width()} * both.height();
    };
    // Covering a control costs far more than covering the picture.
    auto cost = [&](const QRect& r) { return 1000 * area(r, controls) + area(r, main); };

    // right, left, below, above, each moved inside the screen
    std::vector<QRect> places = {inside({main.right() + 1 + kGap, main.top()}, frame),
                                 inside({main.left() - kGap - frame.width(), main.top()}, frame),
                                 inside({main.left(), main.bottom() + 1 + kGap}, frame),
                                 inside({main.left(), main.top() - kGap - frame.height()}, frame)};
    // The first side that covers neither the window nor its controls wins, tried in the order
    // right, left, below, above.
    for (const QRect& r : places)
        if (cost(r) == 0) return r;
    // No side has room: the screen's corners (overlaps of intervals are least at the ends), and
    // the window made lower to end above the controls, over the picture only.
    const QSize lower(frame.width(), std::max(minimum.height(), controls.top() - available.top()));
    for (const QSize& size : {frame, lower})
        for (const QPoint& corner : {available.topRight(), available.topLeft(),
                                     available.bottomRight(), available.bottomLeft()})
            places.push_back(inside(corner, size));
    // The cheapest candidate wins. On ties, min_element keeps the earliest, so a side beats a
    // corner and the full size beats the lowered one.
    return *std::min_element(places.begin(), places.end(),
                             [&](const QRect& a, const QRect& b) { return cost(a) < cost(b); });
}

InspectorPlace PlaceInspector(const QRect& main, const QSize& wide, const QSize& stacked,
                              const QRect& available, const QRect& controls, const QSize& minimum) {
    constexpr int kGap = 8;
    // larger than this, a single column only spreads its plots thinner
    constexpr int kStackedWidth = 520, kStackedHeight = 1100;
    const QRect besideWide = PlaceBeside(main, wide, available, controls, minimum);
    // A wide window that overlaps nothing of the main window is used as it is.
    if (!besideWide.intersects(main)) return {besideWide, false};
    const int right = available.right() - main.right() - kGap,
              left = main.left() - available.left() - kGap;
    // The wider free strip beside the main window, less the gap.
    const int room = std::max(right, left);
    // The stacked layout is used only when its minimum fits in that strip and in the area's
    // height.
    if (room >= stacked.width() && available.height() >= stacked.height()) {
        // The width is capped by the strip. Example: room 700 and stacked width 400 give min(700,
        // 520) = 520.
        const int width = std::min(room, std::max(kStackedWidth, stacked.width()));
        const int height = std::min(available.height(), std::max(kStackedHeight, stacked.height()));
        // The stacked window goes on the roomier side, preferring the right on a tie.
        const int x = right >= left ? main.right() + 1 + kGap : main.left() - kGap - width;
        // level with the window's middle, inside the available area
        const int y = std::clamp(main.center().y() - height / 2, available.top(),
                                 available.bottom() + 1 - height);
        return {QRect(x, y, width, height), true};
    }
    // With no room for the stacked layout, the wide placement is kept even though it overlaps.
    return {besideWide, false};
}

void ToggleInspector(FrmTest& form) {
    Inspector* inspector = FindInspector(form);
    // Placement happens only on creation; later toggles keep the window wherever it was left.
    if (!inspector) {
        inspector = new Inspector(form);
        if (const QScreen* screen = form.screen()) {
            // Before it is shown, the inspector's frame is taken to be as thick as the window's.
            const QRect available = screen->availableGeometry();
            // Sizes passed to the placement include a frame, estimated from the form's own frame.
            // Only client sizes are used for resize.
            const QSize frameExtra = form.frameGeometry().size() - form.size();
            const QSize size = inspector->size().boundedTo(available.size() - frameExtra);
            // The controls are the part of the form below its picture container, in screen
            // coordinates.
            const QRect controls(form.mapToGlobal(QPoint(0, form.Container->geometry().bottom())),
                                 form.mapToGlobal(QPoint(form.width(), form.height())));
            // The wide layout's minimum must be measured before Arrange(true) replaces that
            // layout.
            const QSize minimum = inspector->minimumSizeHint();
            inspector->Arrange(true);
            const QSize stacked = inspector->minimumSizeHint();
            const InspectorPlace place =
                PlaceInspector(form.frameGeometry(), size + frameExtra, stacked + frameExtra,
                               available, controls, minimum + frameExtra);
            inspector->Arrange(place.stacked);
            // Without a screen, the default size and position are kept.
            inspector->resize(place.frame.size() - frameExtra);
            inspector->move(place.frame.topLeft());
        }
    }
    // Showing triggers showEvent, which fills in the plots and requests a preview.
    inspector->setVisible(!inspector->isVisible());
    if (inspector->isVisible()) inspector->raise();
}

void AttachInspector(FrmTest& form) {
    auto toggle = [&form] { ToggleInspector(form); };
    auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+I")), &form);
    shortcut->setContext(Qt::ApplicationShortcut);
    QObject::connect(shortcut, &QShortcut::activated, &form, toggle);
    // The action's text is chosen from the inspector's visibility at the moment this callback
    // builds the menu.
    form.ExtendViewMenu([&form, toggle](QMenu& menu) {
        const Inspector* inspector = FindInspector(form);
        menu.addAction(inspector && inspector->isVisible() ? QStringLiteral("关闭检查器")
                                                           : QStringLiteral("打开检查器"),
                       QKeySequence(QStringLiteral("Ctrl+I")), &form, toggle);
    });
}

}  // namespace histeq::ui
