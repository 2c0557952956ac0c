// Toolhelp snapshots and PSAPI names over /proc.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process_internal.h"
#include "winport/environment.h"
#include "winport/fs.h"
#include "winport/text.h"

namespace winport {
namespace {

std::string read_file(const std::string& path) {
  std::string out;
  read_proc_file(path, out);
  return out;
}

bool read_environ(DWORD pid, std::string& out) {
  return read_proc_file("/proc/" + std::to_string(pid) + "/environ", out);
}

// The executable's path: /proc/<pid>/exe, else (another user's process) the first word of its
// command line. Empty for kernel threads and for processes that have ended or are ending.
std::string program_path(DWORD pid) {
  std::string base = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string p(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
      p.resize(p.size() - deleted.size());
    return p;
  }
  if (errno == ENOENT || errno == ESRCH) return {};  // no program (kernel thread, zombie) or gone
  std::string cmd = read_file(base + "/cmdline");
  return cmd.substr(0, cmd.find('\0'));
}

struct proc_entry {
  DWORD pid = 0, ppid = 0, threads = 0;
  std::string name;
};

// Parent and thread count; false when the process has ended.
bool read_counts(DWORD pid, proc_entry& e) {
  const std::optional<proc_stat> st = read_proc_stat(pid);
  if (!st) return false;
  e.ppid = st->ppid;
  e.threads = st->threads;
  return true;
}

std::vector<DWORD> all_pids() {
  std::vector<DWORD> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* ent = ::readdir(d)) {
    char* end = nullptr;
    unsigned long v = std::strtoul(ent->d_name, &end, 10);
    if (end && *end == 0 && v > 0) pids.push_back(static_cast<DWORD>(v));
  }
  ::closedir(d);
  return pids;
}

// The root a process without WINPORT_ROOT uses: /var/lib/winport for root, else the user's own.
std::string default_root(DWORD pid, const std::string& env) {
  uid_t owner = 0;
  if (!process_owner(static_cast<pid_t>(pid), owner)) return {};
  if (owner == 0) return "/var/lib/winport";
  std::string home;
  if (!env_block_var(env, "HOME", home) || home.empty()) {
    struct passwd* pw = ::getpwuid(owner);
    home = pw ? pw->pw_dir : "/tmp";
  }
  return home + "/.local/share/winport";
}

// Whether `r` can be some user's default root, so that processes without WINPORT_ROOT may use it.
bool may_be_default_root(const std::string& r) {
  const std::string tail = "/.local/share/winport";
  return r == "/var/lib/winport" || (r.size() > tail.size() && r.compare(r.size() - tail.size(), tail.size(), tail) == 0);
}

// The root named by an environment block; empty when it names none.
std::string named_root(const std::string& env) {
  std::string r;
  if (!env_block_var(env, "WINPORT_ROOT", r)) return {};
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

// Processes of this machine root, and those whose root cannot be told (other users'). A process
// whose environment is gone (ESRCH, or ENOENT once it has been reaped) has ended.
bool on_this_root(DWORD pid, DWORD self, uid_t me) {
  if (pid == self) return true;
  // Another user's environment cannot be read unless we are root: that process is listed unread.
  if (me != 0) {
    uid_t owner = 0;
    if (!process_owner(static_cast<pid_t>(pid), owner)) return false;
    if (owner != me) return true;
  }
  std::string env;
  if (!read_environ(pid, env)) return errno != ESRCH && errno != ENOENT;
  std::string r = named_root(env);
  if (r.empty()) {
    if (!may_be_default_root(root())) return false;
    r = default_root(pid, env);
  }
  return r.empty() || r == root();
}

// Whether a process is listed, read cheapest first: its program (kernel threads and ended
// processes have none), then the name filter, then its machine root. Fills its pid and name.
bool listed(DWORD pid, DWORD self, uid_t me, const process_name_filter& wanted, proc_entry& e) {
  std::string path = program_path(pid);
  if (path.empty()) return false;
  e.pid = pid;
  e.name = exe_name(path);
  if (wanted && !wanted(utf8_to_wide(e.name))) return false;
  return on_this_root(pid, self, me);
}

class snapshot_object : public kobject {
 public:
  std::vector<proc_entry> entries;
  size_t next = 0;
};

template <class Entry>
BOOL snapshot_step(HANDLE h, Entry* out, bool first, bool wide) {
  auto s = handle_get_as<snapshot_object>(h);
  if (!s) return FALSE;
  if (!out || out->dwSize < sizeof(Entry)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (first) s->next = 0;
  if (s->next >= s->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const proc_entry& e = s->entries[s->next++];
  DWORD size = out->dwSize;
  std::memset(out, 0, sizeof(Entry));
  out->dwSize = size;
  out->th32ProcessID = e.pid;
  out->th32ParentProcessID = e.ppid;
  out->cntThreads = e.threads;
  out->pcPriClassBase = 8;
  return TRUE;
}

}  // namespace

bool env_block_var(const std::string& block, const std::string& name, std::string& value) {
  size_t i = 0;
  while (i < block.size()) {
    size_t j = block.find('\0', i);
    if (j == std::string::npos) j = block.size();
    if (block.compare(i, name.size() + 1, name + "=") == 0) {
      value = block.substr(i + name.size() + 1, j - i - name.size() - 1);
      return true;
    }
    i = j + 1;
  }
  return false;
}

bool read_proc_fd(int fd, std::string& out) {
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    // A /proc file hands out all it has up to the size asked for, so a short read is its end.
    if (static_cast<size_t>(n) < sizeof buf) return true;
  }
}

bool read_proc_file(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = read_proc_fd(fd, out);
  ::close(fd);
  return ok;
}

std::string process_root(DWORD pid) {
  if (pid == static_cast<DWORD>(::getpid())) return root();
  std::string env;
  if (!read_environ(pid, env)) return {};
  std::string r = named_root(env);
  return r.empty() ? default_root(pid, env) : r;
}

bool process_env(DWORD pid, const std::string& name, std::string& value) {
  if (pid == static_cast<DWORD>(::getpid())) {
    std::optional<std::string> v = env_get(name);
    if (!v) return false;
    value = *v;
    return true;
  }
  std::string env;
  return read_environ(pid, env) && env_block_var(env, name, value);
}

}  // namespace winport

using namespace winport;

namespace {
template <class Entry>
void set_name(Entry* out, const std::string& name);
template <>
void set_name(PROCESSENTRY32W* out, const std::string& name) {
  std::wstring w = utf8_to_wide(name);
  w.resize(std::min<size_t>(w.size(), MAX_PATH - 1));
  std::wcscpy(out->szExeFile, w.c_str());
}
template <>
void set_name(PROCESSENTRY32* out, const std::string& name) {
  std::string a = utf8_to_acp(name);
  a.resize(std::min<size_t>(a.size(), MAX_PATH - 1));
  std::strcpy(out->szExeFile, a.c_str());
}
template <class Entry>
BOOL step(HANDLE h, Entry* out, bool first) {
  if (!snapshot_step(h, out, first, false)) return FALSE;
  auto s = handle_get_as<snapshot_object>(h);
  set_name(out, s->entries[s->next - 1].name);
  return TRUE;
}

// Copies a text into a caller's buffer as the PSAPI calls do: cut to fit, terminated, length out.
template <class Ch>
DWORD copy_cut(const std::basic_string<Ch>& s, Ch* buf, DWORD size) {
  if (!buf || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  size_t n = std::min<size_t>(s.size(), size - 1);
  std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), buf);
  buf[n] = 0;
  if (n < s.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<DWORD>(n);
}

// The main program of a process as PSAPI shows it; empty with the last error when unknown.
std::string image_of(HANDLE process) {
  auto rec = record_of(process, 0);
  if (!rec) return {};
  std::string p = program_path(static_cast<DWORD>(rec->pid));
  if (p.empty()) {
    SetLastError(ERROR_PARTIAL_COPY);
    return {};
  }
  return path_exe(p);
}

// The one module a process shows: its main program.
HMODULE main_module_value() { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000)); }
bool is_main_module(HMODULE m) { return m == nullptr || m == main_module_value(); }
}  // namespace

namespace winport {

HANDLE process_snapshot(const process_name_filter& wanted) {
  auto s = std::make_shared<snapshot_object>();
  proc_entry idle;
  idle.name = "[System Process]";
  s->entries.push_back(idle);
  const DWORD self = static_cast<DWORD>(::getpid());
  const uid_t me = ::geteuid();
  for (DWORD pid : all_pids()) {
    proc_entry e;
    if (listed(pid, self, me, wanted, e) && read_counts(pid, e)) s->entries.push_back(e);
  }
  return handle_insert(s);
}

}  // namespace winport

extern "C" HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (!(flags & TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return process_snapshot(nullptr);
}

extern "C" BOOL Process32FirstW(HANDLE h, LPPROCESSENTRY32W e) { return step(h, e, true); }
extern "C" BOOL Process32NextW(HANDLE h, LPPROCESSENTRY32W e) { return step(h, e, false); }
extern "C" BOOL Process32First(HANDLE h, LPPROCESSENTRY32 e) { return step(h, e, true); }
extern "C" BOOL Process32Next(HANDLE h, LPPROCESSENTRY32 e) { return step(h, e, false); }

extern "C" BOOL EnumProcesses(DWORD* pids, DWORD bytes, LPDWORD needed) {
  if (!pids || !needed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<DWORD> list{0};
  const DWORD self = static_cast<DWORD>(::getpid());
  const uid_t me = ::geteuid();
  for (DWORD pid : all_pids()) {
    proc_entry e;
    if (listed(pid, self, me, nullptr, e)) list.push_back(pid);
  }
  size_t n = std::min<size_t>(list.size(), bytes / sizeof(DWORD));
  std::memcpy(pids, list.data(), n * sizeof(DWORD));
  *needed = static_cast<DWORD>(n * sizeof(DWORD));
  return TRUE;
}

extern "C" BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, LPDWORD needed) {
  if (!needed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (image_of(process).empty()) return FALSE;
  *needed = sizeof(HMODULE);
  if (modules && bytes >= sizeof(HMODULE)) modules[0] = main_module_value();
  return TRUE;
}

extern "C" DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR name, DWORD size) {
  if (!is_main_module(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::string p = image_of(process);
  return p.empty() ? 0 : copy_cut(utf8_to_wide(p), name, size);
}
extern "C" DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, LPSTR name, DWORD size) {
  if (!is_main_module(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::string p = image_of(process);
  return p.empty() ? 0 : copy_cut(utf8_to_acp(p), name, size);
}
extern "C" DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR name, DWORD size) {
  if (!is_main_module(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::string p = image_of(process);
  return p.empty() ? 0 : copy_cut(utf8_to_wide(exe_name(p)), name, size);
}
extern "C" DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, LPSTR name, DWORD size) {
  if (!is_main_module(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::string p = image_of(process);
  return p.empty() ? 0 : copy_cut(utf8_to_acp(exe_name(p)), name, size);
}
extern "C" DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR name, DWORD size) {
  std::string p = image_of(process);
  return p.empty() ? 0 : copy_cut(utf8_to_wide(p), name, size);
}
extern "C" DWORD GetProcessImageFileNameA(HANDLE process, LPSTR name, DWORD size) {
  std::string p = image_of(process);
  return p.empty() ? 0 : copy_cut(utf8_to_acp(p), name, size);
}
extern "C" BOOL QueryFullProcessImageNameW(HANDLE process, DWORD, LPWSTR name, PDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring p = utf8_to_wide(image_of(process));
  if (p.empty()) return FALSE;
  if (!name || *size <= p.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::wcscpy(name, p.c_str());
  *size = static_cast<DWORD>(p.size());
  return TRUE;
}
