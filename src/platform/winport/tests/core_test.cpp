/*
 * Tests for the Windows API layer: per-thread last-error values and how errno maps to Windows
 * error codes, conversions between SYSTEMTIME, FILETIME, Unix and local time, the folders and
 * environment derived from winport::root(), drive-letter paths, file attributes and the current
 * directory, and the kernel-object handle table. Each TEST checks results together with the
 * GetLastError value left by a failing call, and the last test starts a child process to check
 * that it sees the same root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "winport/error.h"
#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/timing.h"

TEST(LastError, IsPerThread) {
  SetLastError(5);
  DWORD other = 1;
  // A new thread starts with its own last error of 0, whatever the spawning thread set.
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(0u, other);
  EXPECT_EQ(5u, GetLastError());
}

TEST(LastError, ErrnoMap) {
  // The parent folder "nope" does not exist, so ENOENT on this path maps to a path error;
  // missing_file's parent is the root itself, which exists, so it maps to a file error.
  std::string missing_dir = winport::root() + "/nope/file";
  std::string missing_file = winport::root() + "/file";
  struct {
    int err;
    const char* path;
    DWORD expect;
  } cases[] = {{ENOENT, missing_file.c_str(), ERROR_FILE_NOT_FOUND},
               {ENOENT, missing_dir.c_str(), ERROR_PATH_NOT_FOUND},
               {EACCES, nullptr, ERROR_ACCESS_DENIED},
               {EEXIST, nullptr, ERROR_ALREADY_EXISTS},
               {ENOTEMPTY, nullptr, ERROR_DIR_NOT_EMPTY},
               {ENODEV, nullptr, ERROR_DEVICE_NOT_CONNECTED}};
  // The errno value is streamed as the failure message so that a failing row can be identified.
  for (auto& c : cases) EXPECT_EQ(c.expect, winport::win_error_from_errno(c.err, c.path)) << c.err;
}

TEST(Time, FileTimeRoundTripAndEpoch) {
  // Fields are in SYSTEMTIME order: year, month, day of week, day, hour, minute, second,
  // millisecond; the day of week given here is ignored on input and computed on the way back.
  SYSTEMTIME st{2038, 1, 0, 19, 3, 14, 8, 123};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  // The 123 milliseconds are dropped, so the result is a whole number of seconds.
  EXPECT_EQ(2147483648LL, winport::filetime_to_unix(ft));  // one second past the 32-bit limit
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(2038, back.wYear);
  EXPECT_EQ(123, back.wMilliseconds);
  EXPECT_EQ(2, back.wDayOfWeek);  // a Tuesday
  // The 29th of month 2 in a non-leap year must be rejected, not rolled over into the next month.
  SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

TEST(Time, LocalTimeFollowsTimeZone) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // With the zone set to UTC+8, 20:00 UTC becomes 04:00 local time on the next day, so both the
  // hour and the day change.
  SYSTEMTIME utc{2024, 6, 0, 1, 20, 0, 0, 0}, local;
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  EXPECT_EQ(2, local.wDay);
  EXPECT_EQ(4, local.wHour);
  FILETIME f, lf, back;
  SystemTimeToFileTime(&utc, &f);
  FileTimeToLocalFileTime(&f, &lf);
  LocalFileTimeToFileTime(&lf, &back);
  EXPECT_EQ(0, CompareFileTime(&f, &back));
  // TZ is unset and tzset runs again so that later tests go back to the process's default zone.
  unsetenv("TZ");
  tzset();
}

TEST(Time, TickCountMoves) {
  DWORD a = GetTickCount();
  Sleep(20);
  // The bound is 15 rather than 20 to leave slack for a coarse tick counter.
  EXPECT_GE(GetTickCount() - a, 15u);
}

TEST(Root, FoldersAndEnvironment) {
  const std::string& r = winport::root();
  EXPECT_EQ(winport_test::test_root(), r);
  // The root must not contain "Local", so the search below can only find the final segment of the
  // local app-data path.
  EXPECT_EQ(std::string::npos, r.find("Local"));
  wchar_t buf[MAX_PATH];
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, buf, CSIDL_COMMON_APPDATA, FALSE));
  EXPECT_EQ(winport::utf8_to_wide(r + "/ProgramData"), buf);
  char a[MAX_PATH];
  ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, a, CSIDL_LOCAL_APPDATA, FALSE));
  std::string local = a;
  EXPECT_EQ("/Local", local.substr(local.size() - 6));
  EXPECT_EQ(1u, local.find("Local") == local.size() - 5 ? 1u : 0u);  // the first "Local" is the last part
  DWORD n = GetTempPathA(MAX_PATH, a);
  EXPECT_EQ(r + "/Temp/", std::string(a, n));
  // Asking with no buffer returns the size including the terminating NUL, one more than the length
  // copied above.
  EXPECT_EQ(0u, GetTempPathA(0, nullptr) == n + 1 ? 0u : 1u);
  ASSERT_GT(GetEnvironmentVariableA("SystemDrive", a, MAX_PATH), 0u);
  // SystemDrive expands to the root itself, so drive-rooted paths built from it land inside the
  // test tree.
  EXPECT_EQ(r, std::string(a));
  EXPECT_EQ(0u, GetEnvironmentVariableA("WINPORT_NO_SUCH_VARIABLE", a, MAX_PATH));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND), GetLastError());
}

TEST(Root, DriveLiterals) {
  const std::string& r = winport::root();
  // The drive letter is lowercased into a drive_<letter> folder under the root and backslashes
  // become slashes, for either slash after the colon; a path with no drive letter comes back
  // unchanged, backslashes included.
  EXPECT_EQ(r + "/drive_c/devprobe.log", winport::drive_path("c:\\devprobe.log"));
  EXPECT_EQ(r + "/drive_v/a/b.log", winport::drive_path("V:/a\\b.log"));
  EXPECT_EQ("relative\\x", winport::drive_path("relative\\x"));
}

TEST(Files, AttributesAndErrors) {
  std::string d = winport::root() + "/ProgramData/t";
  EXPECT_TRUE(CreateDirectoryA(d.c_str(), nullptr));
  // A second create of the same folder fails, and the test checks that this sets the last error.
  EXPECT_FALSE(CreateDirectoryA(d.c_str(), nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesA(d.c_str()));
  std::ofstream(d + "/f") << "x";
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), GetFileAttributesA((d + "/f").c_str()));
  EXPECT_TRUE(DeleteFileA((d + "/f").c_str()));
  // The second delete has nothing to remove, so it must fail with a file error rather than succeed
  // silently.
  EXPECT_FALSE(DeleteFileA((d + "/f").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((d + "/f").c_str()));
  // "x.exe" names the program "x" when only "x" exists.
  std::ofstream(d + "/tool") << "#!/bin/sh\n";
  EXPECT_TRUE(PathFileExistsW(winport::utf8_to_wide(d + "/tool.exe").c_str()));
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), GetFileAttributesA((d + "/tool.exe").c_str()));
  EXPECT_FALSE(PathFileExistsA((d + "/none.exe").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(Files, CurrentDirectory) {
  std::string d = winport::root() + "/ProgramData/cwd";
  ASSERT_TRUE(CreateDirectoryA(d.c_str(), nullptr));
  std::ofstream(d + "/here") << "x";
  // The trailing separator is accepted, and the wide form takes the same path as the narrow one.
  ASSERT_TRUE(SetCurrentDirectoryW(winport::utf8_to_wide(d + "/").c_str()));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("here"));
  // Any nonzero error is accepted here; only the failure itself is pinned down.
  EXPECT_FALSE(SetCurrentDirectoryA((d + "/missing").c_str()));
  EXPECT_NE(0u, GetLastError());
  char buf[4096];
  // getcwd shows that the process's real directory changed, not just a value kept by the layer.
  ASSERT_TRUE(::getcwd(buf, sizeof buf));
  EXPECT_EQ(d, std::string(buf));
  // The folder as it was set, without its separator; the size it needs when the buffer is short.
  EXPECT_EQ(d.size(), GetCurrentDirectoryA(sizeof buf, buf));
  EXPECT_EQ(d, std::string(buf));
  EXPECT_EQ(d.size() + 1, GetCurrentDirectoryA(4, buf));
  wchar_t wide[4096];
  ASSERT_EQ(d.size(), GetCurrentDirectoryW(4096, wide));
  EXPECT_EQ(winport::utf8_to_wide(d), std::wstring(wide));
  // A relative folder is taken in the current one, "." and ".." as Windows takes them.
  ASSERT_TRUE(CreateDirectoryA("sub", nullptr));
  ASSERT_TRUE(SetCurrentDirectoryA("./sub/../sub"));
  // The folder grows by "/sub", four characters, because "./sub/.." cancels out before the final
  // "sub".
  ASSERT_EQ(d.size() + 4, GetCurrentDirectoryA(sizeof buf, buf));
  EXPECT_EQ(d + "/sub", std::string(buf));
  // Relative paths for other calls also resolve against the new folder, so "../here" reaches the
  // file made earlier.
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("../here"));
}

namespace {
// An empty kernel object with no wait behaviour, used to test the handle table on its own.
class counter : public winport::kobject {};
}  // namespace

TEST(Handles, InsertGetClose) {
  HANDLE h = winport::handle_insert(std::make_shared<counter>());
  EXPECT_NE(nullptr, h);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_NE(nullptr, winport::handle_get_as<counter>(h));
  // The object cannot be waited on, so the wait fails instead of timing out.
  EXPECT_EQ(static_cast<DWORD>(WAIT_FAILED), WaitForSingleObject(h, 0));
  EXPECT_TRUE(CloseHandle(h));
  // Closing removes the handle from the table, so a second close fails with an invalid-handle
  // error.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

// The child exits 0 only when its root equals the path passed in argv[1], so the parent's
// EXPECT_EQ sees 0 only if the root is passed on to child processes.
WINPORT_TEST_CHILD(report_root) { return winport::root() == argv[1] ? 0 : 1; }

TEST(Children, ShareTheRoot) { EXPECT_EQ(0, winport_test::run_child("report_root", {winport::root()})); }
