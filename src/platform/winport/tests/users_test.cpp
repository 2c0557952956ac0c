// Two users on one machine: root and "nobody". What one of them makes in the runtime folder, in a
// session or in the machine hive never puts the other in its hands.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "winport/device.h"
#include "winport/fs.h"
#include "winport/mapping.h"
#include "winport/registry.h"
#include "winport/service.h"
#include "winport/session.h"
#include "winport/sync.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/window.h"

namespace fs = std::filesystem;

namespace {

bool have_users() { return ::geteuid() == 0 && winport_test::nobody_uid() != static_cast<uid_t>(-1); }

#define NEEDS_USERS() \
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account"

// A machine root of its own that every user may enter; removed with its runtime folders.
struct OtherRoot {
  std::string path;
  OtherRoot() {
    char tmpl[] = "/tmp/wproot-users-XXXXXX";
    path = ::mkdtemp(tmpl) ? tmpl : "";
    ::chmod(path.c_str(), 0755);
  }
  ~OtherRoot() {
    std::string shared = winport::runtime_dir_of(path);
    std::error_code ec;
    const std::string base = fs::path(shared).filename().string(), moved = ".moved-" + base;
    for (const auto& e : fs::directory_iterator("/tmp", ec)) {
      std::string n = e.path().filename().string();
      if (n.compare(0, base.size(), base) == 0 || n.compare(0, moved.size(), moved) == 0) fs::remove_all(e.path(), ec);
    }
    fs::remove_all(path, ec);
  }
  std::string env() const { return "WINPORT_ROOT=" + path; }
};

struct stat stat_of(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) st.st_uid = static_cast<uid_t>(-1);
  return st;
}

// Names in `dir` that start with `prefix`.
int count_named(const std::string& dir, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// A pipe whose end `child_end` (0: read, 1: write) the next child started inherits; the
// other end stays with this process only.
struct ChildPipe {
  int fd[2] = {-1, -1};
  int child_end;
  explicit ChildPipe(int end) : child_end(end) {
    if (::pipe2(fd, O_CLOEXEC) == 0) ::fcntl(fd[end], F_SETFD, 0);
  }
  ~ChildPipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  std::string arg() const { return std::to_string(fd[child_end]); }
  int mine() const { return fd[1 - child_end]; }
  // After the child has started: this process no longer holds the child's end.
  void started() {
    ::close(fd[child_end]);
    fd[child_end] = -1;
  }
  void close_mine() {
    ::close(fd[1 - child_end]);
    fd[1 - child_end] = -1;
  }
};

// Waits for one byte on a pipe.
bool wait_byte(int fd, int ms = 20000) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, ms) == 1 && ::read(fd, &c, 1) == 1;
}

// As nobody: makes each "mode:path" folder (octal mode).
WINPORT_TEST_CHILD(nobody_makes_folders) {
  if (!winport_test::become_nobody()) return 20;
  for (int i = 1; i < argc; ++i) {
    std::string spec = argv[i];
    size_t colon = spec.find(':');
    mode_t mode = static_cast<mode_t>(std::strtoul(spec.substr(0, colon).c_str(), nullptr, 8));
    std::string p = spec.substr(colon + 1);
    if (::mkdir(p.c_str(), mode) != 0 || ::chmod(p.c_str(), mode) != 0) return i;
  }
  return 0;
}

// Root on another machine root (its runtime folder expected at argv[1]): named objects of both
// kinds land in folders of root's own.
WINPORT_TEST_CHILD(root_runtime_objects) {
  HANDLE g = CreateMutexW(nullptr, FALSE, L"Global\\wp_users_rt");
  HANDLE l = CreateMutexW(nullptr, FALSE, L"Local\\wp_users_rt");
  if (!g || !l) return 1;
  if (winport::runtime_dir() != argv[1]) return 2;
  int code = 3;
  const std::string session = winport::session_object_dir(winport::current_session_id());
  for (const std::string& d : {winport::runtime_dir(), winport::global_object_dir(), session}) {
    if (stat_of(d).st_uid != 0) return code;
    ++code;
  }
  if (stat_of(winport::global_object_dir() + "/wp_users_rt").st_uid != 0) return 10;
  if (stat_of(session + "/wp_users_rt").st_uid != 0) return 11;
  return 0;
}

}  // namespace

TEST(OtherUsers, RootDoesNotUseARuntimeFolderAnotherUserMade) {
  NEEDS_USERS();
  OtherRoot r;
  std::string shared = winport::runtime_dir_of(r.path), own = shared + "-u0";
  // Both the shared folder and root's own fallback are taken before root comes.
  ASSERT_EQ(0, winport_test::run_child("nobody_makes_folders", {"1777:" + shared, "1777:" + own}));
  EXPECT_EQ(0, winport_test::run_child("root_runtime_objects", {own}, {r.env()}));
  EXPECT_TRUE(fs::is_empty(shared));  // nothing of root's went into the other user's folder
  struct stat st = stat_of(own);
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(1, count_named("/tmp", ".moved-" + fs::path(own).filename().string() + "." +
                                        std::to_string(winport_test::nobody_uid()) + "."));
}

namespace {

std::wstring test_service_line(const std::string& root) {
  return winport::utf8_to_wide("\"" + winport_test::test_service_path() + "\" --mode=simple --events=" + root +
                               "/Temp/users.events");
}

bool service_state_is(SC_HANDLE s, DWORD state) {
  return winport_test::wait_for([&] {
    SERVICE_STATUS st{};
    return QueryServiceStatus(s, &st) && st.dwCurrentState == state;
  });
}

LRESULT CALLBACK plain_proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// Root on another machine root whose runtime folder holds folders "nobody" made: every call that
// needs one works, and every folder it used is root's (argv[1]: the root path).
WINPORT_TEST_CHILD(root_uses_runtime) {
  HANDLE m = CreateMutexW(nullptr, TRUE, L"Local\\wp_users_guard");
  if (!m || GetLastError() != 0) return 1;
  if (!CreateMutexW(nullptr, FALSE, L"Global\\wp_users_guard")) return 2;
  if (!winport::session_register(4, 0)) return 3;
  winport::session_unregister(4);
  std::string key = winport::hub_key_dir("KR");
  if (key.empty()) return 4;
  WNDCLASSW wc{};
  wc.lpfnWndProc = plain_proc;
  wc.lpszClassName = L"WpUsers";
  if (!RegisterClassW(&wc)) return 5;
  HWND w = CreateWindowExW(0, L"WpUsers", L"users", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!w) return 6;
  DestroyWindow(w);

  SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = mgr ? CreateServiceW(mgr, L"WpUsersSvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, test_service_line(argv[1]).c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr)
                    : nullptr;
  if (!s) return 7;
  SERVICE_STATUS st{};
  bool ok = StartServiceW(s, 0, nullptr) && service_state_is(s, SERVICE_RUNNING) &&
            ControlService(s, SERVICE_CONTROL_STOP, &st) && service_state_is(s, SERVICE_STOPPED);
  DeleteService(s);
  CloseServiceHandle(s);
  CloseServiceHandle(mgr);
  if (!ok) return 8;

  const std::string rt = winport::runtime_dir();
  int code = 10;
  for (const char* d : {"svc", "sessions", "global", "devhub", "devhub/KR.key", "s1", "s1/u0", "s1/win"}) {
    if (stat_of(rt + "/" + d).st_uid != 0) return code;
    ++code;
  }
  return winport::current_session_id() == 1 ? 0 : 30;
}

// As nobody on the same machine root: root's key folder is not nobody's to use (a clean error),
// and nobody's session names are its own.
WINPORT_TEST_CHILD(nobody_after_root) {
  if (!winport_test::become_nobody()) return 20;
  SetLastError(0);
  if (!winport::hub_key_dir("KR").empty() || GetLastError() != ERROR_ACCESS_DENIED) return 1;
  HANDLE m = CreateMutexW(nullptr, TRUE, L"Local\\wp_users_guard");
  if (!m || GetLastError() != 0) return 2;
  return stat_of(winport::session_object_dir(winport::current_session_id())).st_uid == winport_test::nobody_uid() ? 0 : 3;
}

}  // namespace

TEST(OtherUsers, RootMovesAsideWhatAnotherUserMadeInItsRuntimeFolder) {
  NEEDS_USERS();
  OtherRoot r;
  std::string rt = winport::runtime_dir_of(r.path);
  for (const std::string& d : {rt, rt + "/devhub", rt + "/s1"}) {
    ASSERT_EQ(0, ::mkdir(d.c_str(), 01777));
    ASSERT_EQ(0, ::chmod(d.c_str(), 01777));
  }
  // Names root will need, made first by nobody: the service folder (where root's StartService
  // writes), the session table and global objects, a key's socket folder, root's namespace in
  // session 1 and the session's window folder.
  ASSERT_EQ(0, winport_test::run_child("nobody_makes_folders",
                                       {"755:" + rt + "/svc", "1777:" + rt + "/sessions", "1777:" + rt + "/global",
                                        "700:" + rt + "/devhub/KR.key", "777:" + rt + "/s1/u0",
                                        "1777:" + rt + "/s1/win"}));
  EXPECT_EQ(0, winport_test::run_child("root_uses_runtime", {r.path}, {r.env()}, 60000));
  std::string by_nobody = "." + std::to_string(winport_test::nobody_uid()) + ".";
  for (const char* moved : {"svc", "sessions", "global"}) EXPECT_EQ(1, count_named(rt, ".moved-" + std::string(moved) + by_nobody)) << moved;
  EXPECT_EQ(1, count_named(rt + "/devhub", ".moved-KR.key" + by_nobody));
  EXPECT_EQ(1, count_named(rt + "/s1", ".moved-u0" + by_nobody));
  EXPECT_EQ(1, count_named(rt + "/s1", ".moved-win" + by_nobody));
  EXPECT_EQ(0, winport_test::run_child("nobody_after_root", {}, {r.env()}));
}

namespace {

// A user with no account (neither root nor nobody), whose session name nobody takes first.
constexpr uid_t kOtherUid = 64123;

// As kOtherUid: holds a session mutex (argv[3]: whether it may), says so on argv[1] and ends
// when argv[2] reaches its end; argv[4] is the folder its session names must land in.
WINPORT_TEST_CHILD(user_holds_session_mutex) {
  int ready = std::atoi(argv[1]), release = std::atoi(argv[2]);
  if (!winport_test::become_user(kOtherUid, kOtherUid)) return 20;
  SetLastError(0);
  HANDLE m = CreateMutexW(nullptr, TRUE, L"Local\\wp_users_squat");
  if (std::string(argv[3]) == "refused") return !m && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 21;
  if (!m || GetLastError() != 0) return 22;
  const std::string dir = winport::session_object_dir(winport::current_session_id());
  if (dir != argv[4] || stat_of(dir).st_uid != kOtherUid) return 23;
  if (::write(ready, "R", 1) != 1) return 24;
  char c;
  while (::read(release, &c, 1) > 0) {
  }
  return 0;
}

// As kOtherUid, while the mutex above is held: another process of the same user finds it.
WINPORT_TEST_CHILD(user_opens_session_mutex) {
  if (!winport_test::become_user(kOtherUid, kOtherUid)) return 20;
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\wp_users_squat");
  if (!m) return 21;
  SetLastError(0);
  HANDLE again = CreateMutexW(nullptr, FALSE, L"Local\\wp_users_squat");
  return again && GetLastError() == ERROR_ALREADY_EXISTS ? 0 : 22;
}

}  // namespace

TEST(OtherUsers, ASessionNameSquattedByAnotherUserMovesToTheUsersOwnRuntimeFolder) {
  NEEDS_USERS();
  OtherRoot r;
  const std::string rt = winport::runtime_dir_of(r.path);
  for (const std::string& d : {rt, rt + "/s1"}) {
    ASSERT_EQ(0, ::mkdir(d.c_str(), 01777));
    ASSERT_EQ(0, ::chmod(d.c_str(), 01777));
  }
  char tmpl[] = "/tmp/wpxdg-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string own = tmpl;
  ASSERT_EQ(0, ::chown(own.c_str(), kOtherUid, kOtherUid));
  // Nobody makes the user's namespace in session 1 before the user does.
  ASSERT_EQ(0, winport_test::run_child("nobody_makes_folders", {"777:" + rt + "/s1/u" + std::to_string(kOtherUid)}));

  const std::string beside = rt + "-u" + std::to_string(kOtherUid);
  struct Case {
    const char* what;
    std::string runtime;  // the user's XDG_RUNTIME_DIR
    const char* outcome;
    std::string expected;  // the folder its session names land in
  } cases[] = {
      {"a runtime folder of its own", own, "ok", own + "/" + fs::path(rt).filename().string() + "/s1"},
      // Nobody holds the user's folder beside the shared one too: nothing is left to trust.
      {"no runtime folder of its own", "/tmp", "refused", ""},
      // As the runtime folder's own rule gives it: the user's folder beside the shared one.
      {"a runtime folder of another user", "/tmp", "ok", beside + "/s1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(beside, ec);
    if (std::string(c.outcome) == "refused") {
      ASSERT_EQ(0, winport_test::run_child("nobody_makes_folders", {"700:" + beside}));
    }
    std::vector<std::string> env{r.env(), "XDG_RUNTIME_DIR=" + c.runtime};
    ChildPipe ready(1), release(0);
    pid_t holder = winport_test::spawn_child("user_holds_session_mutex",
                                             {ready.arg(), release.arg(), c.outcome, c.expected}, env);
    ready.started();
    release.started();
    if (std::string(c.outcome) == "ok") {
      const bool held = wait_byte(ready.mine());
      EXPECT_TRUE(held);
      if (held) {
        EXPECT_EQ(0, winport_test::run_child("user_opens_session_mutex", {}, env));
      }
    }
    release.close_mine();
    EXPECT_EQ(0, winport_test::wait_child(holder));
  }
  std::error_code ec;
  fs::remove_all(own, ec);
}

namespace {

LRESULT CALLBACK answer_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER + 7) return 42;
  if (m == WM_CLOSE) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

// As kOtherUid: takes a session name and owns a window (its folder must be argv[3]), says so on
// argv[1], and answers messages until the window is closed.
WINPORT_TEST_CHILD(user_owns_window) {
  int ready = std::atoi(argv[1]);
  if (!winport_test::become_user(kOtherUid, kOtherUid)) return 20;
  HANDLE token = CreateMutexW(nullptr, FALSE, L"wp_users_token");
  if (!token || GetLastError() != 0) return 21;
  WNDCLASSW wc{};
  wc.lpfnWndProc = answer_proc;
  wc.lpszClassName = L"WpUsersSquat";
  if (!RegisterClassW(&wc)) return 22;
  HWND w = CreateWindowExW(0, L"WpUsersSquat", L"squat", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!w) return 23;
  if (count_named(argv[3], "h") != 1 || stat_of(argv[3]).st_uid != kOtherUid) return 24;
  if (::write(ready, "R", 1) != 1) return 25;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  DestroyWindow(w);
  return 0;
}

// As kOtherUid: another process of the user finds the window and its session name.
WINPORT_TEST_CHILD(user_finds_window) {
  if (!winport_test::become_user(kOtherUid, kOtherUid)) return 20;
  HANDLE token = CreateMutexW(nullptr, FALSE, L"wp_users_token");
  if (!token || GetLastError() != ERROR_ALREADY_EXISTS) return 21;
  HWND w = FindWindowW(L"WpUsersSquat", L"squat");
  if (!w) return 22;
  if (SendMessageW(w, WM_USER + 7, 0, 0) != 42) return 23;
  return PostMessageW(w, WM_CLOSE, 0, 0) ? 0 : 24;
}

}  // namespace

// Nobody makes a session's shared folder before a user who has no login runtime folder: that
// user's session names and windows live in its own runtime folder beside the shared one, and its
// processes still find each other.
TEST(OtherUsers, ASessionFolderSquattedByAnotherUserMovesToTheUsersOwnRuntimeFolder) {
  NEEDS_USERS();
  OtherRoot r;
  const std::string rt = winport::runtime_dir_of(r.path);
  ASSERT_EQ(0, ::mkdir(rt.c_str(), 01777));
  ASSERT_EQ(0, ::chmod(rt.c_str(), 01777));
  ASSERT_EQ(0, winport_test::run_child("nobody_makes_folders", {"1777:" + rt + "/s3"}));
  std::vector<std::string> env{r.env(), "WINPORT_SESSION=3", "XDG_RUNTIME_DIR="};
  ChildPipe ready(1);
  const std::string own = rt + "-u" + std::to_string(kOtherUid) + "/s3";
  pid_t owner = winport_test::spawn_child("user_owns_window", {ready.arg(), "", own + "/.win"}, env);
  ready.started();
  const bool owns = wait_byte(ready.mine());
  EXPECT_TRUE(owns);
  if (owns) {
    EXPECT_EQ(0, winport_test::run_child("user_finds_window", {}, env));
  }
  EXPECT_EQ(0, winport_test::wait_child(owner));
  EXPECT_EQ(winport_test::nobody_uid(), stat_of(rt + "/s3").st_uid);  // left as it was
}

namespace {

// As nobody, on root's hub folder: its times cannot be set back, and what nobody may do there
// (make and remove a file, touch the folder) only moves the hub's mark on.
WINPORT_TEST_CHILD(nobody_moves_hub_mark) {
  if (!winport_test::become_nobody()) return 20;
  const std::string hub = winport::hub_dir();
  struct stat st;
  if (hub.empty() || ::lstat(hub.c_str(), &st) != 0 || st.st_uid != 0) return 21;
  winport::hub_mark before;
  if (!winport_test::wait_for([&] { return (before = winport::hub_change_mark()).settled; }, 10000)) return 22;
  struct timespec back[2] = {st.st_atim, st.st_mtim};
  back[1].tv_sec -= 60;
  if (::utimensat(AT_FDCWD, hub.c_str(), back, AT_SYMLINK_NOFOLLOW) == 0 || errno != EPERM) return 23;
  if (!winport::hub_unchanged(before, winport::hub_change_mark())) return 24;
  const std::string planted = hub + "/.nobody-was-here";
  int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0 || ::close(fd) != 0 || ::unlink(planted.c_str()) != 0) return 25;
  if (winport::hub_unchanged(before, winport::hub_change_mark())) return 26;
  if (!winport_test::wait_for([&] { return (before = winport::hub_change_mark()).settled; }, 10000)) return 27;
  if (::utimensat(AT_FDCWD, hub.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) return 28;  // "now": may write there
  return winport::hub_unchanged(before, winport::hub_change_mark()) ? 29 : 0;
}

}  // namespace

TEST(OtherUsers, CanOnlyMoveTheHubMarkOn) {
  NEEDS_USERS();
  ASSERT_FALSE(winport::hub_dir().empty());
  EXPECT_EQ(0, winport_test::run_child("nobody_moves_hub_mark", {}, {}, 30000));
}

namespace {

// As nobody: holds a session mutex and mapping and a machine-wide mutex, plants FIFOs under names
// root will read, says so on argv[1], and ends when argv[2] reaches its end.
WINPORT_TEST_CHILD(nobody_holds_names) {
  int ready = std::atoi(argv[1]), release = std::atoi(argv[2]);
  if (!winport_test::become_nobody()) return 20;
  HANDLE m = CreateMutexW(nullptr, TRUE, L"wp_users_single");
  if (!m || GetLastError() != 0) return 21;
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Local\\wp_users_map");
  void* view = map ? MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
  if (!view) return 22;
  std::strcpy(static_cast<char*>(view), "nobody's");
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  if (!CreateMutexW(&sa, FALSE, L"Global\\wp_users_shared")) return 23;
  std::string sessions = winport::runtime_dir() + "/sessions", hub = winport::hub_dir(),
              win = winport::session_dir(winport::current_session_id()) + "/win";
  for (const std::string& f : {winport::global_object_dir() + "/wp_users_fifo.lk",
                               hub + "/00000000000000000000-FIFO.dev", win + "/h0000000000000001"})
    if (::mkfifo(f.c_str(), 0666) != 0) return 24;
  // Root's session table is root's alone to write.
  if (::mkfifo((sessions + "/8").c_str(), 0666) == 0 || errno != EACCES) return 26;
  if (::write(ready, "R", 1) != 1) return 25;
  char c;
  while (::read(release, &c, 1) > 0) {
  }
  return 0;
}

// Root meets the planted FIFOs: each call ends at once, with a clean error where one is due.
WINPORT_TEST_CHILD(root_meets_fifos) {
  SetLastError(0);
  if (CreateMutexW(nullptr, FALSE, L"Global\\wp_users_fifo") || GetLastError() != ERROR_ACCESS_DENIED) return 1;
  HANDLE token = nullptr;
  if (WTSQueryUserToken(8, &token) || GetLastError() != ERROR_NO_TOKEN) return 2;
  for (const auto& e : winport::hub_list())
    if (e.id == "FIFO") return 3;
  EnumWindows([](HWND, LPARAM) -> BOOL { return TRUE; }, 0);
  return FindWindowW(nullptr, L"no such window") ? 4 : 0;
}

}  // namespace

TEST(OtherUsers, SessionNamesBelongToTheirUser) {
  NEEDS_USERS();
  // The shared folders the other user plants in.
  const std::string win = winport::session_dir(winport::current_session_id()) + "/win";
  ASSERT_FALSE(winport::hub_dir().empty());
  ASSERT_FALSE(winport::runtime_subdir(fs::path(win).parent_path(), "win", winport::runtime_share::all_users).empty());
  uint32_t holder = 0;
  EXPECT_FALSE(winport::session_uid(8, holder));  // root's session table is there
  ChildPipe ready(1), release(0);
  pid_t other = winport_test::spawn_child("nobody_holds_names", {ready.arg(), release.arg()});
  ready.started();
  release.started();
  ASSERT_TRUE(wait_byte(ready.mine()));

  // The single-instance guard: root gets a mutex of its own, and owns it.
  HANDLE m = CreateMutexW(nullptr, TRUE, L"wp_users_single");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0u, GetLastError());
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m, 0));
  // Nobody's mapping is not root's to open; root's own starts empty.
  EXPECT_EQ(nullptr, OpenFileMappingW(FILE_MAP_READ, FALSE, L"Local\\wp_users_map"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Local\\wp_users_map");
  ASSERT_NE(nullptr, map);
  EXPECT_EQ(0u, GetLastError());
  void* view = MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(nullptr, view);
  EXPECT_EQ('\0', *static_cast<char*>(view));
  // Machine-wide names stay shared: a NULL DACL opens them to every user.
  HANDLE g = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_users_shared");
  EXPECT_NE(nullptr, g);
  EXPECT_EQ(0, winport_test::run_child("root_meets_fifos", {}, {}, 20000));

  release.close_mine();
  EXPECT_EQ(0, winport_test::wait_child(other));
  UnmapViewOfFile(view);
  for (HANDLE h : {m, map, g})
    if (h) CloseHandle(h);
  for (const std::string& f : {winport::global_object_dir() + "/wp_users_fifo.lk", winport::runtime_dir() + "/sessions/8",
                               winport::hub_dir() + "/00000000000000000000-FIFO.dev", win + "/h0000000000000001"})
    ::unlink(f.c_str());
}

namespace {

const wchar_t kHiveKey[] = L"SOFTWARE\\WpUsers";

// Root: sets the text argv[2] as "text" when argv[1] is "text"; with "until", sets values n0..n19
// over and over until the file argv[2] exists.
WINPORT_TEST_CHILD(hive_writer) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) return 1;
  if (std::string(argv[1]) == "text") {
    std::wstring t = winport::utf8_to_wide(argv[2]);
    return RegSetValueExW(k, L"text", 0, REG_SZ, reinterpret_cast<const BYTE*>(t.c_str()),
                          static_cast<DWORD>((t.size() + 1) * sizeof(wchar_t)))
               ? 2
               : 0;
  }
  for (int i = 0; i < 1000000 && ::access(argv[2], F_OK) != 0; ++i) {
    DWORD v = static_cast<DWORD>(i);
    std::wstring name = L"n" + std::to_wstring(i % 20);
    if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v)) return 3;
  }
  RegCloseKey(k);
  return 0;
}

// As nobody: argv[1] rounds of opening the key and reading a value and listing the key; 0 when
// none failed, else 100 + the failures (at most 100).
WINPORT_TEST_CHILD(hive_reader) {
  if (!winport_test::become_nobody()) return 20;
  int failures = 0, rounds = std::atoi(argv[1]);
  for (int i = 0; i < rounds; ++i) {
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, KEY_READ, &k);
    if (rc == ERROR_SUCCESS) {
      DWORD v = 0, type = 0, size = sizeof v, values = 0;
      rc = RegQueryValueExW(k, L"n1", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
      if (rc == ERROR_SUCCESS)
        rc = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                              nullptr, nullptr);
      RegCloseKey(k);
    }
    if (rc != ERROR_SUCCESS) ++failures;
  }
  return failures ? 100 + std::min(failures, 100) : 0;
}

std::wstring read_text() {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, KEY_READ, &k)) return L"<open failed>";
  wchar_t buf[64] = {};
  DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
  LONG rc = RegQueryValueExW(k, L"text", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return rc ? L"<read failed " + std::to_wstring(rc) + L">" : std::wstring(buf);
}

// As nobody: reads "text" (argv[3]), says so on argv[1], waits for argv[2], reads it again (argv[4]).
WINPORT_TEST_CHILD(hive_follower) {
  int ready = std::atoi(argv[1]), go = std::atoi(argv[2]);
  if (!winport_test::become_nobody()) return 20;
  if (read_text() != winport::utf8_to_wide(argv[3])) return 1;
  if (::write(ready, "R", 1) != 1 || !wait_byte(go)) return 2;
  return read_text() == winport::utf8_to_wide(argv[4]) ? 0 : 3;
}

}  // namespace

TEST(OtherUsers, MachineHiveReadersSeeNoErrorWhileRootWrites) {
  NEEDS_USERS();
  OtherRoot r;
  const std::string stop = r.path + "/Temp/stop-writing";
  ASSERT_EQ(0, winport_test::run_child("hive_writer", {"text", "start"}, {r.env()}));
  // A writer at work passes the hive through states a reader that may not write must wait out
  // (its WAL restarts after each checkpoint).
  pid_t writer = winport_test::spawn_child("hive_writer", {"until", stop}, {r.env()});
  std::vector<pid_t> readers;
  for (int i = 0; i < 8; ++i) readers.push_back(winport_test::spawn_child("hive_reader", {"3000"}, {r.env()}));
  for (pid_t p : readers) EXPECT_EQ(0, winport_test::wait_child(p, 120000));
  winport_test::write_file(stop, "");
  EXPECT_EQ(0, winport_test::wait_child(writer, 60000));
}

TEST(OtherUsers, MachineHiveIsReadWithoutItsWalFiles) {
  NEEDS_USERS();
  OtherRoot r;
  ASSERT_EQ(0, winport_test::run_child("hive_writer", {"text", "first"}, {r.env()}));
  // Another SQLite client closes the hive last: it checkpoints and takes the WAL files away.
  std::string hive = r.path + "/registry/machine.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(hive.c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_close(db));
  ASSERT_NE(0, ::access((hive + "-wal").c_str(), F_OK));
  ASSERT_NE(0, ::access((hive + "-shm").c_str(), F_OK));
  ChildPipe ready(1), go(0);
  pid_t reader = winport_test::spawn_child("hive_follower", {ready.arg(), go.arg(), "first", "second"}, {r.env()});
  ready.started();
  go.started();
  EXPECT_TRUE(wait_byte(ready.mine()));
  // A writer brings the files back; the same reader then reads in place again.
  ASSERT_EQ(0, winport_test::run_child("hive_writer", {"text", "second"}, {r.env()}));
  ASSERT_EQ(1, ::write(go.mine(), "G", 1));
  EXPECT_EQ(0, winport_test::wait_child(reader));
}
