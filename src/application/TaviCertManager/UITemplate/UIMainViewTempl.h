// The frameless main-view template: a top-level frame with rounded top corners (radius 7) that a
// subclass fills with its bars and body, then calls setupLayout and connectTitleBar. Edge resizing
// and the double-click toggle work while resizable is set (the default).
#pragma once
#include <QFrame>

#include "UITemplate/FramelessWindow.h"

class UIMainViewTempl : public FramelessWindow<QFrame> {
  Q_OBJECT
 public:
  explicit UIMainViewTempl(Qt::WindowFlags flags = Qt::WindowFlags());
  ~UIMainViewTempl() override;

 signals:
  void sigClosed();

 public slots:
  void slotCloseWindow();
  void slotMinimizeWindow();
  void slotMaxmizeWindow();
  void slotRestore();
  void slotMenuWindow();

 private slots:
  void slotToggleMaximize();

 protected:
  void setupLayout();
  void connectTitleBar();
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
};
