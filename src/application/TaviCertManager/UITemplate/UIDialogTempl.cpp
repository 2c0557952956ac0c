/*
 * Implements the dialog template's title-bar slots on QDialog's show and close calls; the menu
 * slot does nothing. The toggle chooses maximise or restore from the dialog's current state.
 */
#include "UITemplate/UIDialogTempl.h"

UIDialogTempl::UIDialogTempl(QWidget* parent, Qt::WindowFlags flags) : FramelessWindow<QDialog>(parent, flags) {
  // The flags passed in are replaced: the dialog is always a frameless Qt::Dialog.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
}

UIDialogTempl::~UIDialogTempl() = default;

void UIDialogTempl::setupLayout() { setupColumn(true); }

void UIDialogTempl::connectTitleBar() { connectBar(); }

void UIDialogTempl::slotCloseWindow() { close(); }
void UIDialogTempl::slotMinimizeWindow() { showMinimized(); }
void UIDialogTempl::slotMaxmizeWindow() { showMaximized(); }
void UIDialogTempl::slotRestore() { showNormal(); }
void UIDialogTempl::slotMenuWindow() {}
void UIDialogTempl::slotToggleMaximize() { toggleMaximize(); }

void UIDialogTempl::mouseDoubleClickEvent(QMouseEvent* event) { toggleOnDoubleClick(event, false); }

// The mask is built only when cornerRadius is set. It is rebuilt on every paint, so it follows the
// current size.
void UIDialogTempl::paintEvent(QPaintEvent* event) {
  if (cornerRadius > 0) applyMask();
  QWidget::paintEvent(event);
}
