// Session table (one file per logged-on session in the runtime folder), tokens and launches as a
// session's user.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "../process/process_internal.h"
#include "winport/fs.h"
#include "winport/session.h"
#include "winport/object_access.h"
#include "winport/text.h"

extern char** environ;

namespace winport {
namespace {

// Shared by every user (sticky); empty when another user made it.
std::string sessions_dir() { return runtime_subdir(runtime_dir(), "sessions", runtime_share::all_users); }

std::string session_file(DWORD id) {
  std::string d = sessions_dir();
  return d.empty() ? d : d + "/" + std::to_string(id);
}

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat); 0 when gone.
unsigned long long start_ticks(DWORD pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

constexpr size_t kMaxRegistration = 1 << 20;  // a session's environment is far smaller

struct registration {
  DWORD pid = 0;
  unsigned long long start = 0;
  uid_t owner = 0;
  std::vector<std::string> env;
};

// Reads a registration file; the user is the file's owner, never what the file says.
bool read_registration(const std::string& path, registration& r) {
  if (path.empty()) return false;
  // Non-blocking: a FIFO planted in the shared folder must not hold the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  r.owner = st.st_uid;
  std::string data;
  char buf[4096];
  ssize_t n;
  while (data.size() < kMaxRegistration && (n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t header_end = data.find("\n\n");
  if (header_end == std::string::npos) return false;
  std::istringstream head(data.substr(0, header_end));
  std::string line;
  while (std::getline(head, line)) {
    if (line.compare(0, 4, "pid=") == 0) r.pid = static_cast<DWORD>(std::strtoul(line.c_str() + 4, nullptr, 10));
    if (line.compare(0, 6, "start=") == 0) r.start = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  std::string block = data.substr(header_end + 2);
  size_t i = 0;
  while (i < block.size()) {
    size_t j = block.find('\0', i);
    if (j == std::string::npos) j = block.size();
    if (j > i) r.env.push_back(block.substr(i, j - i));
    i = j + 1;
  }
  return r.pid != 0;
}

bool registration_alive(const registration& r) {
  uid_t owner;
  return r.start != 0 && start_ticks(r.pid) == r.start && process_owner(static_cast<pid_t>(r.pid), owner) &&
         owner == r.owner;
}

class token_object : public kobject {
 public:
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user;
  DWORD session = 0;
  std::vector<std::string> env;
  TOKEN_TYPE type = TokenPrimary;
  DWORD access = TOKEN_ALL_ACCESS;
};

std::string name_of(uid_t uid) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  return "uid" + std::to_string(uid);
}

gid_t group_of(uid_t uid) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_gid;
  return static_cast<gid_t>(uid);
}

std::vector<std::string> current_environment() {
  root();
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

bool has_var(const std::vector<std::string>& env, const std::string& entry) {
  std::string name = entry.substr(0, entry.find('='));
  for (auto& e : env)
    if (e.compare(0, name.size() + 1, name + "=") == 0) return true;
  return false;
}

void set_var(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  for (auto& e : env)
    if (e.compare(0, name.size() + 1, name + "=") == 0) {
      e = name + "=" + value;
      return;
    }
  env.push_back(name + "=" + value);
}

DWORD session_of_pid(DWORD pid, bool& ok) {
  ok = true;
  if (pid == static_cast<DWORD>(::getpid())) return current_session_id();
  if (pid == 0) return 0;
  std::string r = process_root(pid);
  if (r.empty() || r != root()) {
    SetLastError(r.empty() ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    ok = false;
    return 0;
  }
  std::string v;
  if (!process_env(pid, "WINPORT_SESSION", v) || v.empty()) return 1;
  char* end = nullptr;
  unsigned long s = std::strtoul(v.c_str(), &end, 10);
  return (end && *end == 0) ? static_cast<DWORD>(s) : 1;
}

}  // namespace

bool session_register(DWORD session) {
  std::string path = session_file(session);
  if (path.empty()) return false;  // the last error tells why
  std::ostringstream out;
  out << "pid=" << ::getpid() << "\nstart=" << start_ticks(static_cast<DWORD>(::getpid())) << "\nuser=" << user_name()
      << "\n\n";
  std::string data = out.str();
  for (auto& e : current_environment()) {
    data += e;
    data += '\0';
  }
  std::string tmp = path + "." + std::to_string(::getpid()) + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  for (int attempt = 0; written && attempt < 2; ++attempt) {
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return true;
    }
    if (errno != EEXIST) break;
    registration old;
    if (read_registration(path, old) && registration_alive(old)) {
      ::unlink(tmp.c_str());
      SetLastError(ERROR_ALREADY_EXISTS);
      return false;
    }
    ::unlink(path.c_str());  // a dead agent's registration
  }
  ::unlink(tmp.c_str());
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

void session_unregister(DWORD session) {
  std::string path = session_file(session);
  registration r;
  if (path.empty()) return;
  if (read_registration(path, r) && r.pid == static_cast<DWORD>(::getpid())) ::unlink(path.c_str());
}

bool session_lookup(DWORD session, session_info& out) {
  registration r;
  if (!read_registration(session_file(session), r) || !registration_alive(r)) return false;
  out.id = session;
  out.uid = r.owner;
  out.gid = group_of(r.owner);
  out.user = name_of(r.owner);
  out.env = r.env;
  out.agent_pid = r.pid;
  return true;
}

uint32_t session_user(DWORD session) {
  session_info info;
  return session_lookup(session, info) ? info.uid : static_cast<uint32_t>(::geteuid());
}

}  // namespace winport

using namespace winport;

extern "C" DWORD WTSGetActiveConsoleSessionId(void) {
  std::string dir = sessions_dir();
  DWORD best = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      unsigned long id = std::strtoul(e->d_name, &end, 10);
      session_info info;
      if (end && *end == 0 && end != e->d_name && id > 0 && (best == 0 || id < best) &&
          session_lookup(static_cast<DWORD>(id), info))
        best = static_cast<DWORD>(id);
    }
    ::closedir(d);
  }
  return best ? best : 1;
}

extern "C" BOOL WTSQueryUserToken(ULONG session, PHANDLE token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  session_info info;
  if (!session_lookup(session, info)) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  if (::geteuid() != 0 && ::geteuid() != info.uid) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  auto t = std::make_shared<token_object>();
  t->uid = info.uid;
  t->gid = info.gid;
  t->user = info.user;
  t->session = session;
  t->env = info.env;
  *token = handle_insert(t);
  return TRUE;
}

extern "C" BOOL ProcessIdToSessionId(DWORD pid, DWORD* session) {
  if (!session) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uid_t owner;
  if (pid != 0 && !process_owner(static_cast<pid_t>(pid), owner)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool ok;
  DWORD s = session_of_pid(pid, ok);
  if (!ok) return FALSE;
  *session = s;
  return TRUE;
}

extern "C" BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  auto rec = record_of(process, 0);
  if (!rec || !token) {
    if (rec) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto t = std::make_shared<token_object>();
  t->access = access;
  if (rec->self) {
    t->uid = ::geteuid();
    t->gid = ::getegid();
    t->user = user_name();
    t->session = current_session_id();
    t->env = current_environment();
  } else {
    uid_t owner;
    if (!process_owner(rec->pid, owner)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (::geteuid() != 0 && owner != ::geteuid()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    bool ok;
    t->session = session_of_pid(static_cast<DWORD>(rec->pid), ok);
    if (!ok) return FALSE;
    t->uid = owner;
    t->gid = group_of(owner);
    t->user = name_of(owner);
    std::ifstream f("/proc/" + std::to_string(rec->pid) + "/environ", std::ios::binary);
    std::string block((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t i = 0;
    while (i < block.size()) {
      size_t j = block.find('\0', i);
      if (j == std::string::npos) j = block.size();
      if (j > i) t->env.push_back(block.substr(i, j - i));
      i = j + 1;
    }
  }
  *token = handle_insert(t);
  return TRUE;
}

namespace {
BOOL put_dword(LPVOID info, DWORD size, PDWORD needed, DWORD value) {
  if (needed) *needed = sizeof(DWORD);
  if (!info || size < sizeof(DWORD)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(info, &value, sizeof value);
  return TRUE;
}
}  // namespace

extern "C" BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size,
                                    PDWORD needed) {
  auto t = handle_get_as<token_object>(token);
  if (!t) return FALSE;
  switch (cls) {
    case TokenSessionId:
      return put_dword(info, size, needed, t->session);
    case TokenType:
      return put_dword(info, size, needed, static_cast<DWORD>(t->type));
    case TokenElevationType:
      return put_dword(info, size, needed, TokenElevationTypeDefault);
    case TokenElevation:
      return put_dword(info, size, needed, t->uid == 0 ? 1u : 0u);
    case TokenLinkedToken:
      // No split tokens: there is never a linked (elevated) token.
      SetLastError(ERROR_NO_SUCH_LOGON_SESSION);
      return FALSE;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

extern "C" BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size) {
  auto t = handle_get_as<token_object>(token);
  if (!t) return FALSE;
  if (cls != TokenSessionId || !info || size < sizeof(DWORD)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD s;
  std::memcpy(&s, info, sizeof s);
  if (s != t->session && ::geteuid() != 0) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  t->session = s;
  return TRUE;
}

extern "C" BOOL DuplicateTokenEx(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES, SECURITY_IMPERSONATION_LEVEL,
                                 TOKEN_TYPE type, PHANDLE result) {
  auto t = handle_get_as<token_object>(token);
  if (!t) return FALSE;
  if (!result) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto copy = std::make_shared<token_object>(*t);
  copy->type = type;
  copy->access = access == MAXIMUM_ALLOWED ? t->access : access;
  *result = handle_insert(copy);
  return TRUE;
}

extern "C" BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR name, PLUID luid) {
  if (!name || !luid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  luid->LowPart = std::wcscmp(name, SE_DEBUG_NAME) == 0 ? 20u : 0x100u;
  luid->HighPart = 0;
  return TRUE;
}

extern "C" BOOL LookupPrivilegeValueA(LPCSTR, LPCSTR name, PLUID luid) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return LookupPrivilegeValueW(nullptr, acp_to_wide(name).c_str(), luid);
}

extern "C" BOOL AdjustTokenPrivileges(HANDLE token, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES previous,
                                      PDWORD needed) {
  if (!handle_get_as<token_object>(token)) return FALSE;
  if (previous) previous->PrivilegeCount = 0;
  if (needed) *needed = 0;
  SetLastError(ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

extern "C" BOOL CreateEnvironmentBlock(LPVOID* block, HANDLE token, BOOL inherit) {
  if (!block) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> env;
  DWORD session = current_session_id();
  if (token) {
    auto t = handle_get_as<token_object>(token);
    if (!t) return FALSE;
    env = t->env;
    session = t->session;
  }
  if (inherit || !token)
    for (auto& e : current_environment())
      if (!has_var(env, e)) env.push_back(e);
  set_var(env, "WINPORT_ROOT", root());
  set_var(env, "WINPORT_SESSION", std::to_string(session));
  std::wstring w;
  for (auto& e : env) {
    w += utf8_to_wide(e);
    w += L'\0';
  }
  w += L'\0';
  auto* out = static_cast<wchar_t*>(std::malloc((w.size() + 1) * sizeof(wchar_t)));
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(out, w.data(), w.size() * sizeof(wchar_t));
  out[w.size()] = 0;
  *block = out;
  return TRUE;
}

extern "C" BOOL DestroyEnvironmentBlock(LPVOID block) {
  std::free(block);
  return TRUE;
}

extern "C" BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                                     LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID environment,
                                     LPCWSTR current_dir, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
  auto t = handle_get_as<token_object>(token);
  if (!t) return FALSE;
  spawn_request req;
  if (t->uid != ::geteuid() || t->gid != ::getegid()) {
    if (::geteuid() != 0) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
    req.change_user = true;
    req.uid = t->uid;
    req.gid = t->gid;
    req.user = t->user;
  }
  req.set_session = true;
  req.session = t->session;
  if (!environment) {
    req.env_given = true;
    req.env = t->env;
  }
  std::wstring app = application ? application : L"", line = command_line ? command_line : L"",
               dir = current_dir ? current_dir : L"";
  return create_process_common(application ? &app : nullptr, command_line ? &line : nullptr, flags, environment,
                               current_dir ? &dir : nullptr, si ? si->dwFlags : 0, si ? si->hStdInput : nullptr,
                               si ? si->hStdOutput : nullptr, si ? si->hStdError : nullptr, req, pi);
}

namespace {
HWINSTA station_value() { return reinterpret_cast<HWINSTA>(static_cast<uintptr_t>(0x10)); }
HDESK desktop_value() { return reinterpret_cast<HDESK>(static_cast<uintptr_t>(0x14)); }
}  // namespace

extern "C" HWINSTA GetProcessWindowStation(void) { return station_value(); }
extern "C" HDESK GetThreadDesktop(DWORD) { return desktop_value(); }
extern "C" HWINSTA OpenWindowStationW(LPCWSTR, BOOL, DWORD) { return station_value(); }
extern "C" BOOL SetProcessWindowStation(HWINSTA station) { return station ? TRUE : FALSE; }
extern "C" HDESK OpenDesktopW(LPCWSTR, DWORD, BOOL, DWORD) { return desktop_value(); }
extern "C" BOOL SetThreadDesktop(HDESK desktop) { return desktop ? TRUE : FALSE; }
extern "C" BOOL CloseWindowStation(HWINSTA) { return TRUE; }
extern "C" BOOL CloseDesktop(HDESK) { return TRUE; }
