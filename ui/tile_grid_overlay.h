// The tile grid drawn over the viewport as a transparent child widget, scaled and shifted with
// the picture at every zoom: the view's surface and the image buffer are never drawn on.
#pragma once

#include <QTransform>
#include <QWidget>
#include <optional>

#include "engine/histeq.h"

namespace histeq::ui {

class TileGridOverlay : public QWidget {
    Q_OBJECT
  public:
    // Covers viewport (the viewport's inner area) and follows its size.
    explicit TileGridOverlay(QWidget* viewport);

    // The grid of a picture laid out by g (tile sizes and the border extension's margins, by
    // which the grid is shifted); nullopt hides it.
    void setGrid(std::optional<Geometry> g);
    // Outlines tile (row, column) as the one being inspected; nullopt for none.
    void setHighlight(std::optional<QPoint> columnRow);
    // Where the picture's pixels are drawn in the viewport.
    void setPictureToViewport(const QTransform& toViewport);

    // The tile (column, row) under a picture pixel, or nullopt outside the picture.
    std::optional<QPoint> tileAt(QPoint pixel) const;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::optional<Geometry> g_;
    std::optional<QPoint> highlight_;
    QTransform toViewport_;
};

}  // namespace histeq::ui
