// The machine root, the runtime folder, special folders and the Windows environment variables.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "winport/fs.h"
#include "winport/process.h"
#include "winport/session.h"
#include "winport/text.h"

namespace winport {
namespace {

struct root_state {
  std::mutex lock;
  bool ready = false;
  std::string root;
  std::string runtime;
};

root_state& state() {
  static auto* s = new root_state;
  return *s;
}

std::string default_root() {
  if (const char* e = std::getenv("WINPORT_ROOT"); e && *e) return e;
  if (::geteuid() == 0) return "/var/lib/winport";
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    struct passwd* pw = ::getpwuid(::geteuid());
    home = pw ? pw->pw_dir : "/tmp";
  }
  return std::string(home) + "/.local/share/winport";
}

std::string strip_trailing(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

mode_t mode_of(runtime_share share) {
  switch (share) {
    case runtime_share::all_users:
      return 01777;
    case runtime_share::readable:
      return 0755;
    default:
      return 0700;
  }
}

// Whether a folder can hold what this user puts there: a real folder of this user or of root
// (owner_only: of this user) that nobody else may write in, unless it is sticky like /tmp.
bool dir_trusted(const struct stat& st, runtime_share share) {
  if (!S_ISDIR(st.st_mode)) return false;
  uid_t me = ::geteuid();
  if (share == runtime_share::owner_only) return st.st_uid == me && (st.st_mode & 077) == 0;
  if (st.st_uid != 0 && st.st_uid != me) return false;
  bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (share == runtime_share::readable) return !others_write;
  return !others_write || (st.st_mode & S_ISVTX) != 0;
}

// A parent is trusted when no other user can rename or replace what it holds.
bool parent_trusted(const std::string& p) {
  struct stat st;
  return !p.empty() && ::lstat(p.c_str(), &st) == 0 && dir_trusted(st, runtime_share::all_users);
}

bool make_dir(const std::string& p, mode_t mode) {
  if (::mkdir(p.c_str(), mode) != 0) return false;
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::fchmod(fd, mode);  // the umask does not narrow a shared folder
    ::close(fd);
  }
  return true;
}

// Root does not use a folder another user made in its place: it renames it out of the way (the
// name stays visible for whoever looks) and makes its own.
bool move_aside(const std::string& parent, const std::string& name, const struct stat& st) {
  if (::geteuid() != 0) return false;
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char suffix[96];
  std::snprintf(suffix, sizeof suffix, ".%u.%d.%lld%09ld", static_cast<unsigned>(st.st_uid), static_cast<int>(::getpid()),
                static_cast<long long>(ts.tv_sec), static_cast<long>(ts.tv_nsec));
  return ::rename((parent + "/" + name).c_str(), (parent + "/.moved-" + name + suffix).c_str()) == 0;
}

// Folders already verified, by path: a later call only checks that the same folder is still there
// (its parents could not have changed under it, as no other user can write them).
struct verified_dirs {
  std::mutex lock;
  std::map<std::string, std::pair<dev_t, ino_t>> by_path;
};
verified_dirs& verified() {
  static auto* v = new verified_dirs;
  return *v;
}

// The runtime folder's name for a machine root: "wp-" and 12 hex digits of a hash of its path.
std::string runtime_name(const std::string& root_path) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "wp-%012llx",
                static_cast<unsigned long long>(fnv1a(strip_trailing(root_path)) & 0xFFFFFFFFFFFFull));
  return buf;
}
constexpr size_t kRuntimeNameSize = 15;

// This user's own runtime folder beside the shared one: `<shared>-u<uid>`, 0700.
std::string own_runtime_path(const std::string& shared) { return shared + "-u" + std::to_string(::geteuid()); }
std::string own_runtime(const std::string& shared) {
  size_t slash = shared.rfind('/');
  return runtime_subdir(shared.substr(0, slash), own_runtime_path(shared).substr(slash + 1), runtime_share::owner_only);
}

// The shared runtime folder when root or this user made it, else this user's own beside it.
std::string pick_runtime(const std::string& shared) {
  make_dir(shared, 01777);
  struct stat st;
  if (::lstat(shared.c_str(), &st) == 0 && dir_trusted(st, runtime_share::all_users)) {
    if (st.st_uid == ::geteuid()) {
      // Made by us: the folders every user shares are made at once, before another user can.
      // The services' session and the console session with its window bus are among them: a
      // user's program could otherwise make them first, and root would have to move them aside
      // under that user's windows.
      for (const char* d : {"global", "devhub", "s0", "s1"}) runtime_subdir(shared, d, runtime_share::all_users);
      for (const char* d : {"s0", "s1"}) runtime_subdir(shared + "/" + d, "win", runtime_share::all_users);
      runtime_subdir(shared, "svc", runtime_share::readable);
    }
    return shared;
  }
  // When another user holds even this name, every use of the runtime folder is refused.
  own_runtime(shared);
  return own_runtime_path(shared);
}

// This user's own runtime folder as the login manager makes it (XDG_RUNTIME_DIR, else
// /run/user/<uid>): used only when it is a real folder of this user that no one else may enter.
std::string user_runtime_base() {
  const char* e = std::getenv("XDG_RUNTIME_DIR");
  std::string p = (e && *e == '/') ? strip_trailing(e) : "/run/user/" + std::to_string(::geteuid());
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !dir_trusted(st, runtime_share::owner_only)) return {};
  return p;
}

std::string fs_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void lay_out(const std::string& r) {
  make_dirs(r, 0755);
  make_dirs(r + "/ProgramData", 0755);
  make_dirs(r + "/Program Files (x86)", 0755);
  make_dirs(r + "/Windows/System32", 0755);
  make_dir(r + "/Temp", 01777);
  make_dirs(r + "/Users", 0755);
  std::string user = r + "/Users/" + user_name() + "/AppData";
  make_dirs(user + "/Roaming", 0700);
  make_dirs(user + "/Local", 0700);
  make_dirs(user + "/LocalLow", 0700);
}

void fill_environment(const std::string& r, bool overwrite) {
  std::string profile = r + "/Users/" + user_name();
  const std::pair<const char*, std::string> vars[] = {
      {"SystemDrive", r},
      {"SystemRoot", r + "/Windows"},
      {"windir", r + "/Windows"},
      {"ProgramData", r + "/ProgramData"},
      {"ALLUSERSPROFILE", r + "/ProgramData"},
      {"APPDATA", profile + "/AppData/Roaming"},
      {"LOCALAPPDATA", profile + "/AppData/Local"},
      {"TEMP", r + "/Temp"},
      {"TMP", r + "/Temp"},
      {"USERPROFILE", profile},
  };
  for (auto& v : vars) ::setenv(v.first, v.second.c_str(), overwrite ? 1 : 0);
}

void init_locked(root_state& s, const std::string& r, bool overwrite_env) {
  s.root = strip_trailing(r);
  lay_out(s.root);
  s.runtime = pick_runtime(runtime_dir_of(s.root));
  fill_environment(s.root, overwrite_env);
  s.ready = true;
}

root_state& ready_state() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.ready) init_locked(s, default_root(), false);
  return s;
}

}  // namespace

std::string runtime_dir_of(const std::string& root_path) { return "/tmp/" + runtime_name(root_path); }

std::vector<std::string> runtime_folders_of(const std::vector<std::string>& root_paths) {
  std::set<std::string> names;
  for (const auto& r : root_paths) names.insert(runtime_name(r));
  // /tmp, every login runtime folder (root may enter them all) and this process's own.
  std::set<std::string> places{"/tmp"};
  if (DIR* users = ::opendir("/run/user")) {
    while (dirent* e = ::readdir(users))
      if (e->d_name[0] != '.') places.insert(std::string("/run/user/") + e->d_name);
    ::closedir(users);
  }
  if (const char* own = std::getenv("XDG_RUNTIME_DIR"); own && *own == '/') places.insert(strip_trailing(own));
  std::set<std::string> out;
  for (const auto& place : places) {
    DIR* d = ::opendir(place.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      // The name itself, a user's own beside it ("-u<uid>"), and either moved out of the way.
      std::string n = e->d_name;
      if (n.compare(0, 7, ".moved-") == 0) n.erase(0, 7);
      if (n.size() < kRuntimeNameSize || !names.count(n.substr(0, kRuntimeNameSize))) continue;
      if (n.size() == kRuntimeNameSize || n[kRuntimeNameSize] == '-' || n[kRuntimeNameSize] == '.')
        out.insert(place + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return {out.begin(), out.end()};
}

const std::string& root() { return ready_state().root; }

const std::string& runtime_dir() { return ready_state().runtime; }

void set_root(const std::string& path) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  ::setenv("WINPORT_ROOT", path.c_str(), 1);
  init_locked(s, path, true);
}

std::string runtime_subdir(const std::string& parent, const std::string& name, runtime_share share) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  std::string path = parent + "/" + name;
  struct stat st;
  auto& v = verified();
  {
    std::lock_guard<std::mutex> g(v.lock);
    auto it = v.by_path.find(path);
    if (it != v.by_path.end() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == it->second.first &&
        st.st_ino == it->second.second && dir_trusted(st, share))
      return path;
  }
  if (parent_trusted(parent)) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) break;
        make_dir(path, mode_of(share));  // EEXIST: someone was quicker; look again
        continue;
      }
      if (dir_trusted(st, share)) {
        std::lock_guard<std::mutex> g(v.lock);
        v.by_path[path] = {st.st_dev, st.st_ino};
        return path;
      }
      if (!move_aside(parent, name, st)) break;
    }
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return {};
}

std::string global_object_dir() { return runtime_subdir(runtime_dir(), "global", runtime_share::all_users); }

std::string session_dir(DWORD session) {
  return runtime_subdir(runtime_dir(), "s" + std::to_string(session), runtime_share::all_users);
}

std::string own_session_dir(DWORD session) {
  const std::string shared = runtime_dir_of(root());
  std::string base = user_runtime_base();
  // Without a login runtime folder, the one the runtime folder's own rule gives this user.
  base = base.empty() ? own_runtime(shared) : runtime_subdir(base, fs_name(shared), runtime_share::owner_only);
  if (!base.empty()) base = runtime_subdir(base, "s" + std::to_string(session), runtime_share::owner_only);
  if (base.empty()) SetLastError(ERROR_ACCESS_DENIED);
  return base;
}

std::string session_object_dir(DWORD session) {
  std::string s = session_dir(session);
  std::string own = s.empty() ? s : runtime_subdir(s, "u" + std::to_string(::geteuid()), runtime_share::owner_only);
  if (!own.empty() || ::geteuid() == 0) return own;
  // Another user holds this user's name in the shared session folder (root moves such a folder
  // aside; others cannot): this user's own runtime folder serves instead.
  return own_session_dir(session);
}

DWORD current_session_id() {
  const char* e = std::getenv("WINPORT_SESSION");
  DWORD session = 1;
  char* end = nullptr;
  unsigned long v = e && *e ? std::strtoul(e, &end, 10) : 1;
  if (e && *e && end && *end == 0) session = static_cast<DWORD>(v);
  return ::geteuid() == 0 ? session : admitted_session(session);
}

std::string user_name() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  return "uid" + std::to_string(::geteuid());
}

bool make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty()) {
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    i = j + 1;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string special_folder(int csidl) {
  const std::string& r = root();
  std::string profile = r + "/Users/" + user_name();
  switch (csidl & 0xFF) {
    case CSIDL_APPDATA:
      return profile + "/AppData/Roaming";
    case CSIDL_LOCAL_APPDATA:
      return profile + "/AppData/Local";
    case CSIDL_COMMON_APPDATA:
      return r + "/ProgramData";
    case CSIDL_WINDOWS:
      return r + "/Windows";
    case CSIDL_SYSTEM:
    case CSIDL_SYSTEMX86:
      return r + "/Windows/System32";
    case CSIDL_PROGRAM_FILES:
    case CSIDL_PROGRAM_FILESX86:
      return r + "/Program Files (x86)";
    case CSIDL_PROFILE:
      return profile;
    case CSIDL_DESKTOP:
      return profile + "/Desktop";
    case CSIDL_PERSONAL:
      return profile + "/Documents";
    default:
      return std::string();
  }
}

std::string drive_path(const std::string& path) {
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path.size() == 2 || path[2] == '\\' || path[2] == '/')) {
    std::string out = root() + "/drive_" + static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
    make_dirs(out, 0755);
    std::string rest = path.size() > 3 ? path.substr(3) : std::string();
    for (char& c : rest)
      if (c == '\\') c = '/';
    if (!rest.empty()) out += "/" + rest;
    return out;
  }
  return path;
}

std::string path_from_acp(LPCSTR path) { return path ? acp_to_utf8(path) : std::string(); }
std::string path_from_wide(LPCWSTR path) { return path ? wide_to_utf8(path) : std::string(); }

}  // namespace winport

using namespace winport;

namespace {

template <class Ch>
DWORD copy_out(const std::basic_string<Ch>& s, Ch* buf, DWORD size, bool result_counts_nul_when_short) {
  DWORD need = static_cast<DWORD>(s.size()) + 1;
  if (!buf || size < need) return result_counts_nul_when_short ? need : 0;
  std::memcpy(buf, s.c_str(), need * sizeof(Ch));
  return static_cast<DWORD>(s.size());
}

BOOL folder_out_a(int csidl, LPSTR path, BOOL create) {
  std::string f = special_folder(csidl);
  if (f.empty() || !path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (create) make_dirs(f);
  std::string a = utf8_to_acp(f);
  if (a.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  std::memcpy(path, a.c_str(), a.size() + 1);
  return TRUE;
}

BOOL folder_out_w(int csidl, LPWSTR path, BOOL create) {
  std::string f = special_folder(csidl);
  if (f.empty() || !path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (create) make_dirs(f);
  std::wstring w = utf8_to_wide(f);
  if (w.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  std::memcpy(path, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return TRUE;
}

}  // namespace

extern "C" BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL create) {
  return folder_out_a(csidl, path, create);
}
extern "C" BOOL SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL create) {
  return folder_out_w(csidl, path, create);
}
extern "C" HRESULT SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, LPSTR path) {
  return folder_out_a(csidl, path, (csidl & CSIDL_FLAG_CREATE) != 0) ? S_OK : E_FAIL;
}
extern "C" HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  return folder_out_w(csidl, path, (csidl & CSIDL_FLAG_CREATE) != 0) ? S_OK : E_FAIL;
}

extern "C" DWORD GetTempPathA(DWORD size, LPSTR buf) {
  return copy_out(utf8_to_acp(root() + "/Temp/"), buf, size, true);
}
extern "C" DWORD GetTempPathW(DWORD size, LPWSTR buf) {
  return copy_out(utf8_to_wide(root() + "/Temp/"), buf, size, true);
}
extern "C" UINT GetSystemDirectoryA(LPSTR buf, UINT size) {
  return copy_out(utf8_to_acp(special_folder(CSIDL_SYSTEM)), buf, size, true);
}
extern "C" UINT GetSystemDirectoryW(LPWSTR buf, UINT size) {
  return copy_out(utf8_to_wide(special_folder(CSIDL_SYSTEM)), buf, size, true);
}
extern "C" UINT GetWindowsDirectoryA(LPSTR buf, UINT size) {
  return copy_out(utf8_to_acp(special_folder(CSIDL_WINDOWS)), buf, size, true);
}
extern "C" UINT GetWindowsDirectoryW(LPWSTR buf, UINT size) {
  return copy_out(utf8_to_wide(special_folder(CSIDL_WINDOWS)), buf, size, true);
}

extern "C" DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size) {
  root();  // the Windows variables are filled on first use
  const char* v = name ? std::getenv(acp_to_utf8(name).c_str()) : nullptr;
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return copy_out(utf8_to_acp(v), buf, size, true);
}
extern "C" DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buf, DWORD size) {
  root();
  const char* v = name ? std::getenv(wide_to_utf8(name).c_str()) : nullptr;
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return copy_out(utf8_to_wide(v), buf, size, true);
}
extern "C" BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  if (!name) return FALSE;
  std::string n = acp_to_utf8(name);
  return (value ? ::setenv(n.c_str(), acp_to_utf8(value).c_str(), 1) : ::unsetenv(n.c_str())) == 0;
}
extern "C" BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!name) return FALSE;
  std::string n = wide_to_utf8(name);
  return (value ? ::setenv(n.c_str(), wide_to_utf8(value).c_str(), 1) : ::unsetenv(n.c_str())) == 0;
}

namespace {
BOOL create_dir(const std::string& p) {
  if (::mkdir(p.c_str(), 0755) == 0) return TRUE;
  set_last_error_from_errno(errno, p.c_str());
  return FALSE;
}
BOOL remove_dir(const std::string& p) {
  if (::rmdir(p.c_str()) == 0) return TRUE;
  set_last_error_from_errno(errno, p.c_str());
  return FALSE;
}
BOOL delete_file(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::unlink(p.c_str()) == 0) return TRUE;
  set_last_error_from_errno(errno, p.c_str());
  return FALSE;
}
BOOL change_dir(const std::string& p) {
  if (::chdir(p.c_str()) == 0) return TRUE;
  set_last_error_from_errno(errno, p.c_str());
  return FALSE;
}
DWORD attributes(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    int err = errno;
    // "x.exe" names the program "x" when only "x" exists.
    std::string program = err == ENOENT ? resolve_program(p) : std::string();
    if (program.empty() || ::stat(program.c_str(), &st) != 0) {
      set_last_error_from_errno(err, p.c_str());
      return INVALID_FILE_ATTRIBUTES;
    }
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}
}  // namespace

extern "C" BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) { return create_dir(path_from_acp(path)); }
extern "C" BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) { return create_dir(path_from_wide(path)); }
extern "C" BOOL RemoveDirectoryA(LPCSTR path) { return remove_dir(path_from_acp(path)); }
extern "C" BOOL RemoveDirectoryW(LPCWSTR path) { return remove_dir(path_from_wide(path)); }
extern "C" BOOL DeleteFileA(LPCSTR path) { return delete_file(path_from_acp(path)); }
extern "C" BOOL DeleteFileW(LPCWSTR path) { return delete_file(path_from_wide(path)); }
extern "C" DWORD GetFileAttributesA(LPCSTR path) { return attributes(path_from_acp(path)); }
extern "C" DWORD GetFileAttributesW(LPCWSTR path) { return attributes(path_from_wide(path)); }
extern "C" BOOL PathFileExistsA(LPCSTR path) { return attributes(path_from_acp(path)) != INVALID_FILE_ATTRIBUTES; }
extern "C" BOOL PathFileExistsW(LPCWSTR path) { return attributes(path_from_wide(path)) != INVALID_FILE_ATTRIBUTES; }
extern "C" BOOL SetCurrentDirectoryA(LPCSTR path) { return change_dir(path_from_acp(path)); }
extern "C" BOOL SetCurrentDirectoryW(LPCWSTR path) { return change_dir(path_from_wide(path)); }
