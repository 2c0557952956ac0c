// Machine-wide objects other users may open: root's object server holds them. Another user reaches
// them only through their operations, never their files, locks or names; what that user holds or
// makes first never splits, blocks or replaces root's object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "winport/fs.h"
#include "winport/mapping.h"
#include "winport/object_access.h"
#include "winport/object_server.h"
#include "winport/shared_file.h"
#include "winport/sync.h"
#include "winport/testing.h"
#include "winport/text.h"

#include "../src/sync/named.h"
#include "../src/sync/objd_wire.h"

namespace fs = std::filesystem;

namespace {

bool have_users() { return ::geteuid() == 0 && winport_test::nobody_uid() != static_cast<uid_t>(-1); }

// Root's object server runs, as it does from boot on a real machine.
#define NEEDS_USERS()                                                       \
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account"; \
  ASSERT_TRUE(winport::start_object_server())

// A user with no account, neither root nor nobody: the victim where a user's objects are at stake.
constexpr uid_t kVictim = 64123;

SECURITY_ATTRIBUTES null_dacl_sa(SECURITY_DESCRIPTOR& sd) {
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
}

std::string entry(const char* name) { return winport::global_object_dir() + "/" + name; }

struct stat stat_of(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) st.st_uid = static_cast<uid_t>(-1);
  return st;
}

// A folder both users may write, for the marks the two sides leave each other: the test's own
// (removed with it), or the one a child is given. A mark is put as a new file only.
struct Marks {
  std::optional<winport_test::marks_folder> own;
  std::string dir;
  Marks() : own(std::in_place, "wpmarks"), dir(own->path()) {}
  explicit Marks(const char* theirs) : dir(theirs) {}
  void put(const std::string& mark) const { winport_test::write_new_file(dir + "/" + mark, "x"); }
  ::testing::AssertionResult wait(const std::string& mark) const { return winport_test::wait_for_file(dir + "/" + mark); }
};

// The object server's process, from the record it keeps in the runtime folder.
pid_t server_pid() {
  return static_cast<pid_t>(std::atoi(winport_test::read_file(winport::runtime_dir() + "/objects.lk").c_str()));
}

// What another user manages to do to the files and names of root's objects: each success is a fault.
int file_faults(const std::string& path) {
  int faults = 0;
  for (const std::string& p : {path, path + ".lk"}) {
    int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ++faults;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ++faults;
      ::close(fd);
    }
    if (::truncate(p.c_str(), 0) == 0) ++faults;
    if (::unlink(p.c_str()) == 0) ++faults;
  }
  return faults;
}

// What another user manages to make in root's object folder and at the server's socket.
int name_faults() {
  int faults = 0;
  const std::string made = entry("wp_planted");
  int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ++faults, ::close(fd);
  if (::mkfifo((made + ".lk").c_str(), 0600) == 0) ++faults;
  for (const std::string& at : {made + ".sock", winport::runtime_dir() + "/objects"}) {
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, at.c_str(), sizeof sa.sun_path - 1);
    ::unlink(at.c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) ++faults;
    ::close(s);
  }
  return faults;
}

// As nobody: the files and names of root's objects are closed to it; the objects' own operations work.
WINPORT_TEST_CHILD(nobody_uses_served) {
  if (!winport_test::become_nobody()) return 20;
  for (const char* n : {"wp_srv_event", "wp_srv_mutex", "wp_srv_sem", "wp_srv_map"})
    if (file_faults(entry(n)) != 0) return 21;
  if (name_faults() != 0) return 22;
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_event");
  if (!e) return 30;
  if (WaitForSingleObject(e, 0) != WAIT_TIMEOUT || !SetEvent(e) || WaitForSingleObject(e, 0) != WAIT_OBJECT_0 ||
      !ResetEvent(e) || WaitForSingleObject(e, 0) != WAIT_TIMEOUT)
    return 31;
  HANDLE s = OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_sem");
  LONG before = -1;
  if (!s || !ReleaseSemaphore(s, 1, &before) || before != 0) return 40;
  SetLastError(0);
  if (ReleaseSemaphore(s, 5, nullptr) || GetLastError() != ERROR_TOO_MANY_POSTS) return 41;
  if (WaitForSingleObject(s, 0) != WAIT_OBJECT_0 || WaitForSingleObject(s, 0) != WAIT_TIMEOUT) return 42;
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_mutex");
  if (!m) return 50;
  // Owned per thread: a thread that ends holding it abandons it to the next.
  DWORD first = WAIT_FAILED;
  std::thread([&] { first = WaitForSingleObject(m, 1000); }).join();
  if (first != WAIT_OBJECT_0) return 51;
  SetLastError(0);
  if (ReleaseMutex(m) || GetLastError() != ERROR_NOT_OWNER) return 52;
  if (WaitForSingleObject(m, 5000) != WAIT_ABANDONED || !ReleaseMutex(m)) return 53;
  // A mapping root keeps to itself is not another user's; nor may a user make a machine-wide one.
  SetLastError(0);
  if (OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\wp_srv_map") || GetLastError() != ERROR_ACCESS_DENIED)
    return 60;
  SetLastError(0);
  if (CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Global\\wp_srv_own") ||
      GetLastError() != ERROR_ACCESS_DENIED)
    return 61;
  SetLastError(0);
  if (OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_event") || GetLastError() != ERROR_INVALID_HANDLE) return 62;
  // Root's own object, made without a NULL DACL, is not another user's.
  SetLastError(0);
  if (OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_private") || GetLastError() != ERROR_ACCESS_DENIED) return 63;
  SetLastError(0);
  if (CreateEventW(nullptr, FALSE, FALSE, L"Global\\wp_srv_private") || GetLastError() != ERROR_ACCESS_DENIED)
    return 64;
  SetEvent(e);  // left set for root to see
  for (HANDLE h : {e, s, m}) CloseHandle(h);
  return 0;
}

}  // namespace

TEST(SharedObjects, AnotherUserReachesTheOperationsAndNeverTheFiles) {
  NEEDS_USERS();
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE e = CreateEventW(&sa, TRUE, FALSE, L"Global\\wp_srv_event");
  HANDLE m = CreateMutexW(&sa, FALSE, L"Global\\wp_srv_mutex");
  HANDLE s = CreateSemaphoreW(&sa, 0, 2, L"Global\\wp_srv_sem");
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, L"Global\\wp_srv_map");
  HANDLE priv = CreateEventW(nullptr, FALSE, FALSE, L"Global\\wp_srv_private");
  ASSERT_TRUE(e && m && s && map && priv);
  struct stat dir = stat_of(winport::global_object_dir());
  EXPECT_EQ(0u, dir.st_uid);
  EXPECT_EQ(0755u, dir.st_mode & 07777);
  for (const char* n : {"wp_srv_event", "wp_srv_mutex", "wp_srv_sem", "wp_srv_map"}) {
    EXPECT_TRUE(S_ISREG(stat_of(entry(n)).st_mode)) << n;
    EXPECT_EQ(0600u, stat_of(entry(n)).st_mode & 0777) << n;
    EXPECT_EQ(0u, stat_of(entry(n)).st_uid) << n;
  }
  EXPECT_EQ(0, winport_test::run_child("nobody_uses_served"));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(e, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m, 0));  // released by nobody
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(s, 0));
  for (HANDLE h : {e, m, s, map, priv}) CloseHandle(h);
  // Gone with the last handle of any process, the server's included.
  for (const char* n : {"wp_srv_event", "wp_srv_mutex", "wp_srv_sem", "wp_srv_map"})
    EXPECT_TRUE(winport_test::wait_for([&] { return !fs::exists(entry(n)); })) << n;
}

namespace {

// As root, another process: makes a NULL-DACL mutex, says so, ends when told.
WINPORT_TEST_CHILD(root_makes_and_leaves) {
  Marks marks(argv[1]);
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE m = CreateMutexW(&sa, FALSE, L"Global\\wp_srv_kept");
  if (!m) return 1;
  marks.put("made");
  return marks.wait("leave") ? 0 : 2;
}

// As nobody: the mutex root's first process made, which only a second root process still holds,
// is there for it to take and give back.
WINPORT_TEST_CHILD(nobody_takes_kept) {
  if (!winport_test::become_nobody()) return 20;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE m = CreateMutexW(&sa, FALSE, L"Global\\wp_srv_kept");
  if (!m || GetLastError() != ERROR_ALREADY_EXISTS) return 21;
  if (WaitForSingleObject(m, 5000) != WAIT_OBJECT_0 || !ReleaseMutex(m)) return 22;
  return 0;
}

}  // namespace

// An object lives while any process holds it, whichever process made it.
TEST(SharedObjects, AnObjectOutlivesTheProcessThatMadeIt) {
  NEEDS_USERS();
  Marks marks;
  pid_t maker = winport_test::spawn_child("root_makes_and_leaves", {marks.dir});
  ASSERT_TRUE(marks.wait("made"));
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_kept");
  ASSERT_NE(nullptr, m);
  marks.put("leave");
  EXPECT_EQ(0, winport_test::wait_child(maker));
  EXPECT_EQ(0, winport_test::run_child("nobody_takes_kept"));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m, 0));
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

namespace {

// As nobody: one thread owns root's mutex through one handle and takes it again through another;
// many threads each take it once and then idle; then, when told, more handles than the server
// gives one user are asked for.
WINPORT_TEST_CHILD(nobody_threads_and_handles) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  HANDLE a = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_threads");
  HANDLE b = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_threads");
  if (!a || !b) return 21;
  if (WaitForSingleObject(a, 5000) != WAIT_OBJECT_0) return 22;
  if (WaitForSingleObject(b, 0) != WAIT_OBJECT_0) return 23;  // the thread's own, whatever the handle
  if (!ReleaseMutex(b) || !ReleaseMutex(a)) return 24;
  SetLastError(0);
  if (ReleaseMutex(a) || GetLastError() != ERROR_NOT_OWNER) return 25;
  std::atomic<int> took{0};
  std::promise<void> end;
  std::shared_future<void> ended = end.get_future().share();
  std::vector<std::thread> idle;
  for (int i = 0; i < 24; ++i) {
    idle.emplace_back([&took, a, ended] {
      if (WaitForSingleObject(a, 10000) == WAIT_OBJECT_0 && ReleaseMutex(a)) ++took;
      ended.wait();
    });
  }
  if (!winport_test::wait_for([&] { return took == 24; })) return 26;
  marks.put("idle");
  if (!marks.wait("flood")) return 27;
  int opened = 0;
  DWORD refusal = 0;
  for (int i = 0; i < 5000; ++i) {
    if (!OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_threads")) {
      refusal = GetLastError();
      break;
    }
    ++opened;
  }
  // Asking on at the bound: refused every time.
  int refused = 0;
  for (int i = 0; i < 3000; ++i)
    if (!OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_threads") && GetLastError() == ERROR_TOO_MANY_OPEN_FILES)
      ++refused;
  end.set_value();
  for (auto& t : idle) t.join();
  if (refusal != ERROR_TOO_MANY_OPEN_FILES || refused != 3000) return 28;
  return opened < 5000 ? 0 : 29;
}

// As nobody, a second program: the first one's idle threads left it room.
WINPORT_TEST_CHILD(nobody_second_program) {
  if (!winport_test::become_nobody()) return 20;
  HANDLE m = CreateMutexW(nullptr, FALSE, L"Global\\wp_srv_threads");
  if (!m || GetLastError() != ERROR_ALREADY_EXISTS) return 21;
  return WaitForSingleObject(m, 5000) == WAIT_OBJECT_0 && ReleaseMutex(m) ? 0 : 22;
}

}  // namespace

// A mutex belongs to its thread whatever the handle; the server's bounds count handles and
// processes, not threads that once took something, and a refusal says so.
TEST(SharedObjects, MutexesBelongToThreadsAndBoundsCountHandles) {
  NEEDS_USERS();
  Marks marks;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE m = CreateMutexW(&sa, FALSE, L"Global\\wp_srv_threads");
  ASSERT_NE(nullptr, m);
  pid_t first = winport_test::spawn_child("nobody_threads_and_handles", {marks.dir});
  ASSERT_TRUE(marks.wait("idle"));
  EXPECT_EQ(0, winport_test::run_child("nobody_second_program"));
  marks.put("flood");
  EXPECT_EQ(0, winport_test::wait_child(first, 60000));
  // Refusals are logged at a bounded rate: one line for the first of 3001.
  std::string log = winport_test::read_file(winport::root() + "/ProgramData/winport/objd.log");
  const std::string refusal = "refused a handle to user " + std::to_string(winport_test::nobody_uid());
  size_t lines = 0;
  for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++lines;
  EXPECT_EQ(1u, lines) << log.substr(0, 4096);
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m, 0));
  ReleaseMutex(m);
  CloseHandle(m);
}

namespace {

// As nobody, with an answer bound of 3 s (every call but the one the stopped server cannot answer is
// answered well within it): a set the stopped server cannot answer fails; once the server runs
// again every call gets its own answer.
WINPORT_TEST_CHILD(nobody_outlives_an_answer) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_late");
  if (!e) return 21;
  marks.put("open");
  if (!marks.wait("stopped")) return 22;
  SetLastError(0);
  if (SetEvent(e) || GetLastError() != ERROR_TIMEOUT) return 23;
  marks.put("gave-up");
  if (!marks.wait("running")) return 24;
  // The set that timed out may have been done late; what follows is answered in order.
  DWORD first = WaitForSingleObject(e, 0);
  if (first != WAIT_OBJECT_0 && first != WAIT_TIMEOUT) return 25;
  if (!SetEvent(e)) return 26;
  if (WaitForSingleObject(e, 0) != WAIT_OBJECT_0) return 27;
  if (WaitForSingleObject(e, 0) != WAIT_TIMEOUT) return 28;
  if (!ResetEvent(e)) return 29;
  return 0;
}

}  // namespace

TEST(SharedObjects, AnAnswerThatComesTooLateNeverReachesALaterCall) {
  NEEDS_USERS();
  Marks marks;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE e = CreateEventW(&sa, FALSE, FALSE, L"Global\\wp_srv_late");
  ASSERT_NE(nullptr, e);
  pid_t child = winport_test::spawn_child("nobody_outlives_an_answer", {marks.dir}, {"WINPORT_OBJD_ANSWER_MS=3000"});
  ASSERT_TRUE(marks.wait("open"));
  pid_t server = server_pid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(0, ::kill(server, SIGSTOP));
  marks.put("stopped");
  bool gave_up = marks.wait("gave-up");
  ::kill(server, SIGCONT);
  ASSERT_TRUE(gave_up);
  marks.put("running");
  EXPECT_EQ(0, winport_test::wait_child(child));
  CloseHandle(e);
}

namespace {

// As the victim user: makes the machine-wide mutex first (NULL DACL, owned), says so, gives it
// back when told, and ends when told.
WINPORT_TEST_CHILD(victim_makes_mutex_first) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  Marks marks(argv[1]);
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE m = CreateMutexW(&sa, TRUE, L"Global\\wp_srv_device");
  if (!m || GetLastError() != 0) return 21;
  marks.put("held");
  if (!marks.wait("release")) return 22;
  if (!ReleaseMutex(m)) return 23;
  marks.put("released");
  return marks.wait("end") ? 0 : 24;
}

// As nobody: makes a private event, a mutex and a shared event under names root will use as an
// event and as a mapping it shares with the victim, first.
WINPORT_TEST_CHILD(nobody_makes_names_first) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, L"Global\\wp_srv_first_private");
  if (!e || GetLastError() != 0) return 21;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE m = CreateMutexW(&sa, TRUE, L"Global\\wp_srv_first_kind");
  if (!m || GetLastError() != 0) return 22;
  HANDLE b = CreateEventW(&sa, FALSE, FALSE, L"Global\\wp_srv_first_block");
  if (!b || GetLastError() != 0) return 25;
  marks.put("ready");
  if (!marks.wait("done")) return 23;
  // The name is root's mapping now.
  SetLastError(0);
  if (OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_first_block") || GetLastError() != ERROR_INVALID_HANDLE) return 26;
  // Its own objects still work for it, under no name.
  return SetEvent(e) && WaitForSingleObject(e, 0) == WAIT_OBJECT_0 && ReleaseMutex(m) && SetEvent(b) &&
                 WaitForSingleObject(b, 0) == WAIT_OBJECT_0
             ? 0
             : 24;
}

// As the victim: root's mapping made for it under a name nobody had taken holds root's bytes.
WINPORT_TEST_CHILD(victim_reads_block) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, argc > 1 ? winport::utf8_to_wide(argv[1]).c_str() : L"");
  if (!h) return 21;
  auto* p = static_cast<const char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
  return p && std::strcmp(p, "root's") == 0 ? 0 : 22;
}

}  // namespace

// A user who made a name first never splits root's object (root joins a shared object of the
// kind it asks for) and never replaces it (anything else under the name goes, and root makes its own).
TEST(SharedObjects, ANameAnotherUserMadeFirstNeitherSplitsNorReplacesRootsObject) {
  NEEDS_USERS();
  Marks marks;
  pid_t victim = winport_test::spawn_child("victim_makes_mutex_first", {marks.dir});
  ASSERT_TRUE(marks.wait("held"));
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE m = CreateMutexW(&sa, FALSE, L"Global\\wp_srv_device");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m, 0));  // the user holds it
  marks.put("release");
  ASSERT_TRUE(marks.wait("released"));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m, 5000));
  EXPECT_TRUE(ReleaseMutex(m));
  marks.put("end");
  EXPECT_EQ(0, winport_test::wait_child(victim));

  pid_t nobody = winport_test::spawn_child("nobody_makes_names_first", {marks.dir});
  ASSERT_TRUE(marks.wait("ready"));
  HANDLE priv = CreateEventW(nullptr, TRUE, FALSE, L"Global\\wp_srv_first_private");
  ASSERT_NE(nullptr, priv);
  EXPECT_EQ(0u, GetLastError());
  HANDLE kind = CreateEventW(&sa, TRUE, FALSE, L"Global\\wp_srv_first_kind");
  ASSERT_NE(nullptr, kind);
  EXPECT_EQ(0u, GetLastError());
  // Root's mapping for a user, where nobody holds an event of the name through the server.
  SECURITY_DESCRIPTOR restricted;
  InitializeSecurityDescriptor(&restricted, SECURITY_DESCRIPTOR_REVISION);
  winport::restrict_descriptor(&restricted, kVictim);
  SECURITY_ATTRIBUTES for_victim{sizeof for_victim, &restricted, FALSE};
  HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, &for_victim, PAGE_READWRITE, 0, 4096,
                                    L"Global\\wp_srv_first_block");
  ASSERT_NE(nullptr, block) << GetLastError();
  EXPECT_EQ(0u, GetLastError());
  auto* view = static_cast<char*>(MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(nullptr, view);
  std::strcpy(view, "root's");
  EXPECT_EQ(0, winport_test::run_child("victim_reads_block", {"Global\\wp_srv_first_block"}));
  marks.put("done");
  EXPECT_EQ(0, winport_test::wait_child(nobody));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(priv, 0));  // nobody's set was on its own
  UnmapViewOfFile(view);
  for (HANDLE h : {m, priv, kind, block}) CloseHandle(h);
}

namespace {

// As the victim: opens root's mapping made for it, reads root's bytes, writes its own, and finds
// that the memory cannot be cut or grown through what it holds.
WINPORT_TEST_CHILD(victim_uses_mapping) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  HANDLE h = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"Global\\wp_srv_block");
  if (!h) return 21;
  if (!winport::mapping_made_by(h, kVictim)) return 22;
  auto* p = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!p || std::strcmp(p, "root's") != 0) return 23;
  std::strcpy(p + 64, "victim's");
  // The descriptor behind the view: the only one this process holds.
  int faults = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.find("winport-mapping") == std::string::npos) continue;
    int fd = std::atoi(e.path().filename().c_str());
    if (::ftruncate(fd, 0) == 0) ++faults;
    if (::ftruncate(fd, 1 << 20) == 0) ++faults;
    ::flock(fd, LOCK_EX);  // holds nothing of root's
  }
  return faults == 0 ? 0 : 24;
}

// As nobody: neither makes a machine-wide mapping nor opens root's made for another user.
WINPORT_TEST_CHILD(nobody_and_the_mapping) {
  if (!winport_test::become_nobody()) return 20;
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  winport::restrict_descriptor(&sd, winport_test::nobody_uid());
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  SetLastError(0);
  if (CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 1120, L"Global\\wp_srv_squat") ||
      GetLastError() != ERROR_ACCESS_DENIED)
    return 21;
  // argv[1]: whether root's mapping is there yet.
  const DWORD expected = std::strcmp(argv[1], "made") == 0 ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  SetLastError(0);
  if (OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\wp_srv_block") || GetLastError() != expected) return 22;
  return 0;
}

}  // namespace

// A mapping root shares with one user: only that user gets it, and nothing that user does to what
// it holds cuts, grows or locks root's.
TEST(SharedObjects, AMappingRootMakesForAUserIsThatUsersAlone) {
  NEEDS_USERS();
  EXPECT_EQ(0, winport_test::run_child("nobody_and_the_mapping", {"absent"}));
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  winport::restrict_descriptor(&sd, kVictim);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 1120, L"Global\\wp_srv_block");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0u, GetLastError());
  EXPECT_TRUE(winport::mapping_made_by(h, kVictim));
  auto* p = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(nullptr, p);
  std::strcpy(p, "root's");
  EXPECT_EQ(0, winport_test::run_child("victim_uses_mapping"));
  EXPECT_EQ(0, winport_test::run_child("nobody_and_the_mapping", {"made"}));
  EXPECT_STREQ("victim's", p + 64);
  // Root's second handle and view still reach it, the whole size, after all the victim did.
  HANDLE again = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"Global\\wp_srv_block");
  ASSERT_NE(nullptr, again);
  auto* q = static_cast<volatile char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(nullptr, q);
  EXPECT_EQ('v', q[64]);
  EXPECT_EQ(0, q[1119]);
  UnmapViewOfFile(const_cast<char*>(q));
  UnmapViewOfFile(p);
  CloseHandle(again);
  CloseHandle(h);
}

namespace {

namespace wire = winport::detail;

// A connection to the object server spoken to directly, as another user's own program may.
int raw_connection() {
  const std::string path = winport::runtime_dir() + "/objects";
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return s;
  if (s >= 0) ::close(s);
  return -1;
}

bool raw_send(int s, uint32_t op, const std::string& name = {}, wire::obj_kind kind = wire::obj_kind::mutex,
              uint32_t flags = 0) {
  wire::objd_request q{};
  q.magic = wire::kObjdRequestMagic;
  q.op = op;
  q.id = op == wire::kObjdOpen ? 1 : 0;
  q.kind = static_cast<uint32_t>(kind);
  q.flags = flags;
  q.grant = -1;
  q.name_len = static_cast<uint32_t>(name.size());
  iovec io[2] = {{&q, sizeof q}, {const_cast<char*>(name.data()), name.size()}};
  msghdr m{};
  m.msg_iov = io;
  m.msg_iovlen = name.empty() ? 1 : 2;
  return ::sendmsg(s, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof q + name.size());
}

// Whether a process runs (not ended, nor a zombie).
bool alive(pid_t pid) {
  const std::string stat = winport_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

// The descriptors a process holds.
size_t descriptors_of(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// A served event every user may open, and an event root makes in place.
HANDLE shared_event(const wchar_t* name, BOOL manual = FALSE) {
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  return CreateEventW(&sa, manual, FALSE, name);
}

// As nobody: floods one connection from 8 threads with requests that get no answer, until told
// to stop.
WINPORT_TEST_CHILD(nobody_floods_one_connection) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  const int s = raw_connection();
  if (s < 0) return 21;
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!stop && raw_send(s, wire::kObjdThreadEnd)) ++sent;
    });
  const bool flooding = winport_test::wait_for([&] { return sent > 20000; });
  marks.put("flooding");
  marks.wait("stop");
  stop = true;
  for (auto& t : threads) t.join();
  return flooding ? 0 : 22;
}

// As the victim, whose calls are answered within their bound or fail: round trips on root's event.
WINPORT_TEST_CHILD(victim_round_trips) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_fair");
  if (!e) return 21;
  for (int i = 0; i < 200; ++i)
    if (!SetEvent(e) || WaitForSingleObject(e, 0) != WAIT_OBJECT_0) return 22;
  return 0;
}

// The victim's round trips on root's event, each answered within `bound_ms`, while nobody's child
// `attack` does its worst (it marks `ready` once it does, and ends when `done` is marked).
void victim_calls_while(const char* attack, const char* ready, const char* done, int bound_ms) {
  Marks marks;
  HANDLE e = shared_event(L"Global\\wp_srv_fair");
  ASSERT_NE(nullptr, e);
  pid_t attacker = winport_test::spawn_child(attack, {marks.dir});
  ASSERT_TRUE(marks.wait(ready));
  EXPECT_EQ(0, winport_test::run_child("victim_round_trips", {},
                                       {"WINPORT_OBJD_ANSWER_MS=" + std::to_string(bound_ms)}));
  marks.put(done);
  EXPECT_EQ(0, winport_test::wait_child(attacker));
  CloseHandle(e);
}

}  // namespace

// One connection's flood takes its turn among the others: another user's calls are answered.
TEST(SharedObjects, OneConnectionsFloodLeavesTheOthersTheirTurn) {
  NEEDS_USERS();
  victim_calls_while("nobody_floods_one_connection", "flooding", "stop", 10000);
}

namespace {

// As nobody: makes owned mutexes through connections it drops at once, as a program killed at once
// would.
WINPORT_TEST_CHILD(nobody_makes_owned_and_goes) {
  if (!winport_test::become_nobody()) return 20;
  for (int i = 0; i < 300; ++i) {
    const int s = raw_connection();
    if (s < 0) return 21;
    raw_send(s, wire::kObjdOpen, "Global\\wp_srv_gone_" + std::to_string(i), wire::obj_kind::mutex,
             wire::kObjdCreate | wire::kObjdNullDacl | wire::kObjdInitial);
    ::close(s);
  }
  return 0;
}

// As nobody: a wait that must sleep is served (argv[1]: the object), within ten seconds.
WINPORT_TEST_CHILD(nobody_may_wait) {
  if (!winport_test::become_nobody()) return 20;
  const std::wstring name = winport::utf8_to_wide(argv[1]);
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (!h) h = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  if (!h) return 21;
  DWORD error = 0;
  const bool served = winport_test::wait_for([&] {
    SetLastError(0);
    const DWORD r = WaitForSingleObject(h, 2);
    error = GetLastError();
    return r == WAIT_TIMEOUT;
  });
  return served ? 0 : error == ERROR_NO_SYSTEM_RESOURCES ? 22 : 23;
}

}  // namespace

// A mutex made owned by a process that ends at once is its no longer: abandoned, or gone with its
// last handle. The thread, descriptors and bound it took come back.
TEST(SharedObjects, AnOwnedMutexWhoseMakerWentIsAbandoned) {
  NEEDS_USERS();
  HANDLE e = shared_event(L"Global\\wp_srv_gone_event");
  ASSERT_NE(nullptr, e);
  const pid_t server = server_pid();
  const size_t before = descriptors_of(server);
  ASSERT_EQ(0, winport_test::run_child("nobody_makes_owned_and_goes"));
  for (int i = 0; i < 300; ++i) {
    const std::wstring name = L"Global\\wp_srv_gone_" + std::to_wstring(i);
    HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (!m) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
      continue;
    }
    ASSERT_EQ(static_cast<DWORD>(WAIT_ABANDONED), WaitForSingleObject(m, 2000)) << i;
    ReleaseMutex(m);
    CloseHandle(m);
  }
  EXPECT_EQ(0, winport_test::run_child("nobody_may_wait", {"Global\\wp_srv_gone_event"}));
  EXPECT_TRUE(winport_test::wait_for([&] { return descriptors_of(server) <= before + 2; }))
      << before << " then " << descriptors_of(server);
  // Nor does their memory stay mapped.
  const std::string maps = "/proc/" + std::to_string(server) + "/maps";
  EXPECT_TRUE(winport_test::wait_for(
      [&] { return winport_test::read_file(maps).find("wp_srv_gone_") == std::string::npos; }));
  CloseHandle(e);
}

namespace {

// As root, another process: makes a mutex owned, says so, and holds it until killed.
WINPORT_TEST_CHILD(root_holds_mutex) {
  Marks marks(argv[1]);
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE m = CreateMutexW(&sa, TRUE, L"Global\\wp_srv_held");
  if (!m) return 1;
  marks.put("held");
  marks.wait("never");
  return 2;
}

// As many waits without end on `h` as the server gives this user, from threads of their own: true
// once the next one is refused.
bool take_every_wait(HANDLE h) {
  // A wait refused while the look below holds a place asks again.
  for (int i = 0; i < 256; ++i)
    std::thread([h] {
      while (WaitForSingleObject(h, INFINITE) == WAIT_FAILED && GetLastError() == ERROR_NO_SYSTEM_RESOURCES) {
      }
    }).detach();
  return winport_test::wait_for([&] {
    SetLastError(0);
    return WaitForSingleObject(h, 1) == WAIT_FAILED && GetLastError() == ERROR_NO_SYSTEM_RESOURCES;
  });
}

// As nobody: as many waits on the held mutex as the server gives it, each without end; says so
// once the next one is refused, and waits to be killed.
WINPORT_TEST_CHILD(nobody_waits_on_held) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_held");
  if (!m) return 21;
  if (!take_every_wait(m)) return 22;
  marks.put("full");
  marks.wait("never");
  return 23;
}

}  // namespace

// The waits of a process that ends leave the server at once, whatever they wait for: the user's
// bound comes back, and they take nothing later (an abandoned mutex stays abandoned).
TEST(SharedObjects, ADeadCallersWaitsEndWithIt) {
  NEEDS_USERS();
  Marks marks;
  pid_t holder = winport_test::spawn_child("root_holds_mutex", {marks.dir});
  ASSERT_TRUE(marks.wait("held"));
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_held");
  ASSERT_NE(nullptr, m);
  pid_t waiter = winport_test::spawn_child("nobody_waits_on_held", {marks.dir});
  ASSERT_TRUE(marks.wait("full"));
  ::kill(waiter, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(waiter));
  // Still held by root's process: nobody's next program may wait again.
  EXPECT_EQ(0, winport_test::run_child("nobody_may_wait", {"Global\\wp_srv_held"}));
  ::kill(holder, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(holder));
  EXPECT_EQ(static_cast<DWORD>(WAIT_ABANDONED), WaitForSingleObject(m, 5000));
  ReleaseMutex(m);
  CloseHandle(m);
}

namespace {

// As nobody, whose calls are given up after 3 s: a wait read by the server only after it was given
// up takes nothing.
WINPORT_TEST_CHILD(nobody_gives_up_a_wait) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_stale");
  HANDLE sync = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_stale_sync");
  if (!e || !sync) return 21;
  marks.put("open");
  if (!marks.wait("stopped")) return 22;
  SetLastError(0);
  if (WaitForSingleObject(e, 0) != WAIT_FAILED || GetLastError() != ERROR_TIMEOUT) return 23;
  marks.put("gave-up");
  if (!marks.wait("running")) return 24;
  // Answered after the given-up wait, on the same connection: the server has read it.
  if (!SetEvent(sync)) return 25;
  marks.put("synced");
  return 0;
}

}  // namespace

TEST(SharedObjects, AWaitGivenUpTakesNoSignal) {
  NEEDS_USERS();
  Marks marks;
  HANDLE e = shared_event(L"Global\\wp_srv_stale"), sync = shared_event(L"Global\\wp_srv_stale_sync");
  ASSERT_TRUE(e && sync);
  pid_t child = winport_test::spawn_child("nobody_gives_up_a_wait", {marks.dir}, {"WINPORT_OBJD_ANSWER_MS=3000"});
  ASSERT_TRUE(marks.wait("open"));
  const pid_t server = server_pid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(0, ::kill(server, SIGSTOP));
  marks.put("stopped");
  const bool gave_up = marks.wait("gave-up");
  EXPECT_TRUE(SetEvent(e));
  ::kill(server, SIGCONT);
  ASSERT_TRUE(gave_up);
  marks.put("running");
  EXPECT_TRUE(marks.wait("synced"));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(e, 0));
  EXPECT_EQ(0, winport_test::wait_child(child));
  CloseHandle(e);
  CloseHandle(sync);
}

namespace {

// As nobody: every handle and connection the server gives it, each handle to an object of its own;
// holds them until told.
WINPORT_TEST_CHILD(nobody_takes_descriptors) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  std::vector<HANDLE> held;
  DWORD refusal = 0;
  for (int i = 0; i < 5000 && !refusal; ++i) {
    HANDLE h = CreateEventW(&sa, FALSE, FALSE, (L"Global\\wp_srv_fd_" + std::to_wstring(i)).c_str());
    if (h) held.push_back(h);
    else refusal = GetLastError();
  }
  std::vector<int> connections;
  for (int i = 0; i < 200; ++i)
    if (int s = raw_connection(); s >= 0) connections.push_back(s);
  marks.put("holding");
  marks.wait("end");
  return refusal == ERROR_TOO_MANY_OPEN_FILES ? 0 : 21;
}

}  // namespace

// The server sets its own descriptor limit, whatever its starter's: one user at its bounds leaves
// room for the others.
TEST(SharedObjects, OneUserAtItsBoundsLeavesTheServerDescriptors) {
  NEEDS_USERS();
  // Started again from a process with the common soft limit of 1024.
  ASSERT_TRUE(winport::stop_object_server());
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low{std::min<rlim_t>(1024, saved.rlim_max), saved.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &low);
  const bool started = winport::start_object_server();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(started);
  victim_calls_while("nobody_takes_descriptors", "holding", "end", 10000);
}

namespace {

// As the victim, across a restart of the server: opens root's event and mapping, and once the
// server was started again, sets the event through the handle it had and opens the mapping anew.
WINPORT_TEST_CHILD(victim_across_a_restart) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  Marks marks(argv[1]);
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_restart");
  HANDLE block = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\wp_srv_restart_block");
  if (!e || !block) return 21;
  marks.put("open");
  if (!marks.wait("restarted")) return 22;
  if (!SetEvent(e)) return 23;
  HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\wp_srv_restart_block");
  if (!again) return 24;
  auto* p = static_cast<const char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  if (!p || std::strcmp(p, "again") != 0) return 25;
  HANDLE fresh = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_srv_restart");
  return fresh && WaitForSingleObject(fresh, 0) == WAIT_OBJECT_0 ? 0 : 26;
}

}  // namespace

// A serving process that ends is started again at once: handles, opens and the mappings root
// shares with a user go on.
TEST(SharedObjects, AServerThatEndsIsStartedAgain) {
  NEEDS_USERS();
  Marks marks;
  HANDLE e = shared_event(L"Global\\wp_srv_restart");
  SECURITY_DESCRIPTOR restricted;
  InitializeSecurityDescriptor(&restricted, SECURITY_DESCRIPTOR_REVISION);
  winport::restrict_descriptor(&restricted, kVictim);
  SECURITY_ATTRIBUTES for_victim{sizeof for_victim, &restricted, FALSE};
  HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, &for_victim, PAGE_READWRITE, 0, 4096,
                                    L"Global\\wp_srv_restart_block");
  ASSERT_TRUE(e && block);
  auto* view = static_cast<char*>(MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(nullptr, view);
  pid_t victim = winport_test::spawn_child("victim_across_a_restart", {marks.dir});
  ASSERT_TRUE(marks.wait("open"));
  const pid_t first = server_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(0, ::kill(first, SIGKILL));
  EXPECT_TRUE(winport_test::wait_for([&] {
    const pid_t now = server_pid();
    return now > 0 && now != first && alive(now);
  }));
  std::strcpy(view, "again");
  marks.put("restarted");
  EXPECT_EQ(0, winport_test::wait_child(victim));
  UnmapViewOfFile(view);
  CloseHandle(block);
  CloseHandle(e);
}

// Shutdown ends this machine root's server, never the process a stale record names (here another
// machine root's server).
TEST(SharedObjects, ShutdownEndsOnlyItsOwnServer) {
  NEEDS_USERS();
  winport_test::machine_root other_root("objd");
  ASSERT_FALSE(other_root.path().empty());
  const std::string other = other_root.path();
  const pid_t starter = ::fork();
  if (starter == 0) {
    ::setenv("WINPORT_ROOT", other.c_str(), 1);
    const std::string program = winport_test::build_bin_dir() + "/winport-objd";
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // However the test ends: the other server ends (with its keeper and its runtime folder), and
  // this root's runs again.
  struct ending {
    pid_t starter;
    std::string root;
    ~ending() {
      ::kill(starter, SIGTERM);
      for (const auto& f : winport::runtime_folders_of({root})) fs::remove_all(f);
      ::waitpid(starter, nullptr, 0);
      winport::start_object_server();
    }
  } end{starter, other};
  const std::string other_record = winport::runtime_dir_of(other) + "/objects.lk";
  auto other_server = [&] {
    return static_cast<pid_t>(std::atoi(winport_test::read_file(other_record).c_str()));
  };
  ASSERT_TRUE(winport_test::wait_for(
      [&] { return other_server() > 0 && fs::exists(winport::runtime_dir_of(other) + "/objects"); }));
  const pid_t theirs = other_server();
  // This root's server ends on shutdown; its record then names the other one.
  const pid_t mine = server_pid();
  ASSERT_TRUE(winport::stop_object_server());
  EXPECT_TRUE(winport_test::wait_for([&] { return !alive(mine); }));
  winport_test::write_file(winport::runtime_dir() + "/objects.lk", std::to_string(theirs) + "\n");
  EXPECT_TRUE(winport::stop_object_server());
  EXPECT_TRUE(alive(theirs));
}

namespace {

// A second user with no account: the next console user where a hand-over is at stake.
constexpr uid_t kNext = 64124;

// The serving process is killed, as a crash or the OOM killer would end it; its keeper starts the
// next one, which answers before this returns.
void restart_server() {
  const pid_t before = server_pid();
  ASSERT_GT(before, 0);
  ASSERT_EQ(0, ::kill(before, SIGKILL));
  ASSERT_TRUE(winport_test::wait_for([&] {
    const pid_t now = server_pid();
    return now > 0 && now != before && alive(now);
  }));
  ASSERT_TRUE(winport::start_object_server());
}

// The keeper, from the server's record.
pid_t keeper_pid() {
  const std::string record = winport_test::read_file(winport::runtime_dir() + "/objects.lk");
  const size_t at = record.find("keeper ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(record.c_str() + at + 7));
}

std::string server_log() { return winport_test::read_file(winport::root() + "/ProgramData/winport/objd.log"); }

// As the victim: its own event, semaphore and mutex, which only the server holds, and a wait on
// the semaphore without end; once the server was started again and nobody made the same names,
// every handle fails as a closed one and the wait has ended so.
WINPORT_TEST_CHILD(victim_keeps_private_objects) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  Marks marks(argv[1]);
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, L"Global\\wp_rs_event");
  HANDLE s = CreateSemaphoreW(nullptr, 0, 10, L"Global\\wp_rs_sem");
  HANDLE m = CreateMutexW(nullptr, FALSE, L"Global\\wp_rs_mutex");
  if (!e || !s || !m) return 21;
  std::atomic<DWORD> waited{WAIT_TIMEOUT}, wait_error{0};
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    waited = WaitForSingleObject(s, INFINITE);
    wait_error = GetLastError();
    ended = true;
  });
  marks.put("made");
  if (!marks.wait("squatted")) return 22;
  int faults = 0;
  for (HANDLE h : {e, s, m}) {
    SetLastError(0);
    if (WaitForSingleObject(h, 0) != WAIT_FAILED || GetLastError() != ERROR_INVALID_HANDLE) ++faults;
  }
  SetLastError(0);
  if (SetEvent(e) || GetLastError() != ERROR_INVALID_HANDLE) ++faults;
  SetLastError(0);
  if (ReleaseSemaphore(s, 1, nullptr) || GetLastError() != ERROR_INVALID_HANDLE) ++faults;
  if (!winport_test::wait_for([&] { return ended.load(); })) {
    waiter.detach();
    return 23;
  }
  waiter.join();
  if (waited != WAIT_FAILED || wait_error != ERROR_INVALID_HANDLE) return 25;
  return faults == 0 ? 0 : 24;
}

// As nobody: makes the victim's names first on the new server, signalled, counted and owned, for
// every user, and holds them until told.
WINPORT_TEST_CHILD(nobody_takes_the_names) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE e = CreateEventW(&sa, TRUE, TRUE, L"Global\\wp_rs_event");
  HANDLE s = CreateSemaphoreW(&sa, 5, 10, L"Global\\wp_rs_sem");
  HANDLE m = CreateMutexW(&sa, TRUE, L"Global\\wp_rs_mutex");
  if (!e || !s || !m) return 21;
  marks.put("squatted");
  return marks.wait("end") ? 0 : 22;
}

}  // namespace

// After a restart a handle refers to the object it referred to, or fails as a closed handle: an
// object only the server held went with it, and one another user made under its name since is
// never taken for it, by a later call or by a wait under way.
TEST(SharedObjects, AHandleKeepsItsOwnObjectAcrossARestart) {
  NEEDS_USERS();
  Marks marks;
  pid_t victim = winport_test::spawn_child("victim_keeps_private_objects", {marks.dir});
  ASSERT_TRUE(marks.wait("made"));
  restart_server();
  pid_t nobody = winport_test::spawn_child("nobody_takes_the_names", {marks.dir});
  EXPECT_EQ(0, winport_test::wait_child(victim, 60000));
  marks.put("end");
  EXPECT_EQ(0, winport_test::wait_child(nobody));
}

namespace {

// As the victim: rounds of a wait without end on root's event, each under way while the server is
// killed; each ends with root's set, made again on the next server.
WINPORT_TEST_CHILD(victim_waits_through_restarts) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  Marks marks(argv[1]);
  const int rounds = std::atoi(argv[2]);
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_rs_wait");
  if (!e) return 21;
  for (int i = 0; i < rounds; ++i) {
    marks.put("waiting-" + std::to_string(i));
    SetLastError(0);
    if (WaitForSingleObject(e, INFINITE) != WAIT_OBJECT_0) return 30 + static_cast<int>(std::min<DWORD>(GetLastError(), 60));
    marks.put("woke-" + std::to_string(i));
  }
  return 0;
}

// As the victim: releases root's semaphore one at a time until told to stop, noting its progress;
// its last mark names how many releases succeeded and failed.
WINPORT_TEST_CHILD(victim_releases_through_restarts) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  Marks marks(argv[1]);
  HANDLE s = OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\wp_rs_count");
  if (!s) return 21;
  long ok = 0, failed = 0;
  while (!fs::exists(marks.dir + "/stop")) {
    LONG before = -1;
    if (ReleaseSemaphore(s, 1, &before) && before >= 0) {
      if (++ok % 500 == 0) marks.put("p" + std::to_string(ok / 500));
    } else {
      ++failed;
    }
  }
  marks.put("result-" + std::to_string(ok) + "-" + std::to_string(failed));
  return 0;
}

}  // namespace

// A call under way when the serving process ends takes effect once: a wait is made again until
// its own end, a release is done once and says so, whatever moment the server ends at.
TEST(SharedObjects, ACallUnderWayWhenTheServerEndsTakesEffectOnce) {
  NEEDS_USERS();
  Marks marks;
  HANDLE e = shared_event(L"Global\\wp_rs_wait");
  ASSERT_NE(nullptr, e);
  constexpr int kRounds = 6;
  pid_t waiter = winport_test::spawn_child("victim_waits_through_restarts", {marks.dir, std::to_string(kRounds)});
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(marks.wait("waiting-" + std::to_string(i)));
    // Its request is out: the caller waits for the answer.
    ASSERT_TRUE(winport_test::wait_for_blocked(waiter, {SYS_poll, SYS_ppoll}));
    restart_server();
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(marks.wait("woke-" + std::to_string(i)));
  }
  EXPECT_EQ(0, winport_test::wait_child(waiter));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(e, 0));  // each set taken once
  CloseHandle(e);

  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE s = CreateSemaphoreW(&sa, 0, 1 << 30, L"Global\\wp_rs_count");
  ASSERT_NE(nullptr, s);
  pid_t releaser = winport_test::spawn_child("victim_releases_through_restarts", {marks.dir});
  int next = 1;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(marks.wait("p" + std::to_string(next)));
    restart_server();
    next += 2;
  }
  ASSERT_TRUE(marks.wait("p" + std::to_string(next)));
  marks.put("stop");
  EXPECT_EQ(0, winport_test::wait_child(releaser));
  std::string result;
  for (const auto& f : fs::directory_iterator(marks.dir))
    if (f.path().filename().string().rfind("result-", 0) == 0) result = f.path().filename().string();
  long ok = -1, failed = -1;
  ASSERT_EQ(2, std::sscanf(result.c_str(), "result-%ld-%ld", &ok, &failed)) << result;
  EXPECT_EQ(0, failed);
  long count = 0;
  while (WaitForSingleObject(s, 0) == WAIT_OBJECT_0) ++count;
  EXPECT_EQ(ok, count);  // every release counted once
  CloseHandle(s);
}

namespace {

// As a user the block is made for: opens it, reads root's state, writes its own mark, closes.
// argv: the user, root's state, the user's mark (written at offset 64).
WINPORT_TEST_CHILD(user_reads_block) {
  const uid_t uid = static_cast<uid_t>(std::atol(argv[1]));
  if (!winport_test::become_user(uid, uid)) return 20;
  HANDLE h = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"Global\\wp_rs_block");
  if (!h) return 21;
  auto* p = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!p || std::strcmp(p, argv[2]) != 0) return 22;
  std::strcpy(p + 64, argv[3]);
  UnmapViewOfFile(p);
  CloseHandle(h);
  return 0;
}

// As a user: the block is not for it (any more).
WINPORT_TEST_CHILD(user_is_refused_block) {
  const uid_t uid = static_cast<uid_t>(std::atol(argv[1]));
  if (!winport_test::become_user(uid, uid)) return 20;
  SetLastError(0);
  if (OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\wp_rs_block")) return 21;
  return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 22;
}

HANDLE block_for(uid_t uid, DWORD size) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  winport::restrict_descriptor(&sd, uid);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  return CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, size, L"Global\\wp_rs_block");
}

// The block goes with its last handle: its name is gone, and root's next create (for `user`) makes
// it anew, of another size.
void block_is_gone(uid_t user = kVictim) {
  EXPECT_TRUE(winport_test::wait_for([] { return !fs::exists(entry("wp_rs_block")); }));
  HANDLE fresh = block_for(user, 8192);
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(0u, GetLastError());
  auto* big = static_cast<char*>(MapViewOfFile(fresh, FILE_MAP_ALL_ACCESS, 0, 0, 8192));
  EXPECT_NE(nullptr, big);
  if (big) {
    EXPECT_EQ(0, big[0]);
    UnmapViewOfFile(big);
  }
  CloseHandle(fresh);
  EXPECT_TRUE(winport_test::wait_for([] { return !fs::exists(entry("wp_rs_block")); }));
}

}  // namespace

// A mapping root shares keeps its handles, grant and size across restarts: it lives while root
// holds it, whoever opened and closed it since; root hands it on after a restart; and it goes with
// root's last handle.
TEST(SharedObjects, AMappingRootSharesOutlivesRestartsAndGoesWithItsLastHandle) {
  NEEDS_USERS();
  HANDLE h = block_for(kVictim, 4096);
  ASSERT_NE(nullptr, h);
  auto* view = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(nullptr, view);
  std::strcpy(view, "root's");
  restart_server();
  // The first program that opens it and closes it takes nothing with it.
  for (const char* mark : {"first", "second"})
    EXPECT_EQ(0, winport_test::run_child("user_reads_block", {std::to_string(kVictim), "root's", mark})) << mark;
  EXPECT_STREQ("second", view + 64);
  restart_server();
  ASSERT_TRUE(winport::give_mapping_to(h, kNext)) << GetLastError() << server_log();
  EXPECT_EQ(0, winport_test::run_child("user_reads_block", {std::to_string(kNext), "root's", "next"}));
  EXPECT_STREQ("next", view + 64);
  EXPECT_EQ(0, winport_test::run_child("user_is_refused_block", {std::to_string(kVictim)}));
  UnmapViewOfFile(view);
  CloseHandle(h);
  block_is_gone(kNext);
}

namespace {

// As a console user who holds the key block: maps it, checks root's state (argv[3]) and writes its
// own (at argv[4]); once root handed the block on (mark "handed-<user>"), it reads nothing root
// wrote afterwards, writes where nobody else reads, and may not open the block again.
WINPORT_TEST_CHILD(user_holds_block) {
  const uid_t uid = static_cast<uid_t>(std::atol(argv[1]));
  if (!winport_test::become_user(uid, uid)) return 20;
  Marks marks(argv[2]);
  const std::string me = argv[1];
  const int at = std::atoi(argv[4]);
  HANDLE h = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"Global\\wp_rs_block");
  if (!h) return 21;
  auto* p = static_cast<volatile char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!p || std::strcmp(const_cast<char*>(p), argv[3]) != 0) return 22;
  std::strcpy(const_cast<char*>(p) + at, "mine");
  marks.put("mapped-" + me);
  if (!marks.wait("handed-" + me)) return 23;
  if (std::strcmp(const_cast<char*>(p), argv[3]) != 0) return 24;  // root's later state never reaches it
  std::strcpy(const_cast<char*>(p) + at + 32, "after");
  SetLastError(0);
  if (OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\wp_rs_block") || GetLastError() != ERROR_ACCESS_DENIED)
    return 25;
  marks.put("checked-" + me);
  return marks.wait("end-" + me) ? 0 : 26;
}

}  // namespace

// The key block follows the console: handed to another user, or taken back to root, it is fresh
// memory for root and the new user, and what the old user holds stops being the block: it reads
// nothing root writes after and writes nothing anyone else reads. Also across a restart.
TEST(SharedObjects, AHandOverCutsTheOldUserOff) {
  NEEDS_USERS();
  Marks marks;
  HANDLE h = block_for(kVictim, 4096);
  ASSERT_NE(nullptr, h);
  char* view = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(nullptr, view);
  std::strcpy(view, "r1");
  const std::string first = std::to_string(kVictim), next = std::to_string(kNext);
  pid_t a = winport_test::spawn_child("user_holds_block", {first, marks.dir, "r1", "64"});
  ASSERT_TRUE(marks.wait("mapped-" + first));
  EXPECT_STREQ("mine", view + 64);
  ASSERT_TRUE(winport::give_mapping_to(h, kNext));
  EXPECT_STREQ("mine", view + 64);  // the copy, at the same address
  std::strcpy(view, "r2");
  marks.put("handed-" + first);
  ASSERT_TRUE(marks.wait("checked-" + first));
  EXPECT_STREQ("", view + 96);  // what the first user wrote since

  pid_t b = winport_test::spawn_child("user_holds_block", {next, marks.dir, "r2", "128"});
  ASSERT_TRUE(marks.wait("mapped-" + next));
  EXPECT_STREQ("mine", view + 128);
  restart_server();
  ASSERT_TRUE(winport::give_mapping_to(h, 0));  // the user logged off
  std::strcpy(view, "r3");
  marks.put("handed-" + next);
  ASSERT_TRUE(marks.wait("checked-" + next));
  EXPECT_STREQ("", view + 160);
  EXPECT_EQ(0, winport_test::run_child("user_is_refused_block", {next}));
  // Root's next handle opens the block as root left it.
  HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\wp_rs_block");
  ASSERT_NE(nullptr, again);
  auto* q = static_cast<const char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(nullptr, q);
  EXPECT_STREQ("r3", q);
  for (const std::string& who : {first, next}) marks.put("end-" + who);
  EXPECT_EQ(0, winport_test::wait_child(a));
  EXPECT_EQ(0, winport_test::wait_child(b));
  UnmapViewOfFile(q);
  CloseHandle(again);
  UnmapViewOfFile(view);
  CloseHandle(h);
}

// The log keeps what it set aside, whichever of the server's two processes writes after a
// rotation: here the serving process rotates, then the keeper writes its line about a restart.
TEST(SharedObjects, TheLogKeepsWhatItSetAside) {
  NEEDS_USERS();
  ASSERT_TRUE(winport::stop_object_server());
  const std::string log = winport::root() + "/ProgramData/winport/objd.log";
  std::string full = "set-aside line\n";
  while (full.size() <= static_cast<size_t>(winport::kLogBound)) full += std::string(99, '.') + "\n";
  winport_test::write_file(log, full);
  ::unlink((log + ".1").c_str());
  ASSERT_TRUE(winport::start_object_server());  // the serving process's first line sets it aside
  EXPECT_TRUE(winport_test::wait_for([&] { return fs::exists(log + ".1"); }));
  restart_server();
  EXPECT_TRUE(winport_test::wait_for([&] { return server_log().find("started again") != std::string::npos; }));
  EXPECT_EQ(0u, winport_test::read_file(log + ".1").find("set-aside line"));
}

// What this process keeps for a name goes with the name's last handle: opening and closing ever
// new names costs nothing that stays.
TEST(SharedObjects, NothingStaysForANameOnceItsLastHandleCloses) {
  NEEDS_USERS();
  const size_t before = winport::detail::attachment_count();
  for (int i = 0; i < 2000; ++i) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, (L"Global\\wp_rs_name_" + std::to_wstring(i)).c_str());
    ASSERT_NE(nullptr, e);
    CloseHandle(e);
  }
  EXPECT_EQ(before, winport::detail::attachment_count());
}

namespace {

// A pids cgroup the server's two processes are moved into, so that process numbers can run out
// for them alone; they go back to the root group however the test ends.
struct pids_group {
  std::string dir;
  std::vector<pid_t> moved;
  static constexpr const char* kRoot = "/sys/fs/cgroup/pids";
  pids_group() {
    // A group a killed run left (its processes ended by the test main since) goes first.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(kRoot, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("wptest_", 0) != 0) continue;
      const long pid = std::atol(name.c_str() + 7);
      if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) ::rmdir(e.path().c_str());
    }
    const std::string at = std::string(kRoot) + "/wptest_" + std::to_string(::getpid());
    if (::mkdir(at.c_str(), 0755) == 0) dir = at;
  }
  bool move(pid_t pid) {
    moved.push_back(pid);
    return write("cgroup.procs", std::to_string(pid));
  }
  bool write(const char* file, const std::string& value) const {
    const int fd = ::open((dir + "/" + file).c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    if (fd >= 0) ::close(fd);
    return ok;
  }
  ~pids_group() {
    if (dir.empty()) return;
    write("pids.max", "max");
    // Every task of the group back to the root group, the ones it made since included.
    for (int round = 0; round < 100; ++round) {
      std::string procs = winport_test::read_file(dir + "/cgroup.procs");
      if (procs.empty()) break;
      std::istringstream in(procs);
      for (std::string pid; in >> pid;) {
        const int fd = ::open((std::string(kRoot) + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
          (void)!::write(fd, pid.data(), pid.size());
          ::close(fd);
        }
      }
    }
    ::rmdir(dir.c_str());
  }
};

// As nobody: waits on root's held mutex from many threads, each without end, until one is refused;
// says with what, and waits to be killed.
WINPORT_TEST_CHILD(nobody_waits_until_refused) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_rs_threads");
  if (!m) return 21;
  std::atomic<DWORD> refusal{0};
  for (int i = 0; i < 300 && refusal == 0; ++i) {
    std::thread([m, &refusal] {
      SetLastError(0);
      if (WaitForSingleObject(m, INFINITE) == WAIT_FAILED) refusal = GetLastError();
    }).detach();
    winport_test::wait_for([&] { return refusal != 0; }, 50);
  }
  if (!winport_test::wait_for([&] { return refusal != 0; })) return 22;
  marks.put("refused-" + std::to_string(refusal.load()));
  marks.wait("never");
  return 23;
}

// As nobody: root's shared event opens, once a server runs again.
WINPORT_TEST_CHILD(nobody_opens_event) {
  if (!winport_test::become_nobody()) return 20;
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_rs_after");
  return e && WaitForSingleObject(e, 0) == WAIT_TIMEOUT ? 0 : 21;
}

}  // namespace

// No resource another user can exhaust ends the server: a wait that needs a thread the system
// cannot make is refused (error 1450) and the server goes on; a serving process that cannot be
// started is tried again by its keeper until it can be.
TEST(SharedObjects, ProcessNumbersRunningOutEndNeitherTheServerNorItsKeeper) {
  NEEDS_USERS();
  pids_group group;
  if (group.dir.empty()) GTEST_SKIP() << "needs a pids cgroup";
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE m = CreateMutexW(&sa, TRUE, L"Global\\wp_rs_threads");  // held here, in place
  HANDLE e = CreateEventW(&sa, FALSE, FALSE, L"Global\\wp_rs_after");
  ASSERT_TRUE(m && e);
  restart_server();  // a serving process with no idle thread yet
  const pid_t server = server_pid(), keeper = keeper_pid();
  ASSERT_GT(keeper, 0);
  ASSERT_TRUE(group.move(keeper));
  ASSERT_TRUE(group.move(server));
  // Not one more task for them.
  ASSERT_TRUE(group.write("pids.max", winport_test::read_file(group.dir + "/pids.current")));
  Marks marks;
  pid_t waiter = winport_test::spawn_child("nobody_waits_until_refused", {marks.dir});
  const std::string refused = "refused-" + std::to_string(ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_TRUE(marks.wait(refused));
  EXPECT_NE(std::string::npos, server_log().find("no thread can be made"));
  EXPECT_TRUE(alive(server));
  EXPECT_EQ(server, server_pid());
  ::kill(waiter, SIGKILL);
  winport_test::wait_child(waiter);
  // The serving process ends while no process can be made: its keeper stays and tries again.
  ASSERT_TRUE(group.write("pids.max", "1"));
  ASSERT_EQ(0, ::kill(server, SIGKILL));
  EXPECT_TRUE(winport_test::wait_for(
      [&] { return server_log().find("cannot be started") != std::string::npos; }, 20000));
  EXPECT_TRUE(alive(keeper));
  ASSERT_TRUE(group.write("pids.max", "max"));
  EXPECT_TRUE(winport_test::wait_for([&] {
    const pid_t now = server_pid();
    return now > 0 && now != server && alive(now);
  }, 20000));
  EXPECT_EQ(keeper, keeper_pid());
  ASSERT_TRUE(winport::start_object_server());
  EXPECT_EQ(0, winport_test::run_child("nobody_opens_event"));
  ReleaseMutex(m);
  CloseHandle(m);
  CloseHandle(e);
}

namespace {

// The serving process that this starts ends at once (SIGKILL, as a crash would) just before it
// answers the first `call` ("open", "wait" with its signal taken, "close") of user `uid`: a plan
// only root can put in the runtime folder, which that process takes. Returns that process.
pid_t plan_end(const std::string& call, uid_t uid) {
  EXPECT_TRUE(winport_test::write_new_file(winport::runtime_dir() + "/objd.end-at", call + " " + std::to_string(uid)));
  restart_server();
  return server_pid();
}

// The serving process `planned` ended as planned, and the next one answers.
void ended_as_planned(pid_t planned) {
  EXPECT_TRUE(winport_test::wait_for([&] { return !alive(planned); })) << "the plan was not carried out";
  EXPECT_TRUE(winport::start_object_server());
}

// 40 + the last error (60 at most), for a child's exit code.
int error_code() { return 40 + static_cast<int>(std::min<DWORD>(GetLastError(), 60)); }

// As nobody: holds a shared lock on the log's folder and on the log itself, as any user may, until
// told; once the log was set aside, the rotation's own lock is closed to it.
WINPORT_TEST_CHILD(nobody_locks_the_log) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  const std::string dir = winport::root() + "/ProgramData/winport";
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int log = ::open((dir + "/objd.log").c_str(), O_RDONLY | O_CLOEXEC);
  if (folder < 0 || log < 0) return 21;
  if (::flock(folder, LOCK_SH | LOCK_NB) != 0 || ::flock(log, LOCK_SH | LOCK_NB) != 0) return 22;
  marks.put("held");
  if (!marks.wait("rotated")) return 23;
  const int rotation = ::open((dir + "/.objd.log.lk").c_str(), O_RDONLY | O_CLOEXEC);
  const bool closed = rotation < 0 && errno == EACCES;
  if (!marks.wait("end")) return 24;
  return closed ? 0 : 25;
}

// As nobody: more connections than the server takes of one user; returns once one was refused (a
// line in the server's log).
WINPORT_TEST_CHILD(nobody_is_refused_a_connection) {
  if (!winport_test::become_nobody()) return 20;
  std::vector<pollfd> held;
  for (int i = 0; i < 140; ++i) {
    const int s = raw_connection();
    if (s < 0) return 21;
    held.push_back(pollfd{s, POLLIN, 0});
  }
  // An accepted connection says nothing; a refused one is told so.
  if (::poll(held.data(), held.size(), 10000) < 1) return 22;
  for (const pollfd& p : held) {
    wire::objd_answer a{};
    if ((p.revents & POLLIN) && ::recv(p.fd, &a, sizeof a, 0) == static_cast<ssize_t>(sizeof a))
      return (a.flags & wire::kObjdRefused) ? 0 : 23;
  }
  return 24;
}

// As nobody: root's shared event is answered, set and taken.
WINPORT_TEST_CHILD(nobody_is_answered) {
  if (!winport_test::become_nobody()) return 20;
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_lk_event");
  if (!e) return error_code();
  return SetEvent(e) && WaitForSingleObject(e, 0) == WAIT_OBJECT_0 ? 0 : 21;
}

}  // namespace

// No lock another user can hold stops root's server: with nobody holding shared locks on the log's
// folder and on the log while the log outgrows its bound, the serving loop logs and answers, the
// keeper logs and starts a killed serving process again, and a shutdown ends the server.
TEST(SharedObjects, NoLockAnotherUserHoldsStopsTheServer) {
  NEEDS_USERS();
  Marks marks;
  HANDLE e = shared_event(L"Global\\wp_lk_event");
  ASSERT_NE(nullptr, e);
  const std::string log = winport::root() + "/ProgramData/winport/objd.log";
  std::string full = "set-aside line\n";
  while (full.size() <= static_cast<size_t>(winport::kLogBound)) full += std::string(99, '.') + "\n";
  restart_server();  // no refusal of nobody's logged yet by this serving process
  // As on a machine root of its own: every user may pass through it (a test's root is root's alone).
  struct passable {
    mode_t was = stat_of(winport::root()).st_mode & 07777;
    passable() { ::chmod(winport::root().c_str(), was | 0711); }
    ~passable() { ::chmod(winport::root().c_str(), was); }
  } open_root;
  pid_t locker = winport_test::spawn_child("nobody_locks_the_log", {marks.dir});
  ASSERT_TRUE(marks.wait("held"));
  // The serving thread's refusal line sets the log aside.
  winport_test::write_file(log, full);
  EXPECT_EQ(0, winport_test::run_child("nobody_is_refused_a_connection"));
  EXPECT_EQ(0, winport_test::run_child("nobody_is_answered", {}, {"WINPORT_OBJD_ANSWER_MS=5000"}));
  EXPECT_TRUE(winport_test::wait_for([&] { return server_log().find("refused a connection") != std::string::npos; }));
  EXPECT_EQ(0u, winport_test::read_file(log + ".1").find("set-aside line"));
  marks.put("rotated");
  // The keeper's line about a restart sets it aside again.
  winport_test::write_file(log, full);
  restart_server();
  EXPECT_TRUE(winport_test::wait_for([&] { return server_log().find("started again") != std::string::npos; }));
  EXPECT_EQ(0u, winport_test::read_file(log + ".1").find("set-aside line"));
  EXPECT_EQ(0, winport_test::run_child("nobody_is_answered", {}, {"WINPORT_OBJD_ANSWER_MS=5000"}));
  const pid_t keeper = keeper_pid();
  EXPECT_TRUE(winport::stop_object_server()) << GetLastError();
  EXPECT_FALSE(alive(keeper));
  marks.put("end");
  EXPECT_EQ(0, winport_test::wait_child(locker));
  ASSERT_TRUE(winport::start_object_server());
  CloseHandle(e);
}

namespace {

// As the victim, a process whose first call to the server (argv[1]: "open" root's event, or
// "create" a shared mutex) is under way when the serving process ends: it is answered by the next.
WINPORT_TEST_CHILD(victim_first_call) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  if (std::strcmp(argv[1], "open") == 0) {
    HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_fc_event");
    if (!e) return error_code();
    return SetEvent(e) ? 0 : 21;
  }
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  SetLastError(1);
  HANDLE m = CreateMutexW(&sa, FALSE, L"Global\\wp_fc_mutex");
  if (!m) return error_code();
  if (GetLastError() != ERROR_SUCCESS) return 22;  // made by this call
  return WaitForSingleObject(m, 0) == WAIT_OBJECT_0 && ReleaseMutex(m) ? 0 : 23;
}

}  // namespace

// A program's first call rides out a restart as a later one does.
TEST(SharedObjects, AProgramsFirstCallRidesOutARestart) {
  NEEDS_USERS();
  HANDLE e = shared_event(L"Global\\wp_fc_event");
  ASSERT_NE(nullptr, e);
  for (const char* call : {"open", "create"}) {
    SCOPED_TRACE(call);
    const pid_t planned = plan_end("open", kVictim);
    EXPECT_EQ(0, winport_test::run_child("victim_first_call", {call}));
    ended_as_planned(planned);
  }
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(e, 0));
  CloseHandle(e);
}

namespace {

// As the victim: waits at most 8 s on root's event or semaphore (argv[2]), after saying so; the
// wait takes its one signal, whenever the serving process ends.
WINPORT_TEST_CHILD(victim_takes_the_signal) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  Marks marks(argv[1]);
  const bool event = std::strcmp(argv[2], "event") == 0;
  HANDLE h = event ? OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_tk_event")
                   : OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\wp_tk_sem");
  if (!h) return error_code();
  marks.put("waiting");
  const DWORD r = WaitForSingleObject(h, 8000);
  return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 21 : error_code();
}

}  // namespace

// A wait that took the one signal of an auto-reset event or a semaphore keeps it when the serving
// process ends before its answer: the retry is answered from the record of the take, and the
// object is left empty, not short of a signal.
TEST(SharedObjects, AWaitsTakenSignalOutlivesARestart) {
  NEEDS_USERS();
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE e = CreateEventW(&sa, FALSE, FALSE, L"Global\\wp_tk_event");
  HANDLE s = CreateSemaphoreW(&sa, 0, 10, L"Global\\wp_tk_sem");
  ASSERT_TRUE(e && s);
  auto signal = [&](HANDLE h) { return h == e ? SetEvent(e) : ReleaseSemaphore(s, 1, nullptr); };
  for (const char* kind : {"event", "semaphore"}) {
    const HANDLE h = std::strcmp(kind, "event") == 0 ? e : s;
    for (const bool before : {true, false}) {
      SCOPED_TRACE(std::string(kind) + (before ? ", signalled before the wait" : ", signalled while it waits"));
      Marks marks;
      const pid_t planned = plan_end("wait", kVictim);
      if (before) {
        ASSERT_TRUE(signal(h));
      }
      pid_t victim = winport_test::spawn_child("victim_takes_the_signal", {marks.dir, kind});
      if (!before) {
        ASSERT_TRUE(marks.wait("waiting"));
        // Its request is out: the caller waits for the answer.
        ASSERT_TRUE(winport_test::wait_for_blocked(victim, {SYS_poll, SYS_ppoll}));
        ASSERT_TRUE(signal(h));
      }
      EXPECT_EQ(0, winport_test::wait_child(victim));
      ended_as_planned(planned);
      EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(h, 0));  // taken once
    }
  }
  LONG before = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &before));
  EXPECT_EQ(0, before);
  CloseHandle(e);
  CloseHandle(s);
}

namespace {

// As the victim: opens the block root made for it (the open under way when the serving process
// ends, when so planned), reads root's state, closes it, and stays until told.
WINPORT_TEST_CHILD(victim_opens_block_once) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  Marks marks(argv[1]);
  HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\wp_rs_block");
  if (!h) return error_code();
  auto* p = static_cast<const char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
  if (!p || std::strcmp(p, "root's") != 0) return 21;
  UnmapViewOfFile(p);
  CloseHandle(h);
  marks.put("closed");
  return marks.wait("end") ? 0 : 22;
}

}  // namespace

// An open of a mapping the server holds, whose answer the serving process never sent, is one
// handle, made as that open made it: root's create says it made the block, and the block goes with
// the last handle, also while the process whose open was sent again still runs.
TEST(SharedObjects, AnOpenWhoseAnswerWasLostIsOneHandle) {
  NEEDS_USERS();
  {
    SCOPED_TRACE("root's create");
    const pid_t planned = plan_end("open", 0);
    SetLastError(1);
    HANDLE h = block_for(kVictim, 4096);
    ASSERT_NE(nullptr, h) << GetLastError();
    EXPECT_EQ(0u, GetLastError());  // made by this call
    ended_as_planned(planned);
    CloseHandle(h);
    block_is_gone();
  }
  {
    SCOPED_TRACE("the user's open");
    Marks marks;
    HANDLE h = block_for(kVictim, 4096);
    ASSERT_NE(nullptr, h);
    auto* view = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(nullptr, view);
    std::strcpy(view, "root's");
    const pid_t planned = plan_end("open", kVictim);
    pid_t victim = winport_test::spawn_child("victim_opens_block_once", {marks.dir});
    ASSERT_TRUE(marks.wait("closed"));
    ended_as_planned(planned);
    ASSERT_TRUE(winport::give_mapping_to(h, kVictim));  // root's handle found again on this server
    UnmapViewOfFile(view);
    CloseHandle(h);
    block_is_gone();
    marks.put("end");
    EXPECT_EQ(0, winport_test::wait_child(victim));
  }
}

namespace {

// As the victim: two handles of the block root made for it; after the restart (mark "restarted")
// it closes the first with no other call since, and the second when told.
WINPORT_TEST_CHILD(victim_closes_after_a_restart) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  Marks marks(argv[1]);
  HANDLE first = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\wp_rs_block");
  HANDLE second = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\wp_rs_block");
  if (!first || !second) return error_code();
  auto* p = static_cast<const char*>(MapViewOfFile(first, FILE_MAP_READ, 0, 0, 0));
  if (!p) return 21;
  marks.put("open");
  if (!marks.wait("restarted")) return 22;
  UnmapViewOfFile(p);
  CloseHandle(first);
  marks.put("closed-first");
  if (!marks.wait("close-second")) return 23;
  CloseHandle(second);
  marks.put("closed-second");
  return marks.wait("end") ? 0 : 24;
}

}  // namespace

// A mapping handle closed after a restart, with no other call on it since, reaches the next
// server, as does a close under way when the serving process ends (done once): the block goes with
// its last handle, and not before.
TEST(SharedObjects, ACloseAfterARestartReachesTheNextServer) {
  NEEDS_USERS();
  {
    SCOPED_TRACE("root's close");
    HANDLE h = block_for(kVictim, 4096);
    ASSERT_NE(nullptr, h);
    auto* view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(nullptr, view);
    restart_server();
    UnmapViewOfFile(view);
    CloseHandle(h);
    block_is_gone();
  }
  for (const bool under_way : {false, true}) {
    SCOPED_TRACE(under_way ? "the user's close under way" : "the user's close after a restart");
    Marks marks;
    HANDLE h = block_for(kVictim, 4096);
    ASSERT_NE(nullptr, h);
    pid_t victim = winport_test::spawn_child("victim_closes_after_a_restart", {marks.dir});
    ASSERT_TRUE(marks.wait("open"));
    pid_t planned = 0;
    if (under_way) {
      planned = plan_end("close", kVictim);
    } else {
      restart_server();
    }
    ASSERT_TRUE(winport::give_mapping_to(h, kVictim));  // root's handle found again on this server
    marks.put("restarted");
    ASSERT_TRUE(marks.wait("closed-first"));
    if (under_way) ended_as_planned(planned);
    CloseHandle(h);
    EXPECT_TRUE(fs::exists(entry("wp_rs_block")));  // the user's second handle holds it
    marks.put("close-second");
    ASSERT_TRUE(marks.wait("closed-second"));
    block_is_gone();
    marks.put("end");
    EXPECT_EQ(0, winport_test::wait_child(victim));
  }
}

namespace {

// As nobody: argv[3] threads wait at most argv[4] ms on root's event or semaphore (argv[2]); marks
// how many took a signal.
WINPORT_TEST_CHILD(nobody_waits_at_once) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  const bool event = std::strcmp(argv[2], "event") == 0;
  const int threads = std::atoi(argv[3]);
  const DWORD ms = static_cast<DWORD>(std::atol(argv[4]));
  HANDLE h = event ? OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_many_event")
                   : OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\wp_many_sem");
  if (!h) return error_code();
  std::atomic<int> took{0};
  std::vector<std::thread> waits;
  for (int i = 0; i < threads; ++i)
    waits.emplace_back([&] {
      if (WaitForSingleObject(h, ms) == WAIT_OBJECT_0) ++took;
    });
  for (auto& t : waits) t.join();
  marks.put("took-" + std::to_string(took.load()));
  return 0;
}

// The threads of `pid` asleep on a futex in its mapping of the object file named `file`.
int asleep_on(pid_t pid, const std::string& file) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::istringstream maps(winport_test::read_file(proc + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    if (line.size() <= file.size() + 1 || line.compare(line.size() - file.size() - 1, std::string::npos, "/" + file))
      continue;
    uint64_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &lo, &hi) == 2) ranges.emplace_back(lo, hi);
  }
  int n = 0;
  for (pid_t tid : winport_test::threads_of(pid)) {
    long call = -1;
    uint64_t at = 0;
    const std::string text = winport_test::read_file(proc + "/task/" + std::to_string(tid) + "/syscall");
    if (std::sscanf(text.c_str(), "%ld %" SCNx64, &call, &at) != 2 || call != SYS_futex) continue;
    for (const auto& [lo, hi] : ranges)
      if (at >= lo && at < hi) ++n;
  }
  return n;
}

// Waits until every thread of `pid` sleeps, and none ran between two looks: what woke them is done.
bool wait_until_still(pid_t pid) {
  std::map<pid_t, std::string> last;
  return winport_test::wait_for([&] {
    std::map<pid_t, std::string> now;
    for (pid_t tid : winport_test::threads_of(pid)) {
      const std::string status =
          winport_test::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
      const size_t state = status.find("State:\t");
      const size_t switches = status.find("voluntary_ctxt_switches:");
      if (state == std::string::npos || status[state + 7] != 'S' || switches == std::string::npos) {
        last.clear();
        return false;
      }
      now[tid] = status.substr(switches);
    }
    const bool same = now == last;
    last = std::move(now);
    return same;
  });
}

// As root: makes the mapping wp_many_held for the victim through the server, and closes it.
WINPORT_TEST_CHILD(root_makes_held_mapping) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  winport::restrict_descriptor(&sd, kVictim);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, L"Global\\wp_many_held");
  if (!h) return error_code();
  CloseHandle(h);
  return 0;
}

// Root's object server stopped in the middle of a call with its lock held, as a hand-over of a
// large mapping holds it for a moment: root holds the guard of a mapping's name, and the server
// waits for it to make that mapping. let_go() lets it on.
// The call is a child's whose answer bound outlasts any hold: a test may hold the server through
// the records' 10 s and a restart, which the callers' usual bound of 10 s, counted from the hold's
// start, would not cover on a busy machine.
class server_held {
 public:
  server_held() {
    guard_ = ::open((entry("wp_many_held") + ".lk").c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (guard_ < 0 || ::flock(guard_, LOCK_EX) != 0) return;
    maker_ = winport_test::spawn_child("root_makes_held_mapping", {}, {"WINPORT_OBJD_ANSWER_MS=600000"});
  }
  ~server_held() { let_go(); }
  bool held() const { return maker_ > 0 && winport_test::wait_for_blocked(server_pid(), {SYS_flock}, 30000); }
  // 0 when the mapping was made once the server went on; else the maker's exit code (-1: it did
  // not end).
  int let_go() {
    if (guard_ >= 0) ::close(guard_);
    guard_ = -1;
    if (maker_ <= 0) return -1;
    const int code = winport_test::wait_child(maker_, 60000);
    maker_ = -1;
    return code;
  }

 private:
  int guard_ = -1;
  pid_t maker_ = -1;
};

}  // namespace

// Signals taken by many waits at once, each recorded until its answer is out, are none of them
// lost: more waits than an object has records are brought between their take and their answer,
// and then the serving process ends (the waits are sent again) or their callers give up (what they
// took goes back). What was released or set is what the waits took plus what is left.
TEST(SharedObjects, ManyWaitsAtOnceLoseNoSignal) {
  NEEDS_USERS();
  constexpr int kWaits = 28;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE e = CreateEventW(&sa, FALSE, FALSE, L"Global\\wp_many_event");
  HANDLE s = CreateSemaphoreW(&sa, 0, 1000, L"Global\\wp_many_sem");
  ASSERT_TRUE(e && s);
  struct {
    const char* kind;
    bool restart;  // else the callers give up
  } cases[] = {{"semaphore", true}, {"semaphore", false}, {"event", true}, {"event", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.restart ? ", the server ends" : ", the callers give up"));
    const bool event = std::strcmp(c.kind, "event") == 0;
    const HANDLE h = event ? e : s;
    Marks marks;
    const pid_t planned = c.restart ? plan_end("wait", winport_test::nobody_uid()) : 0;
    const pid_t server = server_pid();
    // Callers that give up do so 3 s after their waits' end, while the server is held.
    const pid_t victim = winport_test::spawn_child(
        "nobody_waits_at_once", {marks.dir, c.kind, std::to_string(kWaits), c.restart ? "20000" : "4000"},
        c.restart ? std::vector<std::string>{} : std::vector<std::string>{"WINPORT_OBJD_ANSWER_MS=3000"});
    const std::string file = event ? "wp_many_event" : "wp_many_sem";
    ASSERT_TRUE(winport_test::wait_for([&] { return asleep_on(server, file) == kWaits; }));
    // Root's own waits on the event queue behind them: what goes back from an event reaches them.
    std::atomic<int> own{0};
    std::vector<std::thread> own_waits;
    if (event && !c.restart) {
      for (int i = 0; i < kWaits; ++i)
        own_waits.emplace_back([&] {
          if (WaitForSingleObject(e, 20000) == WAIT_OBJECT_0) ++own;
        });
      ASSERT_TRUE(winport_test::wait_for([&] { return asleep_on(::getpid(), file) == kWaits; }));
    }
    {
      server_held hold;
      ASSERT_TRUE(hold.held());
      if (event) {
        for (int i = 0; i < kWaits; ++i) ASSERT_TRUE(SetEvent(e));
      } else {
        ASSERT_TRUE(ReleaseSemaphore(s, kWaits, nullptr));
      }
      ASSERT_TRUE(wait_until_still(server));
      if (!c.restart) {
        EXPECT_EQ(0, winport_test::wait_child(victim));
      }
      EXPECT_EQ(0, hold.let_go());
    }
    if (c.restart) {
      EXPECT_EQ(0, winport_test::wait_child(victim, 60000));
      ended_as_planned(planned);
    }
    for (auto& t : own_waits) t.join();
    ASSERT_TRUE(wait_until_still(server_pid()));
    int left = own;
    while (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) ++left;
    int took = -1;
    for (const auto& f : fs::directory_iterator(marks.dir))
      std::sscanf(f.path().filename().c_str(), "took-%d", &took);
    EXPECT_EQ(kWaits, took + left) << took << " taken by the waits, " << left << " left";
  }
  CloseHandle(e);
  CloseHandle(s);
}

// A wait that one of root's sets or releases reached ends signalled, however long the server takes
// to record its take and answer: nobody's waits outnumber its share of the object's records, and
// the server's lock is held past their end. None is turned into a time-out, nothing is left over.
TEST(SharedObjects, AWaitASetReachedEndsSignalledWhateverTheServersDelay) {
  NEEDS_USERS();
  // The sets come before the waits' end however slow the machine is in between.
  constexpr int kWaitMs = 15000;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE e = CreateEventW(&sa, FALSE, FALSE, L"Global\\wp_many_event");
  HANDLE s = CreateSemaphoreW(&sa, 0, 1000, L"Global\\wp_many_sem");
  ASSERT_TRUE(e && s);
  struct {
    const char* kind;
    int waits;
  } cases[] = {{"event", 24}, {"event", 6}, {"semaphore", 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.waits) + " waits on the " + c.kind);
    const bool event = std::strcmp(c.kind, "event") == 0;
    const HANDLE h = event ? e : s;
    const std::string file = event ? "wp_many_event" : "wp_many_sem";
    Marks marks;
    const pid_t server = server_pid();
    const auto first_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    const pid_t victim = winport_test::spawn_child(
        "nobody_waits_at_once", {marks.dir, c.kind, std::to_string(c.waits), std::to_string(kWaitMs)});
    ASSERT_TRUE(winport_test::wait_for([&] { return asleep_on(server, file) == c.waits; }));
    const auto last_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    {
      server_held hold;
      ASSERT_TRUE(hold.held());
      for (int i = 0; i < c.waits; ++i) ASSERT_TRUE(event ? SetEvent(e) : ReleaseSemaphore(s, 1, nullptr));
      ASSERT_LT(std::chrono::steady_clock::now(), first_end) << "set after the waits' end";
      // Held past every wait's end, and until what that end woke is done.
      ASSERT_TRUE(winport_test::wait_for([&] { return std::chrono::steady_clock::now() >= last_end; }, 2 * kWaitMs));
      ASSERT_TRUE(wait_until_still(server));
      EXPECT_EQ(0, hold.let_go());
    }
    EXPECT_EQ(0, winport_test::wait_child(victim));
    int took = -1, left = 0;
    for (const auto& f : fs::directory_iterator(marks.dir))
      std::sscanf(f.path().filename().c_str(), "took-%d", &took);
    while (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) ++left;
    EXPECT_EQ(c.waits, took);
    EXPECT_EQ(0, left);
  }
  CloseHandle(e);
  CloseHandle(s);
}

namespace {

// As nobody: releases root's semaphore until it finds argv[2] more than its own releases there
// (30 s at most); marks what it found last, and how many it released.
WINPORT_TEST_CHILD(nobody_releases_until) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  const long expected = std::atol(argv[2]);
  HANDLE s = OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\wp_many_sem");
  if (!s) return error_code();
  long released = 0, found = -1;
  winport_test::wait_for([&] {
    LONG before = -1;
    if (!ReleaseSemaphore(s, 1, &before)) return false;
    found = before - released++;
    return found == expected;
  }, 30000);
  marks.put("found-" + std::to_string(found) + "-" + std::to_string(released));
  return 0;
}

// Leaves with root's semaphore wp_many_sem (`s`, 0 signals) the records of `waits` waits of
// nobody's, made as its serving process took their signals: that process and the waits' caller
// (whose waits last `wait_ms`, each given up 3 s after its end) are killed before the answers go
// out. The next serving process runs on.
void leave_takes_of_dead_callers(HANDLE s, const Marks& marks, int waits, const std::string& wait_ms) {
  const pid_t server = server_pid();
  const pid_t victim = winport_test::spawn_child(
      "nobody_waits_at_once", {marks.dir, "semaphore", std::to_string(waits), wait_ms}, {"WINPORT_OBJD_ANSWER_MS=3000"});
  ASSERT_TRUE(winport_test::wait_for([&] { return asleep_on(server, "wp_many_sem") == waits; }));
  server_held hold;
  ASSERT_TRUE(hold.held());
  ASSERT_TRUE(ReleaseSemaphore(s, waits, nullptr));
  ASSERT_TRUE(wait_until_still(server));
  ::kill(victim, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(victim));
  ASSERT_EQ(0, ::kill(server, SIGKILL));
  EXPECT_EQ(0, hold.let_go());  // made by the next serving process
}

}  // namespace

// What a serving process that ended recorded for callers that died goes once those callers' time
// has passed: their records stall the object no longer, and what their waits took goes back.
TEST(SharedObjects, RecordsLeftForCallersThatDiedGoAndGiveBack) {
  NEEDS_USERS();
  constexpr int kWaits = 28;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE s = CreateSemaphoreW(&sa, 0, 1000, L"Global\\wp_many_sem");
  ASSERT_NE(nullptr, s);
  Marks marks;
  leave_takes_of_dead_callers(s, marks, kWaits, "3000");
  if (HasFatalFailure()) return;
  // nobody's calls find those records: once the dead callers' time has passed, what they took is
  // back.
  EXPECT_EQ(0, winport_test::run_child("nobody_releases_until", {marks.dir, std::to_string(kWaits)}));
  long found = -1, released = 0;
  for (const auto& f : fs::directory_iterator(marks.dir))
    std::sscanf(f.path().filename().c_str(), "found-%ld-%ld", &found, &released);
  EXPECT_EQ(kWaits, found);
  long left = 0;
  while (WaitForSingleObject(s, 0) == WAIT_OBJECT_0) ++left;
  EXPECT_EQ(kWaits + released, left);
  CloseHandle(s);
}

namespace {

// As nobody: takes its whole bound of waits in progress with waits on root's event wp_many_event,
// then releases root's semaphore wp_many_sem once; marks what the release said
// ("released-<result>-<error>") and waits to be killed.
WINPORT_TEST_CHILD(nobody_releases_at_its_bound) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_many_event");
  HANDLE s = OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\wp_many_sem");
  if (!e || !s) return error_code();
  if (!take_every_wait(e)) return 21;
  SetLastError(0);
  const BOOL released = ReleaseSemaphore(s, 1, nullptr);
  marks.put("released-" + std::to_string(released) + "-" + std::to_string(GetLastError()));
  marks.wait("never");
  return 22;
}

}  // namespace

// A release that finds no record free goes to a worker; one refused that worker at its user's bound
// says it failed, and is not done.
TEST(SharedObjects, AReleaseRefusedAtItsUsersBoundSaysSo) {
  NEEDS_USERS();
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE s = CreateSemaphoreW(&sa, 0, 1000, L"Global\\wp_many_sem");
  HANDLE e = CreateEventW(&sa, FALSE, FALSE, L"Global\\wp_many_event");
  ASSERT_TRUE(s && e);
  Marks marks;
  // Records of nobody's that no one answers: its share of them is full for the next serving
  // process's first 10 s.
  leave_takes_of_dead_callers(s, marks, 28, "60000");
  if (HasFatalFailure()) return;
  long left = 0;
  while (WaitForSingleObject(s, 0) == WAIT_OBJECT_0) ++left;
  const pid_t child = winport_test::spawn_child("nobody_releases_at_its_bound", {marks.dir});
  std::string said;
  EXPECT_TRUE(winport_test::wait_for([&] {
    for (const auto& f : fs::directory_iterator(marks.dir))
      if (f.path().filename().string().rfind("released-", 0) == 0) said = f.path().filename().string();
    return !said.empty();
  }, 30000));
  ::kill(child, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(child));
  EXPECT_EQ("released-0-" + std::to_string(ERROR_NO_SYSTEM_RESOURCES), said);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(s, 0)) << "released after " << left;
  CloseHandle(e);
  CloseHandle(s);
}

namespace {

// As nobody: argv[2] threads release root's semaphore wp_many_sem once each; then it waits to be
// killed.
WINPORT_TEST_CHILD(nobody_releases_at_once) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  HANDLE s = OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\wp_many_sem");
  if (!s) return error_code();
  for (int i = 0; i < std::atoi(argv[2]); ++i) std::thread([s] { ReleaseSemaphore(s, 1, nullptr); }).detach();
  marks.wait("never");
  return 21;
}

// As the victim: releases root's semaphore wp_many_sem once.
WINPORT_TEST_CHILD(victim_releases) {
  if (!winport_test::become_user(kVictim, kVictim)) return 20;
  HANDLE s = OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\wp_many_sem");
  return s && ReleaseSemaphore(s, 1, nullptr) ? 0 : error_code();
}

}  // namespace

// The records a serving process that ended left go within the callers' answer bound (10 s) of the
// next one's start, whatever time their callers named: nobody's releases under way at a restart,
// given an hour, keep its share of the records from another user for no longer.
TEST(SharedObjects, RecordsLeftGoWithinTheAnswerBoundOfTheNextStart) {
  NEEDS_USERS();
  constexpr int kReleases = 6;  // the share of the users other than root and the console's
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE s = CreateSemaphoreW(&sa, 0, 1000, L"Global\\wp_many_sem");
  ASSERT_NE(nullptr, s);
  Marks marks;
  // nobody's share is full for the next serving process's first 10 s: its releases wait on workers.
  leave_takes_of_dead_callers(s, marks, 28, "60000");
  if (HasFatalFailure()) return;
  const pid_t server = server_pid();
  const pid_t releaser = winport_test::spawn_child("nobody_releases_at_once", {marks.dir, std::to_string(kReleases)},
                                                   {"WINPORT_OBJD_ANSWER_MS=3600000"});
  ASSERT_TRUE(winport_test::wait_for([&] { return asleep_on(server, "wp_many_sem") == kReleases; }));
  {
    // Once those records go, the releases are done and recorded, and their answers wait for the
    // server's lock; the server and their caller end there.
    server_held hold;
    ASSERT_TRUE(hold.held());
    ASSERT_TRUE(winport_test::wait_for([&] { return asleep_on(server, "wp_many_sem") == 0; }, 30000));
    ASSERT_TRUE(wait_until_still(server));
    ::kill(releaser, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(releaser));
    ASSERT_EQ(0, ::kill(server, SIGKILL));
    EXPECT_EQ(0, hold.let_go());  // made by the next serving process
  }
  // The victim's release, given 30 s, waits for a record of the share at most 10 s.
  EXPECT_EQ(0, winport_test::run_child("victim_releases", {}, {"WINPORT_OBJD_ANSWER_MS=30000"}, 60000));
  CloseHandle(s);
}
