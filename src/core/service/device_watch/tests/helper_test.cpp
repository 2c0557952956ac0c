// The worker in this process, on an installed machine with the desktop doubles: key checks and
// what they publish and start, closing the desktop, the session check, start and stop.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "device_watch/helper.h"
#include "velora/xlog.h"
#include "velora/xshell.h"
#include "vkey_fixture.h"
#include "winport/mapping.h"
#include "winport/registry.h"

using namespace desktop_fixture;
using device_watch::Helper;

namespace {

// Short passes and close steps; shutter is waited for as long as only a fault could take.
const device_watch::helper_timing kFast{50, 60000, 100, 5};
// Close steps that only a program that never ends uses up.
const device_watch::helper_timing kPatient{50, 60000, 100, 600};
const char kEntry[] = "SOFTWARE\\TAVI\\trustPLX\\Vid_096e&Pid_0321";  // the "bare" profile's model

void set_entry_dword(const char* name, DWORD value) {
  HKEY h;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEntry, 0, KEY_ALL_ACCESS, &h), 0);
  RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(h);
}
void set_entry_name(const char* value) {
  HKEY h;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEntry, 0, KEY_ALL_ACCESS, &h), 0);
  if (value) {
    RegSetValueExA(h, "DeviceName", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), DWORD(std::strlen(value) + 1));
  } else {
    RegDeleteValueA(h, "DeviceName");
  }
  RegCloseKey(h);
}

void set_version(DWORD major, DWORD minor) {
  HKEY h;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &h, nullptr),
            0);
  RegSetValueExA(h, "CurrentMajorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&major), sizeof major);
  RegSetValueExA(h, "CurrentMinorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&minor), sizeof minor);
  RegCloseKey(h);
}

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the session user is another user";
    ::setenv("WINPORT_HIDRAW", "0", 1);
    std::string error;
    ASSERT_TRUE(lay_out(&error)) << error;
    clear_records();
  }
  void TearDown() override {
    log_off(agent_);
    end_programs();
    vkey_fixture::remove("K1");
    vkey_fixture::run({"delete", "K1"});
  }
  void log_on_now() { agent_ = log_on(1); }
  ::testing::AssertionResult wait_for(const std::function<bool()>& done, int ms = 60000) {
    return winport_test::wait_for(done, ms);
  }
  pid_t agent_ = -1;
};

// One scenario walks the rows of the check's table; each row starts from where the last ended.
TEST_F(Worker, KeyChecksFollowTheResultTable) {
  log_on_now();
  ASSERT_EQ(tvc_ukey_shared_init(), 0);
  Helper helper(kFast);
  helper.resolvePaths();
  helper.createChangeEvent();
  ASSERT_EQ(change_event_state(), 0);
  ASSERT_TRUE(vkey_fixture::make_key("bare", "K1"));
  const int base = shared_key().dev_no;

  struct row {
    const char* what;
    std::function<void()> arrange;
    int dev_no, type, status, event;
    size_t manager_starts, shutter_runs;
    bool manager_runs;
  };
  const row rows[] = {
      {"a key: quorra and the manager start, then event, number and type", [] {}, base + 1, 16, 3, 1, 1, 0, true},
      {"the manager already runs: not started twice; the number still grows", [] {}, base + 2, 16, 3, 1, 1, 0, true},
      {"a key of type -1: nothing changes but the status",
       [] { set_entry_dword("DeviceType", 0xFFFFFFFFu); }, base + 2, 16, 3, 1, 1, 0, true},
      {"a failed listing (-2): status 3, type kept, event reset, desktop closed",
       [] {
         set_entry_dword("DeviceType", 16);
         set_entry_name(nullptr);
       },
       base + 2, 16, 3, 0, 1, 1, false},
      {"the key again", [] { set_entry_name("TAVI USB Key"); }, base + 3, 16, 3, 1, 2, 1, true},
      {"no key (-1): status 1, type -1, event reset, desktop closed",
       [] { ASSERT_TRUE(vkey_fixture::remove("K1")); }, base + 3, -1, 1, 0, 2, 2, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.arrange();
    helper.checkDevice();
    key_state s = shared_key();
    EXPECT_EQ(s.dev_no, r.dev_no);
    EXPECT_EQ(s.type, r.type);
    EXPECT_EQ(s.status, r.status);
    EXPECT_EQ(change_event_state(), r.event);
    if (r.manager_runs) {
      EXPECT_TRUE(wait_for([] { return window_up(kManagerTitle); }));
    }
    wait_for([&] { return records("TaviCertManager", "start").size() == r.manager_starts; });
    EXPECT_EQ(records("TaviCertManager", "start").size(), r.manager_starts);
    EXPECT_EQ(records("shutter", "start").size(), r.shutter_runs);
    if (!r.manager_runs) {
      EXPECT_FALSE(running(L"TaviCertManager.exe"));
    }
  }
  // Every program ran in the console session as its user; shutter with "-c", and the manager
  // ended in order on its message.
  for (const char* name : {"TaviCertManager", "quorra", "shutter"}) {
    auto starts = records(name, "start");
    ASSERT_FALSE(starts.empty()) << name;
    EXPECT_NE(starts[0].find(as_session_user()), std::string::npos) << starts[0];
  }
  EXPECT_EQ(records("quorra", "start").size(), 1u);  // quorra is never ended, so never started again
  EXPECT_NE(records("shutter", "start")[0].find("args=-c"), std::string::npos);
  EXPECT_EQ(records("TaviCertManager", "close").size(), 2u);
  EXPECT_EQ(records("TaviCertManager", "message 3034 2 0").size(), 2u);
  tvc_ukey_shared_release();
}

TEST_F(Worker, ClosingEndsWhatStillRunsAfterShutter) {
  log_on_now();
  Helper helper(kFast);
  helper.resolvePaths();
  // The client starts only once the session's explorer is seen.
  ASSERT_TRUE(wait_for([&] { return helper.isUserSessionReady(); }));
  // Both ignore their closing messages: shutter runs first, then both are ended after the steps.
  std::ofstream(product() + "/TaviCertManager.ignore_close").put('1');
  std::ofstream(product() + "/TaviMessage.ignore_close").put('1');
  helper.startClient();
  uint32_t code = 0;
  std::wstring messenger = winport::utf8_to_wide(product() + "/TaviMessage.exe");
  ASSERT_EQ(xshell_launch_in_console_session_w(nullptr, &code, messenger.c_str(), L"", 0, 0, 0, 0), 0);
  ASSERT_TRUE(wait_for([] { return window_up(kManagerTitle) && window_up(kMessageTitle); }));
  std::vector<DWORD> desktop = pids_of(L"TaviCertManager.exe");
  for (DWORD pid : pids_of(L"TaviMessage.exe")) desktop.push_back(pid);
  auto began = std::chrono::steady_clock::now();
  helper.closeClient();
  auto took = std::chrono::steady_clock::now() - began;
  // Ending a program is asked for, not waited on: they are gone soon after.
  EXPECT_TRUE(wait_for([] { return !running(L"TaviCertManager.exe") && !running(L"TaviMessage.exe"); }));
  EXPECT_GE(took, std::chrono::milliseconds(5 * 100));
  EXPECT_EQ(records("shutter", "start").size(), 1u);
  EXPECT_EQ(records("TaviCertManager", "close ignored").size(), 1u);
  EXPECT_EQ(records("TaviMessage", "message 1232 0 4").size(), 1u);
  EXPECT_EQ(records("TaviMessage", "close ignored").size(), 1u);
  // Ending only begins the end: the next messenger must not meet the ended one's mutex and leave.
  ASSERT_TRUE(wait_for([&] {
    for (DWORD pid : desktop)
      if (!ended(pid)) return false;
    return true;
  }));

  // Without the markers both end in order on shutter's messages and nothing is ended.
  ::unlink((product() + "/TaviCertManager.ignore_close").c_str());
  ::unlink((product() + "/TaviMessage.ignore_close").c_str());
  clear_records();
  Helper patient(kPatient);
  patient.resolvePaths();
  patient.startClient();
  ASSERT_EQ(xshell_launch_in_console_session_w(nullptr, &code, messenger.c_str(), L"", 0, 0, 0, 0), 0);
  ASSERT_TRUE(wait_for([] { return window_up(kManagerTitle) && window_up(kMessageTitle); }));
  patient.closeClient();
  EXPECT_EQ(records("TaviCertManager", "close").size(), 1u);
  EXPECT_EQ(records("TaviMessage", "close").size(), 1u);
  EXPECT_FALSE(running(L"TaviCertManager.exe"));
}

TEST_F(Worker, SessionCheckLooksForTheConsoleUsersExplorer) {
  Helper helper(kFast);
  EXPECT_FALSE(helper.isUserSessionReady());
  EXPECT_FALSE(helper.sessionReady());
  helper.setSessionReady(true);  // a logon seen by the handler
  EXPECT_TRUE(helper.isUserSessionReady());
  helper.setSessionReady(false);  // a logoff
  // Since Vista only an explorer in the console session counts; before, any explorer does.
  std::string other = winport::root() + "/bin/explorer";
  std::filesystem::create_directories(winport::root() + "/bin");
  std::filesystem::copy_file("/bin/sleep", other);
  pid_t stray = ::fork();
  if (stray == 0) {
    ::setenv("WINPORT_ROOT", winport::root().c_str(), 1);
    ::setenv("WINPORT_SESSION", "0", 1);
    ::execl(other.c_str(), "explorer", "20", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(wait_for([] { return running(L"explorer.exe"); }));
  EXPECT_FALSE(helper.isUserSessionReady());
  set_version(5, 1);
  EXPECT_TRUE(helper.isUserSessionReady());
  set_version(10, 0);
  helper.setSessionReady(false);
  ::kill(stray, SIGKILL);
  winport_test::wait_child(stray, 10000);
  log_on_now();
  EXPECT_TRUE(helper.isUserSessionReady());
  EXPECT_TRUE(helper.sessionReady());
}

TEST_F(Worker, QueueHandsOverTheOldestEventAndEmpties) {
  Helper helper(kFast);
  int event = 0;
  EXPECT_FALSE(helper.takeEvent(&event));
  helper.postEvent(device_watch::kEventArrival);
  helper.postEvent(device_watch::kEventRemoval);
  helper.postEvent(device_watch::kEventArrival);
  ASSERT_TRUE(helper.takeEvent(&event));
  EXPECT_EQ(event, device_watch::kEventArrival);
  EXPECT_FALSE(helper.takeEvent(&event));
}

// Start with a key present and a session: the first check publishes the key and starts the
// desktop, the poster starts with "-postpone", the event starts reset, the worker keeps the HTTPS
// helper running in the middleware folder; the stop ends the worker, closes the desktop and ends
// the helper programs (quorra stays).
TEST_F(Worker, StartsThenStopsEverythingItOwns) {
  log_on_now();
  ASSERT_TRUE(vkey_fixture::make_key("bare", "K1"));
  Helper helper(kFast);
  ASSERT_TRUE(helper.start());
  // The worker's first check; the event stays reset.
  ASSERT_TRUE(wait_for_key(16, 3, 60000));
  key_state s = shared_key();
  EXPECT_EQ(change_event_state(), 0);
  ASSERT_TRUE(wait_for([] { return !records("tavi_client_https_service").empty() && running(L"tavi_ua_post.exe"); }));
  auto https = records("tavi_client_https_service", "start");
  ASSERT_EQ(https.size(), 1u);
  EXPECT_NE(https[0].find(as_session_user() + "cwd=" + middleware() + " args="), std::string::npos) << https[0];
  auto poster = pids_of(L"tavi_ua_post.exe");
  ASSERT_EQ(poster.size(), 1u);
  EXPECT_EQ(command_line(poster[0]), middleware() + "/tavi_ua_post.exe -postpone");
  EXPECT_TRUE(wait_for([] { return records("TaviCertManager", "start").size() == 1; }));

  // A device event makes the worker check again: the event is set now.
  helper.postEvent(device_watch::kEventArrival);
  ASSERT_TRUE(wait_for([&] { return shared_key().dev_no == s.dev_no + 1; }));
  EXPECT_EQ(change_event_state(), 1);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring business = winport::utf8_to_wide(middleware() + "/tavi_svr_business");
  ASSERT_TRUE(CreateProcessW(business.c_str(), &business[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  ASSERT_TRUE(wait_for([] { return running(L"tavi_svr_business.exe"); }));

  helper.unInitialize();
  EXPECT_TRUE(WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  for (const wchar_t* exe : {L"TaviCertManager.exe", L"tavi_ua_post.exe", L"tavi_client_https_service.exe"})
    EXPECT_TRUE(wait_for([&] { return !running(exe); })) << winport::wide_to_utf8(exe);
  EXPECT_EQ(records("shutter", "start").size(), 1u);
  EXPECT_TRUE(running(L"quorra.exe"));
  // The worker has ended: a queued event changes nothing any more.
  helper.postEvent(device_watch::kEventArrival);
  ::usleep(300 * 1000);
  int event = 0;
  EXPECT_TRUE(helper.takeEvent(&event));
}

// Another local user's programs named as the suite's: started in a folder of their own as that user
// (a user with no account), on this machine root. Killed and reaped by the destructor.
struct same_named_programs {
  static constexpr uid_t kOtherUid = 64123;
  std::vector<pid_t> pids;
  explicit same_named_programs(std::initializer_list<const char*> names) {
    const std::string dir = winport::root() + "/other-user";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    for (const char* name : names) {
      const std::string program = dir + "/" + name;
      std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setenv("WINPORT_ROOT", winport::root().c_str(), 1);
        ::setenv("WINPORT_SESSION", "1", 1);
        if (!winport_test::become_user(kOtherUid, kOtherUid)) ::_exit(120);
        ::execl(program.c_str(), name, "120", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      pids.push_back(pid);
    }
  }
  bool all_alive() const {
    for (pid_t pid : pids)
      if (::waitpid(pid, nullptr, WNOHANG) != 0) return false;
    return true;
  }
  ~same_named_programs() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) winport_test::wait_child(pid, 10000);
  }
};

// Row 6-04: the service counts, waits for and ends only the console user's programs and its own.
// Another user's quorra, manager and HTTPS helper neither keep it from starting the console
// user's, nor are they ended when it closes the desktop and stops.
TEST_F(Worker, AnotherUsersSameNamedProgramsNeitherStopStartsNorGetEnded) {
  same_named_programs others({"quorra", "TaviCertManager", "tavi_client_https_service"});
  for (const wchar_t* exe : {L"quorra.exe", L"TaviCertManager.exe", L"tavi_client_https_service.exe"})
    ASSERT_TRUE(wait_for([&] { return running(exe); })) << winport::wide_to_utf8(exe);
  log_on_now();
  ASSERT_TRUE(vkey_fixture::make_key("bare", "K1"));
  Helper helper(kFast);
  ASSERT_TRUE(helper.start());
  ASSERT_TRUE(wait_for([] {
    return records("quorra", "start").size() == 1 && records("TaviCertManager", "start").size() == 1 &&
           records("tavi_client_https_service", "start").size() == 1;
  }));
  for (const char* name : {"quorra", "TaviCertManager", "tavi_client_https_service"})
    EXPECT_NE(records(name, "start")[0].find(as_session_user()), std::string::npos) << name;
  ASSERT_TRUE(wait_for([] { return window_up(kManagerTitle); }));
  helper.unInitialize();
  EXPECT_TRUE(wait_for([] { return records("TaviCertManager", "close").size() == 1; }));
  // The console user's manager and HTTPS helper are gone; the other user's three still run.
  EXPECT_TRUE(wait_for([] { return pids_of(L"TaviCertManager.exe").size() == 1; }));
  EXPECT_TRUE(wait_for([] { return pids_of(L"tavi_client_https_service.exe").size() == 1; }));
  EXPECT_TRUE(others.all_alive());
}

// Row 1-04: with nobody logged on the key state is still kept but nothing is started; after a
// logon the desktop starts at the next check, the HTTPS helper at the next pass.
TEST_F(Worker, NobodyLoggedOnStartsNothingUntilTheNextCheck) {
  ASSERT_TRUE(vkey_fixture::make_key("bare", "K1"));
  Helper helper(kFast);
  ASSERT_TRUE(helper.start());
  ASSERT_TRUE(wait_for_key(16, 3, 60000));
  const int first = shared_key().dev_no;
  helper.postEvent(device_watch::kEventArrival);
  ASSERT_TRUE(wait_for([&] { return shared_key().dev_no == first + 1; }));
  EXPECT_EQ(change_event_state(), 1);
  ::usleep(300 * 1000);
  for (const char* name : {"TaviCertManager", "quorra", "tavi_client_https_service"})
    EXPECT_TRUE(records(name).empty()) << name;
  EXPECT_FALSE(running(L"tavi_ua_post.exe"));

  log_on_now();
  ASSERT_TRUE(wait_for([] { return running(L"tavi_client_https_service.exe"); }));
  EXPECT_TRUE(records("TaviCertManager").empty());  // the logon itself does not check the key
  helper.postEvent(device_watch::kEventRemoval);     // any event checks: the key is still there
  ASSERT_TRUE(wait_for([] { return running(L"TaviCertManager.exe") && running(L"quorra.exe"); }));
  helper.unInitialize();
}

// This process as the service runs, in session 0 (the block goes to the console's user), while it
// lives.
struct session_zero {
  const char* was = std::getenv("WINPORT_SESSION");
  const std::string before = was ? was : "";
  session_zero() { ::setenv("WINPORT_SESSION", "0", 1); }
  ~session_zero() { was ? ::setenv("WINPORT_SESSION", before.c_str(), 1) : ::unsetenv("WINPORT_SESSION"); }
};

// argv: uid. As that user, in no session of its own: 0 when it opens the key block, 1 when that is
// refused.
WINPORT_TEST_CHILD(opens_key_block) {
  if (argc != 2 || !vkey_fixture::become(uid_t(std::atoi(argv[1])))) return 100;
  return tvc_ukey_shared_init() == 0 ? 0 : 1;
}

// The key block follows the console at once, not at the next pass (an hour away here): it is
// handed to the user who logs on at the console, taken back when that user's agent ends (a
// logoff, which leaves its registration behind), and handed on when another session is marked as
// the console while the first one's agent stays. Each step, who opens the block.
TEST_F(Worker, TheKeyBlockFollowsTheConsoleAtOnce) {
  if (winport_test::nobody_uid() == uid_t(-1)) GTEST_SKIP() << "needs a nobody account";
  const session_zero as_service;
  device_watch::helper_timing no_passes = kFast;
  no_passes.poll_ms = 3600 * 1000;
  Helper helper(no_passes);
  ASSERT_TRUE(helper.start());
  const uid_t nobody = winport_test::nobody_uid(), first = 64331, second = 64332;
  const auto opens = [](uid_t uid) { return vkey_fixture::run_as("opens_key_block", uid, 9) == 0; };
  std::vector<std::unique_ptr<vkey_fixture::console_logon>> logons;
  const auto log_on_at = [&](uint32_t session, uid_t uid) {
    return [&logons, session, uid] { logons.push_back(std::make_unique<vkey_fixture::console_logon>(session, uid)); };
  };
  struct step {
    const char* what;
    std::function<void()> act;
    std::vector<uid_t> open, refused;
  } steps[] = {
      {"nobody logs on at the console", log_on_at(1, nobody), {nobody}, {first, second}},
      {"nobody's agent ends", [&] { logons.back()->end(); }, {}, {nobody, first, second}},
      {"another user logs on at the console", log_on_at(2, first), {first}, {nobody, second}},
      {"the console passes to a third user's session", log_on_at(3, second), {second}, {nobody, first}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    ASSERT_TRUE(logons.back()->ok());
    for (uid_t uid : s.open) EXPECT_TRUE(wait_for([&] { return opens(uid); }, 20000)) << "uid " << uid << " refused";
    for (uid_t uid : s.refused)
      EXPECT_TRUE(wait_for([&] { return !opens(uid); }, 20000)) << "uid " << uid << " still opens the block";
  }
  helper.unInitialize();
}

// argv: a marks folder. The worker in a process of its own, as the service runs it (session 0, the
// service's log): started, it posts a device arrival once argv[1]/arrival is there and stops once
// argv[1]/stop is. In a process of its own, nothing of the test's touches the worker's key block,
// and its log budget is fresh: a check that finds the mutex taken is always told in the log.
WINPORT_TEST_CHILD(device_watch_worker) {
  if (argc != 2) return 100;
  const std::string marks = argv[1];
  const auto marked = [&](const char* mark) { return std::filesystem::exists(marks + "/" + mark); };
  xlog_set_file(0, "{commonappdata}/TAVI/log/tavi_client_service.log");
  xlog_set_level(2);
  xlog_open();
  Helper helper(kFast);
  if (!helper.start()) return 101;
  int code = 0;
  if (!winport_test::wait_for([&] { return marked("arrival") || marked("stop"); }, 600000)) code = 102;
  if (code == 0 && marked("arrival")) helper.postEvent(device_watch::kEventArrival);
  if (code == 0 && !winport_test::wait_for([&] { return marked("stop"); }, 600000)) code = 103;
  helper.unInitialize();
  return code;
}

// The worker of device_watch_worker, stopped (and waited for) at the latest when this ends.
class worker_process {
 public:
  worker_process() : pid_(winport_test::spawn_child("device_watch_worker", {marks_.path()}, {"WINPORT_SESSION=0"})) {}
  ~worker_process() { stop(); }
  bool ok() const { return pid_ > 0 && !marks_.path().empty(); }
  void post_arrival() { winport_test::write_new_file(marks_.path() + "/arrival", "x"); }
  // The child's exit code (0 when it ran its course), -1 when it had to be killed.
  int stop() {
    if (pid_ <= 0) return -1;
    winport_test::write_new_file(marks_.path() + "/stop", "x");
    const int code = winport_test::wait_child(pid_, 120000);
    pid_ = -1;
    return code;
  }

 private:
  winport_test::marks_folder marks_{"dwworker"};
  pid_t pid_;
};

// The key block as it is now, read through a view of its own: a hand-over away from a user gives
// the block new memory, which the views of this process (the worker runs in another) do not follow.
key_state current_key() {
  key_state s;
  HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\tvsm_ukey_share");
  if (!h) return s;
  if (const void* view = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0)) {
    const int32_t* word = static_cast<const int32_t*>(view);  // number, type, status
    s.dev_no = __atomic_load_n(&word[0], __ATOMIC_ACQUIRE);
    s.type = __atomic_load_n(&word[1], __ATOMIC_ACQUIRE);
    s.status = __atomic_load_n(&word[2], __ATOMIC_ACQUIRE);
    UnmapViewOfFile(view);
  }
  CloseHandle(h);
  return s;
}

size_t count_of(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
  return n;
}

// The key block follows the console while the worker's key check waits for the device mutex (a
// thread of the test holds it, as any user may): the check is made again each pass and publishes
// nothing meanwhile (the block keeps the key, status 2: a check under way, and nothing is closed),
// and once the mutex is let go it publishes the key as before, with the event.
TEST_F(Worker, TheKeyBlockFollowsTheConsoleWhileAKeyCheckWaitsForTheDeviceMutex) {
  if (winport_test::nobody_uid() == uid_t(-1)) GTEST_SKIP() << "needs a nobody account";
  const session_zero as_service;
  ASSERT_TRUE(vkey_fixture::make_key("bare", "K1"));
  // Held open from before the worker starts, so its number counts from here (a block an earlier
  // test left may hold a key already).
  ASSERT_EQ(tvc_ukey_shared_init(), 0);
  const int before = current_key().dev_no;
  worker_process worker;
  ASSERT_TRUE(worker.ok());
  // The worker's first check has published the key.
  const int first = before + 1;
  ASSERT_TRUE(wait_for([&] {
    const key_state s = current_key();
    return s.dev_no == first && s.type == 16 && s.status == 3;
  }, 60000));

  winport_test::mutex_holder holder(kDeviceMutex);
  ASSERT_TRUE(wait_for([&] { return holder.held(); }));
  const std::string taken = "the device mutex stayed taken";
  const size_t said = count_of(logs(), taken);
  worker.post_arrival();
  EXPECT_TRUE(wait_for([] { return current_key().status == 2; }));
  const auto opens = [](uid_t uid) { return vkey_fixture::run_as("opens_key_block", uid, 9) == 0; };
  const uid_t nobody = winport_test::nobody_uid();
  {
    vkey_fixture::console_logon logon(1, nobody);
    ASSERT_TRUE(logon.ok());
    EXPECT_TRUE(wait_for([&] { return opens(nobody); }, 20000)) << "the block was not handed to the console's user";
    logon.end();
    EXPECT_TRUE(wait_for([&] { return !opens(nobody); }, 20000)) << "the block was not taken back at the logoff";
  }
  // This check found the mutex taken and tells nothing: the key stays, nothing is closed.
  EXPECT_TRUE(wait_for([&] { return count_of(logs(), taken) > said; }, 20000));
  key_state s = current_key();
  EXPECT_EQ(s.type, 16);
  EXPECT_EQ(s.status, 2);
  EXPECT_EQ(s.dev_no, first);
  EXPECT_TRUE(records("shutter", "start").empty());
  holder.let_go();
  // The number grows after the event is set.
  EXPECT_TRUE(wait_for([&] {
    const key_state now = current_key();
    return now.dev_no == first + 1 && now.status == 3;
  }, 20000));
  EXPECT_EQ(change_event_state(), 1);
  EXPECT_EQ(worker.stop(), 0);
  tvc_ukey_shared_release();
}

}  // namespace
