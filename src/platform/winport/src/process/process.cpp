// Starting processes (fork and exec), process handles over pidfds, exit codes and termination.
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "process_internal.h"
#include "../fs/fs_internal.h"
#include "winport/environment.h"
#include "winport/fs.h"
#include "winport/text.h"
#include "winport/timing.h"

namespace winport {
namespace {

// Both wrappers call the kernel directly and return -1 with errno set on failure.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int fd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, info, flags));
}

// Never destroyed, so that threads running while the process exits can still lock it.
std::mutex& children_lock() {
  static auto* m = new std::mutex;
  return *m;
}
// Records of children this process started, keyed by pid. OpenProcess on a child's pid then shares
// the record that reaps it. The pointers are weak, so this map never keeps a record alive.
std::map<pid_t, std::weak_ptr<proc_record>>& children() {
  static auto* m = new std::map<pid_t, std::weak_ptr<proc_record>>;
  return *m;
}

// A pipe end: ReadFile/WriteFile act on the descriptor.
class pipe_end : public file_object {
 public:
  explicit pipe_end(int fd) : fd(fd) {}
  ~pipe_end() override { ::close(fd); }
  BOOL read(void* buf, DWORD size, DWORD* done) override {
    for (;;) {
      ssize_t n = ::read(fd, buf, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        set_last_error_from_errno(errno);
        return FALSE;
      }
      // A read of zero bytes when some were asked for means every writer has closed, which is
      // reported as ERROR_BROKEN_PIPE. A read asking for zero bytes succeeds with 0.
      if (n == 0 && size > 0) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
      }
      if (done) *done = static_cast<DWORD>(n);
      return TRUE;
    }
  }
  BOOL write(const void* buf, DWORD size, DWORD* done) override {
    // A reader that went away must not raise SIGPIPE in this process.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // SIGPIPE is blocked only on this thread and only while the write runs.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    size_t put = 0;
    int err = 0;
    // Keeps writing until every byte is out or an error occurs. The count written so far is
    // reported even on failure.
    while (put < size) {
      ssize_t n = ::write(fd, static_cast<const char*>(buf) + put, size - put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      put += static_cast<size_t>(n);
    }
    // While SIGPIPE is blocked, an EPIPE write leaves a pending SIGPIPE on the thread. Taking it
    // here with a zero wait keeps the mask restore from delivering it.
    if (err == EPIPE) {
      struct timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (done) *done = static_cast<DWORD>(put);
    if (err) {
      // A pipe with no reader is reported as ERROR_NO_DATA.
      SetLastError(err == EPIPE ? ERROR_NO_DATA : win_error_from_errno(err));
      return FALSE;
    }
    return TRUE;
  }
  int fd;
};

bool is_self(HANDLE h) { return h == GetCurrentProcess(); }

std::shared_ptr<proc_record> self_record() {
  // Built once and shared by every handle to this process.
  static auto rec = [] {
    auto r = std::make_shared<proc_record>();
    r->pid = ::getpid();
    r->self = true;
    r->creation = process_start_time(r->pid);
    return r;
  }();
  return rec;
}

// A normal exit gives its status. A kill through TerminateProcess gives the code that was asked
// for. Any other signal gives 128 plus its number: SIGTERM (15) gives 143.
DWORD status_code(const siginfo_t& info, const proc_record& r) {
  if (info.si_code == CLD_EXITED) return static_cast<DWORD>(info.si_status);
  if (r.terminated) return r.terminate_code;
  return 128u + static_cast<DWORD>(info.si_status);
}

}  // namespace

// If a child has not been collected yet, a detached thread waits for it and then closes the pidfd.
// Without that wait the child would stay a zombie.
proc_record::~proc_record() {
  if (pidfd < 0) return;
  if (child && !exited) {
    // Nobody waits for it any more: collect its status when it ends so it leaves no zombie.
    int fd = pidfd;
    std::thread([fd] {
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) < 0 && errno == EINTR) {
      }
      ::close(fd);
    }).detach();
    return;
  }
  ::close(pidfd);
}

// The caller holds this record's lock. children_lock is always taken after it, never before.
void proc_record::collect_locked() {
  if (exited) return;
  if (child) {
    siginfo_t info{};
    // With WNOHANG a running child leaves si_pid at 0. Only a filled si_pid means the child was
    // collected.
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
      exited = true;
      exit_code = status_code(info, *this);
      std::lock_guard<std::mutex> g(children_lock());
      children().erase(pid);
    }
    return;
  }
  struct pollfd p{pidfd, POLLIN, 0};
  // For a process that is not a child, a readable pidfd means it has ended.
  if (::poll(&p, 1, 0) > 0) {
    exited = true;
    // The status of a process that is not our child cannot be read on Linux.
    exit_code = terminated ? terminate_code : 0;
  }
}

bool proc_record::wait_end(DWORD ms) {
  // This process cannot see its own end: INFINITE blocks forever, and any other time just sleeps
  // and reports false.
  if (self) {
    if (ms == INFINITE) for (;;) ::pause();
    Sleep(ms);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(lock);
    collect_locked();
    if (exited) return true;
  }
  // The deadline is measured from this start. Each poll gets what remains, capped at INT_MAX: with
  // ms 1000 and 300 spent, the poll waits 700.
  auto start = GetTickCount64();
  for (;;) {
    int timeout = -1;
    if (ms != INFINITE) {
      ULONGLONG spent = GetTickCount64() - start;
      if (spent >= ms) timeout = 0;
      else timeout = static_cast<int>(std::min<ULONGLONG>(ms - spent, INT_MAX));
    }
    struct pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    // An interrupted poll goes round again with the remaining time recomputed.
    if (r < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> g(lock);
    collect_locked();
    if (exited) return true;
    if (r == 0) return false;
    // Another thread collected the status between the poll and the lock.
    if (r > 0 && !child) return true;
  }
}

bool process_owner(pid_t pid, uid_t& uid) {
  struct stat st;
  // The owner of the process's /proc directory. False when there is no such pid.
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
  uid = st.st_uid;
  return true;
}

// st->start counts clock ticks since boot. The boot moment in Unix seconds is real time minus boot
// time, and start/hz is added to it: with hz 100 and start 5000, 50 s after boot. An unreadable
// stat gives a zero FILETIME.
FILETIME process_start_time(pid_t pid) {
  const std::optional<proc_stat> st = read_proc_stat(static_cast<uint32_t>(pid));
  if (!st) return FILETIME{};
  const uint64_t start = st->start;
  struct timespec now_boot, now_real;
  clock_gettime(CLOCK_BOOTTIME, &now_boot);
  clock_gettime(CLOCK_REALTIME, &now_real);
  long hz = ::sysconf(_SC_CLK_TCK);
  double boot_unix = now_real.tv_sec + now_real.tv_nsec / 1e9 - (now_boot.tv_sec + now_boot.tv_nsec / 1e9);
  double started = boot_unix + static_cast<double>(start) / static_cast<double>(hz);
  auto secs = static_cast<int64_t>(started);
  return unix_to_filetime(secs, static_cast<uint32_t>((started - static_cast<double>(secs)) * 1e9));
}

// This process gets the shared self record, and a live child gets its existing record with its
// exit status. Any other pid gets a new record over a fresh pidfd, with child left unset. A pid of
// 0 or below fails with ERROR_INVALID_PARAMETER.
std::shared_ptr<proc_record> open_record(pid_t pid) {
  if (pid == ::getpid()) return self_record();
  {
    std::lock_guard<std::mutex> g(children_lock());
    auto it = children().find(pid);
    if (it != children().end())
      if (auto r = it->second.lock()) return r;
  }
  int fd = pid > 0 ? pidfd_open(pid, 0) : -1;
  if (fd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto r = std::make_shared<proc_record>();
  r->pid = pid;
  r->pidfd = fd;
  r->creation = process_start_time(pid);
  return r;
}

std::shared_ptr<proc_record> record_of(HANDLE h, DWORD need_access) {
  if (is_self(h)) return self_record();
  auto p = handle_get_as<process_object>(h);
  if (!p) return nullptr;
  // need_access 0 skips the check. Otherwise any one requested bit in the handle's access is
  // enough.
  if (need_access && (p->access & need_access) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return p->rec;
}

int pipe_fd(HANDLE h) {
  // Only pipe ends give a descriptor. Any other handle gives -1, and spawn_process then leaves
  // that stream as the child inherits it.
  auto o = std::dynamic_pointer_cast<pipe_end>(handle_get(h));
  return o ? o->fd : -1;
}

BOOL spawn_process(spawn_request& req, LPPROCESS_INFORMATION pi) {
  if (req.program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Checked before forking, so a missing or non-executable file fails without starting a child.
  if (::access(req.program.c_str(), X_OK) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Every started program begins in the folder given, or in the current folder this program set,
  // and takes that machine path as its own current folder.
  start_place start;
  // The start folder is resolved for the user the child will run as.
  if (!start_folder(req.cwd, req.change_user ? req.uid : ::geteuid(), start)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  // Environment: the given block or a copy of ours, taken here under the environment's lock (the
  // child takes no lock); the child always stays on this machine root and gets its session.
  std::vector<std::string> env;
  if (req.env_given) {
    env = req.env;
  } else {
    root();  // the Windows variables are filled before they are passed on
    env = env_block();
  }
  // Replaces the first NAME= entry or appends one. This way the child gets exactly one value for
  // each variable set here.
  auto set_var = [&env](const std::string& name, const std::string& value) {
    for (auto& e : env)
      if (e.compare(0, name.size() + 1, name + "=") == 0) {
        e = name + "=" + value;
        return;
      }
    env.push_back(name + "=" + value);
  };
  set_var("WINPORT_ROOT", root());
  set_var("WINPORT_SESSION", std::to_string(req.set_session ? req.session : current_session_id()));
  const std::string folder_var = std::string(kCurrentFolderVariable) + "=";
  // Every inherited current-folder entry is removed. One is put back only when the start place
  // names a folder.
  env.erase(std::remove_if(env.begin(), env.end(),
                           [&](const std::string& e) { return e.compare(0, folder_var.size(), folder_var) == 0; }),
            env.end());
  if (!start.named.empty()) env.push_back(folder_var + start.named);

  std::vector<gid_t> groups;
  if (req.change_user) {
    // Starts with 64 slots. If that is too few, getgrouplist returns -1 and sets n to the count it
    // needs, so the list is resized and read again. The last resize trims to the real count.
    int n = 64;
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(req.user.c_str(), req.gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      ::getgrouplist(req.user.c_str(), req.gid, groups.data(), &n);
    }
    groups.resize(static_cast<size_t>(n));
  }

  std::vector<char*> argv, envp;
  for (auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  // With no arguments, the program path becomes argv[0].
  if (argv.empty()) argv.push_back(const_cast<char*>(req.program.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int std_copy[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i)
    if (req.std_fds[i] >= 0) std_copy[i] = ::fcntl(req.std_fds[i], F_DUPFD_CLOEXEC, 3);
  int errpipe[2];
  // Close-on-exec: a successful exec closes the child's write end, and the parent's read sees end
  // of file. On failure the child writes its errno instead.
  if (::pipe2(errpipe, O_CLOEXEC) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  // Prepared before the fork, so the child works only from these ready pointers.
  const char* cwd = start.machine.empty() ? nullptr : start.machine.c_str();
  const char* cwd_else = start.own.empty() ? nullptr : start.own.c_str();
  const bool cwd_named = !start.named.empty();
  const char* program = req.program.c_str();

  pid_t pid = ::fork();
  if (pid == 0) {
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and exec. Clearing it and restoring SIGPIPE's default gives
    // the program a clean start.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    for (int i = 0; i < 3 && !err; ++i)
      if (std_copy[i] >= 0 && ::dup2(std_copy[i], i) < 0) err = errno;
    if (!err && req.change_user) {
      // Group changes need rights that setuid removes, so they come first. If setuid(0) still
      // succeeds afterwards, root could be regained, so the child fails with EPERM.
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(req.gid) != 0 || ::setuid(req.uid) != 0)
        err = errno;
      else if (::setuid(0) == 0 && req.uid != 0)
        err = EPERM;  // rights must be gone for good
    }
    // Where the user may not enter the machine's folder, its own copy. With no folder named (this
    // process's own), one the user may not enter leaves the program where it is.
    if (!err && cwd && ::chdir(cwd) != 0) {
      const int first = errno;
      // With no folder named, failing to enter both folders is not an error and the child stays
      // where it was.
      if ((!cwd_else || ::chdir(cwd_else) != 0) && cwd_named) err = first;
    }
    if (!err) {
      ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
      ::execve(program, argv.data(), envp.data());
      err = errno;
    }
    // _exit skips this process's atexit handlers, which the forked copy must not run.
    ssize_t w = ::write(errpipe[1], &err, sizeof err);
    (void)w;
    ::_exit(127);
  }
  for (int fd : std_copy)
    if (fd >= 0) ::close(fd);
  ::close(errpipe[1]);
  if (pid < 0) {
    ::close(errpipe[0]);
    set_last_error_from_errno(errno);
    return FALSE;
  }
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(errpipe[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  ::close(errpipe[0]);
  // A full int means the exec failed. The child is reaped right away so it leaves no zombie.
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    int status;
    ::waitpid(pid, &status, 0);
    SetLastError(child_err == ENOEXEC ? ERROR_BAD_EXE_FORMAT
                 : child_err == EPERM  ? ERROR_ACCESS_DENIED
                                       : win_error_from_errno(child_err, program));
    return FALSE;
  }
  auto rec = std::make_shared<proc_record>();
  rec->pid = pid;
  rec->pidfd = pidfd_open(pid, 0);
  rec->child = true;
  // The creation time is taken as now, not from /proc.
  GetSystemTimeAsFileTime(&rec->creation);
  {
    std::lock_guard<std::mutex> g(children_lock());
    // Registered so that OpenProcess on this pid shares the record.
    children()[pid] = rec;
  }
  if (pi) {
    pi->hProcess = handle_insert(std::make_shared<process_object>(rec, PROCESS_ALL_ACCESS));
    pi->hThread = handle_insert(std::make_shared<main_thread_object>(rec));
    pi->dwProcessId = static_cast<DWORD>(pid);
    // The main thread's id equals the pid on Linux.
    pi->dwThreadId = static_cast<DWORD>(pid);
  }
  return TRUE;
}

namespace {

// A block is a run of NUL-terminated strings ending with an empty one. A null block gives an empty
// list.
std::vector<std::string> env_block_wide(const wchar_t* p) {
  std::vector<std::string> out;
  while (p && *p) {
    std::wstring e(p);
    out.push_back(wide_to_utf8(e));
    p += e.size() + 1;
  }
  return out;
}
std::vector<std::string> env_block_acp(const char* p) {
  std::vector<std::string> out;
  while (p && *p) {
    std::string e(p);
    out.push_back(acp_to_utf8(e));
    p += e.size() + 1;
  }
  return out;
}

}  // namespace

// The common road of CreateProcessW/A and CreateProcessAsUserW.
BOOL create_process_common(const std::wstring* application, const std::wstring* command_line, DWORD flags,
                           LPVOID environment, const std::wstring* current_dir, DWORD si_flags, HANDLE std_in,
                           HANDLE std_out, HANDLE std_err, spawn_request& req, LPPROCESS_INFORMATION pi) {
  std::vector<std::wstring> args;
  if (command_line && !command_line->empty()) args = split_command_line(*command_line);
  // With an application name, the command line is kept whole as the arguments. When the line is
  // empty, the name itself becomes argv[0]: for example, /bin/tool with no line gives
  // ["/bin/tool"].
  if (application && !application->empty()) {
    // A full path runs as named; a relative one is found only where its starter can trust it.
    const std::string named = wide_to_utf8(*application);
    req.program = !named.empty() && named[0] == '/' ? resolve_program(named) : resolve_trusted_program(named);
    if (args.empty()) args.push_back(*application);
  } else {
    if (args.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Without an application name, the first command-line token is searched for.
    req.program = search_program(wide_to_utf8(args[0]));
  }
  if (req.program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  for (auto& a : args) req.argv.push_back(wide_to_utf8(a));
  if (environment) {
    req.env_given = true;
    // CREATE_UNICODE_ENVIRONMENT alone decides whether the block is read as wide or ANSI text.
    req.env = (flags & CREATE_UNICODE_ENVIRONMENT) ? env_block_wide(static_cast<const wchar_t*>(environment))
                                                   : env_block_acp(static_cast<const char*>(environment));
  }
  if (current_dir) req.cwd = wide_to_utf8(*current_dir);
  // The handles are used only with STARTF_USESTDHANDLES. A null handle leaves its slot as it was.
  if (si_flags & STARTF_USESTDHANDLES) {
    HANDLE hs[3] = {std_in, std_out, std_err};
    for (int i = 0; i < 3; ++i)
      if (hs[i]) req.std_fds[i] = pipe_fd(hs[i]);
  }
  return spawn_process(req, pi);
}

}  // namespace winport

using namespace winport;

extern "C" BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                               LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID environment, LPCWSTR current_dir,
                               LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
  // Null arguments become empty strings, but null pointers are still passed on, so a missing
  // argument stays distinct from an empty one.
  std::wstring app = application ? application : L"", line = command_line ? command_line : L"",
               dir = current_dir ? current_dir : L"";
  spawn_request req;
  return create_process_common(application ? &app : nullptr, command_line ? &line : nullptr, flags, environment,
                               current_dir ? &dir : nullptr, si ? si->dwFlags : 0, si ? si->hStdInput : nullptr,
                               si ? si->hStdOutput : nullptr, si ? si->hStdError : nullptr, req, pi);
}

extern "C" BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                               BOOL, DWORD flags, LPVOID environment, LPCSTR current_dir, LPSTARTUPINFOA si,
                               LPPROCESS_INFORMATION pi) {
  // Strings are converted from ANSI to wide and then take the same path. The environment block is
  // passed unconverted, and its form is decided by the flag.
  std::wstring app = application ? acp_to_wide(application) : L"", line = command_line ? acp_to_wide(command_line) : L"",
               dir = current_dir ? acp_to_wide(current_dir) : L"";
  spawn_request req;
  return create_process_common(application ? &app : nullptr, command_line ? &line : nullptr, flags, environment,
                               current_dir ? &dir : nullptr, si ? si->dwFlags : 0, si ? si->hStdInput : nullptr,
                               si ? si->hStdOutput : nullptr, si ? si->hStdError : nullptr, req, pi);
}

extern "C" void GetStartupInfoW(LPSTARTUPINFOW si) {
  if (!si) return;
  // Everything except cb and wShowWindow is zero, so dwFlags reports no standard handles.
  std::memset(si, 0, sizeof *si);
  si->cb = sizeof *si;
  si->wShowWindow = SW_SHOWNORMAL;
}

extern "C" void GetStartupInfoA(LPSTARTUPINFOA si) {
  if (!si) return;
  std::memset(si, 0, sizeof *si);
  si->cb = sizeof *si;
  si->wShowWindow = SW_SHOWNORMAL;
}

extern "C" BOOL CreatePipe(PHANDLE read_end, PHANDLE write_end, LPSECURITY_ATTRIBUTES, DWORD) {
  if (!read_end || !write_end) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fds[2];
  // Both ends are close-on-exec. A child receives one only through STARTF_USESTDHANDLES and dup2.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  *read_end = handle_insert(std::make_shared<pipe_end>(fds[0]));
  *write_end = handle_insert(std::make_shared<pipe_end>(fds[1]));
  return TRUE;
}

extern "C" HANDLE OpenProcess(DWORD access, BOOL, DWORD pid) {
  uid_t owner;
  // pid 0 and pids with no /proc entry fail as invalid parameters. Only root may open processes of
  // other users.
  if (pid == 0 || !process_owner(static_cast<pid_t>(pid), owner)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (::geteuid() != 0 && owner != ::geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto rec = open_record(static_cast<pid_t>(pid));
  if (!rec) return nullptr;
  // An access of 0 becomes PROCESS_QUERY_LIMITED_INFORMATION.
  return handle_insert(std::make_shared<process_object>(rec, access ? access : PROCESS_QUERY_LIMITED_INFORMATION));
}

extern "C" BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  // Only the low byte survives: 256 exits with 0, and 0x103 with 3.
  if (is_self(process)) ::_exit(static_cast<int>(exit_code & 0xFF));
  auto rec = record_of(process, PROCESS_TERMINATE);
  if (!rec) return FALSE;
  if (rec->self) ::_exit(static_cast<int>(exit_code & 0xFF));  // a real handle to this process
  std::lock_guard<std::mutex> g(rec->lock);
  rec->collect_locked();
  // A process that has already ended, or a signal that cannot be sent, gives ERROR_ACCESS_DENIED.
  if (rec->exited || pidfd_send_signal(rec->pidfd, SIGKILL, nullptr, 0) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Set after the kill, so that collect_locked and status_code report the requested code instead
  // of 128 plus the signal number.
  rec->terminated = true;
  rec->terminate_code = exit_code;
  return TRUE;
}

extern "C" BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  auto rec = record_of(process, 0);
  if (!rec) return FALSE;
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // This process always reads as STILL_ACTIVE.
  if (rec->self) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  std::lock_guard<std::mutex> g(rec->lock);
  rec->collect_locked();
  *exit_code = rec->exited ? rec->exit_code : STILL_ACTIVE;
  return TRUE;
}

extern "C" DWORD GetProcessId(HANDLE process) {
  auto rec = record_of(process, 0);
  return rec ? static_cast<DWORD>(rec->pid) : 0;
}

extern "C" BOOL GetProcessTimes(HANDLE process, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel,
                                LPFILETIME user) {
  auto rec = record_of(process, 0);
  if (!rec) return FALSE;
  uint64_t utime = 0, stime = 0;
  // If /proc cannot be read, a child reports zero times while any other process fails.
  if (const std::optional<proc_stat> st = read_proc_stat(static_cast<uint32_t>(rec->pid))) {
    utime = st->utime;
    stime = st->stime;
  } else if (!rec->child) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The number of 100-ns units in one clock tick: 100000 when the tick rate is 100. The exit time
  // is always reported as zero.
  unsigned long long per_tick = 10000000ull / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  if (creation) *creation = rec->creation;
  if (exit) *exit = FILETIME{};
  if (kernel) *kernel = u64_to_filetime(stime * per_tick);
  if (user) *user = u64_to_filetime(utime * per_tick);
  return TRUE;
}

namespace {
std::vector<std::string> own_arguments() {
  // Arguments are separated by NULs. The final NUL adds no empty argument, because the loop stops
  // at the end of the string.
  std::ifstream f("/proc/self/cmdline");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\0', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

extern "C" LPWSTR GetCommandLineW(void) {
  // Built once from this process's arguments, each quoted as needed and joined by single spaces.
  // The returned pointer stays valid until the process ends.
  static std::wstring* line = [] {
    auto* l = new std::wstring;
    for (auto& a : own_arguments()) {
      if (!l->empty()) *l += L' ';
      *l += quote_argument(utf8_to_wide(a));
    }
    return l;
  }();
  return const_cast<LPWSTR>(line->c_str());
}

extern "C" LPSTR GetCommandLineA(void) {
  // Derived from the wide line once, on first call.
  static std::string* line = new std::string(wide_to_acp(GetCommandLineW()));
  return const_cast<LPSTR>(line->c_str());
}

// Unlike TerminateProcess on this process, std::exit runs atexit handlers and static destructors,
// and it keeps only the low byte of the code.
extern "C" void ExitProcess(UINT exit_code) { std::exit(static_cast<int>(exit_code & 0xFF)); }
