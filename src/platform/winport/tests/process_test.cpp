#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "winport/fs.h"
#include "winport/module.h"
#include "winport/process.h"
#include "winport/registry.h"
#include "winport/session.h"
#include "winport/shell.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/timing.h"

namespace fs = std::filesystem;

WINPORT_TEST_CHILD(sleeper) {
  std::this_thread::sleep_for(std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 10000));
  return 0;
}

WINPORT_TEST_CHILD(talker) {
  // argv: exit code, then texts: each goes to stdout, and "err:" ones to stderr.
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "err:", 4) == 0) std::fprintf(stderr, "%s\n", argv[i] + 4);
    else if (std::strcmp(argv[i], "big") == 0) for (int k = 0; k < 300; ++k) std::printf("line %03d of the long output\n", k);
    else std::printf("%s\n", argv[i]);
  }
  std::fflush(stdout);
  return argc > 1 ? std::atoi(argv[1]) : 0;
}

// Ends itself through a real handle to itself, with exit code 7; 99 when it lives on.
WINPORT_TEST_CHILD(ends_itself) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, GetCurrentProcessId());
  if (!h) return 98;
  TerminateProcess(h, 7);
  return 99;
}

WINPORT_TEST_CHILD(cwd_report) {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return 1;
  std::ofstream(argv[1]) << buf;
  return 0;
}

// What the program's relative names find: "m.txt" (the machine's) 1, "o.txt" (the user's own) 2,
// and 4 when GetCurrentDirectory answers argv[1], added.
WINPORT_TEST_CHILD(names_found) {
  char here[4096];
  const DWORD n = GetCurrentDirectoryA(sizeof here, here);
  return (GetFileAttributesA("m.txt") != INVALID_FILE_ATTRIBUTES ? 1 : 0) +
         (GetFileAttributesA("o.txt") != INVALID_FILE_ATTRIBUTES ? 2 : 0) +
         (argc > 1 && n > 0 && n < sizeof here && std::string(here) == argv[1] ? 4 : 0);
}

// The ways starts_in_a_machine_folder starts a program, by their number; the last is root's, for
// the user of kStartSession (a session of this test alone: a logon leaves the user's window folder).
const char* const kStartWays[] = {
    "CreateProcess with no start folder",
    "CreateProcess with \".\"",
    "CreateProcess with the folder's full path",
    "CreateProcess of the command line's relative program sub/prog",
    "ShellExecuteEx of the relative program sub/prog",
    "root's CreateProcessAsUser for the session's user, with no start folder",
};
constexpr int kRootsWay = 5;
constexpr uint32_t kStartSession = 12;

// In the machine's folder argv[1], set as the current folder, as nobody (as root for kRootsWay):
// starts names_found the way kStartWays[argv[2]] says. Answers what names_found finds here times
// 10, plus what it finds in the program; 100 + the error when the program does not start.
WINPORT_TEST_CHILD(starts_in_a_machine_folder) {
  const int way = std::atoi(argv[2]);
  if (way != kRootsWay && !winport_test::become_nobody()) return 99;
  if (!SetCurrentDirectoryA(argv[1])) return 98;
  const std::wstring folder = winport::utf8_to_wide(argv[1]);
  const std::wstring args = L"--wp-child=names_found \"" + folder + L"\"";
  const std::wstring self = L"\"" + winport::utf8_to_wide(fs::read_symlink("/proc/self/exe")) + L"\" ";
  std::wstring line = (way == 3 ? std::wstring(L"sub/prog ") : self) + args;
  const wchar_t* start_in = way == 1 ? L"." : way == 2 ? folder.c_str() : nullptr;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started = FALSE;
  if (way == 4) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = L"sub/prog";
    info.lpParameters = args.c_str();
    started = ShellExecuteExW(&info);
    pi.hProcess = info.hProcess;
  } else if (way == kRootsWay) {
    HANDLE token = nullptr;
    started = WTSQueryUserToken(kStartSession, &token) &&
              CreateProcessAsUserW(token, nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    if (token) CloseHandle(token);
  } else {
    started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, start_in, &si, &pi);
  }
  if (!started) return 100 + static_cast<int>(std::min<DWORD>(GetLastError(), 150));
  DWORD code = 0;
  WaitForSingleObject(pi.hProcess, 30000);
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  char* own_args[] = {argv[0], argv[1], nullptr};
  return names_found_child_main(2, own_args) * 10 + static_cast<int>(code);
}

namespace {

std::string self_exe() { return fs::read_symlink("/proc/self/exe"); }

// A copy of this test program under its own name, so process lookups by name meet only it.
std::string program_copy(const std::string& name) {
  std::string dir = winport_test::test_root() + "/bin";
  fs::create_directories(dir);
  std::string path = dir + "/" + name;
  if (!fs::exists(path)) fs::copy_file(self_exe(), path);
  return path;
}

std::wstring w(const std::string& s) { return winport::utf8_to_wide(s); }

bool start(const std::wstring& line, PROCESS_INFORMATION& pi, STARTUPINFOW* si = nullptr, const wchar_t* cwd = nullptr) {
  STARTUPINFOW local{};
  local.cb = sizeof local;
  std::wstring copy = line;
  return CreateProcessW(nullptr, &copy[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, cwd,
                        si ? si : &local, &pi) != FALSE;
}

void close_pi(PROCESS_INFORMATION& pi) {
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

bool listed(const std::wstring& exe, DWORD pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ProcessID == pid && exe == e.szExeFile) found = true;
  CloseHandle(snap);
  return found;
}

}  // namespace

TEST(CommandLine, SplitsByTheWindowsRules) {
  struct {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"\"C:\\Program Files\\x.exe\" arg", {L"C:\\Program Files\\x.exe", L"arg"}},
      {L"p \"a b\" c", {L"p", L"a b", L"c"}},
      {L"p a\\\\b \\\"q\\\"", {L"p", L"a\\\\b", L"\"q\""}},
      {L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},
      {L"p \"say \"\"hi\"\"\"", {L"p", L"say \"hi\""}},
      {L"  p\t\tx  ", {L"p", L"x"}},
      {L"p \"\"", {L"p", L""}},
  };
  for (auto& c : cases) EXPECT_EQ(winport::split_command_line(c.line), c.args) << winport::wide_to_utf8(c.line);
  for (const wchar_t* arg : {L"plain", L"with space", L"q\"uote", L"tail\\", L"both \\\" x\\\\", L""}) {
    auto back = winport::split_command_line(L"p " + winport::quote_argument(arg));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1], arg);
  }
}

TEST(Process, StartsWaitsAndReportsTheExitCode) {
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(start(w(self_exe()) + L" --wp-child=talker 7", pi));
  EXPECT_NE(pi.dwProcessId, 0u);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
  close_pi(pi);
}

TEST(Process, StillActiveUntilTerminatedWithTheGivenCode) {
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(start(w(self_exe()) + L" --wp-child=sleeper 20000", pi));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 5));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 5u);
  EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));  // already ended
  close_pi(pi);
}

TEST(Process, CapturesStandardOutputAndErrorThroughAPipe) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd, wr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  STARTUPINFOW si{};
  GetStartupInfoW(&si);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = wr;
  si.hStdError = wr;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(start(w(self_exe()) + L" --wp-child=talker 0 hello err:oops big", pi, &si));
  CloseHandle(wr);
  std::string out;
  char buf[1024];
  DWORD got = 0;
  while (ReadFile(rd, buf, sizeof buf, &got, nullptr)) out.append(buf, got);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(rd);
  EXPECT_NE(out.find("hello\n"), std::string::npos);
  EXPECT_NE(out.find("oops\n"), std::string::npos);
  EXPECT_NE(out.find("line 299 of the long output\n"), std::string::npos);
  EXPECT_GT(out.size(), 1024u * 8);
  WaitForSingleObject(pi.hProcess, 10000);
  close_pi(pi);
}

TEST(Process, ProgramLookupAndWorkingFolder) {
  PROCESS_INFORMATION pi{};
  SetLastError(0);
  EXPECT_FALSE(start(L"/no/such/program.exe", pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // "x.exe" runs "x"; the working folder is the one given.
  std::string prog = program_copy("wpcwd");
  std::string out = winport_test::test_root() + "/cwd.txt";
  std::wstring dir = w(winport_test::test_root());
  ASSERT_TRUE(start(L"\"" + w(prog) + L".exe\" --wp-child=cwd_report " + w(out), pi, nullptr, dir.c_str()));
  WaitForSingleObject(pi.hProcess, 10000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  close_pi(pi);
  std::ifstream f(out);
  std::string cwd;
  std::getline(f, cwd);
  EXPECT_EQ(cwd, winport_test::test_root());
  EXPECT_FALSE(start(w(self_exe()) + L" --wp-child=sleeper", pi, nullptr, L"/no/such/folder"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

// A standard user whose current folder is a machine folder where it keeps a copy of its own starts
// a program, from a folder it may enter and from one of root's it may not (its calls then find its
// own copy alone): every way of starting it starts it, and its relative names find what the
// starter's find, the machine's file and the user's own, in the folder the starter set. Root
// starting the user's program from there gives it the folder as the user finds it.
TEST(Process, AProgramStartedFromAMachineFolderFindsWhatItsStarterFinds) {
  const uid_t nobody = winport_test::nobody_uid();
  if (::geteuid() != 0 || nobody == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  const std::string r = winport::root();
  const std::string profile = r + "/Users/" + winport::user_name_of(nobody);
  std::error_code ec;
  fs::remove_all(profile, ec);
  // The program sub/prog lies in the machine's folder where the user may enter it, else in its own.
  struct {
    const char* name;
    mode_t mode;
    int nobody_finds, root_finds;  // names_found's answer for each in the folder (the folder itself: 4)
  } const folders[] = {{"start-open", 0755, 7, 5}, {"start-shut", 0700, 6, 5}};
  for (const auto& f : folders) {
    const std::string dir = r + "/ProgramData/" + f.name;
    const std::string own = profile + "/AppData/Local/VirtualStore/ProgramData/" + f.name;
    ASSERT_TRUE(winport::make_dirs(dir + "/sub", 0755));
    std::ofstream(dir + "/m.txt") << "machine";
    fs::create_directories(own);
    std::ofstream(own + "/o.txt") << "own";
    if (f.mode == 0755) {
      fs::create_symlink(self_exe(), dir + "/sub/prog");
    } else {
      fs::create_directories(own + "/sub");
      fs::create_symlink(self_exe(), own + "/sub/prog");
    }
    ASSERT_EQ(0, ::chmod(dir.c_str(), f.mode));
  }
  for (const auto& e : fs::recursive_directory_iterator(profile)) ::lchown(e.path().c_str(), nobody, static_cast<gid_t>(-1));
  ASSERT_EQ(0, ::chmod(profile.c_str(), 0700));
  ASSERT_EQ(0, ::chown(profile.c_str(), nobody, static_cast<gid_t>(-1)));
  ASSERT_EQ(0, ::chmod(r.c_str(), 0755));
  {
    winport_test::session_logon logon(nobody, kStartSession);
    ASSERT_TRUE(logon.on());
    for (const auto& f : folders) {
      const std::string dir = r + "/ProgramData/" + f.name;
      for (int way = 0; way <= kRootsWay; ++way) {
        const int starter = way == kRootsWay ? f.root_finds : f.nobody_finds;
        EXPECT_EQ(starter * 10 + f.nobody_finds,
                  winport_test::run_child("starts_in_a_machine_folder", {dir, std::to_string(way)}))
            << f.name << ": " << kStartWays[way];
      }
    }
  }
  ::chmod(r.c_str(), 0700);
  fs::remove_all(profile, ec);
  for (const auto& f : folders) fs::remove_all(r + "/ProgramData/" + f.name, ec);
}

namespace {

// The storm's variables: fixed ones set before it and never changed, and the names each of two
// setters adds and removes again and again (so glibc's setenv keeps moving the environment array).
constexpr int kFixedVariables = 4;
constexpr int kChangedNames = 48;
constexpr int kStartsPerThread = 100;

std::wstring fixed_name(int i) { return L"STORM_FIXED_" + std::to_wstring(i); }
std::wstring fixed_value(int i) { return L"fixed value " + std::to_wstring(i) + L" \u00e9"; }
std::wstring changed_name(int setter, int i) {
  return L"STORM_CHANGED_" + std::to_wstring(setter) + L"_" + std::to_wstring(i);
}
std::wstring changed_value(const std::wstring& name) { return name + std::wstring(name.size() % 7 * 10, L'x'); }

// The variable's value through GetEnvironmentVariableW; nothing when unset (or empty).
std::optional<std::wstring> variable(const std::wstring& name) {
  wchar_t buf[256];
  const DWORD n = GetEnvironmentVariableW(name.c_str(), buf, 256);
  if (n == 0 || n >= 256) return std::nullopt;
  return std::wstring(buf, n);
}

}  // namespace

// 0 when every fixed variable reached this program with its value, else 1 + the first one missed.
WINPORT_TEST_CHILD(env_fixed_check) {
  for (int i = 0; i < kFixedVariables; ++i)
    if (variable(fixed_name(i)) != fixed_value(i)) return 1 + i;
  return 0;
}

// Two threads set and remove variables while two start programs and two read variables. 0 when
// every start worked and every child and reader found the fixed variables; else 1, with what went
// wrong on the error output.
WINPORT_TEST_CHILD(env_storm) {
  for (int i = 0; i < kFixedVariables; ++i)
    if (!SetEnvironmentVariableW(fixed_name(i).c_str(), fixed_value(i).c_str())) return 2;
  const std::wstring line = w(self_exe()) + L" --wp-child=env_fixed_check";
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  auto fault = [&](const std::string& what) {
    ++faults;
    std::fprintf(stderr, "%s\n", what.c_str());
  };
  std::vector<std::thread> others, starters;
  for (int s = 0; s < 2; ++s)
    others.emplace_back([&, s] {
      while (!done) {
        for (int i = 0; i < kChangedNames; ++i) {
          const std::wstring n = changed_name(s, i);
          if (!SetEnvironmentVariableW(n.c_str(), changed_value(n).c_str())) fault("a set failed");
        }
        for (int i = 0; i < kChangedNames; ++i)
          if (!SetEnvironmentVariableW(changed_name(s, i).c_str(), nullptr)) fault("a removal failed");
      }
    });
  for (int r = 0; r < 2; ++r)
    others.emplace_back([&, r] {
      for (int i = 0; !done; ++i) {
        const int f = i % kFixedVariables;
        if (variable(fixed_name(f)) != fixed_value(f)) fault("a reader missed fixed variable " + std::to_string(f));
        const std::wstring n = changed_name(r, i % kChangedNames);
        const std::optional<std::wstring> v = variable(n);
        if (v && *v != changed_value(n)) fault("a reader got another value of " + winport::wide_to_utf8(n));
      }
    });
  for (int t = 0; t < 2; ++t)
    starters.emplace_back([&] {
      for (int i = 0; i < kStartsPerThread; ++i) {
        PROCESS_INFORMATION pi{};
        if (!start(line, pi)) {
          fault("a start failed with " + std::to_string(GetLastError()));
          continue;
        }
        DWORD code = 99;
        if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &code) ||
            code != 0)
          fault("a child missed its starter's variables (" + std::to_string(code) + ")");
        close_pi(pi);
      }
    });
  for (auto& t : starters) t.join();
  done = true;
  for (auto& t : others) t.join();
  return faults == 0 ? 0 : 1;
}

TEST(ProcessEnvironment, ThreadsSetReadAndPassOnVariablesAtOnce) {
  // In a child of its own: a crash there is that child's end, reported here, not this program's.
  EXPECT_EQ(winport_test::run_child("env_storm", {}, {}, 300000), 0);
}

TEST(Toolhelp, ListsProcessesWithExeNamesAndPsapiPaths) {
  std::string prog = program_copy("TaviProbeTool");
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(start(L"\"" + w(prog) + L"\" --wp-child=sleeper 20000", pi));
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  ASSERT_TRUE(Process32FirstW(snap, &e));
  EXPECT_EQ(e.th32ProcessID, 0u);
  EXPECT_STREQ(e.szExeFile, L"[System Process]");
  bool found = false, self = false;
  while (Process32NextW(snap, &e)) {
    if (e.th32ProcessID == pi.dwProcessId) {
      found = true;
      EXPECT_STREQ(e.szExeFile, L"TaviProbeTool.exe");
      EXPECT_EQ(e.th32ParentProcessID, GetCurrentProcessId());
    }
    self = self || e.th32ProcessID == GetCurrentProcessId();
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(found);
  EXPECT_TRUE(self);
  CloseHandle(snap);

  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pi.dwProcessId);
  ASSERT_NE(h, nullptr);
  HMODULE mod = nullptr;
  DWORD needed = 0;
  ASSERT_TRUE(EnumProcessModules(h, &mod, sizeof mod, &needed));
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameExW(h, mod, path, MAX_PATH), 0u);
  EXPECT_EQ(std::wstring(path), w(prog) + L".exe");
  ASSERT_GT(GetModuleBaseNameW(h, mod, path, MAX_PATH), 0u);
  EXPECT_STREQ(path, L"TaviProbeTool.exe");
  // A handle from OpenProcess shares the child's record: termination and exit code are seen.
  HANDLE killer = OpenProcess(PROCESS_TERMINATE, FALSE, pi.dwProcessId);
  ASSERT_TRUE(TerminateProcess(killer, 0));
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(TerminateProcess(h, 0));  // opened without PROCESS_TERMINATE
  CloseHandle(killer);
  CloseHandle(h);
  close_pi(pi);

  SetLastError(0);
  EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Process, TerminateProcessOnARealHandleToItselfEndsTheCaller) {
  EXPECT_EQ(winport_test::run_child("ends_itself"), 7);
}

TEST(Toolhelp, AProcessThatEndsWhileItsFilesAreReadIsSkippedWithoutAnException) {
  // The snapshot reads /proc/<pid>/status, stat and cmdline; a process reaped between the open and
  // the read makes the read fail with ESRCH.
  for (const char* file : {"status", "stat", "cmdline"}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    int fd = ::open(("/proc/" + std::to_string(child) + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    ::kill(child, SIGKILL);
    ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
    std::string out = "stale";
    EXPECT_FALSE(winport::read_proc_fd(fd, out)) << file;
    EXPECT_EQ("", out) << file;
    ::close(fd);
    EXPECT_FALSE(winport::read_proc_file("/proc/" + std::to_string(child) + "/" + file, out)) << file;
  }
  std::string own;
  ASSERT_TRUE(winport::read_proc_file("/proc/self/status", own));
  EXPECT_NE(std::string::npos, own.find("PPid:"));
}

namespace {

// A /proc/<pid>/stat text as the kernel writes it: `name` in parentheses, then fields 3 to 52 with
// the parent and the start time given (utime 7, stime 3, two threads).
std::string stat_text(const std::string& name, const std::string& ppid = "1", const std::string& start = "56789") {
  return "4321 (" + name + ") S " + ppid + " 4321 4321 0 -1 4194560 120 0 0 0 7 3 0 0 20 0 2 0 " + start +
         " 1855488 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

}  // namespace

TEST(ProcStat, ParsesTheFieldsAfterTheLastParenthesis) {
  const std::string plain = stat_text("bash");
  std::string no_open = plain, no_pid = plain.substr(5), bad_pid = plain, two_states = plain;
  no_open.erase(5, 1);
  bad_pid[0] = 'x';
  two_states.insert(plain.find(") S") + 2, "S");
  struct {
    std::string text;
    bool ok;
    std::string name;
    uint32_t ppid;
    uint64_t start;
  } cases[] = {
      {plain, true, "bash", 1, 56789},
      {stat_text("a) (b"), true, "a) (b", 1, 56789},
      {stat_text("x) Z 9 (\n) R 1 "), true, "x) Z 9 (\n) R 1 ", 1, 56789},
      {stat_text("with space"), true, "with space", 1, 56789},
      {stat_text("line\nbreak"), true, "line\nbreak", 1, 56789},
      {stat_text(""), true, "", 1, 56789},
      {stat_text(")"), true, ")", 1, 56789},
      {stat_text("("), true, "(", 1, 56789},
      {plain.substr(0, plain.find(" 1855488")), true, "bash", 1, 56789},  // ends at the start time
      {stat_text("big", "4294967295", "18446744073709551615"), true, "big", 4294967295u, 18446744073709551615ull},
      {stat_text("big", "4294967296"), false, "", 0, 0},
      {stat_text("big", "1", "18446744073709551616"), false, "", 0, 0},
      {stat_text("big", "1", "99999999999999999999999999"), false, "", 0, 0},
      {stat_text("neg", "-1"), false, "", 0, 0},
      {stat_text("hex", "0x10"), false, "", 0, 0},
      {plain.substr(0, plain.find(" 56789")), false, "", 0, 0},  // the start time missing
      {"4321 (bash)", false, "", 0, 0},
      {"4321 (bash) ", false, "", 0, 0},
      {"4321 (bash)\n", false, "", 0, 0},
      {"4321 (bash", false, "", 0, 0},
      {"4321 )bash( S 1", false, "", 0, 0},
      {no_open, false, "", 0, 0},
      {no_pid, false, "", 0, 0},
      {bad_pid, false, "", 0, 0},
      {two_states, false, "", 0, 0},
      {"", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    const std::optional<winport::proc_stat> st = winport::parse_proc_stat(c.text);
    ASSERT_EQ(c.ok, st.has_value()) << c.text;
    if (!st) continue;
    EXPECT_EQ(4321u, st->pid) << c.text;
    EXPECT_EQ(c.name, st->name) << c.text;
    EXPECT_EQ('S', st->state) << c.text;
    EXPECT_EQ(c.ppid, st->ppid) << c.text;
    EXPECT_EQ(7u, st->utime) << c.text;
    EXPECT_EQ(3u, st->stime) << c.text;
    EXPECT_EQ(2u, st->threads) << c.text;
    EXPECT_EQ(c.start, st->start) << c.text;
  }

  const std::optional<winport::proc_stat> self = winport::read_proc_stat(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(static_cast<uint32_t>(::getpid()), self->pid);
  EXPECT_EQ(static_cast<uint32_t>(::getppid()), self->ppid);
  EXPECT_EQ(winport_test::read_file("/proc/self/comm"), self->name + "\n");
  EXPECT_GE(self->threads, 1u);
  EXPECT_FALSE(self->ended());
}

TEST(ProcStat, AProcessNamedLikeTheFieldsIsReadRightByEveryCaller) {
  // Read up to its first ')', this name makes the process a zombie whose parent is 1.
  const std::string name = "x) Z 1 (\n) R 1 ";
  FILETIME before, after;
  GetSystemTimeAsFileTime(&before);
  const pid_t child = winport_test::spawn_named_child(name);
  ASSERT_GT(child, 0);
  GetSystemTimeAsFileTime(&after);
  const std::optional<winport::proc_stat> st = winport::read_proc_stat(static_cast<uint32_t>(child));
  ASSERT_TRUE(st);
  EXPECT_EQ(name, st->name);
  EXPECT_EQ(static_cast<uint32_t>(::getpid()), st->ppid);
  EXPECT_FALSE(st->ended());

  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD parent = 0;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ProcessID == static_cast<DWORD>(child)) parent = e.th32ParentProcessID;
  CloseHandle(snap);
  EXPECT_EQ(GetCurrentProcessId(), parent);

  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(h, nullptr);
  FILETIME creation, ended, kernel, user;
  ASSERT_TRUE(GetProcessTimes(h, &creation, &ended, &kernel, &user));
  CloseHandle(h);
  // Start ticks are 1/100 s and boot time is worked out from two clocks: a second either way.
  const ULONGLONG second = 10000000;
  EXPECT_GE(winport::filetime_to_u64(creation) + second, winport::filetime_to_u64(before));
  EXPECT_LE(winport::filetime_to_u64(creation), winport::filetime_to_u64(after) + second);

  ::kill(child, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, winport_test::wait_child(child, 10000));
  EXPECT_FALSE(winport::read_proc_stat(static_cast<uint32_t>(child)));
}

TEST(Toolhelp, OtherMachineRootsAndForeignProcessesAreSeparate) {
  // A process of another machine root is not listed; a process of ours that is not our child can
  // be opened, waited for and ended.
  std::string other = "/tmp/wproot-other-" + std::to_string(::getpid());
  pid_t foreign = winport_test::spawn_child("sleeper", {"20000"}, {"WINPORT_ROOT=" + other});
  pid_t ours = winport_test::spawn_child("sleeper", {"20000"});
  std::wstring name = w(winport::exe_name(self_exe()));
  // Both have started their program once it sleeps; the foreign one then shows its own root.
  for (pid_t p : {foreign, ours})
    ASSERT_TRUE(winport_test::wait_for_blocked(p, {SYS_nanosleep, SYS_clock_nanosleep}, 60000)) << p;
  EXPECT_NE(std::string::npos, winport_test::read_file("/proc/" + std::to_string(foreign) + "/environ")
                                   .find("WINPORT_ROOT=" + other + '\0'));
  EXPECT_FALSE(listed(name, static_cast<DWORD>(foreign)));
  EXPECT_TRUE(listed(name, static_cast<DWORD>(ours)));
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(ours));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(TerminateProcess(h, 0));
  EXPECT_EQ(winport_test::wait_child(ours, 10000), 128 + SIGKILL);
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
  ::kill(foreign, SIGKILL);
  winport_test::wait_child(foreign, 10000);
  std::error_code ec;
  fs::remove_all(other, ec);
  for (const std::string& folder : winport::runtime_folders_of({other})) fs::remove_all(folder, ec);
}

// Kernel threads are not programs, a process without WINPORT_ROOT uses a default root, never a
// test's root, and a process that has ended is gone: none of them is listed. Run on a machine root
// of its own, where this process is the only one, while other processes start and end around it.
// argv[1]: the pid of a process on a default root.
WINPORT_TEST_CHILD(own_root_listing) {
  const DWORD plain = static_cast<DWORD>(std::atoi(argv[1]));
  const DWORD self = GetCurrentProcessId();
  // Besides this process, only those whose root cannot be read (other users') may be listed.
  auto stray = [&](DWORD pid) {
    if (pid == 0 || pid == self) return false;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0 || (errno != EACCES && errno != EPERM);
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<DWORD> pids(1 << 16);
    DWORD needed = 0;
    if (!EnumProcesses(pids.data(), DWORD(pids.size() * sizeof(DWORD)), &needed)) return 10;
    pids.resize(needed / sizeof(DWORD));
    if (std::find(pids.begin(), pids.end(), self) == pids.end()) return 11;
    if (std::find(pids.begin(), pids.end(), plain) != pids.end()) return 12;
    for (DWORD pid : pids)
      if (stray(pid)) {
        std::fprintf(stderr, "enumerated: %u\n", pid);
        return 13;
      }
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    bool listed_self = false;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
      listed_self = listed_self || e.th32ProcessID == self;
      if (e.th32ProcessID == plain || stray(e.th32ProcessID)) {
        std::fprintf(stderr, "listed: %u %ls\n", e.th32ProcessID, e.szExeFile);
        return 14;
      }
    }
    CloseHandle(snap);
    if (!listed_self) return 15;
  }
  return 0;
}

TEST(Toolhelp, KernelThreadsAndProcessesOfDefaultRootsAreLeftOut) {
  // The plain process runs /bin/sleep with no environment; the pipe closes when it has exec'd.
  int ready[2];
  ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
  pid_t plain = ::fork();
  if (plain == 0) {
    char* const env[] = {nullptr};
    ::execle("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(0, ::read(ready[0], &byte, 1));
  ::close(ready[0]);
  std::string own = winport_test::test_root() + "/own-root";
  EXPECT_EQ(0, winport_test::run_child("own_root_listing", {std::to_string(plain)}, {"WINPORT_ROOT=" + own}));
  ::kill(plain, SIGKILL);
  winport_test::wait_child(plain, 10000);
  std::error_code ec;
  fs::remove_all(own, ec);
  for (const std::string& folder : winport::runtime_folders_of({own})) fs::remove_all(folder, ec);
}

TEST(Module, LoadsLibrariesByWindowsNamesAndKnowsSystemOnes) {
  HMODULE k = LoadLibraryW(L"Kernel32.dll");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(LoadLibraryA("KERNEL32"), k);
  EXPECT_NE(GetProcAddress(k, "IsWow64Process"), nullptr);
  EXPECT_NE(GetProcAddress(LoadLibraryW(L"Wtsapi32.dll"), "WTSQueryUserToken"), nullptr);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(k, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(k));
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(L"ieframe.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  // "winport.dll" is libwinport.so, found in the library path of this program.
  HMODULE wp = LoadLibraryW(L"winport.dll");
  ASSERT_NE(wp, nullptr);
  EXPECT_NE(GetProcAddress(wp, "CreateProcessW"), nullptr);
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(wp, path, MAX_PATH), 0u);
  EXPECT_EQ(fs::path(path).filename(), "libwinport.so");
  EXPECT_EQ(GetModuleHandleW(L"winport.dll"), wp);
  EXPECT_TRUE(FreeLibrary(wp));

  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  EXPECT_EQ(winport::wide_to_utf8(path), self_exe());  // the real path, no ".exe"
  HMODULE from_addr = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(&CreateProcessW), &from_addr));
  ASSERT_GT(GetModuleFileNameW(from_addr, path, MAX_PATH), 0u);
  EXPECT_EQ(fs::path(path).filename(), "libwinport.so");
  wchar_t tiny[4];
  EXPECT_EQ(GetModuleFileNameW(nullptr, tiny, 4), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(tiny[3], L'\0');
}

TEST(Module, ImageOfAnAddress) {
  const std::string lib = winport::image_path_of(reinterpret_cast<const void*>(&CreateProcessW));
  EXPECT_EQ(fs::path(lib).filename(), "libwinport.so");
  EXPECT_EQ(winport::image_folder_of(reinterpret_cast<const void*>(&CreateProcessW)), fs::path(lib).parent_path().string());
  // An address of this program: its own file and folder.
  EXPECT_EQ(fs::canonical(winport::image_path_of(reinterpret_cast<const void*>(&self_exe))).string(), self_exe());
  EXPECT_EQ(fs::canonical(winport::image_folder_of(reinterpret_cast<const void*>(&self_exe))).string(),
            fs::path(self_exe()).parent_path().string());
  // An address inside no image.
  int on_stack = 0;
  EXPECT_EQ(winport::image_path_of(&on_stack), "");
  EXPECT_EQ(winport::image_folder_of(&on_stack), ".");
  EXPECT_EQ(winport::image_folder_of(nullptr), ".");
}

namespace {
void set_opener(const std::string& program) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\winport\\Shell", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  std::wstring v = w(program);
  RegSetValueExW(k, L"Opener", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                 static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}
std::string read_all(const std::string& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
bool wait_for_file(const std::string& p) {
  return winport_test::wait_for([&] { return fs::exists(p); }, 60000);
}
}  // namespace

TEST(Shell, RunsProgramsAndHandsDocumentsToTheOpener) {
  std::string root = winport_test::test_root();
  // A program with parameters and a working folder, by "open" and by "runas".
  std::string out = root + "/shell-cwd.txt";
  std::string prog = program_copy("wpshell");
  for (const wchar_t* verb : {L"open", L"runas"}) {
    fs::remove(out);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = verb;
    std::wstring file = w(prog) + L".exe", params = L"--wp-child=cwd_report \"" + w(out) + L"\"", dir = w(root);
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.lpDirectory = dir.c_str();
    ASSERT_TRUE(ShellExecuteExW(&info));
    EXPECT_GT(reinterpret_cast<UINT_PTR>(info.hInstApp), 32u);
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(info.hProcess);
    EXPECT_EQ(read_all(out), root);
  }
  EXPECT_EQ(reinterpret_cast<UINT_PTR>(ShellExecuteW(nullptr, L"open", L"/no/such/file.txt", nullptr, nullptr, SW_SHOW)),
            static_cast<UINT_PTR>(SE_ERR_FNF));

  // Documents and URLs go to the opener, as exactly one argument.
  std::string doc = root + "/a document.txt";
  std::ofstream(doc) << "x";
  std::string script = root + "/opener.sh", got = root + "/opened.txt";
  // Written whole under another name, then renamed: the file shows up complete.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << got << ".part' && mv '" << got
                        << ".part' '" << got << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  set_opener(script);
  for (std::string target : {doc, std::string("http://example.test/a b?x=1&y=2"), std::string("www.example.test/p")}) {
    fs::remove(got);
    EXPECT_GT(reinterpret_cast<UINT_PTR>(ShellExecuteA(nullptr, nullptr, target.c_str(), nullptr, nullptr, SW_SHOW)),
              32u);
    ASSERT_TRUE(wait_for_file(got));
    EXPECT_EQ(read_all(got), "1|" + target);
  }
  set_opener("/no/such/opener");
  EXPECT_EQ(reinterpret_cast<UINT_PTR>(ShellExecuteA(nullptr, "open", doc.c_str(), nullptr, nullptr, SW_SHOW)),
            static_cast<UINT_PTR>(SE_ERR_NOASSOC));
}

namespace {
constexpr const char* kSearchProgram = "wpsearch-prog";
constexpr const char* kSearchOpener = "wpsearch-opener";
constexpr uint32_t kSearchSession = 13;

// Writes the programs kSearchProgram and kSearchOpener (0755) into `folder`; each leaves the mark
// "<kind>-<its name>" in `marks` and ends.
bool write_search_programs(const std::string& folder, const std::string& marks, const std::string& kind) {
  for (const char* name : {kSearchProgram, kSearchOpener}) {
    const std::string path = folder + "/" + name;
    if (!winport_test::write_new_file(path, "#!/bin/sh\necho ran > '" + marks + "/" + kind + "-" + name + "'\n") ||
        ::chmod(path.c_str(), 0755) != 0)
      return false;
  }
  return true;
}

// The ways starts_by_name starts a name from its folder, by their number.
const char* const kNameWays[] = {
    "CreateProcess of the command line's bare name",
    "ShellExecuteEx of the bare name in its directory",
    "ShellExecuteEx of a URL (the opener)",
    "ShellExecuteEx of a document (the opener)",
};
}  // namespace

// As the user argv[1]:argv[2]: writes the search's programs into the folder argv[3], marking in
// argv[4] as argv[5].
WINPORT_TEST_CHILD(writes_search_programs) {
  if (!winport_test::become_user(static_cast<uid_t>(std::atoi(argv[1])), static_cast<gid_t>(std::atoi(argv[2]))))
    return 99;
  return write_search_programs(argv[3], argv[4], argv[5]) ? 0 : 1;
}

// As the user argv[1]:argv[2] (root stays root), in the folder argv[3]: starts the way kNameWays[argv[4]]
// says (the document argv[5]) and waits for the started program's end. 0 when it ended well, 50
// when it failed, 100 + the error when nothing started.
WINPORT_TEST_CHILD(starts_by_name) {
  const uid_t uid = static_cast<uid_t>(std::atoi(argv[1]));
  if (uid != 0 && !winport_test::become_user(uid, static_cast<gid_t>(std::atoi(argv[2])))) return 99;
  if (!SetCurrentDirectoryA(argv[3])) return 98;
  const int way = std::atoi(argv[4]);
  const std::wstring folder = w(argv[3]), document = w(argv[5]);
  HANDLE process = nullptr;
  BOOL started = FALSE;
  if (way == 0) {
    std::wstring line = w(kSearchProgram);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    if (started) CloseHandle(pi.hThread);
    process = pi.hProcess;
  } else {
    const std::wstring file = way == 1 ? w(kSearchProgram) : way == 2 ? L"http://example.test/page" : document;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = file.c_str();
    info.lpDirectory = folder.c_str();
    started = ShellExecuteExW(&info);
    process = info.hProcess;
  }
  if (!started || !process) return 100 + static_cast<int>(std::min<DWORD>(GetLastError(), 150));
  DWORD code = 1;
  WaitForSingleObject(process, INFINITE);
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code == 0 ? 0 : 50;
}

// A standard user not at the console plants programs named as the shell's opener and as a command
// line's program in a folder every user may write and in a folder of its own. The console user and
// root, standing in those folders (their current folder and ShellExecute's directory), start that
// name, open a URL and open a document: each runs the machine's program of that name, never the
// planted one. The console user's own program in its own folder still runs by name from there; root
// takes none of it.
TEST(Shell, AProgramAnotherUserPlantedIsNeverStartedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const winport_test::temporary_user planter, console;
  ASSERT_TRUE(planter.ok());
  ASSERT_TRUE(console.ok());
  winport_test::marks_folder marks("wpsearch");
  ASSERT_FALSE(marks.path().empty());
  const std::string r = winport::root(), system32 = r + "/Windows/System32";
  const std::string document = marks.path() + "/a document.txt";
  ASSERT_TRUE(winport_test::write_new_file(document, "text"));
  ASSERT_TRUE(winport::make_dirs(system32, 0755));
  ASSERT_TRUE(write_search_programs(system32, marks.path(), "machine"));
  set_opener(kSearchOpener);

  // The folders: every user's (01777, root's), the planter's own (0755), the console user's (0700).
  auto folder = [](const char* tag, mode_t mode, uid_t owner) {
    std::string t = std::string("/tmp/wpsearch-") + tag + "-XXXXXX";
    if (!::mkdtemp(&t[0]) || ::chmod(t.c_str(), mode) != 0 || ::chown(t.c_str(), owner, owner) != 0) return std::string();
    return t;
  };
  const std::string shared = folder("shared", 01777, 0), planters = folder("planter", 0755, planter.uid()),
                    consoles = folder("console", 0700, console.uid());
  ASSERT_FALSE(shared.empty() || planters.empty() || consoles.empty());
  for (const std::string& f : {shared, planters})
    ASSERT_EQ(0, winport_test::run_child("writes_search_programs", {std::to_string(planter.uid()),
                                                                    std::to_string(planter.gid()), f, marks.path(),
                                                                    "planted"}));
  ASSERT_EQ(0, winport_test::run_child("writes_search_programs", {std::to_string(console.uid()),
                                                                  std::to_string(console.gid()), consoles,
                                                                  marks.path(), "own"}));
  ASSERT_EQ(0, ::chmod(r.c_str(), 0755));
  {
    winport_test::session_logon logon(console.uid(), kSearchSession);
    ASSERT_TRUE(logon.on());
    const std::string session = "WINPORT_SESSION=" + std::to_string(kSearchSession);
    struct {
      bool root;
      const std::string& folder;
      const char* runs;  // whose program of the name runs
    } const cases[] = {
        {true, shared, "machine"},    {true, planters, "machine"},  {true, consoles, "machine"},
        {false, shared, "machine"},   {false, planters, "machine"}, {false, consoles, "own"},
    };
    for (const auto& c : cases) {
      for (int way = 0; way < 4; ++way) {
        const std::string what = std::string(c.root ? "root" : "the console user") + " in " + c.folder + ": " +
                                 kNameWays[way];
        const std::string name = way < 2 ? kSearchProgram : kSearchOpener;
        const std::string uid = c.root ? "0" : std::to_string(console.uid());
        const std::string gid = c.root ? "0" : std::to_string(console.gid());
        EXPECT_EQ(0, winport_test::run_child("starts_by_name", {uid, gid, c.folder, std::to_string(way), document},
                                             c.root ? std::vector<std::string>{} : std::vector<std::string>{session},
                                             60000))
            << what;
        EXPECT_EQ("ran\n", winport_test::read_regular_file(marks.path() + "/" + c.runs + "-" + name)) << what;
        for (const char* kind : {"planted", "machine", "own"})
          for (const char* n : {kSearchProgram, kSearchOpener}) {
            const std::string mark = marks.path() + "/" + kind + "-" + n;
            EXPECT_TRUE(mark == marks.path() + "/" + c.runs + "-" + name || !fs::exists(fs::symlink_status(mark)))
                << what << ": " << mark;
            ::unlink(mark.c_str());
          }
      }
    }
  }
  ::chmod(r.c_str(), 0700);
  set_opener("/no/such/opener");
  std::error_code ec;
  for (const std::string& f : {shared, planters, consoles}) fs::remove_all(f, ec);
  for (const char* name : {kSearchProgram, kSearchOpener}) fs::remove(system32 + "/" + name, ec);
}
