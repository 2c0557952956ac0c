// Session table (one file per logged-on session in the runtime folder), tokens and launches as a
// session's user.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../fs/fs_internal.h"
#include "../process/process_internal.h"
#include "../sync/remote.h"
#include "winport/environment.h"
#include "winport/fs.h"
#include "winport/session.h"
#include "winport/object_access.h"
#include "winport/text.h"

namespace winport {
namespace {

constexpr DWORD kNoSession = 0xFFFFFFFF;

// The session table: root writes it, every user reads it. Root makes the folder (moving aside one
// another user made); others only use it when it is root's and no one else may write in it.
std::string sessions_dir() {
  if (::geteuid() == 0) return runtime_subdir(runtime_dir(), "sessions", runtime_share::readable);
  std::string d = runtime_dir() + "/sessions";
  struct stat st;
  if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return {};
  return d;
}

std::string session_file(DWORD id) {
  std::string d = sessions_dir();
  return d.empty() ? d : d + "/" + std::to_string(id);
}

std::string console_file() {
  std::string d = sessions_dir();
  return d.empty() ? d : d + "/console";
}

int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void log_refusal(const std::string& what) { std::fprintf(stderr, "winport: %s: access denied\n", what.c_str()); }

// Start time of a process in clock ticks since boot; 0 when gone or ended (a zombie's agent has
// logged off: its end has been signalled to whoever watches it).
unsigned long long start_ticks(DWORD pid) {
  const std::optional<proc_stat> st = read_proc_stat(pid);
  return st && !st->ended() ? st->start : 0;
}

constexpr size_t kMaxRegistration = 1 << 20;  // a session's environment is far smaller
constexpr size_t kHeaderRead = 4096;          // the header alone

struct registration {
  DWORD pid = 0;
  unsigned long long start = 0;
  uid_t uid = 0;
  bool has_uid = false;
  std::vector<std::string> env;
};

// Reads a file of the session table whole (or its first `limit` bytes): a regular file of root
// (or of `owner`) that no one else may write; false for anything else. Non-blocking: a FIFO never
// holds the reader.
bool read_table_file(const std::string& path, std::string& data, size_t limit, uid_t owner = 0) {
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != owner) ||
      (st.st_mode & 022) != 0) {
    ::close(fd);
    return false;
  }
  char buf[4096];
  ssize_t n;
  while (data.size() < limit && (n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return true;
}

// Reads a registration root wrote: its agent and the user root named (readable by every user),
// and with `with_env` the session's environment (a file beside it that only root and that user
// may read).
bool read_registration(const std::string& path, registration& r, bool with_env) {
  std::string data;
  if (!read_table_file(path, data, kHeaderRead)) return false;
  size_t header_end = data.find("\n\n");
  if (header_end == std::string::npos) return false;
  std::istringstream head(data.substr(0, header_end));
  std::string line;
  while (std::getline(head, line)) {
    if (line.compare(0, 4, "pid=") == 0) r.pid = static_cast<DWORD>(std::strtoul(line.c_str() + 4, nullptr, 10));
    if (line.compare(0, 6, "start=") == 0) r.start = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.compare(0, 4, "uid=") == 0) {
      r.uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
      r.has_uid = true;
    }
  }
  if (with_env && r.pid != 0 && r.has_uid) {
    std::string block;
    if (!read_table_file(path + ".env", block, kMaxRegistration, r.uid)) return false;
    size_t i = 0;
    while (i < block.size()) {
      size_t j = block.find('\0', i);
      if (j == std::string::npos) j = block.size();
      if (j > i) r.env.push_back(block.substr(i, j - i));
      i = j + 1;
    }
  }
  return r.pid != 0 && r.has_uid;
}

// The agent still runs: the same process (pid and start time), as root or as the session's user
// (an agent may give up root's rights once it has registered, as a logon shell does).
bool registration_alive(const registration& r) {
  uid_t owner;
  return r.start != 0 && start_ticks(r.pid) == r.start && process_owner(static_cast<pid_t>(r.pid), owner) &&
         (owner == r.uid || owner == 0);
}

bool live_registration(DWORD session, registration& r, bool with_env) {
  return read_registration(session_file(session), r, with_env) && registration_alive(r);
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
  return env_block();
}

bool has_var(const std::vector<std::string>& env, const std::string& entry) {
  std::string name = entry.substr(0, entry.find('='));
  for (auto& e : env)
    if (e.compare(0, name.size() + 1, name + "=") == 0) return true;
  return false;
}

void drop_var(std::vector<std::string>& env, const std::string& name) {
  for (auto it = env.begin(); it != env.end();)
    it = it->compare(0, name.size() + 1, name + "=") == 0 ? env.erase(it) : it + 1;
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
  if (pid == static_cast<DWORD>(::getpid())) {
    DWORD s = current_session_id();
    ok = s != kNoSession;
    return s;
  }
  if (pid == 0) return 0;
  std::string r = process_root(pid);
  if (r.empty() || r != root()) {
    SetLastError(r.empty() ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    ok = false;
    return 0;
  }
  std::string v;
  DWORD s = 1;
  if (process_env(pid, "WINPORT_SESSION", v) && !v.empty()) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v.c_str(), &end, 10);
    if (end && *end == 0) s = static_cast<DWORD>(n);
  }
  // A user's process is in a session only when root's table gives that session to its user.
  uid_t owner;
  if (!process_owner(static_cast<pid_t>(pid), owner) || !session_admits(s, owner)) {
    SetLastError(ERROR_ACCESS_DENIED);
    ok = false;
    return 0;
  }
  return s;
}


// Writes a new file of root's table with `mode`, handed to `owner`.
bool write_new_file(const std::string& path, const std::string& data, mode_t mode, uid_t owner) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  bool written = ::fchmod(fd, mode) == 0 && (owner == 0 || ::fchown(fd, owner, static_cast<gid_t>(-1)) == 0) &&
                 ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    SetLastError(ERROR_WRITE_FAULT);
  }
  return written;
}

// The session root's agent marked as the console, whether or not its agent still runs.
DWORD console_session_marked() {
  std::string data;
  if (!read_table_file(console_file(), data, 64)) return kNoSession;
  char* end = nullptr;
  unsigned long id = std::strtoul(data.c_str(), &end, 10);
  return end != data.c_str() && (*end == 0 || *end == '\n') && id > 0 && id < kNoSession ? static_cast<DWORD>(id)
                                                                                          : kNoSession;
}

void mark_console(DWORD session) {
  std::string path = console_file();
  std::string tmp = path + "." + std::to_string(::getpid()) + ".new";
  if (write_new_file(tmp, std::to_string(session) + "\n", 0644, 0) && ::rename(tmp.c_str(), path.c_str()) != 0)
    ::unlink(tmp.c_str());
}

}  // namespace

bool session_register(DWORD session, uint32_t uid, bool console) {
  if (::geteuid() != 0) {
    log_refusal("session " + std::to_string(session) + " registered by uid " + std::to_string(::geteuid()) +
                ", not root");
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (session == 0 || session == kNoSession) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string path = session_file(session);
  if (path.empty()) return false;  // the last error tells why
  // The user's folders are there, and its own, before anyone finds the session logged on.
  const std::string logon = logon_of(static_cast<DWORD>(::getpid()));
  std::string runtime;
  if (!make_user_folders(session, uid, group_of(uid)) || !make_logon_runtime(uid, group_of(uid), logon, runtime)) {
    log_refusal("the folders of uid " + std::to_string(uid) + " in session " + std::to_string(session));
    return false;
  }
  // The user's programs reach root's machine-wide objects through the object server.
  if (!detail::ensure_object_server())
    std::fprintf(stderr, "winport: no object server answers at %s; the user's programs reach no machine-wide object\n",
                 detail::objd_socket_path().c_str());
  std::ostringstream out;
  out << "pid=" << ::getpid() << "\nstart=" << start_ticks(static_cast<DWORD>(::getpid())) << "\nuid=" << uid
      << "\n\n";
  // Every program started in the session through its token carries its logon, so that a logoff
  // finds them, and the logon's runtime folder, never the agent's own: without one, a library
  // makes its runtime files in a folder of its own choosing, which can outlive the user.
  std::vector<std::string> vars = current_environment();
  set_var(vars, "WINPORT_LOGON", logon);
  // The user's own profile, Temp included, as a logon sets them, never the agent's.
  for (const auto& v : profile_variables(uid)) set_var(vars, v.first, v.second);
  if (runtime.empty())
    drop_var(vars, "XDG_RUNTIME_DIR");
  else
    set_var(vars, "XDG_RUNTIME_DIR", runtime);
  std::string env;
  for (auto& e : vars) {
    env += e;
    env += '\0';
  }
  std::string tmp = path + "." + std::to_string(::getpid()) + ".new";
  if (!write_new_file(tmp, env, 0600, uid)) return false;
  // A live agent's environment is never replaced: its session is checked below, under its name.
  std::string env_tmp = tmp + ".env";
  if (::rename(tmp.c_str(), env_tmp.c_str()) != 0 || !write_new_file(tmp, out.str(), 0644, 0)) {
    ::unlink(env_tmp.c_str());
    ::unlink(tmp.c_str());
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The environment goes in first: a reader that finds the registration finds it too.
    registration old;
    if (live_registration(session, old, false)) {
      ::unlink(tmp.c_str());
      ::unlink(env_tmp.c_str());
      SetLastError(ERROR_ALREADY_EXISTS);
      return false;
    }
    ::unlink(path.c_str());  // a dead agent's registration
    if (::rename(env_tmp.c_str(), (path + ".env").c_str()) != 0) break;
    // Marked first: whoever finds the session logged on finds it the console too.
    if (console) mark_console(session);
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return true;
    }
    if (errno != EEXIST) break;
    // Another agent was quicker: its environment went in with ours, so take ours back out.
    env_tmp.clear();
  }
  ::unlink(tmp.c_str());
  if (!env_tmp.empty()) ::unlink(env_tmp.c_str());
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

void session_unregister(DWORD session) {
  if (::geteuid() != 0) return;  // the registration ends with its agent
  std::string path = session_file(session);
  registration r;
  if (path.empty() || !read_registration(path, r, false) || r.pid != static_cast<DWORD>(::getpid())) return;
  if (console_session_marked() == session) ::unlink(console_file().c_str());
  ::unlink(path.c_str());
  ::unlink((path + ".env").c_str());
}

std::string logon_of(DWORD agent_pid) {
  const unsigned long long start = start_ticks(agent_pid);
  return start ? std::to_string(agent_pid) + "." + std::to_string(start) : std::string();
}

namespace {

// A process of `uid` on this machine root whose start environment carries `session` and `logon`,
// held by a pidfd taken before it was looked at; -1 otherwise (or once it has ended).
int logon_program(DWORD pid, DWORD session, uid_t uid, const std::string& logon) {
  // Another user's process costs a look at its owner alone.
  uid_t owner;
  if (!process_owner(static_cast<pid_t>(pid), owner) || owner != uid) return -1;
  const int fd = pidfd_of(static_cast<pid_t>(pid));
  if (fd < 0) return -1;
  std::string env, value, in_session, in_root;
  bool ours = process_owner(static_cast<pid_t>(pid), owner) && owner == uid &&
              read_proc_file("/proc/" + std::to_string(pid) + "/environ", env) &&
              env_block_var(env, "WINPORT_LOGON", value) && value == logon &&
              env_block_var(env, "WINPORT_SESSION", in_session) && in_session == std::to_string(session) &&
              env_block_var(env, "WINPORT_ROOT", in_root);
  while (ours && in_root.size() > 1 && in_root.back() == '/') in_root.pop_back();
  // Still running after it was read: what was read was this process's, not a later one's of its pid.
  pollfd p{fd, POLLIN, 0};
  if (!ours || in_root != root() || ::poll(&p, 1, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Signals each process and waits for them all to end, at most `ms`; how many ended. Closes them.
size_t signal_and_wait(std::vector<int>& held, int sig, int ms) {
  for (int fd : held) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<pollfd> fds;
  for (int fd : held) fds.push_back({fd, POLLIN, 0});
  size_t ended = 0;
  for (;;) {
    ended = 0;
    for (auto& p : fds) {
      p.revents = 0;
      ended += ::poll(&p, 1, 0) == 1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (ended == fds.size() || left.count() <= 0) break;
    // Any of them ending wakes the wait; the count is taken again.
    std::vector<pollfd> running;
    for (auto& p : fds)
      if (!p.revents) running.push_back({p.fd, POLLIN, 0});
    ::poll(running.data(), running.size(), static_cast<int>(left.count()));
  }
  for (int fd : held) ::close(fd);
  held.clear();
  return ended;
}

}  // namespace

size_t end_logon_programs(DWORD session, uint32_t uid, const std::string& logon) {
  if (::geteuid() != 0 || logon.empty()) return 0;
  constexpr int kGraceMs = 2000, kRounds = 8;
  size_t ended = 0;
  // Asked to end first, then killed; looked for again, as one may have started another meanwhile.
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> held;
    DIR* d = ::opendir("/proc");
    if (!d) break;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(e->d_name, &end, 10);
      if (!end || *end || pid == 0 || pid == static_cast<unsigned long>(::getpid())) continue;
      const int fd = logon_program(static_cast<DWORD>(pid), session, uid, logon);
      if (fd >= 0) held.push_back(fd);
    }
    ::closedir(d);
    if (held.empty()) break;
    ended += signal_and_wait(held, round == 0 ? SIGTERM : SIGKILL, round == 0 ? kGraceMs : kGraceMs / 2);
  }
  return ended;
}

bool session_lookup(DWORD session, session_info& out) {
  registration r;
  if (!live_registration(session, r, true)) return false;
  out.id = session;
  out.uid = r.uid;
  out.gid = group_of(r.uid);
  out.user = name_of(r.uid);
  out.env = r.env;
  out.agent_pid = r.pid;
  return true;
}

bool session_agent(DWORD session, uint32_t& uid, DWORD& pid) {
  registration r;
  if (!live_registration(session, r, false)) return false;
  uid = r.uid;
  pid = r.pid;
  return true;
}

bool session_uid(DWORD session, uint32_t& uid) {
  DWORD pid;
  return session_agent(session, uid, pid);
}

int session_table_watch() {
  const std::string d = sessions_dir();
  if (d.empty()) return -1;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Names made, renamed or removed: registrations, logoffs and console marks. Not attributes or
  // contents, which a session's user may change in its own environment file.
  const uint32_t changes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_ONLYDIR | IN_DONT_FOLLOW;
  if (fd >= 0 && ::inotify_add_watch(fd, d.c_str(), changes) >= 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

DWORD console_session() {
  DWORD id = console_session_marked();
  uint32_t uid;
  return id != kNoSession && session_uid(id, uid) ? id : kNoSession;
}

bool console_user(uint32_t& uid) {
  DWORD id = console_session_marked();
  return id != kNoSession && session_uid(id, uid);
}

console_follower::console_follower() {
  table_ = session_table_watch();
  poll_ = table_ >= 0 ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = table_;
  if (poll_ >= 0 && ::epoll_ctl(poll_, EPOLL_CTL_ADD, table_, &ev) == 0) return;
  if (poll_ >= 0) ::close(poll_);
  if (table_ >= 0) ::close(table_);
  poll_ = table_ = -1;
}

console_follower::~console_follower() {
  for (int fd : {agent_, table_, poll_})
    if (fd >= 0) ::close(fd);
}

bool console_follower::current(uint32_t& uid) {
  if (poll_ < 0) return false;
  alignas(inotify_event) char buf[4096];
  bool table_gone = false;
  for (ssize_t n; (n = ::read(table_, buf, sizeof buf)) > 0;)
    for (ssize_t i = 0; i < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
      table_gone = table_gone || (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
      i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  if (table_gone) {
    // The folder was replaced (a runtime folder made anew): watch the one there now.
    const int again = session_table_watch();
    if (again >= 0) {
      ::epoll_ctl(poll_, EPOLL_CTL_DEL, table_, nullptr);
      ::close(table_);
      table_ = again;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = table_;
      ::epoll_ctl(poll_, EPOLL_CTL_ADD, table_, &ev);
    }
  }
  if (agent_ >= 0) {
    ::epoll_ctl(poll_, EPOLL_CTL_DEL, agent_, nullptr);
    ::close(agent_);
    agent_ = -1;
  }
  const DWORD id = console_session_marked();
  registration r;
  if (id == kNoSession || !read_registration(session_file(id), r, false)) return false;
  // The agent is held before it is found alive, so that its end, however soon, wakes fd().
  agent_ = pidfd_of(static_cast<pid_t>(r.pid));
  if (agent_ < 0 || !registration_alive(r)) {
    if (agent_ >= 0) ::close(agent_);
    agent_ = -1;
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = agent_;
  ::epoll_ctl(poll_, EPOLL_CTL_ADD, agent_, &ev);
  uid = r.uid;
  return true;
}

standing standing_check::of(uint32_t uid) {
  uint32_t at_console = 0;
  if (uid == 0) return standing::root;
  return console(at_console) && at_console == uid ? standing::console : standing::other;
}

bool standing_check::console(uint32_t& uid) {
  std::lock_guard<std::mutex> hold(lock_);
  if (follower_.fd() < 0) return console_user(uid);
  // The table or the console's agent changed since the last read (or there was none): read it now.
  pollfd changed{follower_.fd(), POLLIN, 0};
  if (!read_ || ::poll(&changed, 1, 0) > 0) {
    any_ = follower_.current(uid_);
    read_ = true;
  }
  uid = uid_;
  return any_;
}

bool session_admits(DWORD session, uint32_t uid) {
  uint32_t holder;
  return uid == 0 || !session_uid(session, holder) || holder == uid;
}

DWORD admitted_session(DWORD session) {
  uid_t me = ::geteuid();
  if (session_admits(session, me)) return session;
  static std::atomic<DWORD> told{kNoSession};
  if (told.exchange(session) != session)
    log_refusal("session " + std::to_string(session) + " belongs to another user than uid " + std::to_string(me));
  SetLastError(ERROR_ACCESS_DENIED);
  return kNoSession;
}

uint32_t session_user(DWORD session) {
  uint32_t uid;
  return session_uid(session, uid) ? uid : static_cast<uint32_t>(::geteuid());
}

}  // namespace winport

using namespace winport;

extern "C" DWORD WTSGetActiveConsoleSessionId(void) { return console_session(); }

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
    log_refusal("token of session " + std::to_string(session) + " asked by uid " + std::to_string(::geteuid()));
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
constexpr DWORD kSidLength = 8 + 2 * sizeof(DWORD);

// TokenUser: the TOKEN_USER block, its SID right after it.
BOOL put_user(LPVOID info, DWORD size, PDWORD needed, uid_t uid) {
  const DWORD total = static_cast<DWORD>(sizeof(TOKEN_USER)) + kSidLength;
  if (needed) *needed = total;
  if (!info || size < total) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(info);
  auto* sid = reinterpret_cast<BYTE*>(info) + sizeof(TOKEN_USER);
  const DWORD sub[2] = {1, static_cast<DWORD>(uid)};
  const BYTE head[8] = {1, 2, 0, 0, 0, 0, 0, 22};
  std::memcpy(sid, head, sizeof head);
  std::memcpy(sid + sizeof head, sub, sizeof sub);
  user->User.Sid = sid;
  user->User.Attributes = 0;
  return TRUE;
}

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
    case TokenUser:
      return put_user(info, size, needed, t->uid);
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

extern "C" BOOL IsValidSid(PSID sid) {
  auto* p = static_cast<const BYTE*>(sid);
  return p && p[0] == 1 && p[1] <= 15;
}

extern "C" DWORD GetLengthSid(PSID sid) {
  return IsValidSid(sid) ? 8u + 4u * static_cast<const BYTE*>(sid)[1] : 0u;
}

extern "C" BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return GetLengthSid(a) == GetLengthSid(b) && std::memcmp(a, b, GetLengthSid(a)) == 0;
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
