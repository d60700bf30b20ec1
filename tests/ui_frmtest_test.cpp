// The demonstration window on Qt's offscreen platform: layout at 15 twips per pixel, start state,
// the equalization commands against the engine run directly, value labels, open and restore
// through a stand-in dialog, panning, the extras (drop, save, undo, zoom, before and after), and
// the window's behaviour around long work: actions held back until it ends, nothing half done
// when it fails, nothing done after close.
#include <QApplication>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QImageReader>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <memory>
#include <tuple>

#include "image/picture_loader.h"
#include "platform/gdi.h"
#include "platform/screen.h"
#include "support/bad_pictures.h"
#include "support/images.h"
#include "support/ui_fixtures.h"
#include "ui/api.h"
#include "ui/frm_test.h"
#include "ui/zoom_view.h"

using namespace histeq;
using histeq::testing::MakePictureFile;
using histeq::testing::Pixels;
using histeq::testing::WindowState;
using histeq::ui::DecimalText;
using histeq::ui::FrmTest;

namespace {

#define COMPARE_PIXELS(expected, actual, width)                                           \
    do {                                                                                  \
        const std::string difference = testing::FirstDifference(expected, actual, width); \
        QVERIFY2(difference.empty(), difference.c_str());                                 \
    } while (false)

// What the engine makes of a picture with the given parameters, run the given number of times.
std::vector<std::uint8_t> Equalized(const QtPicture& picture, const Params& p, int runs) {
    Cimage img;
    img.LoadPictureFromStdPicture(&picture);
    for (int i = 0; i < runs; ++i)
        img.AdaptHistEqualize(p.TileX, p.TileY, p.CutLimit, p.Channels == ChannelMode::kSeparate,
                              p.Distri, p.Alpha);
    return testing::Pixels(img);
}

// The texts of the labels beside TileX, TileY, Limit and Alpha.
QStringList ValueLabels(const FrmTest& w) {
    return {w.LblInfo(1).Caption(), w.LblInfo(2).Caption(), w.LblInfo(4).Caption(),
            w.LblInfo(7).Caption()};
}

// Stand-in dialogs: the open dialog answers with a set path and records how it was asked.
struct DialogDouble {
    QString answer, saveAnswer;
    QString filter, title, initDir;
    int opened = 0;
    QStringList errors;
    ui::API::Dialogs previous;

    DialogDouble() {
        previous = ui::API::ReplaceDialogs(
            {[this](QWidget*, const QString& f, const QString& t, const QString& d) {
                 ++opened;
                 filter = f;
                 title = t;
                 initDir = d;
                 return answer;
             },
             [this](QWidget*, const QString&, const QString&, const QString&) {
                 return saveAnswer;
             },
             [this](QWidget*, const QString&, const QString& text) { errors << text; }});
    }
    ~DialogDouble() { ui::API::ReplaceDialogs(previous); }
};

}  // namespace

class FrmTestTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FrmTest> w;
    std::unique_ptr<DialogDouble> dialogs;
    QTemporaryDir dir;

    void Open(const QString& path) {
        dialogs->answer = path;
        w->CmdOpen->click();
        QVERIFY2(dialogs->errors.isEmpty(), qPrintable(dialogs->errors.join('\n')));
    }

  private slots:
    void initTestCase() {
        platform::SetTwipsPerPixel(15, 15);
        QVERIFY(dir.isValid());
    }

    void init() {
        dialogs = std::make_unique<DialogDouble>();
        w = std::make_unique<FrmTest>();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }

    void cleanup() {
        w.reset();
        dialogs.reset();
    }

    void layout_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("twips");  // left, top, width, height; labels size to their text
        QTest::addColumn<QString>("caption");
        const auto row = [](const char* name, int l, int t, int wd, int h, const char* caption) {
            QTest::newRow(name) << QString::fromLatin1(name) << QRect(l, t, wd, h)
                                << QString::fromUtf8(caption);
        };
        row("Container", 120, 120, 16305, 7695, "");
        row("CmdOpen", 240, 7920, 1935, 375, "选择图像");
        row("CmdReset", 2160, 7920, 1815, 375, "恢复图像");
        row("CmdCLAHE", 240, 8280, 3735, 375, "限制对比度自适应直方图均衡化（CLAHE)");
        row("CmdAHE", 240, 8640, 3735, 375, "自适应直方图均衡化（AHE)");
        row("CmdCLHE", 240, 9000, 3735, 375, "限制对比直方图均衡化（CLHE)");
        row("CmdHE", 240, 9360, 3735, 375, "直方图均衡化（HE)");
        row("Picture1", 4080, 7920, 11655, 1935, "");
        row("PicS", 0, 8280, 600, 720, "");
        row("LblInfo(0)", 0, 120, 720, 180, "水平网格");
        row("TileX", 840, 0, 4215, 375, "");
        row("LblInfo(1)", 5160, 120, 90, 180, "8");
        row("LblInfo(3)", 5760, 120, 720, 180, "垂直网格");
        row("TileY", 6720, 0, 3975, 375, "");
        row("LblInfo(2)", 10800, 120, 90, 180, "8");
        row("LblInfo(5)", 0, 720, 720, 180, "裁剪限幅");
        row("Limit", 840, 600, 4215, 375, "");
        row("LblInfo(4)", 5160, 720, 360, 180, "0.01");
        row("LblInfo(6)", 5760, 720, 1080, 180, "均衡分布方式");
        row("CmdDistri", 7440, 720, 3255, 300, "线性");
        row("ChkSep", 120, 1440, 1575, 375, "通道分开计算");
        row("LblInfo(8)", 5880, 1440, 450, 180, "ALPHA");
        row("Alpha", 6720, 1320, 3975, 375, "");
        row("LblInfo(7)", 10920, 1440, 270, 180, "0.4");
    }

    void layout() {
        QFETCH(QString, name);
        QFETCH(QRect, twips);
        QFETCH(QString, caption);
        const QWidget* control = w->findChild<QWidget*>(name);
        QVERIFY(control);
        const QRect pixels(twips.x() / 15, twips.y() / 15, twips.width() / 15, twips.height() / 15);
        QCOMPARE(control->pos(), pixels.topLeft());
        if (const auto* label = qobject_cast<const QLabel*>(control)) {
            QCOMPARE(label->text(), caption);
            const QFontMetrics metrics(label->font());
            QCOMPARE(label->size(), QSize(metrics.horizontalAdvance(caption), metrics.height()));
            // Chinese characters take the 12 pixels the layout allows them.
            if (caption.front().unicode() > 0x2e80) QCOMPARE(label->width(), pixels.width());
            QCOMPARE(label->focusPolicy(), Qt::NoFocus);
        } else {
            QCOMPARE(control->size(), pixels.size());
        }
        if (const auto* button = qobject_cast<const QAbstractButton*>(control))
            QCOMPARE(button->text(), caption);
        if (const auto* combo = qobject_cast<const QComboBox*>(control))
            QCOMPARE(combo->currentText(), caption);
        // Parameter controls sit on the panel, the view in the viewport, the rest on the window.
        const QWidget* holder = control->parentWidget();
        if (name.startsWith("LblInfo") || name.startsWith("Tile") || name == "Limit" ||
            name == "Alpha" || name == "CmdDistri" || name == "ChkSep")
            QCOMPARE(holder, w->Picture1->Client());
        else
            QCOMPARE(holder, w.get());
    }

    void windowAndNesting() {
        QCOMPARE(w->windowTitle(), QStringLiteral("直方图均衡"));
        QCOMPARE(w->size(), QSize(1104, 654));
        QVERIFY(!w->windowIcon().isNull());
        // Centred, up to the frame that window systems may add or shift the window by.
        const QPoint offCentre =
            w->frameGeometry().center() - w->screen()->availableGeometry().center();
        QVERIFY2(offCentre.manhattanLength() <= 4, qPrintable(QString::number(offCentre.x())));
        QVERIFY(!w->PicS->isVisible());
        QCOMPARE(w->Pic->parentWidget(), w->Container->Client());
        QCOMPARE(w->Container->Client()->geometry(), w->Container->contentsRect());
        QCOMPARE(w->Container->ScaleWidth(), 1087.0f - 2 * w->Container->frameWidth());
        // Slider ranges and steps: arrows and track move by 1.
        const std::vector<std::tuple<ui::HScrollBar*, int, int>> sliders = {
            {w->TileX, 1, 50}, {w->TileY, 1, 50}, {w->Limit, 1, 1000}, {w->Alpha, 1, 100}};
        for (const auto& [slider, min, max] : sliders) {
            QCOMPARE(slider->minimum(), min);
            QCOMPARE(slider->maximum(), max);
            const int before = slider->Value();
            slider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
            QCOMPARE(slider->Value(), before + 1);
            slider->triggerAction(QAbstractSlider::SliderPageStepSub);
            QCOMPARE(slider->Value(), before);
        }
    }

    void tabOrder() {
        const QStringList expected = {"CmdOpen", "CmdCLAHE",  "TileX", "TileY",
                                      "Limit",   "CmdDistri", "Alpha", "ChkSep",
                                      "CmdAHE",  "CmdCLHE",   "CmdHE", "CmdReset"};
        QStringList order;
        QWidget* current = w->CmdOpen;
        do {
            QWidget* named = current;
            while (named && named->objectName().isEmpty()) named = named->parentWidget();
            if (current->focusPolicy() & Qt::TabFocus && named &&
                !order.contains(named->objectName()))
                order << named->objectName();
            current = current->nextInFocusChain();
        } while (current != w->CmdOpen);
        QCOMPARE(order, expected);
    }

    void startState() {
        // Inner viewport 1083 x 509: centred to the half pixel, overhanging at top and bottom.
        QCOMPARE(w->Container->ScaleWidth(), 1083.0f);
        QCOMPARE(w->Container->ScaleHeight(), 509.0f);
        QCOMPARE(w->Pic->size(), QSize(1024, 768));
        QCOMPARE(w->Pic->Left(), 29.5f);
        QCOMPARE(w->Pic->Top(), -129.5f);
        QCOMPARE(w->Pic->pos(), QPoint(30, -130));  // shown at the nearest pixel, ties to even

        QCOMPARE(ValueLabels(*w), (QStringList{"8", "8", "0.01", "0.4"}));
        QCOMPARE(w->CmdDistri->ListCount(), 3);
        QCOMPARE(w->CmdDistri->List(0), QStringLiteral("线性"));
        QCOMPARE(w->CmdDistri->List(1), QStringLiteral("指数"));
        QCOMPARE(w->CmdDistri->List(2), QStringLiteral("Rayleigh"));
        QCOMPARE(w->CmdDistri->ListIndex(), 0);
        QCOMPARE(w->ChkSep->Value(), 0);

        // View, buffer and kept picture all hold the built-in photograph.
        const auto photograph = LoadBuiltinPicture();
        const auto expected = Pixels(photograph->image());
        COMPARE_PIXELS(expected, Pixels(w->Pic->SurfaceImage()), 1024);
        COMPARE_PIXELS(expected, testing::Pixels(w->Image()), 1024);
        COMPARE_PIXELS(expected, Pixels(w->KeptPicture()->image()), 1024);
        QCOMPARE(w->Pic->Picture(), w->KeptPicture());
    }

    void commands_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QList<int>>("forced");  // TileX, TileY, Limit after the click
        QTest::newRow("CLAHE") << "CmdCLAHE" << QList<int>{3, 5, 300};
        QTest::newRow("AHE") << "CmdAHE" << QList<int>{3, 5, 1000};
        QTest::newRow("CLHE") << "CmdCLHE" << QList<int>{1, 1, 300};
        QTest::newRow("HE") << "CmdHE" << QList<int>{1, 1, 1000};
    }

    // Each button forces its sliders and equalizes what the buffer holds, twice in a row.
    void commands() {
        QFETCH(QString, button);
        QFETCH(QList<int>, forced);
        Open(MakePictureFile(dir, "fixture.bmp", 97, 61));  // not whole tiles: border extension
        w->TileX->SetValue(3);
        w->TileY->SetValue(5);
        w->Limit->SetValue(300);
        w->Alpha->SetValue(70);
        w->ChkSep->SetValue(1);
        w->CmdDistri->SetListIndex(2);

        const Params expected{forced[0], forced[1], forced[2] / 1000.0, ChannelMode::kSeparate,
                              2,         0.7};
        auto* target = w->findChild<QPushButton*>(button);
        for (int runs : {1, 2}) {
            const auto result = Equalized(*w->KeptPicture(), expected, runs);
            target->click();
            QCOMPARE(w->CurrentParams().TileX, expected.TileX);
            QCOMPARE(w->CurrentParams().TileY, expected.TileY);
            QCOMPARE(w->CurrentParams().CutLimit, expected.CutLimit);
            QCOMPARE(ValueLabels(*w),
                     (QStringList{QString::number(forced[0]), QString::number(forced[1]),
                                  forced[2] == 1000 ? "1" : "0.3", "0.7"}));
            QVERIFY2(QRegularExpression("^计算用时(0|[1-9][0-9]*)ms$")
                         .match(w->windowTitle())
                         .hasMatch(),
                     qPrintable(w->windowTitle()));
            COMPARE_PIXELS(result, testing::Pixels(w->Image()), 97);
            COMPARE_PIXELS(result, Pixels(w->Pic->SurfaceImage()), 97);
            COMPARE_PIXELS(result, Pixels(w->Pic->grab().toImage()), 97);  // what is painted
        }
        QVERIFY(dialogs->errors.isEmpty());
    }

    // Mended: typed text that names no entry used to reach the engine as -1 (an inverted,
    // posterised picture); it now stands for the last entry chosen, and text equal to an entry
    // for that entry.
    void typedDistributionTakesAnEntryOrGoesBack_data() {
        QTest::addColumn<int>("chosen");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("used");
        QTest::newRow("start entry back") << -1 << "abXc" << 0;
        QTest::newRow("chosen entry back") << 2 << "x" << 2;
        QTest::newRow("text of an entry") << 0 << "指数" << 1;
        QTest::newRow("near an entry") << 1 << "Rayleigh " << 1;
    }
    void typedDistributionTakesAnEntryOrGoesBack() {
        QFETCH(int, chosen);
        QFETCH(QString, typed);
        QFETCH(int, used);
        if (chosen >= 0) {
            w->CmdDistri->setCurrentIndex(chosen);
            w->CmdDistri->activated(chosen);  // as the user's choice in the list
        }
        w->CmdDistri->lineEdit()->clear();
        // typed as keys bringing text, as an input method does for Chinese
        QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, typed);
        QApplication::sendEvent(w->CmdDistri->lineEdit(), &key);
        QCOMPARE(w->CmdDistri->ListIndex(), -1);  // while typing nothing is selected
        const auto expected =
            Equalized(*w->KeptPicture(), {8, 8, 0.01, ChannelMode::kCombined, used, 0.4}, 1);
        w->CmdCLAHE->click();
        COMPARE_PIXELS(expected, testing::Pixels(w->Image()), 1024);
        QCOMPARE(w->CmdDistri->ListIndex(), used);
        QCOMPARE(w->CmdDistri->currentText(), w->CmdDistri->List(used));
        QVERIFY(dialogs->errors.isEmpty());
    }

    void labelsFollowTheThumb_data() {
        QTest::addColumn<QString>("slider");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("label");
        QTest::addColumn<QString>("text");
        QTest::newRow("TileX 50") << "TileX" << 50 << 1 << "50";
        QTest::newRow("TileY 1") << "TileY" << 1 << 2 << "1";
        QTest::newRow("Limit 1") << "Limit" << 1 << 4 << "0.001";
        QTest::newRow("Limit 250") << "Limit" << 250 << 4 << "0.25";
        QTest::newRow("Limit 1000") << "Limit" << 1000 << 4 << "1";
        QTest::newRow("Alpha 1") << "Alpha" << 1 << 7 << "0.01";
        QTest::newRow("Alpha 100") << "Alpha" << 100 << 7 << "1";
    }

    void labelsFollowTheThumb() {
        QFETCH(QString, slider);
        QFETCH(int, value);
        QFETCH(int, label);
        QFETCH(QString, text);
        auto* bar = w->findChild<ui::HScrollBar*>(slider);
        const QPoint corner = w->LblInfo(label).pos();
        bar->setSliderDown(true);  // dragging the thumb
        bar->setSliderPosition(value);
        QCOMPARE(w->LblInfo(label).Caption(), text);
        QCOMPARE(w->LblInfo(label).pos(), corner);
        QCOMPARE(w->LblInfo(label).width(), QFontMetrics(w->font()).horizontalAdvance(text));
        bar->setSliderDown(false);  // let go: the value takes the thumb's position
        QCOMPARE(bar->value(), value);
        QCOMPARE(w->LblInfo(label).Caption(), text);
    }

    void openAndRestore() {
        const QString bmp = MakePictureFile(dir, "small.bmp", 120, 90, 1);
        const QString jpg = MakePictureFile(dir, "wide.jpg", 1200, 300, 2);
        w->CmdHE->click();
        const QString title = w->windowTitle();
        for (const QString& path : {bmp, jpg}) {
            Open(path);
            // the three file types as they were, then one entry for every format read
            QVERIFY2(dialogs->filter.startsWith(
                         QStringLiteral("All Suppported Images |*.bmp;*.jpg;|BMP Images|*.bmp|"
                                        "JPG Images|*.jpg|")),
                     qPrintable(dialogs->filter));
            const QStringList fields = dialogs->filter.split('|');
            QCOMPARE(fields.size(), 8);
            for (const QByteArray& format : QImageReader::supportedImageFormats())
                QVERIFY(fields[7].split(';').contains("*." + format));
            QCOMPARE(dialogs->title, QStringLiteral("选择图像"));
            QCOMPARE(dialogs->initDir, QString());
            const auto picture = LoadPicture(path);
            const QSize size = picture->image().size();
            QCOMPARE(w->Pic->size(), size);
            QCOMPARE(w->Pic->Left(), (w->Container->ScaleWidth() - size.width()) / 2);
            QCOMPARE(w->Pic->Top(), (w->Container->ScaleHeight() - size.height()) / 2);
            COMPARE_PIXELS(Pixels(picture->image()), Pixels(w->Pic->SurfaceImage()), size.width());
            COMPARE_PIXELS(Pixels(picture->image()), testing::Pixels(w->Image()), size.width());
            COMPARE_PIXELS(Pixels(picture->image()), Pixels(w->KeptPicture()->image()),
                           size.width());
            QCOMPARE(w->windowTitle(), title);  // untouched by opening
            QCOMPARE(w->TileX->Value(), 1);
        }

        // Equalize, drag, change the controls; restore brings back the opened file unprocessed.
        w->CmdCLAHE->click();
        w->Pic_MouseDown(1, 0, 10, 10);
        w->Pic_MouseMove(1, 0, 0, 10);
        const float left = w->Pic->Left(), top = w->Pic->Top();
        QCOMPARE(left, (w->Container->ScaleWidth() - 1200) / 2 - 10);
        w->Alpha->SetValue(90);
        w->ChkSep->SetValue(1);
        w->CmdDistri->SetListIndex(2);
        const QString equalizedTitle = w->windowTitle();
        w->CmdReset->click();
        const auto expected = Pixels(LoadPicture(jpg)->image());
        COMPARE_PIXELS(expected, Pixels(w->Pic->SurfaceImage()), 1200);
        COMPARE_PIXELS(expected, testing::Pixels(w->Image()), 1200);
        QCOMPARE(w->Pic->Left(), left);
        QCOMPARE(w->Pic->Top(), top);
        const std::vector<int> sliders = {w->TileX->Value(), w->TileY->Value(), w->Limit->Value(),
                                          w->Alpha->Value()};
        QCOMPARE(sliders, (std::vector<int>{8, 8, 10, 40}));
        QCOMPARE(ValueLabels(*w), (QStringList{"8", "8", "0.01", "0.4"}));
        QCOMPARE(w->ChkSep->Value(), 1);
        QCOMPARE(w->CmdDistri->ListIndex(), 2);
        QCOMPARE(w->windowTitle(), equalizedTitle);
    }

    void openChangingNothing_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("reported");
        QTest::addColumn<QString>("reason");
        QTest::newRow("cancel") << QString() << false << QString();
        QTest::newRow("missing file") << dir.filePath("missing.jpg") << true << "文件不存在";
        QFile empty(dir.filePath("empty.bmp"));
        empty.open(QIODevice::WriteOnly);
        QTest::newRow("empty file") << empty.fileName() << true << "文件是空的";
        QFile text(dir.filePath("notes.jpg"));
        text.open(QIODevice::WriteOnly);
        text.write("these are not the pixels you are looking for\n");
        QTest::newRow("not a picture") << text.fileName() << true << "不是可识别格式的图像";
        QFile cut(dir.filePath("cut.jpg"));
        const QString whole = MakePictureFile(dir, "whole.jpg", 200, 150);
        QFile source(whole);
        source.open(QIODevice::ReadOnly);
        cut.open(QIODevice::WriteOnly);
        cut.write(source.read(200));  // inside the header
        QTest::newRow("truncated") << cut.fileName() << true << QString();
    }

    void openChangingNothing() {
        QFETCH(QString, answer);
        QFETCH(bool, reported);
        QFETCH(QString, reason);
        w->Pic_MouseDown(1, 0, 0, 0);
        w->Pic_MouseMove(1, 0, 0, 30);  // away from the centre, to see that nothing re-centres
        w->CmdCLAHE->click();
        const WindowState before(*w);
        dialogs->answer = answer;
        w->CmdOpen->click();
        QCOMPARE(dialogs->opened, 1);
        QVERIFY2(WindowState(*w) == before, qPrintable(dialogs->errors.join('\n')));
        QCOMPARE(dialogs->errors.size(), reported ? 1 : 0);
        if (reported)
            QVERIFY2(dialogs->errors[0].contains(answer) && dialogs->errors[0].contains(reason),
                     qPrintable(dialogs->errors[0]));
    }

    void panning_data() {
        QTest::addColumn<QSize>("picture");         // empty: the built-in photograph
        QTest::addColumn<QList<QPointF>>("moves");  // press at the first point, then moves
        QTest::addColumn<QPointF>("shift");  // where the view ends, from its centred position
        // The viewport's inner area is 1083 x 509 pixels (1087 x 513 less a 2-pixel border).
        QTest::newRow("wider viewport: no horizontal move")
            << QSize() << QList<QPointF>{{500, 300}, {400, 300}, {600, 300}} << QPointF(0, 0);
        QTest::newRow("vertical drag")
            << QSize() << QList<QPointF>{{500, 300}, {500, 280}} << QPointF(0, -20);
        QTest::newRow("past the top: near edge clamped to 0")
            << QSize() << QList<QPointF>{{500, 300}, {500, 800}} << QPointF(0, 129.5);
        // at exactly 0 the view no longer overhangs at the top, and may be dragged back
        QTest::newRow("clamped at the top, then dragged back")
            << QSize() << QList<QPointF>{{500, 300}, {500, 800}, {500, 290}} << QPointF(0, 119.5);
        QTest::newRow("past the bottom in one move: refused")
            << QSize() << QList<QPointF>{{500, 300}, {500, 0}} << QPointF(0, 0);
        // Steps of 10 from -129.5: -249.5 is the last one at or above the limit -259.
        QList<QPointF> slow{{500, 300}};
        for (int i = 0; i < 20; ++i) slow << QPointF(500, 290);
        QTest::newRow("slow drag stops short of the far limit")
            << QSize() << slow << QPointF(0, -120);
        QTest::newRow("exact far limit taken")
            << QSize() << QList<QPointF>{{500, 300}, {500, 170.5}} << QPointF(0, -129.5);
        QTest::newRow("smaller picture does not move")
            << QSize(300, 200) << QList<QPointF>{{100, 100}, {0, 0}, {250, 190}} << QPointF(0, 0);
        QTest::newRow("as wide as the viewport: only vertical")
            << QSize(1083, 700) << QList<QPointF>{{500, 300}, {520, 310}, {480, 320}}
            << QPointF(0, 30);
        QTest::newRow("both directions")
            << QSize(1500, 900) << QList<QPointF>{{500, 300}, {510, 290}} << QPointF(10, -10);
    }

    void panning() {
        QFETCH(QSize, picture);
        QFETCH(QList<QPointF>, moves);
        QFETCH(QPointF, shift);
        if (!picture.isEmpty())
            Open(MakePictureFile(dir, "pan.png", picture.width(), picture.height()));
        const float left = w->Pic->Left(), top = w->Pic->Top();
        w->Pic_MouseDown(1, 0, moves[0].x(), moves[0].y());
        for (qsizetype i = 1; i < moves.size(); ++i)
            w->Pic_MouseMove(1, 0, moves[i].x(), moves[i].y());
        QCOMPARE(w->Pic->Left(), static_cast<float>(left + shift.x()));
        QCOMPARE(w->Pic->Top(), static_cast<float>(top + shift.y()));
    }

    // Through real mouse events: the left button drags, the right one neither presses nor drags.
    void panningWithTheMouse() {
        auto send = [this](QEvent::Type type, QPointF at, Qt::MouseButton button,
                           Qt::MouseButtons held) {
            QMouseEvent event(type, at, w->Pic->mapToGlobal(at), button, held, Qt::NoModifier);
            QApplication::sendEvent(w->Pic, &event);
        };
        const float top = w->Pic->Top();
        send(QEvent::MouseButtonPress, {500, 300}, Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseButtonPress, {500, 100}, Qt::RightButton,
             Qt::LeftButton | Qt::RightButton);
        send(QEvent::MouseMove, {500, 290}, Qt::NoButton, Qt::LeftButton | Qt::RightButton);
        QCOMPARE(w->Pic->Top(), top);
        send(QEvent::MouseMove, {500, 290}, Qt::NoButton, Qt::LeftButton);
        QCOMPARE(w->Pic->Top(), top - 10);  // from the left press at 300, not the right at 100
        QCOMPARE(w->Pic->y(), static_cast<int>(std::nearbyint(top - 10)));
        send(QEvent::MouseMove, {500, 280}, Qt::NoButton, Qt::RightButton);
        QCOMPARE(w->Pic->Top(), top - 10);
    }

    void dropAndSave() {
        const QString path = MakePictureFile(dir, "dropped.png", 64, 48);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter({500, 300}, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(500, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &drop);
        QVERIFY2(drop.isAccepted(), qPrintable(dialogs->errors.join('\n')));
        QTRY_COMPARE(w->Pic->size(), QSize(64, 48));
        QCOMPARE(w->KeptPicture()->image().size(), QSize(64, 48));

        w->CmdHE->click();
        dialogs->saveAnswer = dir.filePath("saved.bmp");
        w->findChild<QShortcut*>()->activated();
        QVERIFY2(dialogs->errors.isEmpty(), qPrintable(dialogs->errors.join('\n')));
        COMPARE_PIXELS(testing::Pixels(w->Image()), Pixels(QImage(dialogs->saveAnswer)), 64);

        dialogs->saveAnswer = dir.filePath("saved.gif");
        w->findChild<QShortcut*>()->activated();
        QCOMPARE(dialogs->errors.size(), 1);
        QVERIFY(!QFile::exists(dialogs->saveAnswer));
    }

    // A drop of a file that cannot be opened ends before its message shows, so the dragging
    // program is not held until the box is closed; the message follows, and nothing changed.
    void failedDropReportsAfterTheDrop() {
        const WindowState before(*w);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(dir.filePath("not-there.png"))});
        QDragEnterEvent enter({500, 300}, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &enter);
        QDropEvent drop(QPointF(500, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &drop);
        QVERIFY(drop.isAccepted());
        QVERIFY2(dialogs->errors.isEmpty(), "the message was shown inside the drop");
        QTRY_COMPARE(dialogs->errors.size(), 1);
        QVERIFY(WindowState(*w) == before);
    }

    // The real open dialog: title and file types as asked, the chosen path or empty text.
    void openDialog() {
        const QString path = MakePictureFile(dir, "chosen.bmp", 8, 8);
        const ui::API::Dialogs stand_ins = ui::API::ReplaceDialogs({});
        for (const bool choose : {true, false}) {
            QString title;
            QStringList filters;
            QTimer::singleShot(0, [&] {
                auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                if (!dialog) return;
                title = dialog->windowTitle();
                filters = dialog->nameFilters();
                dialog->selectFile(path);
                QDialog* asked = dialog;  // accept() is public on QDialog
                choose ? asked->accept() : asked->reject();
            });
            const QString chosen = ui::API::ShowOpenDialog(
                w.get(), ui::kOpenFilter, QString::fromUtf8(ui::kOpenTitle), QString());
            QCOMPARE(chosen, choose ? path : QString());
            QCOMPARE(title, QStringLiteral("选择图像"));
            QCOMPARE(filters, (QStringList{"All Suppported Images (*.bmp *.jpg)",
                                           "BMP Images (*.bmp)", "JPG Images (*.jpg)"}));
        }
        ui::API::ReplaceDialogs(stand_ins);
    }

    void slidersStartAt() {
        const std::vector<int> values = {w->TileX->Value(), w->TileY->Value(), w->Limit->Value(),
                                         w->Alpha->Value()};
        QCOMPARE(values, (std::vector<int>{8, 8, 10, 40}));
    }

    // 0 is not "greater than 0": a view resting at 0 moves on in the overhanging direction.
    void dragFromExactlyZero() {
        w->Pic_MouseDown(1, 0, 500, 300);
        w->Pic_MouseMove(1, 0, 500, 800);  // past the top edge: clamped to 0
        QCOMPARE(w->Pic->Top(), 0.0f);
        w->Pic_MouseDown(1, 0, 500, 300);
        w->Pic_MouseMove(1, 0, 500, 290);
        QCOMPARE(w->Pic->Top(), -10.0f);
        w->Pic_MouseMove(1, 0, 500, 400);  // from -10 past the top again: 0, not 90
        QCOMPARE(w->Pic->Top(), 0.0f);
    }

    // Keys, arrows and the track move a slider the way its thumb moves.
    void slidersFollowTheirKeys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("expected");  // Limit after the key, from 500
        QTest::newRow("Right") << int(Qt::Key_Right) << 501;
        QTest::newRow("Left") << int(Qt::Key_Left) << 499;
        QTest::newRow("PageUp") << int(Qt::Key_PageUp) << 501;
        QTest::newRow("PageDown") << int(Qt::Key_PageDown) << 499;
        QTest::newRow("Home") << int(Qt::Key_Home) << 1;
        QTest::newRow("End") << int(Qt::Key_End) << 1000;
    }
    void slidersFollowTheirKeys() {
        QFETCH(int, key);
        QFETCH(int, expected);
        w->Limit->SetValue(500);
        w->Limit->setFocus();
        QTest::keyClick(w->Limit, Qt::Key(key));
        QCOMPARE(int(w->Limit->Value()), expected);
        QCOMPARE(w->LblInfo(4).Caption(), DecimalText(expected / 1000.0));
        if (expected == 1 || expected == 1000) return;
        // a click on the track right of the thumb (in the middle) raises the value, left lowers
        QTest::mouseClick(w->Limit, Qt::LeftButton, {}, QPoint(w->Limit->width() * 4 / 5, 10));
        QCOMPARE(int(w->Limit->Value()), expected + 1);
        QTest::mouseClick(w->Limit, Qt::LeftButton, {}, QPoint(w->Limit->width() / 5, 10));
        QCOMPARE(int(w->Limit->Value()), expected);
    }

    // A click while a picture is being opened runs after the open, on the new picture; the open
    // shows the busy cursor and the picture's name meanwhile.
    void clickDuringOpenRunsAfterItOnTheNewPicture() {
        const QString path = MakePictureFile(dir, "large-enough.png", 640, 480, 5);
        bool during = false;
        QTimer::singleShot(0, w.get(), [&] {
            during = true;
            QVERIFY(w->Busy());
            QVERIFY(QApplication::overrideCursor());
            QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
            QVERIFY(w->Status()->isVisible());
            QVERIFY2(w->Status()->text().contains("large-enough.png"),
                     qPrintable(w->Status()->text()));
            QTest::mouseClick(w->CmdCLAHE, Qt::LeftButton);
        });
        Open(path);
        QVERIFY(during);
        QVERIFY(!QApplication::overrideCursor());
        QTRY_VERIFY(w->windowTitle().startsWith("计算用时"));
        const auto expected = Equalized(*LoadPicture(path), w->CurrentParams(), 1);
        COMPARE_PIXELS(expected, testing::Pixels(w->Image()), 640);
        COMPARE_PIXELS(expected, Pixels(w->Pic->SurfaceImage()), 640);
        COMPARE_PIXELS(Pixels(LoadPicture(path)->image()), Pixels(w->KeptPicture()->image()), 640);
    }

    // A file dropped while another opens waits for it, then opens: view, buffer and kept picture
    // end up with the dropped picture, all three.
    void dropDuringOpenWaits() {
        const QString first = MakePictureFile(dir, "first.png", 300, 200, 1);
        const QString dropped = MakePictureFile(dir, "dropped-late.png", 120, 90, 2);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(dropped)});
        bool during = false;
        QTimer::singleShot(0, w.get(), [&] {
            during = true;
            QDragEnterEvent enter({500, 300}, Qt::CopyAction, &data, Qt::LeftButton,
                                  Qt::NoModifier);
            QApplication::sendEvent(w.get(), &enter);
            QDropEvent drop(QPointF(500, 300), Qt::CopyAction, &data, Qt::LeftButton,
                            Qt::NoModifier);
            QApplication::sendEvent(w.get(), &drop);
            QVERIFY(drop.isAccepted());
            QCOMPARE(w->Pic->size(), QSize(1024, 768));  // nothing opened inside the open
        });
        Open(first);
        QVERIFY(during);
        QTRY_COMPARE(w->Pic->size(), QSize(120, 90));
        QVERIFY2(dialogs->errors.isEmpty(), qPrintable(dialogs->errors.join('\n')));
        const auto expected = Pixels(LoadPicture(dropped)->image());
        COMPARE_PIXELS(expected, Pixels(w->Pic->SurfaceImage()), 120);
        COMPARE_PIXELS(expected, testing::Pixels(w->Image()), 120);
        COMPARE_PIXELS(expected, Pixels(w->KeptPicture()->image()), 120);
        QCOMPARE(w->Pic->Left(), (w->Container->ScaleWidth() - 120) / 2);
    }

    // An open whose picture cannot be imported, and a restore with no picture kept, change
    // nothing and say why.
    void failedImportChangesNothing() {
        w->CmdCLAHE->click();
        const WindowState before(*w);
        w->Report([&] { w->OpenPicture(std::make_shared<QtPicture>(QImage()), "broken.png"); });
        QVERIFY(WindowState(*w) == before);
        QCOMPARE(dialogs->errors.size(), 1);
        QVERIFY2(dialogs->errors[0].startsWith("无法打开图像") &&
                     dialogs->errors[0].contains("broken.png"),
                 qPrintable(dialogs->errors[0]));

        const auto kept = w->KeptPicture();
        w->PicS->SetPicture(nullptr);
        w->CmdReset->click();
        QCOMPARE(dialogs->errors.size(), 2);
        w->PicS->SetPicture(kept);
        QVERIFY(WindowState(*w) == before);
        w->CmdCLAHE->click();  // and the window goes on
        QCOMPARE(dialogs->errors.size(), 2);
    }

    // The view takes a picture all or nothing: one it cannot show leaves it as it was.
    void viewTakesAPictureAllOrNothing() {
        const QImage surface = w->Pic->SurfaceImage();
        const QSize size = w->Pic->size();
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 w->Pic->SetPicture(std::make_shared<QtPicture>(QImage())));
        QVERIFY_THROWS_EXCEPTION(std::exception, w->Pic->SetPicture(nullptr));
        QCOMPARE(w->Pic->size(), size);
        QVERIFY(w->Pic->SurfaceImage() == surface);
        QVERIFY(w->Pic->grab().toImage().convertToFormat(QImage::Format_BGR888) == surface);
        QVERIFY(w->Pic->hDC() != 0);
    }

    // Events that arrive after the window closed find nothing to work on and do nothing.
    void lateEventsAfterClose() {
        w->close();
        QCOMPARE(w->Image().Width(), 0);
        dialogs->answer = MakePictureFile(dir, "late.bmp", 30, 20);
        dialogs->saveAnswer = dir.filePath("late-save.png");
        for (QPushButton* button :
             {static_cast<QPushButton*>(w->CmdCLAHE), static_cast<QPushButton*>(w->CmdAHE),
              static_cast<QPushButton*>(w->CmdCLHE), static_cast<QPushButton*>(w->CmdHE),
              static_cast<QPushButton*>(w->CmdOpen), static_cast<QPushButton*>(w->CmdReset)})
            button->click();
        w->CmdCLAHE_Click();
        w->CmdReset_Click();
        w->OpenPictureFile(dialogs->answer);
        w->findChild<QShortcut*>()->activated();
        w->SaveShownPicture();
        w->Undo();
        QCOMPARE(dialogs->opened, 0);
        QVERIFY(dialogs->errors.isEmpty());
        QVERIFY(!QFile::exists(dialogs->saveAnswer));
        QCOMPARE(w->Image().Width(), 0);
    }

    // The opened picture is centred before it is first painted, never shown at the old place.
    void openPaintsTheNewPictureCentred() {
        struct PaintLog : QObject {
            const ui::PictureBox* view;
            std::vector<std::pair<QSize, QPointF>> paints;
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Paint)
                    paints.push_back({view->size(), {view->Left(), view->Top()}});
                return false;
            }
        } log;
        log.view = w->Pic;
        w->Pic->installEventFilter(&log);
        const QString path = MakePictureFile(dir, "centred.png", 700, 300, 3);
        Open(path);
        QTest::qWait(50);
        const QPointF centred((w->Container->ScaleWidth() - 700) / 2,
                              (w->Container->ScaleHeight() - 300) / 2);
        bool painted = false;
        for (const auto& [size, at] : log.paints)
            if (size == QSize(700, 300)) {
                painted = true;
                QCOMPARE(at, centred);
            }
        QVERIFY(painted);
        w->Pic->removeEventFilter(&log);
    }

    // Saving writes a copy of the buffer off the interface thread: the window goes on meanwhile,
    // a command given then runs after the save and does not reach the file, and it says when done.
    void saveRunsBesideTheWindow() {
        Open(MakePictureFile(dir, "tosave.bmp", 400, 300, 4));
        w->CmdHE->click();
        QCOMPARE(w->SuggestedSaveName(), dir.filePath("tosave-he.bmp"));
        const auto saved = testing::Pixels(w->Image());
        dialogs->saveAnswer = dir.filePath("saved-aside.png");
        bool during = false;
        QTimer::singleShot(0, w.get(), [&] {
            during = true;
            QVERIFY(w->Busy());
            QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
            w->TileX->SetValue(4);
            w->TileY->SetValue(4);
            w->CmdCLAHE->click();
        });
        const QString title = w->windowTitle();
        w->findChild<QShortcut*>()->activated();
        QVERIFY(during);
        QVERIFY2(dialogs->errors.isEmpty(), qPrintable(dialogs->errors.join('\n')));
        COMPARE_PIXELS(saved, Pixels(QImage(dialogs->saveAnswer)), 400);
        QVERIFY(w->Status()->isVisible());
        QVERIFY(w->Status()->text().contains("saved-aside.png"));
        QTRY_VERIFY(testing::Pixels(w->Image()) != saved);  // the click ran after the save
        QVERIFY2(dialogs->errors.isEmpty(), qPrintable(dialogs->errors.join('\n')));
        QCOMPARE(w->SuggestedSaveName(), dir.filePath("tosave-clahe.bmp"));  // named by the last
    }

    void saveNameSuggestion() {
        QCOMPARE(w->SuggestedSaveName(), QStringLiteral("builtin-photo.jpg"));
        w->CmdAHE->click();
        QCOMPARE(w->SuggestedSaveName(), QStringLiteral("builtin-photo-ahe.jpg"));
        Open(MakePictureFile(dir, "odd.pgm", 20, 10));
        w->CmdCLHE->click();
        QCOMPARE(w->SuggestedSaveName(), dir.filePath("odd-clhe.png"));
        dialogs->saveAnswer.clear();
        w->findChild<QShortcut*>()->activated();
    }

    void ctrlOOpens() {
        QApplication::setActiveWindow(w.get());
        dialogs->answer = MakePictureFile(dir, "ctrl-o.bmp", 50, 40);
        QTest::keyClick(w.get(), Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(dialogs->opened, 1);
        QCOMPARE(w->Pic->size(), QSize(50, 40));
    }

    // Undo takes back each command to the exact bytes before it; redo does it again.
    void undoAndRedo() {
        Open(MakePictureFile(dir, "undo.png", 160, 120, 6));
        QApplication::setActiveWindow(w.get());
        const WindowState start(*w);
        std::vector<std::vector<std::uint8_t>> steps{testing::Pixels(w->Image())};
        for (QPushButton* b :
             {static_cast<QPushButton*>(w->CmdCLAHE), static_cast<QPushButton*>(w->CmdAHE),
              static_cast<QPushButton*>(w->CmdCLHE), static_cast<QPushButton*>(w->CmdHE)}) {
            b->click();
            steps.push_back(testing::Pixels(w->Image()));
        }
        for (std::size_t i = steps.size() - 1; i > 0; --i) {
            QTest::keyClick(w.get(), Qt::Key_Z, Qt::ControlModifier);
            COMPARE_PIXELS(steps[i - 1], testing::Pixels(w->Image()), 160);
            COMPARE_PIXELS(steps[i - 1], Pixels(w->Pic->SurfaceImage()), 160);
        }
        QVERIFY(!w->CanUndo());
        QTest::keyClick(w.get(), Qt::Key_Z, Qt::ControlModifier);  // nothing more to take back
        COMPARE_PIXELS(steps[0], testing::Pixels(w->Image()), 160);
        QCOMPARE(WindowState(*w).kept, start.kept);
        for (std::size_t i = 1; i < steps.size(); ++i) {
            QTest::keyClick(w.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
            COMPARE_PIXELS(steps[i], testing::Pixels(w->Image()), 160);
        }
        // a bounded history: the last five pictures
        for (int i = 0; i < 7; ++i) w->CmdCLAHE->click();
        int undone = 0;
        while (w->CanUndo()) {
            w->Undo();
            ++undone;
        }
        QCOMPARE(undone, 5);
        // restore and open start a new history
        w->CmdCLAHE->click();
        w->CmdReset->click();
        QVERIFY(!w->CanUndo());
    }

    // The history keeps the newest five pictures: after seven commands, five are taken back,
    // each to the exact picture before it, and done again in turn.
    void undoKeepsTheNewestFive() {
        Open(MakePictureFile(dir, "depth.png", 96, 64, 8));
        std::vector<std::vector<std::uint8_t>> steps{testing::Pixels(w->Image())};
        for (int i = 0; i < 7; ++i) {
            w->TileX->SetValue(static_cast<std::int16_t>(2 + i));
            w->CmdCLAHE->click();
            steps.push_back(testing::Pixels(w->Image()));
            QVERIFY(steps.back() != steps[steps.size() - 2]);
        }
        for (std::size_t i = 7; i > 2; --i) {
            QVERIFY(w->CanUndo());
            w->Undo();
            COMPARE_PIXELS(steps[i - 1], testing::Pixels(w->Image()), 96);
        }
        QVERIFY(!w->CanUndo());
        for (std::size_t i = 3; i <= 7; ++i) {
            w->Redo();
            COMPARE_PIXELS(steps[i], testing::Pixels(w->Image()), 96);
        }
        QVERIFY(!w->CanRedo());
    }

    // Fitted, a picture of any shape is drawn whole, as large as the viewport allows: it fills
    // the viewport in one direction and is centred in the other.
    void fitShowsThePictureWholeAndCentred_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("wide") << QSize(2000, 300);
        QTest::newRow("tall") << QSize(300, 1400);
        QTest::newRow("small, not enlarged") << QSize(451, 300);
    }
    void fitShowsThePictureWholeAndCentred() {
        QFETCH(QSize, size);
        Open(MakePictureFile(dir, "fit.png", size.width(), size.height()));
        QApplication::setActiveWindow(w.get());
        QTest::keyClick(w.get(), Qt::Key_F);
        QVERIFY(w->Fitted());
        const QSizeF area(w->Container->ScaleWidth(), w->Container->ScaleHeight());
        QVERIFY(w->ZoomFactor() <= 1.0);  // never enlarged
        const QSizeF shown = QSizeF(size) * w->ZoomFactor();
        QVERIFY2(shown.width() <= area.width() + 1e-6 && shown.height() <= area.height() + 1e-6,
                 qPrintable(QString("%1 x %2").arg(shown.width()).arg(shown.height())));
        QVERIFY(w->ZoomFactor() == 1.0 || std::abs(shown.width() - area.width()) < 1e-6 ||
                std::abs(shown.height() - area.height()) < 1e-6);
        // the margins are equal (to the pixel the view stands on at 100 %)
        const QPointF corner = testing::ShownAt(*w, {0, 0});
        QVERIFY(std::abs(corner.x() * 2 - (area.width() - shown.width())) <= 1);
        QVERIFY(std::abs(corner.y() * 2 - (area.height() - shown.height())) <= 1);
    }

    // The zoom, the picture's size and its name show over the view when one of them changes,
    // not at start or on a pan, and fade away.
    void viewInfoShowsChanges() {
        const QLabel* info = w->ViewInfo();
        QVERIFY(!info->isVisible());
        Open(MakePictureFile(dir, "info.png", 1500, 1000));
        QVERIFY(info->isVisible());
        QCOMPARE(info->text(), QStringLiteral("100%   1500 × 1000   info.png"));
        QVERIFY(w->Container->Client()->rect().contains(info->geometry()));
        QTRY_VERIFY_WITH_TIMEOUT(!info->isVisible(), 5000);
        w->Pic->Move(w->Pic->Left() - 10, w->Pic->Top());
        QVERIFY(!info->isVisible());
        w->ZoomToFit();
        QVERIFY(info->isVisible());
        QVERIFY2(info->text().startsWith(QString::number(w->ZoomFactor() * 100, 'f', 0) +
                                         QStringLiteral("%   1500")),
                 qPrintable(info->text()));
    }

    // Zoom is drawing only: the buffer, the surface, the kept picture and the view's place stay.
    void zoomDrawsOnly() {
        QApplication::setActiveWindow(w.get());
        w->CmdCLAHE->click();
        const WindowState before(*w);
        QTest::keyClick(w.get(), Qt::Key_F);
        QVERIFY(w->Fitted());
        const double fit = ui::FitScale(QSizeF(1024, 768), QSizeF(1083, 509));
        QCOMPARE(w->ZoomFactor(), fit);
        QVERIFY(WindowState(*w) == before);
        // the scaled view shows the whole picture, scaled, centred
        const QImage shown = w->ScaledView()->grab().toImage();
        const QImage expected = w->Pic->SurfaceImage().scaled(
            qRound(1024 * fit), qRound(768 * fit), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QPoint corner(qRound((1083 - 1024 * fit) / 2) + 5, 5);
        const QColor a = shown.pixelColor(corner), b = expected.pixelColor(5, 5);
        QVERIFY2(std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24,
                 qPrintable(QString("%1 %2").arg(a.name(), b.name())));
        // Ctrl and the wheel zoom about the pointer: the picture point there stays
        const QPointF at(300, 200);
        const QPointF under = w->ScaledView()->ToPicture(at);
        QWheelEvent wheel(at, w->ScaledView()->mapToGlobal(at), {}, {0, 120}, Qt::NoButton,
                          Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w->ScaledView(), &wheel);
        QCOMPARE(w->ZoomFactor(), fit * 1.25);
        // taller than the viewport now: the point stays; narrower: centred
        QVERIFY(std::abs(w->ScaledView()->ToPicture(at).y() - under.y()) < 1e-6);
        QCOMPARE(w->ScaledView()->Origin().x(), -(1083 - 1024 * fit * 1.25) / 2 / (fit * 1.25));
        QVERIFY(!w->Fitted());
        QVERIFY(WindowState(*w) == before);
        // back to 100 %: the view where it was, and panning by the usual rules
        QTest::keyClick(w.get(), Qt::Key_F);
        QTest::keyClick(w.get(), Qt::Key_F);
        QCOMPARE(w->ZoomFactor(), 1.0);
        QVERIFY(!w->ScaledView()->isVisible());
        QVERIFY(WindowState(*w) == before);
        w->Pic_MouseDown(1, 0, 500, 300);
        w->Pic_MouseMove(1, 0, 500, 290);
        QCOMPARE(w->Pic->Top(), before.top - 10);
        // a picture opened in the fitted view is fitted in turn, and centred at 100 % beneath
        QTest::keyClick(w.get(), Qt::Key_F);
        Open(MakePictureFile(dir, "panorama.png", 2000, 300));
        QVERIFY(w->Fitted());
        QCOMPARE(w->ZoomFactor(), ui::FitScale(QSizeF(2000, 300), QSizeF(1083, 509)));
        QCOMPARE(w->Pic->Left(), (1083.0f - 2000) / 2);
    }

    // Every step of Ctrl and the wheel keeps the picture point under the pointer, also the steps
    // that reach 100 % from either side, whatever the view at 100 % last stood at.
    void wheelKeepsThePointUnderThePointer() {
        Open(MakePictureFile(dir, "wide-and-tall.png", 3000, 1400));
        w->Pic_MouseDown(1, 0, 10, 10);
        w->Pic_MouseMove(1, 0, 400, 300);  // the view at 100 % dragged away from its centre
        QTest::keyClick(w.get(), Qt::Key_F);
        QVERIFY(w->ZoomFactor() < 1);
        auto wheel = [&](QPointF at, int delta) {
            const bool actual = w->ZoomFactor() == 1.0;
            QWidget* target =
                actual ? static_cast<QWidget*>(w->Pic) : static_cast<QWidget*>(w->ScaledView());
            const QPointF local = target->mapFrom(w->Container->Client(), at);
            QWheelEvent event(local, target->mapToGlobal(local), {}, {0, delta}, Qt::NoButton,
                              Qt::ControlModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(target, &event);
        };
        bool reached = false, left = false;
        for (const auto& [at, delta, steps] :
             {std::tuple{QPointF(700, 300), 120, 12}, std::tuple{QPointF(250, 100), -120, 14},
              std::tuple{QPointF(1000, 480), 120, 9}}) {
            for (int i = 0; i < steps; ++i) {
                const double from = w->ZoomFactor();
                const QPointF under = testing::PictureAt(*w, at);
                wheel(at, delta);
                reached |= from != 1.0 && w->ZoomFactor() == 1.0;
                left |= from == 1.0 && w->ZoomFactor() != 1.0;
                const QString moved = testing::ZoomMismatch(*w, at, under);
                QVERIFY2(moved.isEmpty(), qPrintable(QStringLiteral("%1 -> %2 at %3,%4: ")
                                                         .arg(from)
                                                         .arg(w->ZoomFactor())
                                                         .arg(at.x())
                                                         .arg(at.y()) +
                                                     moved));
            }
        }
        QVERIFY(reached && left);
    }

    // Holding B shows the unprocessed picture; the buffer and the surface stay as they are.
    void beforeAndAfter() {
        QApplication::setActiveWindow(w.get());
        w->CmdHE->click();
        const WindowState before(*w);
        const auto painted = [&] { return Pixels(w->Pic->grab().toImage()); };
        QTest::keyPress(w.get(), Qt::Key_B);
        QVERIFY(w->ShowingOriginal());
        COMPARE_PIXELS(Pixels(w->KeptPicture()->image()), painted(), 1024);
        QVERIFY(WindowState(*w) == before);
        QTest::keyRelease(w.get(), Qt::Key_B);
        QVERIFY(!w->ShowingOriginal());
        COMPARE_PIXELS(before.view, painted(), 1024);
        QVERIFY(WindowState(*w) == before);
        // typing a B into the distribution box is typing
        w->CmdDistri->lineEdit()->setFocus();
        QTest::keyPress(w->CmdDistri->lineEdit(), Qt::Key_B);
        QVERIFY(!w->ShowingOriginal());
    }

    // Once the distribution box is left (a click on the view, or Enter), the keys are the view's
    // again: F fits, B shows the unprocessed picture, Ctrl+Z takes back the picture, and none of
    // them reaches the box's text.
    void viewKeysAfterTypingInTheBox_data() {
        QTest::addColumn<bool>("click");
        QTest::newRow("click on the view") << true;
        QTest::newRow("enter") << false;
    }
    void viewKeysAfterTypingInTheBox() {
        QFETCH(bool, click);
        QApplication::setActiveWindow(w.get());
        const std::vector<std::uint8_t> before = testing::Pixels(w->Image());
        w->CmdHE->click();
        QLineEdit* box = w->CmdDistri->lineEdit();
        box->setFocus();
        box->selectAll();
        QTest::keyClicks(box, "Rayleigh");
        if (click)
            QTest::mouseClick(w->Pic, Qt::LeftButton, {}, QPoint(40, 300));
        else
            QTest::keyClick(box, Qt::Key_Return);
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus && focus != box);
        QCOMPARE(w->CmdDistri->currentText(), QStringLiteral("Rayleigh"));
        QTest::keyPress(focus, Qt::Key_B);
        QVERIFY(w->ShowingOriginal());
        QTest::keyRelease(focus, Qt::Key_B);
        QVERIFY(!w->ShowingOriginal());
        QTest::keyClick(focus, Qt::Key_F);
        QVERIFY(w->Fitted());
        QTest::keyClick(focus, Qt::Key_Z, Qt::ControlModifier);
        COMPARE_PIXELS(before, testing::Pixels(w->Image()), 1024);
        QCOMPARE(w->CmdDistri->currentText(), QStringLiteral("Rayleigh"));
        QCOMPARE(w->CmdDistri->ListIndex(), 2);
    }

    // The view's menu entries are plain words: no brackets (the buttons' mixed ones least of
    // all); a key is shown in the menu's shortcut column.
    void menuEntriesWithoutBrackets() {
        const QList<QAction*> actions = w->findChildren<QAction*>();
        QVERIFY(actions.size() >= 6);
        for (const QAction* a : actions)
            QVERIFY2(!a->text().contains(QRegularExpression(QStringLiteral("[()（）]"))),
                     qPrintable(a->text()));
    }

    // The unprocessed picture chosen from the view's menu stays, marked over the view, until it
    // is chosen again or a command changes the picture; then the view shows the buffer.
    void originalFromTheMenuLastsUntilACommand_data() {
        QTest::addColumn<QString>("command");
        for (const char* command : {"equalize", "undo", "redo", "open", "restore", "again"})
            QTest::newRow(command) << QString::fromLatin1(command);
    }
    void originalFromTheMenuLastsUntilACommand() {
        QFETCH(QString, command);
        QAction* original = nullptr;
        for (QAction* a : w->findChildren<QAction*>())
            if (a->isCheckable() && a->text().startsWith("显示原图")) original = a;
        QVERIFY(original);
        const QWidget* mark = w->findChild<QWidget*>("OriginalMark");
        QVERIFY(mark);
        w->CmdHE->click();
        w->CmdCLAHE->click();
        w->Undo();
        original->trigger();
        QVERIFY(w->ShowingOriginal());
        QVERIFY(mark->isVisible());
        // a painted mark over the picture, whatever the zoom
        QVERIFY(mark->geometry().intersects(w->Container->Client()->rect()));
        // moving the controls is no command
        w->TileX->SetValue(3);
        w->ChkSep->setChecked(true);
        QVERIFY(w->ShowingOriginal());

        if (command == "equalize")
            w->CmdCLAHE->click();
        else if (command == "undo")
            w->Undo();
        else if (command == "redo")
            w->Redo();
        else if (command == "open")
            Open(MakePictureFile(dir, "other.png", 90, 60));
        else if (command == "restore")
            w->CmdReset->click();
        else
            original->trigger();
        QVERIFY(!w->ShowingOriginal());
        QVERIFY(!mark->isVisible());
        QVERIFY(!original->isChecked());
        COMPARE_PIXELS(testing::Pixels(w->Image()), Pixels(w->Pic->grab().toImage()),
                       w->Image().Width());
    }

    // Qt's dialogs speak the window's language, and so do the window's own messages.
    void chineseDialogsAndMessages() {
        QVERIFY2(ui::API::InstallQtTranslations(), "Qt's Chinese translations are not installed");
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
        dialogs->answer = dir.filePath("missing.jpg");
        w->CmdOpen->click();
        QCOMPARE(dialogs->errors.size(), 1);
        QVERIFY2(dialogs->errors[0].startsWith("无法打开图像"), qPrintable(dialogs->errors[0]));
        dialogs->saveAnswer = dir.filePath("no/such/folder/x.png");
        w->findChild<QShortcut*>()->activated();
        QCOMPARE(dialogs->errors.size(), 2);
        QVERIFY2(dialogs->errors[1].startsWith("无法保存图像"), qPrintable(dialogs->errors[1]));
    }

    // Every message the window shows is Chinese, the reasons included: each kind of file the
    // readers refuse, and the saves that fail, name the file and say why in Chinese.
    void reasonsAreChinese() {
        const QString bad = dir.filePath("bad");
        QVERIFY(QDir().mkpath(bad));
        // the words each of the readers' reasons comes out as
        const QHash<QString, QString> chinese = {
            {"no such file", "不存在"},
            {"empty", "文件是空的"},
            {"not a picture", "不是可识别格式的图像"},
            {"incomplete", "不完整"},
            {"damaged", "损坏"},
            {"too large", "太大"},
            {"2147483647 x 2147483647", "2147483647 × 2147483647 像素太大"},
            {"65535 x 65535", "65535 × 65535 像素太大"},
            {"100000 x 100000 pixels is too large", "100000 × 100000 像素太大"},
            {"1000 x 1000 pixels is too large", "1000 × 1000 像素太大"},
            {"3000000000 x 1 pixels is too large", "3000000000 × 1 像素太大"},
            {"samples are not read", "32 位有符号样本"},
            {"folder", "文件夹"}};
        // Latin words other than the file's name, extensions (.png) and units (MB) are English
        const QRegularExpression english("(?<![.A-Za-z])[A-Za-z]{3,}");
        auto check = [&](const QString& message, const QString& lead, const QString& file,
                         const QString& words) {
            QVERIFY2(message.startsWith(lead), qPrintable(message));
            const QString path = QDir::toNativeSeparators(file);
            QVERIFY2(message.contains(path), qPrintable(message));
            QString rest = message;
            rest.remove(path);
            QVERIFY2(!rest.contains(english), qPrintable(message));
            QVERIFY2(!rest.contains("原因不明"), qPrintable(message));
            QVERIFY2(rest.contains(words), qPrintable(message + " lacks " + words));
        };
        for (const testing::BadPicture& c : testing::WriteBadPictures(bad.toStdString())) {
            const QString reason = QString::fromStdString(c.reason);
            QVERIFY2(chinese.contains(reason), qPrintable("no Chinese words for " + reason));
            dialogs->errors.clear();
            dialogs->answer = bad + "/" + QString::fromStdString(c.name);
            w->CmdOpen->click();
            QCOMPARE(dialogs->errors.size(), 1);
            check(dialogs->errors[0], "无法打开图像", dialogs->answer, chinese[reason]);
        }
        for (const auto& [name, words] :
             {std::pair{QStringLiteral("no/such/folder/x.png"), QStringLiteral("不存在")},
              std::pair{QStringLiteral("picture.gif"), QStringLiteral("不能保存为这种类型")}}) {
            dialogs->errors.clear();
            dialogs->saveAnswer = dir.filePath(name);
            w->findChild<QShortcut*>()->activated();
            QCOMPARE(dialogs->errors.size(), 1);
            check(dialogs->errors[0], "无法保存图像", dialogs->saveAnswer, words);
        }
    }

    // Closing the window while text is typed into the distribution box: the box settles its text
    // as it loses focus, after the window's own part is gone (the sanitizer build sees a stray
    // call into it).
    void destroyedWhileTyping() {
        QApplication::setActiveWindow(w.get());
        w->CmdDistri->lineEdit()->setFocus();
        QTest::keyClicks(w->CmdDistri->lineEdit(), "ab");
        QCOMPARE(w->CmdDistri->ListIndex(), -1);
        w.reset();
    }

    void unloadReleasesTheBuffer() {
        w.reset();
        const int before = platform::LiveObjectCount();
        auto window = std::make_unique<FrmTest>();
        QCOMPARE(platform::LiveObjectCount(), before + 3);  // buffer: context and bitmap; view
        window->close();
        QCOMPARE(platform::LiveObjectCount(), before + 1);
        window.reset();
        QCOMPARE(platform::LiveObjectCount(), before);
    }
};

QTEST_MAIN(FrmTestTest)
#include "ui_frmtest_test.moc"
