// Session agent, installed as "explorer": run by root as a logon manager would, it registers its
// session (WINPORT_SESSION, default 1) for a user (--user NAME or uid, else its own) with its environment,
// marks it as the console session when asked, and then runs as that user. It stays until it is
// asked to stop (SIGTERM, SIGINT, SIGHUP or the end of its standard input with --stdin); the
// session ends with it. A logoff ends the programs of the session: a process of root's, left
// behind when the agent gives up root's rights, waits for the agent's end however it comes (a kill
// included) and then ends every program started in the session.
//   explorer [--stdin] [--console] [--user NAME|UID]
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "winport/environment.h"
#include "winport/fs.h"
#include "winport/session.h"

namespace {

// Gives up root's rights for good: the user's groups (its own group alone for a uid without an
// account), group and uid.
bool become(const struct passwd& pw, bool account) {
  int groups = account ? ::initgroups(pw.pw_name, pw.pw_gid) : ::setgroups(1, &pw.pw_gid);
  if (groups != 0 || ::setgid(pw.pw_gid) != 0 || ::setuid(pw.pw_uid) != 0) return false;
  return pw.pw_uid == 0 || ::setuid(0) != 0;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The process of root's that ends the session's programs at the logoff, started with the agent's
// pidfd (taken before either process ran on, so the agent's end wakes it however soon it comes) as
// `agent`: at the agent's end it ends the programs that carry the agent's logon (none when the
// registration failed: the logon went to no session) and removes the logon's runtime folder. It
// runs in session 0, as the system's processes do, so that it is never taken for the session's
// agent.
//   explorer --end-logon SESSION UID LOGON AGENT_PIDFD
int end_logon(char** argv) {
  const DWORD session = DWORD(std::strtoul(argv[0], nullptr, 10));
  const uid_t uid = uid_t(std::strtoul(argv[1], nullptr, 10));
  pollfd p{std::atoi(argv[3]), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  winport::end_logon_programs(session, uid, argv[2]);
  // Then the logon's runtime folder goes, as a login manager removes the user's.
  winport::remove_logon_runtime(uid, argv[2]);
  return 0;
}

// Starts it from the agent, before the agent registers or runs anything on another thread. The stop
// signals stay blocked in it: only the agent's end ends its wait. It holds nothing of the session's
// input or output, so whoever reads them sees their end with the agent's.
void keep_logoff(DWORD session, uid_t uid) {
  const int agent = pidfd_open(::getpid());
  const std::string logon = winport::logon_of(static_cast<DWORD>(::getpid()));
  if (agent < 0 || logon.empty()) return;
  std::string s = std::to_string(session), u = std::to_string(uid), fd = std::to_string(agent);
  std::vector<std::string> vars = winport::env_block_without("WINPORT_SESSION");
  vars.insert(vars.begin(), "WINPORT_SESSION=0");
  std::vector<char*> env, args{const_cast<char*>("explorer"), const_cast<char*>("--end-logon"), &s[0], &u[0],
                               const_cast<char*>(logon.c_str()), &fd[0], nullptr};
  for (auto& v : vars) env.push_back(&v[0]);
  env.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (::fork() == 0) {
    if (null >= 0) ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    ::fcntl(agent, F_SETFD, 0);
    ::execve("/proc/self/exe", args.data(), env.data());
    ::_exit(127);
  }
  if (null >= 0) ::close(null);
  ::close(agent);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--end-logon") == 0) return end_logon(argv + 2);
  bool watch_stdin = false, console = false;
  const char* user = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stdin") == 0) {
      watch_stdin = true;
    } else if (std::strcmp(argv[i], "--console") == 0) {
      console = true;
    } else if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
      user = argv[++i];
    } else {
      std::fprintf(stderr, "usage: explorer [--stdin] [--console] [--user NAME]\n");
      return 2;
    }
  }
  char* end = nullptr;
  unsigned long number = user ? std::strtoul(user, &end, 10) : 0;
  bool numeric = user && *user && end && *end == 0 && number < 0xFFFFFFFFul;
  struct passwd* pw = !user     ? ::getpwuid(::geteuid())
                      : numeric ? ::getpwuid(static_cast<uid_t>(number))
                                : ::getpwnam(user);
  struct passwd who {};
  std::string name;
  if (pw) {
    who = *pw;
    name = who.pw_name;
  } else if (numeric) {
    who.pw_uid = who.pw_gid = static_cast<uid_t>(number);
    name = "uid" + std::to_string(number);
  } else {
    std::fprintf(stderr, "explorer: no user %s\n", user ? user : "for this process");
    return 2;
  }
  who.pw_name = &name[0];

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  DWORD session = winport::current_session_id();
  if (session == 0) {
    std::fprintf(stderr, "explorer: session 0 has no user\n");
    return 2;
  }
  // A logon starts the machine root: it lays it out where it is not (as the service manager's boot
  // does), before the session's folders are made in it.
  if (::geteuid() == 0) winport::lay_out_root();
  // Root's process that ends the session's programs at the logoff; forked before anything runs on
  // another thread. The stop signals stay blocked in it: only the agent's end ends its wait.
  if (::geteuid() == 0) keep_logoff(session, who.pw_uid);
  if (!winport::session_register(session, who.pw_uid, console)) {
    DWORD err = GetLastError();
    std::fprintf(stderr, "explorer: session %u %s (%u)\n", session,
                 err == ERROR_ALREADY_EXISTS ? "is already held" : "cannot be registered", err);
    return 1;
  }
  if (who.pw_uid != ::geteuid() && !become(who, pw != nullptr)) {
    std::fprintf(stderr, "explorer: cannot run as %s\n", name.c_str());
    winport::session_unregister(session);
    return 3;
  }
  std::printf("ready %u\n", session);
  std::fflush(stdout);
  if (watch_stdin) {
    // The end of standard input also ends the agent (its starter went away); the watcher ends with
    // the agent, and signals it through its pidfd, never a pid that may be another process's.
    const pid_t pid = ::getpid();
    const int self = pidfd_open(pid);
    if (::fork() == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != pid) ::_exit(0);
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      ::syscall(SYS_pidfd_send_signal, self, SIGTERM, nullptr, 0);
      ::_exit(0);
    }
  }
  int sig = 0;
  sigwait(&stop, &sig);
  winport::session_unregister(session);
  return 0;
}
