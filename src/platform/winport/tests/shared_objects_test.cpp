// Machine-wide objects other users may open: root's object server holds them. Another user reaches
// them only through their operations, never their files, locks or names; what that user holds or
// makes first never splits, blocks or replaces root's object.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "winport/fs.h"
#include "winport/mapping.h"
#include "winport/object_access.h"
#include "winport/object_server.h"
#include "winport/sync.h"
#include "winport/testing.h"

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
  bool wait(const std::string& mark) const {
    return winport_test::wait_for([&] { return fs::exists(dir + "/" + mark); }, 30000);
  }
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
  end.set_value();
  for (auto& t : idle) t.join();
  if (refusal != ERROR_TOO_MANY_OPEN_FILES) return 28;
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
  std::string log = winport_test::read_file(winport::root() + "/ProgramData/winport/objd.log");
  EXPECT_NE(std::string::npos, log.find("refused a handle to user " + std::to_string(winport_test::nobody_uid())))
      << log;
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m, 0));
  ReleaseMutex(m);
  CloseHandle(m);
}

namespace {

// As nobody, with a short answer bound: a set the stopped server cannot answer fails; once the
// server runs again every call gets its own answer.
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
  pid_t child = winport_test::spawn_child("nobody_outlives_an_answer", {marks.dir}, {"WINPORT_OBJD_ANSWER_MS=300"});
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

// As nobody: makes a private event and a mutex under names root will use as an event, first.
WINPORT_TEST_CHILD(nobody_makes_names_first) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, L"Global\\wp_srv_first_private");
  if (!e || GetLastError() != 0) return 21;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE m = CreateMutexW(&sa, TRUE, L"Global\\wp_srv_first_kind");
  if (!m || GetLastError() != 0) return 22;
  marks.put("ready");
  if (!marks.wait("done")) return 23;
  // Its own objects still work for it, under no name.
  return SetEvent(e) && WaitForSingleObject(e, 0) == WAIT_OBJECT_0 && ReleaseMutex(m) ? 0 : 24;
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
  marks.put("done");
  EXPECT_EQ(0, winport_test::wait_child(nobody));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(priv, 0));  // nobody's set was on its own
  for (HANDLE h : {m, priv, kind}) CloseHandle(h);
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
