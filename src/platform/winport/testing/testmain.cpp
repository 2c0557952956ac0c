#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "winport/fs.h"
#include "winport/session.h"
#include "winport/testing.h"

namespace winport_test {
namespace {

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

uid_t nobody_uid() {
  struct passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

bool become_user(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

bool become_nobody() {
  struct passwd* pw = ::getpwnam("nobody");
  return pw && become_user(pw->pw_uid, pw->pw_gid);
}

const std::string& test_root() { return root_path(); }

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

bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

long blocked_in(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return in >> number ? number : -1;  // "running" reads as no number
}

bool wait_for_blocked(pid_t tid, const std::vector<long>& calls, int timeout_ms) {
  return wait_for(
      [&] {
        long now = blocked_in(tid);
        return calls.empty() ? now >= 0 : std::find(calls.begin(), calls.end(), now) != calls.end();
      },
      timeout_ms);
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

namespace {

// Removes a machine root and the runtime's folders of it and of the machine roots inside it, for
// any user, wherever they lie.
void remove_machine_root(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> roots{root};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) roots.push_back(it->path().string());
  for (const std::string& folder : winport::runtime_folders_of(roots)) fs::remove_all(folder, ec);
  fs::remove_all(root, ec);
}

}  // namespace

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
int run_tests(int argc, char** argv) {
  using namespace winport_test;
  winport::set_root(root_path());
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  kill_leftover_children();
  return rc;
}

pid_t g_tests = 0;

// A request to end the program is passed on to the tests, so that this process still cleans up.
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
  char tmpl[] = "/tmp/wproot-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  root_path() = tmpl;
  // The tests run in a child, so that the root and the runtime's folders go however they end:
  // a crash or an abort included.
  g_tests = ::fork();
  if (g_tests < 0) return 2;
  if (g_tests == 0) return run_tests(argc, argv);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, pass_on);
  int status = 0;
  while (::waitpid(g_tests, &status, 0) < 0 && errno == EINTR) {
  }
  remove_machine_root(root_path());
  if (WIFSIGNALED(status)) {
    // Ends as the tests did, so the runner reports the signal.
    signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
