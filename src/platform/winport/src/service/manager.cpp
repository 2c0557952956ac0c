// The control manager calls: configuration in HKLM\SYSTEM\CurrentControlSet\Services, starting
// programs, controls over the services' sockets, status from the shared records.
#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "../fs/fs_internal.h"
#include "../sync/remote.h"
#include "svc.h"
#include "winport/environment.h"
#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/text.h"

namespace winport {
namespace {

using namespace svc;

constexpr uint32_t kHandleMagic = 0x53434D48;  // "SCMH"

// What an SC_HANDLE points to. A manager handle has manager set and no name. A service handle
// carries the service's name. Both hold the access rights granted when the handle was opened.
// Callers never keep a pointer to the live object: get() hands them a copy.
struct ScObject {
  uint32_t magic = kHandleMagic;
  bool manager = false;
  DWORD access = 0;
  std::wstring name;
};

// Allocated once and never destroyed, so the lock is still usable from calls made while static
// objects are torn down at process exit.
std::mutex& table_lock() {
  static auto* m = new std::mutex;
  return *m;
}
// Set of the live handles. A pointer counts as a handle only while it is in this set, so a closed
// or made-up handle fails in get() and CloseServiceHandle before anything reads through it.
std::unordered_set<ScObject*>& table() {
  static auto* t = new std::unordered_set<ScObject*>;
  return *t;
}

// The table owns the object from here on; only CloseServiceHandle erases and deletes it.
SC_HANDLE new_handle(bool manager, DWORD access, const std::wstring& name = {}) {
  auto* o = new ScObject;
  o->manager = manager;
  o->access = access;
  o->name = name;
  std::lock_guard<std::mutex> g(table_lock());
  table().insert(o);
  return reinterpret_cast<SC_HANDLE>(o);
}

// Copy of a live handle's object, checked for its kind.
bool get(SC_HANDLE h, bool manager, ScObject& out) {
  std::lock_guard<std::mutex> g(table_lock());
  auto* o = reinterpret_cast<ScObject*>(h);
  // Membership is checked before o->manager is read. A handle of the wrong kind, such as a service
  // handle passed as a manager, fails with ERROR_INVALID_HANDLE just like a dead one.
  if (!h || !table().count(o) || o->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Copied while the table lock is held, so a CloseServiceHandle on another thread cannot delete
  // the object while it is being read.
  out = *o;
  return true;
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// An administrator is a process that may write HKLM; this also makes the Services key.
bool is_admin() {
  // Asking for KEY_ALL_ACCESS is the test: success means this process can write under HKLM. The
  // key is created if it is missing, and the handle is closed at once.
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

// Connecting needs read access to the service configuration: the machine hive, when there is one.
bool can_read_config() {
  // A readable hive or a missing one (ENOENT, nothing to read yet) lets the caller connect. Any
  // other access failure, such as EACCES, refuses the connection.
  std::string hive = root() + "/registry/machine.db";
  if (::access(hive.c_str(), R_OK) == 0) return true;
  return errno == ENOENT;
}

// Rights granted only to administrators. open_manager and open_service refuse a non-admin request
// that, after mapping, holds any of these.
constexpr DWORD kManagerAdminRights =
    SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_MODIFY_BOOT_CONFIG | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr DWORD kServiceAdminRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP |
                                      SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL | DELETE | WRITE_DAC |
                                      WRITE_OWNER;

// First, MAXIMUM_ALLOWED is replaced by full access for an admin or by a fixed smaller set for
// others. Then generic bits are expanded into specific rights and removed. Example:
// GENERIC_READ|GENERIC_EXECUTE becomes ENUMERATE_SERVICE, QUERY_LOCK_STATUS, CONNECT, LOCK and
// READ_CONTROL. LOCK is an admin right, so a non-admin asking for this is refused.
DWORD map_manager_access(DWORD a, bool admin) {
  if (a & MAXIMUM_ALLOWED) a = (a & ~MAXIMUM_ALLOWED) | (admin ? SC_MANAGER_ALL_ACCESS : 0x20015);
  if (a & GENERIC_READ) a |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
  if (a & GENERIC_WRITE) a |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL;
  if (a & GENERIC_EXECUTE) a |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL;
  if (a & GENERIC_ALL) a |= SC_MANAGER_ALL_ACCESS;
  return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Same mapping for service handles. Example: GENERIC_READ alone gives QUERY_CONFIG, QUERY_STATUS,
// INTERROGATE, ENUMERATE_DEPENDENTS and READ_CONTROL, which are open to anyone. GENERIC_EXECUTE
// adds START and STOP, which need an administrator.
DWORD map_service_access(DWORD a, bool admin) {
  if (a & MAXIMUM_ALLOWED) a = (a & ~MAXIMUM_ALLOWED) | (admin ? SERVICE_ALL_ACCESS : 0x2008D);
  if (a & GENERIC_READ)
    a |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS |
         READ_CONTROL;
  if (a & GENERIC_WRITE) a |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
  if (a & GENERIC_EXECUTE) a |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
  if (a & GENERIC_ALL) a |= SERVICE_ALL_ACCESS;
  return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Path relative to HKEY_LOCAL_MACHINE; the name is used as given, without folding.
std::wstring key_path(const std::wstring& name) { return std::wstring(kServicesKey) + L"\\" + name; }

LONG set_dword(HKEY k, const wchar_t* name, DWORD v) {
  return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// The byte count includes the terminating NUL, as REG_SZ and REG_EXPAND_SZ values expect.
LONG set_string(HKEY k, const wchar_t* name, const std::wstring& v, DWORD type = REG_SZ) {
  return RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                        static_cast<DWORD>((v.size() + 1) * sizeof(WCHAR)));
}

// Length in characters of a double-NUL-terminated list, with its final NUL.
size_t multi_sz_chars(LPCWSTR s) {
  // Steps over one string at a time until it reaches an empty one. Example: L"a\0bc\0\0" goes
  // i=0→2→5, stops at the NUL at index 5 and returns 6. An empty list, a single NUL, returns 1.
  size_t i = 0;
  while (s[i]) i += wcslen(s + i) + 1;
  return i + 1;
}

bool valid_type(DWORD type) {
  // The interactive flag is masked off first. Only an own-process or share-process base is
  // accepted; any other base value is refused.
  DWORD base = type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
  return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}
// Values below SERVICE_AUTO_START (boot and system start) and above SERVICE_DISABLED are refused.
bool valid_start(DWORD s) { return s >= SERVICE_AUTO_START && s <= SERVICE_DISABLED; }
// DWORD is unsigned, so only the upper bound needs a check.
bool valid_error_control(DWORD e) { return e <= SERVICE_ERROR_CRITICAL; }

// Writes the values given (nulls and SERVICE_NO_CHANGE leave a value alone).
LONG write_config(HKEY k, DWORD type, DWORD start, DWORD error_control, LPCWSTR path, LPCWSTR group,
                  LPCWSTR deps, LPCWSTR account, LPCWSTR display) {
  // rc keeps the first failure, but every later value is still attempted. A failing Type write
  // does not stop ImagePath or DisplayName from being written.
  LONG rc = ERROR_SUCCESS;
  auto step = [&](LONG r) {
    if (rc == ERROR_SUCCESS) rc = r;
  };
  if (type != SERVICE_NO_CHANGE) step(set_dword(k, L"Type", type));
  if (start != SERVICE_NO_CHANGE) step(set_dword(k, L"Start", start));
  if (error_control != SERVICE_NO_CHANGE) step(set_dword(k, L"ErrorControl", error_control));
  if (path) step(set_string(k, L"ImagePath", path, REG_EXPAND_SZ));
  // An empty group or dependency list deletes the value. The delete's result is ignored, so
  // deleting a value that does not exist is no error.
  if (group) {
    if (*group)
      step(set_string(k, L"Group", group));
    else
      RegDeleteValueW(k, L"Group");
  }
  if (deps) {
    // The byte size comes from multi_sz_chars, so the list's final double NUL is stored with it.
    if (*deps)
      step(RegSetValueExW(k, L"DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(deps),
                          static_cast<DWORD>(multi_sz_chars(deps) * sizeof(WCHAR))));
    else
      RegDeleteValueW(k, L"DependOnService");
  }
  if (account) step(set_string(k, L"ObjectName", account));
  if (display) step(set_string(k, L"DisplayName", display));
  return rc;
}

// "%NAME%" references of an expandable path, from the environment.
std::string expand(const std::string& s) {
  // Replaces each %NAME% whose variable is set. Example: with ROOT=/x, "%ROOT%/a.exe" gives
  // "/x/a.exe". An unset name or "%%" is copied one character at a time, so it is left as written.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t end = s[i] == '%' ? s.find('%', i + 1) : std::string::npos;
    if (end != std::string::npos && end > i + 1) {
      std::string var = s.substr(i + 1, end - i - 1);
      if (auto v = env_get(var)) {
        out += *v;
        i = end + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

bool ends_with_exe(const std::string& s) {
  // Compares the last four characters case-insensitively, so "SVC.EXE" and "svc.exe" both match.
  if (s.size() < 4) return false;
  std::string t = s.substr(s.size() - 4);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t == ".exe";
}

std::vector<std::string> service_environment(const std::wstring& name, const std::vector<std::wstring>& args) {
  // The child's environment is built from scratch, not inherited. It holds PATH (a default list
  // when PATH is unset or empty), the root, session 0, the entries from start_environment for this
  // name and these arguments, HOME from the effective user's password entry when one is found, and
  // only those listed variables that are set.
  std::vector<std::string> env;
  const std::string path = env_get("PATH").value_or("");
  env.push_back("PATH=" + (!path.empty() ? path : "/usr/local/bin:/usr/bin:/bin"));
  env.push_back("WINPORT_ROOT=" + root());
  env.push_back("WINPORT_SESSION=0");
  for (std::string& e : start_environment(name, args)) env.push_back(std::move(e));
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res) env.push_back(std::string("HOME=") + res->pw_dir);
  for (const char* keep : {"LD_LIBRARY_PATH", "TZ", "WINPORT_HIDRAW", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                           "TSAN_OPTIONS"})
    if (auto v = env_get(keep)) env.push_back(std::string(keep) + "=" + *v);
  return env;
}

DWORD start_service(const std::wstring& name, const std::vector<std::wstring>& args) {
  // A service marked for deletion that has already stopped is removed here, and the start fails as
  // for a deleted service.
  if (reap_if_marked(name)) return ERROR_SERVICE_MARKED_FOR_DELETE;
  Config c;
  DWORD rc = read_config(name, c);
  if (rc == ERROR_SERVICE_DOES_NOT_EXIST) return ERROR_SERVICE_MARKED_FOR_DELETE;  // removed under the handle
  if (rc != ERROR_SUCCESS) return rc;
  if (c.delete_flag) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (c.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  // The image path is expanded, converted to UTF-8, and then split like a command line. An empty
  // result means there is no program to run.
  std::vector<std::string> argv = split_command_line(expand(wide_to_utf8(c.image_path)));
  if (argv.empty()) return ERROR_PATH_NOT_FOUND;
  // A Windows-style image name whose file is missing is tried without its suffix:
  // "/opt/svc/run.exe" becomes "/opt/svc/run". The spawn then succeeds or fails on that path.
  if (::access(argv[0].c_str(), F_OK) != 0 && ends_with_exe(argv[0])) argv[0].resize(argv[0].size() - 4);

  // The record lock is held from the state check through the spawn to the write. Two concurrent
  // starts therefore cannot both see the service as stopped and both spawn it.
  Locked l(name);
  if (!l.ok()) return GetLastError();
  Record r = l.read();
  bool timed_out = false;
  // A service counts as stopped only when effective() says so. When it also reports a start that
  // timed out, that earlier process is killed before a new one is spawned.
  if (effective(r, &timed_out).dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  if (timed_out) ::kill(static_cast<pid_t>(r.status.dwProcessId), SIGKILL);  // it never reached its dispatcher

  // The child runs in root/Windows/System32. A zero pid means the spawn failed, and its reason is
  // taken from GetLastError.
  pid_t pid = spawn(argv, service_environment(name, args), root() + "/Windows/System32");
  if (!pid) return GetLastError();
  // A fresh Record replaces the old one whole, so nothing from an earlier run remains. The start
  // is pending with a 2000 ms wait hint. The record holds the child's pid, its start time, the
  // time of this start and the starter's effective uid.
  Record n;
  n.status.dwServiceType = c.type;
  n.status.dwCurrentState = SERVICE_START_PENDING;
  n.status.dwWaitHint = 2000;
  n.status.dwProcessId = static_cast<DWORD>(pid);
  n.proc_start = process_start_time(pid);
  n.started_ms = now_ms();
  n.uid = ::geteuid();
  if (!l.write(n)) return GetLastError();
  return ERROR_SUCCESS;
}

// Right a ControlService code needs; 0 for codes ControlService does not send.
DWORD control_right(DWORD control) {
  // Maps a control code to the handle right it needs. Example: 200 needs
  // SERVICE_USER_DEFINED_CONTROL. Codes 127 and 256 get 0, which ControlService turns into
  // ERROR_INVALID_PARAMETER.
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case 7:
    case 8:
    case 9:
    case 10:  // the NETBIND controls
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    default:
      return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

int64_t mono_ms() {
  using namespace std::chrono;
  // Uses the steady clock, so the control deadlines do not move when the wall clock is changed.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, int64_t deadline) {
  for (;;) {
    // The remaining time is computed again on every pass, so retries after EINTR never extend the
    // wait past the deadline. A ready result may also mean a hang-up or error; the following send
    // or recv reports it.
    int64_t left = deadline - mono_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Sends all of `n` bytes before the deadline.
bool send_all(int fd, const void* p, size_t n, int64_t deadline) {
  // The socket is non-blocking. EAGAIN waits for room until the deadline; a partial send moves on
  // by the count that was written.
  auto* c = static_cast<const char*>(p);
  while (n) {
    ssize_t r = ::send(fd, c, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void to_status(const SERVICE_STATUS_PROCESS& s, SERVICE_STATUS* out) {
  // A null out is allowed. Only the seven fields that SERVICE_STATUS shares are copied; the
  // process id and flags are dropped.
  if (!out) return;
  out->dwServiceType = s.dwServiceType;
  out->dwCurrentState = s.dwCurrentState;
  out->dwControlsAccepted = s.dwControlsAccepted;
  out->dwWin32ExitCode = s.dwWin32ExitCode;
  out->dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  out->dwCheckPoint = s.dwCheckPoint;
  out->dwWaitHint = s.dwWaitHint;
}

DWORD type_of(const std::wstring& name) {
  Config c;
  // An unreadable configuration falls back to the own-process type.
  return read_config(name, c) == ERROR_SUCCESS ? c.type : SERVICE_WIN32_OWN_PROCESS;
}

DWORD send_control(const std::wstring& name, DWORD control, DWORD event_type, const void* data, size_t size,
                   SERVICE_STATUS* status_out) {
  // Checks the recorded state before touching the socket. A stopped or pending service, or a
  // control it does not accept, fails at once. In that case status_out holds the recorded status.
  if (size > kMaxEventData || (size && !data)) return ERROR_INVALID_PARAMETER;
  SERVICE_STATUS_PROCESS s = query(name, type_of(name));
  to_status(s, status_out);
  if (s.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (s.dwCurrentState == SERVICE_START_PENDING || s.dwCurrentState == SERVICE_STOP_PENDING ||
      !accepts(s.dwControlsAccepted, control))
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;

  std::string path = socket_path(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // No dispatcher can be listening at an empty or too-long path, because the dispatcher's
  // open_socket refuses both. Such a service is treated as not running.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return ERROR_SERVICE_NOT_ACTIVE;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // One deadline for the whole exchange; when it passes the connection is closed, and the
  // dispatcher then drops the control instead of delivering it late.
  const int64_t deadline = mono_ms() + kControlTimeoutMs;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return set_last_error_from_errno(errno);
  // Closes the socket on every return path from here on.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  for (;;) {
    // EACCES means the caller may not reach the socket file. Any other failure besides EAGAIN or
    // EINTR means nothing is listening, reported as not active.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EACCES) return ERROR_ACCESS_DENIED;
    // A full backlog: the dispatcher takes connections as they come.
    if (errno != EAGAIN || mono_ms() >= deadline) return errno == EAGAIN ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE;
    // Retries every 5 ms until the shared deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The header carries the payload length. The kMaxEventData check above keeps it within uint32_t.
  Request req{kRequestMagic, control, event_type, static_cast<uint32_t>(size)};
  if (!send_all(fd, &req, sizeof req, deadline) || (size && !send_all(fd, data, size, deadline)))
    return mono_ms() >= deadline ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE;
  char buf[sizeof(Reply)];
  size_t got = 0;
  // Reads exactly one Reply. A close before it is complete means the dispatcher refused the
  // request or dropped it.
  while (got < sizeof buf) {
    ssize_t r = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLIN, deadline)) return ERROR_SERVICE_REQUEST_TIMEOUT;
      continue;
    }
    return ERROR_SERVICE_NOT_ACTIVE;  // closed without an answer
  }
  Reply rep{};
  // A reply that decode_reply rejects is treated like no reply at all.
  if (!decode_reply(buf, got, rep)) return ERROR_SERVICE_NOT_ACTIVE;
  // On success the status comes from the dispatcher's reply, not from the record read above.
  if (status_out) *status_out = rep.status;
  // The result is either HandlerEx's return value or the dispatcher's refusal code, such as
  // ERROR_ACCESS_DENIED for a non-interrogate control from another user.
  return rep.result;
}

SC_HANDLE open_manager(const std::wstring* machine, const std::wstring* database, DWORD access) {
  // Only the local machine is served. Leading backslashes are removed, so "\\\\host" is compared
  // as "host". It is then matched, case-folded, against the host name or LOCALHOST, or exactly
  // against ".".
  if (machine && !machine->empty()) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::wstring m = *machine;
    while (!m.empty() && m[0] == L'\\') m.erase(0, 1);
    if (fold(m) != fold(utf8_to_wide(host)) && fold(m) != L"LOCALHOST" && m != L".") {
      SetLastError(1722);  // RPC_S_SERVER_UNAVAILABLE
      return nullptr;
    }
  }
  // Null, empty and the active database name are accepted; any other name fails.
  if (database && !database->empty() && fold(*database) != fold(SERVICES_ACTIVE_DATABASEW)) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!can_read_config()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Admin status is tested once per open and decides both how the rights are mapped and whether
  // they are allowed.
  bool admin = is_admin();
  access = map_manager_access(access, admin);
  if ((access & kManagerAdminRights) && !admin) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  // Every manager handle holds SC_MANAGER_CONNECT, even when the mapped request left it out.
  return new_handle(true, access | SC_MANAGER_CONNECT);
}

SC_HANDLE open_service(SC_HANDLE manager, const std::wstring& name, DWORD access) {
  ScObject m;
  if (!get(manager, true, m)) return nullptr;
  if (!valid_name(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // A stopped service that was marked for deletion is removed here, and opening it reports that it
  // does not exist.
  if (reap_if_marked(name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  Config c;
  // read_config's error, such as ERROR_SERVICE_DOES_NOT_EXIST, is passed to the caller unchanged.
  if (DWORD rc = read_config(name, c)) {
    SetLastError(rc);
    return nullptr;
  }
  bool admin = is_admin();
  access = map_service_access(access, admin);
  if ((access & kServiceAdminRights) && !admin) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return new_handle(false, access, name);
}

bool service_handle(SC_HANDLE h, DWORD right, ScObject& o) {
  // Every bit of right must have been granted. Having only some of them is denied.
  if (!get(h, false, o)) return false;
  if ((o.access & right) != right) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// Null becomes an empty string. The callers pass the original pointer along too, so null and ""
// are still told apart.
std::wstring acp_arg(LPCSTR s) { return s ? acp_to_wide(s) : std::wstring(); }

}  // namespace

// ---- exported calls --------------------------------------------------------------------------------

extern "C" {

WINPORT_API SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  // Null arguments reach open_manager as null pointers, and empty strings as pointers to empty
  // strings.
  std::wstring m = machine ? machine : L"", d = database ? database : L"";
  return open_manager(machine ? &m : nullptr, database ? &d : nullptr, access);
}

WINPORT_API SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) {
  std::wstring m = acp_arg(machine), d = acp_arg(database);
  return open_manager(machine ? &m : nullptr, database ? &d : nullptr, access);
}

WINPORT_API SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  if (!name) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  return open_service(manager, name, access);
}

WINPORT_API SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
  if (!name) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  return open_service(manager, acp_to_wide(name), access);
}

WINPORT_API SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access,
                                     DWORD type, DWORD start_type, DWORD error_control, LPCWSTR binary_path,
                                     LPCWSTR group, LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR account,
                                     LPCWSTR password) {
  ScObject m;
  // Creating needs SC_MANAGER_CREATE_SERVICE, which open_manager grants only to administrators.
  if (!get(manager, true, m)) return nullptr;
  if (!(m.access & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!name || !valid_name(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // A tag can be asked for only together with a non-empty load-order group.
  if (!binary_path || !*binary_path || !valid_type(type) || !valid_start(start_type) ||
      !valid_error_control(error_control) || (tag_id && (!group || !*group))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::wstring n = name;
  HKEY k = nullptr;
  DWORD disposition = 0;
  // At most two passes. The second runs only after the first found the key held by a marked,
  // stopped service and reap_if_marked removed it.
  for (int attempt = 0;; ++attempt) {
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path(n).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              &disposition);
    if (rc != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(rc));
      return nullptr;
    }
    // Only a key this call created is filled in. An existing key means the name is taken, or its
    // service is marked for deletion.
    if (disposition == REG_CREATED_NEW_KEY) break;
    RegCloseKey(k);
    k = nullptr;
    Config c;
    bool marked = read_config(n, c) == ERROR_SUCCESS && c.delete_flag;
    // A marked service that has stopped goes now, and the name is free again.
    if (!marked || attempt > 0 || !reap_if_marked(n)) {
      SetLastError(marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
      return nullptr;
    }
  }
  // Empty group and dependencies are passed as null, so the new key gets no such values. Account
  // defaults to LocalSystem, and display name to the service name.
  LONG rc = write_config(k, type, start_type, error_control, binary_path, group && *group ? group : nullptr,
                         dependencies && *dependencies ? dependencies : nullptr,
                         account && *account ? account : L"LocalSystem",
                         display_name && *display_name ? display_name : name);
  RegCloseKey(k);
  (void)password;  // accounts are not switched: the password is neither needed nor kept
  if (rc != ERROR_SUCCESS) {
    // A key that failed to fill is removed, so no half-written service is left behind.
    remove_key(n);
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  // Tags are never assigned; the caller always gets 0.
  if (tag_id) *tag_id = 0;
  {
    // A record left from an earlier service of this name must not show through.
    Locked l(n);
    if (effective(l.read()).dwCurrentState == SERVICE_STOPPED) l.remove();
  }
  SetLastError(ERROR_SUCCESS);
  // Mapped as for an admin, since only an administrator's manager handle can reach this line.
  return new_handle(false, map_service_access(access, true), n);
}

WINPORT_API BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* args) {
  ScObject o;
  if (!service_handle(service, SERVICE_START, o)) return FALSE;
  if (argc && !args) return fail(ERROR_INVALID_PARAMETER);
  std::vector<std::wstring> a;
  // Null entries in the argument array are passed as empty strings; the count stays argc.
  for (DWORD i = 0; i < argc; ++i) a.push_back(args[i] ? args[i] : L"");
  if (DWORD rc = start_service(o.name, a)) return fail(rc);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

WINPORT_API BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* args) {
  ScObject o;
  if (!service_handle(service, SERVICE_START, o)) return FALSE;
  if (argc && !args) return fail(ERROR_INVALID_PARAMETER);
  std::vector<std::wstring> a;
  // acp_arg turns a null entry into an empty string, as StartServiceW does.
  for (DWORD i = 0; i < argc; ++i) a.push_back(acp_arg(args[i]));
  if (DWORD rc = start_service(o.name, a)) return fail(rc);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

WINPORT_API BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  ScObject o;
  // The handle's kind is checked here, and the right afterwards, because the right depends on the
  // control code.
  if (!get(service, false, o)) return FALSE;
  DWORD right = control_right(control);
  if (!right) return fail(ERROR_INVALID_PARAMETER);
  if ((o.access & right) != right) return fail(ERROR_ACCESS_DENIED);
  // ControlService never sends event data, so the event type is 0 and the payload empty.
  if (DWORD rc = send_control(o.name, control, 0, nullptr, 0, status)) return fail(rc);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

WINPORT_API BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  ScObject o;
  if (!service_handle(service, SERVICE_QUERY_STATUS, o)) return FALSE;
  if (level != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
  // needed is set before the buffer check, so a call with a short or null buffer still learns the
  // size it must pass.
  if (needed) *needed = sizeof(SERVICE_STATUS_PROCESS);
  if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
  // A marked service that has stopped is removed before its status is read.
  reap_if_marked(o.name);
  SERVICE_STATUS_PROCESS s = query(o.name, type_of(o.name));
  std::memcpy(buffer, &s, sizeof s);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

WINPORT_API BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  ScObject o;
  if (!service_handle(service, SERVICE_QUERY_STATUS, o)) return FALSE;
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  reap_if_marked(o.name);
  to_status(query(o.name, type_of(o.name)), status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

WINPORT_API BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD type, DWORD start_type, DWORD error_control,
                                      LPCWSTR binary_path, LPCWSTR group, LPDWORD tag_id, LPCWSTR dependencies,
                                      LPCWSTR account, LPCWSTR password, LPCWSTR display_name) {
  ScObject o;
  if (!service_handle(service, SERVICE_CHANGE_CONFIG, o)) return FALSE;
  // Each value is checked only when it is being changed. An empty binary path is refused; a null
  // one leaves the path alone.
  if ((type != SERVICE_NO_CHANGE && !valid_type(type)) || (start_type != SERVICE_NO_CHANGE && !valid_start(start_type)) ||
      (error_control != SERVICE_NO_CHANGE && !valid_error_control(error_control)) || (binary_path && !*binary_path))
    return fail(ERROR_INVALID_PARAMETER);
  Config c;
  DWORD rc = read_config(o.name, c);
  // A configuration that has vanished under a live handle is reported as marked for deletion, like
  // one that carries the flag.
  if (rc == ERROR_SERVICE_DOES_NOT_EXIST || (rc == ERROR_SUCCESS && c.delete_flag))
    return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (rc) return fail(rc);
  HKEY k = nullptr;
  if (LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path(o.name).c_str(), 0, KEY_ALL_ACCESS, &k))
    return fail(r == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_MARKED_FOR_DELETE : static_cast<DWORD>(r));
  // An empty account passes as null, so it is left unchanged. An empty group or dependency list,
  // unlike at creation, deletes that value.
  LONG r = write_config(k, type, start_type, error_control, binary_path, group, dependencies,
                        account && *account ? account : nullptr, display_name);
  RegCloseKey(k);
  (void)password;
  if (r != ERROR_SUCCESS) return fail(static_cast<DWORD>(r));
  if (tag_id) *tag_id = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

WINPORT_API BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD level, LPVOID info) {
  ScObject o;
  if (!service_handle(service, SERVICE_CHANGE_CONFIG, o)) return FALSE;
  // Only the description level is handled. Other levels fail with ERROR_INVALID_LEVEL.
  if (level != SERVICE_CONFIG_DESCRIPTION) return fail(ERROR_INVALID_LEVEL);
  if (!info) return fail(ERROR_INVALID_PARAMETER);
  Config c;
  DWORD rc = read_config(o.name, c);
  if (rc == ERROR_SERVICE_DOES_NOT_EXIST || (rc == ERROR_SUCCESS && c.delete_flag))
    return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (rc) return fail(rc);
  LPCWSTR text = static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription;
  if (text) {
    HKEY k = nullptr;
    if (LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path(o.name).c_str(), 0, KEY_ALL_ACCESS, &k))
      return fail(static_cast<DWORD>(r));
    // A null description leaves the value alone, and an empty one deletes it. A missing value on
    // delete is accepted just below.
    LONG r = *text ? set_string(k, L"Description", text) : RegDeleteValueW(k, L"Description");
    RegCloseKey(k);
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return fail(static_cast<DWORD>(r));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

WINPORT_API BOOL DeleteService(SC_HANDLE service) {
  ScObject o;
  if (!service_handle(service, DELETE, o)) return FALSE;
  Config c;
  DWORD rc = read_config(o.name, c);
  if (rc == ERROR_SERVICE_DOES_NOT_EXIST || (rc == ERROR_SUCCESS && c.delete_flag))
    return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (rc) return fail(rc);
  // Under the record lock, so the service cannot stop between the look and the mark.
  Locked l(o.name);
  // A stopped service loses its key and record at once. A running one only gets DeleteFlag, and
  // reap_if_marked removes it later, for example when its dispatcher returns.
  if (effective(l.read()).dwCurrentState == SERVICE_STOPPED) {
    if (DWORD r = remove_key(o.name)) return fail(r);
    l.remove();
  } else {
    HKEY k = nullptr;
    if (LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path(o.name).c_str(), 0, KEY_ALL_ACCESS, &k))
      return fail(static_cast<DWORD>(r));
    LONG r = set_dword(k, L"DeleteFlag", 1);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS) return fail(static_cast<DWORD>(r));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

WINPORT_API BOOL CloseServiceHandle(SC_HANDLE handle) {
  // The handle is erased under the lock and deleted after it. A second close of the same handle
  // finds nothing to erase and fails with ERROR_INVALID_HANDLE.
  auto* o = reinterpret_cast<ScObject*>(handle);
  {
    std::lock_guard<std::mutex> g(table_lock());
    if (!handle || !table().erase(o)) return fail(ERROR_INVALID_HANDLE);
  }
  delete o;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // extern "C"

// Sends a control by name, with no handle or rights check. The name must be valid and configured,
// and no status is returned.
DWORD service_send_control(const std::wstring& name, DWORD control, DWORD event_type, const void* data, size_t size) {
  if (!valid_name(name)) return ERROR_INVALID_NAME;
  Config c;
  if (DWORD rc = read_config(name, c)) return rc;
  return send_control(name, control, event_type, data, size, nullptr);
}

std::vector<std::pair<std::wstring, DWORD>> service_boot() {
  // Each entry in the result pairs a service name with its error. An empty name stands for a
  // machine-wide step, such as laying out the root or opening the Services key.
  std::vector<std::pair<std::wstring, DWORD>> failed;
  // The machine's start lays the machine root and its runtime folder out, as the installer did.
  if (!lay_out_root()) failed.emplace_back(L"", ERROR_PATH_NOT_FOUND);
  // The objects root shares with users are made before any service or user program runs.
  if (::geteuid() == 0 && !detail::ensure_object_server()) failed.emplace_back(L"winport-objd", ERROR_SERVICE_NOT_ACTIVE);
  remove_records_new_files();
  // What ended logons left of their runtime folders goes, as /run is cleared at a machine's start.
  remove_logon_leftovers(-1);
  HKEY services = nullptr;
  // With no Services key there is nothing to start, and that alone is no failure.
  if (LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services)) {
    if (rc != ERROR_FILE_NOT_FOUND) failed.emplace_back(L"", static_cast<DWORD>(rc));
    return failed;
  }
  std::vector<std::wstring> names;
  WCHAR buf[300];
  // Enumeration stops at the first call that does not succeed.
  for (DWORD i = 0;; ++i) {
    DWORD n = ARRAYSIZE(buf);
    if (RegEnumKeyExW(services, i, buf, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(buf, n);
  }
  // Auto-start services, with the services each depends on.
  std::map<std::wstring, std::pair<std::wstring, std::vector<std::wstring>>> autos;  // fold -> name, deps
  std::map<std::wstring, std::wstring> installed;                                   // fold -> name
  for (auto& n : names) {
    // Marked services that have stopped are removed here and neither counted as installed nor
    // started.
    if (reap_if_marked(n)) continue;
    Config c;
    if (read_config(n, c) != ERROR_SUCCESS || c.delete_flag) continue;
    installed[fold(n)] = n;
    if (c.start != SERVICE_AUTO_START || !valid_type(c.type)) continue;
    std::vector<std::wstring> deps;
    HKEY k = nullptr;
    if (RegOpenKeyExW(services, n.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
      DWORD type = 0, size = 0;
      if (RegQueryValueExW(k, L"DependOnService", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
          type == REG_MULTI_SZ) {
        // Two extra zeroed characters are left outside the size passed to the query. Even a value
        // stored without its final NULs then ends in a double NUL, and the parse loop below stops
        // inside the buffer.
        std::wstring v(size / sizeof(WCHAR) + 2, L'\0');
        size = static_cast<DWORD>((v.size() - 2) * sizeof(WCHAR));
        if (RegQueryValueExW(k, L"DependOnService", nullptr, &type, reinterpret_cast<BYTE*>(&v[0]), &size) ==
            ERROR_SUCCESS)
          for (size_t i = 0; i < v.size() && v[i];) {
            std::wstring d(v.c_str() + i);
            deps.push_back(d);
            i += d.size() + 1;
          }
      }
      RegCloseKey(k);
    }
    autos[fold(n)] = {n, deps};
  }
  RegCloseKey(services);

  // A name is marked done before its dependencies are visited, so each service is started at most
  // once and a cycle ends. With A→B→A, visiting A marks it, visits B, and B's dependency A is
  // already done; B starts, then A.
  std::set<std::wstring> done;
  std::function<void(const std::wstring&)> visit = [&](const std::wstring& f) {
    if (!done.insert(f).second) return;
    auto it = autos.find(f);
    // A dependency that is installed but not auto-start is started too, under its name from
    // installed.
    std::wstring name = it != autos.end() ? it->second.first : installed[f];
    if (it != autos.end())
      for (auto& d : it->second.second)
        if (installed.count(fold(d))) visit(fold(d));  // dependencies that are not installed are ignored
    DWORD rc = start_service(name, {});
    // A service that is already running counts as started.
    if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_ALREADY_RUNNING) failed.emplace_back(name, rc);
  };
  for (auto& a : autos) visit(a.first);
  return failed;
}

}  // namespace winport
