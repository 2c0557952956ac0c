// The test programs' main: a program leaves no machine root and no runtime folder behind, also when
// its tests crash and when other processes, of other users, made folders for its roots.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "winport/fs.h"
#include "winport/session.h"
#include "winport/testing.h"

namespace fs = std::filesystem;

namespace {

// The runtime's folders of this process's machine root, as the user asked for (argv[1]: "nobody"
// or "self") finds them; with "logon", those root makes for nobody when its agent logs it on.
WINPORT_TEST_CHILD(make_runtime_folders) {
  if (std::string(argv[1]) == "logon") {
    if (!winport::session_register(5, winport_test::nobody_uid())) return 2;
    winport::session_unregister(5);
    return 0;
  }
  if (std::string(argv[1]) == "nobody" && !winport_test::become_nobody()) return 20;
  return winport::own_session_dir(1).empty() ? 1 : 0;
}

const char kLeaveNote[] = "WINPORT_TEST_LEAVE_NOTE";

}  // namespace

// Run only inside the program TestMain.ACrashLeavesNothingBehind starts: notes its machine root,
// has folders made for it and for a machine root inside it, and crashes.
TEST(TestMain, CrashesWhenAsked) {
  const char* note = std::getenv(kLeaveNote);
  if (!note) GTEST_SKIP() << "run by ACrashLeavesNothingBehind";
  winport_test::write_file(note, winport_test::test_root());
  const std::string inner = winport_test::test_root() + "/inner";
  ASSERT_TRUE(winport::make_dirs(inner));
  ASSERT_EQ(0, winport_test::run_child("make_runtime_folders", {"self"}, {"WINPORT_ROOT=" + inner}));
  if (winport_test::nobody_uid() != static_cast<uid_t>(-1) && ::geteuid() == 0) {
    ASSERT_EQ(0, winport_test::run_child("make_runtime_folders", {"nobody"}));
    ASSERT_EQ(0, winport_test::run_child("make_runtime_folders", {"logon"}));
  }
  std::abort();
}

TEST(TestMain, ACrashLeavesNothingBehind) {
  const std::string note = winport_test::test_root() + "/Temp/crashed_root";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv(kLeaveNote, note.c_str(), 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::freopen("/dev/null", "w", stdout);
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=TestMain.CrashesWhenAsked", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGABRT, WTERMSIG(status));
  const std::string root = winport_test::read_file(note);
  ASSERT_FALSE(root.empty());
  const std::string runtime = winport::runtime_dir_of(root);
  const uid_t nobody = winport_test::nobody_uid();
  for (const std::string& path : {root, runtime, runtime + "-u" + std::to_string(nobody),
                                  winport::runtime_fallback_of(root, nobody), winport::runtime_dir_of(root + "/inner")})
    EXPECT_FALSE(fs::exists(path)) << path;
}
