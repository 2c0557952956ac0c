// What the certificate manager's controller needs of the world around it, in narrow interfaces:
// the device service, the main page, the windows and tray, the tasks, the desktop (processes,
// shell, other programs' windows) and the timers with their clock. The program puts the real
// objects behind them (CertManagerParts); tests put recording fakes. GUI thread only.
#pragma once
#include <QString>

#include <cstdint>
#include <ctime>
#include <string>

#include "bean/Cert.h"
#include "bean/Device.h"
#include "winport/types.h"

class QWidget;

// The device and certificate service.
class KeyService {
 public:
  virtual ~KeyService() = default;
  virtual int State(int slot) = 0;
  virtual DevicePtr CurrentDevice() = 0;
  // The long notice of a certificate (holder, validity dates, its validity line).
  virtual std::wstring NoticeText(const CertPtr& cert) = 0;
};

// The main page, through the JavaScript bridge.
class PageSide {
 public:
  virtual ~PageSide() = default;
  // Unless `raw`, commas and numbers are marked up by the bridge.
  virtual void AddNotify(const QString& text, bool raw) = 0;
  virtual void ClearNotify() = 0;
  virtual void LoadAppPage(const std::string& url, int timeoutMs, int type) = 0;
  virtual void LoadLocalPage() = 0;
  virtual void LoadCreditPage() = 0;
  virtual void UpdateUI(int code, const std::string& text) = 0;
};

// The main window with its tray, and the certificate window.
class WindowSide {
 public:
  virtual ~WindowSide() = default;
  virtual bool HasMainWindow() = 0;
  virtual bool MainWindowHidden() = 0;
  // The owner of the main window's message boxes (may be null).
  virtual QWidget* MainWidget() = 0;
  virtual void StartTrayFlash(int ms) = 0;
  virtual void StopTrayFlash() = 0;
  virtual void TrayMessage(const QString& text) = 0;
  // Removes a shown balloon (tray icon hidden and shown again, balloon flag cleared); nothing
  // without one.
  virtual void RemoveBalloon() = 0;
  virtual void SetStatusInfo(const QString& serial, const QString& trustId) = 0;
  virtual void ShowMainWindow() = 0;
  // Closes the certificate window and minimises and hides the main window.
  virtual void MinimizeMainWindow() = 0;

  // Opens or raises the certificate window; a new one is filled with the device when `device` is
  // not empty.
  virtual void OpenCertWindow(const DevicePtr& device) = 0;
  virtual bool CertWindowVisible() = 0;
  virtual QWidget* CertWindowWidget() = 0;
  virtual void CertWindowSetDevice(const DevicePtr& device) = 0;
  virtual void CertWindowShowNoDevice() = 0;
  virtual void CertWindowEnableReload() = 0;

  // The modal dialogs of the commands.
  virtual void RunPinDialog() = 0;
  virtual void RunAboutDialog(int mode) = 0;
  // The update notice, closing itself when the updater's window appears or Renewer ends.
  virtual void RunUpdateNotice() = 0;
};

// The application's background tasks and its read flags.
class TaskSide {
 public:
  virtual ~TaskSide() = default;
  // The device-read task.
  virtual bool ReadActive() = 0;
  virtual int ReadStatus() = 0;
  virtual void StartRead() = 0;
  // A read that timed out: its thread ended (bounded) and the task reset.
  virtual void AbortRead() = 0;
  virtual bool ReloadRequested() = 0;
  virtual void ClearReloadRequested() = 0;
  virtual bool ReloadByMessage() = 0;
  virtual void ClearReloadByMessage() = 0;
  virtual bool RequestReload() = 0;

  // The information-system query.
  virtual bool InfoSystemRunning() = 0;
  virtual void StartInfoSystem() = 0;
  // Its time-out stopped, its thread ended (bounded) and the task reset.
  virtual void AbortInfoSystem() = 0;
  virtual void ResetInfoSystem() = 0;
  virtual std::string InfoSystemAppInfo() = 0;

  // Each started unless its thread runs.
  virtual void StartCrlCheck() = 0;
  virtual void StartStampPost() = 0;
  virtual void StartUpdateCheck() = 0;
  // A message-client request: its kind set, started unless its thread runs.
  virtual void RequestMessage(int kind) = 0;
};

// Processes, the shell, other programs' windows, the shared key status.
class DesktopSide {
 public:
  virtual ~DesktopSide() = default;
  // A running process whose executable path contains `text`.
  virtual bool IsRunning(const std::wstring& text) = 0;
  // Ends every process whose executable name contains `name`, ignoring case.
  virtual void KillByName(const std::wstring& name) = 0;
  // The shell's default verb on a program (with parameters) or a document.
  virtual void ShellOpen(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder) = 0;
  // Starts a program without waiting: 0 or an error code.
  virtual int CreateProcess(const std::wstring& path) = 0;
  // Posts to a top-level window found by class and title; false when there is none.
  virtual bool PostToWindow(const wchar_t* cls, const wchar_t* title, UINT msg, WPARAM wparam, LPARAM lparam) = 0;
  virtual void SetSharedStatus(int status) = 0;
  virtual void Pause(int ms) = 0;
};

// The controller's timers.
enum class TimerId { kMessage, kUpdateCheck, kHttpsWatchdog };

// The timers and the clock they run on.
class TimerSide {
 public:
  virtual ~TimerSide() = default;
  // (Re)starts a repeating timer; the controller stops the one-shot update check itself.
  virtual void Start(TimerId id, int ms) = 0;
  virtual void Stop(TimerId id) = 0;
  // Local time now, as seconds since 1970.
  virtual time_t Now() = 0;
};

struct ControllerSeams {
  KeyService* key = nullptr;
  PageSide* page = nullptr;
  WindowSide* window = nullptr;
  TaskSide* tasks = nullptr;
  DesktopSide* desktop = nullptr;
  TimerSide* timers = nullptr;
};
