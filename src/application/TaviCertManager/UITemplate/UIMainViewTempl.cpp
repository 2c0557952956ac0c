/*
 * Implements the main view template as a frameless top-level frame. It can be resized and has
 * rounded top corners of radius 7. Its title-bar slots map to QFrame's show calls, and a close is
 * reported through sigClosed.
 */
#include "UITemplate/UIMainViewTempl.h"

#include <QCloseEvent>

UIMainViewTempl::UIMainViewTempl(Qt::WindowFlags flags) : FramelessWindow<QFrame>(nullptr, flags) {
  setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
  cornerRadius = 7;
  resizable = true;
}

UIMainViewTempl::~UIMainViewTempl() = default;

void UIMainViewTempl::setupLayout() { setupColumn(false); }

void UIMainViewTempl::connectTitleBar() { connectBar(); }

void UIMainViewTempl::slotCloseWindow() { close(); }
void UIMainViewTempl::slotMinimizeWindow() { showMinimized(); }
void UIMainViewTempl::slotMaxmizeWindow() { showMaximized(); }
void UIMainViewTempl::slotRestore() { showNormal(); }
void UIMainViewTempl::slotMenuWindow() {}
void UIMainViewTempl::slotToggleMaximize() { toggleMaximize(); }

// Unlike the dialog, the main view toggles only while resizable is set.
void UIMainViewTempl::mouseDoubleClickEvent(QMouseEvent* event) { toggleOnDoubleClick(event, true); }

// The rounded-top mask is rebuilt on each paint, so it follows every resize; QFrame's own painting
// is not called.
void UIMainViewTempl::paintEvent(QPaintEvent*) { applyMask(); }

void UIMainViewTempl::closeEvent(QCloseEvent* event) {
  // The close is accepted before sigClosed is emitted, so listeners see a window that is closing.
  event->accept();
  emit sigClosed();
}
