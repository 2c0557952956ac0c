// Session agent, installed as "explorer": registers its session (WINPORT_SESSION, default 1) with
// its user and environment, stays until it is asked to stop (SIGTERM, SIGINT, SIGHUP or the end
// of its standard input with --stdin), then unregisters the session.
//   explorer [--stdin]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "winport/fs.h"
#include "winport/session.h"

int main(int argc, char** argv) {
  bool watch_stdin = argc > 1 && std::strcmp(argv[1], "--stdin") == 0;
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
  if (!winport::session_register(session)) {
    std::fprintf(stderr, "explorer: session %u is already held (%u)\n", session, GetLastError());
    return 1;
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
