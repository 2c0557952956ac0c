/*
 * Emits clicked when the left button is released over the label; other buttons emit nothing.
 */
#include "Widget/ActivityLabel.h"

#include <QMouseEvent>

ActivityLabel::ActivityLabel(QWidget* parent) : QLabel(parent, Qt::WindowFlags()) { setMouseTracking(true); }

ActivityLabel::~ActivityLabel() = default;

void ActivityLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit clicked();
}
