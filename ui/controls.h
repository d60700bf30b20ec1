// The window's controls on Qt widgets: picture boxes measured in twips or pixels, a view with a
// persistent drawing surface, scroll-bar sliders, self-sizing labels, an editable combo box, a
// three-state check box and command buttons.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <array>
#include <cstdint>
#include <memory>

#include "image/picture_loader.h"
#include "platform/gdi.h"

namespace histeq::ui {

// Twips (1/1440 inch) to whole screen pixels at the screen's current resolution.
int TwipsToPixelsX(double twips);
int TwipsToPixelsY(double twips);

// Places a widget by a rectangle given in twips.
void PlaceInTwips(QWidget* widget, int left, int top, int width, int height);

// A box that holds other controls and clips them to its inner area (inside the border), measures
// in twips or pixels, can hold a picture and, as a view, keeps a drawing surface of the picture's
// size reached through a device context.
class PictureBox : public QFrame {
    Q_OBJECT
  public:
    enum class ScaleMode { Twips, Pixels };

    PictureBox(QWidget* parent, ScaleMode mode, bool border);
    ~PictureBox() override;

    ScaleMode Mode() const { return mode_; }

    // Children go here: it covers the inner area, so they are clipped to it.
    QWidget* Client() const { return client_; }

    // Inner width and height in the box's own unit.
    float ScaleWidth() const;
    float ScaleHeight() const;

    // Position in the parent box's unit, fractions kept; the widget stands at the nearest pixel.
    float Left() const { return left_; }
    float Top() const { return top_; }
    void Move(float left, float top);

    // The picture, shared between boxes as it never changes. For a box that sizes itself to its
    // picture, assigning one resizes the box to the picture's pixel size and replaces whatever
    // was drawn on the surface by the picture.
    const std::shared_ptr<const QtPicture>& Picture() const { return picture_; }
    // All or nothing: the new surface is made and drawn before anything of the old one goes, so
    // a picture that cannot be shown (none, empty, no memory for its surface) throws and leaves
    // the box as it was.
    void SetPicture(std::shared_ptr<const QtPicture> picture);
    void SetAutoSize(bool autoSize) { autoSize_ = autoSize; }

    // The persistent surface's device context (0 before a picture was assigned to a self-sizing
    // box): what is copied into it stays and is shown after Refresh.
    platform::HDC hDC() const { return dc_; }
    void Refresh();

    // A copy of what the surface holds (its own memory: later drawing does not reach it).
    QImage SurfaceImage() const { return surface_.copy(); }
    // What the box paints: the surface, or its unprocessed picture while that is asked for.
    const QImage& Shown() const;
    // Paints the picture instead of the surface (before and after); the surface is kept.
    void ShowPicture(bool on);
    bool ShowingPicture() const { return showPicture_; }

    // Mouse moves with no button held are reported too (the inner area passes them on).
    void TrackMouse();

  signals:
    // Button: 1 left, 2 right, 4 middle (a set of them for moves); Shift: 1 shift, 2 ctrl, 4 alt;
    // X and Y in the box's own unit from its top-left corner.
    void MouseDown(std::int16_t Button, std::int16_t Shift, float X, float Y);
    void MouseMove(std::int16_t Button, std::int16_t Shift, float X, float Y);
    // What the box paints changed: a new picture, a refresh or the before-and-after switch.
    void Repainted();
    // Move placed the box anew.
    void Moved();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    double PixelsPerUnitX() const;
    double PixelsPerUnitY() const;
    void ReleaseSurface();

    ScaleMode mode_;
    QWidget* client_;
    float left_ = 0, top_ = 0;
    bool autoSize_ = false;
    std::shared_ptr<const QtPicture> picture_;
    QImage surface_;
    platform::HDC dc_ = 0;
    bool showPicture_ = false;
};

// A command button with a caption and a click notification (QPushButton::clicked).
class CommandButton : public QPushButton {
    Q_OBJECT
  public:
    CommandButton(QWidget* parent, const QString& caption);
};

// A horizontal scroll bar with arrows and a thumb; arrows and track step by 1, and the keys move
// the value the way the thumb moves (Right and PageUp raise it). Change fires on every change of
// the value, by the user or the program; Scroll fires while the thumb is dragged, when Value
// already reads the thumb's position.
class HScrollBar : public QScrollBar {
    Q_OBJECT
  public:
    HScrollBar(QWidget* parent, std::int16_t min, std::int16_t max, std::int16_t value);

    std::int16_t Value() const { return static_cast<std::int16_t>(sliderPosition()); }
    void SetValue(std::int16_t value) { setValue(value); }

  signals:
    void Change();
    void Scroll();
};

// A label that sizes itself to its text, keeping its left and top edge; takes no focus.
class Label : public QLabel {
    Q_OBJECT
  public:
    explicit Label(QWidget* parent);

    QString Caption() const { return text(); }
    void SetCaption(const QString& caption);
};

// The label array LblInfo(0) to LblInfo(8).
class LabelArray {
  public:
    static constexpr int kCount = 9;
    explicit LabelArray(QWidget* parent);
    Label& operator()(int index) const { return *labels_.at(static_cast<std::size_t>(index)); }

  private:
    std::array<Label*, kCount> labels_{};
};

// A check box whose Value reads 0 unchecked, 1 checked, 2 grayed.
class CheckBox : public QCheckBox {
    Q_OBJECT
  public:
    CheckBox(QWidget* parent, const QString& caption);

    int Value() const;
    void SetValue(int value);
};

// An editable drop-down combo box. ListIndex is the position of the selected entry, -1 once the
// user has typed into the text field, until an entry is chosen again or the typing is settled.
class ComboBox : public QComboBox {
    Q_OBJECT
  public:
    explicit ComboBox(QWidget* parent);

    void AddItem(const QString& item) { addItem(item); }
    int ListCount() const { return count(); }
    QString List(int index) const { return itemText(index); }
    QString Text() const { return currentText(); }
    int ListIndex() const { return typed_ ? -1 : currentIndex(); }
    void SetListIndex(int index);

    // The entry typed text stands for: the entry it equals, else the last entry chosen.
    int SettledIndex() const;
    // Selects that entry and shows its text (when the typing ends, and before a command reads it).
    void Settle();

  private:
    bool typed_ = false;
    int lastChosen_ = -1;
};

}  // namespace histeq::ui
