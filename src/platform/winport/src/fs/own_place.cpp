// Where a user keeps what it writes at a place of the machine's: its own copy in its profile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fs_internal.h"
#include "winport/fs.h"

namespace winport {
namespace {

// Whether the caller writes the machine's own folders: root, and the owner of the machine root (a
// user working on a root of its own).
bool writes_machine(const std::string& r) {
  const uid_t me = ::geteuid();
  if (me == 0) return true;
  struct stat st;
  return ::stat(r.c_str(), &st) == 0 && st.st_uid == me;
}

// A machine's file past this is not copied into a user's place: the write fails (EFBIG).
constexpr off_t kMostCopied = off_t(64) << 20;

bool opens_to_write(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0; }

bool there(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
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

// `rel` ("/a/b/../c") without "." and "..": false when ".." would leave the machine root.
bool normal_parts(const std::string& rel, std::vector<std::string>& parts) {
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.empty()) {
      return false;
    } else {
      parts.pop_back();
    }
  }
  return !parts.empty();
}

}  // namespace

std::string own_place(const std::string& path) {
  const std::string& r = root();
  if (path.size() <= r.size() + 1 || path.compare(0, r.size(), r) != 0 || path[r.size()] != '/') return path;
  std::vector<std::string> parts;
  if (writes_machine(r) || !normal_parts(path.substr(r.size()), parts)) return path;
  const std::string name = user_name();
  // The caller's own profile is its place already.
  if (parts.size() >= 2 && parts[0] == "Users" && parts[1] == name) return path;
  std::string out = r + "/Users/" + name + "/AppData/Local/VirtualStore";
  for (const auto& p : parts) out += "/" + p;
  return out;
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

std::string open_place(const std::string& path, int flags) {
  const std::string place = own_place(path);
  if (place == path) return path;
  // A read takes the user's own copy when there is one.
  if (!opens_to_write(flags)) return there(place) ? place : path;
  if ((flags & O_CREAT) && (flags & O_EXCL) && !there(place) && there(path)) {
    errno = EEXIST;
    return std::string();
  }
  // Only where the machine has the folder, as for root: a log of a folder no one made is not kept.
  struct stat st;
  if (::stat(path.substr(0, path.rfind('/')).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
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

}  // namespace winport
