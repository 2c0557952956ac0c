// Where a user keeps what it writes at a place of the machine's: its own copy in its profile.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

std::string make_own_place(const std::string& path) {
  const std::string place = own_place(path);
  if (place == path) return place;
  // The profile is made by root at the user's logon; the folders below it are the user's own.
  const std::string profile = root() + "/Users/" + user_name();
  struct stat st;
  if (::stat(profile.c_str(), &st) != 0) return std::string();
  if (st.st_uid != ::geteuid() || !S_ISDIR(st.st_mode)) {
    errno = EACCES;
    return std::string();
  }
  const size_t end = place.rfind('/');
  for (size_t at = profile.size(); at < end;) {
    size_t next = place.find('/', at + 1);
    if (next == std::string::npos || next > end) next = end;
    const std::string folder = place.substr(0, next);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    at = next;
  }
  return place;
}

}  // namespace winport
