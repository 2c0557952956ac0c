// Starting a service program: detached from the starter (double fork, new session), with its own
// environment, System32 as working folder and no standard streams.
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "svc.h"

#ifndef CLOSE_RANGE_CLOEXEC
// The flag value from the kernel's ABI, for headers that lack it.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace winport {
namespace svc {
namespace {

// False on EOF or an error before `n` bytes arrive; the caller reads EOF on the error pipe as a
// successful exec.
bool read_full(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Gives up silently on an error; it is used only in children about to exit.
void write_full(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    p += r;
    n -= static_cast<size_t>(r);
  }
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv_s, const std::vector<std::string>& env_s, const std::string& cwd) {
  if (argv_s.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // Everything the children use is prepared before fork: only async-signal-safe calls follow.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int pid_pipe[2], err_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) {
    set_last_error_from_errno(errno);
    return 0;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    set_last_error_from_errno(errno);
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return 0;
  }
  // The middle child starts a new session, forks the service process, sends its pid and exits, so
  // the service is reparented and never a child of the starter.
  pid_t mid = ::fork();
  if (mid < 0) {
    set_last_error_from_errno(errno);
    for (int fd : {pid_pipe[0], pid_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return 0;
  }
  if (mid == 0) {
    ::setsid();
    pid_t pid = ::fork();
    if (pid == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
      // If the working folder cannot be entered, the program runs from "/" instead.
      if (::chdir(cwd.c_str()) != 0 && ::chdir("/") != 0) {
      }
      ::execve(argv[0], argv.data(), envp.data());
      // Reached only when execve failed; its errno goes back to the starter over the close-on-exec
      // pipe.
      int e = errno;
      write_full(err_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    // A failed second fork sends -1, which the starter treats as no pid.
    write_full(pid_pipe[1], &pid, sizeof pid);
    ::_exit(pid > 0 ? 0 : 1);
  }
  ::close(pid_pipe[1]);
  ::close(err_pipe[1]);
  // The starter has closed its own write ends first; otherwise the reads below would never see
  // EOF.
  int status = 0;
  // Reaping the middle child leaves no zombie behind.
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = 0;
  bool got = read_full(pid_pipe[0], &pid, sizeof pid) && pid > 0;
  ::close(pid_pipe[0]);
  int exec_errno = 0;
  // This blocks until the service process either execs, which closes its write end through
  // O_CLOEXEC, or sends its errno.
  bool failed = got && read_full(err_pipe[0], &exec_errno, sizeof exec_errno);  // EOF: exec succeeded
  ::close(err_pipe[0]);
  if (!got) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (failed) {
    set_last_error_from_errno(exec_errno, argv_s[0].c_str());
    return 0;
  }
  return pid;
}

}  // namespace svc
}  // namespace winport
