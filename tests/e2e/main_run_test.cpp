// The main run as a test: scripts/run-steps on a machine root of the test's own, with the adapter
// service on a free port, root or another user at the console. Every step it prints must succeed,
// the main window's image must be written beside the run's output, and nothing of that machine
// root may be left running.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loopback_socket.h"
#include "winport/testing.h"

namespace {

// The script's standard output and its exit code; `user` is its RUN_USER (none: root).
int run_steps(const std::string& root, uint16_t port, const std::string& user, std::string& out) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fd[1], 1);
    ::dup2(pipe_fd[1], 2);
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
    ::setenv("BUILD_DIR", (winport_test::build_bin_dir() + "/..").c_str(), 1);
    ::setenv("MACHINE_ROOT", root.c_str(), 1);
    ::setenv("ADAPTER_PORT", std::to_string(port).c_str(), 1);
    if (!user.empty()) ::setenv("RUN_USER", user.c_str(), 1);
    const std::string script = std::string(TAVI_SOURCE_DIR) + "/scripts/run-steps";
    ::execl(script.c_str(), script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fd[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(pipe_fd[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Processes whose environment names the machine root.
std::vector<std::string> processes_of(const std::string& root) {
  std::vector<std::string> found;
  const std::string want = "WINPORT_ROOT=" + root;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, want) == 0) found.push_back(e.path().filename().string());
      at = end + 1;
    }
  }
  return found;
}

// The main run with `user` at the console (none: root): every step succeeds, the main window's
// image is made and nothing is left running.
void every_step_succeeds(const std::string& user) {
  const std::string out_dir = winport_test::test_root() + "/run";
  const std::string root = out_dir + "/machine";
  std::string out;
  const loopback::reserved_port port;
  ASSERT_NE(0, port.port());
  const int rc = run_steps(root, port.port(), user, out);
  EXPECT_EQ(0, rc) << out;
  EXPECT_EQ(std::string::npos, out.find("[FAILED]")) << out;
  const std::string logon = "[ok] session 1 logged on by the session agent for " + (user.empty() ? "root" : user);
  EXPECT_NE(std::string::npos, out.find(logon)) << logon << "\n" << out;
  for (const char* step : {
           "[ok] installed on ",
           "[ok] session 1 logged on by the session agent",
           "[ok] service TAVIFrameworkV2 running",
           "[ok] service TaviApiAdapter running",
           "[ok] key described by devprobe",
           "[ok] shared key state published by the device-watch service",
           "[ok] certificate manager running offscreen in session 1",
           "[ok] certificates registered in the user's store",
           "[ok] image of the main window",
           "[ok] SOF signature verified with OpenSSL",
           "[ok] the SAF library of that program is the proxy of the 64-bit folder",
           "[ok] CryptoAPI signature verified with OpenSSL",
           "[ok] CNG signature verified with OpenSSL",
           "[ok] certificates gone from the user's store",
           "[ok] service TAVIFrameworkV2 stopped",
           "[ok] service TaviApiAdapter stopped",
           "[ok] no process of this machine root is left",
       })
    EXPECT_NE(std::string::npos, out.find(step)) << step << "\n" << out;
  // What the signatures printed: OpenSSL's verdicts, shown on the run's output.
  for (const char* line : {"SOF signature: ", "CryptoAPI signature: ", "CNG signature: ",
                           "OpenSSL: verified; changed data rejected"})
    EXPECT_NE(std::string::npos, out.find(line)) << line;
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(out_dir + "/certmanager.png", ec), 0u) << ec.message();
  EXPECT_TRUE(processes_of(root).empty());
}

TEST(MainRun, EveryStepSucceedsAndNothingIsLeftRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "the services and the session need an administrator";
  every_step_succeeds("");
}

// RUN_USER: a user other than root at the console, whose own programs use the key.
TEST(MainRun, EveryStepSucceedsForAConsoleUserOtherThanRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the services and the session need an administrator";
  winport_test::temporary_user user;
  ASSERT_TRUE(user.ok());
  // The run's folders lie in this program's machine root, which only root may enter, as a checkout
  // in root's home: the run opens the way to them for the user. Its output folder is there first,
  // as a checkout is.
  struct stat st;
  ASSERT_EQ(0, ::stat(winport_test::test_root().c_str(), &st));
  ASSERT_EQ(0u, st.st_mode & 0077);
  const std::string out_dir = winport_test::test_root() + "/run";
  ASSERT_EQ(0, ::mkdir(out_dir.c_str(), 0755));
  ASSERT_EQ(0, ::chmod(out_dir.c_str(), 0755));
  every_step_succeeds(user.name());
}

}  // namespace
