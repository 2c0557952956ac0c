// The main window's three bars: the title bar with the menu and minimise buttons (53 pixels), the
// navigation tool bar with nine image buttons (116 pixels) and the status bar (25 pixels) showing
// the key's medium number and trust service number (each copied to the clipboard by a click), the
// product version and the online customer-service button.
#pragma once
#include <QPalette>
#include <QWidget>

#include <string>

#include "UITemplate/TitleBarTempl.h"
#include "UITemplate/ToolBarTempl.h"

class ActivityLabel;
class QLabel;
class QPushButton;

class MainWinTitleBar : public TitleBarTempl {
  Q_OBJECT
 public:
  explicit MainWinTitleBar(QWidget* parent);
  ~MainWinTitleBar() override;
};

class MainToolBar : public ToolBarTempl {
  Q_OBJECT
 public:
  // The navigation ids from the left.
  static const unsigned kNavIds[9];

  explicit MainToolBar(QWidget* parent);
  ~MainToolBar() override;
  QSize sizeHint() const override;

 private:
  QPalette palette_;
};

class MainWinStatusBar : public QWidget {
  Q_OBJECT
 public:
  explicit MainWinStatusBar(QWidget* parent);
  ~MainWinStatusBar() override;

  QSize sizeHint() const override;

  // The values, as code page 936 texts; each label turns blue.
  void SetMediumId(const std::string& text);
  void SetTrustId(const std::string& text);
  // The application context's product version, in red.
  void ShowProductVersion();

  QLabel* lbMediumIDTitle = nullptr;
  ActivityLabel* lbMediumID = nullptr;
  QLabel* lbTrusIDTitle = nullptr;
  ActivityLabel* lbTrusID = nullptr;
  QPushButton* btnQQService = nullptr;
  QLabel* lbProductVersionTitle = nullptr;
  QLabel* lbProductVersion = nullptr;

 public slots:
  // Copies the clicked value label's text to the clipboard and says so; an empty one does nothing.
  void onMediumIDClicked();
  // Opens the online customer-service page.
  void slotQQClicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setupUi();
  void setValue(QLabel* label, const std::string& text);
};
