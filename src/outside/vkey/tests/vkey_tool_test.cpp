// The vkey tool as a shell uses it.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "vkey/store.h"
#include "winport/testing.h"

namespace {

// Runs bin/vkey with standard output and error on one pipe, as x=$(vkey ... 2>&1) does (as `uid`
// when given); true when the pipe reaches its end (every writer gone) within `ms`. `out` gets what
// was written.
bool run_captured(const std::vector<std::string>& args, std::string& out, int& status, int ms, int uid = -1) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  std::string exe = winport_test::build_bin_dir() + "/vkey";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    if (uid >= 0 && !winport_test::become_user(uid_t(uid), gid_t(uid))) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  bool ended = false;
  for (;;) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, ms) != 1) break;
    char buf[256];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  ::waitpid(pid, &status, 0);
  return ended;
}

// The key server lives on detached: the caller's pipe does not wait for its removal, and the
// logon of the session it was put in from (which a logoff ends) is not the server's.
TEST(VkeyTool, InsertLeavesTheCallersOutputAndLogonToThem) {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  vkey::key_info k;
  k.id = "CAP1", k.serial = "CAP1";
  ASSERT_EQ(vkey::create_key(k), vkey::ok);
  std::string out;
  int status = -1;
  ::setenv("WINPORT_LOGON", "1.2", 1);
  const bool ended = run_captured({"insert", "CAP1"}, out, status, 20000);
  ::unsetenv("WINPORT_LOGON");
  EXPECT_TRUE(ended) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  vkey::key_info got;
  ASSERT_EQ(vkey::load_key("CAP1", got), vkey::ok);
  EXPECT_TRUE(got.present);
  EXPECT_TRUE(vkey::daemon_alive(got.daemon_pid));
  const std::string env = winport_test::read_file("/proc/" + std::to_string(got.daemon_pid) + "/environ");
  EXPECT_FALSE(env.empty());
  EXPECT_EQ(std::string::npos, env.find("WINPORT_LOGON=")) << "the key server carries the caller's logon";
  out.clear();
  EXPECT_TRUE(run_captured({"remove", "CAP1"}, out, status, 20000)) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

// A key is put in by root, as one is plugged into the machine: another user is told so and the key
// stays out.
TEST(VkeyTool, AnotherUserCannotPutRootsKeyIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::setenv("WINPORT_HIDRAW", "0", 1);
  vkey::key_info k;
  k.id = "CAP2", k.serial = "CAP2";
  ASSERT_EQ(vkey::create_key(k), vkey::ok);
  ASSERT_EQ(::chmod(winport_test::test_root().c_str(), 0755), 0);
  std::string out;
  int status = -1;
  EXPECT_TRUE(run_captured({"insert", "CAP2"}, out, status, 20000, 65534)) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == vkey::no_such_key) << out;
  EXPECT_NE(out.find("put in and changed by root"), std::string::npos) << out;
  vkey::key_info got;
  ASSERT_EQ(vkey::load_key("CAP2", got), vkey::ok);
  EXPECT_FALSE(got.present);
}

}  // namespace
