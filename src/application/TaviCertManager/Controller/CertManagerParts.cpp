/*
 * Connects the certificate manager's controller to the running program. One object serves as every
 * seam the controller asks for, and it passes the application's, bridge's, dialogs' and main
 * window's callbacks on to the controller. The constructor builds the controller with this object
 * as the key, page, window, task and timer seam, adding its own desktop and certificate block. It
 * then routes each timer's timeout and each task's status signal to the matching controller
 * handler, and only afterwards registers itself with the application, the bridge and the dialog
 * and main-window hosts. Most page and window calls do nothing when the bridge or main window is
 * absent, and the destructor undoes only the registrations that still point here.
 */
#include "Controller/CertManagerParts.h"

#include <QIcon>

#include <ctime>

#include "AppContext.h"
#include "AppSettings.h"
#include "Dialog/AboutDlg.h"
#include "Dialog/CertViewer.h"
#include "Dialog/CertWidget.h"
#include "Dialog/CertWindow.h"
#include "Dialog/ChanngePinDlg.h"
#include "Dialog/NotifyDlg.h"
#include "MainWindow/MainWindow.h"
#include "MainWindow/WebBridge.h"
#include "MainWindow/WebHelper.h"
#include "TAVIService.h"
#include "TaviCertManagerApp.h"
#include "Widget/QImageButton.h"
#include "Widget/Resources.h"
#include "velora/tvproduct.h"
#include "velora/xlog.h"
#include "winport/thread.h"
#include "winport/window.h"

namespace {

// The credit-information service's page, checked by the web-file task.
constexpr const wchar_t* kCreditPage = L"http://credit.ca.example.cn/TAVI/";
constexpr int kTaviMiddlewarePathId = 14;
// Time-outs, in milliseconds, given to the information-system and message tasks.
constexpr int kInfoSystemTimeoutMs = 5000;
constexpr int kMessageTimeoutMs = 10000;
// Bounded waits StopTasks allows the message and update tasks before it gives up on them.
constexpr int kMessageStopWaitMs = 5000;
constexpr int kUpdateStopWaitMs = 3000;
// Request kind StopTasks sets before the message task's last run.
constexpr int kMessageCloseKind = 6;

// Adds '/' unless the path already ends in either separator, and leaves an empty path empty. For
// example "C:\app" becomes "C:\app/" while "C:\app\" is unchanged.
std::wstring WithSeparator(std::wstring dir) {
  if (!dir.empty() && dir.back() != L'/' && dir.back() != L'\\') dir += L'/';
  return dir;
}

// Gathers the directories, each with a trailing separator, and both configurations for the
// controller's constructor.
ControllerPlaces ProgramPlaces() {
  AppContext* context = AppContext::GetInstance();
  ControllerPlaces places;
  places.programDir = WithSeparator(context->GetRunDir());
  places.dataDir = WithSeparator(context->GetDataDir());
  places.middlewareDir = WithSeparator(tavi_cat_path_w(L"", kTaviMiddlewarePathId));
  places.config = context->GetConfig();
  places.updateConfig = context->GetUpdateConfig();
  return places;
}

// Looked up on every call and may be empty, so each caller checks it first.
std::shared_ptr<MainWebBridge> Bridge() { return WebHelper::GetInstance()->GetBridge(); }

}  // namespace

CertManagerParts::CertManagerParts(TaviCertManagerApp& app) : app_(app) {
  // Function-local static: the resource initialisers run once per process, on the first
  // construction only.
  static const bool resources = [] {
    InitCertMgrResources();
    InitDialogResources();
    return true;
  }();
  (void)resources;
  // The seams point into this object, so the controller must not outlive it; controller_ is
  // declared last and is therefore destroyed first.
  ControllerSeams seams;
  seams.key = this;
  seams.page = this;
  seams.window = this;
  seams.tasks = this;
  seams.desktop = &desktop_;
  seams.timers = this;
  controller_ = std::make_unique<AppController>(seams, ProgramPlaces(), &block_);

  webFileTask_.SetUrl(kCreditPage);
  infoSystemTask_.SetTimeout(kInfoSystemTimeoutMs);
  messageTask_.SetTimeout(kMessageTimeoutMs);
  // Each timer and task only reports to the controller, which decides what to do. The web-file
  // handler reads the task's result at the moment the status arrives.
  connect(&messageTimer_, &QTimer::timeout, this, [this] { controller_->OnTimer(TimerId::kMessage); });
  connect(&updateTimer_, &QTimer::timeout, this, [this] { controller_->OnTimer(TimerId::kUpdateCheck); });
  connect(&httpsTimer_, &QTimer::timeout, this, [this] { controller_->OnTimer(TimerId::kHttpsWatchdog); });
  connect(&webFileTask_, &TaskBase::sigStatusUpdate, this,
          [this](TaskStatus s) { controller_->OnWebFileStatus(s, webFileTask_.GetResult()); });
  connect(&infoSystemTask_, &TaskBase::sigStatusUpdate, this,
          [this](TaskStatus s) { controller_->OnInfoSystemStatus(s); });
  connect(&crlTask_, &TaskBase::sigStatusUpdate, this, [this](TaskStatus s) { controller_->OnCrlStatus(s); });
  connect(&updateTask_, &TaskTaviUpdateService::sigUpdateControl, this,
          [this](int act, int resp, int code) { controller_->OnUpdateControl(act, resp, code); });

  // Registration comes after the controller exists, because each of these hosts forwards its calls
  // straight into controller_.
  app_.SetParts(this);
  if (auto bridge = Bridge()) bridge->SetHost(this);
  SetHost(static_cast<DialogHost*>(this));
  SetMainWindowHost(this);
  InstallCertViewer();
}

CertManagerParts::~CertManagerParts() {
  if (auto bridge = Bridge()) bridge->SetHost(nullptr);
  // Only hosts that still point here are cleared, so a host installed later by another object is
  // kept.
  if (Host() == static_cast<DialogHost*>(this)) SetHost(nullptr);
  if (MainHost() == this) SetMainWindowHost(nullptr);
  app_.SetParts(nullptr);
  // The certificate window is made without a parent, so it is deleted here. The QPointer gives
  // null if the window is already gone, and deleting null does nothing.
  delete certWindow_.data();
}

// ---- AppParts ----------------------------------------------------------------------------------

void CertManagerParts::RegisterAutoRun(TaviCertManagerApp&) { AppController::RegisterAutoRun(true); }

void CertManagerParts::RegisterCertLink(TaviCertManagerApp&) { AppController::RegisterCertLink(); }

void CertManagerParts::EndSiblingPrograms(TaviCertManagerApp&) { controller_->EndSiblingPrograms(); }

void CertManagerParts::StartMessageClient(TaviCertManagerApp&) { controller_->StartMessageClient(); }

void CertManagerParts::OnKeyReadStatus(TaviCertManagerApp&, int status) { controller_->OnKeyReadStatus(status); }

// Timers stop first so no new requests start. The message task then gets the close kind, runs if
// idle, and is terminated after up to 5 s whether or not it has finished. The update task is reset
// and terminated only if it has not ended within 3 s. A failed Terminate is only logged.
void CertManagerParts::StopTasks(TaviCertManagerApp&) {
  controller_->StopTimers();
  messageTask_.SetRequestKind(kMessageCloseKind);
  if (!messageTask_.isRunning()) messageTask_.Start();
  messageTask_.wait(kMessageStopWaitMs);
  if (!messageTask_.Terminate()) XLOG_ERROR("CertManagerParts::StopTasks->the message client task was abandoned\n");
  updateTask_.Reset();
  if (!updateTask_.wait(kUpdateStopWaitMs) && !updateTask_.Terminate())
    XLOG_ERROR("CertManagerParts::StopTasks->the update task was abandoned\n");
}

// ---- BridgeHost and DialogHost --------------------------------------------------------------

void CertManagerParts::StartGrexo() { controller_->StartGrexo(); }
void CertManagerParts::ShowCertWindow() { controller_->ShowCertWindow(); }
void CertManagerParts::ShowCertInformation(int type) { controller_->ShowCertInformation(type); }
void CertManagerParts::ExportCert(int type) { controller_->ExportCert(type); }
void CertManagerParts::Reload() { controller_->Reload(); }
void CertManagerParts::OnAppPageLoadTimeout(int type) { controller_->OnAppPageLoadTimeout(type); }
std::wstring CertManagerParts::CurrentTrustId() { return TAVIService::GetInstance()->GetCertId(); }
std::string CertManagerParts::AssistScript() { return AppContext::GetInstance()->GetPageScript(); }
QString CertManagerParts::CreditPageUrl() { return QString::fromStdWString(kCreditPage); }
void CertManagerParts::ShowReleaseNotes() { controller_->ShowReleaseNotes(); }

// ---- MainWindowHost --------------------------------------------------------------------------

void CertManagerParts::Shutdown() { app_.Shutdown(); }
void CertManagerParts::Quit() { app_.quit(); }
void CertManagerParts::UpdateCert() { controller_->RunRenewer(true); }
void CertManagerParts::ChangePin() { controller_->ChangePin(); }
void CertManagerParts::ShowMessageClient() { controller_->ShowMessageClient(); }
void CertManagerParts::OpenLogFile() { controller_->OpenLogFile(); }
bool CertManagerParts::IsDevicePresent() { return TAVIService::GetInstance()->IsDevicePresent(); }
void CertManagerParts::RunProgram(const std::wstring& name) { controller_->RunProgramInRunDir(name, L"", true); }
void CertManagerParts::RegisterAutoRun(bool enable) { AppController::RegisterAutoRun(enable); }

// ---- KeyService ------------------------------------------------------------------------------

int CertManagerParts::State(int slot) { return TAVIService::GetInstance()->GetState(slot); }
DevicePtr CertManagerParts::CurrentDevice() { return TAVIService::GetInstance()->GetDevice(); }
// Fills a local string through the service's out-parameter; the result is empty if the service
// writes nothing.
std::wstring CertManagerParts::NoticeText(const CertPtr& cert) {
  std::wstring text;
  TAVIService::GetCertNoticeText(cert, text);
  return text;
}

// ---- PageSide --------------------------------------------------------------------------------

void CertManagerParts::AddNotify(const QString& text, bool raw) {
  // The bridge gets a local copy, so nothing it does to the text reaches the caller's string.
  QString copy = text;
  if (auto bridge = Bridge()) bridge->SendAddNotify(copy, raw);
}
void CertManagerParts::ClearNotify() {
  if (auto bridge = Bridge()) bridge->SendClearNotify();
}
void CertManagerParts::LoadAppPage(const std::string& url, int timeoutMs, int type) {
  // The bridge takes a C string pointer, which stays valid only for the duration of this call.
  if (auto bridge = Bridge()) bridge->SendLoadAppPage(url.c_str(), timeoutMs, type);
}
void CertManagerParts::LoadLocalPage() {
  if (auto bridge = Bridge()) bridge->SendLoadLocalPage();
}
void CertManagerParts::LoadCreditPage() {
  if (auto bridge = Bridge()) bridge->SendLoadCreditPage();
}
void CertManagerParts::UpdateUI(int code, const std::string& text) {
  if (auto bridge = Bridge()) bridge->SendUpdateUI(code, text.c_str());
}

// ---- WindowSide ------------------------------------------------------------------------------

bool CertManagerParts::HasMainWindow() { return app_.GetMainWindow() != nullptr; }
// A missing main window counts as hidden.
bool CertManagerParts::MainWindowHidden() { return !app_.GetMainWindow() || !app_.GetMainWindow()->isVisible(); }
QWidget* CertManagerParts::MainWidget() { return app_.GetMainWindow(); }
// The main window flashes at its own period (100 ms).
void CertManagerParts::StartTrayFlash(int) {
  if (MainWindow* main = app_.GetMainWindow()) main->StartTrayFlash();
}
void CertManagerParts::StopTrayFlash() {
  if (MainWindow* main = app_.GetMainWindow()) main->StopTrayFlash();
}
void CertManagerParts::TrayMessage(const QString& text) {
  if (MainWindow* main = app_.GetMainWindow()) main->ShowTrayMessage(text);
}
void CertManagerParts::RemoveBalloon() {
  // Removing the balloon is done by the main window's balloon-timer slot.
  if (MainWindow* main = app_.GetMainWindow()) main->slotTrayMessageShowTimer();
}
void CertManagerParts::SetStatusInfo(const QString& serial, const QString& trustId) {
  if (MainWindow* main = app_.GetMainWindow()) main->SetStatusInfo(serial, trustId);
}
void CertManagerParts::ShowMainWindow() { app_.slotShowMainWindow(); }
void CertManagerParts::MinimizeMainWindow() {
  if (MainWindow* main = app_.GetMainWindow()) main->slotMinimizeWindow();
}

// An existing window is only restored and raised, and its device is not refilled. A new one opens
// at the main window's top-left corner, and its close handler schedules deletion and clears the
// pointer so that the next call builds a fresh window.
void CertManagerParts::OpenCertWindow(const DevicePtr& device) {
  if (certWindow_) {
    certWindow_->showNormal();
    certWindow_->activateWindow();
    return;
  }
  auto* window = new CertWindow();
  certWindow_ = window;
  window->setWindowTitle(QObject::tr("数字证书"));
  window->setWindowIcon(QIcon(":/res/app_icon"));
  if (MainWindow* main = app_.GetMainWindow()) window->move(main->geometry().x(), main->geometry().y());
  window->show();
  connect(window, &CertWindow::sigClosed, this, [this] {
    if (certWindow_) certWindow_->deleteLater();
    certWindow_ = nullptr;
  });
  // A new window is filled only when the device is non-empty; otherwise it stays unfilled.
  if (device) window->certWidget()->SetDevice(device);
}

bool CertManagerParts::CertWindowVisible() { return certWindow_ && certWindow_->isVisible(); }
QWidget* CertManagerParts::CertWindowWidget() { return certWindow_.data(); }
void CertManagerParts::CertWindowSetDevice(const DevicePtr& device) {
  if (certWindow_) certWindow_->certWidget()->SetDevice(device);
}
void CertManagerParts::CertWindowShowNoDevice() {
  if (certWindow_) certWindow_->certWidget()->ShowNoDevice();
}
void CertManagerParts::CertWindowEnableReload() {
  if (!certWindow_) return;
  // Finds the reload button by the id stored in its user data and enables it, leaving the other
  // buttons untouched.
  for (QWidget* button : certWindow_->certToolBar()->buttons()) {
    auto* b = qobject_cast<QImageButton*>(button);
    if (b && b->userData().toInt() == CertWinToolBar::kReloadId) b->setEnabled(true);
  }
}

void CertManagerParts::RunPinDialog() {
  // exec blocks until the dialog closes, and the stack-held dialog is destroyed on return; the two
  // dialogs below work the same way.
  ChanngePinDlg dialog(app_.GetMainWindow());
  dialog.setWindowTitle(QObject::tr("PIN码修改"));
  dialog.exec();
}

void CertManagerParts::RunAboutDialog(int mode) {
  AboutDlg dialog(app_.GetMainWindow(), mode);
  dialog.exec();
}

void CertManagerParts::RunUpdateNotice() {
  NotifyDlg dialog(app_.GetMainWindow());
  dialog.exec();
}

// ---- TaskSide --------------------------------------------------------------------------------

bool CertManagerParts::ReadActive() {
  // The read counts as active only while a thread handle exists and the thread's exit code still
  // reads STILL_ACTIVE.
  HANDLE thread = app_.DeviceTask().GetThreadHandle();
  DWORD exitCode = 0;
  return thread && GetExitCodeThread(thread, &exitCode) && exitCode == STILL_ACTIVE;
}
int CertManagerParts::ReadStatus() { return app_.DeviceTask().GetStatus(); }
void CertManagerParts::StartRead() { app_.DeviceTask().Start(); }
// A failed Terminate is only logged, and the task is reset either way.
void CertManagerParts::AbortRead() {
  if (!app_.DeviceTask().Terminate()) XLOG_ERROR("CertManagerParts::AbortRead->the device read was abandoned\n");
  app_.DeviceTask().Reset();
}
bool CertManagerParts::ReloadRequested() { return app_.IsReloadRequested(); }
void CertManagerParts::ClearReloadRequested() { app_.ClearReloadRequested(); }
bool CertManagerParts::ReloadByMessage() { return app_.IsReloadByMessage(); }
void CertManagerParts::ClearReloadByMessage() { app_.ClearReloadByMessage(); }
bool CertManagerParts::RequestReload() { return app_.Reload(); }
bool CertManagerParts::InfoSystemRunning() { return infoSystemTask_.isRunning(); }
void CertManagerParts::StartInfoSystem() { infoSystemTask_.StartIfIdle(); }
void CertManagerParts::AbortInfoSystem() {
  if (!infoSystemTask_.Terminate()) XLOG_ERROR("CertManagerParts::AbortInfoSystem->the query was abandoned\n");
  infoSystemTask_.Reset();
}
void CertManagerParts::ResetInfoSystem() { infoSystemTask_.Reset(); }
std::string CertManagerParts::InfoSystemAppInfo() { return infoSystemTask_.GetAppInfo(); }
void CertManagerParts::StartCrlCheck() { crlTask_.StartIfIdle(); }
void CertManagerParts::StartStampPost() { stampTask_.StartIfIdle(); }
void CertManagerParts::StartUpdateCheck() { updateTask_.StartIfIdle(); }
// The kind is stored before the idle check, so it is set even while a run is in progress, and no
// new run starts in that case.
void CertManagerParts::RequestMessage(int kind) {
  messageTask_.SetRequestKind(kind);
  messageTask_.StartIfIdle();
}

// ---- TimerSide -------------------------------------------------------------------------------

QTimer& CertManagerParts::TimerOf(TimerId id) {
  // kHttpsWatchdog, and any value outside the enum, falls through to httpsTimer_.
  switch (id) {
    case TimerId::kMessage:
      return messageTimer_;
    case TimerId::kUpdateCheck:
      return updateTimer_;
    case TimerId::kHttpsWatchdog:
      break;
  }
  return httpsTimer_;
}
// QTimer::start restarts a timer that is already running, with the new interval.
void CertManagerParts::Start(TimerId id, int ms) { TimerOf(id).start(ms); }
void CertManagerParts::Stop(TimerId id) { TimerOf(id).stop(); }
// Seconds since 1970 from the C library clock.
time_t CertManagerParts::Now() { return std::time(nullptr); }
