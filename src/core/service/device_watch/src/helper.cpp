#include "device_watch/helper.h"

#include <pthread.h>

#include <cwchar>
#include <cwctype>

#include "devprobe/devprobe.h"
#include "tavi_common.h"
#include "velora/tvproduct.h"
#include "velora/xlog.h"
#include "velora/xprocess.h"
#include "velora/xshell.h"
#include "velora/xsystem.h"
#include "winport/fs.h"
#include "winport/module.h"
#include "winport/notify.h"
#include "winport/process.h"
#include "winport/sync.h"
#include "winport/sysinfo.h"
#include "winport/thread.h"
#include "winport/timing.h"

namespace device_watch {

namespace {

constexpr int kProductFolder = 9;
constexpr int kMiddlewareFolder = 14;

constexpr const wchar_t* kManagerExe = L"TaviCertManager.exe";
constexpr const wchar_t* kMessageExe = L"TaviMessage.exe";
constexpr const wchar_t* kQuorraExe = L"quorra.exe";
constexpr const wchar_t* kPosterExe = L"tavi_ua_post.exe";
constexpr const wchar_t* kHttpsExe = L"tavi_client_https_service.exe";
constexpr const wchar_t* kBusinessExe = L"tavi_svr_business.exe";

// Exact, case-sensitive executable name (the snapshot's idle entry is skipped).
bool is_running(const wchar_t* exe) { return xprocess::exist(exe, 0) == 0; }
// The first process of that name, ignoring case, with exit code 0.
void end_program(const wchar_t* exe) { xprocess::kill_by_name(exe, 0); }

// Starts "\"path\" arguments" in the console session as its logged-on user. A program that
// outlives the wait is left running and no window is hidden; failures are logged by the launcher.
void launch(const std::wstring& path, const wchar_t* arguments, const wchar_t* folder, bool wait, DWORD wait_ms) {
  xshell_launch_in_console_session_w(folder, nullptr, path.c_str(), arguments, wait ? 1 : 0, 0, wait_ms, 0);
}

bool file_exists(const std::wstring& path) { return !path.empty() && PathFileExistsW(path.c_str()); }

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}

// The snapshot entries after the idle one whose name `wanted` accepts; stops when `fn` returns false.
template <class Fn>
void each_named(const winport::process_name_filter& wanted, Fn fn) {
  HANDLE snap = winport::process_snapshot(wanted);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ProcessID != 0 && !fn(e)) break;
  CloseHandle(snap);
}

// Any process "explorer.exe" in any session, ignoring case (systems before Vista).
bool any_explorer() {
  bool found = false;
  each_named([](const std::wstring& name) { return lower(name) == L"explorer.exe"; },
             [&](const PROCESSENTRY32W&) { return !(found = true); });
  return found;
}

// Whether a process of that exact name runs; `held` gets it opened, so that its end (and no later
// process with its pid) is seen, unless it cannot be opened.
bool find_running(const wchar_t* exe, HANDLE* held) {
  *held = nullptr;
  bool found = false;
  each_named([exe](const std::wstring& name) { return name == exe; },
             [&](const PROCESSENTRY32W& e) {
               HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
               if (!h) {
                 found = found || GetLastError() == ERROR_ACCESS_DENIED;  // runs, but not ours to watch
                 return true;
               }
               // The pid may have passed to another program between the listing and the opening.
               wchar_t name[MAX_PATH] = {};
               if (GetModuleBaseNameW(h, nullptr, name, MAX_PATH) > 0 && std::wcscmp(name, exe) == 0 &&
                   WaitForSingleObject(h, 0) == WAIT_TIMEOUT) {
                 *held = h;
                 found = true;
                 return false;
               }
               CloseHandle(h);
               return true;
             });
  return found;
}

bool vista_or_later() {
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExW(&v) && v.dwMajorVersion >= 6;
}

}  // namespace

Helper& Helper::instance() {
  static Helper helper;
  return helper;
}

Helper::Helper(const helper_timing& timing) : timing_(timing) {}

Helper::~Helper() {
  if (worker_) {
    running_ = false;
    wake_.notify_all();
    WaitForSingleObject(worker_, INFINITE);
    CloseHandle(worker_);
  }
  if (HANDLE e = change_event_.exchange(nullptr)) CloseHandle(e);
  forgetHttpsHelper();
}

bool Helper::start() {
  int r = tvc_ukey_shared_init();
  if (r != 0) XLOG_WARNING("Helper::start->tvc_ukey_shared_init %d\n", r);
  // The paths are fixed before the worker can read them; they never change afterwards.
  {
    std::lock_guard<std::mutex> hold(device_lock_);
    resolvePaths();
  }
  running_ = true;
  worker_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Helper::workerThread, this, 0, nullptr));
  if (!worker_) {
    running_ = false;
    XLOG_ERROR("Helper::start->_beginthreadex, error code = %u\n", GetLastError());
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(device_lock_);
    checkDevice();
    startPoster();
  }
  createChangeEvent();
  return true;
}

void Helper::unInitialize() {
  if (HDEVNOTIFY n = notification_.exchange(nullptr)) UnregisterDeviceNotification(n);
  {
    std::lock_guard<std::mutex> hold(wake_lock_);
    running_ = false;
  }
  wake_.notify_all();
  if (worker_) {
    WaitForSingleObject(worker_, INFINITE);
    CloseHandle(worker_);
    worker_ = nullptr;
  }
  closeClient();
  for (const wchar_t* exe : {kBusinessExe, kPosterExe, kHttpsExe}) end_program(exe);
  forgetHttpsHelper();
  int r = tvc_ukey_shared_release();
  if (r != 0) XLOG_WARNING("Helper::unInitialize->tvc_ukey_shared_release %d\n", r);
}

void Helper::postEvent(int event) {
  std::lock_guard<std::mutex> hold(queue_lock_);
  events_.push_back(event);
}

bool Helper::takeEvent(int* event) {
  std::lock_guard<std::mutex> hold(queue_lock_);
  if (events_.empty()) return false;
  *event = events_.front();
  events_.clear();
  return true;
}

void Helper::setDeviceNotification(HDEVNOTIFY notification) { notification_ = notification; }

unsigned __stdcall Helper::workerThread(void* self) {
  static_cast<Helper*>(self)->runWorker();
  return 0;
}

void Helper::runWorker() {
  pthread_setname_np(pthread_self(), "device-watch");
  while (running_) {
    {
      std::unique_lock<std::mutex> hold(wake_lock_);
      wake_.wait_for(hold, std::chrono::milliseconds(timing_.poll_ms), [this] { return !running_; });
    }
    if (!running_) break;
    int event = 0;
    if (takeEvent(&event) && (event == kEventArrival || event == kEventRemoval)) {
      std::lock_guard<std::mutex> hold(device_lock_);
      checkDevice();
    }
    keepHttpsService();
  }
}

void Helper::resolvePaths() {
  paths_.https_helper = tavi_cat_path_w(kHttpsExe, kMiddlewareFolder);
  paths_.shutter = tavi_cat_path_w(L"shutter.exe", kProductFolder);
  paths_.manager = tavi_cat_path_w(kManagerExe, kProductFolder);
  paths_.quorra = tavi_cat_path_w(L"quorra/quorra.exe", kMiddlewareFolder);
  paths_.poster = tavi_cat_path_w(kPosterExe, kMiddlewareFolder);
  paths_.middleware = tavi_cat_path_w(nullptr, kMiddlewareFolder);
}

void Helper::signalChangeEvent(bool set) {
  HANDLE e = change_event_.load();
  if (!e) return;
  if (set) {
    SetEvent(e);
  } else {
    ResetEvent(e);
  }
}

void Helper::checkDevice() {
  tvc_ukey_shared_set_dev_status(2);
  DeviceRecord record{};
  int r = GetLastDeviceInfo(&record);
  tvc_ukey_shared_set_dev_status(3);
  if (r == 0) {
    if (record.DeviceType == -1) return;
    startClient();
    signalChangeEvent(true);
    tvc_ukey_shared_increase_dev_no();
    tvc_ukey_shared_set_dev_type(record.DeviceType);
    return;
  }
  if (r == -1) {
    tvc_ukey_shared_set_dev_status(1);
    tvc_ukey_shared_set_dev_type(-1);
  }
  signalChangeEvent(false);
  closeClient();
}

bool Helper::isUserSessionReady() {
  if (sessionReady()) return true;
  bool found;
  if (vista_or_later()) {
    HMODULE kernel = GetModuleHandleW(L"Kernel32.dll");
    auto active = kernel ? reinterpret_cast<DWORD (*)()>(
                               reinterpret_cast<void*>(GetProcAddress(kernel, "WTSGetActiveConsoleSessionId")))
                         : nullptr;
    DWORD pid = 0;
    found = active && xsys_find_session_pid_w(L"explorer.exe", active(), &pid) == 0;
  } else {
    found = any_explorer();
  }
  if (found) setSessionReady(true);
  return found;
}

void Helper::startClient() {
  if (!isUserSessionReady()) return;
  if (file_exists(paths_.quorra) && !is_running(kQuorraExe)) launch(paths_.quorra, L"", nullptr, false, 0);
  if (file_exists(paths_.manager) && !is_running(kManagerExe)) launch(paths_.manager, L"", nullptr, false, 0);
}

void Helper::closeClient() {
  if (file_exists(paths_.shutter)) launch(paths_.shutter, L"-c", nullptr, true, timing_.shutter_wait_ms);
  for (int step = 0; step < timing_.close_steps && (is_running(kManagerExe) || is_running(kMessageExe)); ++step)
    Sleep(timing_.close_step_ms);
  if (is_running(kManagerExe)) end_program(kManagerExe);
  if (is_running(kMessageExe)) end_program(kMessageExe);
}

void Helper::startPoster() {
  if (file_exists(paths_.poster) && !is_running(kPosterExe)) launch(paths_.poster, L"-postpone", nullptr, false, 0);
}

bool Helper::httpsHelperRunning() {
  std::lock_guard<std::mutex> hold(https_lock_);
  if (https_process_ && WaitForSingleObject(https_process_, 0) == WAIT_TIMEOUT) return true;
  if (https_process_) CloseHandle(https_process_);
  return find_running(kHttpsExe, &https_process_);
}

void Helper::forgetHttpsHelper() {
  std::lock_guard<std::mutex> hold(https_lock_);
  if (https_process_) CloseHandle(https_process_);
  https_process_ = nullptr;
}

void Helper::keepHttpsService() {
  if (isUserSessionReady() && !httpsHelperRunning())
    launch(paths_.https_helper, L"", paths_.middleware.c_str(), false, 0);
}

void Helper::createChangeEvent() {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, TRUE};
  HANDLE e = CreateEventW(&sa, TRUE, FALSE, kChangeEventName);
  if (!e) {
    XLOG_ERROR("Helper::createChangeEvent->CreateEvent %u\n", GetLastError());
    return;
  }
  ResetEvent(e);
  if (HANDLE old = change_event_.exchange(e)) CloseHandle(old);
}

}  // namespace device_watch
