/*
 * Swaps between the normal and hover pixmaps as the pointer enters and leaves, and turns the
 * pressed signal into sigClicked carrying the button itself.
 */
#include "Widget/QImageButton.h"

QImageButton::QImageButton(const QString& normalPath, const QString& hoverPath, QWidget* parent,
                           const QVariant& userData)
    : QToolButton(parent), userData_(userData), normalPixmap(normalPath), hoverPixmap(hoverPath) {
  setStyleSheet(QStringLiteral("QToolButton{border:0px;}"));
  // The icon is drawn at the normal image's size, which sizeHint also returns.
  setIconSize(normalPixmap.size());
  setToolButtonStyle(Qt::ToolButtonIconOnly);
  setIcon(QIcon(normalPixmap));
  connect(this, SIGNAL(pressed()), this, SLOT(slot_pressed()));
  setCursor(Qt::PointingHandCursor);
}

QImageButton::~QImageButton() = default;

QSize QImageButton::sizeHint() const { return normalPixmap.size(); }

void QImageButton::slot_pressed() { emit sigClicked(this); }

void QImageButton::enterEvent(QEvent*) {
  // The flag makes repeated enter events a no-op.
  if (hovered) return;
  hovered = true;
  setIcon(QIcon(hoverPixmap));
}

void QImageButton::leaveEvent(QEvent*) {
  if (!hovered) return;
  hovered = false;
  setIcon(QIcon(normalPixmap));
}
