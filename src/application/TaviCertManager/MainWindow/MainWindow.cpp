#include "MainWindow/MainWindow.h"

#include <QIcon>

#include "MainWindow/WebContainer.h"

MainWindow::MainWindow(Qt::WindowFlags flags) : UIMainViewTempl(flags) {
  body = new WebContainer(this);
  resizable = false;
  setupLayout();
  connectTitleBar();
  setMinimumSize(1000, 705);
  setMaximumSize(1000, 705);
  setWindowTitle(QString::fromWCharArray(L"TAVI数字证书客户端"));
  setWindowIcon(QIcon(":/res/app_icon"));
}

MainWindow::~MainWindow() = default;

WebContainer* MainWindow::GetWebContainer() const { return static_cast<WebContainer*>(body); }
