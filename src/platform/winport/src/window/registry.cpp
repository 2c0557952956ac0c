// The session's window registry: one small file per window, named after the HWND, written atomically
// by the owner into its user's folder of the session (root's <session dir>/win, a user's win/u<uid>
// there) and read by the processes of the session that may see that user's windows.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "../core/proc.h"
#include "bus.h"
#include "wire.h"
#include "winport/fs.h"
#include "winport/process.h"
#include "winport/session.h"

namespace winport {
namespace wbus {
namespace {

std::string entry_name(uint64_t hwnd) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "h%016llx", static_cast<unsigned long long>(hwnd));
  return buf;
}

bool parse_entry(int fd, uint64_t hwnd, entry& e) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(max_entry_size())) return false;
  std::vector<char> buf(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return decode_entry(buf.data(), buf.size(), hwnd, st.st_uid, e);
}

bool load(const std::string& dir, uint64_t hwnd, entry& e) {
  if (dir.empty()) return false;
  // Not through a link, and not held by a FIFO.
  int fd = ::open((dir + "/" + entry_name(hwnd)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = parse_entry(fd, hwnd, e);
  ::close(fd);
  return ok;
}

// Removes what a dead process left in its user's folder `dir`: its entry, and its sockets when no
// process has its pid.
void drop_stale(const std::string& dir, const entry& e) {
  ::unlink((dir + "/" + entry_name(e.hwnd)).c_str());
  if (::access(("/proc/" + std::to_string(e.pid)).c_str(), F_OK) != 0) {
    ::unlink((dir + "/p" + std::to_string(e.pid) + ".sock").c_str());
    ::unlink((dir + "/p" + std::to_string(e.pid) + ".t" + std::to_string(e.tid) + ".sock").c_str());
  }
}

// Whether the runtime folder in use is root's, shared by every user, rather than this user's own.
bool shared_runtime() { return runtime_dir() == runtime_dir_of(root()); }

// A folder of `uid`'s windows that root made: a real folder of that user that no one else may
// write, in root's folder, where only root makes or renames names.
bool users_folder(const std::string& dir, uint32_t uid) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 022) == 0;
}

// Root's window folder of the session, `s<N>/win` (0755): root's windows and sockets, and a folder
// for each user root logged on to the session. Only root makes names there, so no listing of it
// reads a name another user made. Another user never makes it: without root's it is empty.
std::string roots_dir(uint32_t session) {
  std::string s = session_dir(session);
  if (s.empty()) return s;
  if (::geteuid() == 0 || !shared_runtime()) return runtime_subdir(s, "win", runtime_share::readable);
  s += "/win";
  return users_folder(s, 0) ? s : std::string();
}

// What one listing keeps: the start time of each owner met, once.
struct listing {
  uint32_t session;
  std::unordered_map<uint32_t, uint64_t> alive;  // pid -> start ticks
  std::vector<entry> out;
};

// Lists the live top-level windows of one user's folder (root's: also the users root made folders
// for, into `users`), sweeping what dead processes left.
void scan(const std::string& dir, listing& l, std::vector<uint32_t>* users) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* de = ::readdir(d)) {
    char* end = nullptr;
    if (de->d_name[0] == 'p') {
      // A socket (of the process or of one of its threads) whose process is gone (its windows may
      // have been swept already).
      unsigned long pid = std::strtoul(de->d_name + 1, &end, 10);
      if (pid && end && (std::strcmp(end, ".sock") == 0 || std::strncmp(end, ".t", 2) == 0) &&
          ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0)
        ::unlink((dir + "/" + de->d_name).c_str());
      continue;
    }
    if (de->d_name[0] == 'u' && users) {
      unsigned long uid = std::strtoul(de->d_name + 1, &end, 10);
      if (de->d_name[1] >= '0' && de->d_name[1] <= '9' && end && !*end && uid <= UINT32_MAX)
        users->push_back(static_cast<uint32_t>(uid));
      continue;
    }
    if (de->d_name[0] != 'h' || std::strlen(de->d_name) != 17) continue;
    uint64_t hwnd = std::strtoull(de->d_name + 1, &end, 16);
    if (!end || *end || hwnd_session(hwnd) != l.session) continue;
    entry e;
    if (!load(dir, hwnd, e)) continue;
    auto it = l.alive.find(e.pid);
    if (it == l.alive.end()) it = l.alive.emplace(e.pid, process_start_ticks(e.pid)).first;
    if (it->second != e.start_ticks) {
      drop_stale(dir, e);
      continue;
    }
    if (e.flags & kTopLevel) l.out.push_back(std::move(e));
  }
  ::closedir(d);
}

// The folder of the windows of the process that owns `hwnd`, found from its user.
std::string owner_dir(uint64_t hwnd) {
  uint32_t uid;
  return detail::process_uid(hwnd_pid(hwnd), uid) ? socket_dir(hwnd_session(hwnd), uid) : std::string();
}

}  // namespace

std::string win_dir(uint32_t session) {
  // Root's windows lie in root's folder of the session; any other user's in the folder root made
  // for it there when it logged the user on, else in the user's own folder of the session, where
  // only this user's processes find them.
  const uid_t me = ::geteuid();
  const std::string w = roots_dir(session);
  if (me == 0) return w;
  if (!w.empty()) {
    const std::string mine = w + "/u" + std::to_string(me);
    if (users_folder(mine, me)) return mine;
  }
  // ".win": session object files there never start with a dot.
  const std::string s = own_session_dir(session);
  return s.empty() ? s : runtime_subdir(s, ".win", runtime_share::owner_only);
}

std::string socket_dir(uint32_t session, uint32_t uid) {
  if (uid == ::geteuid()) return win_dir(session);
  const std::string w = roots_dir(session);
  if (w.empty() || uid == 0) return w;
  const std::string theirs = w + "/u" + std::to_string(uid);
  return users_folder(theirs, uid) ? theirs : std::string();
}

std::string socket_path(uint32_t session, uint32_t pid) {
  uint32_t uid;
  std::string d = detail::process_uid(pid, uid) ? socket_dir(session, uid) : std::string();
  return d.empty() ? d : d + "/p" + std::to_string(pid) + ".sock";
}

std::string thread_socket_path(uint32_t session, uint32_t pid, uint32_t tid) {
  uint32_t uid;
  std::string d = detail::process_uid(pid, uid) ? socket_dir(session, uid) : std::string();
  return d.empty() ? d : d + "/p" + std::to_string(pid) + ".t" + std::to_string(tid) + ".sock";
}

uint64_t process_start_ticks(uint32_t pid) {
  const std::optional<proc_stat> st = read_proc_stat(pid);
  return st && !st->ended() ? st->start : 0;
}

uint64_t self_start_ticks() { return process_start_ticks(static_cast<uint32_t>(::getpid())); }

bool write_entry(const entry& e) {
  std::string dir = win_dir(hwnd_session(e.hwnd));
  if (dir.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::string final_path = dir + "/" + entry_name(e.hwnd);
  std::string tmp = dir + "/." + entry_name(e.hwnd) + "." + std::to_string(current_tid());
  std::string out = encode_entry(e);
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  ::fchmod(fd, 0644);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += size_t(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string entry_path(uint64_t hwnd) {
  std::string dir = owner_dir(hwnd);
  return dir.empty() ? dir : dir + "/" + entry_name(hwnd);
}

void remove_entry(uint64_t hwnd) {
  std::string path = entry_path(hwnd);
  if (!path.empty()) ::unlink(path.c_str());
}

bool read_entry(uint64_t hwnd, entry& out) {
  uint32_t pid = hwnd_pid(hwnd);
  if (pid == 0) return false;
  std::string dir = owner_dir(hwnd);
  entry e;
  if (!load(dir, hwnd, e)) return false;
  if (process_start_ticks(pid) != e.start_ticks) {
    drop_stale(dir, e);
    return false;
  }
  out = std::move(e);
  return true;
}

std::vector<entry> list_top_level(uint32_t session) {
  listing l{session, {}, {}};
  const uint32_t me = ::geteuid();
  const std::string roots = roots_dir(session), own = win_dir(session);
  std::vector<uint32_t> users;
  if (!roots.empty()) scan(roots, l, &users);
  // Besides root's and its own, the caller sees the windows of the users root serves now: the
  // session's user and the console's, each in the folder root made for it; while no one is logged
  // on to the session, no other user's. No folder another user can write is listed, and a folder
  // a user left behind is not read, so another user's names, however many, cost only the lookups
  // of those who look at its windows while it is there.
  uint32_t holder = 0, console_uid = 0;
  if (!users.empty() && session_uid(session, holder)) {
    const bool console = console_user(console_uid) && console_uid != holder;
    for (uint32_t uid : users) {
      if (uid == me || uid == 0 || (uid != holder && !(console && uid == console_uid))) continue;
      const std::string theirs = roots + "/u" + std::to_string(uid);
      if (users_folder(theirs, uid)) scan(theirs, l, nullptr);
    }
  }
  if (!own.empty() && own != roots) scan(own, l, nullptr);
  std::sort(l.out.begin(), l.out.end(), [](const entry& a, const entry& b) {
    return a.created_ns != b.created_ns ? a.created_ns > b.created_ns : a.hwnd > b.hwnd;
  });
  return std::move(l.out);
}

}  // namespace wbus
}  // namespace winport
