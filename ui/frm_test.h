// The demonstration window: a viewport with the picture, the equalization and picture buttons,
// and the parameter panel; its handlers run the engine on the image buffer it owns.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/histeq.h"
#include "image/cimage.h"
#include "ui/controls.h"

namespace histeq::ui {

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
    // named on the command line or dropped on the window). Throws PictureError, changing
    // nothing, when the file cannot be read.
    void OpenPictureFile(const QString& path);

    // Asks for a file name and writes the buffer there as PNG, BMP or JPEG (Ctrl+S).
    void SaveShownPicture();

    // Runs an action as a handler: an error leaving it is reported in a message box and the
    // window goes on.
    template <class Action>
    void Report(Action&& action);

    // For windows that follow this one: the buffer (what the view shows after a command), the
    // parameters the controls stand at, and the kept unprocessed picture.
    const Cimage& Image() const { return *Img; }
    Params CurrentParams() const;
    std::shared_ptr<const QtPicture> KeptPicture() const { return PicS->Picture(); }

  signals:
    // The buffer's pixels were replaced: an equalization, an opened picture or a restore.
    void PictureChanged();
    // A slider, the check box or the distribution changed (also while a thumb is dragged).
    void ParamsChanged();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void RunMethod(std::string_view name);
    void CreateControls();
    void ConnectHandlers();
    void CentreView();
    void ImportIntoBuffer();
    void ShowError(const QString& text);

    std::unique_ptr<Cimage> Img;
    float DownX = 0, DownY = 0;
    float NewLeft = 0, NewTop = 0;
};

// The window's caption at start, also the title of its message boxes.
inline constexpr const char* kWindowCaption = "直方图均衡";

// The open command's filter and dialog title.
inline constexpr const char* kOpenFilter =
    "All Suppported Images |*.bmp;*.jpg;|BMP Images|*.bmp|JPG Images|*.jpg";
inline constexpr const char* kOpenTitle = "选择图像";

// A value label's text: at most 15 significant digits, no trailing zeros ("0.01", "1").
QString DecimalText(double value);

template <class Action>
void FrmTest::Report(Action&& action) {
    try {
        action();
    } catch (const std::bad_alloc&) {
        ShowError(QStringLiteral("There is not enough memory for this picture."));
    } catch (const std::exception& error) {
        ShowError(QString::fromUtf8(error.what()));
    }
}

}  // namespace histeq::ui
