// Drawing the view scaled, and panning and zooming it.
#include "ui/zoom_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "ui/controls.h"

namespace histeq::ui {

// The smaller ratio wins: 2000×1000 into 800×600 gives min(0.4, 0.6) = 0.4; empty sizes give 1 and
// avoid dividing by zero.
double FitScale(QSizeF picture, QSizeF viewport) {
    if (picture.isEmpty() || viewport.isEmpty()) return 1;
    return std::min(viewport.width() / picture.width(), viewport.height() / picture.height());
}

ZoomView::ZoomView(QWidget* parent, const PictureBox& view) : QWidget(parent), view_(view) {
    setObjectName(QStringLiteral("ZoomView"));
    // paintEvent fills the whole widget itself, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setGeometry(parent->rect());
    setMouseTracking(true);  // the inspector follows the pointer hovering over the picture
    // Redraws whenever the view's picture changes.
    connect(&view, &PictureBox::Repainted, this, [this] { update(); });
    hide();
}

QSizeF ZoomView::PictureSize() const {
    return QSizeF(view_.Shown().size());
}

void ZoomView::SetScale(double scale, QPointF anchor) {
    // The point under anchor is found at the old scale; the origin is then chosen so that origin +
    // anchor / scale lands on it again at the new scale.
    const QPointF fixed = ToPicture(anchor);
    scale_ = scale;
    SetOrigin(fixed - anchor / scale_);
}

// Each direction: a picture smaller than the viewport is centred, a larger one stays covering it.
void ZoomView::SetOrigin(QPointF origin) {
    const QSizeF shown = PictureSize() * scale_;
    auto place = [](double want, double picture, double viewport, double scale) {
        // Centring uses a negative origin: a picture 400 pixels wide on screen in an 800-pixel
        // viewport at scale 2 gets −100, which FromPicture moves 200 widget pixels right;
        // otherwise the clamp stops the far edge moving inside the viewport.
        if (picture <= viewport) return -(viewport - picture) / 2 / scale;
        return std::clamp(want, 0.0, (picture - viewport) / scale);
    };
    origin_ = QPointF(place(origin.x(), shown.width(), width(), scale_),
                      place(origin.y(), shown.height(), height(), scale_));
    update();
    emit Moved();
}

QTransform ZoomView::FromPicture() const {
    // Widget point = (picture point − origin) · scale.
    return QTransform(scale_, 0, 0, scale_, -origin_.x() * scale_, -origin_.y() * scale_);
}

void ZoomView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const QImage& picture = view_.Shown();
    if (picture.isNull()) return;
    // Smoothing only when shrinking; enlarged pixels show as sharp blocks.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, scale_ < 1);
    painter.setTransform(FromPicture());
    painter.drawImage(QPointF(0, 0), picture);
}

void ZoomView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Clamps or re-centres the origin for the new size.
    SetOrigin(origin_);
}

void ZoomView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        pressedAt_ = ToPicture(event->position());
    else
        event->ignore();  // the view's menu
}

void ZoomView::mouseMoveEvent(QMouseEvent* event) {
    // Only the left button alone pans; with another button also held, a move does nothing.
    if (event->buttons() != Qt::LeftButton) return;
    // keep the pressed picture point under the pointer
    SetOrigin(pressedAt_ - event->position() / scale_);
}

}  // namespace histeq::ui
