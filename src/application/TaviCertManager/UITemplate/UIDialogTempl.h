// The frameless dialog template: a subclass creates titleBar (a DialogTitleBar) and body with the
// dialog as parent, sets resizable (and cornerRadius), then calls setupLayout and connectTitleBar.
// A double click in the title-bar area toggles the dialog whether or not it is resizable.
#pragma once
#include <QDialog>

#include "UITemplate/FramelessWindow.h"

class UIDialogTempl : public FramelessWindow<QDialog> {
  Q_OBJECT
 public:
  explicit UIDialogTempl(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
  ~UIDialogTempl() override;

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
};
