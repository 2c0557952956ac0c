/*
 * Exercises process lookup, killing and launching, and the app-level program launcher, against
 * child processes started from copies of the test program under chosen names. Each child runs one
 * WINPORT_TEST_CHILD entry point picked by its arguments. logstart appends its argument to
 * starts.txt, so the parent can count launches. idle sleeps so the child stays listed, and
 * ends_itself kills itself by pid or by program name. The helpers start_named, program_copy, stop,
 * reap and wait_for come from process_helpers.h.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include "process_helpers.h"
#include "velora/app_services.h"
#include "velora/xprocess.h"
#include <winport/process.h>
#include <cwctype>

using namespace vtest;

// Appends its argument to starts.txt, then sleeps 20 seconds so it is still running when the next
// launch is tried.
WINPORT_TEST_CHILD(logstart) {
  std::ofstream(winport::root() + "/starts.txt", std::ios::app) << argv[1] << "\n";
  std::this_thread::sleep_for(std::chrono::seconds(20));
  return 0;
}

WINPORT_TEST_CHILD(idle) {
  // Sleeps 20000 ms by default, or argv[1] milliseconds; with 0 it ends at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 20000));
  return 0;
}

// Ends itself by its own pid (argv[1] "pid") or its own program name (argv[1] "name"); 99 when
// it lives on.
WINPORT_TEST_CHILD(ends_itself) {
  // Exit 99 means the kill left the caller alive; 98 means its own program name could not be read.
  if (std::string(argv[1]) == "pid") {
    xprocess::kill_pid(GetCurrentProcessId());
  } else {
    wchar_t name[MAX_PATH] = {};
    if (GetModuleBaseNameW(GetCurrentProcess(), nullptr, name, MAX_PATH) == 0) return 98;
    xprocess::kill_by_name(name, 0);
  }
  return 99;
}

namespace {
// A WNOHANG waitpid returns 0 while the child has not yet changed state.
bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
}  // namespace

TEST(XProcess, ExistMatchesNamesExactlyOrByFragmentWithCase) {
  pid_t p = start_named(program_copy("TaviMessage"), "idle");
  // Mode 0 matches the whole name exactly, extension and case included; mode 1 matches a
  // case-sensitive fragment.
  ASSERT_TRUE(wait_for([] { return xprocess::exist(L"TaviMessage.exe", 0) == 0; }));
  EXPECT_EQ(xprocess::exist("TaviMessage.exe", 0), 0);
  EXPECT_EQ(xprocess::exist(L"tavimessage.exe", 0), -1);
  EXPECT_EQ(xprocess::exist(L"TaviMessage", 0), -1);
  EXPECT_EQ(xprocess::exist(L"viMess", 1), 0);
  EXPECT_EQ(xprocess::exist(L"vimess", 1), -1);
  stop(p);
}

TEST(XProcess, KillByNameEndsTheFirstOrEveryMatchIgnoringCase) {
  pid_t a = start_named(program_copy("TaviMessage"), "idle");
  pid_t b = start_named(program_copy("TaviMessage", "bin2"), "idle");
  pid_t c = start_named(program_copy("OtherHelper"), "idle");
  // All three are listed once their programs sleep.
  for (pid_t p : {a, b, c})
    ASSERT_TRUE(winport_test::wait_for_blocked(p, {SYS_nanosleep, SYS_clock_nanosleep}, 60000)) << p;
  ASSERT_EQ(xprocess::exist(L"OtherHelper.exe", 0), 0);
  ASSERT_EQ(xprocess::exist(L"TaviMessage.exe", 0), 0);
  // kill_by_name ignores case but ends only one match, which the pause and the check below
  // confirm.
  EXPECT_EQ(xprocess::kill_by_name(L"tavimessage.EXE", 0), 0);
  ASSERT_TRUE(wait_for([&] { return !alive(a) || !alive(b); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(alive(a), alive(b));  // only the first match
  // A fragment given to kill, ignoring case, ends both copies and spares the other program.
  EXPECT_TRUE(xprocess::kill(L"MESSAGE"));
  EXPECT_TRUE(wait_for([&] { return !alive(a) && !alive(b); }));
  EXPECT_TRUE(alive(c));
  EXPECT_TRUE(xprocess::kill("otherhelper.exe", false));
  EXPECT_TRUE(wait_for([&] { return !alive(c); }));
  reap(a);
  reap(b);
  reap(c);
}

TEST(XProcess, IsRunningByPathIgnoringCaseOrByFragmentWithCase) {
  std::string renewer = program_copy("Renewer");
  pid_t p = start_named(renewer, "idle");
  ASSERT_TRUE(wait_for([] { return xprocess::exist(L"Renewer.exe", 0) == 0; }));
  // The whole path in upper case still matches, so a path is compared ignoring case.
  std::wstring upper = w(renewer + ".exe");
  for (auto& ch : upper) ch = static_cast<wchar_t>(std::towupper(ch));
  EXPECT_TRUE(xprocess::is_running(upper.c_str()));
  EXPECT_TRUE(xprocess::is_running(L"Renewer.exe"));
  EXPECT_TRUE(is_renewer_running());
  EXPECT_FALSE(xprocess::is_running(L"renewer.exe"));
  EXPECT_FALSE(xprocess::is_running(w(renewer + "x.exe").c_str()));
  stop(p);
  EXPECT_FALSE(is_renewer_running());
}

TEST(XProcess, CreateStartsFromTheProgramsFolderAndReportsErrors) {
  std::string out = winport_test::test_root() + "/pwd.txt";
  std::string prog = script("where", "pwd > '" + out + "'");
  // The child's working directory is the program's own bin folder, which pwd writes to out.
  EXPECT_EQ(xprocess::create(w(prog + ".exe").c_str(), 1), 0);
  EXPECT_EQ(read_all(out), winport_test::test_root() + "/bin\n");
  // 2 is returned when the program does not exist.
  EXPECT_EQ(xprocess::create(L"/no/such/program.exe", 1), 2);
  EXPECT_FALSE(xprocess::start(L"/no/such/program.exe"));

  // A relative name starts from the caller's folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((winport_test::test_root() + "/bin").c_str()), 0);
  std::filesystem::remove(out);
  EXPECT_EQ(xprocess::create(L"where", 1), 0);
  EXPECT_EQ(read_all(out), winport_test::test_root() + "/bin\n");
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(XProcess, KillPidOfAnEndedProcessFails) {
  // 0 makes the idle child end at once; once reaped, its pid no longer names a process.
  pid_t p = start_named(program_copy("ShortLived"), "idle", "0");
  reap(p);
  EXPECT_EQ(xprocess::kill_pid(static_cast<DWORD>(p)), -1);
  pid_t q = start_named(program_copy("LongLived"), "idle");
  EXPECT_EQ(xprocess::kill_pid(static_cast<DWORD>(q)), 0);
  // reap reports a killed child as 128 plus the signal number.
  EXPECT_EQ(reap(q), 128 + SIGKILL);
}

TEST(XProcess, KillingItsOwnPidOrNameEndsTheCaller) {
  for (const char* how : {"pid", "name"}) {
    pid_t p = start_named(program_copy(std::string("SelfEnder") + how), "ends_itself", how);
    EXPECT_EQ(reap(p), 0) << how;
  }
}

TEST(AppServices, RunProgramInRunDirStartsOnceOrRestarts) {
  std::string log = winport_test::test_root() + "/starts.txt";
  program_copy("TaviHelper");
  app_set_program_dir(w(winport_test::test_root() + "/bin"));
  std::wstring dir = w(winport_test::test_root());
  EXPECT_EQ(RunProgramInRunDir(dir.c_str(), L"--wp-child=logstart first", L"TaviHelper", false), 0);
  ASSERT_TRUE(wait_for([&] { return read_all(log) == "first\n"; }));
  // A launch without restart finds the program running and starts nothing.
  EXPECT_EQ(RunProgramInRunDir(dir.c_str(), L"--wp-child=logstart second", L"TaviHelper", false), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(read_all(log), "first\n");  // already running: nothing started
  // With restart set, the running copy is ended and a new one started, so the log gains third.
  EXPECT_EQ(RunProgramInRunDir(dir.c_str(), L"--wp-child=logstart third", L"TaviHelper", true), 0);
  ASSERT_TRUE(wait_for([&] { return read_all(log) == "first\nthird\n"; }));
  int running = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    running += std::wcscmp(e.szExeFile, L"TaviHelper.exe") == 0;
  CloseHandle(snap);
  EXPECT_EQ(running, 1);  // the first was ended before the restart
  xprocess::kill(L"TaviHelper");
}

TEST(AppServices, ToLocalMultiByteConvertsTo936) {
  local_multibyte mb = ToLocalMultiByte(L"\x4e2d\x6587" L"ab");
  // length counts the converted bytes without the terminator, and size counts it; the caller frees
  // text with free.
  EXPECT_EQ(mb.length, 6);
  EXPECT_EQ(mb.size, 7);
  EXPECT_EQ(std::string(mb.text), "\xd6\xd0\xce\xc4" "ab");
  std::free(mb.text);
}
