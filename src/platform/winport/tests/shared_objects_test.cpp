// Machine-wide objects that every user may open (a NULL DACL): another user reaches them only
// through their own operations, never their files or locks, and root never takes over a name
// another user made first.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "winport/fs.h"
#include "winport/mapping.h"
#include "winport/sync.h"
#include "winport/testing.h"

namespace fs = std::filesystem;

namespace {

bool have_users() { return ::geteuid() == 0 && winport_test::nobody_uid() != static_cast<uid_t>(-1); }

#define NEEDS_USERS() \
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account"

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

// A folder both users may write, for the marks the two sides leave each other.
struct Marks {
  std::string dir;
  bool mine = true;
  Marks() {
    char tmpl[] = "/tmp/wpmarks-XXXXXX";
    dir = ::mkdtemp(tmpl) ? tmpl : "";
    ::chmod(dir.c_str(), 0777);
  }
  explicit Marks(const char* theirs) : dir(theirs), mine(false) {}
  ~Marks() {
    std::error_code ec;
    if (mine) fs::remove_all(dir, ec);
  }
  void put(const std::string& mark) const { winport_test::write_file(dir + "/" + mark, "x"); }
  bool wait(const std::string& mark) const {
    return winport_test::wait_for([&] { return fs::exists(dir + "/" + mark); }, 30000);
  }
};

// What another user manages to do to the files of the object at `path`: each success is a fault.
int file_faults(const std::string& path) {
  int faults = 0;
  for (const std::string& p : {path, path + ".d", path + ".lk"}) {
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

// As nobody: the files of root's objects are closed to it; the objects' own operations work.
WINPORT_TEST_CHILD(nobody_uses_gates) {
  if (!winport_test::become_nobody()) return 20;
  for (const char* n : {"wp_gate_event", "wp_gate_mutex", "wp_gate_sem", "wp_gate_map"})
    if (file_faults(entry(n)) != 0) return 21;
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_gate_event");
  if (!e) return 30;
  if (WaitForSingleObject(e, 0) != WAIT_TIMEOUT || !SetEvent(e) || WaitForSingleObject(e, 0) != WAIT_OBJECT_0 ||
      !ResetEvent(e) || WaitForSingleObject(e, 0) != WAIT_TIMEOUT)
    return 31;
  HANDLE s = OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\wp_gate_sem");
  LONG before = -1;
  if (!s || !ReleaseSemaphore(s, 1, &before) || before != 0) return 40;
  SetLastError(0);
  if (ReleaseSemaphore(s, 5, nullptr) || GetLastError() != ERROR_TOO_MANY_POSTS) return 41;
  if (WaitForSingleObject(s, 0) != WAIT_OBJECT_0 || WaitForSingleObject(s, 0) != WAIT_TIMEOUT) return 42;
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_gate_mutex");
  if (!m) return 50;
  // Owned per thread: a thread that ends holding it abandons it to the next.
  DWORD first = WAIT_FAILED;
  std::thread([&] { first = WaitForSingleObject(m, 1000); }).join();
  if (first != WAIT_OBJECT_0) return 51;
  SetLastError(0);
  if (ReleaseMutex(m) || GetLastError() != ERROR_NOT_OWNER) return 52;
  if (WaitForSingleObject(m, 5000) != WAIT_ABANDONED || !ReleaseMutex(m)) return 53;
  // A mapping's memory is its backing: not for other users. A name of another kind is no event.
  SetLastError(0);
  if (OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\wp_gate_map") || GetLastError() != ERROR_ACCESS_DENIED)
    return 60;
  SetLastError(0);
  if (OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_gate_event") || GetLastError() != ERROR_INVALID_HANDLE) return 61;
  SetEvent(e);  // left set for root to see
  for (HANDLE h : {e, s, m}) CloseHandle(h);
  return 0;
}

}  // namespace

TEST(SharedObjects, AnotherUserReachesTheOperationsAndNeverTheFiles) {
  NEEDS_USERS();
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE e = CreateEventW(&sa, TRUE, FALSE, L"Global\\wp_gate_event");
  HANDLE m = CreateMutexW(&sa, FALSE, L"Global\\wp_gate_mutex");
  HANDLE s = CreateSemaphoreW(&sa, 0, 2, L"Global\\wp_gate_sem");
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, L"Global\\wp_gate_map");
  ASSERT_TRUE(e && m && s && map);
  for (const char* n : {"wp_gate_event", "wp_gate_mutex", "wp_gate_sem", "wp_gate_map"}) {
    EXPECT_TRUE(S_ISSOCK(stat_of(entry(n)).st_mode)) << n;
    EXPECT_EQ(0600u, stat_of(entry(n) + ".d").st_mode & 0777) << n;
    EXPECT_EQ(0600u, stat_of(entry(n) + ".lk").st_mode & 0777) << n;
  }
  EXPECT_EQ(0, winport_test::run_child("nobody_uses_gates"));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(e, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m, 0));  // released by nobody
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(s, 0));
  for (HANDLE h : {e, m, s, map}) CloseHandle(h);
  for (const char* n : {"wp_gate_event", "wp_gate_mutex", "wp_gate_sem", "wp_gate_map"})
    EXPECT_TRUE(winport_test::wait_for([&] { return !fs::exists(entry(n)) && !fs::exists(entry(n) + ".d"); })) << n;
}

namespace {

// As nobody: a thread waits on root's event without end, another holds root's mutex, and more
// connections than a server takes are asked for; then it waits for the mark "done".
WINPORT_TEST_CHILD(nobody_holds_gates) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_hold_event");
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wp_hold_mutex");
  if (!e || !m || WaitForSingleObject(m, 0) != WAIT_OBJECT_0) return 21;
  std::thread([e] { WaitForSingleObject(e, INFINITE); }).detach();
  int opened = 0;
  for (int i = 0; i < 40; ++i)
    if (OpenEventW(SYNCHRONIZE, FALSE, L"Global\\wp_hold_event")) ++opened;
  if (opened >= 40) return 22;  // the server bounds what one user holds
  marks.put("ready");
  return marks.wait("done") ? 0 : 23;
}

}  // namespace

TEST(SharedObjects, WhatAnotherUserHoldsNeverHoldsTheOwner) {
  NEEDS_USERS();
  Marks marks;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  HANDLE e = CreateEventW(&sa, TRUE, FALSE, L"Global\\wp_hold_event");
  HANDLE m = CreateMutexW(&sa, FALSE, L"Global\\wp_hold_mutex");
  ASSERT_TRUE(e && m);
  pid_t child = winport_test::spawn_child("nobody_holds_gates", {marks.dir});
  ASSERT_TRUE(marks.wait("ready"));
  // The owner's calls go on: nobody's wait, its connections and its hold on the mutex are its own.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(ResetEvent(e));
  }
  HANDLE again = CreateEventW(&sa, TRUE, FALSE, L"Global\\wp_hold_event");
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m, 50));
  HANDLE other = CreateEventW(nullptr, FALSE, FALSE, L"Global\\wp_hold_other");
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(0u, GetLastError());
  for (HANDLE h : {e, again, other}) CloseHandle(h);
  marks.put("done");
  EXPECT_EQ(0, winport_test::wait_child(child));
  // Its thread ended holding the mutex: abandoned to root.
  EXPECT_EQ(static_cast<DWORD>(WAIT_ABANDONED), WaitForSingleObject(m, 5000));
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
  // Gone with the last connection.
  EXPECT_TRUE(winport_test::wait_for([] { return !fs::exists(entry("wp_hold_event")); }));
}

namespace {

// As nobody: makes the machine-wide event argv[2] (NULL DACL) and the plain mutex argv[3] first,
// marks "ready", and once "done" appears answers whether its own event stayed unsignalled and
// still works.
WINPORT_TEST_CHILD(nobody_makes_names_first) {
  if (!winport_test::become_nobody()) return 20;
  Marks marks(argv[1]);
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  std::wstring event_name = L"Global\\" + std::wstring(argv[2], argv[2] + std::strlen(argv[2]));
  std::wstring mutex_name = L"Global\\" + std::wstring(argv[3], argv[3] + std::strlen(argv[3]));
  HANDLE e = CreateEventW(&sa, TRUE, FALSE, event_name.c_str());
  if (!e || GetLastError() != 0) return 21;
  HANDLE m = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
  if (!m || GetLastError() != 0) return 22;
  marks.put("ready");
  if (!marks.wait("done")) return 23;
  if (WaitForSingleObject(e, 0) != WAIT_TIMEOUT) return 24;  // root's SetEvent was not on it
  return SetEvent(e) && WaitForSingleObject(e, 0) == WAIT_OBJECT_0 ? 0 : 25;
}

}  // namespace

TEST(SharedObjects, RootMakesItsOwnWhereAnotherUserMadeTheNameFirst) {
  NEEDS_USERS();
  Marks marks;
  pid_t child = winport_test::spawn_child("nobody_makes_names_first", {marks.dir, "wp_first_event", "wp_first_mutex"});
  ASSERT_TRUE(marks.wait("ready"));
  ASSERT_EQ(winport_test::nobody_uid(), stat_of(entry("wp_first_event")).st_uid);
  ASSERT_EQ(winport_test::nobody_uid(), stat_of(entry("wp_first_mutex")).st_uid);
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa = null_dacl_sa(sd);
  // Root's own objects, new, under the names.
  HANDLE e = CreateEventW(&sa, TRUE, FALSE, L"Global\\wp_first_event");
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0u, GetLastError());
  HANDLE m = CreateMutexW(nullptr, FALSE, L"Global\\wp_first_mutex");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0u, GetLastError());
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m, 0));  // nobody's holder is not in it
  EXPECT_EQ(0u, stat_of(entry("wp_first_event")).st_uid);
  EXPECT_EQ(0u, stat_of(entry("wp_first_mutex")).st_uid);
  EXPECT_TRUE(SetEvent(e));
  marks.put("done");
  EXPECT_EQ(0, winport_test::wait_child(child));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(e, 0));
  ReleaseMutex(m);
  CloseHandle(e);
  CloseHandle(m);
}
