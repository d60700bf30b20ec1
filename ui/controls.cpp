// The window's controls: unit conversions, the picture box's surface and mouse notifications, and
// the small adaptations of Qt's widgets to the behaviour the window relies on.
#include "ui/controls.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>
#include <new>
#include <stdexcept>

#include "platform/screen.h"
#include "ui/messages.h"

namespace histeq::ui {
namespace {

int Nearest(double value) {
    return static_cast<int>(std::nearbyint(value));  // ties to even
}

// Pixels per unit of whatever holds the widget: a pixel box's client, or twips elsewhere.
std::pair<double, double> ParentPixelsPerUnit(const QWidget* widget) {
    const QWidget* parent = widget->parentWidget();
    // A PictureBox's children sit on its Client widget. So the parent here is the client and the
    // grandparent the box.
    const auto* box = parent ? qobject_cast<const PictureBox*>(parent->parentWidget()) : nullptr;
    // Only the client of a Pixels-mode box measures in pixels. Every other holder, including a
    // window, is taken as twips.
    if (box && box->Client() == parent && box->Mode() == PictureBox::ScaleMode::Pixels)
        return {1.0, 1.0};
    // At 15 twips per pixel, a twip is 1/15 pixel.
    return {1.0 / platform::TwipsPerPixelX(), 1.0 / platform::TwipsPerPixelY()};
}

std::int16_t ShiftState(Qt::KeyboardModifiers modifiers) {
    return static_cast<std::int16_t>((modifiers & Qt::ShiftModifier ? 1 : 0) |
                                     (modifiers & Qt::ControlModifier ? 2 : 0) |
                                     (modifiers & Qt::AltModifier ? 4 : 0));
}

// Qt numbers the left, right and middle buttons 1, 2 and 4, as the handlers expect.
std::int16_t ButtonSet(Qt::MouseButtons buttons) {
    // Masks off any other buttons, such as back and forward, so only the 1, 2 and 4 bits can be
    // set.
    return static_cast<std::int16_t>(buttons.toInt() &
                                     (Qt::LeftButton | Qt::RightButton | Qt::MiddleButton));
}

}  // namespace

int TwipsToPixelsX(double twips) {
    // At 15 twips per pixel, 1440 twips give 96 pixels.
    return Nearest(twips / platform::TwipsPerPixelX());
}

int TwipsToPixelsY(double twips) {
    return Nearest(twips / platform::TwipsPerPixelY());
}

void PlaceInTwips(QWidget* widget, int left, int top, int width, int height) {
    // Each value is rounded on its own, so the right edge can be a pixel off from round(left +
    // width).
    widget->setGeometry(TwipsToPixelsX(left), TwipsToPixelsY(top), TwipsToPixelsX(width),
                        TwipsToPixelsY(height));
}

PictureBox::PictureBox(QWidget* parent, ScaleMode mode, bool border)
    : QFrame(parent), mode_(mode), client_(new QWidget(this)) {
    if (border) {
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
        setLineWidth(2);
    }
}

PictureBox::~PictureBox() {
    ReleaseSurface();
}

double PictureBox::PixelsPerUnitX() const {
    // A twips box has 1/TwipsPerPixel pixels per unit. ScaleWidth and the mouse positions divide
    // pixels by this, giving 15 twips per pixel at that resolution.
    return mode_ == ScaleMode::Pixels ? 1.0 : 1.0 / platform::TwipsPerPixelX();
}

double PictureBox::PixelsPerUnitY() const {
    return mode_ == ScaleMode::Pixels ? 1.0 : 1.0 / platform::TwipsPerPixelY();
}

float PictureBox::ScaleWidth() const {
    // contentsRect excludes the border. An inner width of 100 pixels reads 1500 in a twips box at
    // 15 twips per pixel.
    return static_cast<float>(contentsRect().width() / PixelsPerUnitX());
}

float PictureBox::ScaleHeight() const {
    return static_cast<float>(contentsRect().height() / PixelsPerUnitY());
}

void PictureBox::Move(float left, float top) {
    // The unrounded position is kept, so Left and Top read back what was set even though the
    // widget stands at a whole pixel.
    left_ = left;
    top_ = top;
    const auto [ppuX, ppuY] = ParentPixelsPerUnit(this);
    QFrame::move(Nearest(left * ppuX), Nearest(top * ppuY));
    emit Moved();
}

void PictureBox::SetPicture(std::shared_ptr<const QtPicture> picture) {
    // A box that does not size itself only stores the picture. There is no check, no surface, no
    // resize and no Refresh.
    if (!autoSize_) {
        picture_ = std::move(picture);
        return;
    }
    // A null picture gives an empty size and so throws here, like an empty image.
    const QSize size = picture ? picture->image().size() : QSize();
    if (size.isEmpty()) throw Message(QStringLiteral("没有可显示的图像。"));
    // the new surface, drawn, before anything of the old one is released
    QImage surface(size, QImage::Format_BGR888);
    // A null image means its memory could not be allocated.
    if (surface.isNull()) throw std::bad_alloc();
    // The device context draws straight into the surface's own pixel memory, using the image's row
    // stride.
    const platform::HDC dc =
        platform::CreateSurfaceDC(surface.bits(), surface.width(), surface.height(),
                                  static_cast<int>(surface.bytesPerLine()));
    if (dc == 0) throw Message(QStringLiteral("无法为这幅图像建立绘图表面。"));
    try {
        // The source rectangle starts at the picture's Height with a negative height, so it runs
        // upward.
        picture->Render(dc, 0, 0, size.width(), size.height(), 0, picture->Height(),
                        picture->Width(), -picture->Height(), nullptr);
    } catch (...) {
        platform::DeleteDC(dc);
        throw;
    }
    ReleaseSurface();
    picture_ = std::move(picture);
    surface_ = std::move(surface);
    dc_ = dc;
    // Adding the border on both sides makes contentsRect exactly the picture's size.
    resize(size + QSize(2 * frameWidth(), 2 * frameWidth()));
    Refresh();
}

void PictureBox::Refresh() {
    // update only schedules the paint, so Repainted is emitted before the new content is actually
    // painted.
    update();
    emit Repainted();
}

const QImage& PictureBox::Shown() const {
    // With no picture the surface is shown even when the picture was asked for. A null surface
    // makes paintEvent draw nothing.
    return showPicture_ && picture_ ? picture_->image() : surface_;
}

void PictureBox::ShowPicture(bool on) {
    // An unchanged setting returns early, so no Repainted is emitted.
    if (on == showPicture_) return;
    showPicture_ = on;
    Refresh();
}

void PictureBox::TrackMouse() {
    setMouseTracking(true);
    // The client covers the inner area. Without tracking on it, moves over the inner area with no
    // button held would not reach the box.
    client_->setMouseTracking(true);
}

void PictureBox::ReleaseSurface() {
    // DeleteDC is called only for a live context, and dc_ is reset to 0.
    if (dc_ != 0) platform::DeleteDC(dc_);
    dc_ = 0;
    surface_ = QImage();
}

void PictureBox::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // Keeps the client over the inner area, so children stay clipped inside the border.
    client_->setGeometry(contentsRect());
}

void PictureBox::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (Shown().isNull()) return;
    QPainter painter(this);
    // Drawn unscaled at the inner area's corner; a larger image is clipped by the widget.
    painter.drawImage(contentsRect().topLeft(), Shown());
}

void PictureBox::mousePressEvent(QMouseEvent* event) {
    // Positions are measured from the inner area's corner and converted to the box's unit. In a
    // twips box at 15, 10 pixels read 150.
    const QPointF at = event->position() - contentsRect().topLeft();
    // A press reports the one button pressed (button()); a move reports the set held (buttons()).
    emit MouseDown(ButtonSet(event->button()), ShiftState(event->modifiers()),
                   static_cast<float>(at.x() / PixelsPerUnitX()),
                   static_cast<float>(at.y() / PixelsPerUnitY()));
}

void PictureBox::mouseMoveEvent(QMouseEvent* event) {
    const QPointF at = event->position() - contentsRect().topLeft();
    emit MouseMove(ButtonSet(event->buttons()), ShiftState(event->modifiers()),
                   static_cast<float>(at.x() / PixelsPerUnitX()),
                   static_cast<float>(at.y() / PixelsPerUnitY()));
}

CommandButton::CommandButton(QWidget* parent, const QString& caption)
    : QPushButton(caption, parent) {
    // Without auto-default, Enter in a dialog does not click this button.
    setAutoDefault(false);
}

HScrollBar::HScrollBar(QWidget* parent, std::int16_t min, std::int16_t max, std::int16_t value)
    : QScrollBar(Qt::Horizontal, parent) {
    setRange(min, max);
    setValue(value);
    setSingleStep(1);
    setPageStep(1);
    // The value follows the thumb only when it is let go; while it is dragged, Scroll reports the
    // thumb's position.
    setTracking(false);
    // Qt's scroll bars invert the keys for vertical scrolling (Down raises the value); a
    // horizontal slider moves with them: Right and PageUp raise it.
    setInvertedControls(false);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QScrollBar::valueChanged, this, &HScrollBar::Change);
    connect(this, &QScrollBar::sliderMoved, this, &HScrollBar::Scroll);
}

Label::Label(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setMargin(0);
    setIndent(0);
    setFocusPolicy(Qt::NoFocus);
}

void Label::SetCaption(const QString& caption) {
    // The box is resized, not moved, so its left and top stay. It becomes as wide as the text's
    // advance and as tall as the font's line.
    setText(caption);
    const QFontMetrics metrics(font());
    resize(metrics.horizontalAdvance(caption), metrics.height());
}

LabelArray::LabelArray(QWidget* parent) {
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        // The labels are children of parent, which owns and deletes them; the array keeps plain
        // pointers.
        labels_[i] = new Label(parent);
        labels_[i]->setObjectName(QStringLiteral("LblInfo(%1)").arg(i));
    }
}

CheckBox::CheckBox(QWidget* parent, const QString& caption) : QCheckBox(caption, parent) {}

int CheckBox::Value() const {
    switch (checkState()) {
        case Qt::Checked:
            return 1;
        case Qt::PartiallyChecked:
            return 2;
        default:
            return 0;
    }
}

void CheckBox::SetValue(int value) {
    // Any value other than 1 or 2 unchecks the box.
    setCheckState(value == 1 ? Qt::Checked : value == 2 ? Qt::PartiallyChecked : Qt::Unchecked);
}

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    // NoInsert keeps typed text out of the list. textEdited fires only for user edits, so only the
    // user's typing sets typed_.
    setInsertPolicy(QComboBox::NoInsert);
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] { typed_ = true; });
    connect(lineEdit(), &QLineEdit::editingFinished, this, &ComboBox::Settle);
    connect(this, &QComboBox::activated, this, [this](int index) {
        typed_ = false;
        lastChosen_ = index;
    });
}

void ComboBox::SetListIndex(int index) {
    typed_ = false;
    setCurrentIndex(index);
    // A negative index clears the selection but keeps lastChosen_ and the edit text.
    if (index >= 0) {
        lastChosen_ = index;
        setEditText(itemText(index));
    }
}

int ComboBox::SettledIndex() const {
    if (!typed_) return currentIndex();
    const int typed = findText(currentText(), Qt::MatchExactly);
    // Text matching no entry falls back to the last chosen entry, which is -1 if nothing was ever
    // chosen.
    return typed >= 0 ? typed : lastChosen_;
}

void ComboBox::Settle() {
    // Without typing there is nothing to settle.
    if (!typed_) return;
    const int index = SettledIndex();
    if (index >= 0)
        SetListIndex(index);
    else
        typed_ = false;  // nothing was ever chosen: the box stays as it is
}

}  // namespace histeq::ui
