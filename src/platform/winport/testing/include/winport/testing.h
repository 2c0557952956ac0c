// Test support: every test program runs on a fresh temporary machine root, and can start copies of
// itself as child processes that run a registered function.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace winport_test {

using child_fn = int (*)(int argc, char** argv);

struct child_registrar {
  child_registrar(const char* name, child_fn fn);
};

// Defines a function that a child process can run: WINPORT_TEST_CHILD(name) { ...; return code; }
#define WINPORT_TEST_CHILD(name)                                                     \
  static int name##_child_main(int argc, char** argv);                               \
  static ::winport_test::child_registrar name##_child_reg(#name, name##_child_main); \
  static int name##_child_main([[maybe_unused]] int argc, [[maybe_unused]] char** argv)

// Starts this test program as a child that runs the named function with `args` (argv[1..]).
// The child shares the machine root. `env` adds "NAME=value" entries.
pid_t spawn_child(const std::string& name, const std::vector<std::string>& args = {},
                  const std::vector<std::string>& env = {});
// Waits for a child: its exit code, 128 + signal when killed, -1 on time-out (the child is killed,
// and the error output says where it was).
int wait_child(pid_t pid, int timeout_ms = 30000);
// Runs a child to its end and returns wait_child's result.
int run_child(const std::string& name, const std::vector<std::string>& args = {},
              const std::vector<std::string>& env = {}, int timeout_ms = 30000);
// Starts a child that gives itself the command name `name` (at most 15 bytes, any but a zero: a
// name of another user's choice) and sleeps until killed; returns once /proc shows the name, -1
// when it does not.
pid_t spawn_named_child(const std::string& name);

// The machine's "nobody" account (-1 when there is none), and a process becoming it for good
// (groups, gid and uid); false when it cannot.
// Run as root in a build that other users cannot reach (a folder on the way shuts them out), a
// test that takes another user through these helpers or temporary_user stops at once, its failure
// naming that folder; another process of the test prints that line and its switch fails, and any
// test that fails otherwise is given the line after its failures.
uid_t nobody_uid();
bool become_nobody();
// A process becoming any uid and gid for good, an account or not; false when it cannot.
bool become_user(uid_t uid, gid_t gid);

// Root makes the window folder of `uid` in this process's session (0755, the user's) as its agent
// does when it logs the user on to the session, without registering the session: the user's
// windows then lie where its own processes find them, and where root and the session's other
// users find them once it is logged on (session_logon). False when it cannot.
bool make_window_folder(uid_t uid);

// `uid` logged on to `session` while this lives, by an agent of root's (a child of this test
// program that registers the session and stays root, until it is ended): root serves that user in
// the session and lists its windows there. Needs root.
class session_logon {
 public:
  explicit session_logon(uid_t uid, uint32_t session = 1);
  ~session_logon();
  session_logon(const session_logon&) = delete;
  session_logon& operator=(const session_logon&) = delete;
  // Waits (30 s at most) until the session is the user's.
  ::testing::AssertionResult on() const;

 private:
  uid_t uid_;
  uint32_t session_;
  pid_t agent_;
};

// True once the session agent `agent` (explorer --console --user) has registered `session` and
// runs as `uid`: it registers the session as root, then becomes the user.
bool agent_logged_on(pid_t agent, uint32_t session, uid_t uid);

// A local account of the test's own (a system account: no home, no login shell, a group of its
// name), for a scenario that needs a real user other than root and nobody. Root only; ok() is
// false when it could not be made. Its end ends every process of the account and removes it; the
// program's end removes what a test left, and the next test program's start what a killed run left.
class temporary_user {
 public:
  temporary_user();
  ~temporary_user();
  temporary_user(const temporary_user&) = delete;
  temporary_user& operator=(const temporary_user&) = delete;
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
};

// The temporary machine root of this test program.
const std::string& test_root();

// A machine root of a test's own beside the program's, `/tmp/wproot-<tag>-XXXXXX`, which every user
// may enter; laid out as its starters lay one out (lay_out_root) unless `lay_out` is false, for a
// test of what finds it not yet laid out. Its end ends every process on it, of any user, and then
// removes it with the runtime's folders of it, as the program's end does with its own root.
class machine_root {
 public:
  explicit machine_root(const std::string& tag, bool lay_out = true);
  ~machine_root();
  machine_root(const machine_root&) = delete;
  machine_root& operator=(const machine_root&) = delete;
  const std::string& path() const { return path_; }
  // "WINPORT_ROOT=<path>", for a child's environment.
  std::string env() const { return "WINPORT_ROOT=" + path_; }

 private:
  std::string path_;
};
// Ends every process whose start environment names the machine root `root` or one inside it, of
// any user (another user's are out of reach unless this is root), and waits for their end.
void end_processes_on(const std::string& root);
// Runs `fn` once the program's tests have ended, before its main returns (the last one registered
// first): for what must go before the libraries' own clean-up at exit, as a Qt application does.
void at_tests_end(std::function<void()> fn);
// Folder of the built programs and libraries (bin/ and lib/ of the build tree).
std::string build_bin_dir();
std::string build_lib_dir();

// Whole contents of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's contents with `data`.
void write_file(const std::string& path, const std::string& data);
// Makes `path` as a new file holding `data`, which appears at the name whole: false when anything
// is there already (a link or a FIFO another user planted included) or the write falls short.
bool write_new_file(const std::string& path, const std::string& data);
// Whole contents of the regular file at `path`, not through a link nor from a FIFO; empty otherwise.
std::string read_regular_file(const std::string& path);

// A folder in /tmp where the processes of a test running as two users leave marks for each other
// (anyone may write in it), removed with its holder; path() is empty when it could not be made.
// Root writes its marks there with write_new_file and reads the other user's with
// read_regular_file, so that nothing the other user planted is written or read through.
class marks_folder {
 public:
  explicit marks_folder(const std::string& prefix);
  ~marks_folder();
  marks_folder(const marks_folder&) = delete;
  marks_folder& operator=(const marks_folder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The waits below give up only where a fault is: their bounds are for a fault to reach, not for a
// busy machine. A wait that gave up says, in its result (which a test's assertion prints), how long
// it waited and what it saw last.

// Checks `cond` every 10 ms until it holds, and once more when `timeout_ms` has passed.
::testing::AssertionResult wait_for(const std::function<bool()>& cond, int timeout_ms = 10000);
// Waits until the file `path` is there (a mark another process leaves); one that gave up names what
// its folder held.
::testing::AssertionResult wait_for_file(const std::string& path, int timeout_ms = 30000);

// A pipe to a child started after it: the child's end (0: the child reads, 1: it writes) is
// inherited by the child, the other stays here.
class child_pipe {
 public:
  explicit child_pipe(int child_end);
  ~child_pipe();
  child_pipe(const child_pipe&) = delete;
  child_pipe& operator=(const child_pipe&) = delete;
  // The child's end, as an argument for it.
  std::string arg() const { return std::to_string(fd_[child_end_]); }
  int mine() const { return fd_[1 - child_end_]; }
  // After the child has started: this process no longer holds the child's end.
  void started() { close_end(child_end_); }
  // The child reads the end of its input, or this process stops reading.
  void close_mine() { close_end(1 - child_end_); }

 private:
  void close_end(int end);
  int fd_[2] = {-1, -1};
  int child_end_;
};
// Waits for one byte on `fd`, `timeout_ms` at most: false at its end without one or at the bound.
bool wait_byte(int fd, int timeout_ms = 20000);

// The system call thread `tid` (of any process; a process id names its first thread) is blocked in,
// or -1 while it runs or is gone.
long blocked_in(pid_t tid);
// Waits until thread `tid` is blocked in one of `calls` (SYS_futex for a wait on a lock, an event or
// a semaphore; SYS_nanosleep and SYS_clock_nanosleep for a sleep); any call when `calls` is empty.
::testing::AssertionResult wait_for_blocked(pid_t tid, const std::vector<long>& calls, int timeout_ms = 10000);
// The threads of process `pid`.
std::set<pid_t> threads_of(pid_t pid);
// A thread of `pid` not among `before` that is blocked in one of `calls`; 0 when none is within
// the bound.
pid_t wait_for_blocked_thread(pid_t pid, const std::set<pid_t>& before, const std::vector<long>& calls,
                              int timeout_ms = 10000);
// The calling thread's id.
pid_t this_thread_id();

// A thread of this process that takes the named mutex `name` (as any process of any user may) and
// holds it until let go, at the latest when this ends. held() waits until it holds it.
class mutex_holder {
 public:
  explicit mutex_holder(const std::wstring& name);
  ~mutex_holder() { let_go(); }
  mutex_holder(const mutex_holder&) = delete;
  mutex_holder& operator=(const mutex_holder&) = delete;
  bool held() const;
  void let_go();

 private:
  std::atomic<bool> held_{false};
  std::promise<void> let_go_;
  std::thread thread_;
};

// The service program the service tests install (<build>/tests/winport_test_service), the file in
// the machine root's Temp folder where the one installed as `name` writes its events, and its
// command line for `name` running in `mode`.
std::string test_service_path();
std::string test_service_events(const std::string& name);
std::string test_service_command(const std::string& name, const std::string& mode);

}  // namespace winport_test
