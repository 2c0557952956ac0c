#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "winport/fs.h"
#include "winport/session.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace fs = std::filesystem;

// Writes who and where it runs: uid gid session effective-capabilities MARK.
WINPORT_TEST_CHILD(whoami) {
  std::ifstream status("/proc/self/status");
  std::string line, caps = "?";
  while (std::getline(status, line))
    if (line.compare(0, 7, "CapEff:") == 0) caps = line.substr(7 + line.substr(7).find_first_not_of(" \t"));
  const char* mark = std::getenv("AGENT_MARK");
  std::ofstream(argv[1]) << ::getuid() << ' ' << ::getgid() << ' ' << winport::current_session_id() << ' ' << caps
                         << ' ' << (mark ? mark : "-");
  return 0;
}

namespace {

std::string explorer_path() { return winport_test::build_bin_dir() + "/explorer"; }

// Starts the session agent for `session` as `uid` (root keeps its own rights).
pid_t start_agent(DWORD session, uid_t uid, gid_t gid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(120);
    ::setenv("WINPORT_SESSION", std::to_string(session).c_str(), 1);
    ::setenv("AGENT_MARK", "agent-env", 1);
    ::execl(explorer_path().c_str(), "explorer", static_cast<char*>(nullptr));
    ::_exit(121);
  }
  return pid;
}

bool wait_logged_on(DWORD session, bool want) {
  for (int i = 0; i < 500; ++i) {
    winport::session_info info;
    if (winport::session_lookup(session, info) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void stop_agent(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
}

std::string read_all(const std::string& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Session, NobodyLoggedOnGivesNoToken) {
  HANDLE token = nullptr;
  SetLastError(0);
  EXPECT_FALSE(WTSQueryUserToken(7, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  DWORD s = 99;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &s));
  EXPECT_EQ(s, winport::current_session_id());
}

TEST(Session, AgentRegistersTheSessionAndProgramsStartAsItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start an agent as another user";
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  std::string root = winport_test::test_root();
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  std::string out_dir = root + "/out";
  fs::create_directories(out_dir);
  fs::permissions(out_dir, fs::perms::all);

  pid_t agent = start_agent(7, uid, gid);
  ASSERT_TRUE(wait_logged_on(7, true));
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 7u);
  DWORD s = 0;
  ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(agent), &s));
  EXPECT_EQ(s, 7u);
  // A second agent for the same session is refused.
  pid_t second = start_agent(7, uid, gid);
  int status = 0;
  ::waitpid(second, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);

  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(7, &token));
  DWORD token_session = 0, needed = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &token_session, sizeof token_session, &needed));
  EXPECT_EQ(token_session, 7u);
  HANDLE linked = nullptr;
  EXPECT_FALSE(GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_LOGON_SESSION));
  HANDLE primary = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &primary));
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &luid));
  TOKEN_PRIVILEGES tp{1, {{luid, SE_PRIVILEGE_ENABLED}}};
  EXPECT_TRUE(AdjustTokenPrivileges(primary, FALSE, &tp, sizeof tp, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));

  LPVOID env = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&env, primary, FALSE));
  bool mark = false, session_var = false;
  for (auto* p = static_cast<const wchar_t*>(env); *p; p += std::wcslen(p) + 1) {
    mark = mark || std::wcscmp(p, L"AGENT_MARK=agent-env") == 0;
    session_var = session_var || std::wcscmp(p, L"WINPORT_SESSION=7") == 0;
  }
  EXPECT_TRUE(mark);
  EXPECT_TRUE(session_var);

  std::string out = out_dir + "/who.txt";
  std::wstring line = L"\"" + winport::utf8_to_wide(fs::read_symlink("/proc/self/exe").string()) +
                      L"\" --wp-child=whoami " + winport::utf8_to_wide(out);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessAsUserW(primary, nullptr, &line[0], nullptr, nullptr, FALSE,
                                   CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE, env,
                                   nullptr, &si, &pi))
      << GetLastError();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(read_all(out), std::to_string(uid) + " " + std::to_string(gid) + " 7 0000000000000000 agent-env");
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  DestroyEnvironmentBlock(env);
  CloseHandle(primary);
  CloseHandle(token);

  stop_agent(agent);
  ASSERT_TRUE(wait_logged_on(7, false));
  EXPECT_FALSE(WTSQueryUserToken(7, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

TEST(Session, DeadAgentLeavesNoSessionAndOwnTokenIsPlain) {
  pid_t agent = start_agent(9, ::geteuid(), ::getegid());
  ASSERT_TRUE(wait_logged_on(9, true));
  ::kill(agent, SIGKILL);
  int status;
  ::waitpid(agent, &status, 0);
  HANDLE token = nullptr;
  EXPECT_FALSE(WTSQueryUserToken(9, &token));
  // A new agent takes over the stale registration.
  agent = start_agent(9, ::geteuid(), ::getegid());
  EXPECT_TRUE(wait_logged_on(9, true));
  stop_agent(agent);

  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD session = 99, needed = 0, type = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &needed));
  EXPECT_EQ(session, winport::current_session_id());
  ASSERT_TRUE(GetTokenInformation(token, TokenElevationType, &type, sizeof type, &needed));
  EXPECT_EQ(type, static_cast<DWORD>(TokenElevationTypeDefault));
  CloseHandle(token);
}
