// The certificate manager's shared window pointers: its main view's web container and its main
// window, set by the user interface when it builds the main view (both null until then), and the
// main window's handle on the window bus, which worker threads use to post to it.
#pragma once
#include <atomic>

#include "winport/types.h"

class QWidget;
class WebContainer;

class WindowRegistry {
 public:
  // The singleton, created on first use; never freed.
  static WindowRegistry* GetInstance();

  void SetWebContainer(WebContainer* container) { webContainer_ = container; }
  WebContainer* GetWebContainer() const { return webContainer_.load(); }
  // `handle`: the window's handle on the bus, taken on the user interface thread.
  void SetMainWindow(QWidget* window, HWND handle) {
    mainWindow_ = window;
    mainWindowHandle_ = handle;
  }
  QWidget* GetMainWindow() const { return mainWindow_.load(); }
  HWND GetMainWindowHandle() const { return mainWindowHandle_.load(); }

 private:
  WindowRegistry() = default;
  WindowRegistry(const WindowRegistry&) = delete;
  WindowRegistry& operator=(const WindowRegistry&) = delete;

  std::atomic<WebContainer*> webContainer_{nullptr};
  std::atomic<QWidget*> mainWindow_{nullptr};
  std::atomic<HWND> mainWindowHandle_{nullptr};
};
