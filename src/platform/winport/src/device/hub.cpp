#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <set>

#include "device_internal.h"
#include "hub_entry.h"
#include "../fs/fs_internal.h"
#include "winport/fs.h"

namespace winport {

const GUID& usb_device_interface_guid() {
  static const GUID g = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
  return g;
}

const GUID& hid_interface_guid() {
  static const GUID g = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
  return g;
}

std::string hub_dir() {
  // The machine's devices lie where only root writes. A user working on a machine root of its own
  // (its runtime folder is its own) has no machine's devices: every device there is its own.
  const std::string& rt = runtime_dir();
  if (::geteuid() != 0 && rt != runtime_dir_of(root())) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return {};
  }
  return runtime_subdir(rt, "devhub", runtime_share::readable);
}

namespace {

// The caller's own hub folder, where its entries and its keys' folders go: root's is the
// machine's; a user's lies in its own runtime folder, which no other user can enter. Made when
// missing only if `make`.
std::string own_hub(bool make) {
  if (::geteuid() != 0) return own_runtime_subdir("devhub", make);
  struct stat st;
  return make || ::lstat(runtime_dir().c_str(), &st) == 0 ? hub_dir() : std::string();
}

// A folder the caller lists and the one user whose entries it takes from it.
struct listed_folder {
  std::string path;
  uid_t owner;
};

// The folders the caller lists, in order: the machine's (root's entries) and, for a user other
// than root, its own. No folder another user can write is among them.
std::vector<listed_folder> listed_folders() {
  const DWORD error = GetLastError();  // a place passed over on the way is not the caller's error
  std::vector<listed_folder> out;
  std::string machine = hub_dir();
  if (!machine.empty()) out.push_back({std::move(machine), 0});
  if (::geteuid() != 0) {
    std::string own = own_hub(true);
    if (!own.empty()) out.push_back({std::move(own), ::geteuid()});
  }
  SetLastError(error);
  return out;
}

constexpr size_t kMaxEntryBytes = 16 * 1024;
// How long a connect or a send to a key's server may wait.
constexpr time_t kKeySendSeconds = 5;

std::string hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

// Serial texts become part of paths and entry names: keep them to a safe character set.
bool safe_text(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

bool has_newline(const hub_entry& e) {
  for (const std::string* s : {&e.id, &e.serial, &e.usb_path, &e.hid_path, &e.usb_instance, &e.hid_instance,
                               &e.description, &e.friendly_name, &e.driver_key, &e.endpoint})
    if (s->find('\n') != std::string::npos) return true;
  return false;
}

// An entry file's text, read without following links or waiting on a FIFO; a file of anyone but
// `owner`, the user whose entries its folder holds, is not read.
bool read_entry_file(const std::string& path, std::string& text, uid_t owner) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxEntryBytes) &&
            st.st_uid == owner;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, &text[got], text.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string hub_key_dir(const std::string& id) {
  if (!safe_text(id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  std::string hub = own_hub(true);
  return hub.empty() ? hub : runtime_subdir(hub, id + ".key", runtime_share::owner_only);
}

std::string own_hub_dir() { return own_hub(true); }

namespace {

// The key's own folder, held for its owner: no one else may write in it or reach into it, except
// that root's may carry an access ACL giving the console user search alone (its group bits show
// the ACL's mask, --x). Another user's must be owner-only.
bool folder_held(const struct stat& st, uid_t owner) {
  const mode_t rest = st.st_mode & 077;
  return S_ISDIR(st.st_mode) && st.st_uid == owner && (rest == 0 || (owner == 0 && rest == S_IXGRP));
}

// The listed folder that holds an entry's file: the first of the caller's folders where a file of
// that name is the folder's user's. False for an entry that is in none.
bool folder_of_entry(const hub_entry& e, listed_folder& where) {
  if (!safe_text(e.id) || e.name.empty() || e.name[0] == '.' || e.name.find('/') != std::string::npos) return false;
  std::string text;
  for (auto& f : listed_folders())
    if (read_entry_file(f.path + "/" + e.name, text, f.owner)) {
      where = std::move(f);
      return true;
    }
  return false;
}

// For a listed entry: the socket `name` in the key's own folder beside the entry, with the folder
// and the socket belonging to the user who published the entry (`owner`). `socket` is its path.
bool key_socket_of(const hub_entry& e, const std::string& name, uid_t& owner, std::string& socket) {
  listed_folder where;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      !folder_of_entry(e, where))
    return false;
  owner = where.owner;
  struct stat dir, sock;
  std::string folder = where.path + "/" + e.id + ".key";
  if (::lstat(folder.c_str(), &dir) != 0 || !folder_held(dir, owner)) return false;
  socket = folder + "/" + name;
  return ::lstat(socket.c_str(), &sock) == 0 && S_ISSOCK(sock.st_mode) && sock.st_uid == owner;
}

}  // namespace

std::string hub_endpoint_socket(const hub_entry& e) {
  listed_folder where;
  if (!folder_of_entry(e, where)) return {};
  const std::string prefix = "sock:" + where.path + "/" + e.id + ".key/";
  return e.endpoint.compare(0, prefix.size(), prefix) == 0 ? e.endpoint.substr(prefix.size()) : std::string();
}

int hub_key_connect_within(const hub_entry& e, const std::string& name, int type, int ms) {
  uid_t owner = 0;
  std::string path;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (!key_socket_of(e, name, owner, path) || path.size() >= sizeof a.sun_path) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  if (ms <= 0) {
    SetLastError(ERROR_TIMEOUT);
    return -1;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  // A server that never takes the connection (its backlog full) or never reads what the device's
  // caller sends fails the call after the bound, as a device that does not answer.
  const timeval bound{ms / 1000, (ms % 1000) * 1000};
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    SetLastError(errno == EACCES || errno == EPERM                                   ? ERROR_ACCESS_DENIED
                 : errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS ? ERROR_TIMEOUT
                                                                                   : ERROR_DEVICE_NOT_CONNECTED);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Each send to the report channel waits the bound; the key's operations take their time on its
  // side.
  const timeval sends{type == SOCK_SEQPACKET ? kKeySendSeconds : 0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sends, sizeof sends);
  // The listening end is asked on the connection itself: a socket put in its place by another
  // user is not believed.
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || cr.uid != owner) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return fd;
}

int hub_key_connect(const hub_entry& e, const std::string& name, int type) {
  return hub_key_connect_within(e, name, type, int(kKeySendSeconds) * 1000);
}

std::string usb_interface_path(uint16_t vid, uint16_t pid, const std::string& serial) {
  return "\\\\?\\usb#vid_" + hex4(vid) + "&pid_" + hex4(pid) + "#" + serial + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

std::string hid_interface_path(uint16_t vid, uint16_t pid, const std::string& serial) {
  // Windows gives a HID interface an instance of 8 hex digits; it is derived from the serial so
  // that the path is the same at every insertion.
  uint32_t h = 2166136261u;
  for (unsigned char c : serial) h = (h ^ c) * 16777619u;
  char inst[16];
  std::snprintf(inst, sizeof inst, "%08x", h);
  return "\\\\?\\hid#vid_" + hex4(vid) + "&pid_" + hex4(pid) + "#" + inst + "&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

bool hub_publish(hub_entry& e) {
  if (!safe_text(e.id) || has_newline(e)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string dir = own_hub(true);
  if (dir.empty()) return false;
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char seq[32];
  std::snprintf(seq, sizeof seq, "%020llu", static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + ts.tv_nsec);
  e.name = std::string(seq) + "-" + e.id + ".dev";
  std::string tmp = dir + "/.tmp-" + e.name, final_path = dir + "/" + e.name;
  std::string text = hub_entry_text(e);
  // A new file of our own: never through a name another user prepared.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    if (fd >= 0) ::unlink(tmp.c_str());
    SetLastError(ERROR_WRITE_FAULT);
    return false;
  }
  return true;
}

bool hub_withdraw(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Nothing is made here when the runtime folder has gone: a key server that outlived its machine
  // root leaves nothing behind.
  std::string dir = own_hub(false);
  if (dir.empty() || ::unlink((dir + "/" + name).c_str()) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  return true;
}

namespace {

// The names an entry gives its device (its id, serial, interface paths and instance ids), in lower
// case: paths are matched without regard to case.
std::vector<std::string> device_names(const hub_entry& e) {
  std::vector<std::string> out;
  for (const std::string* s : {&e.id, &e.serial, &e.usb_path, &e.hid_path, &e.usb_instance, &e.hid_instance}) {
    if (s->empty()) continue;
    std::string n = *s;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

std::vector<hub_entry> hub_list() {
  // A device is its owner's: the caller lists root's entries and the hidraw devices, and a user
  // other than root its own entries too, each from a folder only its user writes.
  std::vector<hub_entry> out;
  std::vector<uid_t> owners;
  for (const auto& dir : listed_folders()) {
    struct dirent** names = nullptr;
    const int n = ::scandir(dir.path.c_str(), &names, nullptr, alphasort);
    for (int i = 0; i < n; ++i) {
      std::string name = names[i]->d_name;
      std::free(names[i]);
      if (name.empty() || name[0] == '.' || name.size() < 5 || name.compare(name.size() - 4, 4, ".dev") != 0) continue;
      std::string text;
      if (!read_entry_file(dir.path + "/" + name, text, dir.owner)) continue;  // withdrawn while listing
      hub_entry e;
      if (!hub_parse_entry(text, e)) continue;
      e.name = name;
      out.push_back(std::move(e));
      owners.push_back(dir.owner);
    }
    std::free(names);
  }
  auto real = hidraw_list();
  // Devices are named once: what root's entries and the machine's own devices name is theirs, and
  // the caller's own entry that names any of it (a copy of root's entry, or a server of its own
  // under root's key's path) is left out, wherever it sorts.
  std::set<std::string> claimed;
  for (size_t i = 0; i < out.size(); ++i)
    if (owners[i] == 0)
      for (auto& name : device_names(out[i])) claimed.insert(std::move(name));
  for (const auto& e : real)
    for (auto& name : device_names(e)) claimed.insert(std::move(name));
  // The machine's devices (root's entries, then the hidraw ones) come before the caller's own: a
  // caller that takes the first device of a model finds the machine's key, wherever its own
  // device sorts.
  std::vector<hub_entry> others;
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (owners[i] == 0) {
      if (kept != i) out[kept] = std::move(out[i]);
      ++kept;
      continue;
    }
    bool taken = false;
    for (const auto& name : device_names(out[i])) taken = taken || claimed.count(name) != 0;
    if (!taken) others.push_back(std::move(out[i]));
  }
  out.resize(kept);
  out.insert(out.end(), std::make_move_iterator(real.begin()), std::make_move_iterator(real.end()));
  out.insert(out.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  return out;
}

namespace {

// A change time's stamp, and whether it lies further from the clock than the file system's
// timestamp granularity: file systems stamp changes with the clock as of the last tick (10 ms at
// most) or, on coarse ones (whole milliseconds or seconds), coarser still, so a later change
// cannot share a stamp that far behind the clock, nor one that far ahead of it (the clock was set
// back).
hub_mark::stamp stamp_of(const struct stat& st, bool& settled) {
  hub_mark::stamp s{int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec)};
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t margin = s.nsec % 1000000 == 0 ? int64_t(3) * 1000000000 : int64_t(100) * 1000000;
  const int64_t distance = (int64_t(now.tv_sec) - s.sec) * 1000000000 + (int64_t(now.tv_nsec) - s.nsec);
  settled = distance > margin || distance < -margin;
  return s;
}

}  // namespace

hub_mark hub_change_mark() {
  hub_mark m;
  struct stat st;
  const auto folders = listed_folders();
  if (folders.empty()) return m;
  m.settled = true;
  for (const auto& f : folders) {
    if (::lstat(f.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return hub_mark{};
    hub_mark::folder& at = f.owner == 0 ? m.machine : m.own;
    bool settled = false;
    at.dev = uint64_t(st.st_dev), at.ino = uint64_t(st.st_ino);
    at.change = stamp_of(st, settled);
    m.settled = m.settled && settled;
  }
  if (hidraw_counts()) {
    bool settled = false;
    if (::lstat("/dev", &st) != 0) return hub_mark{};
    m.nodes = stamp_of(st, settled);
    m.settled = m.settled && settled;
  }
  m.known = true;
  return m;
}

std::vector<std::string> hub_folders() {
  std::vector<std::string> out;
  for (auto& f : listed_folders()) out.push_back(std::move(f.path));
  return out;
}

}  // namespace winport
