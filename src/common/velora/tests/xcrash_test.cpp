/*
 * Tests the crash-dump filter by running a child process that installs it, keeps a text in a stack
 * buffer and then writes through a bad pointer. The parent checks the child's exit status (128
 * plus SIGSEGV), that the callback wrote its marker file, and that the text dump has its header,
 * exception, register, backtrace and end sections but never the stack text. Other tests check that
 * the callback runs without a usable dump path, that an overlong path is refused, and how the
 * minidump callback answers each callback type and module path.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "velora/xcrash.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using winport_test::read_file;

// Callback given to the filter, with the marker path as user data. It writes the text without its
// terminator (sizeof - 1), so the parent's read_file compares equal to "callback ran".
void write_marker(void* user) {
  const char* path = static_cast<const char*>(user);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const char text[] = "callback ran";
  if (fd >= 0) {
    (void)!write(fd, text, sizeof(text) - 1);
    close(fd);
  }
}

// Replacement filter the child tries to install; only the previous filter returned by
// SetUnhandledExceptionFilter is checked, so this body never matters.
LONG WINAPI other_filter(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

// Writes through address 8. The volatile address keeps the store from being folded away, so the
// child really faults, and the dump's " fault 0x8 " line comes from this value.
void fault() {
  volatile uintptr_t a = 8;
  *reinterpret_cast<volatile int*>(a) = 1;
}

}  // namespace

// argv[1]: dump path ("-" for none), argv[2]: marker path, argv[3]: a text kept on the stack.
WINPORT_TEST_CHILD(crash_app) {
  // A zero core limit keeps the crashing child from leaving a core file; the exit status still
  // reports the signal.
  rlimit r{0, 0};
  setrlimit(RLIMIT_CORE, &r);
  // Static storage is zero-filled, so copying at most 511 bytes always leaves a terminator, and
  // the path is not kept on the stack that faults.
  static char marker[512];
  strncpy(marker, argv[2], sizeof(marker) - 1);
  // The dump path "-" selects a null path, so the filter is installed with the callback alone.
  std::wstring dump = winport::utf8_to_wide(argv[1]);
  // Exit code 2 reports a failed install, distinct from the crash status the parent expects.
  if (xcrash_set_dump_filter(std::string(argv[1]) == "-" ? nullptr : dump.c_str(), write_marker, marker) != 0)
    return 2;
  // Other code cannot replace the filter any more.
  if (SetUnhandledExceptionFilter(other_filter) != nullptr) return 3;
  // The volatile buffer makes the secret really land on the stack. The copy stops at 64 bytes or
  // at the text's end, and the parent then checks that the dump does not contain it.
  volatile char secret[64];
  for (size_t i = 0; i < sizeof(secret) && argv[3][i]; ++i) secret[i] = argv[3][i];
  (void)secret[0];
  // fault() does not come back, so return 0 is reached only if no fault happened, and the parent
  // then sees the wrong status.
  fault();
  return 0;
}

TEST(XCrash, CrashWritesTheDumpAndRunsTheCallback) {
  std::string dump = winport_test::test_root() + "/Temp/TAVICertManager.dump";
  std::string marker = winport_test::test_root() + "/Temp/marker.txt";
  const char* secret = "PIN-8472-SECRET-ON-STACK";
  // The child must die by the signal; run_child reports that as 128 plus the signal number.
  EXPECT_EQ(128 + SIGSEGV, winport_test::run_child("crash_app", {dump, marker, secret}));
  EXPECT_EQ("callback ran", read_file(marker));
  std::string text = read_file(dump);
  // find returns 0 only when the header opens the file.
  EXPECT_EQ(0u, text.find("WINPORT-DUMP 1\n"));
  EXPECT_NE(std::string::npos, text.find("\nexception 0xC0000005 address 0x")) << text.substr(0, 300);
  // 0x8 is the address fault() wrote to; signal 11 matches SIGSEGV here.
  EXPECT_NE(std::string::npos, text.find(" fault 0x8 signal 11 "));
  EXPECT_NE(std::string::npos, text.find("\nregisters\nrip 0x"));
  EXPECT_NE(std::string::npos, text.find("\nbacktrace\nframe 0 0x"));
  EXPECT_NE(std::string::npos, text.find("velora_tests"));
  EXPECT_NE(std::string::npos, text.find("\nend\n"));
  // The stack text passed as argv[3] must appear nowhere in the dump.
  EXPECT_EQ(std::string::npos, text.find(secret));
}

// Both a path under a missing folder and "-" (no path) must still run the callback and end the
// child by the signal.
TEST(XCrash, MissingFolderOrNoPathStillRunsTheCallback) {
  for (std::string dump : {winport_test::test_root() + "/no/such/folder/x.dump", std::string("-")}) {
    std::string marker = winport_test::test_root() + "/Temp/marker2.txt";
    // Removing the old marker keeps a file left from the previous loop round from passing the
    // check.
    std::remove(marker.c_str());
    EXPECT_EQ(128 + SIGSEGV, winport_test::run_child("crash_app", {dump, marker, "x"})) << dump;
    EXPECT_EQ("callback ran", read_file(marker)) << dump;
  }
}

// Builds a 300-character path; the setter must return -14, which is mapped to exit 0 so the parent
// checks a single number.
WINPORT_TEST_CHILD(long_dump_path) {
  std::wstring path(300, L'a');
  int rc = xcrash_set_dump_filter(path.c_str(), nullptr, nullptr);
  return rc == -14 ? 0 : 1;
}

TEST(XCrash, OverlongPathIsRefused) { EXPECT_EQ(0, winport_test::run_child("long_dump_path")); }

// Null input or null output gives false, and types 1 to 4 give true. A module callback gives false
// and keeps ModuleWriteDataSeg only for a module whose file is ntdll (any case, after a backslash
// or a slash). Type 9 gives false.
TEST(XCrash, MinidumpCallback) {
  MINIDUMP_CALLBACK_INPUT in;
  // Zeroed so every field besides the ones set below is defined.
  memset(&in, 0, sizeof(in));
  MINIDUMP_CALLBACK_OUTPUT out;
  EXPECT_FALSE(xcrash_minidump_callback(nullptr, nullptr, &out));
  EXPECT_FALSE(xcrash_minidump_callback(nullptr, &in, nullptr));
  for (ULONG type : {1u, 2u, 3u, 4u}) {
    in.CallbackType = type;
    EXPECT_TRUE(xcrash_minidump_callback(nullptr, &in, &out)) << type;
  }
  struct row {
    const wchar_t* path;
    ULONG flags_after;
  } rows[] = {{L"C:\\Windows\\System32\\NTDLL.dll", ModuleWriteModule | ModuleWriteDataSeg},
              {L"/usr/lib/ntdll.so", ModuleWriteModule | ModuleWriteDataSeg},
              {L"C:\\Windows\\System32\\kernel32.dll", ModuleWriteModule},
              {L"/opt/ntdllx.so", ModuleWriteModule}};
  for (const auto& r : rows) {
    std::wstring path = r.path;
    in.CallbackType = ModuleCallback;
    in.Module.FullPath = &path[0];
    // Flags are reset for each row so one row's result cannot carry into the next.
    out.ModuleWriteFlags = ModuleWriteModule | ModuleWriteDataSeg;
    EXPECT_FALSE(xcrash_minidump_callback(nullptr, &in, &out));
    EXPECT_EQ(r.flags_after, out.ModuleWriteFlags);
  }
  in.CallbackType = 9;
  EXPECT_FALSE(xcrash_minidump_callback(nullptr, &in, &out));
}
