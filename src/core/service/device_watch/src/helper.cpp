#include "device_watch/helper.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "devprobe/devprobe.h"
#include "tavi_common.h"
#include "velora/tvproduct.h"
#include "velora/xlog.h"
#include "velora/xprocess.h"
#include "velora/xshell.h"
#include "velora/xsystem.h"
#include "winport/fs.h"
#include "winport/log_budget.h"
#include "winport/module.h"
#include "winport/notify.h"
#include "winport/process.h"
#include "winport/session.h"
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

constexpr DWORD kNoSession = 0xFFFFFFFF;

// The user of a token (a TOKEN_USER block with its SID); empty when it cannot be read.
std::vector<BYTE> token_user(HANDLE token) {
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<BYTE> user(needed);
  if (needed == 0 || !GetTokenInformation(token, TokenUser, user.data(), needed, &needed)) user.clear();
  return user;
}

PSID sid_of(const std::vector<BYTE>& user) {
  return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

std::vector<BYTE> process_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  std::vector<BYTE> user = token_user(token);
  CloseHandle(token);
  return user;
}

// The console session and its user, when one is logged on.
bool console_user(DWORD* session, std::vector<BYTE>* user) {
  *session = WTSGetActiveConsoleSessionId();
  if (*session == kNoSession) return false;
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(*session, &token)) return false;
  *user = token_user(token);
  CloseHandle(token);
  return !user->empty();
}

// The users whose programs the service counts, waits for and ends: the console session's user and
// the service's own (its helpers). A same-named program of anyone else is not the suite's.
class Owners {
 public:
  Owners() : own_(process_user(GetCurrentProcess())) {
    DWORD session;
    console_user(&session, &console_);
  }
  bool owns(HANDLE process) const {
    std::vector<BYTE> user = process_user(process);
    PSID sid = sid_of(user);
    return sid && ((!own_.empty() && EqualSid(sid, sid_of(own_))) ||
                   (!console_.empty() && EqualSid(sid, sid_of(console_))));
  }

 private:
  std::vector<BYTE> own_, console_;
};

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

// The processes of the owners named `exe` (exact, or ignoring case), each opened with `access`
// and checked to be still that program; stops when `fn` returns false. `fn` may keep the handle
// (it returns with *keep set), else it is closed.
template <class Fn>
void each_owned(const wchar_t* exe, bool ignore_case, DWORD access, Fn fn) {
  const Owners owners;
  const std::wstring want = ignore_case ? lower(exe) : exe;
  auto same = [&](const std::wstring& name) { return (ignore_case ? lower(name) : name) == want; };
  each_named(same, [&](const PROCESSENTRY32W& e) {
    HANDLE h = OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
    if (!h) return true;
    // The pid may have passed to another program between the listing and the opening.
    wchar_t name[MAX_PATH] = {};
    bool go_on = true, keep = false;
    if (GetModuleBaseNameW(h, nullptr, name, MAX_PATH) > 0 && same(name) &&
        WaitForSingleObject(h, 0) == WAIT_TIMEOUT && owners.owns(h))
      go_on = fn(h, &keep);
    if (!keep) CloseHandle(h);
    return go_on;
  });
}

// Exact, case-sensitive executable name, among the owners' processes.
bool is_running(const wchar_t* exe) {
  bool found = false;
  each_owned(exe, false, 0, [&](HANDLE, bool*) { return !(found = true); });
  return found;
}
// The first of the owners' processes of that name, ignoring case, with exit code 0.
void end_program(const wchar_t* exe) {
  each_owned(exe, true, PROCESS_TERMINATE, [](HANDLE h, bool*) {
    TerminateProcess(h, 0);
    return false;
  });
}

// Starts "\"path\" arguments" in the console session as its logged-on user. A program that
// outlives the wait is left running and no window is hidden; failures are logged by the launcher.
void launch(const std::wstring& path, const wchar_t* arguments, const wchar_t* folder, bool wait, DWORD wait_ms) {
  xshell_launch_in_console_session_w(folder, nullptr, path.c_str(), arguments, wait ? 1 : 0, 0, wait_ms, 0);
}

bool file_exists(const std::wstring& path) { return !path.empty() && PathFileExistsW(path.c_str()); }

// Any process "explorer.exe" in any session, ignoring case (systems before Vista).
bool any_explorer() {
  bool found = false;
  each_named([](const std::wstring& name) { return lower(name) == L"explorer.exe"; },
             [&](const PROCESSENTRY32W&) { return !(found = true); });
  return found;
}

// The session's explorer: a process "explorer.exe" (any case) of the session's own user in it.
bool session_explorer(DWORD session, const std::vector<BYTE>& user) {
  bool found = false;
  each_named([](const std::wstring& name) { return lower(name) == L"explorer.exe"; },
             [&](const PROCESSENTRY32W& e) {
               DWORD in = kNoSession;
               if (!ProcessIdToSessionId(e.th32ProcessID, &in) || in != session) return true;
               HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
               if (!h) return true;
               std::vector<BYTE> owner = process_user(h);
               found = !owner.empty() && EqualSid(sid_of(owner), sid_of(user));
               CloseHandle(h);
               return !found;
             });
  return found;
}

// Whether the service's HTTPS helper runs; `held` gets it opened, so that its end (and no later
// process with its pid) is seen.
bool find_running(const wchar_t* exe, HANDLE* held) {
  *held = nullptr;
  each_owned(exe, false, SYNCHRONIZE, [&](HANDLE h, bool* keep) {
    *held = h;
    *keep = true;
    return false;
  });
  return *held != nullptr;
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
  running_ = false;
  wakeWorker();
  for (HANDLE* thread : {&worker_, &follower_}) {
    if (!*thread) continue;
    WaitForSingleObject(*thread, INFINITE);
    CloseHandle(*thread);
  }
  if (HANDLE e = change_event_.exchange(nullptr)) CloseHandle(e);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  forgetHttpsHelper();
}

bool Helper::start() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    XLOG_ERROR("Helper::start->eventfd, errno = %d\n", errno);
    return false;
  }
  // The console is followed from before the block is made for its user, so that no logon or
  // logoff falls between.
  console_ = std::make_unique<winport::console_follower>();
  uint32_t uid;
  console_->current(uid);
  if (console_->fd() < 0) {
    console_.reset();
    XLOG_WARNING("Helper::start->the console cannot be followed: the key block is handed over every pass\n");
  }
  int r = tvc_ukey_shared_init();
  if (r != 0) XLOG_WARNING("Helper::start->tvc_ukey_shared_init %d\n", r);
  {
    // The paths are fixed before the worker can read them; they never change afterwards. The
    // worker's first check waits for this lock, so the poster starts first.
    std::lock_guard<std::mutex> hold(device_lock_);
    resolvePaths();
    running_ = true;
    if (console_)
      follower_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Helper::followerThread, this, 0, nullptr));
    if (!console_ || follower_)
      worker_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Helper::workerThread, this, 0, nullptr));
    if (!worker_) {
      XLOG_ERROR("Helper::start->_beginthreadex, error code = %u\n", GetLastError());
      running_ = false;
      wakeWorker();
      if (follower_) {
        WaitForSingleObject(follower_, INFINITE);
        CloseHandle(follower_);
        follower_ = nullptr;
      }
      return false;
    }
    startPoster();
  }
  createChangeEvent();
  return true;
}

bool Helper::joinThread(HANDLE& thread) {
  if (!thread) return true;
  if (WaitForSingleObject(thread, timing_.worker_stop_ms) != WAIT_OBJECT_0) return false;
  CloseHandle(thread);
  thread = nullptr;
  return true;
}

void Helper::unInitialize() {
  if (HDEVNOTIFY n = notification_.exchange(nullptr)) UnregisterDeviceNotification(n);
  running_ = false;
  wakeWorker();
  if (!joinThread(worker_)) {
    // The stop goes on without it; its handle, the key block and the HTTPS helper's handle stay.
    worker_left_ = true;
    XLOG_ERROR("Helper::unInitialize->waited %u ms for the worker to end; it is still %s; stopping without it\n",
               unsigned(timing_.worker_stop_ms),
               checking_ ? "in a key check, whose exchanges wait for the device mutex and the key's reply"
                         : "in a pass");
  }
  // The follower waits on nothing another user holds; it is left like the worker if it does not end.
  if (!joinThread(follower_)) {
    worker_left_ = true;
    XLOG_ERROR("Helper::unInitialize->waited %u ms for the console's follower to end; stopping without it\n",
               unsigned(timing_.worker_stop_ms));
  }
  closeClient();
  for (const wchar_t* exe : {kBusinessExe, kPosterExe, kHttpsExe}) end_program(exe);
  if (worker_left_) return;
  console_.reset();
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

unsigned __stdcall Helper::followerThread(void* self) {
  static_cast<Helper*>(self)->runFollower();
  return 0;
}

void Helper::runWorker() {
  pthread_setname_np(pthread_self(), "device-watch");
  // The key as it is at start: here, so that the start does not wait for the device mutex. A check
  // that could not tell is made again each pass until it can, with the same say over the event.
  enum { none, first, evented } due = checkUnderLock(false) ? none : first;
  while (running_) {
    pauseWorker();
    if (!running_) break;
    if (!console_) followConsole();
    int event = 0;
    if (takeEvent(&event) && (event == kEventArrival || event == kEventRemoval)) due = evented;
    if (due != none && checkUnderLock(due == evented)) due = none;
    // A stop that went on without this thread has ended the helpers: none is started again.
    if (!running_) break;
    keepHttpsService();
  }
}

void Helper::runFollower() {
  pthread_setname_np(pthread_self(), "console-follow");
  pollfd p[2] = {{wake_fd_, POLLIN, 0}, {console_->fd(), POLLIN, 0}};
  while (running_) {
    const int n = ::poll(p, 2, -1);
    if (!running_) break;
    if (n > 0 && p[1].revents) followConsole();
  }
}

bool Helper::checkUnderLock(bool signal_event) {
  std::lock_guard<std::mutex> hold(device_lock_);
  checking_ = true;
  const bool told = checkDevice(signal_event);
  checking_ = false;
  return told;
}

void Helper::wakeWorker() {
  if (wake_fd_ >= 0) (void)!::eventfd_write(wake_fd_, 1);
}

void Helper::pauseWorker() {
  pollfd p{wake_fd_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timing_.poll_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (::poll(&p, 1, left > 0 ? int(left) : 0) >= 0 || errno != EINTR) return;
  }
}

void Helper::followConsole() {
  uint32_t uid;
  // Takes what woke the follower, and watches the agent of the console there is now.
  if (console_) console_->current(uid);
  tvc_ukey_shared_share();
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

bool Helper::checkDevice(bool signal_event) {
  tvc_ukey_shared_set_dev_status(2);
  DeviceRecord record{};
  int r = GetLastDeviceInfo(&record);
  if (r == -1 && GetLastError() == ERROR_TIMEOUT) {
    // Said once for each time the mutex is found taken, not at every pass while it stays so. Any
    // user may hold it: the line counts in the log budget of a holder not known.
    if (!mutex_taken_)
      XLOG_WARNING_FOR(winport::kUnknownUser, "device mutex taken",
                       "Helper::checkDevice->the device mutex stayed taken: the key is checked again at the next "
                       "pass\n");
    mutex_taken_ = true;
    return false;
  }
  mutex_taken_ = false;
  tvc_ukey_shared_set_dev_status(3);
  if (r == 0) {
    if (record.DeviceType == -1) return true;
    startClient();
    if (signal_event) signalChangeEvent(true);
    tvc_ukey_shared_increase_dev_no();
    tvc_ukey_shared_set_dev_type(record.DeviceType);
    return true;
  }
  if (r == -1) {
    tvc_ukey_shared_set_dev_status(1);
    tvc_ukey_shared_set_dev_type(-1);
  }
  if (signal_event) signalChangeEvent(false);
  closeClient();
  return true;
}

bool Helper::isUserSessionReady() {
  if (sessionReady()) return true;
  bool found;
  if (vista_or_later()) {
    HMODULE kernel = GetModuleHandleW(L"Kernel32.dll");
    auto active = kernel ? reinterpret_cast<DWORD (*)()>(
                               reinterpret_cast<void*>(GetProcAddress(kernel, "WTSGetActiveConsoleSessionId")))
                         : nullptr;
    // No console session logged on: nobody is, and no process needs to be looked at.
    DWORD session = active ? active() : kNoSession;
    std::vector<BYTE> user;
    found = session != kNoSession && console_user(&session, &user) && session_explorer(session, user);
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
