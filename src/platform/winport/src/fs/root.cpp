// The machine root, the runtime folder, special folders and the Windows environment variables.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "fs_internal.h"
#include "winport/environment.h"
#include "winport/fs.h"
#include "winport/process.h"
#include "winport/shared_file.h"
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
  if (auto e = env_get("WINPORT_ROOT"); e && !e->empty()) return *e;
  if (::geteuid() == 0) return "/var/lib/winport";
  std::string home = env_get("HOME").value_or("");
  if (home.empty()) {
    struct passwd* pw = ::getpwuid(::geteuid());
    home = pw ? pw->pw_dir : "/tmp";
  }
  return home + "/.local/share/winport";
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

// Where the runtime folder lies: only root can make names in /run. /tmp holds a user's own runtime
// folder when nothing else serves.
constexpr char kRunBase[] = "/run";
constexpr char kTmpBase[] = "/tmp";

// Whether a folder can hold what the user `who` puts there: a real folder of that user or, for the
// caller itself, of root (owner_only: of that user) that nobody else may write in, unless it is
// sticky like /tmp. A folder root makes for another user must be that user's.
bool dir_trusted(const struct stat& st, runtime_share share, uid_t who = ::geteuid()) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (share == runtime_share::owner_only) return st.st_uid == who && (st.st_mode & 077) == 0;
  if (st.st_uid != who && (st.st_uid != 0 || who != ::geteuid())) return false;
  bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (share == runtime_share::readable) return !others_write;
  return !others_write || (st.st_mode & S_ISVTX) != 0;
}

// A parent is trusted when no other user can rename or replace what it holds.
bool parent_trusted(const std::string& p) {
  struct stat st;
  return !p.empty() && ::lstat(p.c_str(), &st) == 0 && dir_trusted(st, runtime_share::all_users);
}

// Whether only root can make names at the top of `base`: a real folder of root that no one else
// may write.
bool only_root_makes_names(const char* base) {
  struct stat st;
  return ::lstat(base, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Makes a folder with `mode` whatever the umask; root hands one it makes for a user to that user
// before anyone else can reach it (it is root's until then, in a parent no one else can rename it
// from).
bool make_dir(const std::string& p, mode_t mode, uid_t owner = ::geteuid(), gid_t group = ::getegid()) {
  if (::mkdir(p.c_str(), mode) != 0) return false;
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (owner != ::geteuid() && ::fchown(fd, owner, group) != 0) {
      ::close(fd);
      return false;
    }
    ::fchmod(fd, mode);  // the umask does not narrow a shared folder
    ::close(fd);
  }
  return true;
}

// Root does not use a folder another user made in its place, nor leave one at a name it makes for a
// user: it renames it out of the way (the name stays visible for whoever looks), says so, and
// makes its own. What stood at `name` is renamed from `from` (the name itself, or where an exchange
// put it).
bool move_aside(const std::string& parent, const std::string& name, const struct stat& st,
                const std::string& from = {}) {
  if (::geteuid() != 0) return false;
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char suffix[96];
  std::snprintf(suffix, sizeof suffix, ".%u.%d.%lld%09ld", static_cast<unsigned>(st.st_uid), static_cast<int>(::getpid()),
                static_cast<long long>(ts.tv_sec), static_cast<long>(ts.tv_nsec));
  const std::string at = parent + "/" + name, to = parent + "/.moved-" + name + suffix;
  if (::rename((from.empty() ? at : parent + "/" + from).c_str(), to.c_str()) != 0) return false;
  std::fprintf(stderr, "winport: %s (of uid %u) is not trusted; moved aside to %s\n", at.c_str(),
               static_cast<unsigned>(st.st_uid), to.c_str());
  return true;
}

// A folder root makes under a fresh hidden name beside the one it is for, already with its owner
// and mode, and then puts at that name in one step. Its parent is root's, so no user but the one it
// is for can rename or replace it there; it is removed when it is never put in place.
class staged_dir {
 public:
  staged_dir(const std::string& parent, const std::string& name) : parent_(parent), name_(name) {}
  ~staged_dir() {
    if (held_) ::rmdir(path().c_str());
  }
  staged_dir(const staged_dir&) = delete;
  staged_dir& operator=(const staged_dir&) = delete;

  // Made once (the name is not one another user can guess); false with errno when it cannot be.
  bool make(mode_t mode, uid_t owner, gid_t group) {
    for (int attempt = 0; !held_ && attempt < 8; ++attempt) {
      uint64_t r = 0;
      if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        struct timespec ts;
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        r ^= static_cast<uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(attempt);
      }
      char suffix[48];
      std::snprintf(suffix, sizeof suffix, ".%d.%016llx", static_cast<int>(::getpid()), static_cast<unsigned long long>(r));
      staged_ = ".new-" + name_ + suffix;
      if (::mkdir(path().c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return false;
      }
      const int fd = ::open(path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const bool set = fd >= 0 && (owner == ::geteuid() || ::fchown(fd, owner, group) == 0) && ::fchmod(fd, mode) == 0 &&
                       ::fstat(fd, &made_) == 0;
      const int err = errno;
      if (fd >= 0) ::close(fd);
      if (!set) {
        ::rmdir(path().c_str());
        errno = err;
        return false;
      }
      held_ = true;
    }
    return held_;
  }
  // Puts it at the name: `how` is RENAME_NOREPLACE, or RENAME_EXCHANGE, after which what stood at
  // the name lies under the fresh one. False with errno.
  bool put(unsigned how) {
    if (::renameat2(AT_FDCWD, path().c_str(), AT_FDCWD, (parent_ + "/" + name_).c_str(), how) != 0) return false;
    held_ = false;
    return true;
  }
  // After an exchange, puts what came out back at the name, and this folder under its fresh name.
  bool take_back() { return held_ = put(RENAME_EXCHANGE); }
  const std::string& name() const { return staged_; }
  std::string path() const { return parent_ + "/" + staged_; }
  const struct stat& made() const { return made_; }

 private:
  std::string parent_, name_, staged_;
  bool held_ = false;
  struct stat made_ {};
};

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

constexpr int kTries = 4;
// Root's: a further try needs the name to come or go between two of its calls.
constexpr int kRootTries = 64;

// runtime_subdir for the folder's user `owner` (the caller, or a user root makes it for), made
// when missing only if `make`.
std::string settle_subdir(const std::string& parent, const std::string& name, runtime_share share, uid_t owner,
                          gid_t group, bool make) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  std::string path = parent + "/" + name;
  struct stat st;
  auto& v = verified();
  const bool mine = owner == ::geteuid();
  if (mine) {
    std::lock_guard<std::mutex> g(v.lock);
    auto it = v.by_path.find(path);
    if (it != v.by_path.end() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == it->second.first &&
        st.st_ino == it->second.second && dir_trusted(st, share))
      return path;
  }
  auto settled = [&](const struct stat& at) {
    if (mine) {
      std::lock_guard<std::mutex> g(v.lock);
      v.by_path[path] = {at.st_dev, at.st_ino};
    }
    return path;
  };
  if (parent_trusted(parent)) {
    // Root puts what it makes at the name in one step, which no other user can undo in root's
    // parent, so it cannot lose a race with one who keeps making that name. A user makes its own.
    bool place = make && ::geteuid() == 0;
    staged_dir staged(parent, name);
    for (int attempt = 0; attempt < (place ? kRootTries : kTries); ++attempt) {
      const bool there = ::lstat(path.c_str(), &st) == 0;
      if (!there && (errno != ENOENT || !make)) break;
      if (there && dir_trusted(st, share, owner)) return settled(st);
      if (place) {
        if (!staged.make(mode_of(share), owner, group)) break;
        if (staged.put(there ? RENAME_EXCHANGE : RENAME_NOREPLACE)) {
          struct stat out;
          if (there && ::lstat(staged.path().c_str(), &out) == 0) {
            // A folder of the user's own that came in between stays.
            if (dir_trusted(out, share, owner)) {
              if (staged.take_back()) continue;
            } else {
              move_aside(parent, name, out, staged.name());
            }
          }
          return settled(staged.made());
        }
        if (errno == (there ? ENOENT : EEXIST)) continue;  // the name went or came between the two calls
        if (errno != EINVAL) break;
        place = false;  // a filesystem that cannot rename so: made at the name, as a user does
      }
      if (!there) {
        // EEXIST: someone was quicker; look again. Any other failure (a folder only root makes
        // names in) is final.
        if (!make_dir(path, mode_of(share), owner, group) && errno != EEXIST) break;
        continue;
      }
      if (!move_aside(parent, name, st)) break;
    }
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return {};
}

// The runtime folder's name for a machine root: "wp-" and 12 hex digits of a hash of its path.
std::string runtime_name(const std::string& root_path) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "wp-%012llx",
                static_cast<unsigned long long>(fnv1a(strip_trailing(root_path)) & 0xFFFFFFFFFFFFull));
  return buf;
}
constexpr size_t kRuntimeNameSize = 15;

std::string user_suffix(uid_t uid) { return "-u" + std::to_string(uid); }

// This user's own runtime folder as the login manager makes it (XDG_RUNTIME_DIR, else
// /run/user/<uid>): used only when it is a real folder of this user that no one else may enter.
std::string user_runtime_base() {
  const std::string e = env_get("XDG_RUNTIME_DIR").value_or("");
  std::string p = e[0] == '/' ? strip_trailing(e) : "/run/user/" + std::to_string(::geteuid());
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !dir_trusted(st, runtime_share::owner_only)) return {};
  return p;
}

// Whether the machine root `r` is there: a folder (its starters lay it out; nothing else makes it).
bool root_there(const std::string& r) {
  struct stat st;
  return ::stat(r.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// This user's own runtime folder for the machine root `root_path`, where only it and root make
// names: the one root made for it at logon (`/run/<name>-u<uid>`), else `<name>` in its login
// runtime folder, else `/tmp/<name>-u<uid>`, made when missing only if `make` and while the machine
// root is there. Empty when none can be trusted.
std::string own_runtime(const std::string& root_path, bool make) {
  const std::string name = runtime_name(root_path);
  const std::string beside = name + user_suffix(::geteuid());
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  make = make && root_there(root_path);
  std::string p;
  if (only_root_makes_names(kRunBase)) p = settle_subdir(kRunBase, beside, runtime_share::owner_only, uid, gid, false);
  if (p.empty()) {
    const std::string base = user_runtime_base();
    if (!base.empty()) p = settle_subdir(base, name, runtime_share::owner_only, uid, gid, make);
  }
  return p.empty() ? settle_subdir(kTmpBase, beside, runtime_share::owner_only, uid, gid, make) : p;
}

// The runtime folder a program of the machine root `root_path` uses: root's in /run when there is
// one this user can trust, else this user's own. Only root's starters make root's (lay_out_runtime);
// root uses its place in /run whether or not it is there, and finds nothing while it is not.
std::string find_runtime(const std::string& root_path) {
  const std::string name = runtime_name(root_path);
  if (only_root_makes_names(kRunBase)) {
    std::string shared = settle_subdir(kRunBase, name, runtime_share::readable, ::geteuid(), ::getegid(), false);
    if (!shared.empty()) return shared;
    if (::geteuid() == 0) return std::string(kRunBase) + "/" + name;
  }
  // When no folder of its own can be trusted either, every use of the runtime folder is refused.
  std::string own = own_runtime(root_path, true);
  return own.empty() ? std::string(kTmpBase) + "/" + name + user_suffix(::geteuid()) : own;
}

// As a starter of the machine root lays it out: root makes its runtime folder in /run, and at once
// the folders other users reach: the services' session and the console session with its window bus
// are among them, so no user's program makes them first. Another user, and root when /run cannot
// be trusted, makes its own when root's is not there.
std::string lay_out_runtime(const std::string& root_path) {
  const std::string name = runtime_name(root_path);
  const bool root = ::geteuid() == 0;
  if (only_root_makes_names(kRunBase)) {
    std::string shared = settle_subdir(kRunBase, name, runtime_share::readable, ::geteuid(), ::getegid(), root);
    if (!shared.empty()) {
      if (!root) return shared;
      for (const char* d : {"s0", "s1"}) runtime_subdir(shared, d, runtime_share::readable);
      for (const char* d : {"s0", "s1"}) runtime_subdir(shared + "/" + d, "win", runtime_share::readable);
      for (const char* d : {"devhub", "global", "sessions", "svc"}) runtime_subdir(shared, d, runtime_share::readable);
      return shared;
    }
  }
  return own_runtime(root_path, true);
}

// Makes a folder and its parents with the given mode, wherever it lies.
bool make_path(const std::string& path, unsigned mode) {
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

// The caller's folders of its profile, made in its profile when that is there (a logon or the
// layout makes it), never the profile itself.
void open_profile(const std::string& r) {
  const std::string profile = r + "/Users/" + user_name();
  if (!root_there(profile)) return;
  for (const char* d : {"/AppData/Roaming", "/AppData/Local", "/AppData/LocalLow"}) make_path(profile + d, 0700);
}

// The machine root's folders, as its starters lay them out: true when the root is there after.
bool lay_out(const std::string& r) {
  make_path(r, 0755);
  make_path(r + "/ProgramData", 0755);
  make_path(r + "/Program Files (x86)", 0755);
  make_path(r + "/Windows/System32", 0755);
  // Root's own temporary folder: every other user's lies in its profile.
  make_dir(r + "/Temp", 0755);
  make_path(r + "/Users", 0755);
  std::string user = r + "/Users/" + user_name() + "/AppData";
  make_path(user + "/Roaming", 0700);
  make_path(user + "/Local", 0700);
  make_path(user + "/LocalLow", 0700);
  return root_there(r);
}

// The variables of the profile of `uid` on the machine root `r`.
std::vector<std::pair<std::string, std::string>> profile_variables_in(const std::string& r, uint32_t uid) {
  const std::string profile = r + "/Users/" + user_name_of(uid);
  struct stat st;
  const bool machine = uid == 0 || (::stat(r.c_str(), &st) == 0 && st.st_uid == uid);
  const std::string temp = machine ? r + "/Temp" : profile + "/AppData/Local/Temp";
  return {{"APPDATA", profile + "/AppData/Roaming"},
          {"LOCALAPPDATA", profile + "/AppData/Local"},
          {"TEMP", temp},
          {"TMP", temp},
          {"USERPROFILE", profile}};
}

void fill_environment(const std::string& r, bool overwrite) {
  const std::pair<const char*, std::string> vars[] = {
      {"SystemDrive", r},
      {"SystemRoot", r + "/Windows"},
      {"windir", r + "/Windows"},
      {"ProgramData", r + "/ProgramData"},
      {"ALLUSERSPROFILE", r + "/ProgramData"},
  };
  for (auto& v : vars) env_set(v.first, v.second, overwrite);
  for (auto& v : profile_variables_in(r, ::geteuid())) env_set(v.first, v.second, overwrite);
}

void init_locked(root_state& s, const std::string& r, bool overwrite_env) {
  const DWORD error = GetLastError();  // a folder refused on the way is not the caller's error
  s.root = strip_trailing(r);
  open_profile(s.root);
  s.runtime = find_runtime(s.root);
  SetLastError(error);
  fill_environment(s.root, overwrite_env);
  s.ready = true;
}

root_state& ready_state() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.ready) init_locked(s, default_root(), false);
  return s;
}

// The machine root's path: the one in use, else the one this program will use. Nothing is made.
std::string root_path() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.ready ? s.root : strip_trailing(default_root());
}

}  // namespace

std::string runtime_dir_of(const std::string& root_path) {
  return std::string(kRunBase) + "/" + runtime_name(root_path);
}

std::string runtime_fallback_of(const std::string& root_path, uint32_t uid) {
  return std::string(kTmpBase) + "/" + runtime_name(root_path) + user_suffix(uid);
}

namespace {

// The entries of `place` that are runtime folders of the machine roots whose runtime folders are
// named `names`: the name itself, a user's own beside it ("-u<uid>", a logon's too), either moved
// out of the way, and one root had not yet put in place.
void runtime_folders_in(const std::string& place, const std::set<std::string>& names, std::set<std::string>& out) {
  DIR* d = ::opendir(place.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.compare(0, 7, ".moved-") == 0) n.erase(0, 7);
    if (n.compare(0, 5, ".new-") == 0) n.erase(0, 5);
    if (n.size() < kRuntimeNameSize || !names.count(n.substr(0, kRuntimeNameSize))) continue;
    if (n.size() == kRuntimeNameSize || n[kRuntimeNameSize] == '-' || n[kRuntimeNameSize] == '.')
      out.insert(place + "/" + e->d_name);
  }
  ::closedir(d);
}

}  // namespace

std::vector<std::string> runtime_folders_of(const std::vector<std::string>& root_paths) {
  std::set<std::string> names;
  for (const auto& r : root_paths) names.insert(runtime_name(r));
  // /run (root's and those root made for users), /tmp (users' own), every login runtime folder
  // (root may enter them all) and this process's own.
  std::set<std::string> places{kRunBase, kTmpBase};
  if (DIR* users = ::opendir("/run/user")) {
    while (dirent* e = ::readdir(users))
      if (e->d_name[0] != '.') places.insert(std::string("/run/user/") + e->d_name);
    ::closedir(users);
  }
  if (auto own = env_get("XDG_RUNTIME_DIR"); own && (*own)[0] == '/') places.insert(strip_trailing(*own));
  std::set<std::string> out;
  for (const auto& place : places) runtime_folders_in(place, names, out);
  return {out.begin(), out.end()};
}

std::vector<std::string> roots_runtime_folders_of(const std::string& root_path) {
  std::set<std::string> out;
  if (only_root_makes_names(kRunBase)) runtime_folders_in(kRunBase, {runtime_name(root_path)}, out);
  return {out.begin(), out.end()};
}

const std::string& root() { return ready_state().root; }

const std::string& runtime_dir() { return ready_state().runtime; }

void set_root(const std::string& path) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  env_set("WINPORT_ROOT", path);
  init_locked(s, path, true);
}

bool lay_out_root(const std::string& path) {
  const std::string r = strip_trailing(path);
  const DWORD error = GetLastError();
  const std::string rt = lay_out(r) ? lay_out_runtime(r) : std::string();
  struct stat st;
  const bool made = !rt.empty() && ::lstat(rt.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  auto& s = state();
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (made && s.ready && s.root == r) s.runtime = rt;
  }
  SetLastError(error);
  return made;
}

bool lay_out_root() { return lay_out_root(root()); }

std::string runtime_subdir(const std::string& parent, const std::string& name, runtime_share share) {
  return settle_subdir(parent, name, share, ::geteuid(), ::getegid(), true);
}

// Machine-wide objects are root's files (or, in a user's own runtime folder, that user's): other
// users reach root's through the object server, never make names here.
std::string global_object_dir() { return runtime_subdir(runtime_dir(), "global", runtime_share::readable); }

std::string session_dir(DWORD session) {
  return runtime_subdir(runtime_dir(), "s" + std::to_string(session), runtime_share::readable);
}

std::string own_runtime_subdir(const std::string& name, bool make) {
  std::string base = own_runtime(root(), make);
  if (!base.empty()) base = settle_subdir(base, name, runtime_share::owner_only, ::geteuid(), ::getegid(), make);
  if (base.empty()) SetLastError(ERROR_ACCESS_DENIED);
  return base;
}

std::string own_session_dir(DWORD session) { return own_runtime_subdir("s" + std::to_string(session), true); }

bool make_user_folders(DWORD session, uint32_t uid, uint32_t gid) {
  // The user's profile on the machine root (its registry, certificate stores, AppData), as a logon
  // makes it: only root makes names in Users.
  if (uid != 0 && settle_subdir(root() + "/Users", user_name_of(uid), runtime_share::owner_only, uid, gid, true).empty())
    return false;
  const std::string& rt = runtime_dir();
  if (rt != runtime_dir_of(root())) return true;  // root's own folder, which no other user enters
  std::string s = runtime_subdir(rt, "s" + std::to_string(session), runtime_share::readable);
  std::string win = s.empty() ? s : runtime_subdir(s, "win", runtime_share::readable);
  if (win.empty()) return false;
  if (uid == 0) return true;  // root makes its own names on first use
  const std::string mine = "u" + std::to_string(uid);
  return !settle_subdir(s, mine, runtime_share::owner_only, uid, gid, true).empty() &&
         !settle_subdir(win, mine, runtime_share::readable, uid, gid, true).empty() &&
         !settle_subdir(kRunBase, runtime_name(root()) + user_suffix(uid), runtime_share::owner_only, uid, gid, true)
              .empty();
}

namespace {

// A logon as logon_of gives it: "<pid>.<start>", digits only.
bool plain_logon(const std::string& logon) {
  const size_t dot = logon.find('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < logon.size() &&
         logon.find_first_not_of("0123456789.") == std::string::npos && logon.find('.', dot + 1) == std::string::npos;
}

std::string logon_runtime_name(uint32_t uid, const std::string& logon) {
  return runtime_name(root()) + user_suffix(uid) + "-logon-" + logon;
}

// How long one removal of a tree goes on: what its owner keeps adding through a folder it still
// holds open is not followed for ever.
constexpr std::chrono::seconds kRemovalTime{60};

// Shuts the open folder to everyone but the caller: root makes it its own, 0700, so what its owner
// could still add or take away through a descriptor it holds is refused from then on (an ACL's
// entries go with the mask). Another caller narrows its own folder alone.
void shut(int fd, const struct stat& st) {
  // Each may fail (an immutable folder): what stays is then said by the removal's result.
  [[maybe_unused]] const int owned = ::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) ? ::fchown(fd, 0, 0) : 0;
  [[maybe_unused]] const int moded = (st.st_mode & 07777) != 0700 ? ::fchmod(fd, 0700) : 0;
}

enum class step { gone, folder, stays };

// Removes the entry `name` of the shut folder `dir` when it is not a folder, or when it is an empty
// folder of `dev`: `folder` for one that holds something, `stays` for what cannot go.
step remove_one(int dir, const char* name, dev_t dev) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? step::gone : step::stays;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT ? step::gone : step::stays;
  if (st.st_dev != dev) return step::stays;  // another filesystem is mounted there
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return step::gone;
  return errno == ENOTEMPTY || errno == EEXIST ? step::folder : step::stays;
}

// Renames the folder `name` of `dir` into the shut folder `top` under a fresh name; false when it
// cannot. A name taken is one of the finitely many `top` held when it was shut, or one moved up.
bool move_up(int dir, const char* name, int top, unsigned long long& fresh) {
  for (;;) {
    const std::string up = ".rm-" + std::to_string(++fresh);
    if (::renameat2(dir, name, top, up.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
}

// Empties the folder `name` of the shut folder `top` and removes it. What is not a folder goes, as
// does an empty folder; a folder that holds something is renamed up into `top` under a fresh name,
// for a later pass to empty. So no walk goes deeper than one level below `top`, however deep the
// tree, and two folders at most are open. True when something went or was moved up.
bool empty_one(int top, const char* name, dev_t dev, unsigned long long& fresh,
               std::chrono::steady_clock::time_point until) {
  const int fd = ::openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  DIR* d = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  shut(fd, st);
  bool moved = false;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (std::chrono::steady_clock::now() > until) break;
    const step s = remove_one(fd, e->d_name, dev);
    if (s == step::gone) moved = true;
    if (s == step::folder && move_up(fd, e->d_name, top, fresh)) moved = true;
  }
  ::closedir(d);
  return (::unlinkat(top, name, AT_REMOVEDIR) == 0 || errno == ENOENT) || moved;
}

// Removes the folder `name` of `dir` (on `dev`) with all it holds, shut first, in passes over it
// until a pass changes nothing or the time is up. True when nothing is left at the name.
bool remove_folder(int dir, const char* name, dev_t dev) {
  const auto until = std::chrono::steady_clock::now() + kRemovalTime;
  const int top = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (top < 0 || ::fstat(top, &st) != 0 || st.st_dev != dev) {
    const bool gone = top < 0 && errno == ENOENT;
    if (top >= 0) ::close(top);
    return gone;
  }
  shut(top, st);
  unsigned long long fresh = 0;
  for (bool changed = true; changed && std::chrono::steady_clock::now() <= until;) {
    changed = false;
    // A listing of its own each pass: the one below is closed with its stream.
    const int listing = ::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
      if (listing >= 0) ::close(listing);
      break;
    }
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (std::chrono::steady_clock::now() > until) break;
      const step s = remove_one(top, e->d_name, dev);
      if (s == step::gone || (s == step::folder && empty_one(top, e->d_name, dev, fresh, until))) changed = true;
    }
    ::closedir(d);
  }
  ::close(top);
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool remove_tree_at(int dir, const std::string& name) {
  struct stat st;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
  return remove_folder(dir, name.c_str(), st.st_dev);
}

bool remove_tree(const std::string& path) {
  const std::string p = strip_trailing(path);
  const size_t slash = p.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT;
  const bool gone = remove_tree_at(dir, slash == std::string::npos ? p : p.substr(slash + 1));
  ::close(dir);
  return gone;
}

std::string logon_runtime_dir(uint32_t uid, const std::string& logon) {
  return plain_logon(logon) ? std::string(kRunBase) + "/" + logon_runtime_name(uid, logon) : std::string();
}

namespace {

// Makes the folder `name` of `dir`, root's and 0700 whatever the umask.
bool make_dir_at(int dir, const char* name) {
  if (::mkdirat(dir, name, 0700) != 0) return false;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool made = fd >= 0 && ::fchmod(fd, 0700) == 0;
  if (fd >= 0) ::close(fd);
  return made;
}

// Root's folder (0700) in root's runtime folder for what a logoff could not remove of a logon's
// runtime folder, until that user's next logon or the next boot.
constexpr char kLeftovers[] = "leftovers";

// Says what of a logon's runtime folder stays: on the error output and in root's log,
// `<root>/ProgramData/winport/logoff.log`, as the process of root's that removes it at a logoff has
// no error output.
void say_kept(const std::string& what) {
  std::fprintf(stderr, "winport: %s\n", what.c_str());
  const std::string dir = root() + "/ProgramData/winport";
  make_dirs(dir, 0755);
  FILE* log = open_shared_log(dir + "/logoff.log");
  if (!log) return;
  char when[32];
  const time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(log, "%s %s\n", when, what.c_str());
  std::fclose(log);
}

// Root's leftovers folder, open; made when missing only if `make`. -1 when root's runtime folder
// in /run is not there to trust: it is taken as it is, never laid out again (a logoff after the
// machine's shutdown removed it makes nothing there).
int open_leftovers(bool make) {
  if (!only_root_makes_names(kRunBase)) return -1;
  const int rt = ::open(runtime_dir_of(root()).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (rt < 0) return -1;
  int fd = ::fstat(rt, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
                   (!make || make_dir_at(rt, kLeftovers) || errno == EEXIST)
               ? ::openat(rt, kLeftovers, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
               : -1;
  ::close(rt);
  if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0700)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The names in the open folder `dir` that begin with `prefix`.
std::vector<std::string> names_in(int dir, const std::string& prefix) {
  std::vector<std::string> names;
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!d) {
    if (listing >= 0) ::close(listing);
    return names;
  }
  while (const dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// The logon of a logon runtime folder's name in /run ("<runtime name>-u<uid>-logon-<logon>"),
// with its uid; empty when the name is none.
std::string logon_in_name(const std::string& name, uint32_t& uid) {
  const std::string base = runtime_name(root()) + "-u", mark = "-logon-";
  const size_t at = name.find(mark, base.size());
  if (name.compare(0, base.size(), base) != 0 || at == std::string::npos || at == base.size() ||
      name.find_first_not_of("0123456789", base.size()) != at)
    return {};
  const unsigned long long u = std::strtoull(name.c_str() + base.size(), nullptr, 10);
  const std::string logon = name.substr(at + mark.size());
  if (u > 0xFFFFFFFFull || !plain_logon(logon)) return {};
  uid = static_cast<uint32_t>(u);
  return logon;
}

// Removes the logon runtime folder `name` of /run (`run`, open): first out of its user's reach,
// into root's leftovers folder, where no program of the user's that outlived the logon finds it by
// name, then whole. What stays is said, and stays there.
bool remove_logon_folder(int run, const std::string& name) {
  const int kept = open_leftovers(true);
  std::string at = name;
  bool moved = false;
  for (unsigned n = 0; kept >= 0 && !moved; ++n) {
    at = n ? name + "." + std::to_string(n) : name;
    if (::renameat2(run, name.c_str(), kept, at.c_str(), RENAME_NOREPLACE) == 0)
      moved = true;
    else if (errno != EEXIST)
      break;
  }
  const bool gone = moved ? remove_tree_at(kept, at) : remove_tree_at(run, name);
  if (!gone)
    say_kept("the runtime folder of a logon could not go whole (" + std::string(std::strerror(errno)) + "); it stays at " +
             (moved ? runtime_dir_of(root()) + "/" + kLeftovers + "/" + at : std::string(kRunBase) + "/" + name) +
             ", for the user's next logon or the next boot");
  if (kept >= 0) ::close(kept);
  return gone;
}

}  // namespace

void remove_logon_leftovers(int64_t uid) {
  if (::geteuid() != 0 || !only_root_makes_names(kRunBase)) return;
  const std::string users = runtime_name(root()) + (uid < 0 ? "-u" : user_suffix(static_cast<uid_t>(uid)) + "-logon-");
  // What a logoff kept aside.
  if (const int kept = open_leftovers(false); kept >= 0) {
    for (const std::string& n : names_in(kept, users))
      if (!remove_tree_at(kept, n))
        say_kept("what a logoff left at " + runtime_dir_of(root()) + "/" + kLeftovers + "/" + n + " stays (" +
                 std::strerror(errno) + ")");
    ::close(kept);
  }
  // A logon's folder still in /run whose logon has ended: its logoff could not move it, or never ran.
  const int run = ::open(kRunBase, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (run < 0) return;
  for (const std::string& n : names_in(run, users)) {
    uint32_t owner = 0;
    const std::string logon = logon_in_name(n, owner);
    if (!logon.empty() && (uid < 0 || owner == uid) && logon_of(std::strtoul(logon.c_str(), nullptr, 10)) != logon)
      remove_logon_folder(run, n);
  }
  ::close(run);
}

bool make_logon_runtime(uint32_t uid, uint32_t gid, const std::string& logon, std::string& path) {
  path.clear();
  if (runtime_dir() != runtime_dir_of(root())) return true;  // root's own fallback: no place in /run
  remove_logon_leftovers(uid);
  if (plain_logon(logon))
    path = settle_subdir(kRunBase, logon_runtime_name(uid, logon), runtime_share::owner_only, uid, gid, true);
  if (path.empty()) SetLastError(ERROR_ACCESS_DENIED);
  return !path.empty();
}

bool remove_logon_runtime(uint32_t uid, const std::string& logon) {
  if (::geteuid() != 0 || !plain_logon(logon)) return false;
  const std::string name = logon_runtime_name(uid, logon);
  const int run = ::open(kRunBase, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (run < 0) return false;
  struct stat st;
  const bool gone = ::fstatat(run, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno == ENOENT
                                                                                  : remove_logon_folder(run, name);
  ::close(run);
  return gone;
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
  const std::string e = env_get("WINPORT_SESSION").value_or("");
  DWORD session = 1;
  char* end = nullptr;
  unsigned long v = !e.empty() ? std::strtoul(e.c_str(), &end, 10) : 1;
  if (!e.empty() && end && *end == 0) session = static_cast<DWORD>(v);
  return ::geteuid() == 0 ? session : admitted_session(session);
}

std::string user_name_of(uint32_t uid) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  return "uid" + std::to_string(uid);
}

std::string user_name() {
  // Every own place asks for it: looked up once for each user the thread runs as (a name found).
  thread_local uint32_t known_uid = static_cast<uint32_t>(-1);
  thread_local std::string known;
  const uint32_t me = ::geteuid();
  if (me == known_uid) return known;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(me, &pw, buf, sizeof buf, &res) != 0 || !res) return "uid" + std::to_string(me);
  known = res->pw_name;
  known_uid = me;
  return known;
}

bool make_dirs(const std::string& path, unsigned mode) {
  // In the machine root in use, folders are made only below it and while it is there: its starters
  // alone make the root itself.
  const std::string r = root_path(), p = strip_trailing(path);
  if ((p == r || p.compare(0, r.size() + 1, r + "/") == 0) && !root_there(r)) {
    errno = ENOENT;
    return false;
  }
  return make_path(path, mode);
}

namespace {

std::string special_folder_in(const std::string& r, int csidl) {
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

}  // namespace

std::string special_folder(int csidl) { return special_folder_in(root(), csidl); }

std::vector<std::pair<std::string, std::string>> profile_variables(uint32_t uid) {
  return profile_variables_in(root(), uid);
}

std::string temp_folder() {
  const std::string& r = root();
  if (writes_machine_folders()) return r + "/Temp";
  const std::string temp = r + "/Users/" + user_name() + "/AppData/Local/Temp";
  struct stat st;
  // Without its profile (no logon made it) the user has no Temp, as it has no place of its own.
  if (::lstat(temp.c_str(), &st) != 0) make_profile_folders(temp);
  return temp;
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

// CSIDL_FLAG_DONT_VERIFY asks for the path alone: the machine root's runtime folder is then not
// looked for, so a library may ask while it is being loaded, before the program has chosen its root.
std::string folder_of(int csidl) {
  return (csidl & CSIDL_FLAG_DONT_VERIFY) ? special_folder_in(root_path(), csidl) : special_folder(csidl);
}

BOOL folder_out_a(int csidl, LPSTR path, BOOL create) {
  std::string f = folder_of(csidl);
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
  std::string f = folder_of(csidl);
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
  return copy_out(utf8_to_acp(temp_folder() + "/"), buf, size, true);
}
extern "C" DWORD GetTempPathW(DWORD size, LPWSTR buf) {
  return copy_out(utf8_to_wide(temp_folder() + "/"), buf, size, true);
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
  const std::optional<std::string> v = name ? env_get(acp_to_utf8(name)) : std::nullopt;
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return copy_out(utf8_to_acp(*v), buf, size, true);
}
extern "C" DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buf, DWORD size) {
  root();
  const std::optional<std::string> v = name ? env_get(wide_to_utf8(name)) : std::nullopt;
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return copy_out(utf8_to_wide(*v), buf, size, true);
}
extern "C" BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  if (!name) return FALSE;
  std::string n = acp_to_utf8(name);
  return value ? env_set(n, acp_to_utf8(value)) : env_unset(n);
}
extern "C" BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!name) return FALSE;
  std::string n = wide_to_utf8(name);
  return value ? env_set(n, wide_to_utf8(value)) : env_unset(n);
}

namespace {
// Every call below takes its path through the one resolution (file_place): a user's own copy of a
// machine file is the same place for all of them.
BOOL fail_at(const std::string& p) {
  set_last_error_from_errno(errno, p.c_str());
  return FALSE;
}
BOOL create_dir(const std::string& p) {
  const std::string at = file_place(p, file_call::make_folder);
  if (!at.empty() && ::mkdir(at.c_str(), 0755) == 0) return TRUE;
  return fail_at(at.empty() ? p : at);
}
BOOL remove_dir(const std::string& p) {
  const std::string at = file_place(p, file_call::remove);
  if (::rmdir(at.c_str()) == 0) return TRUE;
  return fail_at(at);
}
BOOL delete_file(const std::string& p) {
  const std::string at = file_place(p, file_call::remove);
  struct stat st;
  if (::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::unlink(at.c_str()) == 0) return TRUE;
  return fail_at(at);
}
BOOL change_dir(const std::string& p) {
  if (set_current_folder(p)) return TRUE;
  return fail_at(p);
}
DWORD attributes(const std::string& p) {
  struct stat st;
  const std::string at = file_place(p, file_call::look);
  if (::stat(at.c_str(), &st) != 0) {
    int err = errno;
    // "x.exe" names the program "x" when only "x" exists.
    std::string program = err == ENOENT ? resolve_program(at) : std::string();
    if (program.empty() || ::stat(program.c_str(), &st) != 0) {
      set_last_error_from_errno(err, at.c_str());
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
extern "C" DWORD GetCurrentDirectoryA(DWORD size, LPSTR buf) {
  const std::string here = current_folder();
  if (here.empty()) return fail_at(".");
  return copy_out(utf8_to_acp(here), buf, size, true);
}
extern "C" DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buf) {
  const std::string here = current_folder();
  if (here.empty()) return fail_at(".");
  return copy_out(utf8_to_wide(here), buf, size, true);
}
