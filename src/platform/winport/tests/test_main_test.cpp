// The test programs' main: a program leaves no machine root, no runtime folder and no account of
// its own behind, also when its tests crash and when other processes, of other users, made folders
// for its roots; a program killed outright leaves nothing once the next one has started, and that
// one removes no root and no account but those of runs that ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "winport/fs.h"
#include "winport/process.h"
#include "winport/session.h"
#include "winport/testing.h"

namespace fs = std::filesystem;

namespace {

// The runtime's folders of this process's machine root, as the user asked for (argv[1]: "nobody"
// or "self", which lays the root out as its starters do) finds them; with "logon", those root
// makes for nobody when its agent logs it on.
WINPORT_TEST_CHILD(make_runtime_folders) {
  if (std::string(argv[1]) == "logon") {
    if (!winport::session_register(5, winport_test::nobody_uid())) return 2;
    winport::session_unregister(5);
    return 0;
  }
  if (std::string(argv[1]) == "nobody" && !winport_test::become_nobody()) return 20;
  if (std::string(argv[1]) == "self" && !winport::lay_out_root()) return 3;
  return winport::own_session_dir(1).empty() ? 1 : 0;
}

const char kLeaveNote[] = "WINPORT_TEST_LEAVE_NOTE";
const char kKillNote[] = "WINPORT_TEST_KILL_NOTE";
const char kIgnoreNote[] = "WINPORT_TEST_IGNORE_NOTE";
const char kKillShared[] = "WINPORT_TEST_KILL_SHARED";

// Gives itself the command name argv[1] as "nobody" and sleeps until killed.
WINPORT_TEST_CHILD(sleep_as_nobody) {
  if (!winport_test::become_nobody()) return 20;
  ::prctl(PR_SET_NAME, argv[1]);
  for (;;) ::pause();
}

// Makes, as "nobody", the folder argv[1] holding the run record argv[2], and the link argv[3] to
// the folder argv[4].
WINPORT_TEST_CHILD(plant_roots) {
  if (!winport_test::become_nobody()) return 20;
  if (::mkdir(argv[1], 0700) != 0) return 1;
  winport_test::write_file(std::string(argv[1]) + "/.wp-test-run", argv[2]);
  return ::symlink(argv[4], argv[3]) == 0 ? 0 : 2;
}

// This test program run again with a filter, extra environment and the signals `ignored` ignored,
// as a shell starts it under nohup or in the background; its output goes nowhere.
pid_t start_program(const std::string& filter, const std::vector<std::string>& env = {},
                    const std::vector<int>& ignored = {}) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string arg = "--gtest_filter=" + filter;
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& e : env) ::putenv(::strdup(e.c_str()));
    for (int sig : ignored) ::signal(sig, SIG_IGN);
    ::freopen("/dev/null", "w", stdout);
    ::execl(self.c_str(), self.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// A run of the program that starts its tests and ends: the run a developer starts next.
int next_run() {
  int status = 0;
  const pid_t pid = start_program("TestMain.CrashesWhenAsked");
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A process held by pidfd, so that a number reused after its end is never taken for it.
struct held_process {
  int fd = -1;
  explicit held_process(pid_t pid) : fd(::pidfd_open(pid, 0)) {}
  ~held_process() {
    if (fd >= 0) ::close(fd);
  }
  held_process(const held_process&) = delete;
  held_process& operator=(const held_process&) = delete;
  bool ended() const {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&p, 1, 0) == 1;
  }
};

std::string pid_namespace() { return fs::read_symlink("/proc/self/ns/pid").string(); }

// A run record: the program's pid, its start and its pid namespace.
std::string run_record(pid_t pid, uint64_t start, const std::string& ns = pid_namespace()) {
  return std::to_string(pid) + " " + std::to_string(start) + " " + ns + "\n";
}

uint64_t start_of(pid_t pid) {
  const std::optional<winport::proc_stat> st = winport::read_proc_stat(static_cast<uint32_t>(pid));
  return st ? st->start : 0;
}

// A pid that no process has any more.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Machine roots a test made and other paths it planted, removed (the roots with their runtime
// folders) however the test ends.
struct made_paths {
  std::vector<std::string> roots, others;
  made_paths() = default;
  made_paths(const made_paths&) = delete;
  made_paths& operator=(const made_paths&) = delete;
  ~made_paths() {
    std::error_code ec;
    for (const std::string& path : others) fs::remove_all(path, ec);
    for (const std::string& path : roots) {
      fs::remove_all(path, ec);
      fs::remove_all(winport::runtime_dir_of(path), ec);
    }
  }
};

// As "nobody": makes the folder argv[1].
WINPORT_TEST_CHILD(make_folder_as_nobody) {
  if (!winport_test::become_nobody()) return 20;
  return ::mkdir(argv[1], 0700) == 0 ? 0 : 1;
}

// A process of the account `user` that names no machine root in its environment (so only the
// account ties it to the run): it sleeps until killed.
pid_t sleep_as(const winport_test::temporary_user& user) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* const no_env[] = {nullptr};
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    if (winport_test::become_user(user.uid(), user.gid()))
      ::execle("/bin/sleep", "sleep", "infinity", static_cast<char*>(nullptr), no_env);
    ::_exit(127);
  }
  return pid;
}

// argv: uid, gid, name, a folder every user may write. As that account: what an account leaves
// where every user may write: Qt's runtime folder of a user without one (/tmp/runtime-<name>), a
// file in /var/tmp and in /dev/shm, and in the folder a folder of its own and a link to a file of
// root's there.
WINPORT_TEST_CHILD(leave_files_as) {
  if (argc != 5 || !winport_test::become_user(uid_t(std::atoi(argv[1])), gid_t(std::atoi(argv[2])))) return 20;
  const std::string name = argv[3], shared = argv[4];
  if (::mkdir(("/tmp/runtime-" + name).c_str(), 0700) != 0 || ::mkdir((shared + "/" + name).c_str(), 0755) != 0)
    return 21;
  for (const std::string& file : {"/tmp/runtime-" + name + "/socket", "/var/tmp/" + name, "/dev/shm/" + name,
                                  shared + "/" + name + "/file"})
    if (!winport_test::write_new_file(file, "x")) return 22;
  return ::symlink((shared + "/roots").c_str(), (shared + "/" + name + ".link").c_str()) == 0 ? 0 : 23;
}

// What leave_files_as left for the account `name` in `shared`.
std::vector<std::string> left_by(const std::string& name, const std::string& shared) {
  return {"/tmp/runtime-" + name, "/var/tmp/" + name, "/dev/shm/" + name, shared + "/" + name,
          shared + "/" + name + ".link"};
}

// Whether the account `name` exists.
bool account_exists(const std::string& name) { return !name.empty() && ::getpwnam(name.c_str()) != nullptr; }

// A fresh name for a machine root as test programs make them, not yet made.
std::string unused_root_name() {
  char tmpl[] = "/tmp/wproot-XXXXXX";
  if (!::mkdtemp(tmpl)) return {};
  ::rmdir(tmpl);
  return tmpl;
}

// As argv[2] ("root" or "nobody"): writes argv[3] bytes as the new file argv[1]; 0 when it did.
WINPORT_TEST_CHILD(write_new_file_as) {
  if (std::string(argv[2]) == "nobody" && !winport_test::become_nobody()) return 20;
  return winport_test::write_new_file(argv[1], std::string(std::stoul(argv[3]), 'x')) ? 0 : 21;
}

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
  // An account of the test's own, with a process of it, neither of which the crash lets go.
  if (::geteuid() == 0) {
    static winport_test::temporary_user user;
    ASSERT_TRUE(user.ok());
    ASSERT_GT(sleep_as(user), 0);
    winport_test::write_file(note, winport_test::test_root() + "\n" + user.name());
  }
  std::abort();
}

TEST(TestMain, ACrashLeavesNothingBehind) {
  const std::string note = winport_test::test_root() + "/Temp/crashed_root";
  pid_t pid = start_program("TestMain.CrashesWhenAsked", {std::string(kLeaveNote) + "=" + note});
  ASSERT_GE(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGABRT, WTERMSIG(status));
  std::istringstream noted(winport_test::read_file(note));
  std::string root, account;
  ASSERT_TRUE(std::getline(noted, root) && !root.empty());
  if (::geteuid() == 0) {
    ASSERT_TRUE(std::getline(noted, account));
    EXPECT_FALSE(account_exists(account)) << "the account " << account << " outlived the crashed run";
  }
  const std::string runtime = winport::runtime_dir_of(root);
  const uid_t nobody = winport_test::nobody_uid();
  for (const std::string& path : {root, runtime, runtime + "-u" + std::to_string(nobody),
                                  winport::runtime_fallback_of(root, nobody), winport::runtime_dir_of(root + "/inner")})
    EXPECT_FALSE(fs::exists(path)) << path;
}

// Run only inside the program TestMain.AKilledRunLeavesNothingAfterTheNextRun starts: starts
// processes on its machine root (a child, one that left the process tree as services do, one of
// "nobody"), has folders made for the root and a marks folder, notes all of it and waits to be killed.
TEST(TestMain, WaitsToBeKilled) {
  const char* note = std::getenv(kKillNote);
  if (!note) GTEST_SKIP() << "run by AKilledRunLeavesNothingAfterTheNextRun";
  const pid_t child = winport_test::spawn_named_child("wp_left_child");
  ASSERT_GT(child, 0);
  int pipe_fds[2];
  ASSERT_EQ(0, ::pipe(pipe_fds));
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    const pid_t detached = ::fork();
    if (detached == 0) {
      ::execl(self.c_str(), self.c_str(), "--wp-child=wp_named_sleeper", "wp_left_daemon", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(pipe_fds[1], &detached, sizeof detached);
    ::_exit(0);
  }
  pid_t detached = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof detached), ::read(pipe_fds[0], &detached, sizeof detached));
  ASSERT_EQ(0, winport_test::wait_child(middle));
  pid_t nobodys = 0;
  const bool with_nobody = winport_test::nobody_uid() != static_cast<uid_t>(-1) && ::geteuid() == 0;
  if (with_nobody) {
    nobodys = winport_test::spawn_child("sleep_as_nobody", {"wp_left_nobody"});
    ASSERT_EQ(0, winport_test::run_child("make_runtime_folders", {"nobody"}));
  }
  ASSERT_EQ(0, winport_test::run_child("make_runtime_folders", {"self"}));
  // An account of the test's own, with a process of it off the machine root.
  static std::optional<winport_test::temporary_user> user;
  pid_t users = 0;
  if (::geteuid() == 0) {
    user.emplace();
    ASSERT_TRUE(user->ok());
    ASSERT_EQ(0, winport_test::run_child("leave_files_as", {std::to_string(user->uid()), std::to_string(user->gid()),
                                                            user->name(), std::getenv(kKillShared)}));
    users = sleep_as(*user);
    ASSERT_GT(users, 0);
    const std::string comm = "/proc/" + std::to_string(users) + "/comm";
    ASSERT_TRUE(winport_test::wait_for([&] { return winport_test::read_file(comm) == "sleep\n"; }, 30000));
  }
  for (auto [pid, name] : {std::pair{detached, "wp_left_daemon"}, {nobodys, "wp_left_nobody"}}) {
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    const std::string line = name + std::string("\n");
    const auto named = [&] { return winport_test::read_file(comm) == line; };
    ASSERT_TRUE(pid == 0 || winport_test::wait_for(named, 30000)) << name;
  }
  // A marks folder of the run's own, and a machine root of a test's own beside the program's.
  static std::optional<winport_test::marks_folder> marks;
  marks.emplace("killedmarks");
  ASSERT_FALSE(marks->path().empty());
  static std::optional<winport_test::machine_root> other;
  other.emplace("killedother");
  ASSERT_FALSE(other->path().empty());
  std::ostringstream out;
  out << winport_test::test_root() << "\n" << marks->path() << "\n" << other->path() << "\n" << ::getpid() << " " << child << " " << detached << " " << nobodys << " "
      << users << "\n" << (user ? user->name() : "") << "\n";
  winport_test::write_file(std::string(note) + ".new", out.str());
  ASSERT_EQ(0, ::rename((std::string(note) + ".new").c_str(), note));
  // Waits for the SIGKILL the test sends its program (the parent-death signal ends this process
  // with it).
  for (;;) ::pause();
}

TEST(TestMain, AKilledRunLeavesNothingAfterTheNextRun) {
  const std::string note = winport_test::test_root() + "/Temp/killed_run";
  // Where the killed run's account leaves a folder and a link to a file of root's.
  winport_test::marks_folder shared_folder("killedleft");
  const std::string& shared = shared_folder.path();
  ASSERT_FALSE(shared.empty());
  ASSERT_TRUE(winport_test::write_new_file(shared + "/roots", "root's"));
  made_paths planted;
  const pid_t program = start_program("TestMain.WaitsToBeKilled",
                                      {std::string(kKillNote) + "=" + note, std::string(kKillShared) + "=" + shared});
  ASSERT_GT(program, 0);
  const bool noted = winport_test::wait_for([&] { return fs::exists(note); }, 60000);
  if (!noted) ::kill(program, SIGKILL);
  int status = 0;
  ASSERT_TRUE(noted);
  std::istringstream in(winport_test::read_file(note));
  std::string root, marks, other;
  pid_t tests = 0, child = 0, detached = 0, nobodys = 0, users = 0;
  std::string account;
  ASSERT_TRUE(std::getline(in, root) && std::getline(in, marks) && std::getline(in, other) &&
              in >> tests >> child >> detached >> nobodys >> users);
  in >> account;
  ASSERT_TRUE(fs::is_directory(marks)) << marks;
  ASSERT_TRUE(fs::is_directory(other)) << other;
  ASSERT_EQ(::geteuid() == 0, account_exists(account));
  std::vector<std::unique_ptr<held_process>> left;
  for (pid_t pid : {tests, child, detached, nobodys, users})
    if (pid > 0) left.push_back(std::make_unique<held_process>(pid));
  for (const auto& p : left) ASSERT_GE(p->fd, 0);

  ASSERT_EQ(0, ::kill(program, SIGKILL));
  ASSERT_EQ(program, ::waitpid(program, &status, 0));
  // The tests die with their program.
  EXPECT_TRUE(winport_test::wait_for([&] { return left[0]->ended(); }, 30000));

  // Another program starting meanwhile may be the one that cleans up: what goes is waited for.
  ASSERT_EQ(0, next_run());
  for (const auto& p : left) EXPECT_TRUE(winport_test::wait_for([&] { return p->ended(); }, 30000));
  const std::string runtime = winport::runtime_dir_of(root);
  for (const std::string& path : {root, marks, other, winport::runtime_dir_of(other), runtime,
                                  runtime + "-u" + std::to_string(winport_test::nobody_uid())})
    EXPECT_TRUE(winport_test::wait_for([&] { return !fs::exists(path); }, 30000)) << path;
  EXPECT_TRUE(winport_test::wait_for([&] { return !account_exists(account); }, 30000))
      << "the killed run's account " << account;
  if (!account.empty()) {
    for (const std::string& path : left_by(account, shared))
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the killed run's account left " << path;
    planted.others = left_by(account, shared);
    EXPECT_EQ("root's", winport_test::read_file(shared + "/roots"));
  }
  EXPECT_TRUE(fs::exists(winport_test::test_root() + "/Temp"));
}

// An account of the test's own leaves files where every user may write; its end removes them (a
// link as itself, not what it names), and what another user has there stays.
TEST(TestMain, AnAccountsEndRemovesWhatItLeftWhereOthersWrite) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  winport_test::marks_folder shared("accountleft");
  ASSERT_FALSE(shared.path().empty());
  ASSERT_TRUE(winport_test::write_new_file(shared.path() + "/roots", "root's"));
  made_paths left;
  std::string name;
  {
    winport_test::temporary_user user;
    ASSERT_TRUE(user.ok());
    name = user.name();
    left.others = left_by(name, shared.path());
    left.others.push_back("/tmp/" + name + ".nobody");
    ASSERT_EQ(0, winport_test::run_child("leave_files_as", {std::to_string(user.uid()), std::to_string(user.gid()),
                                                            name, shared.path()}));
    ASSERT_EQ(0, winport_test::run_child("make_folder_as_nobody", {"/tmp/" + name + ".nobody"}));
    for (const std::string& path : left_by(name, shared.path()))
      ASSERT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  }
  for (const std::string& path : left_by(name, shared.path()))
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the ended account left " << path;
  EXPECT_EQ("root's", winport_test::read_file(shared.path() + "/roots"));
  EXPECT_TRUE(fs::is_directory("/tmp/" + name + ".nobody")) << "another user's folder went with the account";
}

// Run only inside the program TestMain.SignalsIgnoredAtTheStartStayIgnored starts: notes its
// process and passes once told to go on.
TEST(TestMain, WaitsToGoOn) {
  const char* note = std::getenv(kIgnoreNote);
  if (!note) GTEST_SKIP() << "run by SignalsIgnoredAtTheStartStayIgnored";
  winport_test::write_file(std::string(note) + ".new", std::to_string(::getpid()));
  ASSERT_EQ(0, ::rename((std::string(note) + ".new").c_str(), note));
  EXPECT_TRUE(winport_test::wait_for_file(std::string(note) + ".go", 60000));
}

// A program started with a request to end ignored (SIGHUP under nohup, SIGINT in a background job)
// ignores it in its tests too, and runs to its end.
TEST(TestMain, SignalsIgnoredAtTheStartStayIgnored) {
  const std::string note = winport_test::test_root() + "/Temp/ignoring";
  const pid_t program =
      start_program("TestMain.WaitsToGoOn", {std::string(kIgnoreNote) + "=" + note}, {SIGHUP, SIGINT});
  ASSERT_GT(program, 0);
  const bool noted = winport_test::wait_for([&] { return fs::exists(note); }, 60000);
  if (!noted) ::kill(program, SIGKILL);
  int status = 0;
  ASSERT_TRUE(noted);
  const pid_t tests = static_cast<pid_t>(std::stol(winport_test::read_file(note)));
  // An ignored signal is dropped as it is sent: once kill returns, it has come and gone.
  for (pid_t pid : {program, tests})
    for (int sig : {SIGHUP, SIGINT}) EXPECT_EQ(0, ::kill(pid, sig));
  winport_test::write_file(note + ".go", "");
  ASSERT_EQ(program, ::waitpid(program, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Roots with the runtime folder of each, as a killed run leaves them and as they must not be taken
// for one; the next run removes the first kind only.
TEST(TestMain, TheNextRunRemovesOnlyRootsOfRunsThatEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes runtime folders in /run, which only root may";
  const pid_t owner = ::getppid();  // this program, whose own root is live
  const uint64_t started = start_of(owner);
  ASSERT_NE(0u, started);
  struct root_case {
    const char* what;
    std::string record;  // empty: none
    mode_t mode;
    bool removed;
  } cases[] = {
      {"a run that ended", run_record(ended_pid(), 1), 0700, true},
      {"a pid taken by another process since", run_record(owner, started + 1), 0755, true},
      {"a live run", run_record(owner, started), 0700, false},
      {"a run being set up", "", 0700, false},
      {"a run of another pid namespace", run_record(ended_pid(), 1, "pid:[1]"), 0700, false},
      {"a cut record", run_record(ended_pid(), 1).substr(0, 6), 0700, false},
      {"a root others may write in", run_record(ended_pid(), 1), 0777, false},
  };
  made_paths left;
  const std::vector<std::string>& made = left.roots;
  for (auto& c : cases) {
    char tmpl[] = "/tmp/wproot-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    left.roots.push_back(tmpl);
    ASSERT_TRUE(winport::make_dirs(winport::runtime_dir_of(tmpl)));
    ASSERT_EQ(0, ::chmod(tmpl, c.mode));
    if (!c.record.empty()) {
      const std::string record = std::string(tmpl) + "/.wp-test-run";
      winport_test::write_file(record + ".new", c.record);
      ASSERT_EQ(0, ::rename((record + ".new").c_str(), record.c_str()));
    }
  }
  // What "nobody" makes in /tmp: a root of its own whose run ended, and a link to one of ours.
  const bool with_nobody = winport_test::nobody_uid() != static_cast<uid_t>(-1) && ::geteuid() == 0;
  std::string planted, link;
  const std::string target = winport_test::test_root() + "/Temp/linked_root";
  if (with_nobody) {
    planted = unused_root_name();
    link = unused_root_name();
    left.others = {planted, link};
    ASSERT_TRUE(winport::make_dirs(target));
    winport_test::write_file(target + "/.wp-test-run", run_record(ended_pid(), 1));
    ASSERT_EQ(0, winport_test::run_child("plant_roots", {planted, run_record(ended_pid(), 1), link, target}));
  }

  // An ended run's record naming an account it did not make (this run's own): the account stays.
  winport_test::temporary_user ours;
  ASSERT_TRUE(ours.ok());
  winport_test::write_file(made[0] + "/.wp-test-accounts", ours.name() + "\n");

  ASSERT_EQ(0, next_run());
  EXPECT_TRUE(account_exists(ours.name())) << "an account of another run was taken for the ended run's";
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    for (const std::string& path : {made[i], winport::runtime_dir_of(made[i])}) {
      if (cases[i].removed)
        EXPECT_TRUE(winport_test::wait_for([&] { return !fs::exists(path); }, 30000)) << path;
      else
        EXPECT_TRUE(fs::exists(path)) << path;
    }
  }
  if (with_nobody) {
    EXPECT_TRUE(fs::exists(planted + "/.wp-test-run"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target + "/.wp-test-run"));
  }
}

// A folder another user made in a root's Temp is no machine root of this run, whatever its name:
// the cleanup of the root removes the runtime folder of a root of its own inside, and leaves alone
// the one a root at the other user's folder would have (its name may be chosen to match the
// runtime folder of a root that is not this run's).
TEST(TestMain, TheCleanupLeavesTheRuntimeFolderNamedAfterAnotherUsersFolder) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  made_paths left;
  char tmpl[] = "/tmp/wproot-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string root = tmpl, temp = root + "/Temp", ours = temp + "/ours", theirs = temp + "/theirs";
  left.roots = {root, ours, theirs};
  ASSERT_EQ(0, ::chmod(root.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(temp.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(temp.c_str(), 01777));
  ASSERT_EQ(0, winport_test::run_child("make_folder_as_nobody", {theirs}));
  ASSERT_TRUE(winport::make_dirs(ours));
  for (const std::string& folder : {ours, theirs}) ASSERT_TRUE(winport::make_dirs(winport::runtime_dir_of(folder)));
  winport_test::write_file(root + "/.wp-test-run.new", run_record(ended_pid(), 1));
  ASSERT_EQ(0, ::rename((root + "/.wp-test-run.new").c_str(), (root + "/.wp-test-run").c_str()));

  ASSERT_EQ(0, next_run());
  // Another program starting meanwhile may be the one that cleans up: what goes is waited for.
  EXPECT_TRUE(winport_test::wait_for([&] { return !fs::exists(root); }, 30000));
  EXPECT_TRUE(winport_test::wait_for([&] { return !fs::exists(winport::runtime_dir_of(ours)); }, 30000));
  EXPECT_TRUE(fs::exists(winport::runtime_dir_of(theirs)));
}

// A mark another process leaves appears whole: a reader that finds its name, as soon as the name is
// made, reads all it holds, whoever wrote it (root or nobody, in a folder both write); a name
// already taken, by a link another user planted too, stays as it was.
TEST(TestMain, ANewFileAppearsWhole) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  const winport_test::marks_folder marks("wpwhole");
  ASSERT_FALSE(marks.path().empty());
  // Large enough that writing it takes a while after the name is made, if it is made first.
  constexpr off_t kSize = 64 << 20;
  for (const char* writer : {"root", "nobody"}) {
    SCOPED_TRACE(writer);
    const std::string path = marks.path() + "/" + writer;
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, marks.path().c_str(), IN_CREATE), 0);
    const pid_t child = winport_test::spawn_child("write_new_file_as", {path, writer, std::to_string(kSize)});
    pollfd made{watch, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&made, 1, 60000)) << "no name was made";
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(kSize, st.st_size) << "the name was there before what it holds";
    EXPECT_EQ(0, winport_test::wait_child(child, 60000));
    ::close(watch);
    fs::remove(path);
  }
  const std::string planted = marks.path() + "/planted", target = marks.path() + "/target";
  ASSERT_EQ(0, ::symlink(target.c_str(), planted.c_str()));
  EXPECT_EQ(21, winport_test::run_child("write_new_file_as", {planted, "nobody", "1"}));
  EXPECT_FALSE(fs::exists(target));
}
