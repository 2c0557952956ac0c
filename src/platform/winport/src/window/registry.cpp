// The session's window registry: one small file per window in <session dir>/win, named after the
// HWND, written atomically by the owner and read by every process of the session.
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
  // Not through a link, and not held by a FIFO another user put in the shared folder.
  int fd = ::open((dir + "/" + entry_name(hwnd)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = parse_entry(fd, hwnd, e);
  ::close(fd);
  return ok;
}

// Removes what a dead process left: its entry, and its sockets when no process has its pid.
void drop_stale(const std::string& dir, const entry& e) {
  ::unlink((dir + "/" + entry_name(e.hwnd)).c_str());
  if (::access(("/proc/" + std::to_string(e.pid)).c_str(), F_OK) != 0) {
    std::string sockets = socket_dir(hwnd_session(e.hwnd), e.uid);
    if (sockets.empty()) return;
    ::unlink((sockets + "/p" + std::to_string(e.pid) + ".sock").c_str());
    ::unlink((sockets + "/p" + std::to_string(e.pid) + ".t" + std::to_string(e.tid) + ".sock").c_str());
  }
}

bool own_fallback(const std::string& dir) { return dir.size() >= 5 && dir.compare(dir.size() - 5, 5, "/.win") == 0; }


}  // namespace

std::string win_dir(uint32_t session) {
  // Shared by every user of the session, like /tmp; each file's own mode decides the rest. A
  // folder another user made could lose or replace what we put there: it is not used. Root moves
  // it aside; any other user keeps its windows in its own folder of the session instead, also when
  // its socket folder there ("u<uid>") is not its own.
  std::string s = session_dir(session);
  std::string w = s.empty() ? s : runtime_subdir(s, "win", runtime_share::all_users);
  const uid_t me = ::geteuid();
  if (me == 0) return w;
  if (!w.empty() && !runtime_subdir(w, "u" + std::to_string(me), runtime_share::readable).empty()) return w;
  // ".win": session object files there never start with a dot.
  s = own_session_dir(session);
  return s.empty() ? s : runtime_subdir(s, ".win", runtime_share::owner_only);
}

std::string socket_dir(uint32_t session, uint32_t uid) {
  // Root's sockets lie in the shared folder (root removes whatever another user puts at its
  // names); every other user's in a folder of its own there, where no one else can make names.
  std::string w = win_dir(session);
  if (w.empty() || own_fallback(w) || uid == 0) return w;
  return w + "/u" + std::to_string(uid);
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
  std::string dir = win_dir(hwnd_session(hwnd));
  return dir.empty() ? dir : dir + "/" + entry_name(hwnd);
}

void remove_entry(uint64_t hwnd) {
  std::string path = entry_path(hwnd);
  if (!path.empty()) ::unlink(path.c_str());
}

bool read_entry(uint64_t hwnd, entry& out) {
  uint32_t pid = hwnd_pid(hwnd);
  if (pid == 0) return false;
  std::string dir = win_dir(hwnd_session(hwnd));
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
  std::vector<entry> out;
  std::string dir = win_dir(session);
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (!d) return out;
  std::unordered_map<uint32_t, uint64_t> alive;  // pid -> start ticks, once per scan
  while (struct dirent* de = ::readdir(d)) {
    if (de->d_name[0] == 'p') {
      // A socket (of the process or of one of its threads) whose process is gone (its windows may
      // have been swept already).
      char* end = nullptr;
      unsigned long pid = std::strtoul(de->d_name + 1, &end, 10);
      if (pid && end && (std::strcmp(end, ".sock") == 0 || std::strncmp(end, ".t", 2) == 0) &&
          ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0)
        ::unlink((dir + "/" + de->d_name).c_str());
      continue;
    }
    if (de->d_name[0] != 'h' || std::strlen(de->d_name) != 17) continue;
    char* end = nullptr;
    uint64_t hwnd = std::strtoull(de->d_name + 1, &end, 16);
    if (!end || *end || hwnd_session(hwnd) != session) continue;
    entry e;
    if (!load(dir, hwnd, e)) continue;
    auto it = alive.find(e.pid);
    if (it == alive.end()) it = alive.emplace(e.pid, process_start_ticks(e.pid)).first;
    if (it->second != e.start_ticks) {
      drop_stale(dir, e);
      continue;
    }
    if (e.flags & kTopLevel) out.push_back(std::move(e));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) {
    return a.created_ns != b.created_ns ? a.created_ns > b.created_ns : a.hwnd > b.hwnd;
  });
  return out;
}

}  // namespace wbus
}  // namespace winport
