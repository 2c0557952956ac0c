// The certificate manager's application object: owner of the device-read task, the run control,
// the named objects and the main window; runs the start-up, the event loop and the clean-up after
// it (Exec), offers the orderly stop that precedes quit() (Shutdown) and filters the window
// messages other programs and its own worker send to its windows (winEventFilter).
#pragma once
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QTranslator>

#include <atomic>
#include <cstdint>
#include <memory>

#include "Task/RunControl.h"
#include "Task/TaskLoadDeviceInfoEx.h"
#include "Task/TaskStatus.h"
#include "Task/xevent.h"
#include "velora/xmutex.h"
#include "winport/window.h"

class AppParts;
class MainWindow;
class xdevice_notify;

// The main window's title and class, by which other programs find it.
constexpr const wchar_t* kMainWindowTitle = L"TAVI数字证书客户端";
constexpr const wchar_t* kMainWindowClass = L"QWidget";

// Window messages of the certificate manager (wParam / lParam as noted at the filter).
constexpr UINT kMsgShowMainWindow = 1135;
constexpr UINT kMsgReload = 1226;
constexpr UINT kMsgKeyReadStatus = 1228;
constexpr UINT kMsgShutdown = 3034;

class TaviCertManagerApp : public QApplication, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  // Throws velora::exception when the COM lock cannot be created and velora::exceptionw when the
  // crash event cannot be created.
  TaviCertManagerApp(int& argc, char** argv);
  ~TaviCertManagerApp() override;

  // The parts built beside this object (not owned; may be null). Set before Exec.
  void SetParts(AppParts* parts) { parts_ = parts; }

  // Start-up, event loop, clean-up: 1 when another instance was found, else the loop's exit code.
  int Exec();
  // The orderly stop before quit(): every worker is asked to stop and waited for within its bound;
  // one that does not end is abandoned and logged. Does not quit the loop.
  void Shutdown();
  // Asks the device-read task to read the key again; true when a read was already running, in
  // which case the key is read again once that read has ended.
  bool Reload();
  // The key-read completion for a status of the device-read task (2, 0 or 4).
  void OnLoadDeviceInfoStatus(int status);

  // The handling of one window message; returns false (no message is consumed).
  bool winEventFilter(MSG* msg, long* result);
  bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

  // The crash callback the entry installs with the dump handler; runs on winport's crash thread
  // after the dump. A worker's crash is reported on the GUI thread (sigCrashReport) and waited for
  // until the dialog has closed, five minutes at most; it returns at once without an application
  // object, when the GUI thread itself crashed (it waits in the signal handler and can show
  // nothing), or once the event loop has ended.
  static void OnCrash(void* user);

  MainWindow* GetMainWindow() const { return mainWindow_.get(); }
  TaskLoadDeviceInfoEx& DeviceTask() { return *deviceTask_; }
  bool IsComLockHeld() const;
  bool IsReloadByMessage() const { return reloadByMessage_; }
  void ClearReloadByMessage() { reloadByMessage_ = false; }
  bool IsReloadRequested() const { return reloadRequested_; }
  void ClearReloadRequested() { reloadRequested_ = false; }

 signals:
  void sigDeviceEvent();
  void sigCrashReport();

 public slots:
  // The crash report dialog, modal; then the crash event is set (throws velora::exception when
  // it cannot be).
  void slotCrashReport();
  void slotWebPageLoaded(bool ok);
  void slotDeviceEvent();
  void slotLoadDeviceInfoTaskStatusUpdate(TaskStatus status);
  void slotShowMainWindow();

 private:
  // The device-change chain: the service state decides which events count; GUI thread only.
  void OnDeviceChange(WPARAM wparam);
  // A second instance whose first has a window: 1 after the wake-up; 0 to start normally.
  bool OtherInstanceRuns(int* code);
  void BuildMainView();
  bool ReadThreadActive();
  // A read runs from its start until its completion has run here, though its thread may end first.
  bool ReadRunning();
  void StartRead();
  // Reload, with the reload-by-message flag set for the read it starts.
  bool RequestReload(bool byMessage);
  void StartReload();
  // At the end of a read: the reload or device event asked for while it ran, unless a later read
  // has started meanwhile (its own end comes back here).
  void StartPendingRead();

  RunControl runControl_;
  DWORD guiThreadId_ = 0;
  std::shared_ptr<MainWindow> mainWindow_;
  xevent crashEvent_;
  // The crash handshake as the crash thread sees it: a report asked for, and the loop's end after
  // which no dialog can run.
  std::atomic<bool> crashPending_{false};
  std::atomic<bool> loopEnded_{false};
  // Held by pointer: a worker that Shutdown abandoned keeps using it, so it is then left to the
  // process's end instead of being destroyed (which would wait for that worker without limit).
  std::unique_ptr<TaskLoadDeviceInfoEx> deviceTask_ = std::make_unique<TaskLoadDeviceInfoEx>();
  bool deviceReadAbandoned_ = false;
  // Set when the shutdown begins: no key read or reload starts after it.
  bool shuttingDown_ = false;
  bool pendingDeviceEvent_ = false;
  bool readUnanswered_ = false;
  bool pendingReload_ = false;
  bool pendingReloadByMessage_ = false;
  xmutex comLock_;
  QTranslator translator_;  // Qt's own texts in Chinese
  bool reloadByMessage_ = false;
  std::shared_ptr<xdevice_notify> deviceNotify_;
  bool reloadRequested_ = false;
  HANDLE instanceMutex_ = nullptr;  // "TAVI数字证书客户端", open for the life of the process
  AppParts* parts_ = nullptr;
};
