// The demonstration window on Qt's offscreen platform: layout at 15 twips per pixel, start state,
// the equalization commands against the engine run directly, value labels, open and restore
// through a stand-in dialog, panning, and the extras (drop, save).
#include <QApplication>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include "image/picture_loader.h"
#include "platform/gdi.h"
#include "platform/screen.h"
#include "support/images.h"
#include "support/ui_fixtures.h"
#include "ui/api.h"
#include "ui/frm_test.h"

using namespace histeq;
using histeq::testing::MakePictureFile;
using histeq::testing::Pixels;
using histeq::testing::WindowState;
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

    void typedDistributionSelectsNothing() {
        QTest::keyClicks(w->CmdDistri->lineEdit(), "x");
        QCOMPARE(w->CmdDistri->ListIndex(), -1);
        QCOMPARE(w->CurrentParams().Distri, -1);
        w->CmdCLAHE->click();  // the engine leaves unmapped levels to the pixels' clamp
        QVERIFY(dialogs->errors.isEmpty());
        w->CmdDistri->SetListIndex(1);
        QCOMPARE(w->CurrentParams().Distri, 1);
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
            QCOMPARE(dialogs->filter,
                     QStringLiteral("All Suppported Images |*.bmp;*.jpg;|BMP Images|*.bmp|"
                                    "JPG Images|*.jpg"));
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
        QTest::newRow("missing file") << dir.filePath("missing.jpg") << true << "no such file";
        QFile empty(dir.filePath("empty.bmp"));
        empty.open(QIODevice::WriteOnly);
        QTest::newRow("empty file") << empty.fileName() << true << "empty";
        QFile text(dir.filePath("notes.jpg"));
        text.open(QIODevice::WriteOnly);
        text.write("these are not the pixels you are looking for\n");
        QTest::newRow("not a picture") << text.fileName() << true << "not a picture";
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
        QCOMPARE(w->Pic->size(), QSize(64, 48));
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
