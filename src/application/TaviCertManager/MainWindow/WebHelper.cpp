#include "MainWindow/WebHelper.h"

#include <QCoreApplication>
#include <QWebFrame>

#include <atomic>
#include <mutex>

#include "MainWindow/WebBridge.h"
#include "velora/xlog.h"

WebHelper* WebHelper::GetInstance() {
  static std::atomic<WebHelper*> instance{nullptr};
  static std::mutex lock;
  WebHelper* h = instance.load(std::memory_order_acquire);
  if (!h) {
    std::lock_guard<std::mutex> g(lock);
    h = instance.load(std::memory_order_relaxed);
    if (!h) {
      h = new WebHelper();
      instance.store(h, std::memory_order_release);
    }
  }
  return h;
}

WebHelper::WebHelper() : QObject(nullptr), bridge(std::make_shared<MainWebBridge>()) {
  // Made first on another thread, the hook and the bridge still belong to the GUI thread, where
  // the page's signals and calls are delivered.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    if (thread() != app->thread()) {
      moveToThread(app->thread());
      bridge->moveToThread(app->thread());
    }
  }
}

WebHelper::~WebHelper() = default;

void WebHelper::slotPageLoaded(bool ok) {
  if (!ok) {
    XLOG_ERROR("page load failed\n");
    return;
  }
  // The builder connects the main frame of the registered container; that frame sends the signal.
  auto* frame = qobject_cast<QWebFrame*>(sender());
  if (!frame) return;
  bridge->AttachToFrame(frame);
  bridge->NotifyPageLoaded(title);
  const bool first = firstPage;
  firstPage = false;
  emit sigPageInited(first);
}

void WebHelper::slotPageTitleChanged(QString t) { title = t; }
