// The view at a scale other than 100 %: the view's picture drawn scaled into the viewport, panned
// by dragging and zoomed with Ctrl and the wheel about the pointer. Drawing only: the view, its
// surface and the image buffer stay at one pixel per picture pixel.
#pragma once

#include <QPointF>
#include <QTransform>
#include <QWidget>

namespace histeq::ui {

class PictureBox;

class ZoomView : public QWidget {
    Q_OBJECT
  public:
    // Covers parent (the viewport's inner area) and draws what view shows.
    ZoomView(QWidget* parent, const PictureBox& view);

    double Scale() const { return scale_; }
    // Shows the picture at scale, keeping the picture point under anchor (a point of this widget)
    // where it is; a picture smaller than the viewport in a direction is centred in it.
    void SetScale(double scale, QPointF anchor);
    // The picture point at the widget's top-left corner.
    QPointF Origin() const { return origin_; }
    void SetOrigin(QPointF origin);
    // Maps a point of this widget to picture pixels.
    QPointF ToPicture(QPointF at) const { return origin_ + at / scale_; }
    // Maps picture pixels to points of this widget, as the picture is drawn.
    QTransform FromPicture() const;

  signals:
    // The scale or the origin changed.
    void Moved();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    QSizeF PictureSize() const;

    const PictureBox& view_;
    double scale_ = 1;
    QPointF origin_;
    QPointF pressedAt_;  // the picture point under the pointer when the left button went down
};

// The scale at which a picture of the given size fits into the viewport whole.
double FitScale(QSizeF picture, QSizeF viewport);

}  // namespace histeq::ui
