// Listing the tests (the build's test discovery runs every test program with --gtest_list_tests)
// writes nothing outside the build: no machine root where the default one lies, no runtime folder,
// nothing in /tmp. Each program is listed as the build lists it, in a private mount namespace where
// /var/lib, /run and /tmp are empty folders of their own, in which nothing may be made, even for a
// while.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "winport/testing.h"

namespace {

namespace fs = std::filesystem;

// Runs `program --gtest_list_tests` with the environment a build's listing has (none of this test
// program's machine root): its exit code, -1 when it outlived the bound.
int list(const std::string& program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    const std::string env_path = std::string("PATH=") + (path ? path : "/usr/bin:/bin");
    const std::string env_home = std::string("HOME=") + (home ? home : "/root");
    char* const envp[] = {const_cast<char*>(env_path.c_str()), const_cast<char*>(env_home.c_str()), nullptr};
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--gtest_list_tests"), nullptr};
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  return pid < 0 ? -1 : winport_test::wait_child(pid, 120000);
}

// When an entry of the folder was last made or removed.
timespec changed_at(const std::string& folder) {
  struct stat st {};
  ::stat(folder.c_str(), &st);
  return st.st_mtim;
}

// What lies in `folder`, as " <folder>/<name>" each (removed after), or " <folder> (written)" when
// it is empty but entries came and went since `before`.
std::string take_entries(const std::string& folder, const timespec& before) {
  std::string found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    found += " " + e.path().string();
    fs::remove_all(e.path(), ec);
  }
  const timespec now = changed_at(folder);
  if (found.empty() && (now.tv_sec != before.tv_sec || now.tv_nsec != before.tv_nsec))
    found = " " + folder + " (written)";
  return found;
}

// argv: the build's tests folder, the report file. In a mount namespace of its own: each test
// program of the build listed with empty /var/lib, /run and /tmp (this last one only when the
// build does not lie in it); a line per program that failed to list or left anything there,
// written to the report.
WINPORT_TEST_CHILD(list_every_program) {
  const std::string tests_dir = argv[1];
  const int report = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (report < 0) return 2;
  auto say = [report](const std::string& text) { return ::write(report, text.data(), text.size()) >= 0; };
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    say(std::string("no mount namespace: ") + std::strerror(errno) + "\n");
    return 1;
  }
  std::vector<std::string> watched{"/var/lib", "/run"};
  if (tests_dir.rfind("/tmp/", 0) != 0) watched.push_back("/tmp");
  for (const std::string& folder : watched) {
    const char* mode = folder == "/tmp" ? "mode=1777" : "mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, mode) != 0) {
      say("no tmpfs on " + folder + ": " + std::strerror(errno) + "\n");
      return 1;
    }
  }
  std::vector<std::string> programs;
  for (const auto& e : fs::directory_iterator(tests_dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.size() > 6 && name.compare(name.size() - 6, 6, "_tests") == 0)
      programs.push_back(e.path().string());
  }
  std::sort(programs.begin(), programs.end());
  if (programs.empty()) say("no test program in " + tests_dir + "\n");
  for (const std::string& program : programs) {
    std::vector<timespec> before;
    for (const std::string& folder : watched) before.push_back(changed_at(folder));
    const int rc = list(program);
    std::string left;
    for (size_t i = 0; i < watched.size(); ++i) left += take_entries(watched[i], before[i]);
    if (rc != 0 || !left.empty())
      say(fs::path(program).filename().string() + ": listed with " + std::to_string(rc) + (left.empty() ? "" : ", left") +
          left + "\n");
  }
  return 0;
}

TEST(TestListing, EveryTestProgramIsListedWithoutWritingOutsideTheBuild) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  const std::string tests_dir = (fs::path(winport_test::build_bin_dir()).parent_path() / "tests").string();
  const std::string report = winport_test::test_root() + "/listing-report";
  EXPECT_EQ(0, winport_test::run_child("list_every_program", {tests_dir, report}, {}, 1800000));
  EXPECT_EQ("", winport_test::read_file(report));
}

}  // namespace
