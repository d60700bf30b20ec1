// The tile grid drawn over the view as a transparent child widget: the view's surface and the
// image buffer are never drawn on.
#pragma once

#include <QWidget>
#include <optional>

#include "engine/histeq.h"

namespace histeq::ui {

class TileGridOverlay : public QWidget {
    Q_OBJECT
  public:
    explicit TileGridOverlay(QWidget* view);

    // The grid of a picture laid out by g (tile sizes and the border extension's margins, by
    // which the grid is shifted); nullopt hides it.
    void setGrid(std::optional<Geometry> g);
    // Outlines tile (row, column) as the one being inspected; nullopt for none.
    void setHighlight(std::optional<QPoint> columnRow);

    // The tile (column, row) under a picture pixel, or nullopt outside the picture.
    std::optional<QPoint> tileAt(QPoint pixel) const;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::optional<Geometry> g_;
    std::optional<QPoint> highlight_;
};

}  // namespace histeq::ui
