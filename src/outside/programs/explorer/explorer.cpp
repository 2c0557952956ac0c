// Session agent, installed as "explorer": run by root as a logon manager would, it registers its
// session (WINPORT_SESSION, default 1) for a user (--user NAME or uid, else its own) with its environment,
// marks it as the console session when asked, and then runs as that user. It stays until it is
// asked to stop (SIGTERM, SIGINT, SIGHUP or the end of its standard input with --stdin); the
// session ends with it.
//   explorer [--stdin] [--console] [--user NAME|UID]
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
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
    // The end of standard input also ends the agent (its starter went away).
    pid_t pid = ::getpid();
    if (::fork() == 0) {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      ::kill(pid, SIGTERM);
      ::_exit(0);
    }
  }
  int sig = 0;
  sigwait(&stop, &sig);
  winport::session_unregister(session);
  return 0;
}
