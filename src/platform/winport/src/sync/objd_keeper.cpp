// The object server's keeper: one root process per machine root that holds the runtime folder's
// server lock, starts the serving process and starts it again whenever it ends other than by a
// stop. It keeps what must outlive a serving process: the mappings root shares with a user (their
// memory, grant, name and holders) and the files of the objects made at start. It needs nothing
// another user can take from it: a serving process it cannot start (no process number left, say)
// is tried again, paced, for as long as the keeper runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "objd_server.h"
#include "winport/fs.h"
#include "winport/object_server.h"

namespace winport {
namespace detail {
namespace {

// The keeper's lock: a write lock on the first byte of `objects.lk`, of the process.
struct flock keepers_lock() {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 1;
  return l;
}

bool take_keepers_lock(int fd) {
  struct flock l = keepers_lock();
  return ::fcntl(fd, F_SETLK, &l) == 0;
}

// The serving process: dies with its keeper; serves until its runtime folder goes (exit code 0).
pid_t start_serving(int keeper_lock, int notes_in, int notes_out, int signals) {
  const pid_t keeper = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != keeper) ::_exit(1);
  for (int fd : {keeper_lock, notes_in, signals}) ::close(fd);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
  for (auto& [name, fd] : g_pinned) ::close(fd);  // the keeper's; this process holds its own
  g_pinned.clear();
  ::_exit(serve(notes_out));
}

// Whether the runtime folder is still root's: a serving process is started only there.
bool runtime_is_roots(const std::string& rt) {
  struct stat st;
  return ::lstat(rt.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

std::string end_of(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

void write_record(int lock, pid_t serving) {
  // The serving process first (whoever looks for the process that serves), then the keeper.
  const std::string record = std::to_string(serving) + "\nkeeper " + std::to_string(::getpid()) + "\n";
  if (::pwrite(lock, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size()))
    (void)::ftruncate(lock, static_cast<off_t>(record.size()));
}

int keep_serving() {
  const std::string rt = runtime_dir();
  if (::geteuid() != 0 || !runtime_is_roots(rt)) {
    std::fprintf(stderr, "winport-objd: runs as root on root's runtime folder only\n");
    return 2;
  }
  open_server_log();
  // One keeper per runtime folder: the one that holds this lock. Another process finds the keeper
  // as the lock's holder, asked of the kernel about this file alone, never by a number in a file.
  // A process's lock (not an open file description's), so the kernel names its holder; no other
  // descriptor of this file is ever opened in this process, whose close would let go of it.
  int lock = ::open((rt + "/objects.lk").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0 || !take_keepers_lock(lock)) return 0;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  int notes[2];
  if (signals < 0 || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, notes) != 0) return 1;
  // A serving process that keeps ending is started again at once up to five times in ten seconds,
  // then two seconds after each end. One that cannot be started (no process number left) is tried
  // again every second, for ever: a fork that fails costs nothing, and is no start.
  std::deque<std::chrono::steady_clock::time_point> starts;
  pid_t serving = -1;
  bool told_no_fork = false;
  auto started_lately = [&] {
    const auto now = std::chrono::steady_clock::now();
    while (!starts.empty() && now - starts.front() > std::chrono::seconds(10)) starts.pop_front();
    return starts.size();
  };
  auto start = [&] {
    serving = start_serving(lock, notes[0], notes[1], signals);
    if (serving < 0) {
      if (!told_no_fork) log_line("the serving process cannot be started (%s): trying again", std::strerror(errno));
      told_no_fork = true;
      return;
    }
    starts.push_back(std::chrono::steady_clock::now());
    if (told_no_fork) log_line("the serving process %d started", static_cast<int>(serving));
    told_no_fork = false;
    write_record(lock, serving);
  };
  start();
  for (;;) {
    const int wait_ms = serving < 0 ? 1000 : -1;
    pollfd p[2] = {{signals, POLLIN, 0}, {notes[0], POLLIN, 0}};
    const int ready = ::poll(p, 2, wait_ms);
    if (ready < 0 && errno != EINTR) continue;
    if (p[1].revents & POLLIN) take_notes(notes[0]);
    if (ready == 0 && serving < 0) {
      start();
      continue;
    }
    if (!(p[0].revents & POLLIN)) continue;
    signalfd_siginfo si{};
    if (::read(signals, &si, sizeof si) != sizeof si) continue;
    int status = 0;
    if (si.ssi_signo != SIGCHLD) {
      if (serving < 0) return 0;
      // Stopped: the serving process goes first (killed when it does not end on its own at once).
      ::kill(serving, SIGTERM);
      pollfd s{signals, POLLIN, 0};
      while (::waitpid(serving, &status, WNOHANG) != serving) {
        if (::poll(&s, 1, 2000) == 1) {
          if (::read(signals, &si, sizeof si) < 0 && errno != EINTR) break;
          continue;
        }
        ::kill(serving, SIGKILL);
        ::waitpid(serving, &status, 0);
        break;
      }
      return 0;
    }
    if (serving < 0 || ::waitpid(serving, &status, WNOHANG) != serving) continue;
    take_notes(notes[0]);
    if ((WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2)) || !runtime_is_roots(rt))
      return 0;
    log_line("the serving process %d ended (%s): started again", static_cast<int>(serving), end_of(status).c_str());
    serving = -1;
    if (started_lately() >= 5) {
      pollfd s{signals, POLLIN, 0};
      if (::poll(&s, 1, 2000) > 0) return 0;  // asked to stop meanwhile
    }
    start();
  }
}

// The keeper of the runtime folder's server: the process that holds the lock on the file of `fd`,
// as the kernel answers about that file alone (0: none, or one not seen from this pid namespace).
pid_t lock_holder(int fd) {
  struct flock l = keepers_lock();
  if (::fcntl(fd, F_GETLK, &l) != 0 || l.l_type == F_UNLCK) return 0;
  return l.l_pid > 0 ? static_cast<pid_t>(l.l_pid) : 0;
}

}  // namespace
}  // namespace detail

bool start_object_server() { return detail::ensure_object_server(); }

bool stop_object_server() {
  if (::geteuid() != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  int fd = ::open((runtime_dir() + "/objects.lk").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;  // never started here
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    ::close(fd);
    return true;
  }
  // The keeper is the process that holds this machine root's server lock. A descriptor of it
  // first, then the lock asked about again: a process that still holds it after the descriptor was
  // taken is the one the descriptor names (its number cannot be reused while it lives).
  const pid_t pid = detail::lock_holder(fd);
  const int proc = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (proc < 0) {
    ::close(fd);
    return true;  // none runs
  }
  bool ended = detail::lock_holder(fd) != pid;
  ::close(fd);
  if (!ended && ::syscall(SYS_pidfd_send_signal, proc, SIGTERM, nullptr, 0) != 0) ended = errno == ESRCH;
  // The descriptor becomes readable when the process ends (reaped or not).
  pollfd p{proc, POLLIN, 0};
  if (!ended) ended = ::poll(&p, 1, 5000) == 1;
  ::close(proc);
  if (!ended) SetLastError(ERROR_TIMEOUT);
  return ended;
}

int run_object_server() {
  // A starter may have blocked or ignored the signals that end a process (the session agent blocks
  // them to wait for them); the server ends on them as a daemon should.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  return detail::keep_serving();
}

}  // namespace winport
