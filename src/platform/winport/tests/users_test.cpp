// Two users on one machine: root and "nobody". What one of them makes in the runtime folder, in a
// session or in the machine hive never puts the other in its hands.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_certs.h"
#include "winport/cert.h"
#include "winport/device.h"
#include "winport/fs.h"
#include "winport/mapping.h"
#include "winport/object_server.h"
#include "winport/registry.h"
#include "winport/service.h"
#include "winport/session.h"
#include "winport/sync.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/window.h"

#include "../src/core/db_served.h"

namespace fs = std::filesystem;

namespace {

bool have_users() { return ::geteuid() == 0 && winport_test::nobody_uid() != static_cast<uid_t>(-1); }

#define NEEDS_USERS() \
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account"

// A user with no account and no login runtime folder (neither root nor nobody): the victim when
// nobody takes names first, and the console user root's agent logs on.
constexpr uid_t kOtherUid = 64123;

// A machine root of its own that every user may enter, laid out as its starters lay one out unless
// asked not to; its processes end, and it goes with its runtime folders, at its end.
struct OtherRoot : winport_test::machine_root {
  explicit OtherRoot(bool lay_out = true) : machine_root("users", lay_out), path(machine_root::path()) {}
  const std::string path;
};

struct stat stat_of(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) st.st_uid = static_cast<uid_t>(-1);
  return st;
}

// A window of the class `cls` (registered with `proc`) titled `title`; null when it cannot be made.
HWND new_window(const wchar_t* cls, const wchar_t* title, WNDPROC proc) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = cls;
  if (!RegisterClassW(&wc)) return nullptr;
  return CreateWindowExW(0, cls, title, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// Names in `dir` that start with `prefix`.
int count_named(const std::string& dir, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// Removes the names of `dir` that hold `part`.
void remove_named(const std::string& dir, const std::string& part) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().find(part) != std::string::npos) fs::remove_all(e.path(), ec);
}

// A pipe whose end `child_end` (0: read, 1: write) the next child started inherits; the
// other end stays with this process only.
using ChildPipe = winport_test::child_pipe;
using winport_test::wait_byte;

// As nobody: makes each "mode:path" folder (octal mode); a "refused:path" one it must not be let
// make (EACCES).
WINPORT_TEST_CHILD(nobody_makes_folders) {
  if (!winport_test::become_nobody()) return 20;
  for (int i = 1; i < argc; ++i) {
    std::string spec = argv[i];
    size_t colon = spec.find(':');
    std::string p = spec.substr(colon + 1);
    if (spec.compare(0, colon, "refused") == 0) {
      if (::mkdir(p.c_str(), 0777) == 0 || errno != EACCES) return i;
      continue;
    }
    mode_t mode = static_cast<mode_t>(std::strtoul(spec.substr(0, colon).c_str(), nullptr, 8));
    if (::mkdir(p.c_str(), mode) != 0 || ::chmod(p.c_str(), mode) != 0) return i;
  }
  return 0;
}

}  // namespace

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
  HWND w = new_window(L"WpUsers", L"users", plain_proc);
  if (!w) return 5;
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

// As nobody on the same machine root: a key folder of the name of root's is nobody's own, beside
// nobody's entries and nowhere in root's hub, and nobody's session names are its own.
WINPORT_TEST_CHILD(nobody_after_root) {
  if (!winport_test::become_nobody()) return 20;
  const std::string key = winport::hub_key_dir("KR");
  if (key.empty() || key != winport::own_hub_dir() + "/KR.key" || key.rfind(winport::hub_dir(), 0) == 0 ||
      stat_of(key).st_uid != winport_test::nobody_uid())
    return 1;
  HANDLE m = CreateMutexW(nullptr, TRUE, L"Local\\wp_users_guard");
  if (!m || GetLastError() != 0) return 2;
  return stat_of(winport::session_object_dir(winport::current_session_id())).st_uid == winport_test::nobody_uid() ? 0 : 3;
}

}  // namespace

TEST(OtherUsers, RootMovesAsideWhatAnotherUserMadeInItsRuntimeFolder) {
  NEEDS_USERS();
  OtherRoot r(false);
  std::string rt = winport::runtime_dir_of(r.path);
  // The runtime folder as root makes it, with shared folders of which root has not yet made all,
  // and a hub folder every user could write, as an older layout had it.
  ASSERT_EQ(0, ::mkdir(rt.c_str(), 0755));
  for (const std::string& d : {rt + "/devhub", rt + "/s1"}) {
    ASSERT_EQ(0, ::mkdir(d.c_str(), 01777));
    ASSERT_EQ(0, ::chmod(d.c_str(), 01777));
  }
  // Names root will need, made first by nobody where it can: a key's socket folder in that hub
  // folder, root's namespace in session 1 and the session's window folder. The service folder
  // (where root's StartService writes), the session table and global objects lie where only root
  // makes names.
  ASSERT_EQ(0, winport_test::run_child("nobody_makes_folders",
                                       {"refused:" + rt + "/svc", "refused:" + rt + "/sessions",
                                        "refused:" + rt + "/global", "700:" + rt + "/devhub/KR.key",
                                        "777:" + rt + "/s1/u0", "1777:" + rt + "/s1/win"}));
  EXPECT_EQ(0, winport_test::run_child("root_uses_runtime", {r.path}, {r.env()}, 60000));
  // The hub folder and the session folder others could write go aside whole, with what nobody made
  // in them; root's own take their place.
  EXPECT_EQ(1, count_named(rt, ".moved-devhub.0."));
  EXPECT_EQ(0755u, stat_of(rt + "/devhub").st_mode & 07777);
  EXPECT_EQ(1, count_named(rt, ".moved-s1.0."));
  EXPECT_EQ(0755u, stat_of(rt + "/s1").st_mode & 07777);
  EXPECT_EQ(0u, stat_of(rt + "/s1/win").st_uid);
  EXPECT_EQ(0, winport_test::run_child("nobody_after_root", {}, {r.env()}));
}

namespace {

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
  OtherRoot r(false);
  const std::string rt = winport::runtime_dir_of(r.path);
  ASSERT_EQ(0, ::mkdir(rt.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((rt + "/s1").c_str(), 01777));
  ASSERT_EQ(0, ::chmod((rt + "/s1").c_str(), 01777));
  char tmpl[] = "/tmp/wpxdg-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string own = tmpl;
  ASSERT_EQ(0, ::chown(own.c_str(), kOtherUid, kOtherUid));
  // Nobody makes the user's namespace in session 1 before the user does.
  ASSERT_EQ(0, winport_test::run_child("nobody_makes_folders", {"777:" + rt + "/s1/u" + std::to_string(kOtherUid)}));

  const std::string fallback = winport::runtime_fallback_of(r.path, kOtherUid), made = rt + "-u" + std::to_string(kOtherUid);
  struct Case {
    const char* what;
    std::string runtime;  // the user's XDG_RUNTIME_DIR
    const char* outcome;
    std::string expected;  // the folder its session names land in
  } cases[] = {
      {"a runtime folder of its own", own, "ok", own + "/" + fs::path(rt).filename().string() + "/s1"},
      // Nobody holds the user's last place too: nothing is left to trust.
      {"no runtime folder of its own", "/tmp", "refused", ""},
      // As the runtime folder's own rule gives it: the user's folder in /tmp.
      {"a runtime folder of another user", "/tmp", "ok", fallback + "/s1"},
      // The one root made for the user beside its own comes first.
      {"a runtime folder root made for it", own, "ok", made + "/s1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(fallback, ec);
    if (std::string(c.outcome) == "refused") {
      ASSERT_EQ(0, winport_test::run_child("nobody_makes_folders", {"700:" + fallback}));
    }
    if (c.expected.compare(0, made.size(), made) == 0) {
      ASSERT_EQ(0, ::mkdir(made.c_str(), 0700));
      ASSERT_EQ(0, ::chown(made.c_str(), kOtherUid, kOtherUid));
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
  HWND w = new_window(L"WpUsersSquat", L"squat", answer_proc);
  if (!w) return 22;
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

// Root made no folder for a session, and nobody cannot make one, for a user who has no login
// runtime folder: that user's session names and windows live in its own runtime folder, and its
// processes still find each other.
TEST(OtherUsers, ASessionRootNeverMadeLivesInTheUsersOwnRuntimeFolder) {
  NEEDS_USERS();
  OtherRoot r(false);
  const std::string rt = winport::runtime_dir_of(r.path);
  ASSERT_EQ(0, ::mkdir(rt.c_str(), 0755));
  ASSERT_EQ(0, winport_test::run_child("nobody_makes_folders", {"refused:" + rt + "/s3"}));
  std::vector<std::string> env{r.env(), "WINPORT_SESSION=3", "XDG_RUNTIME_DIR="};
  ChildPipe ready(1);
  const std::string own = winport::runtime_fallback_of(r.path, kOtherUid) + "/s3";
  pid_t owner = winport_test::spawn_child("user_owns_window", {ready.arg(), "", own + "/.win"}, env);
  ready.started();
  const bool owns = wait_byte(ready.mine());
  EXPECT_TRUE(owns);
  if (owns) {
    EXPECT_EQ(0, winport_test::run_child("user_finds_window", {}, env));
  }
  EXPECT_EQ(0, winport_test::wait_child(owner));
  EXPECT_FALSE(fs::exists(rt + "/s3"));
}

namespace {

// As nobody: root's hub folder is closed to it (no name made there, its times not set either way),
// so nothing it does moves the machine's part of the mark; what it publishes moves its own part.
WINPORT_TEST_CHILD(nobody_moves_hub_mark) {
  if (!winport_test::become_nobody()) return 20;
  const std::string hub = winport::hub_dir();
  struct stat st;
  if (hub.empty() || ::lstat(hub.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0755) return 21;
  winport::hub_mark before;
  if (!winport_test::wait_for([&] { return (before = winport::hub_change_mark()).settled; }, 10000)) return 22;
  struct timespec back[2] = {st.st_atim, st.st_mtim};
  back[1].tv_sec -= 60;
  if (::utimensat(AT_FDCWD, hub.c_str(), back, AT_SYMLINK_NOFOLLOW) == 0 || errno != EPERM) return 23;
  if (::utimensat(AT_FDCWD, hub.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0 || errno != EACCES) return 24;
  const std::string planted = hub + "/.nobody-was-here";
  if (::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) >= 0 || errno != EACCES) return 25;
  if (!winport::hub_unchanged(before, winport::hub_change_mark())) return 26;
  winport::hub_entry e;
  e.id = e.serial = "NOBODYMARK";
  e.usb_path = winport::usb_interface_path(0x1234, 0x0001, e.serial);
  if (!winport::hub_publish(e)) return 27;
  const winport::hub_mark after = winport::hub_change_mark();
  if (!winport::hub_withdraw(e.name)) return 28;
  return !winport::hub_unchanged(before, after) && before.machine == after.machine ? 0 : 29;
}

}  // namespace

// Root's hub folder is root's alone: another user can neither make names there nor move the
// machine's mark; its own publications move its own mark and not root's.
TEST(OtherUsers, CannotMoveTheMachinesHubMark) {
  NEEDS_USERS();
  ASSERT_FALSE(winport::hub_dir().empty());
  winport::hub_mark before;
  ASSERT_TRUE(winport_test::wait_for([&] { return (before = winport::hub_change_mark()).settled; }, 10000));
  EXPECT_EQ(0, winport_test::run_child("nobody_moves_hub_mark", {}, {}, 30000));
  EXPECT_TRUE(winport::hub_unchanged(before, winport::hub_change_mark())) << "nobody's publication moved root's mark";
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
  // In the window folder root made for nobody, which root lists while no one is logged on.
  const std::string mine = win + "/u" + std::to_string(::geteuid());
  if (::mkfifo((mine + "/h0000000000000001").c_str(), 0666) != 0) return 24;
  // Root's session table, hub, window folder and machine-wide objects are root's alone to write.
  for (const std::string& f : {sessions + "/8", hub + "/00000000000000000000-FIFO.dev",
                               winport::global_object_dir() + "/wp_users_fifo.lk", win + "/h0000000000000001"})
    if (::mkfifo(f.c_str(), 0666) == 0 || errno != EACCES) return 26;
  if (::write(ready, "R", 1) != 1) return 25;
  char c;
  while (::read(release, &c, 1) > 0) {
  }
  return 0;
}

// Root meets the planted FIFOs: each call ends at once, with a clean error where one is due.
WINPORT_TEST_CHILD(root_meets_fifos) {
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
  ASSERT_FALSE(winport::runtime_subdir(fs::path(win).parent_path(), "win", winport::runtime_share::readable).empty());
  ASSERT_TRUE(winport_test::make_window_folder(winport_test::nobody_uid()));  // as root's logon makes it
  const std::string nobodys = win + "/u" + std::to_string(winport_test::nobody_uid());
  uint32_t holder = 0;
  EXPECT_FALSE(winport::session_uid(8, holder));  // root's session table is there
  ASSERT_TRUE(winport::start_object_server());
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
                               winport::hub_dir() + "/00000000000000000000-FIFO.dev", nobodys + "/h0000000000000001"})
    ::unlink(f.c_str());
}

namespace {

const wchar_t kHiveKey[] = L"SOFTWARE\\WpUsers";

bool set_machine_text(const std::wstring& t) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) return false;
  LONG rc = RegSetValueExW(k, L"text", 0, REG_SZ, reinterpret_cast<const BYTE*>(t.c_str()),
                           static_cast<DWORD>((t.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

// A value of several pages whose bytes are all its round's: a read of a torn copy shows mixed bytes.
constexpr DWORD kHiveBlob = 24 * 1024;
// "raw": a value of several pages whose words are all the round of the commit that wrote it.
constexpr size_t kRawWords = 3 * 1024;

// Root: sets the text argv[2] as "text" when argv[1] is "text", "raw" to kRawWords copies of the
// number argv[2] when it is "raw"; with "until", sets values n0..n19
// and the blob over and over until the file argv[2] exists (the log fills, is checkpointed and
// starts again many times over).
WINPORT_TEST_CHILD(hive_writer) {
  if (std::string(argv[1]) == "text") return set_machine_text(winport::utf8_to_wide(argv[2])) ? 0 : 2;
  HKEY k = nullptr;
  if (std::string(argv[1]) == "raw") {
    const std::vector<uint32_t> words(kRawWords, uint32_t(std::atoi(argv[2])));
    const bool set = !RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) &&
                     !RegSetValueExW(k, L"raw", 0, REG_BINARY, reinterpret_cast<const BYTE*>(words.data()),
                                     DWORD(words.size() * sizeof(uint32_t)));
    if (k) RegCloseKey(k);
    return set ? 0 : 5;
  }
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) return 1;
  std::vector<BYTE> blob(kHiveBlob);
  for (int i = 0; i < 1000000 && ::access(argv[2], F_OK) != 0; ++i) {
    DWORD v = static_cast<DWORD>(i);
    std::wstring name = L"n" + std::to_wstring(i % 20);
    if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v)) return 3;
    std::fill(blob.begin(), blob.end(), static_cast<BYTE>(i));
    if (RegSetValueExW(k, L"blob", 0, REG_BINARY, blob.data(), kHiveBlob)) return 4;
  }
  RegCloseKey(k);
  return 0;
}

// A read of the blob: its byte when it is whole, -1 when it is absent, -2 otherwise.
int blob_byte(HKEY k) {
  std::vector<BYTE> blob(kHiveBlob);
  DWORD size = kHiveBlob;
  LONG rc = RegQueryValueExW(k, L"blob", nullptr, nullptr, blob.data(), &size);
  if (rc == ERROR_FILE_NOT_FOUND) return -1;
  return rc == ERROR_SUCCESS && size == kHiveBlob && std::count(blob.begin(), blob.end(), blob[0]) == kHiveBlob
             ? blob[0]
             : -2;
}

// As nobody: argv[1] rounds of opening the key, reading a value and the blob (whole) and listing
// the key; 0 when none failed, else 100 + the failures (at most 100).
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
      if (rc == ERROR_SUCCESS && blob_byte(k) == -2) rc = ERROR_REGISTRY_CORRUPT;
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

// SQLite's WAL: big-endian fields, a 32-byte header, frames of a 24-byte header and a page; a
// running checksum over 32-bit words (in the byte order the magic number names) from the header on.
uint32_t be32_of(const std::string& b, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put_be32_at(std::string& b, size_t at, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) b[at + size_t(i)] = static_cast<char>(v & 0xFF);
}

void wal_checksum(bool big, const std::string& b, size_t at, size_t n, uint32_t sum[2]) {
  for (size_t i = at; i + 8 <= at + n; i += 8) {
    uint32_t w[2];
    for (int k = 0; k < 2; ++k) {
      w[k] = be32_of(b, i + 4 * size_t(k));
      if (!big) w[k] = __builtin_bswap32(w[k]);
    }
    sum[0] += w[0] + sum[1];
    sum[1] += w[1] + sum[0];
  }
}

// Root: a transaction like the last one in the machine hive's log, which set HKLM's "text" to
// "whole", with "forge" in its place, follows it in the log, its frames whole and their checksums
// holding but not committed (as a writer's frames can look to a reader that reads them half
// written, or as a writer killed before it committed leaves them); with argv[3] "past", one frame
// more follows, of the log's generation, as a transaction rolled back after its page went to the log
// leaves one. Says so on argv[1] and, until argv[2] closes, writes its last frame again every 2 ms,
// as a writer at work.
WINPORT_TEST_CHILD(root_half_writes) {
  const int ready = std::atoi(argv[1]), go = std::atoi(argv[2]);
  const std::string wal = winport::root() + "/registry/machine.db-wal";
  const std::string log = winport_test::read_file(wal);
  if (log.size() < 32) return 2;
  const bool big = be32_of(log, 0) & 1;
  const size_t page = be32_of(log, 8), frame = 24 + page;
  uint32_t sum[2] = {0, 0};
  wal_checksum(big, log, 0, 24, sum);
  // The log's committed transactions: where the last one begins and ends, the checksum after it.
  size_t begin = 32, last_begin = 0, end = 0;
  uint32_t at_end[2] = {sum[0], sum[1]};
  for (size_t at = 32; at + frame <= log.size() && log.compare(at + 8, 8, log, 16, 8) == 0; at += frame) {
    wal_checksum(big, log, at, 8, sum);
    wal_checksum(big, log, at + 24, page, sum);
    if (sum[0] != be32_of(log, at + 16) || sum[1] != be32_of(log, at + 20)) break;
    if (!be32_of(log, at + 4)) continue;
    last_begin = begin;
    begin = end = at + frame;
    at_end[0] = sum[0];
    at_end[1] = sum[1];
  }
  if (!end) return 3;
  std::string forged = log.substr(last_begin, end - last_begin);
  const std::string was = std::string("w\0h\0o\0l\0e\0", 10), now = std::string("f\0o\0r\0g\0e\0", 10);
  bool replaced = false;
  for (size_t at = 0; at + frame <= forged.size(); at += frame) {
    for (size_t i = forged.find(was, at + 24); i != std::string::npos && i + was.size() <= at + frame;
         i = forged.find(was, i + 1)) {
      forged.replace(i, was.size(), now);
      replaced = true;
    }
    wal_checksum(big, forged, at, 8, at_end);
    wal_checksum(big, forged, at + 24, page, at_end);
    put_be32_at(forged, at + 16, at_end[0]);
    put_be32_at(forged, at + 20, at_end[1]);
  }
  if (argc > 3 && std::string(argv[3]) == "past") {
    std::string more = forged.substr(0, frame);
    put_be32_at(more, 4, 0);
    wal_checksum(big, more, 0, 8, at_end);
    wal_checksum(big, more, 24, page, at_end);
    put_be32_at(more, 16, at_end[0]);
    put_be32_at(more, 20, at_end[1]);
    forged += more;
  }
  const int fd = ::open(wal.c_str(), O_WRONLY | O_CLOEXEC);
  if (!replaced || fd < 0 || ::pwrite(fd, forged.data(), forged.size(), off_t(end)) != ssize_t(forged.size())) return 4;
  if (::write(ready, "R", 1) != 1) return 5;
  const std::string last = forged.substr(forged.size() - frame);
  pollfd p{go, POLLIN, 0};
  while (::poll(&p, 1, 2) == 0)
    if (::pwrite(fd, last.data(), last.size(), off_t(end + forged.size() - frame)) != ssize_t(last.size())) return 6;
  ::close(fd);
  return 0;
}

// Root's writer and nobody's reader take turns, the writer forked before either uses the hive:
// round i sets "n" to i and the blob to bytes i (the log fills and starts again more than once),
// and every 25th round a value more; the reader, keeping its key open, finds each round's values.
// 0 when it did each time, else 100 + the rounds it did not (at most 100).
WINPORT_TEST_CHILD(hive_rounds) {
  constexpr int kRounds = 300;
  int written[2], seen[2];
  if (::pipe(written) != 0 || ::pipe(seen) != 0) return 10;
  const pid_t writer = ::fork();
  if (writer == 0) {
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) ::_exit(1);
    std::vector<BYTE> blob(kHiveBlob);
    for (int i = 1; i <= kRounds; ++i) {
      const DWORD v = static_cast<DWORD>(i);
      std::fill(blob.begin(), blob.end(), static_cast<BYTE>(i));
      if (RegSetValueExW(k, L"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) ||
          RegSetValueExW(k, L"blob", 0, REG_BINARY, blob.data(), kHiveBlob) ||
          (i % 25 == 0 && RegSetValueExW(k, (L"v" + std::to_wstring(i)).c_str(), 0, REG_DWORD,
                                         reinterpret_cast<const BYTE*>(&v), sizeof v)))
        ::_exit(2);
      if (::write(written[1], "w", 1) != 1 || !wait_byte(seen[0])) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(written[1]);
  ::close(seen[0]);
  if (writer < 0 || !winport_test::become_nobody()) return 20;
  HKEY k = nullptr;
  int missed = 0;
  for (int i = 1; i <= kRounds; ++i) {
    if (!wait_byte(written[0])) return 21;
    if (!k && RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, KEY_READ, &k)) return 22;
    DWORD v = 0, size = sizeof v, values = 0;
    const bool found =
        !RegQueryValueExW(k, L"n", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) && v == DWORD(i) &&
        blob_byte(k) == (i & 0xFF) &&
        !RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                          nullptr, nullptr) &&
        values == DWORD(2 + i / 25);
    if (!found) ++missed;
    if (::write(seen[1], "r", 1) != 1) return 23;
  }
  RegCloseKey(k);
  const int writer_rc = winport_test::wait_child(writer);
  return missed ? 100 + std::min(missed, 100) : writer_rc;
}

// What root's busy writer tells nobody's readers: the last round whose writes have returned, and
// whether it is done; and what the test tells them: that the readers have read enough, and that the
// writer may stop. It lies in a memory file every child of the test is given.
struct churn_board {
  std::atomic<uint32_t> written;
  std::atomic<uint32_t> done;
  std::atomic<uint32_t> enough;
  std::atomic<uint32_t> stop;
};

churn_board* map_board(const char* fd) {
  void* p = ::mmap(nullptr, sizeof(churn_board), PROT_READ | PROT_WRITE, MAP_SHARED, std::atoi(fd), 0);
  return p == MAP_FAILED ? nullptr : static_cast<churn_board*>(p);
}

// How long root's busy writer writes.
constexpr int kChurnSeconds = 40;
// "big": a value of several pages, this many copies of its round's number.
constexpr size_t kBigWords = 6144;

// Root, on the board argv[1]: for kChurnSeconds, round i sets "big" to kBigWords copies of i and
// "n" to i, then posts i; after every 40th round its own connection to the hive makes a passive,
// a restarting or a truncating checkpoint, or a vacuum, in turn. Rounds and checkpoints go to the
// error output.
WINPORT_TEST_CHILD(hive_churner) {
  churn_board* board = map_board(argv[1]);
  HKEY k = nullptr;
  sqlite3* db = nullptr;
  if (!board || RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ||
      sqlite3_open_v2((winport::root() + "/registry/machine.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr))
    return 1;
  sqlite3_busy_timeout(db, 15000);
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  std::vector<DWORD> big(kBigWords);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kChurnSeconds);
  int rc = 0;
  uint32_t i = 0;
  while (rc == 0 && std::chrono::steady_clock::now() < until) {
    ++i;
    std::fill(big.begin(), big.end(), i);
    if (RegSetValueExW(k, L"big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()),
                       static_cast<DWORD>(kBigWords * sizeof(DWORD))) ||
        RegSetValueExW(k, L"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i))
      rc = 2;
    board->written = i;
    if (rc || i % 40) continue;
    static const int kModes[] = {SQLITE_CHECKPOINT_PASSIVE, SQLITE_CHECKPOINT_RESTART, SQLITE_CHECKPOINT_TRUNCATE};
    const uint32_t turn = (i / 40) % 4;
    if ((turn < 3 ? sqlite3_wal_checkpoint_v2(db, nullptr, kModes[turn], nullptr, nullptr)
                  : sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr)) != SQLITE_OK)
      rc = 3;
  }
  board->done = 1;
  std::fprintf(stderr, "root: %u rounds, %u checkpoints or vacuums\n", i, i / 40);
  sqlite3_close(db);
  RegCloseKey(k);
  return rc;
}

// A read of the value `name` of root's busy writer: its round (0 before the first), -1 when it is
// torn, -2 when the read failed.
long churned_value(HKEY k, const wchar_t* name, std::vector<DWORD>& buf) {
  DWORD size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
  const LONG rc = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size);
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc != ERROR_SUCCESS) return -2;
  const size_t words = size / sizeof(DWORD);
  if (size % sizeof(DWORD) || !words || std::count(buf.begin(), buf.begin() + words, buf[0]) != long(words)) {
    std::fprintf(stderr, "torn %ls:", name);
    for (size_t w = 1, from = 0; w <= words; ++w)
      if (w == words || buf[w] != buf[from]) {
        std::fprintf(stderr, " bytes %zu-%zu of round %u;", from * 4, w * 4 - 1, buf[from]);
        from = w;
      }
    std::fprintf(stderr, "\n");
    return -1;
  }
  return buf[0];
}

// As nobody, on the board argv[1]: reads "big" and "n" in turn until root's writer is done. 0 when
// every read found a whole value no older than the round posted before it began; else the sum of
// 1 (reads failed), 2 (torn values) and 4 (older values). The counts go to the error output.
WINPORT_TEST_CHILD(hive_churn_reader) {
  churn_board* board = map_board(argv[1]);
  if (!board || !winport_test::become_nobody()) return 20;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, KEY_READ, &k)) return 21;
  std::vector<DWORD> big(kBigWords), n(1);
  long reads = 0, failed = 0, torn = 0, older = 0;
  while (!board->done) {
    const uint32_t posted = board->written;
    for (long v : {churned_value(k, L"big", big), churned_value(k, L"n", n)}) {
      ++reads;
      failed += v == -2;
      torn += v == -1;
      older += v >= 0 && v < long(posted);
    }
  }
  RegCloseKey(k);
  std::fprintf(stderr, "nobody: %ld reads, %ld failed, %ld torn, %ld older\n", reads, failed, torn, older);
  return (failed ? 1 : 0) + (torn ? 2 : 0) + (older ? 4 : 0);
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

TEST(OtherUsers, MachineHiveReaderSeesEachWriteOfRoots) {
  NEEDS_USERS();
  OtherRoot r;
  EXPECT_EQ(0, winport_test::run_child("hive_rounds", {}, {r.env()}, 120000));
}

// A transaction root has not committed stays out of nobody's reads, however whole its frames look
// and while a writer is at work: nobody reads what root committed. Root's last commit is its
// writer's (which marks it), and nobody takes its copy itself; or it is another connection's
// (SQLite's own, which marks nothing), a frame of the log follows the transaction never committed,
// and root's object server runs, as on a machine with a logged-on user, and a new process of
// nobody's reads too.
class UncommittedFrames : public ::testing::TestWithParam<bool> {};

TEST_P(UncommittedFrames, StayOutOfNobodysReads) {
  NEEDS_USERS();
  const bool other_connection = GetParam();
  OtherRoot r;
  ASSERT_EQ(0, winport_test::run_child("hive_writer", {"text", "start"}, {r.env()}));
  sqlite3* db = nullptr;
  if (other_connection) {
    ASSERT_EQ(0, winport_test::run_child("root_starts_object_server", {}, {r.env()}));
    // Open until the test ends, so its close checkpoints nothing meanwhile.
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((r.path + "/registry/machine.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT data FROM vals WHERE fold = 'TEXT'", -1, &s, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
    std::string data(static_cast<const char*>(sqlite3_column_blob(s, 0)), size_t(sqlite3_column_bytes(s, 0)));
    sqlite3_finalize(s);
    const std::string was = std::string("s\0t\0a\0r\0t\0", 10);
    ASSERT_EQ(0u, data.find(was));
    data.replace(0, was.size(), std::string("w\0h\0o\0l\0e\0", 10));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr));
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "UPDATE vals SET data = ?1 WHERE fold = 'TEXT'", -1, &s, nullptr));
    sqlite3_bind_blob(s, 1, data.data(), int(data.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(SQLITE_DONE, sqlite3_step(s));
    sqlite3_finalize(s);
  } else {
    ASSERT_EQ(0, winport_test::run_child("hive_writer", {"text", "whole"}, {r.env()}));
  }
  ChildPipe follower_ready(1), follower_go(0), writer_ready(1), writer_go(0);
  const pid_t follower =
      winport_test::spawn_child("hive_follower", {follower_ready.arg(), follower_go.arg(), "whole", "whole"}, {r.env()});
  follower_ready.started();
  follower_go.started();
  ASSERT_TRUE(wait_byte(follower_ready.mine()));
  const pid_t writer = winport_test::spawn_child(
      "root_half_writes", {writer_ready.arg(), writer_go.arg(), other_connection ? "past" : "end"}, {r.env()});
  writer_ready.started();
  writer_go.started();
  ASSERT_TRUE(wait_byte(writer_ready.mine()));
  ASSERT_EQ(1, ::write(follower_go.mine(), "G", 1));
  EXPECT_EQ(0, winport_test::wait_child(follower));
  // A new process's copy of its own could not tell, while the writer is at work, whether that
  // transaction commits; root's server tells it.
  if (other_connection) {
    EXPECT_EQ(0, winport_test::run_child("nobody_reads_text", {"whole"}, {r.env()}));
  }
  writer_go.close_mine();
  EXPECT_EQ(0, winport_test::wait_child(writer));
  sqlite3_close(db);
}

INSTANTIATE_TEST_SUITE_P(LastCommit, UncommittedFrames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "AnotherConnectionsServed" : "WritersOwnCopy";
                         });

// Root writes a value of several pages and another as fast as it can while its log starts again
// and is checkpointed in every way: nobody's two readers find each value whole, and never older
// than a write that had returned: whether they take their copies themselves (no server of root's
// runs) or root's object server gives them.
class RootChurns : public ::testing::TestWithParam<bool> {};

TEST_P(RootChurns, MachineHiveReadersFindEveryValueWhole) {
  NEEDS_USERS();
  OtherRoot r;
  ASSERT_EQ(0, winport_test::run_child("hive_writer", {"text", "start"}, {r.env()}));
  if (GetParam()) {
    ASSERT_EQ(0, winport_test::run_child("root_starts_object_server", {}, {r.env()}));
  }
  const int fd = ::memfd_create("churn-board", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::ftruncate(fd, sizeof(churn_board)));
  const std::string board = std::to_string(fd);
  const pid_t writer = winport_test::spawn_child("hive_churner", {board}, {r.env()});
  std::vector<pid_t> readers;
  for (int i = 0; i < 2; ++i) readers.push_back(winport_test::spawn_child("hive_churn_reader", {board}, {r.env()}));
  ::close(fd);
  const int bound_ms = (kChurnSeconds + 60) * 1000;
  EXPECT_EQ(0, winport_test::wait_child(writer, bound_ms));
  for (pid_t p : readers) EXPECT_EQ(0, winport_test::wait_child(p, bound_ms));
}

INSTANTIATE_TEST_SUITE_P(Readers, RootChurns, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Served" : "OwnCopy"; });

namespace {

// Another SQLite client of root's opens the hive, reads it and closes its connection.
void another_client_reads(const std::string& hive) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(hive.c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_close(db));
}

}  // namespace

TEST(OtherUsers, MachineHiveIsReadWithoutItsWalFiles) {
  NEEDS_USERS();
  OtherRoot r;
  ASSERT_EQ(0, winport_test::run_child("hive_writer", {"text", "first"}, {r.env()}));
  // Another SQLite client closes the hive last: it checkpoints and takes the WAL files away.
  std::string hive = r.path + "/registry/machine.db";
  ASSERT_NO_FATAL_FAILURE(another_client_reads(hive));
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

namespace {

// SQLite's lock bytes: PENDING, RESERVED and the SHARED range of a database file; in a -shm the
// WAL's write, checkpoint and recovery locks, the readers' marks and the byte that tells it is in
// use (120-128).
const struct {
  off_t start, len;
} kSqliteLockBytes[] = {{0x40000000, 1}, {0x40000001, 1}, {0x40000002, 510}, {120, 9}};

// As nobody: locks every one of SQLite's lock bytes in each file argv[5..] that it can open, with
// locks of the kind argv[1] ("posix" F_SETLK, "ofd" F_OFD_SETLK, "flock" a whole-file flock) and
// the mode argv[2] ("read" or "write"); says on argv[3] which files it opened ('1' or '0' each),
// then holds them until argv[4] closes (or 240 s). Returns the number of locks it was refused.
WINPORT_TEST_CHILD(nobody_holds_locks) {
  const std::string kind = argv[1];
  const bool write = std::string(argv[2]) == "write";
  const int report = std::atoi(argv[3]), go = std::atoi(argv[4]);
  if (!winport_test::become_nobody()) return 100;
  std::vector<int> fds;
  std::string opened;
  int refused = 0;
  for (int i = 5; i < argc; ++i) {
    const int fd = ::open(argv[i], (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    opened += fd >= 0 ? '1' : '0';
    if (fd < 0) continue;
    fds.push_back(fd);
    if (kind == "flock") {
      refused += ::flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0;
      continue;
    }
    for (const auto& b : kSqliteLockBytes) {
      struct flock l {};
      l.l_type = write ? F_WRLCK : F_RDLCK;
      l.l_whence = SEEK_SET;
      l.l_start = b.start;
      l.l_len = b.len;
      refused += ::fcntl(fd, kind == "ofd" ? F_OFD_SETLK : F_SETLK, &l) != 0;
    }
  }
  if (::write(report, opened.data(), opened.size()) != static_cast<ssize_t>(opened.size())) return 101;
  wait_byte(go, 240000);
  return refused;
}

// A holder of locks started as above: what it opened, and its end.
struct LockHolder {
  pid_t pid = -1;
  std::string opened;
  ChildPipe report{1}, go{0};
  LockHolder(const OtherRoot& r, const std::string& kind, const std::string& mode,
             const std::vector<std::string>& files) {
    std::vector<std::string> args{kind, mode, report.arg(), go.arg()};
    args.insert(args.end(), files.begin(), files.end());
    pid = winport_test::spawn_child("nobody_holds_locks", args, {r.env()});
    report.started();
    go.started();
    pollfd p{report.mine(), POLLIN, 0};
    opened.resize(files.size());
    if (::poll(&p, 1, 20000) != 1 || ::read(report.mine(), &opened[0], opened.size()) != ssize_t(opened.size()))
      opened = "<no report>";
  }
  // Lets go: the holder's exit code.
  int end() {
    go.close_mine();
    return winport_test::wait_child(pid);
  }
};

long long ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Root, in a process of its own: sets HKLM's "text" to argv[1]; creates, starts, queries, stops and
// deletes a service; adds a certificate named argv[1] to the machine's "CA" store. Each step's time
// goes to the error output.
WINPORT_TEST_CHILD(root_uses_shared_databases) {
  const std::string root = winport::root();
  auto t0 = std::chrono::steady_clock::now();
  if (!set_machine_text(winport::utf8_to_wide(argv[1]))) return 1;
  std::fprintf(stderr, "HKLM write: %lld ms\n", ms_since(t0));

  t0 = std::chrono::steady_clock::now();
  SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = mgr ? CreateServiceW(mgr, L"WpSharedDbs", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, test_service_line(root).c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr)
                    : nullptr;
  if (!s) return 2;
  SERVICE_STATUS st{};
  const bool ran = StartServiceW(s, 0, nullptr) && service_state_is(s, SERVICE_RUNNING) &&
                   QueryServiceStatus(s, &st) && ControlService(s, SERVICE_CONTROL_STOP, &st) &&
                   service_state_is(s, SERVICE_STOPPED);
  const bool deleted = DeleteService(s);
  CloseServiceHandle(s);
  CloseServiceHandle(mgr);
  if (!ran || !deleted) return 3;
  std::fprintf(stderr, "service start, query, stop: %lld ms\n", ms_since(t0));

  t0 = std::chrono::steady_clock::now();
  const std::string der = test_certs::make_cn(argv[1], 41);
  HCERTSTORE ca = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA");
  const BOOL added = ca && CertAddEncodedCertificateToStore(ca, X509_ASN_ENCODING,
                                                             reinterpret_cast<const BYTE*>(der.data()),
                                                             static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr);
  if (ca) CertCloseStore(ca, 0);
  if (!added) return 4;
  std::fprintf(stderr, "certificate added: %lld ms\n", ms_since(t0));
  return 0;
}

// As nobody: HKLM's "text" is argv[1], and the machine's "CA" store holds a certificate named so.
WINPORT_TEST_CHILD(nobody_reads_shared_databases) {
  if (!winport_test::become_nobody()) return 20;
  if (read_text() != winport::utf8_to_wide(argv[1])) return 1;
  HCERTSTORE ca = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"CA");
  if (!ca) return 2;
  bool found = false;
  PCCERT_CONTEXT c = nullptr;
  while (!found && (c = CertEnumCertificatesInStore(ca, c)) != nullptr) {
    char name[128] = {};
    CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    found = std::string(name) == argv[1];
  }
  if (c) CertFreeCertificateContext(c);
  CertCloseStore(ca, 0);
  return found ? 0 : 3;
}

// Well within the time root's steps and nobody's reads take, far below the holders' hold.
constexpr int kStepsBoundMs = 30000;

}  // namespace

// Nobody holds, with one kind of lock, every lock byte of every file of the machine hive and of
// the machine's certificate stores it can open: root's writes, its service calls and its additions
// to the machine store end in their normal time, and nobody reads what root wrote (through root's
// object server, which runs as on a machine with a logged-on user, and reads them meanwhile).
class SharedDatabases : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedDatabases, RootWaitsForNoLockNobodyHolds) {
  NEEDS_USERS();
  OtherRoot r;
  ASSERT_EQ(0, winport_test::run_child("root_starts_object_server", {}, {r.env()}));
  ASSERT_EQ(0, winport_test::run_child("root_uses_shared_databases", {"first"}, {r.env()}));
  ASSERT_EQ(0, winport_test::run_child("nobody_reads_shared_databases", {"first"}, {r.env()}, kStepsBoundMs));
  std::vector<std::string> files;
  for (const char* db : {"/registry/machine.db", "/certstores/machine.db"})
    for (const char* part : {"", "-wal", "-shm", "-commit", "-lock"}) files.push_back(r.path + db + part);
  LockHolder holder(r, GetParam(), "read", files);
  // Each database, its log and its writers' mark are open to every user; their -shm and lock file
  // to none but root.
  EXPECT_EQ("1101011010", holder.opened);
  EXPECT_EQ(0, winport_test::run_child("root_uses_shared_databases", {"second"}, {r.env()}, kStepsBoundMs));
  EXPECT_EQ(0, winport_test::run_child("nobody_reads_shared_databases", {"second"}, {r.env()}, kStepsBoundMs));
  EXPECT_EQ(0, holder.end());
}

// An older build left each shared database's -shm 0644 and narrowed it later: nobody's descriptor
// of that time, and its locks through it on every lock byte of the -shm (the write and checkpoint
// locks among them), hold up none of root's writes, service calls or additions to the machine store.
TEST_P(SharedDatabases, RootWaitsForNoLockThroughAnOlderBuildsShm) {
  NEEDS_USERS();
  OtherRoot r;
  ASSERT_EQ(0, winport_test::run_child("root_uses_shared_databases", {"first"}, {r.env()}));
  std::vector<std::string> shms;
  for (const char* db : {"/registry/machine.db", "/certstores/machine.db"}) shms.push_back(r.path + db + "-shm");
  for (const std::string& shm : shms) ASSERT_EQ(0, ::chmod(shm.c_str(), 0644));
  LockHolder holder(r, GetParam(), "read", shms);
  EXPECT_EQ("11", holder.opened);
  for (const std::string& shm : shms) ASSERT_EQ(0, ::chmod(shm.c_str(), 0600));
  EXPECT_EQ(0, winport_test::run_child("root_uses_shared_databases", {"second"}, {r.env()}, kStepsBoundMs));
  EXPECT_EQ(0, winport_test::run_child("nobody_reads_shared_databases", {"second"}, {r.env()}, kStepsBoundMs));
  EXPECT_EQ(0, holder.end());
}

INSTANTIATE_TEST_SUITE_P(LockKinds, SharedDatabases, ::testing::Values("posix", "ofd", "flock"));

namespace {

// Root: a connection to the machine hive through SQLite alone, as an older build's or another
// client's, that has read it (so it uses the -shm); says so on argv[1], waits for argv[2], then
// finds HKLM's "text" to be argv[3] through that connection.
WINPORT_TEST_CHILD(root_holds_hive_open) {
  const int ready = std::atoi(argv[1]), go = std::atoi(argv[2]);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((winport::root() + "/registry/machine.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ||
      sqlite3_exec(db, "SELECT count(*) FROM vals", nullptr, nullptr, nullptr))
    return 1;
  if (::write(ready, "R", 1) != 1 || !wait_byte(go)) return 2;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT data FROM vals WHERE fold = 'TEXT'", -1, &s, nullptr) || sqlite3_step(s) != SQLITE_ROW)
    return 3;
  std::string utf16;
  for (const char* c = argv[3];; ++c) {
    utf16 += *c;
    utf16 += '\0';
    if (!*c) break;
  }
  const bool same = std::string(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                                static_cast<size_t>(sqlite3_column_bytes(s, 0))) == utf16;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return same ? 0 : 4;
}

}  // namespace

// Root's first connection renews the machine hive's -shm only while no process of root's uses it:
// with one that does (an older build's, another SQLite client's), the writers keep the WAL index
// that process has, and it reads what they wrote.
TEST(OtherUsers, RootRenewsTheShmOnlyWhenNoProcessOfRootsUsesIt) {
  for (const bool in_use : {false, true}) {
    OtherRoot r;
    ASSERT_EQ(0, winport_test::run_child("hive_writer", {"text", "first"}, {r.env()}));
    const std::string shm = r.path + "/registry/machine.db-shm";
    const ino_t before = stat_of(shm).st_ino;
    ChildPipe ready(1), go(0);
    pid_t user = -1;
    if (in_use) {
      user = winport_test::spawn_child("root_holds_hive_open", {ready.arg(), go.arg(), "second"}, {r.env()});
      ready.started();
      go.started();
      ASSERT_TRUE(wait_byte(ready.mine()));
    }
    ASSERT_EQ(0, winport_test::run_child("hive_writer", {"text", "second"}, {r.env()}));
    EXPECT_EQ(in_use, stat_of(shm).st_ino == before) << in_use;
    if (!in_use) continue;
    ASSERT_EQ(1, ::write(go.mine(), "G", 1));
    EXPECT_EQ(0, winport_test::wait_child(user));
  }
}

namespace {

// Root: HKLM through the registry, its writer's connection kept for the process's life (it reads
// "text" first), says so on argv[1], waits for argv[2], then sets "text" to argv[3].
WINPORT_TEST_CHILD(root_writes_later) {
  const int ready = std::atoi(argv[1]), go = std::atoi(argv[2]);
  if (read_text() != L"first") return 1;
  if (::write(ready, "R", 1) != 1 || !wait_byte(go)) return 2;
  return set_machine_text(winport::utf8_to_wide(argv[3])) ? 0 : 3;
}

// As nobody: HKLM's "text" is argv[1].
WINPORT_TEST_CHILD(nobody_reads_text) {
  if (!winport_test::become_nobody()) return 20;
  return read_text() == winport::utf8_to_wide(argv[1]) ? 0 : 1;
}

}  // namespace

// Another connection of root's to the machine hive that closes while a process of the suite's has
// it open is not the last one: it leaves the log and its index where they are, and what that
// process commits afterwards reaches every reader.
TEST(OtherUsers, AnotherConnectionOfRootsClosingLeavesTheWritersTheirLog) {
  NEEDS_USERS();
  OtherRoot r;
  ASSERT_EQ(0, winport_test::run_child("hive_writer", {"text", "first"}, {r.env()}));
  ChildPipe ready(1), go(0);
  const pid_t writer = winport_test::spawn_child("root_writes_later", {ready.arg(), go.arg(), "second"}, {r.env()});
  ready.started();
  go.started();
  ASSERT_TRUE(wait_byte(ready.mine()));
  const std::string hive = r.path + "/registry/machine.db";
  ASSERT_NO_FATAL_FAILURE(another_client_reads(hive));
  EXPECT_EQ(0, ::access((hive + "-wal").c_str(), F_OK));
  EXPECT_EQ(0, ::access((hive + "-shm").c_str(), F_OK));
  ASSERT_EQ(1, ::write(go.mine(), "G", 1));
  EXPECT_EQ(0, winport_test::wait_child(writer));
  EXPECT_EQ(0, winport_test::run_child("nobody_reads_text", {"second"}, {r.env()}));
}

namespace {

// How long nobody's new processes read in each case: root's other connection commits until they
// and the lasting reader are done.
constexpr int kRawSeconds = 8;
// As many new processes read at least, however slow the machine.
constexpr int kRawReadsAtLeast = 8;
// The rounds root's other connection writes and rolls back have this bit: never committed.
constexpr uint32_t kRolledBack = 0x80000000u;
// Root's other connection stops by itself after this long, should the test not tell it to.
constexpr int kRawSecondsAtMost = 300;

// Root, on the board argv[1]: a connection to the machine hive through the SQLite C API alone (as
// the sqlite3 command line's, an older build's or a tool's: it marks no commit of its own),
// synchronous=NORMAL as the suite's own. Until the board says stop, it commits every argv[2]
// microseconds (or as fast as it can), each commit setting HKLM's "raw" to kRawWords copies of
// round i, and posts i once the commit has returned; then it says it is done. argv[3] says what
// else it does: "plain" nothing (SQLite checkpoints every 1000 frames), "passive" or "truncate" a
// checkpoint of that kind after each commit, "connection" a connection of its own for each commit,
// "vacuum" a VACUUM after every 25th, "rollbacks" between commits a transaction setting round
// i | kRolledBack, rolled back once its pages went to the log.
WINPORT_TEST_CHILD(root_commits_raw) {
  churn_board* board = map_board(argv[1]);
  const long pace_us = std::atol(argv[2]);
  const std::string way = argv[3];
  const std::string hive = winport::root() + "/registry/machine.db";
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  auto open = [&] {
    return sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
           sqlite3_busy_timeout(db, 15000) == SQLITE_OK && exec("PRAGMA synchronous=NORMAL") &&
           // A transaction's pages go to the log before it ends once they outgrow the cache.
           (way != "rollbacks" || exec("PRAGMA cache_size=1")) &&
           sqlite3_prepare_v2(db, "UPDATE vals SET data = ?1 WHERE fold = 'RAW'", -1, &s, nullptr) == SQLITE_OK;
  };
  auto close = [&] {
    sqlite3_finalize(s);
    sqlite3_close(db);
    s = nullptr;
    db = nullptr;
  };
  std::vector<uint32_t> words(kRawWords);
  auto set = [&](uint32_t round) {
    std::fill(words.begin(), words.end(), round);
    sqlite3_bind_blob(s, 1, words.data(), int(words.size() * sizeof(uint32_t)), SQLITE_STATIC);
    const bool done = sqlite3_step(s) == SQLITE_DONE && sqlite3_changes(db) == 1;
    sqlite3_reset(s);
    return done;
  };
  if (!board || !open()) return 1;
  struct timespec next;
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + std::chrono::seconds(kRawSecondsAtMost);
  int rc = 0;
  uint32_t i = 0;
  while (rc == 0 && !board->stop && std::chrono::steady_clock::now() < until) {
    if (!db && !open()) rc = 1;
    if (rc == 0 && !set(++i)) rc = 2;
    if (rc) break;
    board->written = i;
    if (way == "connection") {
      close();
    } else if (way == "passive" || way == "truncate") {
      if (sqlite3_wal_checkpoint_v2(db, nullptr, way == "passive" ? SQLITE_CHECKPOINT_PASSIVE : SQLITE_CHECKPOINT_TRUNCATE,
                                    nullptr, nullptr) != SQLITE_OK)
        rc = 3;
    } else if (way == "vacuum") {
      if (i % 25 == 0 && !exec("VACUUM")) rc = 3;
    } else if (way == "rollbacks") {
      if (!exec("BEGIN") || !set(i | kRolledBack) || !exec("ROLLBACK")) rc = 3;
    }
    // The pace of the commits, not a wait for anything; one that fell behind goes on at once.
    next.tv_nsec += pace_us * 1000;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) next = now;
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  board->done = 1;
  std::fprintf(stderr, "root's other connection (%s): %u commits in %lld ms\n", way.c_str(), i,
               static_cast<long long>(ms_since(began)));
  if (db) close();
  return rc;
}

// One read of HKLM's "raw" (opening the key first unless `k` is open), no older than `floor` nor
// than the round posted on `board` before it began: 0 when the value was whole, of such a round,
// committed, and root's other connection was still committing when the read returned (it waited
// for no rest of the files); else 1 (the read failed), 2 (torn), 3 (older), 4 (root's commits had
// ended before the read did) or 6 (a round never committed). `*floor` becomes the round read.
int read_raw(churn_board* board, HKEY k, uint32_t* floor) {
  const uint32_t posted = std::max(floor ? *floor : 0u, uint32_t(board->written));
  const auto t0 = std::chrono::steady_clock::now();
  HKEY opened = nullptr;
  std::vector<uint32_t> words(kRawWords + 1);
  DWORD size = DWORD(words.size() * sizeof(uint32_t));
  LONG rc = k ? ERROR_SUCCESS : RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, KEY_READ, &opened);
  if (rc == ERROR_SUCCESS)
    rc = RegQueryValueExW(k ? k : opened, L"raw", nullptr, nullptr, reinterpret_cast<BYTE*>(words.data()), &size);
  const bool committing = !board->done;
  const long long took = ms_since(t0);
  if (opened) RegCloseKey(opened);
  words.resize(kRawWords);
  const bool whole = size == kRawWords * sizeof(uint32_t) && std::count(words.begin(), words.end(), words[0]) == long(kRawWords);
  const int result = rc != ERROR_SUCCESS         ? 1
                     : !whole                    ? 2
                     : words[0] & kRolledBack    ? 6
                     : words[0] < posted         ? 3
                     : !committing               ? 4
                                                 : 0;
  if (result)
    std::fprintf(stderr, "nobody: error %ld after %lld ms, %u bytes, round %#x, %u posted before\n", long(rc), took,
                 unsigned(size), words[0], posted);
  if (floor && result == 0) *floor = words[0];
  return result;
}

// As nobody (argv[3] "nobody") or as the user kOtherUid ("other"), on the board argv[1]: a new
// process's one read_raw ("once"), or, keeping the key open, read_raw over and over until the board
// says enough ("until": 0 when none failed and they went past the first round read; else the first
// failure, or 7).
WINPORT_TEST_CHILD(user_reads_raw) {
  churn_board* board = map_board(argv[1]);
  const bool nobody = std::string(argv[3]) == "nobody";
  if (!board || !(nobody ? winport_test::become_nobody() : winport_test::become_user(kOtherUid, kOtherUid))) return 20;
  if (std::string(argv[2]) == "once") return read_raw(board, nullptr, nullptr);
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, KEY_READ, &k)) return 21;
  uint32_t first = 0;
  int rc = read_raw(board, k, &first);
  uint32_t last = first;
  long reads = 1;
  struct timespec next;
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  while (rc == 0 && !board->enough) {
    rc = read_raw(board, k, &last);
    ++reads;
    // The pace of the reads (about two hundred a second), which leaves root's writer its share.
    next.tv_nsec += 5000000;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  RegCloseKey(k);
  std::fprintf(stderr, "%s's lasting reader: %ld reads, rounds %u to %u\n", argv[3], reads, first, last);
  if (rc) return rc;
  return last > first ? 0 : 7;
}

// Root: starts the object server of the machine root, as the service manager's boot does.
WINPORT_TEST_CHILD(root_starts_object_server) { return winport::start_object_server() ? 0 : 1; }

// As nobody: argv[2] connections to root's server of database reads, each asking for the machine
// hive whole and reading no more than the answer's header; says so on argv[1] once every header
// came, then holds them all until argv[3] closes (or 240 s). Returns the number of connections
// the server took (10 + that number), or what failed (below 10).
WINPORT_TEST_CHILD(nobody_floods_reads) {
  const int report = std::atoi(argv[1]), count = std::atoi(argv[2]), go = std::atoi(argv[3]);
  if (!winport_test::become_nobody()) return 1;
  const std::string path = winport::detail::served_reads_socket();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  std::vector<int> held;
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 2;
    held.push_back(fd);
    const winport::detail::db_read_request q{winport::detail::kDbReadMagic, 1, 0, 0};
    winport::detail::db_read_answer a{};
    pollfd p{fd, POLLIN, 0};
    // A refused connection may be closed before the request reaches it.
    (void)!::send(fd, &q, sizeof q, MSG_NOSIGNAL);
    if (::poll(&p, 1, 20000) != 1 || ::recv(fd, &a, sizeof a, MSG_WAITALL) != ssize_t(sizeof a)) return 3;
    taken += a.status == winport::detail::kDbReadOk;
  }
  if (::write(report, "R", 1) != 1) return 4;
  wait_byte(go, 240000);
  return 10 + std::min(taken, 240);
}

// How root's other connection commits: every `pace_us` microseconds, in the way `how` (see
// root_commits_raw); and what else happens meanwhile: nothing, root's server of reads ends and its
// keeper starts it again, over and over ("restarts"), or nobody holds as many connections to that
// server as it may, each with an answer it does not read, while the user kOtherUid reads ("flood").
struct other_connection {
  const char* name;
  long pace_us;
  const char* how;
  const char* also = "";
};

void PrintTo(const other_connection& c, std::ostream* os) { *os << c.name; }

// How many connections to root's server of reads nobody tries in the "flood" case, more than it may
// hold.
constexpr int kFloodConnections = 200;

// The serving process of root's object server for the machine root `r`, as its record names it.
pid_t serving_process(const OtherRoot& r) {
  return static_cast<pid_t>(std::atoi(winport_test::read_file(winport::runtime_dir_of(r.path) + "/objects.lk").c_str()));
}

}  // namespace

// Another connection of root's commits all the while, in every way a connection may (its own
// checkpoints of every kind, a connection per commit, vacuums, rolled-back transactions between),
// on a machine with a logged-on user, where root's object server runs: each of nobody's new
// processes, and a process of nobody's that keeps reading, reads the value whole, as root
// committed it, no older than a commit that had returned before it began, and without waiting for
// root's commits to stop (they go on until every read has returned). How long the reads take is
// bench/winport_registry's to measure.
class OtherConnectionOfRoots : public ::testing::TestWithParam<other_connection> {};

TEST_P(OtherConnectionOfRoots, ReadsAreWholeCurrentAndInTime) {
  NEEDS_USERS();
  const other_connection& c = GetParam();
  const std::string also = c.also;
  OtherRoot r;
  ASSERT_EQ(0, winport_test::run_child("hive_writer", {"raw", "0"}, {r.env()}));
  ASSERT_EQ(0, winport_test::run_child("root_starts_object_server", {}, {r.env()}));
  std::optional<ChildPipe> flood_report, flood_go;
  pid_t flooder = -1;
  if (also == "flood") {
    flood_report.emplace(1);
    flood_go.emplace(0);
    flooder = winport_test::spawn_child(
        "nobody_floods_reads", {flood_report->arg(), std::to_string(kFloodConnections), flood_go->arg()}, {r.env()});
    flood_report->started();
    flood_go->started();
    ASSERT_TRUE(wait_byte(flood_report->mine(), 60000));
  }
  const std::string reader = also == "flood" ? "other" : "nobody";
  const int fd = ::memfd_create("raw-board", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::ftruncate(fd, sizeof(churn_board)));
  const std::string board = std::to_string(fd);
  churn_board* b = map_board(board.c_str());
  ASSERT_NE(nullptr, b);
  const pid_t writer = winport_test::spawn_child("root_commits_raw", {board, std::to_string(c.pace_us), c.how}, {r.env()});
  ASSERT_TRUE(winport_test::wait_for([&] { return b->written > 0 || b->done; }));
  int reads = 0, restarts = 0;
  pid_t killed = 0;
  // The lasting reader's first read meets a serving process that has just been killed (as a crash
  // would end it), and so do every third new process's, four times in all at most: within the
  // keeper's five quick starts in ten seconds.
  auto kill_server = [&] {
    const pid_t serving = serving_process(r);
    if (restarts < 4 && serving > 0 && serving != killed && ::kill(serving, SIGKILL) == 0) {
      killed = serving;
      ++restarts;
    }
  };
  if (also == "restarts") kill_server();
  const pid_t lasting = winport_test::spawn_child("user_reads_raw", {board, "until", reader}, {r.env()});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kRawSeconds);
  while ((std::chrono::steady_clock::now() < until || reads < kRawReadsAtLeast) && !b->done) {
    if (also == "restarts" && reads % 3 == 1) kill_server();
    EXPECT_EQ(0, winport_test::run_child("user_reads_raw", {board, "once", reader}, {r.env()})) << "read " << reads;
    ++reads;
  }
  b->enough = 1;
  EXPECT_EQ(0, winport_test::wait_child(lasting, 60000));
  b->stop = 1;
  EXPECT_EQ(0, winport_test::wait_child(writer, 60000));
  ::close(fd);
  std::fprintf(stderr, "%d new processes' reads\n", reads);
  ::munmap(b, sizeof(churn_board));
  if (also == "restarts") {
    EXPECT_GE(restarts, 2);
  }
  if (flooder > 0) {
    flood_go->close_mine();
    // It was given its share of connections, and no more.
    const int taken = winport_test::wait_child(flooder) - 10;
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, kFloodConnections);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, OtherConnectionOfRoots,
    ::testing::Values(other_connection{"Every20msPlain", 20000, "plain"}, other_connection{"Every20msPassive", 20000, "passive"},
                      other_connection{"Every20msTruncate", 20000, "truncate"},
                      other_connection{"Every20msConnectionEach", 20000, "connection"},
                      other_connection{"Every20msVacuum", 20000, "vacuum"},
                      other_connection{"Every20msRollbacks", 20000, "rollbacks"},
                      other_connection{"Every60msPlain", 60000, "plain"}, other_connection{"Every60msPassive", 60000, "passive"},
                      other_connection{"Every60msTruncate", 60000, "truncate"},
                      other_connection{"Every60msConnectionEach", 60000, "connection"},
                      other_connection{"Every60msVacuum", 60000, "vacuum"},
                      other_connection{"Every60msRollbacks", 60000, "rollbacks"},
                      other_connection{"Every200usPlain", 200, "plain"}, other_connection{"Every200usPassive", 200, "passive"},
                      other_connection{"Every200usTruncate", 200, "truncate"},
                      other_connection{"Every200usConnectionEach", 200, "connection"},
                      other_connection{"Every200usVacuum", 200, "vacuum"},
                      other_connection{"Every200usRollbacks", 200, "rollbacks"},
                      other_connection{"FourHundredFiftyASecondPlain", 1000000 / 450, "plain"},
                      other_connection{"Every20msPlainServerRestarts", 20000, "plain", "restarts"},
                      other_connection{"Every20msPlainNobodyFloodsTheServer", 20000, "plain", "flood"}),
    [](const ::testing::TestParamInfo<other_connection>& i) { return std::string(i.param.name); });

namespace {

// How many bytes the file `path` holds, 0 when there is none: the steps one child counts for another.
off_t steps_in(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// One step more in the file `path`.
bool add_step(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  const bool added = fd >= 0 && ::write(fd, "x", 1) == 1;
  if (fd >= 0) ::close(fd);
  return added;
}

// Whether this process holds an inotify descriptor, as a reader does while it waits for root's next
// server of reads (it watches the runtime folder for the server's socket).
bool waits_for_a_server() {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link;
    if (fs::read_symlink(it->path(), link).string() == "anon_inode:inotify") return true;
  }
  return false;
}

// As nobody, keeping its hive open: for argv[3] ms reads HKLM's "text" after each of root's writes
// (argv[2]/written grows by one), adding a step to argv[2]/read after each read, while a thread of
// its own looks whether it waits for a server of reads after its first read. 0 when every read gave
// argv[1] and only the first waited for a server; else 1 (a read failed or gave another value), 2
// (a later read waited too), or 3 (root wrote no more).
WINPORT_TEST_CHILD(nobody_keeps_reading_text) {
  if (!winport_test::become_nobody()) return 20;
  const std::wstring expected = winport::utf8_to_wide(argv[1]);
  const std::string marks = argv[2];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[3]));
  std::atomic<bool> first_read{false}, reading{true}, waited_again{false};
  std::thread looker([&] {
    struct timespec next;
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    while (reading) {
      if (first_read && waits_for_a_server()) waited_again = true;
      // The pace of the looks: a wait for a server lasts a second.
      next.tv_nsec += 2000000;
      if (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  });
  long reads = 0;
  int rc = 0;
  for (; rc == 0 && std::chrono::steady_clock::now() < until; ++reads) {
    if (!winport_test::wait_for([&] { return steps_in(marks + "/written") > reads; }, 60000)) rc = 3;
    else if (read_text() != expected) rc = 1;
    first_read = true;
    if (rc == 0 && !add_step(marks + "/read")) rc = 21;
  }
  reading = false;
  looker.join();
  std::fprintf(stderr, "nobody: %ld reads%s\n", reads, waited_again ? ", a later one waited for a server" : "");
  return rc ? rc : waited_again ? 2 : 0;
}

// Root: sets HKLM's "n" to 1, 2, ..., adding a step to argv[1]/written after each write and waiting
// for the reader's read after it (argv[1]/read), until argv[1]/stop is there.
WINPORT_TEST_CHILD(root_writes_paced) {
  const std::string marks = argv[1];
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) return 1;
  int rc = 0;
  const auto stopped = [&] { return ::access((marks + "/stop").c_str(), F_OK) == 0; };
  for (DWORD i = 1; rc == 0 && !stopped(); ++i) {
    if (RegSetValueExW(k, L"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i) || !add_step(marks + "/written"))
      rc = 2;
    else if (!winport_test::wait_for([&] { return steps_in(marks + "/read") >= off_t(i) || stopped(); }, 60000))
      rc = 3;
  }
  RegCloseKey(k);
  return rc;
}

}  // namespace

// Root's object server ended for good, its keeper killed (so no one starts it again), and left its
// socket's name: while root writes, nobody's process waits for a next server once, at its first
// read, and then reads its own copy, without waiting again each time it asks for a server.
TEST(OtherUsers, AReaderWaitsOnceForAServerThatDoesNotComeBack) {
  NEEDS_USERS();
  OtherRoot r;
  ASSERT_EQ(0, winport_test::run_child("hive_writer", {"text", "first"}, {r.env()}));
  ASSERT_EQ(0, winport_test::run_child("root_starts_object_server", {}, {r.env()}));
  const std::string rt = winport::runtime_dir_of(r.path);
  const std::string record = winport_test::read_file(rt + "/objects.lk");
  const size_t at = record.find("keeper ");
  ASSERT_NE(std::string::npos, at) << record;
  const int serving = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(record.c_str()), 0));
  ASSERT_GE(serving, 0);
  ASSERT_EQ(0, ::kill(std::atoi(record.c_str() + at + 7), SIGKILL));
  pollfd p{serving, POLLIN, 0};
  EXPECT_EQ(1, ::poll(&p, 1, 30000)) << "the serving process outlived its keeper";
  ::close(serving);
  ASSERT_TRUE(fs::exists(fs::symlink_status(rt + "/databases")));
  // Root writes and nobody reads in turn, each after the other's step.
  winport_test::marks_folder marks("wp-reads");
  ASSERT_FALSE(marks.path().empty());
  const pid_t writer = winport_test::spawn_child("root_writes_paced", {marks.path()}, {r.env()});
  EXPECT_EQ(0, winport_test::run_child("nobody_keeps_reading_text", {"first", marks.path(), "3500"}, {r.env()}));
  ASSERT_TRUE(winport_test::write_new_file(marks.path() + "/stop", "x"));
  EXPECT_EQ(0, winport_test::wait_child(writer));
}

namespace {

// As nobody: holds argv[2] write locks, on alternate bytes of files of its own (a thousand a
// file: the kernel keeps each file's locks in one list), says so on argv[1], and holds them until
// argv[3] closes (or 240 s). 0 when it took them all.
WINPORT_TEST_CHILD(nobody_holds_many_locks) {
  const int report = std::atoi(argv[1]), count = std::atoi(argv[2]), go = std::atoi(argv[3]);
  if (!winport_test::become_nobody()) return 20;
  std::vector<int> files;
  for (int i = 0; i < count; ++i) {
    if (i % 1000 == 0) files.push_back(::memfd_create("locks", MFD_CLOEXEC));
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 2 * (i % 1000);
    l.l_len = 1;
    if (files.back() < 0 || ::fcntl(files.back(), F_SETLK, &l) != 0) return 1;
  }
  if (::write(report, "R", 1) != 1) return 2;
  wait_byte(go, 240000);
  return 0;
}

// Root, a new process: /proc/locks, in a mount namespace of its own, is a FIFO no one writes (a
// reader of it would wait for ever); then the first write of the machine hive (argv[1], a FIFO's
// path), its first connection renewing the -shm, and an addition to the machine's certificate store.
WINPORT_TEST_CHILD(root_writes_first_unlisted) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mkfifo(argv[1], 0600) != 0 || ::mount(argv[1], "/proc/locks", nullptr, MS_BIND, nullptr) != 0)
    return 10;
  const auto t0 = std::chrono::steady_clock::now();
  if (!set_machine_text(L"unlisted")) return 1;
  std::fprintf(stderr, "root's first write: %lld ms\n", ms_since(t0));
  const std::string der = test_certs::make_cn("unlisted", 43);
  HCERTSTORE ca = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA");
  const BOOL added = ca && CertAddEncodedCertificateToStore(ca, X509_ASN_ENCODING,
                                                             reinterpret_cast<const BYTE*>(der.data()),
                                                             static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr);
  if (ca) CertCloseStore(ca, 0);
  return added ? 0 : 2;
}

}  // namespace

// Nobody holds 100,000 byte-range locks on files of its own: root's first writer asks the kernel
// about the -shm alone, and reads no list of everyone's locks (with none to be had, its first
// writes end); the -shm no process of root's uses is renewed all the same.
TEST(OtherUsers, RootsFirstWriteReadsNoListOfEveryonesLocks) {
  NEEDS_USERS();
  OtherRoot r;
  ASSERT_EQ(0, winport_test::run_child("root_uses_shared_databases", {"first"}, {r.env()}));
  const std::string shm = r.path + "/registry/machine.db-shm";
  const ino_t before = stat_of(shm).st_ino;
  ChildPipe report(1), go(0);
  const pid_t holder = winport_test::spawn_child("nobody_holds_many_locks", {report.arg(), "100000", go.arg()}, {r.env()});
  report.started();
  go.started();
  ASSERT_TRUE(wait_byte(report.mine(), 120000));
  EXPECT_EQ(0, winport_test::run_child("root_writes_first_unlisted", {r.path + "/locks-fifo"}, {r.env()}));
  EXPECT_NE(before, stat_of(shm).st_ino);
  go.close_mine();
  EXPECT_EQ(0, winport_test::wait_child(holder));
}

namespace {

// Root, a new process: /proc/locks, in a mount namespace of its own, is a FIFO no one writes (a
// reader of it would wait for ever); then root's shutdown of the machine root (argv[1], a FIFO's
// path), `winport-sc shutdown`.
WINPORT_TEST_CHILD(root_shuts_down_unlisted) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mkfifo(argv[1], 0600) != 0 || ::mount(argv[1], "/proc/locks", nullptr, MS_BIND, nullptr) != 0)
    return 10;
  const std::string sc = winport_test::build_bin_dir() + "/winport-sc";
  ::execl(sc.c_str(), "winport-sc", "shutdown", static_cast<char*>(nullptr));
  return 11;
}

}  // namespace

// Nobody holds 200,000 byte-range locks on files of its own: root's shutdown finds the object
// server's keeper by asking the kernel about the keeper's lock file alone, and reads no list of
// everyone's locks (with none to be had, it ends); the keeper has ended and the runtime folder is gone.
TEST(OtherUsers, RootsShutdownReadsNoListOfEveryonesLocks) {
  NEEDS_USERS();
  OtherRoot r;
  const std::string rt = winport::runtime_dir_of(r.path);
  ASSERT_EQ(0, winport_test::run_child("root_starts_object_server", {}, {r.env()}));
  const std::string record = winport_test::read_file(rt + "/objects.lk");
  const size_t at = record.find("keeper ");
  ASSERT_NE(std::string::npos, at) << record;
  const int keeper = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(record.c_str() + at + 7), 0));
  ASSERT_GE(keeper, 0);
  ChildPipe report(1), go(0);
  const pid_t holder = winport_test::spawn_child("nobody_holds_many_locks", {report.arg(), "200000", go.arg()}, {r.env()});
  report.started();
  go.started();
  ASSERT_TRUE(wait_byte(report.mine(), 120000));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, winport_test::run_child("root_shuts_down_unlisted", {r.path + "/locks-fifo"}, {r.env()}, 60000));
  std::fprintf(stderr, "root's shutdown: %lld ms\n", ms_since(t0));
  pollfd p{keeper, POLLIN, 0};
  EXPECT_EQ(1, ::poll(&p, 1, 0)) << "the keeper outlived the shutdown";
  ::close(keeper);
  EXPECT_FALSE(fs::exists(fs::symlink_status(rt))) << rt;
  go.close_mine();
  EXPECT_EQ(0, winport_test::wait_child(holder));
}

namespace {

// As nobody: writes a value to its own hive (HKCU), which makes it.
WINPORT_TEST_CHILD(nobody_writes_own_hive) {
  if (!winport_test::become_nobody()) return 20;
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kHiveKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) return 1;
  DWORD v = 1;
  LONG rc = RegSetValueExW(k, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? 0 : 2;
}

// Nobody's profile in the root `r` (laid out), as its logon makes it, with nobody's hive in it.
void make_nobodys_hive(const OtherRoot& r) {
  const std::string profile = r.path + "/Users/nobody";
  ASSERT_EQ(0, ::mkdir(profile.c_str(), 0700));
  ASSERT_EQ(0, ::chown(profile.c_str(), winport_test::nobody_uid(), static_cast<gid_t>(-1)));
  ASSERT_EQ(0, winport_test::run_child("nobody_writes_own_hive", {}, {r.env()}));
}

// Root: one thread writes to the hive of the user argv[1] (HKU\<uid>), which that user holds
// locked; meanwhile the main thread writes HKLM in its normal time. The user's hive gives an error
// within a bound.
WINPORT_TEST_CHILD(root_writes_locked_user_hive) {
  if (!set_machine_text(L"before")) return 1;
  std::atomic<LONG> rc{-1};
  std::atomic<pid_t> tid{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread user([&] {
    tid = winport_test::this_thread_id();
    HKEY k = nullptr;
    const std::wstring path = winport::utf8_to_wide(argv[1]) + L"\\" + kHiveKey;
    LONG r = RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (r == ERROR_SUCCESS) {
      DWORD v = 2;
      r = RegSetValueExW(k, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
      RegCloseKey(k);
    }
    rc = r;
  });
  // Once that thread waits for the user's lock.
  const bool waiting = winport_test::wait_for([&] { return tid != 0; }) &&
                       winport_test::wait_for_blocked(tid, {SYS_nanosleep, SYS_clock_nanosleep});
  const auto m0 = std::chrono::steady_clock::now();
  const bool machine = set_machine_text(L"during");
  const long long machine_ms = ms_since(m0);
  user.join();
  const long long user_ms = ms_since(t0);
  std::fprintf(stderr, "HKLM write: %lld ms; the user's hive: %lld ms, error %ld\n", machine_ms, user_ms,
               static_cast<long>(rc));
  if (!waiting) return 2;
  if (!machine || machine_ms > 5000) return 3;
  if (rc == ERROR_SUCCESS) return 4;
  return user_ms <= 30000 ? 0 : 5;
}

}  // namespace

// Nobody holds write locks on the lock bytes of its own hive (GetParam: the hive's file): root's
// write there waits a bound and fails with an error, and root's other hives stay at hand meanwhile.
class UsersOwnHive : public ::testing::TestWithParam<const char*> {};

TEST_P(UsersOwnHive, RootWaitsABoundForItsLocksAndFails) {
  NEEDS_USERS();
  OtherRoot r;
  const std::string profile = r.path + "/Users/nobody";
  ASSERT_NO_FATAL_FAILURE(make_nobodys_hive(r));
  LockHolder holder(r, "posix", "write", {profile + "/registry.db" + GetParam()});
  ASSERT_EQ("1", holder.opened);
  EXPECT_EQ(0, winport_test::run_child("root_writes_locked_user_hive", {std::to_string(winport_test::nobody_uid())},
                                       {r.env()}, 90000));
  EXPECT_EQ(0, holder.end());
}

INSTANTIATE_TEST_SUITE_P(HiveFiles, UsersOwnHive, ::testing::Values("", "-shm"));

namespace {

// As nobody: puts a link to argv[2] in place of the file argv[1].
WINPORT_TEST_CHILD(nobody_puts_link) {
  if (!winport_test::become_nobody()) return 20;
  const std::string link = std::string(argv[1]) + ".link";
  if (::symlink(argv[2], link.c_str()) != 0) return 1;
  return ::rename(link.c_str(), argv[1]) == 0 ? 0 : 2;
}

// Root: sets "planted" under kHiveKey in the hive of the user argv[1] (HKU\<uid>). 0 when that
// failed and the machine hive has no such value.
WINPORT_TEST_CHILD(root_writes_user_hive) {
  HKEY k = nullptr;
  const std::wstring path = winport::utf8_to_wide(argv[1]) + L"\\" + kHiveKey;
  const DWORD v = 3;
  LONG rc = RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(k, L"planted", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(k);
  }
  HKEY m = nullptr;
  DWORD got = 0, size = sizeof got;
  const bool in_machine = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHiveKey, 0, KEY_READ, &m) == ERROR_SUCCESS &&
                          RegQueryValueExW(m, L"planted", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size) ==
                              ERROR_SUCCESS;
  if (m) RegCloseKey(m);
  if (in_machine) return 1;
  return rc == ERROR_SUCCESS ? 2 : 0;
}

}  // namespace

// Nobody makes its hive a link to the machine hive: root's write to HKU\<uid> fails, and lands in
// no hive of root's.
TEST(OtherUsers, RootFollowsNoLinkInAUsersHive) {
  NEEDS_USERS();
  OtherRoot r;
  const std::string profile = r.path + "/Users/nobody";
  ASSERT_NO_FATAL_FAILURE(make_nobodys_hive(r));
  ASSERT_EQ(0, winport_test::run_child("hive_writer", {"text", "machine"}, {r.env()}));
  ASSERT_EQ(0, winport_test::run_child("nobody_puts_link", {profile + "/registry.db", "../../registry/machine.db"},
                                       {r.env()}));
  EXPECT_EQ(0, winport_test::run_child("root_writes_user_hive", {std::to_string(winport_test::nobody_uid())},
                                       {r.env()}));
}

namespace {

// Root's session agent on this process's machine root, logging `uid` on to session 1 as the
// console user, with its error output in the file `log`; -1 when it does not log on.
pid_t log_on_console(uid_t uid, const std::string& log) {
  const std::string exe = winport_test::build_bin_dir() + "/explorer", user = std::to_string(uid);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, 2) < 0) ::_exit(120);
    ::setenv("WINPORT_SESSION", "1", 1);
    ::execl(exe.c_str(), "explorer", "--console", "--user", user.c_str(), static_cast<char*>(nullptr));
    ::_exit(121);
  }
  // Until it has logged on, or has ended (it is still to be reaped).
  bool on = false;
  auto ended = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  if (pid > 0)
    winport_test::wait_for([&] { return (on = winport_test::agent_logged_on(pid, 1, uid)) || ended(); }, 30000);
  if (pid > 0 && !on) {
    ::kill(pid, SIGKILL);
    winport_test::wait_child(pid);
    return -1;
  }
  return pid;
}

// Ends the agent, and with it the session: the agent's exit code.
int log_off(pid_t agent) {
  ::kill(agent, SIGTERM);
  return winport_test::wait_child(agent);
}

// Starts this program's child `name` (argv[1]: `arg`) as the user of session 1 with root's token
// of the session, as root's services start a user's programs: the child's runtime folder is
// chosen as that user. Null when it cannot start.
HANDLE start_as_console_user(const std::string& name, const std::string& arg) {
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(1, &token)) return nullptr;
  std::wstring line = L"\"" + winport::utf8_to_wide(fs::read_symlink("/proc/self/exe").string()) +
                      L"\" --wp-child=" + winport::utf8_to_wide(name) + L" \"" + winport::utf8_to_wide(arg) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessAsUserW(token, nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                            &si, &pi);
  CloseHandle(token);
  if (!started) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// The exit code of a process started above, -1 when it does not end within the bound (it is
// ended then); the handle is closed.
int wait_process(HANDLE process) {
  DWORD code = 0;
  if (WaitForSingleObject(process, 30000) != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    code = static_cast<DWORD>(-1);
  }
  CloseHandle(process);
  return static_cast<int>(code);
}

constexpr wchar_t kConsoleEvent[] = L"Global\\wp_users_console";

// As the console user, started through root's token: works in root's runtime folder (argv[1]),
// opens and sets root's machine-wide event, and finds root's window.
WINPORT_TEST_CHILD(console_user_meets_root) {
  if (::geteuid() != kOtherUid) return 20;
  if (winport::runtime_dir() != argv[1]) return 21;
  HANDLE e = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kConsoleEvent);
  if (!e || !SetEvent(e)) return 22;
  return FindWindowW(L"WpUsersRoot", L"root's") ? 0 : 23;
}

// Root on another machine root, which nobody got at first: lays it out as its starters do, works
// in its runtime folder in /run, whose shared folders are root's, makes a machine-wide event open
// to every user (a NULL DACL) and a window, and has its agent log the console user on (its error
// output in argv[1]); the user's program then meets root's objects.
WINPORT_TEST_CHILD(root_serves_console_user) {
  if (!winport::lay_out_root()) return 17;
  const std::string rt = winport::runtime_dir();
  if (rt != winport::runtime_dir_of(winport::root())) return 1;
  const struct {
    const char* name;
    mode_t mode;
  } shared[] = {{"", 0755},     {"/global", 0755},  {"/sessions", 0755},  {"/devhub", 0755},   {"/svc", 0755},
                {"/s0", 0755},  {"/s1", 0755},      {"/s0/win", 0755},  {"/s1/win", 0755}};
  int code = 2;
  for (const auto& d : shared) {
    struct stat st = stat_of(rt + d.name);
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != d.mode) return code;
    ++code;
  }
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  SetLastError(0);
  HANDLE e = CreateEventW(&sa, TRUE, FALSE, kConsoleEvent);
  if (!e || GetLastError() != 0) return 11;
  if (!new_window(L"WpUsersRoot", L"root's", plain_proc)) return 12;
  const pid_t agent = log_on_console(kOtherUid, argv[1]);
  if (agent <= 0) return 13;
  HANDLE user = start_as_console_user("console_user_meets_root", rt);
  const int user_code = user ? wait_process(user) : -2;
  const bool set = WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
  if (log_off(agent) != 0) return 14;
  if (user_code != 0) return user_code < 0 ? 15 : 30 + user_code;
  return set ? 0 : 16;
}

}  // namespace

// Nobody makes every name it can at the runtime folder's places, old and new, and at root's and
// the console user's own, before root first uses a machine root: root works in its folder in /run,
// where only root makes names, and the console user its agent logs on works in the same folder.
TEST(OtherUsers, NobodyCannotMakeTheRuntimeFolderBeforeRoot) {
  NEEDS_USERS();
  OtherRoot r(false);
  const std::string rt = winport::runtime_dir_of(r.path), in_tmp = "/tmp/" + fs::path(rt).filename().string();
  const std::string roots_own = winport::runtime_fallback_of(r.path, 0),
                    users_own = winport::runtime_fallback_of(r.path, kOtherUid);
  const std::string user = std::to_string(kOtherUid);
  ASSERT_EQ(0, winport_test::run_child("nobody_makes_folders",
                                       {"1777:" + in_tmp, "1777:" + roots_own, "1777:" + users_own, "refused:" + rt,
                                        "refused:" + rt + "-u0", "refused:" + rt + "-u" + user}));
  const std::string log = winport_test::test_root() + "/Temp/agent.log";
  EXPECT_EQ(0, winport_test::run_child("root_serves_console_user", {log}, {r.env(), "XDG_RUNTIME_DIR="}, 60000));
  // Nothing of root's or the user's went into nobody's folders.
  for (const std::string& d : {in_tmp, roots_own, users_own}) {
    EXPECT_EQ(winport_test::nobody_uid(), stat_of(d).st_uid) << d;
    EXPECT_TRUE(fs::is_empty(d)) << d;
  }
  struct stat made = stat_of(rt + "-u" + user);  // the user's own, made by root's agent
  EXPECT_EQ(kOtherUid, made.st_uid);
  EXPECT_EQ(0700u, made.st_mode & 07777);
}

namespace {

// As the console user, started through root's token (argv[1]: root's runtime folder): takes a
// session name and owns a window, both in its folders of the shared session, and answers messages
// until the window is closed.
WINPORT_TEST_CHILD(console_user_owns_window) {
  const std::string rt = winport::runtime_dir(), mine = "u" + std::to_string(::geteuid());
  if (::geteuid() != kOtherUid || rt != argv[1]) return 20;
  SetLastError(0);
  HANDLE m = CreateMutexW(nullptr, TRUE, L"Local\\wp_users_console");
  if (!m || GetLastError() != 0) return 21;
  if (winport::session_object_dir(1) != rt + "/s1/" + mine) return 22;
  HWND w = new_window(L"WpUsersConsole", L"console user's", answer_proc);
  if (!w) return 23;
  if (count_named(rt + "/s1/win/" + mine, "p" + std::to_string(::getpid()) + ".") == 0) return 24;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  DestroyWindow(w);
  return 0;
}

}  // namespace

// A console user with no login runtime folder, whose folders nobody tried to make first wherever
// it could: the session's folders are root's, so nobody made none of those, and root's agent,
// logging the user on, moves aside whatever nobody made at a name it makes and says so; the user's
// session names and windows then work where root finds and reaches them.
TEST(OtherUsers, LogonMovesAsideTheUsersFoldersAnotherUserMadeFirst) {
  NEEDS_USERS();
  const std::string root = winport_test::test_root(), rt = winport::runtime_dir(), session = rt + "/s1";
  const std::string mine = "u" + std::to_string(kOtherUid), fallback = winport::runtime_fallback_of(root, kOtherUid);
  const std::string log = root + "/Temp/agent.log", by_nobody = "." + std::to_string(winport_test::nobody_uid()) + ".";
  const struct stat root_st = stat_of(root);
  ASSERT_EQ(0, ::chmod(root.c_str(), 0755));  // the user enters the machine root as on an installed machine
  const struct {
    const char* what;
    std::vector<std::string> taken;  // what nobody makes (or may not make) first
    std::vector<std::string> moved;  // the folders where root moves the user's name aside
  } cases[] = {
      // The session's window folder is root's: nobody cannot make the user's there.
      {"its window folder", {"refused:" + session + "/win/" + mine}, {}},
      // The session's folder is root's too, and the user's runtime folder beside root's is in /run:
      // nobody cannot make them; the user's own in /tmp, which it does not need, nobody can.
      {"all its folders",
       {"refused:" + session + "/win/" + mine, "refused:" + session + "/" + mine, "refused:" + rt + "-" + mine,
        "700:" + fallback},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, winport_test::run_child("nobody_makes_folders", c.taken));
    const pid_t agent = log_on_console(kOtherUid, log);
    ASSERT_GT(agent, 0);
    HANDLE user = start_as_console_user("console_user_owns_window", rt);
    EXPECT_NE(nullptr, user) << GetLastError();
    HWND h = nullptr;
    if (user) {
      winport_test::wait_for(
          [&] {
            h = FindWindowW(L"WpUsersConsole", L"console user's");
            return h || WaitForSingleObject(user, 0) == WAIT_OBJECT_0;
          },
          30000);
      EXPECT_NE(nullptr, h);
      if (h) {
        EXPECT_EQ(42, SendMessageW(h, WM_USER + 7, 0, 0));
        EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
      }
      EXPECT_EQ(0, wait_process(user));
    }
    EXPECT_EQ(0, log_off(agent));
    const std::string said = winport_test::read_file(log);
    for (const std::string& parent : c.moved) {
      EXPECT_EQ(1, count_named(parent, ".moved-" + mine + by_nobody)) << parent;
      EXPECT_NE(std::string::npos, said.find(parent + "/" + mine + " (of uid " + std::to_string(winport_test::nobody_uid())))
          << said;
    }
    for (const std::string& d : {session + "/" + mine, session + "/win/" + mine, rt + "-" + mine})
      EXPECT_EQ(kOtherUid, stat_of(d).st_uid) << d;
    // The next case starts from nothing of the user's.
    for (const std::string& dir : {session, session + "/win"}) remove_named(dir, mine);
    std::error_code ec;
    for (const std::string& d : {rt + "-" + mine, fallback}) fs::remove_all(d, ec);
  }
  ::chmod(root.c_str(), root_st.st_mode & 07777);
}

namespace {

// As nobody, from four threads until argv[2] (a pipe) reaches its end: plants at each path of
// argv[3..] in turn a folder, a file, a link and a FIFO, the odd threads taking theirs away first so
// that the names come and go; writes a byte on argv[1] once every thread has been round once.
WINPORT_TEST_CHILD(nobody_replants_names) {
  const int ready = std::atoi(argv[1]), stop = std::atoi(argv[2]);
  const std::vector<std::string> paths(argv + 3, argv + argc);
  if (!winport_test::become_nobody()) return 20;
  std::atomic<bool> done{false};
  std::atomic<int> rounded{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (unsigned pass = 0; !done; ++pass) {
        for (const std::string& p : paths) {
          const char* c = p.c_str();
          if (t % 2 && ::unlink(c) != 0) ::rmdir(c);  // only its own: the folders are sticky
          switch ((t + pass) % 4) {
            case 0:
              ::mkdir(c, 0777);
              break;
            case 1: {
              const int fd = ::open(c, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
              if (fd >= 0) ::close(fd);
              break;
            }
            case 2:
              ::symlink("/", c);  // to a folder of root's
              break;
            default:
              ::mkfifo(c, 0666);
          }
        }
        if (pass == 0 && ++rounded == 4) {
          [[maybe_unused]] const ssize_t said = ::write(ready, "R", 1);
        }
      }
    });
  char c;
  while (::read(stop, &c, 1) > 0) {
  }
  done = true;
  for (auto& t : threads) t.join();
  return 0;
}

// What is wrong with the user's folders root's logon to `session` made (empty when nothing): each a
// real folder of the user with its mode.
std::string users_folders_wrong(const std::string& rt, const std::string& session) {
  const std::string mine = "u" + std::to_string(kOtherUid);
  const struct {
    std::string path;
    mode_t mode;
  } folders[] = {{session + "/" + mine, 0700}, {session + "/win/" + mine, 0755}, {rt + "-" + mine, 0700}};
  std::string wrong;
  for (const auto& f : folders) {
    const struct stat st = stat_of(f.path);
    if (!S_ISDIR(st.st_mode) || st.st_uid != kOtherUid || (st.st_mode & 07777) != f.mode)
      wrong += f.path + " (uid " + std::to_string(st.st_uid) + ", mode " + std::to_string(st.st_mode) + "); ";
  }
  return wrong;
}

}  // namespace

// Nobody tries to re-make the names of a user's folders, and of a session's window folder, from
// several threads, planting folders, files, links and FIFOs and taking them away again, while root
// logs the user on over and over, in this process and through its agent: the session folders are
// root's, so nobody holds none of the names, every logon succeeds, and every name holds the folder
// root made for it.
TEST(OtherUsers, LogonWinsEveryRaceForTheUsersNames) {
  NEEDS_USERS();
  const std::string root = winport_test::test_root(), rt = winport::runtime_dir();
  const std::string mine = "u" + std::to_string(kOtherUid), s1 = rt + "/s1", s9 = rt + "/s9";
  const std::string log = root + "/Temp/agent.log";
  const uid_t nobody = winport_test::nobody_uid();
  ASSERT_EQ(s9, winport::session_dir(9));  // its window folder is left to nobody at first
  ChildPipe ready(1), stop(0);
  const pid_t racer = winport_test::spawn_child(
      "nobody_replants_names",
      {ready.arg(), stop.arg(), s9 + "/win", s9 + "/" + mine, s9 + "/win/" + mine, s1 + "/" + mine, s1 + "/win/" + mine});
  ready.started();
  stop.started();
  ASSERT_TRUE(wait_byte(ready.mine()));
  // What of `names` nobody holds, before root logs the user on.
  auto held_by_nobody = [&](const std::vector<std::string>& names) {
    std::string held;
    for (const std::string& n : names)
      if (stat_of(n).st_uid == nobody) held += n + " ";
    return held;
  };
  // The next logon makes them all again, meeting nobody's names.
  auto log_off_folders = [&](const std::string& session) {
    std::error_code ec;
    for (const std::string& d : {session + "/" + mine, session + "/win/" + mine, rt + "-" + mine}) fs::remove_all(d, ec);
    for (const std::string& d : {session, session + "/win"}) remove_named(d, ".moved-");
  };

  constexpr int kLogons = 20, kAgentLogons = 10;
  int logged_on = 0;
  for (int i = 0; i < kLogons; ++i) {
    EXPECT_EQ("", held_by_nobody({s9 + "/win", s9 + "/" + mine, s9 + "/win/" + mine}));
    if (winport::session_register(9, kOtherUid)) {
      const std::string wrong = users_folders_wrong(rt, s9);
      EXPECT_EQ("", wrong) << "logon " << i;
      const struct stat win = stat_of(s9 + "/win");
      EXPECT_TRUE(S_ISDIR(win.st_mode) && win.st_uid == 0 && (win.st_mode & 07777) == 0755) << "logon " << i;
      winport::session_unregister(9);
      // Logging on again keeps the folders the user has.
      const ino_t made = stat_of(s9 + "/" + mine).st_ino, win_made = stat_of(s9 + "/win/" + mine).st_ino;
      const bool again = winport::session_register(9, kOtherUid);
      EXPECT_TRUE(again) << "logon " << i << " again (" << GetLastError() << ")";
      EXPECT_EQ(made, stat_of(s9 + "/" + mine).st_ino);
      EXPECT_EQ(win_made, stat_of(s9 + "/win/" + mine).st_ino);
      logged_on += wrong.empty() && again;
      winport::session_unregister(9);
    } else {
      ADD_FAILURE() << "logon " << i << " refused (" << GetLastError() << ")";
    }
    // Root's window folder of the session goes too: root makes it again at the next logon.
    const std::string gone = rt + "/.gone-s9-win." + std::to_string(i);
    if (stat_of(s9 + "/win").st_uid == 0) {
      ASSERT_EQ(0, ::rename((s9 + "/win").c_str(), gone.c_str())) << std::strerror(errno);
    }
    log_off_folders(s9);
  }
  EXPECT_EQ(kLogons, logged_on);

  // Through root's agent, as the console user.
  const struct stat root_st = stat_of(root);
  ASSERT_EQ(0, ::chmod(root.c_str(), 0755));  // the user enters the machine root as on an installed machine
  int started = 0;
  for (int i = 0; i < kAgentLogons; ++i) {
    EXPECT_EQ("", held_by_nobody({s1 + "/" + mine, s1 + "/win/" + mine}));
    const pid_t agent = log_on_console(kOtherUid, log);
    if (agent > 0) {
      const std::string wrong = users_folders_wrong(rt, s1);
      EXPECT_EQ("", wrong) << "agent logon " << i;
      started += wrong.empty() && log_off(agent) == 0;
    } else {
      ADD_FAILURE() << "agent logon " << i << ": " << winport_test::read_file(log);
    }
    log_off_folders(s1);
  }
  EXPECT_EQ(kAgentLogons, started);
  ::chmod(root.c_str(), root_st.st_mode & 07777);

  stop.close_mine();
  EXPECT_EQ(0, winport_test::wait_child(racer));
  // Nothing root made stays under the name it made it with.
  for (const std::string& dir : {s1, s1 + "/win", s9}) EXPECT_EQ(0, count_named(dir, ".new-")) << dir;
  for (const std::string& dir : {s1, s1 + "/win"}) remove_named(dir, mine);
  ASSERT_EQ(0, ::rename(s9.c_str(), (rt + "/.gone-s9").c_str())) << std::strerror(errno);
  remove_named(rt, ".gone-");
}
