// The demonstration window: a viewport with the picture, the equalization and picture buttons,
// and the parameter panel; its handlers run the engine on the image buffer it owns.
#pragma once

#include <QThreadPool>
#include <QTransform>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/histeq.h"
#include "image/cimage.h"
#include "ui/controls.h"
#include "ui/messages.h"

class QAction;
class QPropertyAnimation;
class QTimer;
class QLabel;
class QMenu;

namespace histeq::ui {

class ZoomView;

class FrmTest : public QWidget {
    Q_OBJECT
  public:
    // Builds the controls with the built-in photograph in the view and the keeper, then loads.
    explicit FrmTest(QWidget* parent = nullptr);
    ~FrmTest() override;

    // The controls, named as the handlers use them. Children of the window own them.
    PictureBox* Container;  // the viewport: holds and clips Pic
    PictureBox* Pic;        // the view: the current picture at one pixel per screen pixel
    PictureBox* PicS;       // hidden: keeps the unprocessed picture for the restore command
    PictureBox* Picture1;   // the parameter panel
    CommandButton *CmdOpen, *CmdReset, *CmdCLAHE, *CmdAHE, *CmdCLHE, *CmdHE;
    HScrollBar *TileX, *TileY, *Limit, *Alpha;
    LabelArray LblInfo;
    ComboBox* CmdDistri;
    CheckBox* ChkSep;

    // Start-up and close.
    void Form_Load();
    void Form_Unload();

    // Equalization commands: CLAHE with the controls as they stand; the others force sliders.
    void CmdCLAHE_Click();
    void CmdAHE_Click();
    void CmdCLHE_Click();
    void CmdHE_Click();

    // Value labels that follow the sliders.
    void TileX_Change();
    void TileX_Scroll();
    void TileY_Change();
    void TileY_Scroll();
    void Limit_Change();
    void Limit_Scroll();
    void Alpha_Change();
    void Alpha_Scroll();

    // Opening a picture file and restoring the unprocessed picture.
    void CmdOpen_Click();
    void CmdReset_Click();

    // Panning a picture larger than the viewport with the left button (1 left, 2 right,
    // 4 middle; X and Y in pixels from the view's corner).
    void Pic_MouseDown(std::int16_t Button, std::int16_t Shift, float X, float Y);
    void Pic_MouseMove(std::int16_t Button, std::int16_t Shift, float X, float Y);

    // Opens a picture file as the open command does with a chosen one (also used for a file
    // named on the command line or dropped on the window). The file is decoded off the
    // interface thread with the busy cursor and its name shown. Throws, changing nothing, when
    // the file cannot be read or its picture not be imported.
    void OpenPictureFile(const QString& path);
    // Shows a decoded picture as the open command does, all or nothing: the buffer is made
    // first, and a picture it cannot hold throws, naming path, before anything changes.
    void OpenPicture(std::shared_ptr<const QtPicture> picture, const QString& path);

    // Asks for a file name (suggesting SuggestedSaveName) and writes a copy of the buffer there
    // as PNG, BMP or JPEG off the interface thread (Ctrl+S).
    void SaveShownPicture();
    // The picture's name with the last command's method before the extension, as the
    // command-line tool names its results ("photo-clahe.jpg").
    QString SuggestedSaveName() const;

    // Takes back the last equalization command, or does it again (Ctrl+Z, Ctrl+Shift+Z). The
    // history holds the last 5 pictures, at most 1 GiB of them; opening and restoring clear it.
    void Undo();
    void Redo();
    bool CanUndo() const { return !undo_.empty(); }
    bool CanRedo() const { return !redo_.empty(); }

    // Zoom, drawing only: 100 % (the view as it is panned) or a scale at which the picture is
    // drawn into the viewport. F switches between fitting the picture whole and 100 %; Ctrl and
    // the wheel zoom about the pointer.
    void ZoomToFit();
    void ZoomActual();
    void ToggleFit();
    void ZoomAbout(double factor, QPointF inViewport);
    double ZoomFactor() const;  // 1 at 100 %
    bool Fitted() const { return fit_; }
    ZoomView* ScaledView() const { return zoomView_; }
    // Where the picture's pixels are drawn in the viewport's inner area (Container->Client()):
    // at 100 % where the view stands, else as the scaled view draws them.
    QTransform PictureToViewport() const;

    // Before and after: shows the unprocessed picture while on (B held, or the view's menu until
    // chosen again), with a mark over the view, without touching the buffer or the view's
    // surface. Any command that changes the picture turns it off.
    void ShowOriginal(bool on);
    bool ShowingOriginal() const { return Pic->ShowingPicture(); }

    // The view's menu (right click on the view); Extend adds entries after the window's own.
    void ExtendViewMenu(std::function<void(QMenu&)> entries);

    // Runs a user's action as a handler: after the window closed it does nothing; during long
    // work (opening, equalizing, saving) it waits and runs after it, in turn; an error leaving
    // it is reported in a message box and the window goes on.
    void Perform(std::function<void()> action);
    template <class Action>
    void Report(Action&& action);
    // True while an open, an equalization or a save is under way.
    bool Busy() const { return busy_ > 0; }
    // The status text shown over the viewport during long work and after a save.
    QLabel* Status() const { return status_; }
    // The zoom, the picture's size and its file's name, shown briefly over the viewport when one
    // of them changes, then faded out.
    QLabel* ViewInfo() const { return info_; }

    // For windows that follow this one: the buffer (what the view shows after a command; empty
    // after close), the parameters the controls stand at, and the kept unprocessed picture.
    const Cimage& Image() const;
    Params CurrentParams() const;
    std::shared_ptr<const QtPicture> KeptPicture() const { return PicS->Picture(); }

  signals:
    // The buffer's pixels were replaced: an equalization, an opened picture or a restore.
    void PictureChanged();
    // A slider, the check box or the distribution changed (also while a thumb is dragged).
    void ParamsChanged();
    // The picture moved or was scaled in the viewport (PictureToViewport changed).
    void ViewChanged();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void RunMethod(std::string_view name);
    class BusyScope;
    struct Snapshot {
        std::vector<std::uint8_t> bytes;
        QString method;
    };

    void CreateControls();
    void ConnectHandlers();
    void CreateViewActions();
    void CentreView();
    void ImportIntoBuffer();
    void ShowError(const QString& text);
    void ShowStatus(const QString& text, int milliseconds);
    QString ViewInfoText() const;
    void ShowViewInfo();
    void ShowViewMenu(QPoint global);
    void RunDeferred();
    void ShowOpened(std::shared_ptr<const QtPicture> picture, std::unique_ptr<Cimage> buffer,
                    const QString& path);
    void ShowBuffer();
    void RememberForUndo();
    void Restore(std::vector<Snapshot>& from, std::vector<Snapshot>& to);
    void SetZoom(double scale, QPointF anchor);
    void PlaceView(QPointF at, QPointF inViewport);
    void KeepZoom();
    // Runs work on a pool thread while the window repaints, holding back the user's actions,
    // with the busy cursor and status (shown at once, or after about 0.2 s when delayed);
    // rethrows what work threw.
    void Working(const QString& status, bool delayed, const std::function<void()>& work);

    std::unique_ptr<Cimage> Img;
    float DownX = 0, DownY = 0;
    float NewLeft = 0, NewTop = 0;

    // The window's own worker for long work, so it never queues behind the inspector's previews.
    QThreadPool worker_;
    int busy_ = 0;
    std::deque<std::function<void()>> deferred_;
    QLabel* status_ = nullptr;
    QLabel* originalMark_ = nullptr;  // over the view while it shows the unprocessed picture
    QLabel* info_ = nullptr;
    QString infoShown_;  // the text last shown in info_
    QTimer* infoHold_ = nullptr;
    QPropertyAnimation* infoFade_ = nullptr;
    QString picturePath_;   // the shown picture's file; empty for the built-in photograph
    QString method_;        // the last command's method, for the save name
    QString forcedMethod_;  // set by a button that forces sliders, for the command it runs
    std::vector<Snapshot> undo_, redo_;
    ZoomView* zoomView_ = nullptr;
    bool fit_ = false;
    QAction *fitAction_ = nullptr, *actualAction_ = nullptr, *originalAction_ = nullptr,
            *undoAction_ = nullptr, *redoAction_ = nullptr;
    std::vector<std::function<void(QMenu&)>> menuExtensions_;
};

// The window's caption at start, also the title of its message boxes.
inline constexpr const char* kWindowCaption = "直方图均衡";

// The open command's filter and dialog title.
inline constexpr const char* kOpenFilter =
    "All Suppported Images |*.bmp;*.jpg;|BMP Images|*.bmp|JPG Images|*.jpg";
inline constexpr const char* kOpenTitle = "选择图像";
// The filter the open dialog is given: the entries above and one for every format the program
// reads.
QString OpenDialogFilter();

// A value label's text: at most 15 significant digits, no trailing zeros ("0.01", "1").
QString DecimalText(double value);

template <class Action>
void FrmTest::Report(Action&& action) {
    try {
        action();
    } catch (const std::bad_alloc&) {
        ShowError(QStringLiteral("内存不足，无法处理这幅图像。"));
    } catch (const std::exception& error) {
        ShowError(ErrorText(error));
    }
}

}  // namespace histeq::ui
