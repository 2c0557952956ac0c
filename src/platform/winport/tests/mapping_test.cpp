/*
 * Tests page-file-backed mappings, named and unnamed. It covers contents shared with a child
 * started through run_child, how long a name lives, the mode of a Global name's backing file, and
 * the errors for wrong kinds, sizes, access and addresses. Each WINPORT_TEST_CHILD body runs in
 * the child with the run_child arguments in argv and returns its exit code, which run_child hands
 * back to the parent.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "winport/fs.h"
#include "winport/mapping.h"
#include "winport/sync.h"
#include "winport/testing.h"

namespace {

// Scans byte by byte and returns true when n is zero.
bool all_zero(const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

}  // namespace

WINPORT_TEST_CHILD(read_and_answer) {
  // Reads the text the parent left at offset 0 and writes its reverse at offset 512.
  HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, argv[1]);
  // Each failed step returns its own code, so the parent's expected 0 shows which step went wrong.
  if (!m) return 2;
  char* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!p) return 3;
  std::string s(p);
  if (s != argv[2]) return 4;
  std::string r(s.rbegin(), s.rend());
  // Copies the terminator too, so the parent can read the answer at offset 512 as a string; the
  // mapping must hold 512 bytes plus the reversed text.
  std::memcpy(p + 512, r.c_str(), r.size() + 1);
  UnmapViewOfFile(p);
  CloseHandle(m);
  return 0;
}

TEST(Mapping, WrittenByOneProcessReadByAnother) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  // Set beforehand, so the check below proves that a fresh create clears the last error to 0.
  SetLastError(ERROR_ALREADY_EXISTS);
  // 1120 bytes leave room for the text at 0 and the reply at 512.
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 1120, L"Global\\wp_map_share");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0u, GetLastError());
  char* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(all_zero(p, 1120));
  std::strcpy(p, "ukey-0042");
  EXPECT_EQ(0, winport_test::run_child("read_and_answer", {"Global\\wp_map_share", "ukey-0042"}));
  EXPECT_STREQ("2400-yeku", p + 512);

  // A second create meets the same memory and keeps its size.
  HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, "Global\\wp_map_share");
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  // Mapping all 1120 bytes through a handle created with size 4 shows that the first size was
  // kept.
  char* q = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 1120));
  ASSERT_NE(nullptr, q);
  EXPECT_STREQ("ukey-0042", q);

  struct stat st;
  ASSERT_EQ(0, ::stat((winport::global_object_dir() + "/wp_map_share").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);  // root's file: a NULL DACL does not open its memory to other users
  UnmapViewOfFile(q);
  UnmapViewOfFile(p);
  CloseHandle(again);
  CloseHandle(m);
}

TEST(Mapping, AViewKeepsItAliveAndTheLastCloseDropsIt) {
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10240, "wp_map_life");
  char* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(nullptr, p);
  std::strcpy(p, "alive");
  CloseHandle(m);
  // Only the view is left: others still find the mapping.
  EXPECT_EQ(0, winport_test::run_child("read_and_answer", {"wp_map_life", "alive"}));
  EXPECT_STREQ("evila", p + 512);
  EXPECT_TRUE(UnmapViewOfFile(p));
  // Once the last view is gone as well, the name is dropped.
  EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "wp_map_life"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  // Created again: a fresh, zero-filled mapping.
  m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10240, "wp_map_life");
  EXPECT_EQ(0u, GetLastError());
  p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(all_zero(p, 10240));
  UnmapViewOfFile(p);
  CloseHandle(m);
}

WINPORT_TEST_CHILD(map_and_die) {
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, argv[1]);
  // A nonzero last error would mean the name already existed, and the parent relies on this child
  // creating it.
  if (!m || GetLastError() != 0) return 2;
  char* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!p) return 3;
  *p = 1;
  ::raise(SIGKILL);
  return 0;
}

TEST(Mapping, DroppedWhenItsProcessIsKilled) {
  // run_child reports a child killed by a signal as 128 plus the signal number.
  EXPECT_EQ(128 + SIGKILL, winport_test::run_child("map_and_die", {"wp_map_token"}));
  EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "wp_map_token"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(Mapping, Errors) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "wp_map_kind");
  // A name held by a mutex is refused as a mapping, both to open and to create, with
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_READ, FALSE, "wp_map_kind"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(nullptr, CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "wp_map_kind"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  CloseHandle(mutex);

  // A page-file-backed mapping needs a nonzero size.
  EXPECT_EQ(nullptr, CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "wp_map_zero"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // A value that names no open file is refused with ERROR_INVALID_HANDLE.
  EXPECT_EQ(nullptr, CreateFileMappingA(reinterpret_cast<HANDLE>(8), nullptr, PAGE_READWRITE, 0, 64, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

  HANDLE ro = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 100, nullptr);
  ASSERT_NE(nullptr, ro);
  EXPECT_EQ(nullptr, MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  // A 101-byte view runs one byte past the 100-byte mapping and is refused with
  // ERROR_ACCESS_DENIED.
  EXPECT_EQ(nullptr, MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 101));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  const void* v = MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(nullptr, v);
  EXPECT_TRUE(all_zero(v, 100));
  // Unmapping needs the view's base address: an address inside the view fails, and a second unmap
  // of the base fails too.
  EXPECT_FALSE(UnmapViewOfFile(static_cast<const char*>(v) + 1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ADDRESS), GetLastError());
  EXPECT_TRUE(UnmapViewOfFile(v));
  EXPECT_FALSE(UnmapViewOfFile(v));
  CloseHandle(ro);

  // A copy view writes to itself only.
  HANDLE rw = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, nullptr);
  char* copy = static_cast<char*>(MapViewOfFile(rw, FILE_MAP_COPY, 0, 0, 0));
  char* shared = static_cast<char*>(MapViewOfFile(rw, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_TRUE(copy && shared);
  copy[0] = 'c';
  shared[1] = 's';
  // The write through the copy view stays private, so the shared view still reads 0 at offset 0.
  EXPECT_EQ(0, shared[0]);
  UnmapViewOfFile(copy);
  UnmapViewOfFile(shared);
  CloseHandle(rw);
}
