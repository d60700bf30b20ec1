// The inspector on Qt's offscreen platform: it follows the main window's settings and picture,
// its figures match counts and tables computed here, and nothing it does reaches the window's
// buffer, view or title.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "engine/histeq.h"
#include "platform/screen.h"
#include "support/ui_fixtures.h"
#include "ui/analysis_window.h"
#include "ui/frm_test.h"
#include "ui/level_plot.h"
#include "ui/messages.h"
#include "ui/tile_grid_overlay.h"
#include "ui/zoom_view.h"

using namespace histeq;
using histeq::testing::MakePictureFile;
using histeq::testing::Pixels;
using histeq::testing::WindowState;
using histeq::ui::FrmTest;
using histeq::ui::Inspector;
using histeq::ui::LevelPlot;

namespace {

// Counts of every byte of an image, pooled or per channel, as the inspector should plot them.
std::vector<std::array<double, 256>> Count(const QImage& image, bool separate) {
    std::vector<std::array<double, 256>> out(separate ? 3 : 1);
    for (auto& h : out) h.fill(0);
    const std::vector<std::uint8_t> bytes = Pixels(image);
    for (std::size_t i = 0; i < bytes.size(); ++i) out[separate ? i % 3 : 0][bytes[i]] += 1;
    return out;
}

const LevelPlot::Series* Find(const LevelPlot* plot, const QString& name) {
    for (const auto& s : plot->series())
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace

class InspectorTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FrmTest> w;
    Inspector* inspector = nullptr;
    QTemporaryDir dir;

    // Waits until the preview of the newest settings has arrived.
    bool Settle() {
        return QTest::qWaitFor([&] { return !inspector->PreviewPending(); }, 10000) &&
               !inspector->Preview().isNull();
    }

  private slots:
    void initTestCase() { platform::SetTwipsPerPixel(15, 15); }

    void init() {
        w = std::make_unique<FrmTest>();
        w->show();
        QApplication::setActiveWindow(w.get());
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        ui::AttachInspector(*w);
        QTest::keyClick(w.get(), Qt::Key_I, Qt::ControlModifier);
        inspector = ui::FindInspector(*w);
        QVERIFY(inspector);
        QVERIFY(inspector->isVisible());
        QVERIFY(Settle());
    }

    void cleanup() { w.reset(); }

    void ctrlIClosesAndReopens() {
        QTest::keyClick(w.get(), Qt::Key_I, Qt::ControlModifier);
        QVERIFY(!inspector->isVisible());
        QVERIFY(!inspector->Grid()->isVisible());
        QTest::keyClick(w.get(), Qt::Key_I, Qt::ControlModifier);
        QVERIFY(inspector->isVisible());
    }

    void pictureHistogramsMatchCounts() {
        for (bool separate : {false, true}) {
            w->ChkSep->setChecked(separate);
            w->CmdCLAHE->click();
            QVERIFY(Settle());
            const auto original = Count(w->KeptPicture()->image(), separate);
            const QImage buffer(w->Image().ImageData().data(), w->Image().Width(),
                                w->Image().Height(), w->Image().Stride(), QImage::Format_BGR888);
            const auto current = Count(buffer, separate);
            const QStringList suffixes =
                separate ? QStringList{"·蓝", "·绿", "·红"} : QStringList{""};
            for (int k = 0; k < suffixes.size(); ++k) {
                const auto* o = Find(inspector->PictureHistogram(), "原图" + suffixes[k]);
                const auto* c = Find(inspector->PictureHistogram(), "当前" + suffixes[k]);
                QVERIFY(o && c);
                QCOMPARE(o->values, original[k]);
                QCOMPARE(c->values, current[k]);
            }
            QVERIFY(original != current);  // the command changed the buffer
        }
    }

    void previewNeverTouchesTheWindow() {
        const WindowState before(*w);
        for (int limit = 1; limit <= 60; ++limit) {
            w->Limit->setValue(limit);
            if (limit % 10 == 0) w->TileX->setValue(limit / 5);
            QCoreApplication::processEvents();
        }
        w->CmdDistri->setCurrentIndex(2);
        QVERIFY(Settle());
        // the controls moved, nothing else of the window did
        WindowState after(*w);
        after.controls = before.controls;
        QVERIFY(after == before);
        // and the preview is the engine's result for the newest settings, from the kept picture
        Cimage img;
        img.LoadPictureFromStdPicture(w->KeptPicture().get());
        const Params p = w->CurrentParams();
        QCOMPARE(p.CutLimit, 0.06);
        img.AdaptHistEqualize(p.TileX, p.TileY, p.CutLimit, p.Channels == ChannelMode::kSeparate,
                              p.Distri, p.Alpha);
        QVERIFY(Pixels(inspector->Preview()) == histeq::testing::Pixels(img));
    }

    // Previews are written into the memory of earlier ones only once nothing holds those: each
    // preview kept while the slider steps on stays the engine's result for its settings; the
    // screen gets it fitted into the preview's place.
    void previewsHeldElsewhereStay() {
        std::vector<std::pair<QImage, Params>> held;
        for (int limit = 20; limit < 26; ++limit) {
            w->Limit->setValue(limit);
            QVERIFY(Settle());
            held.emplace_back(inspector->Preview(), w->CurrentParams());
        }
        for (const auto& [preview, p] : held) {
            Cimage img;
            img.LoadPictureFromStdPicture(w->KeptPicture().get());
            img.AdaptHistEqualize(p.TileX, p.TileY, p.CutLimit,
                                  p.Channels == ChannelMode::kSeparate, p.Distri, p.Alpha);
            QVERIFY2(Pixels(preview) == histeq::testing::Pixels(img),
                     qPrintable(QString::number(p.CutLimit)));
        }
        const QLabel* shown = nullptr;
        for (const QLabel* label : inspector->findChildren<QLabel*>())
            if (!label->pixmap().isNull()) shown = label;
        QVERIFY(shown);
        QCOMPARE(shown->pixmap().size(),
                 inspector->Preview().size().scaled(shown->size(), Qt::KeepAspectRatio));
    }

    // A histogram scales to its data: with the clip limit far above it the counts still reach
    // up the plot and no clip line is drawn; a limit within the data's range is drawn.
    void plotScalesToItsData() {
        LevelPlot plot(LevelPlot::Kind::Histogram);
        plot.resize(400, 200);
        LevelPlot::Series s{QString(), QColor(0, 0, 255), {}, false};
        for (int v = 0; v < 256; ++v) s.values[v] = 50 + 50 * (v % 2);  // up to 100
        plot.setSeries({s});
        auto count = [&](auto&& is) {
            const QImage image = plot.grab().toImage();
            int n = 0, highest = image.height();
            for (int y = 30; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (is(image.pixelColor(x, y))) {
                        ++n;
                        highest = std::min(highest, y);
                    }
            return std::pair(n, highest);
        };
        auto red = [](QColor c) { return c.red() > 200 && c.green() < 90 && c.blue() < 90; };
        auto blue = [](QColor c) { return c.blue() > 200 && c.red() < 90 && c.green() < 90; };
        plot.setMarker(10000, QStringLiteral("裁剪限 10000"));
        QCOMPARE(count(red).first, 0);
        QVERIFY2(count(blue).second < 70, qPrintable(QString::number(count(blue).second)));
        plot.setMarker(75, QStringLiteral("裁剪限 75"));
        QVERIFY(count(red).first > 50);
    }

    // The chooser sets the preview's mode alone: the preview becomes the engine's result in that
    // mode on the kept picture, while the window's picture, controls and results stay its own.
    void modeChooserSetsThePreviewOnly() {
        QComboBox* chooser = inspector->ModeChooser();
        QCOMPARE(chooser->count(), int(std::size(kChannelModeNames)));
        QCOMPARE(chooser->currentIndex(), int(ChannelMode::kCombined));
        const std::vector<std::uint8_t> combined = Pixels(inspector->Preview());
        const WindowState before(*w);
        const QImage kept = w->KeptPicture()->image().convertToFormat(QImage::Format_BGR888);
        for (const ChannelMode mode : {ChannelMode::kValue, ChannelMode::kLightness}) {
            chooser->setCurrentIndex(int(mode));
            QVERIFY(Settle());
            Params p = w->CurrentParams();
            QCOMPARE(p.Channels, ChannelMode::kCombined);
            p.Channels = mode;
            QImage expected = kept.copy();
            Equalize(ImageView{expected.bits(), expected.bytesPerLine(), expected.width(),
                               expected.height(), 3, 8, ChannelOrder::kBgr},
                     p);
            QVERIFY(Pixels(inspector->Preview()) == Pixels(expected));
            QVERIFY(Pixels(inspector->Preview()) != combined);
            QVERIFY(WindowState(*w) == before);
        }
        // the window's command still equalizes in the window's mode
        w->CmdCLAHE->click();
        QVERIFY(Settle());
        Cimage img;
        img.LoadPictureFromStdPicture(w->KeptPicture().get());
        const Params p = w->CurrentParams();
        img.AdaptHistEqualize(p.TileX, p.TileY, p.CutLimit, false, p.Distri, p.Alpha);
        QVERIFY(histeq::testing::Pixels(w->Image()) == histeq::testing::Pixels(img));
        QCOMPARE(chooser->currentIndex(), int(ChannelMode::kLightness));
    }

    // The chooser follows the window's check box when that changes, also while it is closed.
    void modeChooserFollowsTheCheckBox() {
        QComboBox* chooser = inspector->ModeChooser();
        chooser->setCurrentIndex(int(ChannelMode::kValue));
        w->ChkSep->setChecked(true);
        QCOMPARE(chooser->currentIndex(), int(ChannelMode::kSeparate));
        QVERIFY(Settle());
        QCOMPARE(inspector->Preview().isNull(), false);
        QTest::keyClick(w.get(), Qt::Key_I, Qt::ControlModifier);
        QVERIFY(!inspector->isVisible());
        w->ChkSep->setChecked(false);
        QTest::keyClick(w.get(), Qt::Key_I, Qt::ControlModifier);
        QCOMPARE(chooser->currentIndex(), int(ChannelMode::kCombined));
        QVERIFY(Settle());
        Cimage img;
        img.LoadPictureFromStdPicture(w->KeptPicture().get());
        const Params p = w->CurrentParams();
        img.AdaptHistEqualize(p.TileX, p.TileY, p.CutLimit, false, p.Distri, p.Alpha);
        QVERIFY(Pixels(inspector->Preview()) == histeq::testing::Pixels(img));
    }

    void gridOverlayLeavesSurfaceAndBuffer() {
        const WindowState before(*w);
        const QImage shownBefore = w->Container->Client()->grab().toImage();
        inspector->GridToggle()->setChecked(true);
        QVERIFY(inspector->Grid()->isVisible());
        const QImage shown = w->Container->Client()->grab().toImage();
        QVERIFY(shown != shownBefore);  // the grid is drawn over the view
        QVERIFY(WindowState(*w) == before);
        inspector->GridToggle()->setChecked(false);
        QVERIFY(!inspector->Grid()->isVisible());
    }

    void tileUnderTheMouse_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("separate");
        QTest::addRow("main path") << 256 << 192 << false;
        QTest::addRow("border extension, per channel") << 203 << 151 << true;
    }
    void tileUnderTheMouse() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, separate);
        w->OpenPictureFile(MakePictureFile(dir, "tiles.png", width, height));
        w->ChkSep->setChecked(separate);
        QVERIFY(Settle());
        const Params p = w->CurrentParams();
        const QImage kept = w->KeptPicture()->image();
        TileCounts sum(width, height, 3, p);
        CountRegion(sum, ConstImageView{kept.constBits(), kept.bytesPerLine(), width, height, 3}, 0,
                    0);
        const Tables t = MakeTables(std::move(sum), true);
        // a pixel near the bottom-right corner: its tile counts the margins in
        const QPoint pixel(width - 3, height - 2);
        const QPoint tile((pixel.x() + t.geometry.marginLeft) / t.geometry.tileWidth,
                          (pixel.y() + t.geometry.marginTop) / t.geometry.tileHeight);
        QMouseEvent move(QEvent::MouseMove, QPointF(pixel), w->Pic->mapToGlobal(QPointF(pixel)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w->Pic, &move);
        QCOMPARE(inspector->InspectedTile(), std::optional<QPoint>(tile));

        const int perTile = 256 * t.geometry.histogramsPerTile;
        const std::size_t base = static_cast<std::size_t>(tile.y() * p.TileX + tile.x()) * perTile;
        const auto* counts = Find(inspector->TileHistogram(), separate ? "裁剪前·绿" : "裁剪前");
        const auto* mapping = Find(inspector->TileCurve(), separate ? "映射·绿" : "映射");
        QVERIFY(counts && mapping);
        const std::size_t green = separate ? 256 : 0;
        for (int v = 0; v < 256; ++v) {
            QCOMPARE(counts->values[v], double(t.counts[base + green + v]));
            QCOMPARE(mapping->values[v], double(t.mappings[base + green + v]));
        }
    }

    // The tile follows the pointer hovering over the view, through the window as the mouse moves
    // it, with no button held.
    void hoverFollowsTheTile() {
        w->OpenPictureFile(MakePictureFile(dir, "hover.png", 400, 300));
        QVERIFY(Settle());
        const Geometry g = ComputeGeometry(400, 300, 3, w->CurrentParams());
        for (const QPoint pixel : {QPoint(10, 10), QPoint(390, 290), QPoint(200, 20)}) {
            QTest::mouseMove(w->Pic, pixel);
            const QPoint tile((pixel.x() + g.marginLeft) / g.tileWidth,
                              (pixel.y() + g.marginTop) / g.tileHeight);
            QTRY_COMPARE(inspector->InspectedTile(), std::optional<QPoint>(tile));
        }
    }

    // Every pixel of a row and of a column of a picture whose border extension shifts the grid
    // both ways: the tile under the pointer is the one the engine counts that pixel in.
    void hoverAlongARowAndAColumn() {
        w->OpenPictureFile(MakePictureFile(dir, "shifted.png", 203, 151));
        QVERIFY(Settle());
        const Geometry g = ComputeGeometry(203, 151, 3, w->CurrentParams());
        QVERIFY(g.marginLeft > 0 && g.marginTop > 0);
        std::vector<QPoint> pixels;
        for (int x = 0; x < g.width; ++x) pixels.emplace_back(x, g.height / 2);
        for (int y = 0; y < g.height; ++y) pixels.emplace_back(g.width / 2, y);
        for (const QPoint pixel : pixels) {
            testing::Hover(*w, testing::ShownAt(*w, QPointF(pixel) + QPointF(0.5, 0.5)));
            const std::int32_t t = g.TileAt(pixel.x(), pixel.y());
            const QPoint expected(t % g.tilesX, t / g.tilesX);
            QVERIFY2(inspector->InspectedTile() == std::optional<QPoint>(expected),
                     qPrintable(QStringLiteral("pixel %1,%2").arg(pixel.x()).arg(pixel.y())));
        }
    }

    // At every zoom and position the grid lies where the view draws the tile borders, and the
    // tile inspected is the one the view shows under the pointer, with its own plots.
    void gridAndHoverFollowTheZoom() {
        constexpr int kWidth = 1501, kHeight = 1003;  // mirrored margins on every side
        w->OpenPictureFile(MakePictureFile(dir, "zoomed.png", kWidth, kHeight));
        inspector->GridToggle()->setChecked(true);
        QVERIFY(Settle());
        const Params p = w->CurrentParams();
        const QImage kept = w->KeptPicture()->image();
        TileCounts sum(kWidth, kHeight, 3, p);
        CountRegion(sum, ConstImageView{kept.constBits(), kept.bytesPerLine(), kWidth, kHeight, 3},
                    0, 0);
        const Tables t = MakeTables(std::move(sum), true);
        const Geometry& g = t.geometry;
        QVERIFY(g.marginLeft > 0 && g.marginTop > 0);
        QWidget* viewport = w->Container->Client();

        auto check = [&](const QString& what) {
            const QString grid =
                testing::GridMismatch(*w, *inspector->Grid(), g, inspector->InspectedTile()->y());
            QVERIFY2(grid.isEmpty(), qPrintable(what + ": " + grid));
            // the tile under the pointer at a few points of the picture in sight
            const QRectF shown =
                QRectF(testing::ShownAt(*w, {0, 0}), testing::ShownAt(*w, QPointF(kWidth, kHeight)))
                    .intersected(QRectF(viewport->rect()));
            for (const QPointF f : {QPointF(0.2, 0.3), QPointF(0.5, 0.5), QPointF(0.9, 0.8)}) {
                const QPointF inViewport(shown.left() + f.x() * shown.width(),
                                         shown.top() + f.y() * shown.height());
                testing::Hover(*w, inViewport);
                const QPointF pixel = testing::PictureAt(*w, inViewport);
                const QPoint tile = testing::TileOf(g, pixel);
                QVERIFY2(
                    inspector->InspectedTile() == std::optional<QPoint>(tile),
                    qPrintable(what + QStringLiteral(" at %1,%2").arg(pixel.x()).arg(pixel.y())));
                const auto* counts = Find(inspector->TileHistogram(), "裁剪前");
                QVERIFY(counts);
                const std::size_t base = std::size_t(tile.y() * g.tilesX + tile.x()) * 256;
                for (int v = 0; v < 256; ++v)
                    QCOMPARE(counts->values[v], double(t.counts[base + v]));
            }
        };

        w->ZoomToFit();
        QVERIFY(w->ZoomFactor() < 1);
        check(QStringLiteral("fitted"));
        w->ZoomAbout(1.25, QPointF(300, 200));
        check(QStringLiteral("one step up"));
        w->ZoomAbout(3, QPointF(700, 100));  // stops at 100 % on the way
        QCOMPARE(w->ZoomFactor(), 1.0);
        w->ZoomAbout(3, QPointF(700, 100));
        QCOMPARE(w->ZoomFactor(), 3.0);
        check(QStringLiteral("above 100 %"));
        w->ScaledView()->SetOrigin(w->ScaledView()->Origin() + QPointF(57, 33));
        check(QStringLiteral("above 100 %, dragged"));
        w->ZoomActual();
        check(QStringLiteral("100 %"));
        w->Pic_MouseDown(1, 0, 500, 300);
        w->Pic_MouseMove(1, 0, 430, 250);
        check(QStringLiteral("100 %, dragged"));
        w->ZoomAbout(1 / 1.25, QPointF(100, 400));
        check(QStringLiteral("one step down from 100 %"));
    }

    // Tiles outside the grid, on either side, are not inspected (nothing is read for them).
    void tileOutsideTheGrid_data() {
        QTest::addColumn<QPoint>("tile");
        QTest::newRow("left") << QPoint(-1, 0);
        QTest::newRow("above") << QPoint(0, -1);
        QTest::newRow("right") << QPoint(8, 0);
        QTest::newRow("below") << QPoint(0, 8);
        QTest::newRow("far negative") << QPoint(-100000, -3);
    }
    void tileOutsideTheGrid() {
        QFETCH(QPoint, tile);
        inspector->InspectTile(QPoint(1, 1));
        const auto before = inspector->TileHistogram()->series();
        inspector->InspectTile(tile);
        QCOMPARE(inspector->InspectedTile(), std::nullopt);
        QCOMPARE(inspector->TileHistogram()->series().size(), before.size());
    }

    // Beside the main window where the screen has room, else where it covers the least of it,
    // and of its controls none if it can.
    void placedBesideTheWindow_data() {
        QTest::addColumn<QRect>("main");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("expected");
        const QSize frame(980, 670);
        const QRect wide(0, 0, 2560, 1440), tall(0, 0, 2000, 1440);
        QTest::newRow("right") << QRect(100, 100, 1110, 690) << wide
                               << QRect(QPoint(1218, 100), frame);
        QTest::newRow("left") << QRect(1300, 100, 1110, 690) << wide
                              << QRect(QPoint(312, 100), frame);
        QTest::newRow("below") << QRect(700, 20, 1110, 690) << tall
                               << QRect(QPoint(700, 718), frame);
        QTest::newRow("above, pushed inside")
            << QRect(900, 740, 1110, 690) << tall << QRect(QPoint(900, 62), frame);
        // 1280 x 800 with the window centred: no side has room; lowered to end above the
        // controls, in the top-right corner
        QTest::newRow("small screen")
            << QRect(85, 56, 1110, 690) << QRect(0, 0, 1280, 800) << QRect(300, 0, 980, 616);
    }
    void placedBesideTheWindow() {
        QFETCH(QRect, main);
        QFETCH(QRect, screen);
        QFETCH(QRect, expected);
        // the controls: the window's lowest 130 pixels
        const QRect controls(main.left(), main.bottom() - 129, main.width(), 130);
        const QRect at = ui::PlaceBeside(main, QSize(980, 670), screen, controls, QSize(500, 400));
        QCOMPARE(at, expected);
        QVERIFY(screen.contains(at));
        if (expected.height() < 670) QVERIFY(!at.intersects(controls));
    }

    // Where no side has room for the wide inspector, a tall and narrow one (plots stacked) goes
    // beside the window if a side has room for it, covering nothing; only where neither fits
    // does it go over the picture, never over the controls.
    void placedStackedBesideTheWindow_data() {
        QTest::addColumn<QRect>("main");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("expected");
        QTest::addColumn<bool>("stacked");
        // frames of 1110 x 690 centred on the screen
        QTest::newRow("1920 x 1080") << QRect(405, 195, 1110, 690) << QRect(0, 0, 1920, 1080)
                                     << QRect(1523, 0, 397, 1080) << true;
        QTest::newRow("2560 x 1440") << QRect(725, 375, 1110, 690) << QRect(0, 0, 2560, 1440)
                                     << QRect(1843, 169, 520, 1100) << true;
        QTest::newRow("more room on the left")
            << QRect(800, 195, 1110, 690) << QRect(0, 0, 1920, 1080) << QRect(272, 0, 520, 1080)
            << true;
        QTest::newRow("wide fits beside") << QRect(100, 100, 1110, 690) << QRect(0, 0, 2560, 1440)
                                          << QRect(1218, 100, 980, 670) << false;
        QTest::newRow("1280 x 800") << QRect(85, 56, 1110, 690) << QRect(0, 0, 1280, 800)
                                    << QRect(300, 0, 980, 616) << false;
        QTest::newRow("too low for the column")
            << QRect(405, 5, 1110, 690) << QRect(0, 0, 1920, 700) << QRect(940, 0, 980, 565)
            << false;
    }
    void placedStackedBesideTheWindow() {
        QFETCH(QRect, main);
        QFETCH(QRect, screen);
        QFETCH(QRect, expected);
        QFETCH(bool, stacked);
        const QRect controls(main.left(), main.bottom() - 129, main.width(), 130);
        const ui::InspectorPlace at = ui::PlaceInspector(main, QSize(980, 670), QSize(300, 760),
                                                         screen, controls, QSize(500, 400));
        QCOMPARE(at.frame, expected);
        QCOMPARE(at.stacked, stacked);
        QVERIFY(screen.contains(at.frame));
        QVERIFY(!at.frame.intersects(controls));
        if (stacked) QVERIFY(!at.frame.intersects(main));
    }

    // Stacked, the inspector is narrow enough for the 400 pixels beside the window on a screen
    // 1920 wide and low enough for one 1080 high; its plots and preview all stay.
    void stackedIsTallAndNarrow() {
        inspector->Arrange(true);
        QVERIFY(inspector->Stacked());
        const QSize minimum = inspector->minimumSizeHint();
        QVERIFY2(minimum.width() <= 380 && minimum.height() <= 1000,
                 qPrintable(QStringLiteral("%1 x %2").arg(minimum.width()).arg(minimum.height())));
        inspector->resize(380, 1000);
        QCoreApplication::processEvents();
        for (const QWidget* plot : std::initializer_list<const QWidget*>{
                 inspector->PictureHistogram(), inspector->TileHistogram(), inspector->TileCurve()})
            QVERIFY(plot->isVisible() && plot->width() >= 300 && plot->height() >= 120);
        // one column: each plot below the one before, the preview below them all
        QVERIFY(inspector->TileHistogram()->y() > inspector->PictureHistogram()->y());
        QVERIFY(inspector->TileCurve()->y() > inspector->TileHistogram()->y());
        inspector->Arrange(false);
        QVERIFY(!inspector->Stacked());
    }

    void openedInsideTheScreen() {
        const QRect available = w->screen()->availableGeometry();
        QVERIFY2(available.contains(inspector->geometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(inspector->x())
                                .arg(inspector->y())
                                .arg(inspector->width())
                                .arg(inspector->height())));
    }

    void followsANewlyOpenedPicture() {
        const QString path = MakePictureFile(dir, "new.png", 120, 90, 99);
        w->OpenPictureFile(path);
        QVERIFY(Settle());
        QCOMPARE(inspector->Preview().size(), QSize(120, 90));
        const auto* o = Find(inspector->PictureHistogram(), "原图");
        QVERIFY(o);
        QCOMPARE(o->values, Count(QImage(path), false)[0]);
    }

    // A failed export says why in Chinese, naming the file.
    void exportFailureIsChinese() {
        const QString path = dir.filePath("missing/dir/x.csv");
        try {
            inspector->ExportCsv(path);
            QFAIL("the export did not fail");
        } catch (const std::exception& e) {
            const QString text = ui::ErrorText(e);
            QVERIFY2(text.startsWith("无法写入 " + QDir::toNativeSeparators(path) + "：") &&
                         text.contains("不存在"),
                     qPrintable(text));
        }
    }

    // The CSV starts with UTF-8's byte-order mark (for spreadsheet programs) and a header all in
    // Chinese, per channel too; one row per level.
    void exportsCsvAndPng() {
        inspector->InspectTile(QPoint(2, 3));
        const QString csv = dir.filePath("plots.csv"), png = dir.filePath("plots.png");
        for (const bool separate : {false, true}) {
            w->ChkSep->setChecked(separate);
            QVERIFY(Settle());
            inspector->InspectTile(QPoint(2, 3));
            inspector->ExportCsv(csv);
            QFile file(csv);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
            const QStringList lines =
                QString::fromUtf8(bytes.mid(3)).split('\n', Qt::SkipEmptyParts);
            QCOMPARE(lines.size(), 257);
            QVERIFY2(lines[0].startsWith(separate ? "灰度级,原图·蓝,当前·蓝,原图·绿"
                                                  : "灰度级,原图,当前,裁剪前,裁剪后,映射"),
                     qPrintable(lines[0]));
            QVERIFY2(!lines[0].contains(QRegularExpression("[A-Za-z]")), qPrintable(lines[0]));
            QCOMPARE(lines[0].count(','), separate ? 15 : 5);
            QCOMPARE(lines[1].count(','), lines[0].count(','));
        }
        inspector->ExportPng(png);
        QVERIFY(!QImage(png).isNull());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 inspector->ExportCsv(dir.filePath("missing/dir/x.csv")));
    }
};

QTEST_MAIN(InspectorTest)
#include "ui_analysis_window_test.moc"
