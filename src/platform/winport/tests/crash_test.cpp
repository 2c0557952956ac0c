/*
 * Tests crash handling in child processes: a child installs an unhandled-exception filter and then
 * faults, divides by zero, aborts or faults on a second thread, and the filter writes the
 * exception code and two thread ids to a file. The parent checks the child's exit status and
 * parses that file. Two further tests write a text dump of the running process with
 * MiniDumpWriteDump, one with a callback that removes modules, and look for its sections.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "winport/crash.h"
#include "winport/file.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using winport_test::read_file;

// Set from argv before the filter is installed, because the filter takes no argument for where to
// write.
std::string g_out;  // file the filter writes to

LONG WINAPI record_filter(EXCEPTION_POINTERS* info) {
  std::ofstream out(g_out);
  char line[128];
  // The thread reported by crashed_thread_id and the thread the filter runs on are both recorded,
  // so the parent can compare them.
  snprintf(line, sizeof(line), "code %08X crashed %u self %u", (unsigned)info->ExceptionRecord->ExceptionCode,
           (unsigned)winport::crashed_thread_id(), (unsigned)GetCurrentThreadId());
  out << line;
  return EXCEPTION_EXECUTE_HANDLER;
}

// Installed only after the filter has been locked, where the call must return nullptr and leave
// record_filter in place.
LONG WINAPI other_filter(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

// Writes through a bad pointer the compiler cannot see through.
void fault(uintptr_t where) {
  // Going through a volatile copy stops the compiler from proving the address bad and optimising
  // the store away.
  volatile uintptr_t a = where;
  *reinterpret_cast<volatile int*>(a) = 1;
}

void no_core() {
  rlimit r{0, 0};
  // A core limit of zero keeps the crashing children from writing core files.
  setrlimit(RLIMIT_CORE, &r);
}

}  // namespace

// argv[1]: output file; argv[2]: "segv", "fpe", "abort", "thread" or "lock".
WINPORT_TEST_CHILD(crash_with_filter) {
  no_core();
  g_out = argv[1];
  std::string kind = argv[2];
  // The first call returns the previous filter, nullptr in a fresh child, and the second returns
  // the one just set; exit codes 2 to 4 mark setup failures, so they cannot be confused with the
  // signal statuses the parent expects.
  if (SetUnhandledExceptionFilter(record_filter) != nullptr) return 2;
  if (SetUnhandledExceptionFilter(record_filter) != record_filter) return 3;
  if (kind == "lock") {
    winport::lock_exception_filter();
    if (SetUnhandledExceptionFilter(other_filter) != nullptr) return 4;
    // After the lock the child faults as in "segv", so the parent can check that record_filter,
    // not other_filter, ran.
    kind = "segv";
  }
  // Address 8 sits in the unmapped page at zero, so the write raises SIGSEGV.
  if (kind == "segv") fault(8);
  if (kind == "fpe") {
    volatile int zero = 0;
    // Both operands are volatile so that the division happens at run time and raises SIGFPE.
    volatile int x = 10 / zero;
    (void)x;
  }
  if (kind == "abort") abort();
  if (kind == "thread") {
    std::thread t([] { fault(16); });
    t.join();
  }
  // Reached only if no crash happened, giving status 0, which no row expects.
  return 0;
}

TEST(Crash, FilterRunsOnTheCrashThreadThenTheProcessEnds) {
  struct row {
    const char* kind;
    int status;
    const char* code;
  } rows[] = {{"segv", 128 + SIGSEGV, "C0000005"},
              {"fpe", 128 + SIGFPE, "C0000094"},
              {"abort", 128 + SIGABRT, "E0000003"},
              {"thread", 128 + SIGSEGV, "C0000005"},
              {"lock", 128 + SIGSEGV, "C0000005"}};
  for (const auto& r : rows) {
    std::string out = winport_test::test_root() + "/Temp/filter_" + r.kind + ".txt";
    EXPECT_EQ(r.status, winport_test::run_child("crash_with_filter", {out, r.kind})) << r.kind;
    std::string text = read_file(out);
    // The file must begin with the code, which shows that the filter ran before the process ended.
    EXPECT_EQ(0u, text.find(std::string("code ") + r.code)) << r.kind << ": " << text;
    unsigned crashed = 0, self = 0;
    ASSERT_EQ(2, sscanf(text.c_str(), "code %*s crashed %u self %u", &crashed, &self)) << text;
    EXPECT_NE(0u, crashed);
    // A zero crashed id would mean the faulting thread was not recorded; the test also requires
    // that id to differ from the thread the filter ran on.
    EXPECT_NE(crashed, self);  // the filter ran on the crash thread
  }
}

TEST(Crash, DumpOfTheCallingThread) {
  std::string path = winport_test::test_root() + "/Temp/self.dump";
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, f);
  EXPECT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), f, MiniDumpNormal, nullptr, nullptr,
                                nullptr));
  CloseHandle(f);
  std::string text = read_file(path);
  // The dump is text, and it must open with a version line followed by this process's pid and the
  // calling thread's id.
  EXPECT_EQ(0u, text.find("WINPORT-DUMP 1\npid " + std::to_string(getpid()) + "\nthread " +
                          std::to_string(GetCurrentThreadId()) + "\n"));
  for (const char* part : {"\nregisters\n", "\nbacktrace\nframe 0 0x", "\nthreads\n", "\nmodules\n", "libwinport",
                           "\nend\n"})
    EXPECT_NE(std::string::npos, text.find(part)) << part;
  // This call passes a process id that is not the caller's, and it must return FALSE.
  EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId() + 100000, f, MiniDumpNormal, nullptr,
                                 nullptr, nullptr));
}

namespace {
BOOL CALLBACK drop_winport(PVOID, const PMINIDUMP_CALLBACK_INPUT in, PMINIDUMP_CALLBACK_OUTPUT out) {
  if (in->CallbackType == ModuleCallback &&
      winport::wide_to_utf8(in->Module.FullPath).find("libwinport") != std::string::npos)
    out->ModuleWriteFlags &= ~(ULONG)ModuleWriteModule;
  // Returning TRUE lets the dump go on for every callback.
  return TRUE;
}
}  // namespace

TEST(Crash, ModuleCallbackLeavesModulesOut) {
  std::string path = winport_test::test_root() + "/Temp/cb.dump";
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  MINIDUMP_CALLBACK_INFORMATION cb{drop_winport, nullptr};
  EXPECT_TRUE(
      MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), f, MiniDumpNormal, nullptr, nullptr, &cb));
  CloseHandle(f);
  std::string text = read_file(path);
  // The search starts at the modules section, so a "libwinport" in the backtrace does not count
  // against this check.
  std::string modules = text.substr(text.find("\nmodules\n"));
  EXPECT_EQ(std::string::npos, modules.find("libwinport"));
  // The test binary's own module must remain, which shows the callback left out only what it
  // matched.
  EXPECT_NE(std::string::npos, modules.find("winport_tests"));
}
