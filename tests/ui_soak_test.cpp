// The window driven through thousands of random actions on Qt's offscreen platform, with its
// invariants checked after every one. The seed is printed; HISTEQ_SOAK_SEED and
// HISTEQ_SOAK_ACTIONS choose another seed or a longer run.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <cmath>
#include <memory>
#include <optional>
#include <random>

#include "platform/screen.h"
#include "support/images.h"
#include "support/ui_fixtures.h"
#include "ui/analysis_window.h"
#include "ui/api.h"
#include "ui/frm_test.h"
#include "ui/zoom_view.h"

using namespace histeq;
using histeq::testing::MakePictureFile;
using histeq::testing::Pixels;
using histeq::ui::FrmTest;

namespace {

// Returns the variable parsed as an unsigned long, or fallback when it is unset or does not parse.
// An empty or "abc" value gives the fallback, while "0" gives 0.
unsigned long EnvNumber(const char* name, unsigned long fallback) {
    bool ok = false;
    const unsigned long value = qEnvironmentVariable(name).toULong(&ok);
    return ok ? value : fallback;
}

// Lists only the file names, sorted by name, so two listings of the same folder compare equal as
// lists.
QStringList Listing(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

// Act performs one random action and records what it should do in the fields below. The soak loop
// waits for the window to settle, then CheckInvariants compares the window against those
// expectations. Per-action fields are reset at the start of each loop iteration.
class SoakTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Seeded once in soak, so a given seed reproduces the same sequence of picks.
    std::mt19937 random;
    // Created only after the dialogs are replaced, and destroyed before they are restored.
    std::unique_ptr<FrmTest> w;
    // Paths for opens and drops. The bad paths include an empty file, a non-picture and a path
    // that does not exist.
    QStringList good, bad;
    QStringList expectedFiles;  // what the folder may hold: fixtures and the saves asked for
    // The replaced open and save dialogs return these, so each is set before the click that shows
    // its dialog. An empty answer acts as a cancel.
    QString openAnswer, saveAnswer;
    // Counted by the replaced error dialog. The loop allows at most one per action.
    int errors = 0;
    // Reset before each action. While it is false, any error dialog fails the test.
    bool errorExpected = false;
    // Null means the next check must find a different kept picture than the last one. Otherwise
    // the kept picture must be this exact object.
    std::shared_ptr<const QtPicture> expectedKept;
    QString step;  // the action in progress, for failure messages
    // A zoom about a point of the viewport, and the picture point that was under it.
    std::optional<std::pair<QPointF, QPointF>> zoomedAbout;
    // Set by the window's PictureChanged signal.
    bool pictureChanged = false;  // by the action in progress

    // Uniform over 0..n-1, so n must be at least 1. For example, Pick(18) covers exactly the
    // switch's cases 0 to 17.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
    // True for 0..percent-1 out of 0..99, so Chance(15) holds for 15 of 100 values.
    bool Chance(int percent) { return Pick(100) < percent; }

    // A file for an open or a drop: mostly good, sometimes bad, sometimes none (cancel).
    QString Choose(bool allowCancel) {
        // With allowCancel: k == 0 cancels (10%), 1-2 picks a bad file (20%), and 3-9 picks a good
        // one (70%). Without allowCancel, 0-2 picks a bad file (30%).
        const int k = Pick(10);
        if (allowCancel && k == 0) return {};
        if (k < 3) return bad[Pick(bad.size())];
        return good[Pick(good.size())];
    }

    // Notes what an open of path should do to the kept picture and the error count.
    void ExpectOpen(const QString& path) {
        // A cancel leaves expectedKept set, so the check demands the same kept picture as before.
        if (path.isEmpty()) return;
        // A bad file must raise exactly one error and leave the kept picture as it was.
        if (bad.contains(path)) {
            errorExpected = true;
        } else {
            // A null expectation makes CheckInvariants require a kept picture different from
            // previousKept.
            expectedKept.reset();  // a new picture, checked below
            step += QStringLiteral(" (good)");
        }
    }

    // Until the work and what waited for it are done (the inspector's previews go on beside).
    void Settle() {
        // Runs events the action posted before Busy is first polled, so work they start is waited
        // for too. A timeout of 20 s fails with the step as the message, and the loop then stops
        // on currentTestFailed.
        QCoreApplication::processEvents();
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         QCoreApplication::processEvents();
                         return !w->Busy();
                     },
                     20000),
                 qPrintable(step));
    }

    // Until the inspector shows the preview of the newest settings.
    void SettlePreview(ui::Inspector* inspector) {
        // Events are processed after the wait, so the finished preview is applied before anything
        // is compared against it.
        QVERIFY2(QTest::qWaitFor([&] { return !inspector->PreviewPending(); }, 20000),
                 qPrintable(step));
        QCoreApplication::processEvents();
    }

    // The tile grid of the kept picture with the window's settings.
    Geometry Grid() const {
        // Uses the kept picture's size and the window's current parameters. The grid and hover
        // checks below rely on this same grid.
        const QSize size = w->KeptPicture()->image().size();
        return ComputeGeometry(size.width(), size.height(), 3, w->CurrentParams());
    }

    // The event carries both local and global positions. sendEvent delivers it synchronously, so
    // its effect is visible on return.
    void Mouse(QWidget* target, QEvent::Type type, QPointF at, Qt::MouseButton button,
               Qt::MouseButtons held) {
        QMouseEvent event(type, at, target->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }

    // A drag-enter is sent before the drop at the same point, both carrying the file's URL. The
    // stack-held data is enough because both sends are synchronous.
    void Drop(const QString& path) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter({500, 300}, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &enter);
        QDropEvent drop(QPointF(500, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &drop);
    }

    void Act() {
        ui::HScrollBar* sliders[] = {w->TileX, w->TileY, w->Limit, w->Alpha};
        QPushButton* commands[] = {w->CmdCLAHE, w->CmdAHE, w->CmdCLHE, w->CmdHE};
        // Cases 0 and 1 both click a command, so command clicks are twice as likely as any other
        // single action.
        switch (Pick(18)) {
            case 0:
            case 1: {
                QPushButton* b = commands[Pick(4)];
                step = QStringLiteral("click ") + b->objectName();
                b->click();
                break;
            }
            case 2:
                openAnswer = Choose(true);
                step = QStringLiteral("open ") + openAnswer;
                ExpectOpen(openAnswer);
                w->CmdOpen->click();
                break;
            case 3:
                // No expectation changes, so the kept picture must stay the same object.
                step = QStringLiteral("restore");
                w->CmdReset->click();
                break;
            case 4: {
                ui::HScrollBar* s = sliders[Pick(4)];
                // Inclusive range. For example, minimum 2 and maximum 5 gives Pick(4), which
                // yields 0..3 and so 2..5.
                const int value = s->minimum() + Pick(s->maximum() - s->minimum() + 1);
                step = QStringLiteral("set %1 to %2").arg(s->objectName()).arg(value);
                s->SetValue(static_cast<std::int16_t>(value));
                break;
            }
            case 5: {
                ui::HScrollBar* s = sliders[Pick(4)];
                const Qt::Key keys[] = {Qt::Key_Left,     Qt::Key_Right, Qt::Key_PageUp,
                                        Qt::Key_PageDown, Qt::Key_Home,  Qt::Key_End};
                const Qt::Key key = keys[Pick(6)];
                step = QStringLiteral("key %1 on %2").arg(int(key)).arg(s->objectName());
                QTest::keyClick(s, key);
                break;
            }
            case 6:
                step = QStringLiteral("check box");
                // Sets one of the values 0, 1 or 2.
                w->ChkSep->SetValue(Pick(3));
                break;
            case 7:
                if (Chance(50)) {
                    const int index = Pick(3);
                    step = QStringLiteral("choose distribution %1").arg(index);
                    w->CmdDistri->setCurrentIndex(index);
                    // setCurrentIndex does not emit activated, so it is emitted by hand to stand
                    // for the user's choice.
                    emit w->CmdDistri->activated(index);
                } else {
                    // Includes an empty text and non-Latin ones. editingFinished is emitted only
                    // half the time, so typed text may stay unapplied into later actions.
                    const QString texts[] = {"abXc", "指数", "Rayleigh", "", "x"};
                    const QString text = texts[Pick(5)];
                    step = QStringLiteral("type distribution '%1'").arg(text);
                    w->CmdDistri->lineEdit()->clear();
                    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, text);
                    QApplication::sendEvent(w->CmdDistri->lineEdit(), &key);
                    if (Chance(50)) emit w->CmdDistri->lineEdit()->editingFinished();
                }
                break;
            case 8: {
                // No cancel here, since a drop always carries a file.
                const QString path = Choose(false);
                step = QStringLiteral("drop ") + path;
                ExpectOpen(path);
                Drop(path);
                break;
            }
            case 9: {
                step = QStringLiteral("drag");
                // Coordinates run from -20 to the size plus 19, so some presses fall outside the
                // picture.
                QPointF at(Pick(w->Pic->width() + 40) - 20, Pick(w->Pic->height() + 40) - 20);
                Mouse(w->Pic, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
                // Makes 1 to 6 moves, each shifting by -100..100 on each axis.
                for (int i = Pick(6); i >= 0; --i) {
                    at += QPointF(Pick(201) - 100, Pick(201) - 100);
                    Mouse(w->Pic, QEvent::MouseMove, at, Qt::NoButton,
                          Chance(85) ? Qt::LeftButton : Qt::LeftButton | Qt::RightButton);
                }
                Mouse(w->Pic, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
                break;
            }
            case 10: {
                const QString names[] = {"a.png", "b.bmp", "c.jpg", "d.gif", ""};
                const QString name = names[Pick(5)];
                // An empty name stands for a cancelled save, and no file is expected from it.
                saveAnswer = name.isEmpty() ? QString() : dir.filePath("saved-" + name);
                step = QStringLiteral("save ") + saveAnswer;
                // A .gif save must raise an error and leaves no expected file. Other named saves
                // are added so the final folder check accepts them.
                if (name.endsWith(".gif"))
                    errorExpected = true;
                else if (!name.isEmpty())
                    expectedFiles << "saved-" + name;
                // Emits activated on the first QShortcut child found, which this case uses to
                // start the save.
                w->findChild<QShortcut*>()->activated();
                break;
            }
            case 11: {
                // open it, or while it is open: close it, switch its grid, inspect a tile, pick
                // the preview's colour mode
                step = QStringLiteral("inspector");
                ui::Inspector* inspector = ui::FindInspector(*w);
                const int k = Pick(5);
                // While the inspector is absent or hidden, every pick toggles it. Once it is
                // shown, one pick in five toggles it.
                if (!inspector || !inspector->isVisible() || k == 0)
                    ui::ToggleInspector(*w);
                else if (k == 1)
                    inspector->GridToggle()->toggle();
                else if (k == 2)
                    inspector->InspectTile(QPoint(Pick(60) - 5, Pick(60) - 5));
                else if (k == 3)
                    inspector->Arrange(!inspector->Stacked());
                else
                    inspector->ModeChooser()->setCurrentIndex(Pick(4));
                break;
            }
            case 12:
                step = Chance(50) ? QStringLiteral("undo") : QStringLiteral("redo");
                // Whether the action undoes or redoes is read back from step, which was just set
                // from the same Chance call.
                step == QStringLiteral("undo") ? w->Undo() : w->Redo();
                break;
            case 13: {
                const int k = Pick(5);
                step = QStringLiteral("zoom %1").arg(k);
                if (k == 0) {
                    w->ToggleFit();
                } else if (k == 3) {
                    // any scale the wheel reaches, about any point
                    const double factor = std::pow(1.25, Pick(13) - 6);
                    const QPointF at(Pick(w->Container->Client()->width()),
                                     Pick(w->Container->Client()->height()));
                    step += QStringLiteral(" by %1 at %2,%3").arg(factor).arg(at.x()).arg(at.y());
                    // Records the viewport point and the picture point under it before zooming,
                    // for ZoomMismatch in the check.
                    zoomedAbout = {at, testing::PictureAt(*w, at)};
                    w->ZoomAbout(factor, at);
                } else if (k == 4) {
                    // a drag of the scaled view (at 100 %, of the view)
                    QWidget* target = w->ScaledView()->isVisible()
                                          ? static_cast<QWidget*>(w->ScaledView())
                                          : static_cast<QWidget*>(w->Pic);
                    QPointF at(Pick(target->width() + 1), Pick(target->height() + 1));
                    Mouse(target, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
                    at += QPointF(Pick(301) - 150, Pick(301) - 150);
                    Mouse(target, QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton);
                    Mouse(target, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
                } else if (k == 1) {
                    QWidget* target = w->ScaledView()->isVisible()
                                          ? static_cast<QWidget*>(w->ScaledView())
                                          : static_cast<QWidget*>(w->Pic);
                    const QPointF at(Pick(target->width() + 1), Pick(target->height() + 1));
                    // The wheel lands on the target, but zoomedAbout is kept in viewport
                    // coordinates, the same as case 3.
                    const QPointF inViewport = target->mapTo(w->Container->Client(), at);
                    zoomedAbout = {inViewport, testing::PictureAt(*w, inViewport)};
                    // One notch up or down with Control held.
                    QWheelEvent wheel(at, target->mapToGlobal(at), {}, {0, Chance(50) ? 120 : -120},
                                      Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
                    QApplication::sendEvent(target, &wheel);
                } else {
                    // Reached when k == 2.
                    w->ZoomActual();
                }
                break;
            }
            case 14:
                // from the view's menu (on until chosen again), or B pressed or let go
                if (Chance(50)) {
                    step = QStringLiteral("before and after from the menu");
                    // Triggers each checkable action whose text begins with that prefix. The mode
                    // then stays on until it is chosen again.
                    for (QAction* a : w->findChildren<QAction*>())
                        if (a->isCheckable() && a->text().startsWith("显示原图")) a->trigger();
                } else {
                    step = QStringLiteral("before and after with B");
                    // A press and a release are chosen independently, so B can stay held across
                    // later actions.
                    Chance(50) ? QTest::keyPress(w.get(), Qt::Key_B)
                               : QTest::keyRelease(w.get(), Qt::Key_B);
                }
                break;
            case 16: {
                // the pointer over the viewport: with the inspector open, its tile is the one
                // the view shows there
                const QPointF at(Pick(w->Container->Client()->width()),
                                 Pick(w->Container->Client()->height()));
                step = QStringLiteral("hover at %1,%2, zoom %3")
                           .arg(at.x())
                           .arg(at.y())
                           .arg(w->ZoomFactor());
                ui::Inspector* inspector = ui::FindInspector(*w);
                if (!inspector || !inspector->isVisible()) {
                    testing::Hover(*w, at);
                    break;
                }
                // The preview must be current before hovering, or the inspected tile could lag
                // behind.
                SettlePreview(inspector);
                testing::Hover(*w, at);
                const QPointF pixel = testing::PictureAt(*w, at);
                const QSize size = w->KeptPicture()->image().size();
                // The tile is checked only when the pointer is over the picture itself, not the
                // margin around it.
                if (pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < size.width() &&
                    pixel.y() < size.height()) {
                    const QPoint tile = testing::TileOf(Grid(), pixel);
                    QVERIFY2(
                        inspector->InspectedTile() == std::optional<QPoint>(tile),
                        qPrintable(step +
                                   QStringLiteral(": tile %1,%2").arg(tile.x()).arg(tile.y())));
                }
                break;
            }
            case 17: {
                // typing into the distribution box, then a click on the view: the view's keys
                // act on the view again, and nothing reaches the box
                step = QStringLiteral("type, click the view, F");
                // Makes the window active so that setFocus and the click's focus change take
                // effect on the offscreen platform.
                QApplication::setActiveWindow(w.get());
                QLineEdit* box = w->CmdDistri->lineEdit();
                box->setFocus();
                QTest::keyClicks(box, "ab");
                QWidget* client = w->Container->Client();
                QTest::mouseClick(client, Qt::LeftButton, {},
                                  QPoint(Pick(client->width()), Pick(client->height())));
                // The box's text and the fit state are recorded after the click. Pressing F must
                // then flip the fit state and leave the text as it was.
                const QString text = w->CmdDistri->currentText();
                const bool fitted = w->Fitted();
                QWidget* focus = QApplication::focusWidget();
                QVERIFY2(focus && focus != box, qPrintable(step));
                QTest::keyClick(focus, Qt::Key_F);
                QVERIFY2(w->Fitted() != fitted, qPrintable(step));
                QVERIFY2(w->CmdDistri->currentText() == text, qPrintable(step));
                break;
            }
            case 15: {
                // a command given while a picture opens runs after it
                openAnswer = Choose(false);
                QPushButton* b = commands[Pick(4)];
                step = QStringLiteral("open %1 with %2 during it").arg(openAnswer, b->objectName());
                ExpectOpen(openAnswer);
                // A zero-delay timer that fires once the event loop turns during or after the
                // open. Using b as the context drops the call if b is destroyed.
                QTimer::singleShot(0, b, [b] { b->click(); });
                w->CmdOpen->click();
                break;
            }
        }
    }

    void CheckInvariants() {
        const QString at = step;
        // The surface, the image, the kept picture and the widget must all have the image's size.
        const QImage surface = w->Pic->SurfaceImage();
        const QSize size(w->Image().Width(), w->Image().Height());
        QVERIFY2(surface.size() == size, qPrintable(at));
        QVERIFY2(w->KeptPicture()->image().size() == size, qPrintable(at));
        QVERIFY2(w->Pic->size() == size, qPrintable(at));
        QVERIFY2(testing::Pixels(w->Image()) == Pixels(surface), qPrintable(at));
        // what the view paints, without the inspector's grid drawn over it
        QImage painted(w->Pic->size(), QImage::Format_RGB32);
        // Only DrawWindowBackground is passed, so child widgets such as the inspector's grid are
        // left out of the render.
        w->Pic->render(&painted, {}, {}, QWidget::DrawWindowBackground);
        // While the original is shown, the view must paint the kept picture instead of the
        // processed surface.
        const QImage expectedPaint = w->ShowingOriginal() ? w->KeptPicture()->image() : surface;
        QVERIFY2(Pixels(painted) == Pixels(expectedPaint), qPrintable(at));
        // the unprocessed picture is marked while shown, and a changed picture is shown as it is
        QVERIFY2(w->findChild<QWidget*>("OriginalMark")->isVisible() == w->ShowingOriginal(),
                 qPrintable(at));
        if (pictureChanged) QVERIFY2(!w->ShowingOriginal(), qPrintable(at));

        // Matches only the fixed caption, or the timing caption with an integer and no leading
        // zeros. For example, "0ms" and "-12ms" match, but "007ms" does not.
        static const QRegularExpression title("^(直方图均衡|计算用时-?(0|[1-9][0-9]*)ms)$");
        QVERIFY2(title.match(w->windowTitle()).hasMatch(), qPrintable(at + " " + w->windowTitle()));

        // Compares pointers, so this checks identity and not pixel content.
        if (expectedKept)
            QVERIFY2(w->KeptPicture() == expectedKept, qPrintable(at));
        else
            QVERIFY2(w->KeptPicture() != previousKept, qPrintable(at + ": no new picture"));
        // Both expectations move to the current picture, so the next action is judged against it.
        previousKept = expectedKept = w->KeptPicture();

        // Labels 1, 2, 4 and 7 must show the slider values. Limit is divided by 1000 and Alpha by
        // 100, so Limit 2500 must read as DecimalText(2.5).
        const QStringList labels = {w->LblInfo(1).Caption(), w->LblInfo(2).Caption(),
                                    w->LblInfo(4).Caption(), w->LblInfo(7).Caption()};
        const QStringList values = {QString::number(w->TileX->Value()),
                                    QString::number(w->TileY->Value()),
                                    ui::DecimalText(w->Limit->Value() / 1000.0),
                                    ui::DecimalText(w->Alpha->Value() / 100.0)};
        QVERIFY2(labels == values, qPrintable(at + ": " + labels.join(' ')));
        // The three indices match the three choices picked in case 7.
        QVERIFY2(w->CurrentParams().Distri >= 0 && w->CurrentParams().Distri <= 2, qPrintable(at));

        // fitting never enlarges; the zoom and size shown over the view are the current ones
        if (w->Fitted()) QVERIFY2(w->ZoomFactor() <= 1.0, qPrintable(at));
        if (w->ViewInfo()->isVisible()) {
            const QString info = w->ViewInfo()->text();
            // The zoom is shown rounded to whole percent, so a factor of 1.5625 must appear as
            // "156%".
            QVERIFY2(
                info.startsWith(QString::number(w->ZoomFactor() * 100, 'f', 0) + "%") &&
                    info.contains(
                        QStringLiteral("%1 × %2").arg(w->Image().Width()).arg(w->Image().Height())),
                qPrintable(at + ": " + info));
        }

        // a zoom about the pointer keeps the picture point under it, as far as the edges let it
        if (zoomedAbout) {
            const QString moved =
                testing::ZoomMismatch(*w, zoomedAbout->first, zoomedAbout->second);
            QVERIFY2(moved.isEmpty(),
                     qPrintable(at + QStringLiteral(", zoom %1: ").arg(w->ZoomFactor()) + moved));
        }

        // the grid lies over the picture where the view shows it, at whatever zoom
        ui::Inspector* inspector = ui::FindInspector(*w);
        // Checked only with the grid switched on. The preview is settled first so the grid matches
        // the newest settings.
        if (inspector && inspector->isVisible() && inspector->GridToggle()->isChecked()) {
            SettlePreview(inspector);
            QVERIFY2(inspector->Grid()->isVisible(), qPrintable(at));
            const std::optional<QPoint> tile = inspector->InspectedTile();
            const QString grid =
                testing::GridMismatch(*w, *inspector->Grid(), Grid(),
                                      tile ? std::optional<int>(tile->y()) : std::nullopt);
            QVERIFY2(grid.isEmpty(),
                     qPrintable(at + QStringLiteral(", zoom %1: ").arg(w->ZoomFactor()) + grid));
        }
    }

    // The kept picture seen at the last check, used when a new picture is expected.
    std::shared_ptr<const QtPicture> previousKept;

  private slots:
    void soak() {
        platform::SetTwipsPerPixel(15, 15);
        QVERIFY(dir.isValid());
        // The defaults apply when the variables are unset or do not parse.
        const unsigned long seed = EnvNumber("HISTEQ_SOAK_SEED", 20261213);
        const unsigned long actions = EnvNumber("HISTEQ_SOAK_ACTIONS", 600);
        qInfo("soak: seed %lu, %lu actions (HISTEQ_SOAK_SEED, HISTEQ_SOAK_ACTIONS)", seed, actions);
        random.seed(static_cast<std::mt19937::result_type>(seed));

        // Five good pictures of differing shapes and formats.
        good << MakePictureFile(dir, "odd.bmp", 97, 61, 1)
             << MakePictureFile(dir, "wide.png", 300, 40, 2)
             << MakePictureFile(dir, "tall.jpg", 120, 700, 3)
             << MakePictureFile(dir, "small.png", 24, 16, 4)
             << MakePictureFile(dir, "large.png", 1100, 540, 5);
        // Both files are created empty, and then text gets contents that are not a picture.
        QFile empty(dir.filePath("empty.bmp"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        QFile text(dir.filePath("text.jpg"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("not a picture\n");
        text.close();
        bad << empty.fileName() << text.fileName() << dir.filePath("missing.png");
        // The fixtures alone, taken before any save, as the starting set of allowed files.
        expectedFiles = Listing(dir.path());
        // Snapshot of the working directory, which must be unchanged after the run.
        const QStringList elsewhere = Listing(QDir::currentPath());

        // The dialogs return the current answers. previous is kept so it can be restored after the
        // window is gone.
        const ui::API::Dialogs previous =
            ui::API::ReplaceDialogs({[this](QWidget*, const QString&, const QString&,
                                            const QString&) { return openAnswer; },
                                     [this](QWidget*, const QString&, const QString&,
                                            const QString&) { return saveAnswer; },
                                     [this](QWidget*, const QString&, const QString& message) {
                                         // Errors are always counted. An unexpected one records a
                                         // failure, which the loop then notices through
                                         // currentTestFailed.
                                         ++errors;
                                         if (!errorExpected)
                                             QFAIL(qPrintable(step + ": " + message));
                                     }});

        // The window is built after the dialogs are replaced, so every dialog it opens goes to the
        // lambdas.
        w = std::make_unique<FrmTest>();
        ui::AttachInspector(*w);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // The start-up picture is the baseline for the first check.
        previousKept = expectedKept = w->KeptPicture();
        connect(w.get(), &FrmTest::PictureChanged, this, [this] { pictureChanged = true; });

        // Each iteration clears the per-action state, acts, settles, prefixes step with its index,
        // and then checks.
        for (unsigned long i = 0; i < actions; ++i) {
            errorExpected = false;
            zoomedAbout.reset();
            pictureChanged = false;
            const int errorsBefore = errors;
            Act();
            Settle();
            // QVERIFY inside Settle or CheckInvariants returns only from that helper, so the
            // failure is checked here and the loop stops.
            if (QTest::currentTestFailed()) break;
            step = QStringLiteral("#%1 %2").arg(i).arg(step);
            CheckInvariants();
            if (QTest::currentTestFailed()) break;
            // A single action may raise at most one error dialog.
            QVERIFY2(errors - errorsBefore <= 1, qPrintable(step));
        }
        // The window is closed and destroyed before the dialogs are restored, so nothing it does
        // late reaches the old dialogs.
        w->close();
        w.reset();
        ui::API::ReplaceDialogs(previous);
        QCOMPARE(Listing(QDir::currentPath()), elsewhere);
        expectedFiles.removeDuplicates();
        expectedFiles.sort();
        // Each file left in the folder must be a fixture or a requested save. A requested save
        // does not have to exist.
        for (const QString& file : Listing(dir.path()))
            QVERIFY2(expectedFiles.contains(file), qPrintable(file));
    }
};

QTEST_MAIN(SoakTest)
#include "ui_soak_test.moc"
