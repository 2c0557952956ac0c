#include "TaviCertManagerApp.h"

#include <QDesktopWidget>
#include <QMetaType>
#include <QTextCodec>
#include <QThread>
#include <QUrl>
#include <QWebFrame>

#include <atomic>
#include <exception>
#include <string>

#include "AppContext.h"
#include "AppParts.h"
#include "AppSettings.h"
#include "CrashReport/widgets/CrashReportDlg.h"
#include "MainWindow/MainWindow.h"
#include "MainWindow/WebBridge.h"
#include "MainWindow/WebContainer.h"
#include "MainWindow/WebHelper.h"
#include "TAVIService.h"
#include "Widget/Resources.h"
#include "WindowRegistry.h"
#include "bean/Device.h"
#include "tavi_common.h"
#include "velora/exception.h"
#include "velora/tavi/tvcert.h"
#include "velora/tvproduct.h"
#include "velora/xdevice_notify.h"
#include "velora/xlog.h"
#include "velora/xmutex.h"
#include "velora/xsysservice.h"
#include "winport/crash.h"
#include "winport/notify.h"
#include "winport/registry.h"
#include "winport/service.h"
#include "winport/sync.h"
#include "winport/thread.h"
#include "winport_qt/look.h"
#include "winport_qt/winport_qt.h"

namespace {

constexpr const char* kComLockName = "TAVI_COM_LOCK_20100117";
constexpr const wchar_t* kCrashEventName = L"tavi_evt_crash";
constexpr const char* kClientService = "TaviClientService";
constexpr const wchar_t* kSysSetupKey = L"SOFTWARE\\TAVI\\trustPLX\\SysSetup";
constexpr const wchar_t* kUsbDeviceClass = L"A5DCBF10-6530-11D2-901F-00C04FB951ED";
constexpr uint32_t kDeviceReadTimeoutMs = 20000;
// How long a crashed worker waits for the report dialog to close: the process ends after it even
// when the dialog never showed or was never answered.
constexpr DWORD kCrashReportWaitMs = 5 * 60 * 1000;

// The COM lock is released once per process, at the first key read that ends with status 0.
std::atomic<bool> g_comLockHeld{true};

// The application object the crash callback reports to: set once it can take a report, cleared
// when it goes.
std::atomic<TaviCertManagerApp*> g_crashReceiver{nullptr};

HWND FindMainWindow() { return FindWindowW(kMainWindowClass, kMainWindowTitle); }

std::shared_ptr<xconfig> Config() { return AppContext::GetInstance()->GetConfig(); }

}  // namespace

TaviCertManagerApp::TaviCertManagerApp(int& argc, char** argv) : QApplication(argc, argv) {
  deviceTask_->SetTimeout(kDeviceReadTimeoutMs);
  qRegisterMetaType<std::string>("std::string");
  RegisterTaskStatusMetaType();

  comLock_.create(kComLockName);
  g_comLockHeld = true;

  // "-silent" is accepted and changes nothing.
  deviceNotify_ = xdevice_notify_create();
  guiThreadId_ = GetCurrentThreadId();

  connect(this, &TaviCertManagerApp::sigCrashReport, this, &TaviCertManagerApp::slotCrashReport);
  connect(&runControl_, &RunControl::sigRun, this, &TaviCertManagerApp::sigDeviceEvent);

  crashEvent_.handle() = CreateEventW(nullptr, FALSE, FALSE, kCrashEventName);
  if (!crashEvent_.handle()) {
    crashEvent_.handle() = INVALID_HANDLE_VALUE;
    throw velora::exceptionw(L"" __FILE__, __LINE__, L"xevent::create", velora::xcat_event, GetLastError(),
                             L"xevent::create->CreateEvent %ls", kCrashEventName);
  }
  QCoreApplication::instance()->installNativeEventFilter(this);
  g_crashReceiver = this;
}

TaviCertManagerApp::~TaviCertManagerApp() {
  g_crashReceiver = nullptr;
  removeNativeEventFilter(this);
  deviceNotify_.reset();
  if (comLock_.handle && comLock_.handle != INVALID_HANDLE_VALUE) {
    if (g_comLockHeld.exchange(false)) ReleaseMutex(comLock_.handle);
    CloseHandle(comLock_.handle);
  }
  if (instanceMutex_) CloseHandle(instanceMutex_);
  // The device-read task's own destructor asks its worker to stop and waits for it; one that
  // Shutdown abandoned is not waited for again.
  if (deviceReadAbandoned_) (void)deviceTask_.release();
  mainWindow_.reset();
}

bool TaviCertManagerApp::IsComLockHeld() const { return g_comLockHeld.load(); }

bool TaviCertManagerApp::OtherInstanceRuns(int* code) {
  instanceMutex_ = CreateMutexW(nullptr, FALSE, kMainWindowTitle);
  if (!instanceMutex_ || GetLastError() != ERROR_ALREADY_EXISTS) return false;
  HWND other = FindMainWindow();
  if (!other) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSysSetupKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    *code = 1;
    return true;
  }
  BYTE grant[512];
  DWORD size = sizeof grant;
  DWORD type = 0;
  if (RegQueryValueExW(key, L"Grant", nullptr, &type, grant, &size) == ERROR_SUCCESS && type == REG_BINARY)
    PostMessageW(other, kMsgShowMainWindow, 0, 0);
  RegCloseKey(key);
  *code = 1;
  return true;
}

int TaviCertManagerApp::Exec() {
  // The log first, so that a settings file that is not used is reported.
  std::wstring dataPath;
  tavi_get_data_path_w(dataPath);
  xlog_set_file_w((dataPath + L"log/tavi_certmgr.log").c_str());
  AppContext::GetInstance()->Init();
  xlog_set_level(AppSettings::Get(Config(), AppSettings::kLogLevel));
  xlog_open();

  int shared = tvc_ukey_shared_init();
  if (shared != 0) XLOG_ERROR("TaviCertManagerApp::Exec->tvc_ukey_shared_init %d\n", shared);

  int code = 0;
  if (OtherInstanceRuns(&code)) return code;

  tvcert_unregister_csp_certs();

  addLibraryPath("./plugins");
  // Narrow texts handed to Qt are UTF-8, whatever the process locale says.
  QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
  InitCertMgrResources();
  winport_qt::install_qt_translation(translator_);
  SetCertMgrFont();
  SetCertMgrPalette();
  int state = 0;
  if (parts_ && xservice_query_status(kClientService, &state) == 0) {
    if (AppSettings::Get(Config(), AppSettings::kAutoRunCertManagerAtStart)) parts_->RegisterAutoRun(*this);
  }
  // The types that queued signals and item data carry.
  RegisterRecordMetaTypes();
  setQuitOnLastWindowClosed(false);

  if (parts_) parts_->EndSiblingPrograms(*this);

  connect(WebHelper::GetInstance(), &WebHelper::sigPageInited, this, &TaviCertManagerApp::slotWebPageLoaded);
  // Posted to our own main window by handle: a window of the same class and title in the session
  // may belong to another user's process.
  deviceTask_->SetCallback([](TaskStatus status) {
    if (HWND window = WindowRegistry::GetInstance()->GetMainWindowHandle())
      PostMessageW(window, kMsgKeyReadStatus, 0, status);
  });

  BuildMainView();
  deviceNotify_->register_notify(winport_qt::hwnd(mainWindow_.get()), kUsbDeviceClass, 0);

  SetCertMgrStyleSheet(*this);

  if (parts_) {
    try {
      parts_->RegisterCertLink(*this);
    } catch (...) {
      XLOG_INFO("RegisterCertLink Error!!!\n");
    }
    parts_->StartMessageClient(*this);
  }

  int result = exec();
  // A worker that crashed from now on gets no dialog; one already waiting is let go.
  loopEnded_ = true;
  if (crashPending_) SetEvent(crashEvent_.handle());
  tvcert_unregister_csp_certs();
  return result;
}

void TaviCertManagerApp::OnCrash(void*) {
  TaviCertManagerApp* app = g_crashReceiver.load();
  if (!app || winport::crashed_thread_id() == app->guiThreadId_) return;
  app->crashPending_ = true;
  if (app->loopEnded_) return;
  emit app->sigCrashReport();
  if (WaitForSingleObject(app->crashEvent_.handle(), kCrashReportWaitMs) == WAIT_TIMEOUT)
    XLOG_ERROR("TaviCertManagerApp::OnCrash->the crash report dialog did not close in time\n");
}

void TaviCertManagerApp::slotCrashReport() {
  CrashReportDlg dialog;
  dialog.exec();
  crashEvent_.set();
}

void TaviCertManagerApp::BuildMainView() {
  mainWindow_ = std::make_shared<MainWindow>();
  QRect desktop = QApplication::desktop()->geometry();
  mainWindow_->move((desktop.width() - mainWindow_->width()) / 2, (desktop.height() - mainWindow_->height()) / 2);
  WebContainer* container = mainWindow_->GetWebContainer();
  container->SetAutoOrientation();
  container->setMouseTracking(true);
  container->Load(QUrl::fromLocalFile(QString::fromStdWString(AppContext::GetInstance()->GetRunDir()) +
                                      "content/main.html"));
  WindowRegistry::GetInstance()->SetWebContainer(container);
  HWND mainHandle = winport_qt::hwnd(mainWindow_.get());
  // Without a window folder of this user's session no other process can reach the program.
  if (!mainHandle)
    XLOG_ERROR("TaviCertManagerApp::BuildMainView->the main window is not on the window bus %lu\n",
               static_cast<unsigned long>(GetLastError()));
  WindowRegistry::GetInstance()->SetMainWindow(mainWindow_.get(), mainHandle);
  connect(container->GetMainFrame(), &QWebFrame::loadFinished, WebHelper::GetInstance(), &WebHelper::slotPageLoaded);
  QThread::msleep(10);
  connect(this, &TaviCertManagerApp::sigDeviceEvent, this, &TaviCertManagerApp::slotDeviceEvent,
          Qt::DirectConnection);
  container->show();
  if (AppSettings::Get(Config(), AppSettings::kAlwaysShowMainView)) slotShowMainWindow();
}

void TaviCertManagerApp::Shutdown() {
  // A read or reload asked for from here on (a device event, or the end the abandoned read reports)
  // would wait on the device service that the abandoned read still holds.
  shuttingDown_ = true;
  if (!deviceTask_->Terminate()) {
    deviceReadAbandoned_ = true;
    XLOG_ERROR("TaviCertManagerApp::Shutdown->the device read was abandoned\n");
  }
  if (parts_) parts_->StopTasks(*this);
  // An abandoned read still holds the device and its service: the certificates bound to the key's
  // provider are removed after the loop all the same.
  if (!deviceReadAbandoned_) TAVIService::GetInstance()->UnregisterDeviceCerts();
  if (parts_) parts_->EndSiblingPrograms(*this);
  tvc_ukey_shared_release();
}

bool TaviCertManagerApp::ReadThreadActive() {
  HANDLE thread = deviceTask_->GetThreadHandle();
  DWORD exitCode = 0;
  return thread && GetExitCodeThread(thread, &exitCode) && exitCode == STILL_ACTIVE;
}

bool TaviCertManagerApp::ReadRunning() { return readUnanswered_ || ReadThreadActive(); }

void TaviCertManagerApp::StartRead() {
  if (shuttingDown_) return;
  readUnanswered_ = true;
  deviceTask_->Start();
}

bool TaviCertManagerApp::Reload() { return RequestReload(false); }

bool TaviCertManagerApp::RequestReload(bool byMessage) {
  if (ReadRunning()) {
    pendingReload_ = true;
    pendingReloadByMessage_ = pendingReloadByMessage_ || byMessage;
    return true;
  }
  if (byMessage) reloadByMessage_ = true;
  StartReload();
  return false;
}

void TaviCertManagerApp::StartReload() {
  if (shuttingDown_) return;
  reloadRequested_ = true;
  deviceTask_->Reset();
  if (!ReadThreadActive()) StartRead();
}

void TaviCertManagerApp::StartPendingRead() {
  if (deviceTask_->GetStatus() != kTaskIdle) return;
  // The worker that reported the end may still be leaving its thread: the task starts beside it.
  if (pendingReload_) {
    if (pendingReloadByMessage_) reloadByMessage_ = true;
    pendingReload_ = pendingReloadByMessage_ = pendingDeviceEvent_ = false;
    StartReload();
  } else if (pendingDeviceEvent_) {
    pendingDeviceEvent_ = false;
    StartRead();
  }
}

void TaviCertManagerApp::slotWebPageLoaded(bool ok) {
  if (ok && !ReadRunning()) StartRead();
}

void TaviCertManagerApp::slotDeviceEvent() {
  if (ReadRunning()) {
    pendingDeviceEvent_ = true;
    return;
  }
  StartRead();
}

void TaviCertManagerApp::OnLoadDeviceInfoStatus(int status) {
  if (parts_) parts_->OnKeyReadStatus(*this, status);
  // The read has ended here once its completion ran, or once a time-out stopped or abandoned it.
  if (status != kTaskIdle && !(status == kTaskTimedOut && deviceTask_->GetStatus() == kTaskIdle)) return;
  readUnanswered_ = false;
  StartPendingRead();
}

void TaviCertManagerApp::slotLoadDeviceInfoTaskStatusUpdate(TaskStatus status) {
  OnLoadDeviceInfoStatus(status);
  if (status == kTaskIdle && g_comLockHeld.exchange(false)) ReleaseMutex(comLock_.handle);
}

void TaviCertManagerApp::slotShowMainWindow() {
  if (!mainWindow_) return;
  mainWindow_->showNormal();
  mainWindow_->raise();
  mainWindow_->activateWindow();
}

void TaviCertManagerApp::OnDeviceChange(WPARAM wparam) {
  int state = 0;
  bool running = xservice_query_status(kClientService, &state) == 0 && state == SERVICE_RUNNING;
  if (running && wparam != DBT_DEVICEREMOVECOMPLETE) return;
  if (GetCurrentThreadId() != guiThreadId_) return;
  runControl_.Trigger();
}

bool TaviCertManagerApp::winEventFilter(MSG* msg, long*) {
  switch (msg->message) {
    case WM_DEVICECHANGE:
      OnDeviceChange(msg->wParam);
      break;
    case kMsgNewDevice:
      if (auto bridge = WebHelper::GetInstance()->GetBridge()) bridge->SendUpdateUI(2, "");
      break;
    case kMsgShowMainWindow:
      if (AppSettings::Get(Config(), AppSettings::kHasCertShow)) slotShowMainWindow();
      break;
    case kMsgReload:
      if (msg->wParam == 2) RequestReload(true);
      break;
    case kMsgKeyReadStatus:
      slotLoadDeviceInfoTaskStatusUpdate(static_cast<TaskStatus>(msg->lParam));
      break;
    case kMsgShutdown:
      Shutdown();
      quit();
      break;
    default:
      break;
  }
  return false;
}

bool TaviCertManagerApp::nativeEventFilter(const QByteArray& eventType, void* message, long* result) {
  if (eventType != winport_qt::kNativeEventType) return false;
  return winEventFilter(static_cast<MSG*>(message), result);
}
