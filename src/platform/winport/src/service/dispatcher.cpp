// The service side: StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW, SetServiceStatus.
// The dispatcher runs on the thread that calls it (the program's main thread); it answers control
// requests on the service's socket and runs HandlerEx there, while ServiceMain runs on a thread of
// its own.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "svc.h"
#include "winport/environment.h"
#include "winport/text.h"

namespace winport {
namespace {

using namespace svc;

struct Posted {
  DWORD control;
  DWORD event_type;
  std::string data;
};

struct Dispatcher {
  std::wstring name;        // as StartService gave it
  std::wstring entry_name;  // as the dispatch table gives it
  LPSERVICE_MAIN_FUNCTIONW main = nullptr;

  std::mutex lock;  // guards everything below
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  SERVICE_STATUS status{};
  bool stopped = false;
  bool main_returned = false;
  std::condition_variable main_done;
  std::deque<Posted> posted;

  int wake[2] = {-1, -1};
  int listen_fd = -1;
  ino_t socket_ino = 0;
};

std::mutex g_lock;
Dispatcher* g_dispatcher = nullptr;  // the running dispatcher of this process

Dispatcher* current(SERVICE_STATUS_HANDLE h) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!h || reinterpret_cast<Dispatcher*>(h) != g_dispatcher) return nullptr;
  return g_dispatcher;
}

void wake(Dispatcher* d) {
  char c = 1;
  ssize_t r = ::write(d->wake[1], &c, 1);
  (void)r;  // a full pipe already wakes the loop
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Runs HandlerEx on the dispatcher thread when the service's state and accepted controls allow it.
DWORD deliver(Dispatcher* d, DWORD control, DWORD event_type, void* data) {
  LPHANDLER_FUNCTION_EX handler;
  void* context;
  {
    std::lock_guard<std::mutex> g(d->lock);
    handler = d->handler;
    context = d->context;
    DWORD state = d->status.dwCurrentState;
    if (!handler || state == SERVICE_STOPPED || state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
        !accepts(d->status.dwControlsAccepted, control))
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  return handler(control, event_type, data, context);
}

// A control connection: its peer, and its request as it arrives.
struct Peer {
  int fd = -1;
  bool privileged = false;  // root or the service's own user
  int64_t deadline_ms = 0;  // the whole request must have arrived by then
  RequestReader reader;
};

int64_t mono_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Whether the peer is still waiting for the answer (it closes its end when it gives up).
bool peer_waiting(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Answers a complete request on the dispatcher thread. A peer that has given up meanwhile gets
// nothing delivered: a control its caller saw fail never reaches the service.
void answer(Dispatcher* d, const Peer& c) {
  const Request& req = c.reader.request();
  Reply rep{};
  rep.magic = kRequestMagic;
  if (!c.privileged && req.control != SERVICE_CONTROL_INTERROGATE) {
    rep.result = ERROR_ACCESS_DENIED;
  } else {
    if (!peer_waiting(c.fd)) return;
    std::string data = c.reader.data();
    rep.result = deliver(d, req.control, req.event_type, data.empty() ? nullptr : &data[0]);
  }
  {
    std::lock_guard<std::mutex> g(d->lock);
    rep.status = d->status;
  }
  ::send(c.fd, &rep, sizeof rep, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Takes every waiting connection. Other users may only interrogate: a few of their connections
// wait for a request at once, the rest are closed at once.
void accept_peers(Dispatcher* d, std::vector<Peer>& peers) {
  for (;;) {
    int fd = ::accept4(d->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    Peer c;
    c.fd = fd;
    c.privileged = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                   (cred.uid == 0 || cred.uid == ::geteuid());
    c.deadline_ms = mono_ms() + kRequestTimeoutMs;
    size_t others = static_cast<size_t>(
        std::count_if(peers.begin(), peers.end(), [](const Peer& p) { return !p.privileged; }));
    if (!c.privileged && others >= kMaxPendingOthers) {
      ::close(fd);
      continue;
    }
    peers.push_back(std::move(c));
  }
}

// Reads what a peer has sent; false when the connection is done with (closed, refused, or
// answered).
bool read_peer(Dispatcher* d, Peer& c) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    RequestReader::State st = c.reader.feed(buf, static_cast<size_t>(n));
    if (st == RequestReader::bad) return false;
    if (st == RequestReader::complete) {
      answer(d, c);
      return false;
    }
  }
}

// Writes the service's status into its record; false when the record is not this process's.
bool store_status(Dispatcher* d, const SERVICE_STATUS& s) {
  Locked l(d->name);
  if (!l.ok()) return false;
  Record r = l.read();
  if (r.status.dwProcessId != static_cast<DWORD>(::getpid())) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  r.status.dwServiceType = s.dwServiceType;
  r.status.dwCurrentState = s.dwCurrentState;
  r.status.dwControlsAccepted = s.dwControlsAccepted;
  r.status.dwWin32ExitCode = s.dwWin32ExitCode;
  r.status.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  r.status.dwCheckPoint = s.dwCheckPoint;
  r.status.dwWaitHint = s.dwWaitHint;
  r.reported = 1;
  return l.write(r);
}

int open_socket(Dispatcher* d) {
  std::string path = socket_path(d->name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  if (path.size() >= sizeof addr.sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return -1;
  }
  ::unlink(path.c_str());  // a socket left by an earlier run; the folder is ours
  struct stat st;
  // Any user may connect; the dispatcher checks who sent each control.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
      ::listen(fd, 16) != 0 || ::lstat(path.c_str(), &st) != 0) {
    set_last_error_from_errno(errno);
    ::close(fd);
    return -1;
  }
  d->socket_ino = st.st_ino;
  return fd;
}

void close_socket(Dispatcher* d) {
  std::string path = socket_path(d->name);
  struct stat st;
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_ino == d->socket_ino) ::unlink(path.c_str());
  ::close(d->listen_fd);
}

// A variable of the environment, as getenv finds it; its value is kept in `ctx` (a std::deque of
// strings, which never moves what it holds) for as long as the caller keeps that.
const char* process_env(const char* var, void* ctx) {
  std::optional<std::string> v = env_get(var);
  if (!v) return nullptr;
  auto& kept = *static_cast<std::deque<std::string>*>(ctx);
  kept.push_back(std::move(*v));
  return kept.back().c_str();
}

// The start arguments, taken out of the environment.
std::vector<std::wstring> take_start_arguments(const std::wstring& name) {
  std::deque<std::string> kept;
  std::vector<std::wstring> args = start_arguments(name, process_env, &kept);
  for (size_t i = 1; i < args.size(); ++i) env_unset(std::string(kEnvArg) + std::to_string(i - 1));
  env_unset(kEnvArgc);
  return args;
}

void deliver_posted(Dispatcher* d) {
  char buf[64];
  while (::read(d->wake[0], buf, sizeof buf) > 0) {
  }
  for (;;) {
    Posted item;
    {
      std::lock_guard<std::mutex> g(d->lock);
      if (d->posted.empty()) break;
      item = std::move(d->posted.front());
      d->posted.pop_front();
    }
    deliver(d, item.control, item.event_type, item.data.empty() ? nullptr : &item.data[0]);
  }
}

// Serves the control socket and the posted controls until the service stops. Connections are
// served side by side: a peer that sends slowly holds only its own connection.
void run_loop(Dispatcher* d) {
  std::vector<Peer> peers;
  auto close_all = [&] {
    for (auto& c : peers) ::close(c.fd);
    peers.clear();
  };
  for (;;) {
    {
      std::unique_lock<std::mutex> g(d->lock);
      if (d->stopped) return close_all();
      if (d->main_returned && !d->handler) {
        // ServiceMain gave up before it registered a handler: the start failed.
        g.unlock();
        SERVICE_STATUS s{};
        s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        s.dwCurrentState = SERVICE_STOPPED;
        s.dwWin32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
        store_status(d, s);
        return close_all();
      }
    }
    std::vector<pollfd> p{{d->listen_fd, POLLIN, 0}, {d->wake[0], POLLIN, 0}};
    int64_t now = mono_ms(), next = -1;
    for (auto& c : peers) {
      p.push_back({c.fd, POLLIN, 0});
      int64_t left = std::max<int64_t>(0, c.deadline_ms - now);
      if (next < 0 || left < next) next = left;
    }
    if (::poll(p.data(), p.size(), next < 0 ? -1 : static_cast<int>(next)) < 0) {
      if (errno == EINTR) continue;
      return close_all();
    }
    if (p[1].revents) deliver_posted(d);
    now = mono_ms();
    std::vector<Peer> kept;
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& c = peers[i];
      bool keep = p[i + 2].revents ? read_peer(d, c) : true;
      if (keep && now >= c.deadline_ms) keep = false;  // too slow: its whole request is late
      if (keep)
        kept.push_back(std::move(c));
      else
        ::close(c.fd);
    }
    peers.swap(kept);
    if (p[0].revents & POLLIN) accept_peers(d, peers);
  }
}

}  // namespace

extern "C" {

WINPORT_API BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) return fail(ERROR_INVALID_PARAMETER);
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_dispatcher) return fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  auto d = std::make_unique<Dispatcher>();
  std::deque<std::string> kept;
  if (!started_service_name(process_env, &kept, d->name)) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

  // The entry of this service; an own-process service runs the first entry whatever its name.
  const SERVICE_TABLE_ENTRYW* entry = &table[0];
  for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName; ++e)
    if (e->lpServiceProc && fold(e->lpServiceName) == fold(d->name)) entry = e;
  d->entry_name = entry->lpServiceName;
  d->main = entry->lpServiceProc;

  {
    // Only the process that StartService started, before its start timed out, may connect.
    Locked l(d->name);
    if (!l.ok()) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    Record r = l.read();
    if (!dispatcher_may_connect(r, ::getpid())) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    if (::pipe2(d->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(set_last_error_from_errno(errno));
    d->listen_fd = open_socket(d.get());
    if (d->listen_fd < 0) {
      DWORD err = GetLastError();
      r.status.dwCurrentState = SERVICE_STOPPED;
      r.status.dwWin32ExitCode = err;
      l.write(r);
      ::close(d->wake[0]);
      ::close(d->wake[1]);
      return fail(err);
    }
    r.connected = 1;
    l.write(r);
  }
  env_unset(kEnvName);
  d->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  d->status.dwCurrentState = SERVICE_START_PENDING;
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_dispatcher = d.get();
  }

  std::vector<std::wstring> args = take_start_arguments(d->name);
  Dispatcher* dp = d.get();
  std::thread main_thread([dp, args]() mutable {
    std::vector<LPWSTR> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    dp->main(static_cast<DWORD>(argv.size()), argv.data());
    std::lock_guard<std::mutex> g(dp->lock);
    dp->main_returned = true;
    dp->main_done.notify_all();
    wake(dp);
  });

  run_loop(dp);

  {
    // ServiceMain usually ends right after its last report; it gets a few seconds for that.
    std::unique_lock<std::mutex> g(dp->lock);
    dp->main_done.wait_for(g, std::chrono::seconds(5), [dp] { return dp->main_returned; });
  }
  bool returned;
  {
    std::lock_guard<std::mutex> g(dp->lock);
    returned = dp->main_returned;
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_dispatcher = nullptr;
  }
  close_socket(dp);
  if (returned) {
    main_thread.join();
    ::close(dp->wake[0]);
    ::close(dp->wake[1]);
  } else {
    main_thread.detach();
    d.release();  // the thread still uses it; the process is about to end
  }
  reap_if_marked(dp->name);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

WINPORT_API SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                                LPVOID context) {
  std::lock_guard<std::mutex> g(g_lock);
  Dispatcher* d = g_dispatcher;
  if (!d || !name || (fold(name) != fold(d->name) && fold(name) != fold(d->entry_name))) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> g2(d->lock);
  d->handler = handler;
  d->context = context;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(d);
}

WINPORT_API BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  Dispatcher* d = current(handle);
  if (!d) return fail(ERROR_INVALID_HANDLE);
  if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
    return fail(ERROR_INVALID_DATA);
  {
    // Reports are written in the order they are made.
    std::lock_guard<std::mutex> g(d->lock);
    if (!store_status(d, *status)) return FALSE;
    d->status = *status;
    if (status->dwCurrentState == SERVICE_STOPPED) d->stopped = true;
  }
  if (status->dwCurrentState == SERVICE_STOPPED) wake(d);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // extern "C"

bool service_post_control(SERVICE_STATUS_HANDLE handle, DWORD control, DWORD event_type, const void* data,
                          size_t size) {
  Dispatcher* d = current(handle);
  if (!d) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (size > kMaxEventData || (size && !data)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(d->lock);
    d->posted.push_back(Posted{control, event_type, size ? std::string(static_cast<const char*>(data), size) : std::string()});
  }
  wake(d);
  return true;
}

}  // namespace winport
