// The certificate manager's main window: a frameless window of fixed size 1000 x 705 on the
// main-view template, titled "TAVI数字证书客户端" (other programs find it by that title), whose
// body is the web container showing the main page.
#pragma once
#include "UITemplate/UIMainViewTempl.h"

class WebContainer;

class MainWindow : public UIMainViewTempl {
  Q_OBJECT
 public:
  explicit MainWindow(Qt::WindowFlags flags = Qt::WindowFlags());
  ~MainWindow() override;

  WebContainer* GetWebContainer() const;
};
