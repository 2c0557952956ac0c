// Where a user keeps what it writes at a place of the machine's: its own copy in its profile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fs_internal.h"
#include "winport/environment.h"
#include "winport/fs.h"
#include "winport/shared_file.h"

namespace winport {
namespace {

// Whether the user `uid` writes the machine's own folders: root, and the owner of the machine root
// (a user working on a root of its own).
bool writes_machine(const std::string& r, uid_t uid = ::geteuid()) {
  if (uid == 0) return true;
  struct stat st;
  return ::stat(r.c_str(), &st) == 0 && st.st_uid == uid;
}

// A machine's file past this is not copied into a user's place: the write fails (EFBIG).
constexpr off_t kMostCopied = off_t(64) << 20;

bool opens_to_write(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0; }

bool there(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_folder(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string folder_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : p.substr(0, slash);
}

// Puts a copy of the machine's file `path` at `place` (in the caller's own folder), written whole
// under no name and then linked there, so the user's other processes find all of it or none. True
// when `place` holds a file afterwards, or the machine has none to copy.
bool copy_machine_file(const std::string& path, const std::string& place) {
  const int in = open_machine_file(path);
  if (in < 0) return errno == ENOENT;
  struct stat st;
  int out = -1, err = 0;
  if (::fstat(in, &st) != 0) {
    err = errno;
  } else if (st.st_size > kMostCopied) {
    err = EFBIG;
  } else {
    out = ::open(place.substr(0, place.rfind('/')).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (out < 0) err = errno;
  }
  char buf[65536];
  for (off_t copied = 0; !err;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : 0;
      break;
    }
    copied += n;
    if (copied > kMostCopied) err = EFBIG;  // it grew meanwhile
    for (ssize_t put = 0; !err && put < n;) {
      const ssize_t w = ::write(out, buf + put, static_cast<size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      put += w > 0 ? w : 0;
    }
  }
  ::close(in);
  if (!err && ::fchmod(out, st.st_mode & 0755) != 0) err = errno;
  if (!err) {
    const std::string self = "/proc/self/fd/" + std::to_string(out);
    // Another process of the user's that copied first has put the same file there.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, place.c_str(), AT_SYMLINK_FOLLOW) != 0 && errno != EEXIST)
      err = errno;
  }
  if (out >= 0) ::close(out);
  errno = err;
  return err == 0;
}

// Appends the names of `rel` ("a/b/../c") to `parts`, "." and ".." taken out. A ".." with no name
// left before it fails, unless `at_top` keeps it at the top, as "/.." is "/".
bool add_names(const std::string& rel, std::vector<std::string>& parts, bool at_top) {
  for (size_t i = 0; i < rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    } else if (!at_top) {
      return false;
    }
  }
  return true;
}

// The place of the machine root's `path` below the profile of the user `name` (the caller's), or
// `path` itself outside the root, through ".." out of it, or in that user's own profile, which is its
// place already.
std::string place_below_profile(const std::string& r, const std::string& path, const std::string& name = user_name()) {
  const std::vector<std::string> parts = names_in_root(path);
  if (parts.empty()) return path;
  if (parts.size() >= 2 && parts[0] == "Users" && parts[1] == name) return path;
  std::string out = r + "/Users/" + name + "/AppData/Local/VirtualStore";
  for (const auto& p : parts) out += "/" + p;
  return out;
}

}  // namespace

std::vector<std::string> names_in_root(const std::string& path) {
  const std::string& r = root();
  std::vector<std::string> parts;
  if (path.size() <= r.size() + 1 || path.compare(0, r.size(), r) != 0 || path[r.size()] != '/') return parts;
  if (!add_names(path.substr(r.size()), parts, false)) parts.clear();
  return parts;
}

std::string own_place(const std::string& path) {
  const std::string& r = root();
  return writes_machine(r) ? path : place_below_profile(r, path);
}

std::string own_settings_place(const std::string& path) { return place_below_profile(root(), path); }

std::string make_own_settings_place(const std::string& path) {
  const std::string place = own_settings_place(path);
  if (place == path) return place;
  return make_profile_folders(place.substr(0, place.rfind('/'))) ? place : std::string();
}

bool writes_machine_folders() { return writes_machine(root()); }

bool make_profile_folders(const std::string& folder) {
  // The profile is made by root at the user's logon; the folders below it are the user's own.
  const std::string profile = root() + "/Users/" + user_name();
  if (folder.compare(0, profile.size() + 1, profile + "/") != 0) {
    errno = EINVAL;
    return false;
  }
  struct stat st;
  if (::stat(profile.c_str(), &st) != 0) return false;
  if (st.st_uid != ::geteuid() || !S_ISDIR(st.st_mode)) {
    errno = EACCES;
    return false;
  }
  for (size_t at = profile.size(); at < folder.size();) {
    size_t next = folder.find('/', at + 1);
    if (next == std::string::npos) next = folder.size();
    if (::mkdir(folder.substr(0, next).c_str(), 0700) != 0 && errno != EEXIST) return false;
    at = next;
  }
  return true;
}

std::string make_own_place(const std::string& path) {
  const std::string place = own_place(path);
  if (place == path) return place;
  return make_profile_folders(place.substr(0, place.rfind('/'))) ? place : std::string();
}

namespace {

// open_place for an absolute path.
std::string open_at(const std::string& path, int flags) {
  const std::string place = own_place(path);
  if (place == path) return path;
  // A read takes the user's own copy when there is one.
  if (!opens_to_write(flags)) return there(place) ? place : path;
  if ((flags & O_CREAT) && (flags & O_EXCL) && !there(place) && there(path)) {
    errno = EEXIST;
    return std::string();
  }
  // Only where the folder is there for the user (the machine's, or its own), as for root: a log of
  // a folder no one made is not kept.
  if (!is_folder(folder_of(path)) && !is_folder(folder_of(place))) {
    errno = ENOENT;
    return std::string();
  }
  if (make_own_place(path).empty()) {
    // No profile (root never logged the user on): no place, as for any write to a folder of root's.
    if (errno == ENOENT) errno = EACCES;
    return std::string();
  }
  // A write that changes the file where it stands starts from the machine's; one that empties it
  // or only adds to its end (a log, a record) starts with nothing of the machine's.
  if (!(flags & (O_TRUNC | O_APPEND)) && !there(place) && !copy_machine_file(path, place)) return std::string();
  return place;
}

// A new folder: in the user's own place, unless the machine or the user has one at the name.
std::string folder_at(const std::string& path) {
  const std::string place = own_place(path);
  if (place == path || there(path)) return path;
  if (there(place)) return place;
  if (!is_folder(folder_of(path)) && !is_folder(folder_of(place))) return path;  // the call finds no folder
  if (make_own_place(path).empty()) {
    if (errno == ENOENT) errno = EACCES;
    return std::string();
  }
  return place;
}

// The current folder as the program set it: the machine path it named, and the folder the process
// is in for it (the user's own copy of that folder, when it has one). A process that changed its
// folder behind the runtime's back (chdir) is where the kernel says. Every thread reads the pair and
// the kernel folder under `lock`, which set_current_folder holds across its chdir, so none compares
// one folder's getcwd with another's `in`.
struct current_folder_state {
  std::mutex lock;
  std::string named;  // the full path SetCurrentDirectory was given, "." and ".." taken out
  std::string in;     // getcwd() right after it
};

std::string kernel_folder() {
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

// `base` + "/" + `rel`, with "." and ".." taken out lexically, as Windows does.
std::string joined(const std::string& base, const std::string& rel) {
  std::vector<std::string> parts;
  add_names(base, parts, true);
  add_names(rel, parts, true);
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool same_folder(const struct stat& a, const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == a.st_dev && st.st_ino == a.st_ino;
}

// The current folder the starter named (kCurrentFolderVariable), when the process is in that folder
// or in its user's own copy of it; else nothing (a value a program started outside the runtime
// inherited from its own starter).
void take_started_folder(current_folder_state& s) {
  const std::optional<std::string> given = env_get(kCurrentFolderVariable);
  if (!given || (*given)[0] != '/') return;
  const std::string named = joined("/", *given);
  struct stat here;
  if (::stat(".", &here) != 0) return;
  if (!same_folder(here, named) && !same_folder(here, own_place(named))) return;
  s.named = named;
  s.in = kernel_folder();
}

current_folder_state& current_state() {
  static current_folder_state* s = [] {
    auto* state = new current_folder_state();  // used until the process ends
    take_started_folder(*state);
    return state;
  }();
  return *s;
}

}  // namespace

std::string current_folder() {
  current_folder_state& s = current_state();
  std::lock_guard<std::mutex> g(s.lock);
  const std::string in = kernel_folder();
  return !s.named.empty() && in == s.in ? s.named : in;
}

std::string full_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  const std::string here = current_folder();
  return here.empty() ? path : joined(here, path);
}

bool set_current_folder(const std::string& path) {
  // The named folder stays the machine path, so a relative name is resolved as its full path is;
  // the process itself goes where the folder is for the caller.
  const std::string named = path.empty() || path[0] != '/' ? full_path(path) : joined("/", path);
  if (named.empty() || named[0] != '/') {
    errno = ENOENT;
    return false;
  }
  const std::string at = file_place(named, file_call::look);
  current_folder_state& s = current_state();
  std::lock_guard<std::mutex> g(s.lock);
  if (at.empty() || ::chdir(at.c_str()) != 0) return false;
  s.named = named;
  s.in = kernel_folder();
  return true;
}

bool start_folder(const std::string& given, uint32_t uid, start_place& out) {
  out = start_place{};
  std::string named;
  if (given.empty()) {
    current_folder_state& s = current_state();
    std::lock_guard<std::mutex> g(s.lock);
    const std::string in = kernel_folder();
    if (s.named.empty() || in != s.in) {
      // No folder set: the program starts where this process is.
      out.machine = in;
      return true;
    }
    named = s.named;
  } else {
    named = full_path(given);
  }
  // The machine's folder itself, where the program may enter it: its relative names then mean
  // there what this process's mean (its own copies included). Else where its user's calls find the
  // folder, its own copy; the named path tells the program which folder that is.
  const std::string r = root();
  const std::string own = writes_machine(r, uid) ? named : place_below_profile(r, named, user_name_of(uid));
  out.named = named;
  out.machine = named;
  if (own != named) out.own = own;
  return is_folder(named) || (!out.own.empty() && is_folder(out.own));
}

std::string file_place(const std::string& path, file_call call, int flags) {
  // A relative name lies in the current folder the program set, and is taken as its full path is.
  const std::string full = full_path(path);
  std::string at;
  switch (call) {
    case file_call::open:
      at = open_at(full, flags);
      break;
    case file_call::look:
      at = open_at(full, O_RDONLY);
      break;
    case file_call::remove: {
      const std::string place = own_place(full);
      at = place != full && there(place) ? place : full;
      break;
    }
    case file_call::make_folder:
      at = folder_at(full);
      break;
  }
  return at;
}

std::string open_place(const std::string& path, int flags) { return file_place(path, file_call::open, flags); }

namespace {

// The entries of the folder `dir` by name, with their lstat; false with errno when it cannot be read.
bool read_folder(const std::string& dir, std::map<std::string, struct stat>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) == 0) out[name] = st;
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  errno = err;
  return err == 0;
}

}  // namespace

bool list_folder(const std::string& folder, std::vector<folder_entry>& out) {
  out.clear();
  // A relative folder ("." too) is listed as its full path is, and its entries named so.
  std::string dir = full_path(folder);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string own = own_place(dir);
  std::map<std::string, struct stat> machine, mine;
  bool ok = true;
  int err = 0;
  const bool machine_there = is_folder(dir);
  if (machine_there && !read_folder(dir, machine)) ok = false, err = errno;
  const bool own_there = own != dir && is_folder(own);
  if (own_there && !read_folder(own, mine)) ok = false, err = errno;
  if (!machine_there && !own_there) {
    // Neither is there: what stat says of the name (ENOENT, ENOTDIR, EACCES).
    struct stat st;
    err = ::stat(dir.c_str(), &st) != 0 ? errno : ENOTDIR;
    ok = false;
  }
  for (const auto& [name, st] : machine) {
    folder_entry e;
    e.name = name;
    e.path = dir + "/" + name;
    e.st = st;
    if (auto it = mine.find(name); it != mine.end()) {
      e.hidden = e.path;
      e.path = own + "/" + name;
      e.own = true;
      e.st = it->second;
    }
    out.push_back(e);
  }
  for (const auto& [name, st] : mine) {
    if (machine.count(name)) continue;
    folder_entry e;
    e.name = name;
    e.path = own + "/" + name;
    e.own = true;
    e.st = st;
    out.push_back(e);
  }
  errno = err;
  return ok;
}

}  // namespace winport
