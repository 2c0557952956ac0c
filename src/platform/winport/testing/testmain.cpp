#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "winport/fs.h"
#include "winport/process.h"
#include "winport/session.h"
#include "winport/sync.h"
#include "winport/testing.h"

namespace winport_test {
namespace {

// Marks folders are named "<machine root><kMarksInfix><prefix>-XXXXXX".
constexpr char kMarksInfix[] = ".marks-";

std::map<std::string, child_fn>& children() {
  static std::map<std::string, child_fn> m;
  return m;
}

std::string& root_path() {
  static std::string r;
  return r;
}

std::string self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

}  // namespace

child_registrar::child_registrar(const char* name, child_fn fn) { children()[name] = fn; }

// Children a test started; those still running when the program ends are killed, so a test that
// failed early never leaves a child holding the test runner's output open.
std::vector<pid_t>& spawned() {
  static std::vector<pid_t> v;
  return v;
}

void kill_leftover_children() {
  for (pid_t pid : spawned()) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  spawned().clear();
}

pid_t spawn_child(const std::string& name, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::string exe = self_exe();
  std::vector<std::string> argv_s{exe, "--wp-child=" + name};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0) spawned().push_back(pid);
    return pid;
  }
  for (auto& e : env) ::putenv(::strdup(e.c_str()));
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  ::_exit(127);
}

int wait_child(pid_t pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      std::string args = read_file("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(args.begin(), args.end(), '\0', ' ');
      const long call = blocked_in(pid);
      std::fprintf(stderr, "child %d (%s) still ran after %d ms, %s; killed\n", static_cast<int>(pid), args.c_str(),
                   timeout_ms, call >= 0 ? ("in system call " + std::to_string(call)).c_str() : "running");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int run_child(const std::string& name, const std::vector<std::string>& args, const std::vector<std::string>& env,
              int timeout_ms) {
  return wait_child(spawn_child(name, args, env), timeout_ms);
}

namespace {

// Gives itself the command name argv[1] and sleeps until killed.
int named_sleeper_main(int, char** argv) {
  ::prctl(PR_SET_NAME, argv[1]);
  for (;;) ::pause();
}
const child_registrar named_sleeper_reg("wp_named_sleeper", named_sleeper_main);

}  // namespace

pid_t spawn_named_child(const std::string& name) {
  const pid_t pid = spawn_child("wp_named_sleeper", {name});
  if (pid <= 0) return -1;
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  if (wait_for([&] { return read_file(comm) == name + "\n"; }, 30000)) return pid;
  ::kill(pid, SIGKILL);
  wait_child(pid);
  return -1;
}

bool agent_logged_on(pid_t agent, uint32_t session, uid_t uid) {
  winport::session_info info;
  struct stat st;
  return winport::session_lookup(session, info) && info.agent_pid == static_cast<DWORD>(agent) &&
         ::stat(("/proc/" + std::to_string(agent)).c_str(), &st) == 0 && st.st_uid == uid;
}

namespace {

pid_t& tests_process() {
  static pid_t pid = 0;
  return pid;
}

// The first folder of `path` (from the top) that users other than its owner and group may not
// pass; empty when they pass every one.
std::string first_closed(const std::string& path) {
  std::string at;
  for (size_t from = 1; from <= path.size();) {
    size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    at = path.substr(0, end);
    from = end + 1;
    struct stat st;
    if (at.empty() || ::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & S_IXOTH) == 0) return at;
  }
  return {};
}

// Whether the running test was stopped for want of another user's way to the build.
bool& stopped_test() {
  static bool stopped = false;
  return stopped;
}

// Why another user cannot run this build: a line naming the folder on the way to the build tree
// that shuts other users out; empty when they reach it.
const std::string& shut_out() {
  static const std::string line = [] {
    const std::string exe_dir = std::filesystem::path(self_exe()).parent_path();
    for (const std::string& dir : {exe_dir, build_bin_dir(), build_lib_dir()}) {
      const std::string closed = first_closed(dir);
      if (closed.empty()) continue;
      return "other users cannot enter " + closed + ", on the way to the build (" + dir +
             "): a test that runs programs of the build as another user cannot pass here; run it through "
             "scripts/test, clone the checkout into a folder every user may enter, or let others pass it (chmod o+x " +
             closed + ")";
    }
    return std::string();
  }();
  return line;
}

// Called where a test takes another user: when that user cannot reach the build, the test
// stops at once with the reason (an exception, which the test's runner reports with its text);
// any other process of the test says why on its error output, and its switch fails.
bool other_user_reaches_build() {
  if (::geteuid() != 0 || shut_out().empty()) return true;
  if (::getpid() == tests_process() && ::testing::UnitTest::GetInstance()->current_test_info()) {
    stopped_test() = true;
    throw std::runtime_error(shut_out());
  }
  std::fprintf(stderr, "%s\n", shut_out().c_str());
  return false;
}

// Where other users cannot reach the build, a test that failed another way (a uid of its own, a
// program started as a user by the runtime) is given the reason after its failures.
class shut_out_note : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { stopped_test() = false; }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result()->Failed() && !stopped_test()) std::printf("note: %s\n", shut_out().c_str());
  }
};

}  // namespace

uid_t nobody_uid() {
  struct passwd* pw = ::getpwnam("nobody");
  if (pw && ::getpid() == tests_process()) other_user_reaches_build();
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

bool become_user(uid_t uid, gid_t gid) {
  return (uid == 0 || other_user_reaches_build()) && ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

bool become_nobody() {
  struct passwd* pw = ::getpwnam("nobody");
  return pw && become_user(pw->pw_uid, pw->pw_gid);
}

namespace {

// argv: session, uid. Registered by root as the agent of that session for that uid; stays so, as
// root, until SIGTERM comes.
WINPORT_TEST_CHILD(wp_session_agent) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (argc != 3 || ::pthread_sigmask(SIG_BLOCK, &term, nullptr) != 0) return 20;
  if (!winport::session_register(static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)),
                                 static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10))))
    return 21;
  int sig = 0;
  return ::sigwait(&term, &sig) == 0 ? 0 : 22;
}

}  // namespace

session_logon::session_logon(uid_t uid, uint32_t session)
    : uid_(uid), session_(session), agent_(spawn_child("wp_session_agent", {std::to_string(session), std::to_string(uid)})) {}

session_logon::~session_logon() {
  if (agent_ <= 0) return;
  ::kill(agent_, SIGTERM);
  wait_child(agent_);
}

::testing::AssertionResult session_logon::on() const {
  return wait_for(
      [&] {
        uint32_t holder = 0;
        return winport::session_uid(session_, holder) && holder == uid_;
      },
      30000);
}

bool make_window_folder(uid_t uid) {
  const std::string win = winport::runtime_subdir(winport::session_dir(winport::current_session_id()), "win",
                                                  winport::runtime_share::readable);
  const std::string theirs = win + "/u" + std::to_string(uid);
  return !win.empty() && ::mkdir(theirs.c_str(), 0755) == 0 && ::chown(theirs.c_str(), uid, uid) == 0;
}

const std::string& test_root() { return root_path(); }

std::vector<std::function<void()>>& tests_end() {
  static std::vector<std::function<void()>> v;
  return v;
}

void at_tests_end(std::function<void()> fn) { tests_end().push_back(std::move(fn)); }

std::string build_bin_dir() {
  // Test programs live in <build>/tests; programs in <build>/bin.
  return std::filesystem::path(self_exe()).parent_path().parent_path() / "bin";
}

std::string build_lib_dir() { return std::filesystem::path(self_exe()).parent_path().parent_path() / "lib"; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

bool write_new_file(const std::string& path, const std::string& data) {
  // Written whole under no name, then linked at the name, which must be free (a link is never
  // followed there): whoever finds the name finds all of it, never a file still being written.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool whole = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const bool linked = whole && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  return ::close(fd) == 0 && linked;
}

child_pipe::child_pipe(int child_end) : child_end_(child_end) {
  if (::pipe2(fd_, O_CLOEXEC) == 0) ::fcntl(fd_[child_end], F_SETFD, 0);
}

child_pipe::~child_pipe() {
  close_end(0);
  close_end(1);
}

void child_pipe::close_end(int end) {
  if (fd_[end] >= 0) ::close(fd_[end]);
  fd_[end] = -1;
}

bool wait_byte(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, timeout_ms) == 1 && ::read(fd, &c, 1) == 1;
}

std::string read_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

marks_folder::marks_folder(const std::string& prefix) {
  // Named after the program's machine root, so that a run killed with it still has it removed, with
  // the root (by this program's first process, or the next program's sweep of ended runs).
  const std::string& root = root_path();
  std::string tmpl = (root.empty() ? "/tmp/" + prefix : root + kMarksInfix + prefix) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return;
  if (::chmod(tmpl.c_str(), 0777) != 0) {
    ::rmdir(tmpl.c_str());
    return;
  }
  path_ = tmpl;
}

marks_folder::~marks_folder() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

::testing::AssertionResult wait_for(const std::function<bool()>& cond, int timeout_ms) {
  const auto start = std::chrono::steady_clock::now(), end = start + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const bool last = std::chrono::steady_clock::now() >= end;
    if (cond()) return ::testing::AssertionSuccess();
    if (last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return ::testing::AssertionFailure() << "still not so after " << waited.count() << " ms";
}

::testing::AssertionResult wait_for_file(const std::string& path, int timeout_ms) {
  struct stat st;
  ::testing::AssertionResult seen = wait_for([&] { return ::lstat(path.c_str(), &st) == 0; }, timeout_ms);
  if (seen) return seen;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::string there;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) there += " " + e.path().filename().string();
  return seen << ": no " << path << "; " << folder.string()
              << (ec ? " cannot be read (" + ec.message() + ")" : " holds" + (there.empty() ? " nothing" : there));
}

long blocked_in(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return in >> number ? number : -1;  // "running" reads as no number
}

::testing::AssertionResult wait_for_blocked(pid_t tid, const std::vector<long>& calls, int timeout_ms) {
  long now = -1;
  ::testing::AssertionResult blocked = wait_for(
      [&] {
        now = blocked_in(tid);
        return calls.empty() ? now >= 0 : std::find(calls.begin(), calls.end(), now) != calls.end();
      },
      timeout_ms);
  if (blocked) return blocked;
  blocked << ": thread " << tid << (now >= 0 ? " is in system call " + std::to_string(now) : " runs or is gone");
  if (!calls.empty()) {
    blocked << ", not in";
    for (long call : calls) blocked << " " << call;
  }
  return blocked;
}

std::set<pid_t> threads_of(pid_t pid) {
  std::set<pid_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::stol(e->d_name)));
  ::closedir(d);
  return out;
}

pid_t wait_for_blocked_thread(pid_t pid, const std::set<pid_t>& before, const std::vector<long>& calls,
                              int timeout_ms) {
  pid_t found = 0;
  wait_for(
      [&] {
        for (pid_t tid : threads_of(pid)) {
          if (before.count(tid)) continue;
          if (std::find(calls.begin(), calls.end(), blocked_in(tid)) != calls.end()) found = tid;
        }
        return found != 0;
      },
      timeout_ms);
  return found;
}

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

mutex_holder::mutex_holder(const std::wstring& name)
    : thread_([this, name, go = let_go_.get_future()] {
        HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
        held_ = m && WaitForSingleObject(m, 10000) == WAIT_OBJECT_0;
        go.wait();
        if (m) ReleaseMutex(m), CloseHandle(m);
      }) {}

bool mutex_holder::held() const {
  return wait_for([&] { return held_.load(); });
}

void mutex_holder::let_go() {
  if (!thread_.joinable()) return;
  let_go_.set_value();
  thread_.join();
}

namespace {

// Test programs' machine roots are "<prefix>XXXXXX"; each holds the record of the run that made it.
constexpr char kRootPrefix[] = "/tmp/wproot-";
constexpr char kRunRecord[] = ".wp-test-run";

// Adds the folder `name` in `at`, known as `path`, and the folders in it, to `out`: those of this
// user only, never through a link nor inside another user's folder. Another user may make a folder
// in a root's Temp whose name hashes to the runtime folder of a root not ours (the installed
// suite's); taken for a machine root, its runtime folder would be removed.
void own_folders(int at, const char* name, const std::string& path, std::vector<std::string>& out) {
  const int fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
  const int listing = ours ? ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  ::close(fd);
  if (!ours) return;
  out.push_back(path);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!d) {
    if (listing >= 0) ::close(listing);
    return;
  }
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
        (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN))
      own_folders(::dirfd(d), e->d_name, path + "/" + e->d_name, out);
  ::closedir(d);
}

// Removes the marks folders (marks_folder) named after the machine root `root`: this user's own
// folders only, never through a link.
void remove_marks_of(const std::string& root) {
  const size_t slash = root.rfind('/');
  if (slash == std::string::npos) return;
  const std::string parent = slash == 0 ? "/" : root.substr(0, slash);
  const std::string start = root.substr(slash + 1) + kMarksInfix;
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dir >= 0 ? ::fdopendir(dir) : nullptr;
  if (!d) {
    if (dir >= 0) ::close(dir);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, start.c_str(), start.size()) == 0) names.emplace_back(e->d_name);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid())
      winport::remove_tree_at(::dirfd(d), name);
  }
  ::closedir(d);
}

// Removes a machine root and whatever the runtime made for it and for the machine roots of this
// user inside it, for any user, wherever it lies. The run record goes last, so that a removal cut
// short is finished by a later run.
void remove_machine_root(const std::string& root) {
  namespace fs = std::filesystem;
  remove_marks_of(root);
  std::vector<std::string> roots;
  own_folders(AT_FDCWD, root.c_str(), root, roots);
  std::error_code ec;
  // The runtime folders go after what the root held: once that is gone, nothing lays them out again.
  // Another program may be removing the same root: a pass that met its removals goes again.
  for (int pass = 0; pass < 5; ++pass) {
    bool left = false;
    for (const auto& e : fs::directory_iterator(root, ec)) {
      std::error_code failed;
      if (e.path().filename() != kRunRecord && fs::remove_all(e.path(), failed) == static_cast<std::uintmax_t>(-1))
        left = true;
    }
    if (!left) break;
  }
  for (const std::string& folder : winport::runtime_folders_of(roots)) fs::remove_all(folder, ec);
  bool only_record = true;
  for (const auto& e : fs::directory_iterator(root, ec)) only_record = only_record && e.path().filename() == kRunRecord;
  if (!only_record) return;
  fs::remove(fs::path(root) / kRunRecord, ec);
  fs::remove(root, ec);
}

bool on_root(const std::string& named, const std::string& root) {
  std::string r = named;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r == root || r.rfind(root + "/", 0) == 0;
}

// Ends every process but this one that `chosen` picks, and waits for each to end; again while any
// was found, for what they started meanwhile. Each is taken by pidfd before it is looked at, so a
// number reused meanwhile is never hit.
void end_processes_where(const std::function<bool(pid_t)>& chosen) {
  const pid_t self = ::getpid();
  for (int round = 0; round < 20; ++round) {
    std::vector<int> ending;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      const int fd = pid == self ? -1 : ::pidfd_open(pid, 0);
      if (fd < 0) continue;
      if (chosen(pid) && ::pidfd_send_signal(fd, SIGKILL, nullptr, 0) == 0)
        ending.push_back(fd);
      else
        ::close(fd);
    }
    if (ending.empty()) return;
    for (int fd : ending) {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
      }
      ::close(fd);
    }
  }
}

// Ends every process whose start environment names `root` or a machine root inside it, of any user
// (another user's are out of reach unless this is root). Processes of a run carry its root from
// the tests' process on, whatever started them (services leave the process tree).
void end_processes_of(const std::string& root) {
  end_processes_where([&](pid_t pid) {
    std::string named;
    return winport::process_env(static_cast<DWORD>(pid), "WINPORT_ROOT", named) && on_root(named, root);
  });
}

// The pid namespace of this process: a run recorded in another one cannot be told alive or dead.
std::string pid_namespace() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/ns/pid", ec).string();
}

// When the process started (clock ticks since boot); 0 when it has ended.
uint64_t started_at(pid_t pid) {
  const std::optional<winport::proc_stat> st = winport::read_proc_stat(static_cast<uint32_t>(pid));
  return st && !st->ended() ? st->start : 0;
}

// Names this program as the owner of its machine root: its pid, its start and its pid namespace.
bool record_run(const std::string& root) {
  const std::string path = root + "/" + kRunRecord;
  {
    std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
    out << ::getpid() << ' ' << started_at(::getpid()) << ' ' << pid_namespace() << '\n';
    if (!out.flush()) return false;
  }
  return ::rename((path + ".new").c_str(), path.c_str()) == 0;
}

// Whether `path` is the machine root of a run of this user whose program has ended: a real folder of
// this user that no one else may write in, holding a run record of this user, complete, made in this
// pid namespace, whose pid is no longer the process that made it. Anything else is left alone: a
// root being set up has no record yet, another user's root or record is not ours to judge.
bool run_ended(const std::string& path) {
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st;
  const bool ours = ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
  const int fd = ours ? ::openat(dir, kRunRecord, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  ::close(dir);
  if (fd < 0) return false;
  char text[256];
  const ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
                        ? ::read(fd, text, sizeof text)
                        : -1;
  ::close(fd);
  if (n <= 0 || n == sizeof text || text[n - 1] != '\n') return false;
  std::istringstream in(std::string(text, static_cast<size_t>(n)));
  long long pid = 0;
  unsigned long long start = 0;
  std::string ns;
  if (!(in >> pid >> start >> ns) || pid <= 0 || ns != pid_namespace()) return false;
  return started_at(static_cast<pid_t>(pid)) != start;
}

// The accounts a run made are named in this file of its machine root before they are made, and
// carry the root in their comment: a killed run's accounts are found from its root, which no other
// user writes in, and an account is removed only when it is still the one the run made.
constexpr char kAccounts[] = ".wp-test-accounts";
std::string account_mark(const std::string& root) { return "winport test account of " + root; }

// Runs a system tool (argv[0] a full path) with its output discarded: its exit code, -1 when it
// did not run to its end.
int run_tool(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0) return -1;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether any of the process's user ids (real, effective, saved, file system) is `uid`.
bool runs_as(pid_t pid, uid_t uid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream ids(line.substr(4));
    for (unsigned long id; ids >> id;)
      if (id == uid) return true;
    return false;
  }
  return false;
}

// Ends every process of `uid`, whatever its machine root.
void end_user_processes(uid_t uid) {
  end_processes_where([&](pid_t pid) { return runs_as(pid, uid); });
}

// In the open folder `dir`: removes what `uid` owns there, with all it holds, and searches on in
// the folders that others may write, `depth` levels down. Only descriptors lead the way: another
// user who swaps a folder for a link sends it nowhere.
void sweep_at(int dir, uid_t uid, int depth) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!d) {
    if (listing >= 0) ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid == uid) {
      winport::remove_tree_at(dir, name);
    } else if (S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) && depth > 0) {
      const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      if (::fstat(sub, &st) == 0 && st.st_uid != uid) sweep_at(sub, uid, depth - 1);
      ::close(sub);
    }
  }
}

// Removes what the account `uid`, made by the run of `root`, left where other users may write: in
// the machine's shared temporary folders (a library's fallback runtime folder among them,
// /tmp/runtime-<name>) and in the runtime's folders of the root. An account made later gets the
// same uid, and would find those files its own.
void remove_left_by(uid_t uid, const std::string& root) {
  std::vector<std::string> places{"/tmp", "/var/tmp", "/dev/shm"};
  for (const std::string& folder : winport::runtime_folders_of({root})) places.push_back(folder);
  for (const std::string& place : places) {
    const int fd = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) continue;
    if (::fstat(fd, &st) == 0 && st.st_uid == uid)
      winport::remove_tree(place);  // one of the account's own runtime folders
    else
      sweep_at(fd, uid, 4);
    ::close(fd);
  }
}

// Removes the account `name` when it is one the run of `root` made, after ending its processes and
// removing what it left in shared places; false when such an account is still there.
bool remove_account(const std::string& root, const std::string& name) {
  const passwd* pw = ::getpwnam(name.c_str());
  if (!pw || !pw->pw_gecos || account_mark(root) != pw->pw_gecos) return true;
  const uid_t uid = pw->pw_uid;
  end_user_processes(uid);
  remove_left_by(uid, root);
  // -f: a process of the account that has ended but is not yet collected does not keep it.
  return run_tool({"/usr/sbin/userdel", "-f", name}) == 0;
}

// Removes the accounts the run of `root` made and left; false when one is still there, and the
// root, which names it, must stay for a later run to try again.
bool remove_accounts(const std::string& root) {
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int fd = dir < 0 ? -1 : ::openat(dir, kAccounts, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) ::close(dir);
  if (fd < 0) return true;
  struct stat st;
  std::string names;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) names.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::istringstream in(names);
  bool gone = true;
  for (std::string name; std::getline(in, name);)
    if (!name.empty()) gone = remove_account(root, name) && gone;
  return gone;
}

// What runs of this user that were killed left behind: their processes, accounts, machine roots
// and the runtime's folders. Live runs' roots are never touched, so test programs may run side by
// side.
void remove_ended_runs() {
  const std::string prefix = kRootPrefix;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(prefix).parent_path(), ec)) {
    const std::string root = e.path().string();
    if (root.rfind(prefix, 0) != 0 || !run_ended(root)) continue;
    end_processes_of(root);
    if (remove_accounts(root)) remove_machine_root(root);
  }
}

}  // namespace

temporary_user::temporary_user() {
  const std::string& root = root_path();
  if (::geteuid() != 0 || root.empty() || !other_user_reaches_build()) return;
  std::random_device random;
  char name[16];
  std::snprintf(name, sizeof name, "wpt%08x", static_cast<unsigned>(random()));
  const int fd = ::open((root + "/" + kAccounts).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::string(name) + "\n";
  const bool named = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!named || run_tool({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                          "--shell", "/usr/sbin/nologin", "--comment", account_mark(root), name}) != 0)
    return;
  const passwd* pw = ::getpwnam(name);
  if (!pw) return;
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  name_ = name;
}

temporary_user::~temporary_user() {
  if (ok()) remove_account(root_path(), name_);
}

void end_processes_on(const std::string& root) { end_processes_of(root); }

machine_root::machine_root(const std::string& tag, bool lay_out) {
  std::string tmpl = std::string(kRootPrefix) + tag + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return;
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
  // Named as this program's, so that a later run removes it when this one was killed before its end.
  if (!record_run(path_)) std::fprintf(stderr, "the machine root %s has no run record\n", path_.c_str());
  if (lay_out && !winport::lay_out_root(path_))
    std::fprintf(stderr, "the machine root %s cannot be laid out\n", path_.c_str());
}

machine_root::~machine_root() {
  if (path_.empty()) return;
  end_processes_of(path_);
  remove_machine_root(path_);
}

std::string test_service_path() {
  return (std::filesystem::path(build_bin_dir()).parent_path() / "tests" / "winport_test_service").string();
}

std::string test_service_events(const std::string& name) { return test_root() + "/Temp/" + name + ".events"; }

std::string test_service_command(const std::string& name, const std::string& mode) {
  return "\"" + test_service_path() + "\" --mode=" + mode + " --events=" + test_service_events(name);
}

}  // namespace winport_test

namespace {

// The program's tests, in a process of their own on the machine root made for them.
int run_tests() {
  using namespace winport_test;
  // The program starts its machine root: it lays it out, as the installer does.
  winport::set_root(root_path());
  if (!winport::lay_out_root()) std::fprintf(stderr, "the machine root %s cannot be laid out\n", root_path().c_str());
  tests_process() = ::getpid();
  if (::geteuid() == 0 && !shut_out().empty())
    ::testing::UnitTest::GetInstance()->listeners().Append(new shut_out_note);
  int rc = RUN_ALL_TESTS();
  for (auto& ends = tests_end(); !ends.empty(); ends.pop_back()) ends.back()();
  kill_leftover_children();
  return rc;
}

// The tests' process while it runs; 0 before it is known and once it has been collected, when its
// number may be another process's.
volatile sig_atomic_t g_tests = 0;

// A request to end the program is passed on to the tests, so that this process still cleans up.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};
void pass_on(int sig) {
  if (g_tests > 0) ::kill(g_tests, sig);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace winport_test;
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::strncmp(argv[1], "--wp-child=", 11) == 0) {
    auto it = children().find(argv[1] + 11);
    if (it == children().end()) return 126;
    winport::root();  // the parent's root, from WINPORT_ROOT
    return it->second(argc - 1, argv + 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (the build's test discovery) runs none: no machine root is made, and the
  // runtime's folders are never reached.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  std::string tmpl = std::string(kRootPrefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 2;
  root_path() = tmpl;
  if (!record_run(root_path())) {
    remove_machine_root(root_path());
    return 2;
  }
  remove_ended_runs();
  // A program the tests start outside a logon has a runtime folder of its own in the machine root,
  // so that it makes none in /tmp (Qt's /tmp/runtime-<user>), which would outlive the run.
  if (const char* given = std::getenv("XDG_RUNTIME_DIR"); !given || !*given) {
    const std::string runtime = root_path() + "/xdg-runtime";
    if (::mkdir(runtime.c_str(), 0700) == 0) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  // The tests run in a child, so that the root and the runtime's folders go however they end:
  // a crash or an abort included. A request to end that comes before the child's id is known waits
  // for it, blocked, and is passed on then. One the program was started with ignored (SIGHUP under
  // nohup, SIGINT in a background job) stays ignored, here and in the tests.
  sigset_t ends, before;
  sigemptyset(&ends);
  for (int sig : kPassedOn) sigaddset(&ends, sig);
  ::sigprocmask(SIG_BLOCK, &ends, &before);
  struct sigaction given[std::size(kPassedOn)];
  for (size_t i = 0; i < std::size(kPassedOn); ++i) {
    ::sigaction(kPassedOn[i], nullptr, &given[i]);
    if (given[i].sa_handler != SIG_IGN) signal(kPassedOn[i], pass_on);
  }
  const pid_t parent = ::getpid();
  const pid_t tests = ::fork();
  if (tests == 0) {
    // The tests end with this process, however it ends (kill -9 included); it may have ended
    // already, before the signal was asked for.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(2);
    for (size_t i = 0; i < std::size(kPassedOn); ++i) ::sigaction(kPassedOn[i], &given[i], nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return run_tests();
  }
  if (tests > 0) g_tests = tests;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  if (tests > 0) {
    while (::waitpid(tests, &status, 0) < 0 && errno == EINTR) {
    }
    g_tests = 0;
  }
  end_processes_of(root_path());
  if (remove_accounts(root_path())) remove_machine_root(root_path());
  if (tests < 0) return 2;
  if (WIFSIGNALED(status)) {
    // Ends as the tests did, so the runner reports the signal.
    signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
