// The glue between Qt's widgets and winport's window bus: one application-wide event filter keeps
// the bus entries of top-level widgets current, and a socket notifier on the GUI thread's message
// queue hands bus messages to Qt's native event filters.
#include "winport_qt/winport_qt.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QWidget>

#include <string>

#include "winport/environment.h"

namespace winport_qt {
namespace {

constexpr char kClassProperty[] = "winport_qt_class";

// Windows that other programs can see: popups, tool tips and the desktop are not.
bool eligible(const QWidget* w) {
  if (!w->isWindow()) return false;
  switch (w->windowType()) {
    case Qt::Popup:
    case Qt::ToolTip:
    case Qt::Desktop:
      return false;
    default:
      return true;
  }
}

std::wstring class_of(const QWidget* w) {
  QVariant v = w->property(kClassProperty);
  return v.isValid() ? v.toString().toStdWString() : std::wstring(L"QWidget");
}

class Glue : public QObject {
 public:
  static Glue*& slot() {
    static Glue* g = nullptr;
    return g;
  }

  Glue() : QObject(qApp) {
    notifier_ = new QSocketNotifier(winport::message_queue_fd(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [] { winport::dispatch_pending_messages(); });
    qApp->installEventFilter(this);
  }

  ~Glue() override {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) winport::unregister_foreign_window(it.value());
    slot() = nullptr;
  }

  HWND ensure(QWidget* w) {
    auto it = windows_.find(w);
    if (it != windows_.end()) return it.value();
    QPointer<QWidget> p(w);
    HWND h = winport::register_foreign_window(
        class_of(w), w->windowTitle().toStdWString(), w->isVisible(),
        [p](const MSG& m) { return deliver(p, m); },
        [this, p](HWND h, const winport::window_request& r) { request(p, h, r); });
    if (!h) return nullptr;
    windows_.insert(w, h);
    connect(w, &QObject::destroyed, this, [this, w] { drop(w); });
    return h;
  }

  void drop(QWidget* w) {
    auto it = windows_.find(w);
    if (it == windows_.end()) return;
    winport::unregister_foreign_window(it.value());
    windows_.erase(it);
  }

  HWND find(QWidget* w) const { return windows_.value(w, nullptr); }

  QWidget* widget_of(HWND h) const {
    for (auto it = windows_.begin(); it != windows_.end(); ++it)
      if (it.value() == h) return it.key();
    return nullptr;
  }

  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (!obj->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(obj);
    switch (ev->type()) {
      case QEvent::WinIdChange:
        // A widget loses its native window while it is destroyed, after `destroyed` has taken it
        // off the bus: only a new native window registers.
        if (!w->internalWinId()) break;
        [[fallthrough]];
      case QEvent::Show:
        if (eligible(w)) {
          HWND h = ensure(w);
          if (h && ev->type() == QEvent::Show) set_visible(h, true);
        } else {
          drop(w);
        }
        break;
      case QEvent::Hide:
        // A minimised window stays visible, as IsWindowVisible says on Windows.
        if (HWND h = find(w)) set_visible(h, ev->spontaneous() && w->isVisible());
        break;
      case QEvent::WindowTitleChange:
        if (HWND h = find(w)) {
          std::wstring t = w->windowTitle().toStdWString();
          winport::update_foreign_window(h, &t, nullptr);
        }
        break;
      case QEvent::ParentChange:
        if (!w->isWindow()) drop(w);
        break;
      default:
        break;
    }
    return false;
  }

 private:
  static void set_visible(HWND h, bool v) { winport::update_foreign_window(h, nullptr, &v); }

  // The image of the window in the folder the process was started with; the name is made here from
  // a number, so a sender chooses no path.
  static LRESULT snapshot(const QPointer<QWidget>& p, WPARAM number) {
    const QString dir = QString::fromStdString(winport::env_get("WINPORT_QT_SNAPSHOT_DIR").value_or(std::string()));
    if (!p || dir.isEmpty()) return 0;
    const QString file = QDir(dir).filePath(QStringLiteral("snapshot-%1.png").arg(qulonglong(number)));
    return p->grab().save(file, "PNG") ? 1 : 0;
  }

  static LRESULT deliver(const QPointer<QWidget>& p, const MSG& m) {
    if (m.message == kSnapshotMessage && winport::env_get("WINPORT_QT_SNAPSHOT_DIR")) return snapshot(p, m.wParam);
    MSG msg = m;
    long result = 0;
    auto* d = QAbstractEventDispatcher::instance();
    bool consumed = d && d->filterNativeEvent(QByteArray(kNativeEventType), &msg, &result);
    if (!consumed && m.message == WM_CLOSE && p) p->close();
    return static_cast<LRESULT>(result);
  }

  // Window calls on our own windows; made from another thread, they run on the GUI thread later.
  void request(const QPointer<QWidget>& p, HWND h, const winport::window_request& r) {
    if (QThread::currentThread() != thread()) {
      QMetaObject::invokeMethod(this, [this, p, h, r] { request(p, h, r); }, Qt::QueuedConnection);
      return;
    }
    if (!p) return;
    switch (r.kind) {
      case winport::window_request::show:
        switch (r.show_cmd) {
          case SW_HIDE:
            p->hide();
            break;
          case SW_SHOWMINIMIZED:
          case SW_MINIMIZE:
          case SW_SHOWMINNOACTIVE:
            p->showMinimized();
            break;
          case SW_SHOWMAXIMIZED:
            p->showMaximized();
            break;
          case SW_SHOWNORMAL:
          case SW_RESTORE:
            p->showNormal();
            break;
          default:
            p->show();
            break;
        }
        break;
      case winport::window_request::set_pos:
        if (r.swp_flags & SWP_HIDEWINDOW) {
          p->hide();
          break;
        }
        if (r.insert_after == HWND_TOPMOST || r.insert_after == HWND_NOTOPMOST) p->showNormal();
        if (r.swp_flags & SWP_SHOWWINDOW) p->show();
        p->raise();
        if (!(r.swp_flags & SWP_NOACTIVATE)) p->activateWindow();
        break;
      case winport::window_request::set_text:
        p->setWindowTitle(QString::fromStdWString(r.text));
        break;
      case winport::window_request::foreground:
        p->raise();
        p->activateWindow();
        break;
      case winport::window_request::destroy:
        // The widget belongs to its owner: it only leaves the bus and the screen.
        drop(p);
        p->hide();
        return;
    }
    std::wstring t = p->windowTitle().toStdWString();
    bool v = p->isVisible();
    winport::update_foreign_window(h, &t, &v);
  }

  QSocketNotifier* notifier_ = nullptr;
  QHash<QWidget*, HWND> windows_;
};

}  // namespace

bool install() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  if (QThread::currentThread() != qApp->thread()) return false;
  if (!Glue::slot()) Glue::slot() = new Glue();
  return true;
}

HWND hwnd(QWidget* w) {
  if (!w || !install()) return nullptr;
  return Glue::slot()->ensure(w->window());
}

QWidget* widget(HWND h) { return Glue::slot() ? Glue::slot()->widget_of(h) : nullptr; }

void set_window_class(QWidget* w, const QString& class_name) {
  if (!w) return;
  w->setProperty(kClassProperty, class_name);
  if (Glue* g = Glue::slot()) {
    if (g->find(w)) {
      g->drop(w);
      g->ensure(w);
    }
  }
}

}  // namespace winport_qt
