// The controller in the running program: the real device service, page bridge, windows, tasks,
// processes and Qt timers behind the controller's seams, and the application's seams (AppParts,
// BridgeHost, DialogHost, MainWindowHost) forwarded to it. One per process, made after the application object and
// installed before its Exec.
#pragma once
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

#include "AppParts.h"
#include "Controller/AppController.h"
#include "Controller/CertBlock.h"
#include "Controller/SystemDesktop.h"
#include "Dialog/DialogPrompts.h"
#include "MainWindow/BridgeHost.h"
#include "MainWindow/MainWindowHost.h"
#include "Task/CheckCertCRLTask.h"
#include "Task/GetWebFileTask.h"
#include "Task/InfoSystemServiceTask.h"
#include "Task/PostToStampServerTask.h"
#include "Task/TaskGetMessage.h"
#include "Task/TaskTaviUpdateService.h"

// Only declared here; the source file includes their full headers.
class CertWindow;
class TaviCertManagerApp;

// The public bases are how the application, bridge, dialogs and main window reach this object. The
// controller's seams are private bases, so only the controller, given these pointers in the
// constructor, calls them. QObject comes first, as Qt's moc requires.
class CertManagerParts : public QObject,
                         public AppParts,
                         public BridgeHost,
                         public DialogHost,
                         public MainWindowHost,
                         private KeyService,
                         private PageSide,
                         private WindowSide,
                         private TaskSide,
                         private TimerSide {
  Q_OBJECT

 public:
  // Installs itself as the application's parts, the bridge's and the dialogs' host.
  explicit CertManagerParts(TaviCertManagerApp& app);
  // Clears the hosts it installed and deletes the certificate window if one is still open.
  ~CertManagerParts() override;

  // The controller is built in the constructor, so this reference is valid for the object's whole
  // life.
  AppController& Controller() { return *controller_; }

  // AppParts
  void RegisterAutoRun(TaviCertManagerApp& app) override;
  void RegisterCertLink(TaviCertManagerApp& app) override;
  void EndSiblingPrograms(TaviCertManagerApp& app) override;
  void StartMessageClient(TaviCertManagerApp& app) override;
  void OnKeyReadStatus(TaviCertManagerApp& app, int status) override;
  // Stops the timers and ends the message and update tasks, each within a bounded wait.
  void StopTasks(TaviCertManagerApp& app) override;

  // BridgeHost and DialogHost
  void StartGrexo() override;
  void ShowCertWindow() override;
  void ShowCertInformation(int type) override;
  void ExportCert(int type) override;
  void Reload() override;
  void OnAppPageLoadTimeout(int type) override;
  std::wstring CurrentTrustId() override;
  std::string AssistScript() override;
  QString CreditPageUrl() override;
  void ShowReleaseNotes() override;

  // MainWindowHost (ShowCertWindow, Reload and ChangePin are shared with the hosts above)
  void Shutdown() override;
  void Quit() override;
  void UpdateCert() override;
  void ChangePin() override;
  void ShowMessageClient() override;
  void OpenLogFile() override;
  bool IsDevicePresent() override;
  void RunProgram(const std::wstring& name) override;
  // A separate overload from the AppParts one: both reach AppController::RegisterAutoRun, this one
  // with the caller's choice and the other always with true.
  void RegisterAutoRun(bool enable) override;

 private:
  // KeyService
  int State(int slot) override;
  DevicePtr CurrentDevice() override;
  std::wstring NoticeText(const CertPtr& cert) override;
  // PageSide
  void AddNotify(const QString& text, bool raw) override;
  void ClearNotify() override;
  void LoadAppPage(const std::string& url, int timeoutMs, int type) override;
  void LoadLocalPage() override;
  void LoadCreditPage() override;
  void UpdateUI(int code, const std::string& text) override;
  // WindowSide
  bool HasMainWindow() override;
  bool MainWindowHidden() override;
  QWidget* MainWidget() override;
  // The period argument is not used.
  void StartTrayFlash(int ms) override;
  void StopTrayFlash() override;
  void TrayMessage(const QString& text) override;
  void RemoveBalloon() override;
  void SetStatusInfo(const QString& serial, const QString& trustId) override;
  void ShowMainWindow() override;
  void MinimizeMainWindow() override;
  void OpenCertWindow(const DevicePtr& device) override;
  // Part of the task-side duties despite its place here; asks the application to reload and
  // returns its answer.
  bool RequestReload() override;
  bool CertWindowVisible() override;
  QWidget* CertWindowWidget() override;
  void CertWindowSetDevice(const DevicePtr& device) override;
  void CertWindowShowNoDevice() override;
  void CertWindowEnableReload() override;
  void RunPinDialog() override;
  void RunAboutDialog(int mode) override;
  void RunUpdateNotice() override;
  // TaskSide
  bool ReadActive() override;
  int ReadStatus() override;
  void StartRead() override;
  void AbortRead() override;
  bool ReloadRequested() override;
  void ClearReloadRequested() override;
  bool ReloadByMessage() override;
  void ClearReloadByMessage() override;
  bool InfoSystemRunning() override;
  void StartInfoSystem() override;
  void AbortInfoSystem() override;
  void ResetInfoSystem() override;
  std::string InfoSystemAppInfo() override;
  void StartCrlCheck() override;
  void StartStampPost() override;
  void StartUpdateCheck() override;
  void RequestMessage(int kind) override;
  // TimerSide
  void Start(TimerId id, int ms) override;
  void Stop(TimerId id) override;
  time_t Now() override;

  // Maps a timer id to its QTimer, with the watchdog timer as the fallback.
  QTimer& TimerOf(TimerId id);

  // Held by reference for the object's life, so the application must outlive it.
  TaviCertManagerApp& app_;
  // Passed to the controller by address, and destroyed after it because it is declared earlier.
  CertBlock block_;
  SystemDesktop desktop_;
  // Owned here and started through the task seam; the constructor connects the status signals of
  // the web-file, information-system and CRL tasks and the control signal of the update task.
  InfoSystemServiceTask infoSystemTask_;
  GetWebFileTask webFileTask_;
  CheckCertCRLTask crlTask_;
  PostToStampServerTask stampTask_;
  TaskGetMessage messageTask_;
  TaskTaviUpdateService updateTask_;
  // Started and stopped only through the timer seam; each timeout reaches OnTimer with its own id.
  QTimer messageTimer_, updateTimer_, httpsTimer_;
  // Becomes null when the window is destroyed, so later calls find no window instead of a dangling
  // pointer.
  QPointer<CertWindow> certWindow_;
  // Declared last so it is destroyed first, before the tasks, timers, block and desktop it points
  // into.
  std::unique_ptr<AppController> controller_;
};
