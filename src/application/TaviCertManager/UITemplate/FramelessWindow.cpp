/*
 * Maps a point to the edges of a window of a given size that lie within a 5-pixel band, and maps
 * those edge bits to a resize cursor; the frameless template uses both while the mouse moves with
 * no button held.
 */
#include "UITemplate/FramelessWindow.h"

#include <cstdlib>

namespace {
constexpr int kEdgeBand = 5;
}  // namespace

// Points up to 4 pixels outside the window also count. For a 400x300 window, (398, 2) is 1 pixel
// from the right edge (399) and 2 from the top, so it gives EdgeTop|EdgeRight.
int hitTestEdges(const QSize& size, const QPoint& pos) {
  const int right = size.width() - 1;
  const int bottom = size.height() - 1;
  int e = 0;
  if (std::abs(pos.y()) < kEdgeBand) e |= EdgeTop;
  if (std::abs(pos.x() - right) < kEdgeBand) e |= EdgeRight;
  if (std::abs(pos.y() - bottom) < kEdgeBand) e |= EdgeBottom;
  if (std::abs(pos.x()) < kEdgeBand) e |= EdgeLeft;
  return e;
}

// Three or more bits, or opposite edges together, fall to the arrow.
Qt::CursorShape edgeCursor(int edges) {
  switch (edges) {
    case EdgeTop:
    case EdgeBottom:
      return Qt::SizeVerCursor;
    case EdgeRight:
    case EdgeLeft:
      return Qt::SizeHorCursor;
    case EdgeTop | EdgeRight:
    case EdgeBottom | EdgeLeft:
      return Qt::SizeBDiagCursor;
    case EdgeRight | EdgeBottom:
    case EdgeTop | EdgeLeft:
      return Qt::SizeFDiagCursor;
    default:
      return Qt::ArrowCursor;
  }
}
