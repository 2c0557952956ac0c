// The certificate window: a frameless top-level window with a title bar (minimise, close), a tool
// bar with the export and reload buttons, and the certificate tree with its detail view.
#pragma once
#include "UITemplate/TitleBarTempl.h"
#include "UITemplate/ToolBarTempl.h"
#include "UITemplate/UIMainViewTempl.h"

class CertWidget;

class CertWinTitleBar : public TitleBarTempl {
  Q_OBJECT
 public:
  explicit CertWinTitleBar(QWidget* parent);
  QSize sizeHint() const override;
};

class CertWinToolBar : public ToolBarTempl {
  Q_OBJECT
 public:
  // The navigation ids.
  enum : int { kReloadId = 7, kExportId = 8 };
  explicit CertWinToolBar(QWidget* parent);
  QSize sizeHint() const override;
};

class CertWindow : public UIMainViewTempl {
  Q_OBJECT
 public:
  explicit CertWindow(Qt::WindowFlags flags = Qt::WindowFlags());
  ~CertWindow() override;

  CertWidget* certWidget() const { return certBody; }
  CertWinToolBar* certToolBar() const { return certTools; }
  // The tool bar's button with this id; null when there is none.
  QWidget* navButton(int id) const;

 public slots:
  void slotNavButtonClick(void* button);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CertWidget* certBody = nullptr;
  CertWinToolBar* certTools = nullptr;
};
