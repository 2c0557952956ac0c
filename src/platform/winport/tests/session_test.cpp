#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/service.h"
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
  // The user's own registry lives in the profile its logon made.
  HKEY key = nullptr;
  const DWORD value = 7;
  const bool hkcu = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\WhoAmI", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &key, nullptr) == ERROR_SUCCESS &&
                    RegSetValueExW(key, L"Mark", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof value) == ERROR_SUCCESS;
  if (key) RegCloseKey(key);
  std::ofstream(argv[1]) << ::getuid() << ' ' << ::getgid() << ' ' << winport::current_session_id() << ' ' << caps
                         << ' ' << (mark ? mark : "-") << (hkcu ? " hkcu" : " no-hkcu");
  return 0;
}

namespace {

std::string explorer_path() { return winport_test::build_bin_dir() + "/explorer"; }

// Starts root's session agent for `session` and the user `uid`, marking it as the console.
pid_t start_agent(DWORD session, uid_t uid, gid_t) {
  const std::string user = std::to_string(uid);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("WINPORT_SESSION", std::to_string(session).c_str(), 1);
    ::setenv("AGENT_MARK", "agent-env", 1);
    ::execl(explorer_path().c_str(), "explorer", "--console", "--user", user.c_str(), static_cast<char*>(nullptr));
    ::_exit(121);
  }
  return pid;
}

bool wait_logged_on(DWORD session, bool want) {
  for (int i = 0; i < 3000; ++i) {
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
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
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
  const std::string name = pw->pw_name;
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
  EXPECT_EQ(read_all(out), std::to_string(uid) + " " + std::to_string(gid) + " 7 0000000000000000 agent-env hkcu");
  struct stat profile {};
  ASSERT_EQ(::lstat((root + "/Users/" + name).c_str(), &profile), 0);
  EXPECT_TRUE(S_ISDIR(profile.st_mode));
  EXPECT_EQ(profile.st_uid, uid);
  EXPECT_EQ(profile.st_mode & 07777, 0700u);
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

namespace {
constexpr uid_t kConsoleUid = 64123;  // the console user: a user with no account

// What a process sees of sessions, as "<register> <own session> <console>": whether it could
// register argv[1] (with the console mark), the session it is in, and the console session.
std::string sessions_seen_by_this_process(DWORD wanted) {
  bool registered = winport::session_register(wanted, static_cast<uint32_t>(::geteuid()), true);
  DWORD err = GetLastError();
  std::string out = registered ? "registered" : "refused-" + std::to_string(err);
  return out + " " + std::to_string(winport::current_session_id()) + " " +
         std::to_string(WTSGetActiveConsoleSessionId());
}
}  // namespace

// As argv[2] (a uid): writes sessions_seen_by_this_process(argv[3]) to argv[1], then stays until
// its standard input ends.
WINPORT_TEST_CHILD(session_claims) {
  const uid_t uid = static_cast<uid_t>(std::atoi(argv[2]));
  if (!winport_test::become_user(uid, uid)) return 20;
  std::ofstream(argv[1]) << sessions_seen_by_this_process(static_cast<DWORD>(std::atoi(argv[3])));
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// Root's table decides: another user can neither register a session nor join the console user's
// nor move the console; root's programs see that user's process in no session; tokens name their
// user.
TEST(Session, OnlyRootMakesSessionsAndAUserJoinsOnlyItsOwn) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  std::string root = winport_test::test_root();
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const std::string out_dir = root + "/claims";
  fs::create_directories(out_dir);
  fs::permissions(out_dir, fs::perms::all);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
  // Session 6 is logged on but not the console; session 2 is the console user's.
  ASSERT_TRUE(winport::session_register(6, kConsoleUid));
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
  ASSERT_TRUE(winport::session_register(2, kConsoleUid, true));
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 2u);
  uint32_t uid = 0;
  ASSERT_TRUE(winport::session_uid(2, uid));
  EXPECT_EQ(uid, kConsoleUid);
  EXPECT_FALSE(winport::session_register(2, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  const std::string nobody = std::to_string(winport_test::nobody_uid()), console = std::to_string(kConsoleUid);
  struct Case {
    const char* what;
    std::string uid, session, wanted, seen;
  } cases[] = {
      {"nobody in the console user's session", nobody, "2", "1",
       "refused-5 " + std::to_string(0xFFFFFFFFu) + " 2"},
      {"nobody in a session no one holds", nobody, "3", "3", "refused-5 3 2"},
      {"the console user in its own session", console, "2", "4", "refused-5 2 2"},
  };
  for (const Case& c : cases) {
    const std::string out = out_dir + "/" + c.uid + "-" + c.session;
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(input[0], 0);
      ::close(input[1]);
      ::setenv("WINPORT_SESSION", c.session.c_str(), 1);
      ::execl("/proc/self/exe", "session_test", "--wp-child=session_claims", out.c_str(), c.uid.c_str(),
              c.wanted.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    ASSERT_TRUE(winport_test::wait_for([&] { return !read_all(out).empty(); }, 30000)) << c.what;
    EXPECT_EQ(read_all(out), c.seen) << c.what;
    // Root's view of the process: its session only when root's table gives it to its user.
    DWORD session = 99;
    BOOL known = ProcessIdToSessionId(static_cast<DWORD>(child), &session);
    if (c.seen.find(" 4294967295 ") != std::string::npos) {
      EXPECT_FALSE(known) << c.what;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
    } else {
      EXPECT_TRUE(known) << c.what;
      EXPECT_EQ(std::to_string(session), c.session) << c.what;
    }
    // Its token names its user: S-1-22-1-<uid>.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(process, nullptr);
    HANDLE token = nullptr;
    if (known) {
      ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &token)) << c.what;
      DWORD needed = 0;
      EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
      std::vector<BYTE> user(needed);
      ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), needed, &needed));
      PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
      const DWORD expected[] = {0x00000201, 0x16000000, 1, static_cast<DWORD>(std::stoul(c.uid))};
      ASSERT_EQ(GetLengthSid(sid), sizeof expected);
      EXPECT_EQ(std::memcmp(sid, expected, sizeof expected), 0) << c.what;
      EXPECT_TRUE(EqualSid(sid, sid));
      CloseHandle(token);
    } else {
      EXPECT_FALSE(OpenProcessToken(process, TOKEN_QUERY, &token)) << c.what;
    }
    CloseHandle(process);
    ::close(input[1]);
    EXPECT_EQ(winport_test::wait_child(child), 0) << c.what;
  }
  // Nothing moved: the console user still holds session 2, the console.
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 2u);
  ASSERT_TRUE(winport::session_uid(2, uid));
  EXPECT_EQ(uid, kConsoleUid);
  EXPECT_FALSE(winport::session_uid(1, uid));
  winport::session_unregister(6);
  winport::session_unregister(2);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
  fs::remove_all(out_dir);
}

// As the user argv[1] (a uid), the user of session argv[2]: rewrites, reopens and retimes its own
// environment file in root's table, then reads the table. 0 when all of it worked.
WINPORT_TEST_CHILD(own_session_files) {
  const uid_t uid = static_cast<uid_t>(std::atoi(argv[1]));
  if (!winport_test::become_user(uid, uid)) return 20;
  const std::string env = winport::runtime_dir() + "/sessions/" + argv[2] + ".env";
  const int fd = ::open(env.c_str(), O_WRONLY | O_APPEND);
  bool done = fd >= 0 && ::write(fd, "X=1", 4) == 4 && ::fchmod(fd, 0640) == 0 && ::futimens(fd, nullptr) == 0;
  if (fd >= 0) ::close(fd);
  uint32_t holder = 0;
  done = done && winport::session_uid(static_cast<DWORD>(std::atoi(argv[2])), holder) && holder == uid &&
         WTSGetActiveConsoleSessionId() == static_cast<DWORD>(std::atoi(argv[2]));
  return done ? 0 : 21;
}

// The watch a root service keeps on the table wakes when root logs a session on or off (marking
// the console), not at anything the session's user does to its own files or at readers; the agent
// the table names is the registering process.
TEST(Session, TheTableWatchWakesAtRootsChangesOnly) {
  const uid_t nobody = winport_test::nobody_uid();
  if (::geteuid() != 0 || nobody == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  fs::permissions(winport_test::test_root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
  const int watch = winport::session_table_watch();
  ASSERT_GE(watch, 0);
  // Whether the watch had woken; its changes taken.
  const auto woken = [watch] {
    pollfd p{watch, POLLIN, 0};
    const bool any = ::poll(&p, 1, 0) == 1;
    char buf[4096];
    while (::read(watch, buf, sizeof buf) > 0) {
    }
    return any;
  };
  EXPECT_FALSE(woken());
  ASSERT_TRUE(winport::session_register(5, nobody, true));
  EXPECT_TRUE(woken());
  uint32_t uid = 0;
  DWORD pid = 0;
  ASSERT_TRUE(winport::session_agent(5, uid, pid));
  EXPECT_EQ(nobody, uid);
  EXPECT_EQ(static_cast<DWORD>(::getpid()), pid);
  EXPECT_EQ(0, winport_test::run_child("own_session_files", {std::to_string(nobody), "5"}));
  EXPECT_FALSE(woken());
  winport::session_unregister(5);
  EXPECT_TRUE(woken());
  EXPECT_FALSE(winport::session_agent(5, uid, pid));
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
  ::close(watch);
}

// A root program following the console: one descriptor wakes at each logon marked as the console,
// at the console's agent ending without a word to the table (a logoff as an agent that became its
// user leaves it), and the console's user is the one the live console's agent names, or none.
TEST(Session, TheConsoleFollowerWakesAsTheConsolePassesAndAtItsAgentsEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to log users on";
  fs::permissions(winport_test::test_root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
  constexpr uid_t kOther = 64124;
  winport::console_follower follower;
  ASSERT_GE(follower.fd(), 0);
  uint32_t uid = 0;
  EXPECT_FALSE(follower.current(uid));
  // Waits for the descriptor to wake, then reads the console: its user, or -1.
  const auto next = [&] {
    pollfd p{follower.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return int64_t(-2);
    uint32_t u = 0;
    return follower.current(u) ? int64_t(u) : int64_t(-1);
  };
  // The wake comes with the table's changes: read again until it shows the user (or give up).
  const auto follows = [&](int64_t want) {
    for (int i = 0; i < 20; ++i) {
      int64_t got = next();
      if (got == want) return true;
      if (got == -2) return false;
    }
    return false;
  };
  pid_t first = start_agent(7, kConsoleUid, kConsoleUid);
  ASSERT_TRUE(follows(kConsoleUid));
  ASSERT_TRUE(winport::console_user(uid));
  EXPECT_EQ(uid, kConsoleUid);
  pid_t second = start_agent(8, kOther, kOther);
  ASSERT_TRUE(follows(kOther));
  // The console's agent ends: its registration and the console mark stay, its user is no console.
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
  EXPECT_EQ(next(), -1);
  EXPECT_FALSE(winport::console_user(uid));
  winport::session_info info;
  EXPECT_FALSE(winport::session_lookup(8, info));
  stop_agent(first);
}

// Root's servers judge a peer at each request: root is root at any time; a user is the console's
// from the moment its logon is marked as the console, and another user at the very next question
// once another logon took the console or its agent ended, without a pause or a second look.
TEST(Session, APeersStandingIsTheConsolesAsItIsAtEachQuestion) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to log users on";
  fs::permissions(winport_test::test_root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
  using winport::standing;
  constexpr uid_t kOther = 64125;
  winport::standing_check check;
  const auto at_console = [](uid_t want) {
    return winport_test::wait_for(
        [want] {
          uint32_t uid = 0;
          return winport::console_user(uid) && uid == want;
        },
        30000);
  };
  EXPECT_EQ(standing::root, check.of(0));
  EXPECT_EQ(standing::other, check.of(kConsoleUid));
  const pid_t first = start_agent(7, kConsoleUid, kConsoleUid);
  ASSERT_TRUE(at_console(kConsoleUid));
  // Asked many times over: the same answer, read from the table once.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(standing::console, check.of(kConsoleUid));
  EXPECT_EQ(standing::other, check.of(kOther));
  EXPECT_EQ(standing::console, winport::standing_check().of(kConsoleUid));
  const pid_t second = start_agent(8, kOther, kOther);
  ASSERT_TRUE(at_console(kOther));
  EXPECT_EQ(standing::other, check.of(kConsoleUid));
  EXPECT_EQ(standing::console, check.of(kOther));
  // The console's agent ends, its registration and mark left behind: no one is at the console.
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
  EXPECT_EQ(standing::other, check.of(kOther));
  EXPECT_EQ(standing::other, check.of(kConsoleUid));
  EXPECT_EQ(standing::other, winport::standing_check().of(kOther));
  EXPECT_EQ(standing::root, check.of(0));
  stop_agent(first);
}

namespace {
// The processes `pid` started that still run (its children, from /proc).
std::vector<pid_t> children_of(pid_t pid) {
  std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}
int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// Whether the process a pidfd holds ends within `ms`.
bool ends(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}
}  // namespace

// A program of the session (started through the session's token): starts another that takes no
// SIGTERM, then both wait to be ended.
WINPORT_TEST_CHILD(logon_program) {
  if (::fork() == 0) {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  for (;;) ::pause();
}

// argv: uid, gid. Becomes that user and waits to be ended.
WINPORT_TEST_CHILD(stays_as) {
  if (!winport_test::become_user(static_cast<uid_t>(std::atoi(argv[1])), static_cast<gid_t>(std::atoi(argv[2]))))
    return 20;
  for (;;) ::pause();
}

// A logoff, however the agent ends, ends the programs started in the session (and what they
// started), and nothing else: not the session user's programs started otherwise, nor another
// user's programs that carry the session's logon.
TEST(Session, ALogoffEndsTheProgramsOfItsLogonAlone) {
  const uid_t nobody = winport_test::nobody_uid();
  if (::geteuid() != 0 || nobody == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const gid_t gid = pw->pw_gid;
  fs::permissions(winport_test::test_root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
  const pid_t agent = start_agent(7, nobody, gid);
  ASSERT_TRUE(wait_logged_on(7, true));
  const std::string logon = winport::logon_of(static_cast<DWORD>(agent));
  ASSERT_FALSE(logon.empty());
  // Root's process that waits for the agent's end.
  const std::vector<pid_t> keepers = children_of(agent);
  const int keeper = keepers.size() == 1 ? pidfd_of(keepers[0]) : -1;

  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(7, &token));
  std::wstring line = L"\"" + winport::utf8_to_wide(fs::read_symlink("/proc/self/exe").string()) +
                      L"\" --wp-child=logon_program";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessAsUserW(token, nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(token);
  ASSERT_TRUE(winport_test::wait_for([&] { return children_of(static_cast<pid_t>(pi.dwProcessId)).size() == 1; }));
  const int started = pidfd_of(children_of(static_cast<pid_t>(pi.dwProcessId))[0]);
  ASSERT_GE(started, 0);
  const std::string user = std::to_string(nobody), other = std::to_string(kConsoleUid);
  const pid_t own = winport_test::spawn_child("stays_as", {user, std::to_string(gid)}, {"WINPORT_SESSION=7"});
  const pid_t forged =
      winport_test::spawn_child("stays_as", {other, other}, {"WINPORT_SESSION=7", "WINPORT_LOGON=" + logon});
  const auto runs_as = [](pid_t pid, uid_t uid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid;
  };
  ASSERT_TRUE(winport_test::wait_for([&] { return runs_as(own, nobody) && runs_as(forged, kConsoleUid); }));

  // The agent is killed: a logoff that leaves the table unchanged.
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0) << "the session's program outlived the logoff";
  EXPECT_TRUE(ends(started, 20000)) << "a program the session's program started outlived the logoff";
  ASSERT_TRUE(keeper >= 0 && ends(keeper, 30000)) << "no process of root's ended the session";
  EXPECT_EQ(::waitpid(own, nullptr, WNOHANG), 0) << "a program of the user's started outside the session was ended";
  EXPECT_EQ(::waitpid(forged, nullptr, WNOHANG), 0) << "another user's program was ended";
  ::close(keeper);
  ::close(started);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

// A logoff whose machine root and runtime folders were removed while its agent ran (a test's end, a
// shutdown that clears /run before a late logoff): root's end of the logon lays nothing out again,
// so nothing of that root is left in /run or the temporary folder.
TEST(Session, ALogoffAfterItsMachineRootWentLaysNothingOut) {
  const uid_t nobody = winport_test::nobody_uid();
  if (::geteuid() != 0 || nobody == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  // Laid out by its agent's logon.
  winport_test::machine_root r("logoff", false);
  ASSERT_FALSE(r.path().empty());
  const std::string user = std::to_string(nobody), table = winport::runtime_dir_of(r.path()) + "/sessions/3";
  const pid_t agent = ::fork();
  if (agent == 0) {
    ::setenv("WINPORT_ROOT", r.path().c_str(), 1);
    ::setenv("WINPORT_SESSION", "3", 1);
    ::execl(explorer_path().c_str(), "explorer", "--user", user.c_str(), static_cast<char*>(nullptr));
    ::_exit(121);
  }
  ASSERT_GT(agent, 0);
  // Registered, and then the user: root's process that waits for its end was started before.
  const auto logged_on = [&] {
    struct stat st {};
    return fs::exists(table) && ::stat(("/proc/" + std::to_string(agent)).c_str(), &st) == 0 && st.st_uid == nobody;
  };
  const bool on = winport_test::wait_for(logged_on);
  const std::vector<pid_t> keepers = children_of(agent);
  const int keeper = keepers.size() == 1 ? pidfd_of(keepers[0]) : -1;
  std::vector<std::string> before = winport::runtime_folders_of({r.path()});
  std::error_code ec;
  for (const std::string& folder : before) fs::remove_all(folder, ec);
  fs::remove_all(r.path(), ec);

  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  ASSERT_TRUE(on);
  EXPECT_FALSE(before.empty());
  ASSERT_TRUE(keeper >= 0 && ends(keeper, 60000)) << "no process of root's ended the logon";
  ::close(keeper);
  // What else ran on the root (its object server) ends too, so nothing later is missed.
  winport_test::end_processes_on(r.path());
  std::string left;
  for (const std::string& folder : winport::runtime_folders_of({r.path()})) left += " " + folder;
  EXPECT_EQ("", left) << "the logoff laid out runtime folders";
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.path()))) << "the logoff laid out the machine root";
}

// argv: a file. Notes the XDG_RUNTIME_DIR it was given and whether that is a folder of its own (its
// user's, 0700) it makes a file in: "<folder> own" or "<folder> not-own".
WINPORT_TEST_CHILD(note_runtime) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  const bool own = dir && ::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
                   (st.st_mode & 07777) == 0700 && winport_test::write_new_file(std::string(dir) + "/made", "x");
  std::ofstream(argv[1]) << (dir ? dir : "-") << (own ? " own" : " not-own");
  return 0;
}

// A logon gives the programs of its session a runtime folder of their own (XDG_RUNTIME_DIR: the
// user's, 0700, where only root makes names), never its agent's; the logoff removes it with what
// they left in it, and the next logon of the same user and session has another.
TEST(Session, ALogonsProgramsHaveARuntimeFolderOfTheirOwnThatTheLogoffRemoves) {
  const uid_t nobody = winport_test::nobody_uid();
  if (::geteuid() != 0 || nobody == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  const gid_t gid = ::getpwnam("nobody")->pw_gid;
  const std::string root = winport_test::test_root(), out_dir = root + "/out";
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(out_dir);
  fs::permissions(out_dir, fs::perms::all);
  // The agent's own runtime folder is root's.
  const std::string agents = root + "/agents-runtime";
  fs::create_directories(agents);
  struct agents_runtime {
    explicit agents_runtime(const std::string& dir) { ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1); }
    ~agents_runtime() { ::unsetenv("XDG_RUNTIME_DIR"); }
  } given(agents);
  std::string earlier;
  for (int logon = 0; logon < 2; ++logon) {
    SCOPED_TRACE("logon " + std::to_string(logon));
    const pid_t agent = start_agent(7, nobody, gid);
    ASSERT_TRUE(wait_logged_on(7, true));
    const std::vector<pid_t> keepers = children_of(agent);
    const int keeper = keepers.size() == 1 ? pidfd_of(keepers[0]) : -1;
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(7, &token));
    LPVOID env = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&env, token, FALSE));
    const std::string out = out_dir + "/runtime-" + std::to_string(logon);
    std::wstring line = L"\"" + winport::utf8_to_wide(fs::read_symlink("/proc/self/exe").string()) +
                        L"\" --wp-child=note_runtime " + winport::utf8_to_wide(out);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessAsUserW(token, nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                     env, nullptr, &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    DestroyEnvironmentBlock(env);
    CloseHandle(token);
    std::istringstream noted(read_all(out));
    std::string folder, own;
    noted >> folder >> own;
    EXPECT_EQ("own", own) << "the session's program was given " << folder;
    EXPECT_NE(agents, folder);
    EXPECT_EQ(0u, folder.rfind("/run/", 0)) << folder << " lies where other users make names";
    EXPECT_NE(earlier, folder) << "two logons had one runtime folder";
    earlier = folder;

    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    ASSERT_TRUE(keeper >= 0 && ends(keeper, 30000)) << "no process of root's ended the session";
    ::close(keeper);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "the logoff left " << folder;
  }
}

namespace {

// Makes `n` folders "d" nested in the open folder `dir`, one level at a time; the deepest, open
// (-1 when one could not be made).
int nest(int dir, int n) {
  int at = ::dup(dir);
  for (int i = 0; i < n && at >= 0; ++i) {
    const int next =
        ::mkdirat(at, "d", 0700) == 0 ? ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    ::close(at);
    at = next;
  }
  return at;
}

// Starts this program's child `child` with `args` in `session`, through the session user's token and
// environment, as a program of the session.
PROCESS_INFORMATION start_in_session(DWORD session, const std::string& child, const std::vector<std::string>& args) {
  PROCESS_INFORMATION pi{};
  HANDLE token = nullptr;
  LPVOID env = nullptr;
  if (!WTSQueryUserToken(session, &token)) return pi;
  if (CreateEnvironmentBlock(&env, token, FALSE)) {
    std::wstring line = L"\"" + winport::utf8_to_wide(fs::read_symlink("/proc/self/exe").string()) +
                        L"\" --wp-child=" + winport::utf8_to_wide(child);
    for (const std::string& a : args) line += L" " + winport::utf8_to_wide(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessAsUserW(token, nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env,
                              nullptr, &si, &pi))
      pi = PROCESS_INFORMATION{};
    DestroyEnvironmentBlock(env);
  }
  CloseHandle(token);
  return pi;
}

// What `uid` owns in /run: the names there, and all that the folders of this machine root hold.
std::set<std::string> owned_in_run(uid_t uid) {
  const std::string ours = fs::path(winport::runtime_dir()).filename().string();
  std::set<std::string> owned;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run", ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (st.st_uid == uid) owned.insert(e.path());
    if (!S_ISDIR(st.st_mode) || e.path().filename().string().compare(0, ours.size(), ours) != 0) continue;
    for (auto it = fs::recursive_directory_iterator(e.path(), fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == uid) owned.insert(it->path());
  }
  return owned;
}

// A user's session and a folder each of root's and of another user's (nobody's) with a file in it,
// which what the user leaves in its runtime folder links to.
class RuntimeLogoff : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1) || !user_.ok())
      GTEST_SKIP() << "needs root, a nobody account and a test account";
    const std::string root = winport_test::test_root();
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    out_ = root + "/out";
    fs::create_directories(out_);
    fs::permissions(out_, fs::perms::all);
    for (const std::string& d : {roots_, others_}) {
      fs::create_directories(d);
      winport_test::write_file(d + "/keep", "kept");
    }
    ASSERT_EQ(0, ::chown(others_.c_str(), winport_test::nobody_uid(), ::getpwnam("nobody")->pw_gid));
    ASSERT_EQ(0, ::chmod(others_.c_str(), 0700));
  }

  // Logs the user on to session 7; its logon's runtime folder in `folder`, root's process that
  // waits for the logoff in `keeper_` (a pidfd).
  pid_t log_on(std::string& folder) {
    const pid_t agent = start_agent(7, user_.uid(), user_.gid());
    if (!wait_logged_on(7, true)) return agent;
    const std::vector<pid_t> keepers = children_of(agent);
    keeper_ = keepers.size() == 1 ? pidfd_of(keepers[0]) : -1;
    folder = winport::logon_runtime_dir(user_.uid(), winport::logon_of(static_cast<DWORD>(agent)));
    return agent;
  }

  // Ends the logon as a kill of its agent does; false when root's process did not end it.
  bool log_off(pid_t agent) {
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    const bool ended = keeper_ >= 0 && ends(keeper_, 60000);
    if (keeper_ >= 0) ::close(keeper_);
    keeper_ = -1;
    return ended;
  }

  // What root's and the other user's folders are: owner, mode and the file in them.
  static std::string folder_state(const std::string& d) {
    struct stat st {};
    ::lstat(d.c_str(), &st);
    return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " + winport_test::read_file(d + "/keep");
  }

  winport_test::temporary_user user_;
  std::string out_, roots_ = winport_test::test_root() + "/roots", others_ = winport_test::test_root() + "/others";
  int keeper_ = -1;
};

}  // namespace

// argv: a mark, root's folder, another user's folder. In its runtime folder: 70 nested folders with
// 1 MiB and links to both folders at the bottom, 3000 files, a socket and a file it holds open;
// then leaves the mark and waits to be ended.
WINPORT_TEST_CHILD(fill_runtime) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  const int top = dir ? ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  const int bottom = top >= 0 ? nest(top, 70) : -1;
  if (bottom < 0) return 1;
  const std::string mib(1 << 20, 'x');
  const int data = ::openat(bottom, "data", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (data < 0 || ::write(data, mib.data(), mib.size()) != static_cast<ssize_t>(mib.size())) return 2;
  ::close(data);
  for (int at : {top, bottom})
    if (::symlinkat(argv[2], at, "to-root") != 0 || ::symlinkat(argv[3], at, "to-other") != 0) return 3;
  ::close(bottom);
  const int many = ::mkdirat(top, "many", 0700) == 0 ? ::openat(top, "many", O_RDONLY | O_DIRECTORY) : -1;
  for (int i = 0; i < 3000; ++i) {
    const int f = ::openat(many, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f < 0) return 4;
    ::close(f);
  }
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string sock = std::string(dir) + "/sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock.size() >= sizeof at.sun_path || s < 0) return 5;
  std::memcpy(at.sun_path, sock.c_str(), sock.size() + 1);
  if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(s, 1) != 0) return 6;
  const int held = ::openat(top, "held", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (held < 0 || ::write(held, "held", 4) != 4 || !winport_test::write_new_file(argv[1], "filled")) return 7;
  for (;;) ::pause();
}

// argv: uid, gid, a logon's runtime folder, root's folder, another user's folder, a mark. As that
// user, outside the logon (a logoff does not end it): in a folder of its own in the runtime folder,
// its working folder, swaps folders for links to both folders over and over, adding folders at
// first; leaves the mark once it has, and ends when it can no longer.
WINPORT_TEST_CHILD(swap_for_links) {
  if (!winport_test::become_user(static_cast<uid_t>(std::atoi(argv[1])), static_cast<gid_t>(std::atoi(argv[2]))))
    return 20;
  const std::string race = std::string(argv[3]) + "/race";
  if (::mkdir(race.c_str(), 0700) != 0 || ::chdir(race.c_str()) != 0) return 21;
  if (::mkdir("a", 0700) != 0 || ::mkdir("a/in", 0700) != 0 || ::symlink(argv[4], "b") != 0 ||
      ::mkdir("c", 0700) != 0 || ::symlink(argv[5], "d") != 0)
    return 22;
  for (unsigned long i = 0;; ++i) {
    if (::renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_EXCHANGE) != 0 ||
        ::renameat2(AT_FDCWD, "c", AT_FDCWD, "d", RENAME_EXCHANGE) != 0)
      return 0;
    if (i < 2000 && ::mkdir(("n" + std::to_string(i)).c_str(), 0700) != 0) return 0;
    if (i == 1000 && !winport_test::write_new_file(argv[6], "racing")) return 23;
  }
}

// A logoff removes the logon's runtime folder whole, whatever the user put in it (70 nested folders
// with 1 MiB at the bottom, thousands of files, a socket, a file held open, links to root's and
// another user's folders), while a process of the user's outside the logon swaps folders for links
// in it: nothing the user made is left in /run, and no link was followed.
TEST_F(RuntimeLogoff, LeavesNothingOfTheUserInRun) {
  std::string folder;
  const pid_t agent = log_on(folder);
  ASSERT_FALSE(folder.empty());
  ASSERT_GE(keeper_, 0);
  const std::string roots_before = folder_state(roots_), others_before = folder_state(others_);

  const std::string filled = out_ + "/filled", racing = out_ + "/racing";
  PROCESS_INFORMATION pi = start_in_session(7, "fill_runtime", {filled, roots_, others_});
  ASSERT_NE(nullptr, pi.hProcess) << GetLastError();
  ASSERT_TRUE(winport_test::wait_for_file(filled));
  const pid_t racer =
      winport_test::spawn_child("swap_for_links", {std::to_string(user_.uid()), std::to_string(user_.gid()), folder,
                                                   roots_, others_, racing});
  ASSERT_TRUE(winport_test::wait_for_file(racing));
  // The user's folders that outlive a logon, as its logon made them: all it has in /run but the
  // logon's runtime folder.
  std::set<std::string> logged_on = owned_in_run(user_.uid());
  for (auto it = logged_on.begin(); it != logged_on.end();)
    it = it->compare(0, folder.size(), folder) == 0 ? logged_on.erase(it) : std::next(it);

  ASSERT_TRUE(log_off(agent)) << "no process of root's ended the session";
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0) << "the session's program outlived the logoff";
  ::kill(racer, SIGKILL);
  winport_test::wait_child(racer);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);

  EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "the logoff left " << folder;
  std::set<std::string> left = owned_in_run(user_.uid());
  for (const std::string& had : logged_on) left.erase(had);
  std::string names;
  for (const std::string& n : left) names += names.size() < 400 ? n + " " : "";
  EXPECT_EQ(0u, left.size()) << "the user's, left in /run after its logoff: " << names;
  const std::string kept = winport::runtime_dir() + "/leftovers/" + fs::path(folder).filename().string();
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept))) << "the logoff kept " << kept;
  EXPECT_EQ(roots_before, folder_state(roots_)) << "root's folder was changed through a link";
  EXPECT_EQ(others_before, folder_state(others_)) << "another user's folder was changed through a link";
}

namespace {

// Sets or clears the immutable mark of the folder `path`; false when the filesystem has none.
bool set_immutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int flags = 0;
  const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL,
                     ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) ::close(fd);
  return done;
}

}  // namespace

// What a logoff cannot remove of the logon's runtime folder (a folder marked immutable, another
// filesystem mounted in it) is moved into root's own folder and said in root's log, and goes at the
// user's next logon or the next boot, once it can.
TEST_F(RuntimeLogoff, WhatCannotGoIsKeptByRootUntilTheNextLogonOrBoot) {
  const struct {
    const char* what;
    std::function<bool(const std::string&)> stick, unstick;
    bool at_boot;  // else at the next logon
  } cases[] = {
      {"an immutable folder",
       [](const std::string& d) { return ::mkdir((d + "/stuck").c_str(), 0700) == 0 && set_immutable(d + "/stuck", true); },
       [](const std::string& d) { return set_immutable(d + "/stuck", false); }, false},
      {"a filesystem mounted on a folder",
       [](const std::string& d) {
         return ::mkdir((d + "/stuck").c_str(), 0700) == 0 &&
                ::mount("none", (d + "/stuck").c_str(), "tmpfs", 0, "size=64k") == 0;
       },
       [](const std::string& d) { return ::umount2((d + "/stuck").c_str(), MNT_DETACH) == 0; }, true},
  };
  const std::string log = winport_test::test_root() + "/ProgramData/winport/logoff.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder;
    const pid_t agent = log_on(folder);
    ASSERT_FALSE(folder.empty());
    const std::string kept = winport::runtime_dir() + "/leftovers/" + fs::path(folder).filename().string();
    if (!c.stick(folder)) {
      log_off(agent);
      std::cout << "no " << c.what << " here (" << std::strerror(errno) << ")\n";
      continue;
    }
    EXPECT_TRUE(log_off(agent)) << "no process of root's ended the session";
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "the logoff left " << folder << " where it was";
    struct stat st {};
    EXPECT_EQ(0, ::lstat(kept.c_str(), &st)) << "nothing kept at " << kept;
    struct stat keeper {};
    EXPECT_EQ(0, ::lstat(fs::path(kept).parent_path().c_str(), &keeper));
    EXPECT_TRUE(S_ISDIR(keeper.st_mode) && keeper.st_uid == 0 && (keeper.st_mode & 07777) == 0700)
        << "what was kept lies where others may reach it";
    EXPECT_NE(std::string::npos, winport_test::read_file(log).find(kept)) << "the log does not say what was kept";

    EXPECT_TRUE(c.unstick(kept));
    if (c.at_boot) {
      EXPECT_TRUE(winport::service_boot().empty());
    } else {
      std::string next;
      const pid_t again = log_on(next);
      EXPECT_FALSE(next.empty());
      EXPECT_FALSE(fs::exists(fs::symlink_status(kept))) << "the next logon left " << kept;
      log_off(again);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(kept))) << kept << " outlived the " << (c.at_boot ? "boot" : "logon");
    for (const std::string& d : {folder, kept}) {
      c.unstick(d);
      winport::remove_tree(d);
    }
  }
}

// argv: a folder. Removes 1000 folders nested in it with three descriptors besides its standard ones
// and the folder's.
WINPORT_TEST_CHILD(remove_deep_tree) {
  const int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int bottom = dir >= 0 ? nest(dir, 1000) : -1;
  if (bottom < 0 || !winport_test::write_new_file("/proc/self/fd/" + std::to_string(bottom) + "/data", "x"))
    return 1;
  const rlimit few{7, 7};
  if (::dup2(dir, 3) != 3 || ::close_range(4, ~0u, 0) != 0 || ::setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
  return winport::remove_tree_at(3, "d") && ::faccessat(3, "d", F_OK, AT_SYMLINK_NOFOLLOW) != 0 ? 0 : 3;
}

// A tree of any depth is removed with a bounded number of descriptors.
TEST(Session, ATreeOfAnyDepthGoesWithFewDescriptors) {
  const std::string dir = winport_test::test_root() + "/deep";
  fs::create_directories(dir);
  EXPECT_EQ(0, winport_test::run_child("remove_deep_tree", {dir}));
  winport::remove_tree(dir);
}
