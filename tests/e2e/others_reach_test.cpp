// A checkout where other users cannot go (root's home, a `mktemp -d` folder): the README's commands
// open the way to the build for the users they run programs as (scripts/lib/others-reach), or stop
// before they build, with one line naming the folder that shuts those users out.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "winport/testing.h"

namespace {

namespace fs = std::filesystem;

const std::string kLib = std::string(TAVI_SOURCE_DIR) + "/scripts/lib/others-reach";

// Runs `argv` in a process group of its own with `env` added, standard output and error together:
// its exit code (-1 when it outlived the bound, only a fault gets there: it and its group are
// killed).
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string& out,
        int bound_ms = 120000) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipe_fd[1], 1);
    ::dup2(pipe_fd[1], 2);
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
    for (const auto& e : env) ::putenv(::strdup(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fd[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  bool timed_out = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipe_fd[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pipe_fd[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fd[0]);
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) ::kill(-pid, SIGKILL);  // what the group left running
  return timed_out || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
}

// A folder only root may enter, in /tmp, removed with its holder.
class closed_folder {
 public:
  closed_folder() {
    std::string tmpl = "/tmp/tavi-reach-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;  // 0700
  }
  ~closed_folder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Lines of `text`.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool mounted_at_or_below(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == path || point.rfind(path + "/", 0) == 0) return true;
  }
  return false;
}

// The folder around a checkout-like tree shuts others out: the command runs with the way opened
// to them. They reach the build but may not list the folder nor read what they could not read
// before; root sees every entry as it is (a link stays a link); what the command writes in the
// build stays, a new entry of the closed folder goes with the command, and the folder, its mode
// and the mounts are as they were.
TEST(OthersReach, AFolderThatShutsOthersOutIsOpenedForTheCommandOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs programs as other users";
  ASSERT_NE(winport_test::nobody_uid(), static_cast<uid_t>(-1));
  closed_folder closed;
  ASSERT_FALSE(closed.path().empty());
  const std::string& d = closed.path();
  // The checkout lies two closed folders down: each is opened, the outer one first.
  const std::string checkout = d + "/inner/checkout";
  fs::create_directories(checkout + "/build/bin");
  fs::permissions(d + "/inner", fs::perms(0700));
  for (const char* part : {"", "/build", "/build/bin"}) fs::permissions(checkout + part, fs::perms(0755));
  std::ofstream(checkout + "/build/bin/program") << "of the build\n";
  std::ofstream(d + "/secret") << "root's own\n";
  fs::permissions(d + "/secret", fs::perms(0600));
  fs::create_directory_symlink("inner/checkout", d + "/link");
  fs::create_directory(d + "/closed");
  fs::permissions(d + "/closed", fs::perms(0700));

  const std::string probe =
      "as_nobody() { setpriv --reuid=nobody --regid=$(id -g nobody) --clear-groups \"$@\"; }\n"
      "as_nobody cat \"$1/inner/checkout/build/bin/program\" || echo 'nobody: no build'\n"
      "as_nobody ls \"$1/inner\" >/dev/null 2>&1 && echo 'nobody: listed the inner folder'\n"
      "as_nobody ls \"$1\" >/dev/null 2>&1 && echo 'nobody: listed the folder'\n"
      "as_nobody cat \"$1/secret\" 2>/dev/null && echo 'nobody: read the secret'\n"
      "as_nobody ls \"$1/closed\" >/dev/null 2>&1 && echo 'nobody: entered the closed entry'\n"
      "echo \"root: $(cd \"$1\" && LC_ALL=C ls -A | tr '\\n' ' ')\"\n"
      "echo \"link: $(readlink \"$1/link\")\"\n"
      "echo made >\"$1/new\" && echo 'new entry: made'\n"
      "echo kept >\"$1/inner/checkout/build/written\"\n";
  const std::string command =
      "set -euo pipefail\n. \"$1\"\nreach_needed=(\"$2/inner/checkout/build\")\nreach_written=(\"$2/inner/checkout/build\")\n"
      "others_reach reach-test bash -c \"$3\" probe \"$2\"\n";
  // A run inside another's namespace (a test of scripts/test running scripts/run-steps) opens
  // what that one did not.
  std::string out;
  ASSERT_EQ(0, run({"bash", "-c", command, "reach", kLib, d, probe}, {"TAVI_REACH_COVERED=/tmp/opened-before"}, out))
      << out;
  EXPECT_EQ(lines(out), (std::vector<std::string>{"of the build", "root: closed inner link secret ",
                                                   "link: inner/checkout", "new entry: made"}))
      << out;
  EXPECT_EQ("kept\n", winport_test::read_file(checkout + "/build/written"));
  EXPECT_FALSE(fs::exists(d + "/new"));
  for (const std::string& folder : {d, d + "/inner"}) {
    struct stat st;
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777) << folder;
  }
  EXPECT_FALSE(mounted_at_or_below(d));
  // A folder the namespace it runs in was to open and did not is not tried again.
  out.clear();
  EXPECT_EQ(2, run({"bash", "-c", command, "reach", kLib, d, probe}, {"TAVI_REACH_COVERED=" + d}, out)) << out;
  EXPECT_EQ(0u, out.rfind("reach-test: other users cannot enter " + d + ", ", 0)) << out;
  EXPECT_NE(std::string::npos, out.find("a private mount namespace did not open it")) << out;
}

// Where the command writes in the folder that shuts others out (the build or the run's output
// would be made in it), no way can be opened that lasts: each command stops at once, before it
// installs or builds anything, with one line that names the folder and the way out.
TEST(OthersReach, ACommandThatWouldWriteInTheClosedFolderStopsBeforeItBuilds) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs programs as other users";
  closed_folder closed;
  ASSERT_FALSE(closed.path().empty());
  const std::string& d = closed.path();
  const std::string build = fs::path(winport_test::build_bin_dir()).parent_path().string();
  const std::string scripts = std::string(TAVI_SOURCE_DIR) + "/scripts/";
  struct run_case {
    const char* command;
    std::vector<std::string> env;
  } cases[] = {
      {"test", {"BUILD_DIR=" + d + "/build", "JOBS=1"}},
      {"run", {"BUILD_DIR=" + d + "/build", "JOBS=1", "RUN_USER=nobody"}},
      {"run-steps", {"BUILD_DIR=" + build, "MACHINE_ROOT=" + d + "/machine", "RUN_USER=nobody"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string out;
    EXPECT_EQ(2, run({scripts + c.command}, c.env, out)) << out;
    const std::string expected = std::string("scripts/") + c.command + ": other users cannot enter " + d + ", ";
    EXPECT_EQ(1u, lines(out).size()) << out;
    EXPECT_EQ(0u, out.rfind(expected, 0)) << out;
    EXPECT_NE(std::string::npos, out.find("(chmod o+x " + d + ")")) << out;
    EXPECT_TRUE(fs::is_empty(d)) << "something was made in " << d;
  }
}

}  // namespace
