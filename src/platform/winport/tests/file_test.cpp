/*
 * Exercises the winport CreateFile family on real files in the port's Temp directory. The first
 * test covers writing, overwriting in place, reading to the end and seeking. The second covers the
 * dispositions, sharing and access errors that CreateFileA, ReadFile and CloseHandle report
 * through GetLastError.
 */
#include <gtest/gtest.h>

#include <string>

#include "winport/file.h"
#include "winport/fs.h"
#include "winport/text.h"

namespace {

std::string temp_file(const char* name) { return winport::root() + "/Temp/" + name; }

TEST(File, WriteReadSizeSeek) {
  std::string p = temp_file("a.bin");
  HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &done, nullptr));
  EXPECT_EQ(done, 11u);
  EXPECT_EQ(GetFileSize(h, nullptr), 11u);
  // Seeking to 6 and writing 5 bytes overwrites "world" in place, so the file stays 11 bytes long.
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  ASSERT_TRUE(WriteFile(h, "WORLD", 5, &done, nullptr));
  ASSERT_TRUE(CloseHandle(h));

  // Opens the file again through the wide form, which must reach the same file as the UTF-8 path.
  h = CreateFileW(winport::utf8_to_wide(p).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Zero-filled, so the 11 bytes read form a terminated string for EXPECT_STREQ.
  char buf[32] = {0};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));
  EXPECT_EQ(done, 11u);
  EXPECT_STREQ(buf, "hello WORLD");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));  // at the end: success with 0 bytes
  EXPECT_EQ(done, 0u);
  // Counting back 5 from the end of the 11-byte file lands at offset 6.
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
  CloseHandle(h);
}

TEST(File, DispositionsAndErrors) {
  std::string p = temp_file("b.bin");
  // This first check needs b.bin to be absent when the test starts.
  EXPECT_EQ(CreateFileA(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A second open while the first denies sharing is refused.
  EXPECT_EQ(CreateFileA(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(h);
  EXPECT_EQ(CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS succeeds on an existing file but still sets ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(h);
  // Reading a handle opened for writing only fails.
  h = CreateFileA(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  char c;
  DWORD done = 0;
  EXPECT_FALSE(ReadFile(h, &c, 1, &done, nullptr));
  CloseHandle(h);
  // After CloseHandle the value no longer names an open file, so ReadFile fails with
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(ReadFile(h, &c, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
