// The service program: its command line, installation and removal, the control handler's table,
// and a run under winport's service manager (status, pause, device events, configuration, stop).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "desktop_fixture.h"
#include "service_stop.h"
#include "device_watch/helper.h"
#include "device_watch/service.h"
#include "vkey_fixture.h"
#include "winport/notify.h"
#include "winport/object_server.h"
#include "winport/registry.h"
#include "winport/service.h"

using namespace desktop_fixture;
using device_watch::command;

namespace {

std::string program() { return winport_test::build_bin_dir() + "/tavi_svr_framework"; }

// Runs `path` with `args` through the shell; its exit code, and its standard error in `err`.
int run(const std::string& path, const std::vector<std::string>& args, std::string* err) {
  std::string cmd = "'" + path + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = ::popen((cmd + " 2>&1 >/dev/null").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  if (err) *err = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::wstring service_value(const wchar_t* name, DWORD* dword = nullptr) {
  HKEY h;
  std::wstring key = std::wstring(winport::kServicesKey) + L"\\TAVIFrameworkV2";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return L"<none>";
  BYTE data[2048] = {};
  DWORD size = sizeof data - sizeof(WCHAR), type = 0;
  LONG rc = RegQueryValueExW(h, name, nullptr, &type, data, &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return L"<missing>";
  if (type == REG_DWORD && dword) std::memcpy(dword, data, sizeof(DWORD));
  return type == REG_DWORD ? L"<dword>" : std::wstring(reinterpret_cast<wchar_t*>(data));
}

bool registered() { return service_value(L"ImagePath") != L"<none>"; }

// The simulated key S1 a test makes, taken out and deleted when the test ends however it ends: the
// tests of this program share one machine root, and the next one makes S1 again.
struct key_s1_deleted_at_end {
  ~key_s1_deleted_at_end() {
    vkey_fixture::remove("S1");
    vkey_fixture::run({"delete", "S1"});
  }
};

TEST(ServiceProgram, CommandLineWords) {
  struct row {
    const wchar_t* line;
    command what;
    bool quiet;
  };
  const row rows[] = {
      {L"/install", command::install, false},   {L"/INSTALL -q", command::install, true},
      {L"/Uninstall /q", command::uninstall, true}, {L"/uninstall", command::uninstall, false},
      {L"-q /install", command::run, true},      {L"/installx", command::run, false},
      {L"/install -quiet", command::install, false}, {L"", command::run, false},
      {L"\"/install\" x /q", command::install, true},
  };
  for (const auto& r : rows) {
    auto c = device_watch::parse_command_line(r.line);
    EXPECT_EQ(c.what, r.what) << winport::wide_to_utf8(r.line);
    EXPECT_EQ(c.quiet, r.quiet) << winport::wide_to_utf8(r.line);
  }
}

TEST(ServiceProgram, InstallsAndRemovesTheService) {
  struct row {
    std::vector<std::string> args;
    int exit_code;
    const char* box;  // the message box as written without a desktop; "" for none
    bool registered_after;
  };
  const row rows[] = {
      {{"/INSTALL"}, 1, "Notice: Service install complete!", true},
      {{"/install", "-q"}, 0, "", true},
      {{"/install"}, 0, "Notice: Service install failed!", true},
      {{"/uninstall", "/q"}, 1, "", false},
      {{"/Uninstall"}, 0, "Notice: Service uninstall failed!", false},
      {{}, 0, "", false},  // not started by the service manager
  };
  run(program(), {"/uninstall", "/q"}, nullptr);  // a test before may have installed it
  for (const auto& r : rows) {
    std::string err;
    std::string what = r.args.empty() ? "(none)" : r.args[0];
    EXPECT_EQ(run(program(), r.args, &err), r.exit_code) << what;
    if (*r.box) {
      EXPECT_NE(err.find(r.box), std::string::npos) << what << ": " << err;
    } else {
      EXPECT_EQ(err.find("Notice"), std::string::npos) << what << ": " << err;
    }
    EXPECT_EQ(registered(), r.registered_after) << what;
    if (r.args == std::vector<std::string>{"/INSTALL"}) {
      DWORD type = 0, start = 0, errors = 0;
      service_value(L"Type", &type);
      service_value(L"Start", &start);
      service_value(L"ErrorControl", &errors);
      EXPECT_EQ(type, 0x110u);
      EXPECT_EQ(start, DWORD(SERVICE_AUTO_START));
      EXPECT_EQ(errors, DWORD(SERVICE_ERROR_NORMAL));
      EXPECT_EQ(service_value(L"ImagePath"), L"\"" + winport::utf8_to_wide(program()) + L"\"");
      EXPECT_EQ(service_value(L"DisplayName"), L"TAVIFrameworkV2");
      EXPECT_EQ(service_value(L"ObjectName"), L"LocalSystem");
    }
  }
}

// A program path that does not fit the 256 characters is refused instead of registering a cut
// path that names another file.
TEST(ServiceProgram, PathThatDoesNotFitIsNotRegistered) {
  std::string dir = winport::root() + "/" + std::string(120, 'd') + "/" + std::string(120, 'e');
  std::filesystem::create_directories(dir);
  std::string copy = dir + "/tavi_svr_framework";
  std::filesystem::copy_file(program(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  ASSERT_GE(copy.size(), 256u);
  EXPECT_EQ(run(copy, {"/install", "-q"}, nullptr), 0);
  EXPECT_FALSE(registered());
}

TEST(ServiceProgram, ControlHandlerTurnsControlsIntoWorkerActions) {
  auto& helper = device_watch::Helper::instance();
  struct row {
    DWORD control, event;
    int queued;      // the event the worker finds, 0 for none
    int ready;       // the session-ready flag after it, -1 unchanged
  };
  const row rows[] = {
      {SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, device_watch::kEventArrival, -1},
      {SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE, device_watch::kEventRemoval, -1},
      {SERVICE_CONTROL_DEVICEEVENT, DBT_DEVNODES_CHANGED, 0, -1},
      {SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, 0, 1},
      {SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOCK, 0, -1},
      {SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGOFF, 0, 0},
      {SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_UNLOCK, 0, 1},
      {SERVICE_CONTROL_SESSIONCHANGE, 3, 0, -1},
      {200, 0, 0, -1},
  };
  for (const auto& r : rows) {
    bool before = helper.sessionReady();
    EXPECT_EQ(device_watch::ServiceCtrlHandler(r.control, r.event, nullptr, nullptr), DWORD(NO_ERROR));
    int event = 0;
    EXPECT_EQ(helper.takeEvent(&event) ? event : 0, r.queued) << r.control << "/" << r.event;
    EXPECT_EQ(helper.sessionReady(), r.ready < 0 ? before : r.ready == 1) << r.control << "/" << r.event;
  }
  // An arrival and a removal in quick succession: the worker takes the arrival.
  device_watch::ServiceCtrlHandler(SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, nullptr, nullptr);
  device_watch::ServiceCtrlHandler(SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE, nullptr, nullptr);
  int event = 0;
  ASSERT_TRUE(helper.takeEvent(&event));
  EXPECT_EQ(event, device_watch::kEventArrival);
}

struct service_handles {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? OpenServiceW(manager, device_watch::kServiceName, SERVICE_ALL_ACCESS) : nullptr;
  ~service_handles() {
    // A test that stops early leaves no service running past its machine root.
    SERVICE_STATUS s{};
    if (service && QueryServiceStatus(service, &s) && s.dwCurrentState != SERVICE_STOPPED)
      ControlService(service, SERVICE_CONTROL_STOP, &s);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
  SERVICE_STATUS status() const {
    SERVICE_STATUS s{};
    QueryServiceStatus(service, &s);
    return s;
  }
};

// Installed as the installer does it and run by the service manager: the configuration file is
// made with log_level 2, the status accepts 0x83, a paused service still handles keys, and the
// stop reports STOPPED once the worker has ended.
TEST(ServiceProgram, RunsUnderTheServiceManager) {
  const key_s1_deleted_at_end s1;
  if (::geteuid() != 0) GTEST_SKIP() << "the installer writes the machine hive";
  ::setenv("WINPORT_HIDRAW", "0", 1);  // the service sees the simulated keys only
  std::string error;
  ASSERT_TRUE(lay_out(&error)) << error;
  const std::string ini = winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/config/tavi_client_service.ini";
  ::unlink(ini.c_str());
  service_handles svc;
  ASSERT_NE(svc.service, nullptr);
  ASSERT_TRUE(StartServiceW(svc.service, 0, nullptr));
  ASSERT_TRUE(winport_test::wait_for([&] { return svc.status().dwCurrentState == SERVICE_RUNNING; }, 30000));
  SERVICE_STATUS s = svc.status();
  EXPECT_EQ(s.dwServiceType, 0x110u);
  EXPECT_EQ(s.dwControlsAccepted, 0x83u);
  std::string text = winport_test::read_file(ini);
  EXPECT_NE(text.find("[main]"), std::string::npos) << text;
  EXPECT_NE(text.find("log_level"), std::string::npos) << text;
  EXPECT_NE(text.find("2"), std::string::npos) << text;

  ASSERT_EQ(tvc_ukey_shared_init(), 0);
  // The worker's first check finds no key (the block is made with status 0).
  ASSERT_TRUE(winport_test::wait_for([] { return shared_key().status == 1; }, 15000));
  EXPECT_EQ(shared_key().type, -1);
  int before = shared_key().dev_no;
  ASSERT_TRUE(ControlService(svc.service, SERVICE_CONTROL_PAUSE, &s));
  EXPECT_EQ(svc.status().dwCurrentState, DWORD(SERVICE_PAUSED));
  ASSERT_TRUE(vkey_fixture::make_key("bare", "S1"));
  // The worker counts the key before it sets its type: once the type is there, so is the count.
  EXPECT_TRUE(wait_for_key(16, 3, 15000));
  EXPECT_EQ(shared_key().dev_no, before + 1);
  EXPECT_EQ(change_event_state(), 1);
  ASSERT_TRUE(ControlService(svc.service, SERVICE_CONTROL_CONTINUE, &s));
  EXPECT_EQ(svc.status().dwCurrentState, DWORD(SERVICE_RUNNING));

  SERVICE_STATUS_PROCESS sp{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(svc.service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp,
                                   &needed));
  ASSERT_TRUE(ControlService(svc.service, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(svc.status().dwCurrentState, DWORD(SERVICE_STOPPED));
  EXPECT_TRUE(winport_test::wait_for([&] { return ::kill(pid_t(sp.dwProcessId), 0) != 0; }, 10000));
  vkey_fixture::remove("S1");
  tvc_ukey_shared_release();
}

// For a test of the service against nobody: the suite laid out and the object server running as
// boot starts it.
bool lay_out_for_nobody() {
  ::setenv("WINPORT_HIDRAW", "0", 1);  // the service sees the simulated keys only
  std::string error;
  if (!lay_out(&error)) {
    ADD_FAILURE() << error;
    return false;
  }
  return winport::start_object_server();
}

// As nobody: tries a link at each path argv[2..] to root's file argv[1]; 0 when each was refused.
WINPORT_TEST_CHILD(nobody_links_to) {
  if (!winport_test::become_nobody()) return 20;
  for (int i = 2; i < argc; ++i)
    if (::symlink(argv[1], argv[i]) == 0 || errno != EACCES) return i;
  return 0;
}

// Another user cannot put links in place of the service's settings file and log: their folders are
// root's. The service runs, and what it writes there is its own file, never through a link.
TEST(ServiceProgram, LinksAnotherUserPlantedAreNotWrittenThrough) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  ::setenv("WINPORT_HIDRAW", "0", 1);
  std::string error;
  ASSERT_TRUE(lay_out(&error)) << error;
  const std::string data = winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/";
  const std::string ini = data + "config/tavi_client_service.ini", log = data + "log/tavi_client_service.log";
  const std::string secret = winport_test::test_root() + "/secret";
  winport_test::write_file(secret, "secret");
  ::chmod(secret.c_str(), 0600);
  for (const std::string& f : {winport_test::test_root(), winport::special_folder(CSIDL_COMMON_APPDATA), data})
    ::chmod(f.c_str(), 0755);
  ::unlink(ini.c_str());
  ::unlink(log.c_str());
  ASSERT_EQ(0, winport_test::run_child("nobody_links_to", {secret, ini, log}));
  service_handles svc;
  ASSERT_NE(svc.service, nullptr);
  ASSERT_TRUE(StartServiceW(svc.service, 0, nullptr));
  ASSERT_TRUE(winport_test::wait_for([&] { return svc.status().dwCurrentState == SERVICE_RUNNING; }, 30000));
  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(svc.service, SERVICE_CONTROL_STOP, &s));
  EXPECT_TRUE(winport_test::wait_for([&] { return svc.status().dwCurrentState == SERVICE_STOPPED; }, 30000));
  EXPECT_EQ("secret", winport_test::read_file(secret));
  struct stat st;
  for (const std::string& f : {ini, log}) {
    if (::lstat(f.c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << f;
    }
  }
}


// As nobody: tries to make the change event first, with a NULL DACL and as an auto-reset event
// (the service's is manual-reset): it is root's already, made by the object server at boot. Marks
// argv[1]/made and ends once argv[1]/done appears.
WINPORT_TEST_CHILD(nobody_makes_change_event) {
  if (!winport_test::become_nobody()) return 20;
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE e = CreateEventW(&sa, FALSE, FALSE, kChangeEvent);
  if (!e || GetLastError() != ERROR_ALREADY_EXISTS) return 21;
  const std::string marks = argv[1];
  winport_test::write_file(marks + "/made", "x");
  return winport_test::wait_for([&] { return std::filesystem::exists(marks + "/done"); }, 120000) ? 0 : 22;
}

// As nobody while root's service runs: cannot open, cut or lock the files at the change event's
// name; can open the event and wait on, set and reset it. Then a thread waits on it without end,
// it asks for more connections than the service takes, marks argv[1]/ready and holds all of it
// until argv[1]/done appears.
WINPORT_TEST_CHILD(nobody_tries_change_event) {
  if (!winport_test::become_nobody()) return 20;
  const std::string entry = winport::global_object_dir() + "/TAVIDeviceChangeGlobalSessionEvent";
  for (const std::string& p : {entry, entry + ".lk"}) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || ::truncate(p.c_str(), 0) == 0 || ::unlink(p.c_str()) == 0) return 21;
  }
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, kChangeEvent);
  if (!e) return 22;
  if (!ResetEvent(e) || WaitForSingleObject(e, 0) != WAIT_TIMEOUT || !SetEvent(e) ||
      WaitForSingleObject(e, 100) != WAIT_OBJECT_0 || !ResetEvent(e))
    return 23;
  std::thread([e] { WaitForSingleObject(e, INFINITE); }).detach();
  for (int i = 0; i < 40; ++i) OpenEventW(SYNCHRONIZE, FALSE, kChangeEvent);
  const std::string marks = argv[1];
  winport_test::write_file(marks + "/ready", "x");
  return winport_test::wait_for([&] { return std::filesystem::exists(marks + "/done"); }, 120000) ? 0 : 24;
}

// The change event is root's, made at boot before any user's program: another user cannot make
// it first, and whatever that user tries on root's, the service follows the key, stops and starts
// again.
TEST(ServiceProgram, AnotherUserNeitherTakesNorHoldsTheChangeEvent) {
  const key_s1_deleted_at_end s1;
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  ASSERT_TRUE(lay_out_for_nobody());
  const winport_test::marks_folder folder("dwmarks");
  const std::string& marks = folder.path();
  ASSERT_FALSE(marks.empty());
  const std::string entry = winport::global_object_dir() + "/TAVIDeviceChangeGlobalSessionEvent";
  pid_t first = winport_test::spawn_child("nobody_makes_change_event", {marks});
  ASSERT_TRUE(winport_test::wait_for_file(marks + "/made"));
  struct stat st;
  ASSERT_EQ(0, ::lstat(entry.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);

  service_handles svc;
  ASSERT_NE(svc.service, nullptr);
  ASSERT_TRUE(StartServiceW(svc.service, 0, nullptr));
  ASSERT_TRUE(winport_test::wait_for([&] { return svc.status().dwCurrentState == SERVICE_RUNNING; }, 30000));
  pid_t other = winport_test::spawn_child("nobody_tries_change_event", {marks});
  ASSERT_TRUE(winport_test::wait_for_file(marks + "/ready"));

  ASSERT_EQ(tvc_ukey_shared_init(), 0);
  int before = shared_key().dev_no;
  ASSERT_TRUE(vkey_fixture::make_key("bare", "S1"));
  EXPECT_TRUE(winport_test::wait_for([&] { return shared_key().dev_no == before + 1; }, 15000));
  EXPECT_TRUE(winport_test::wait_for([&] { return change_event_state() == 1; }, 15000));
  // Stopped while nobody holds its connections: the process ends, and a new start runs.
  for (int round = 0; round < 2; ++round) {
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(svc.service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp,
                                     &needed));
    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(svc.service, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(svc.status().dwCurrentState, DWORD(SERVICE_STOPPED));
    EXPECT_TRUE(winport_test::wait_for([&] { return ::kill(pid_t(sp.dwProcessId), 0) != 0; }, 10000)) << round;
    if (round == 1) break;
    ASSERT_TRUE(StartServiceW(svc.service, 0, nullptr));
    ASSERT_TRUE(winport_test::wait_for([&] { return svc.status().dwCurrentState == SERVICE_RUNNING; }, 30000));
    // The new instance follows the key too: taken out, the event is reset.
    ASSERT_TRUE(vkey_fixture::remove("S1"));
    EXPECT_TRUE(winport_test::wait_for([&] { return shared_key().type == -1; }, 15000));
    EXPECT_TRUE(winport_test::wait_for([&] { return change_event_state() == 0; }, 15000));
  }
  ASSERT_TRUE(winport_test::write_new_file(marks + "/done", "x"));
  EXPECT_EQ(0, winport_test::wait_child(other));
  EXPECT_EQ(0, winport_test::wait_child(first));
  tvc_ukey_shared_release();
}

// As nobody: takes the device mutex through the object server, marks argv[1]/held and holds it for
// good (a user may: every user can open it).
WINPORT_TEST_CHILD(nobody_holds_device_mutex) {
  if (!winport_test::become_nobody()) return 20;
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, kDeviceMutex);
  if (!m || WaitForSingleObject(m, 30000) != WAIT_OBJECT_0) return 21;
  winport_test::write_file(std::string(argv[1]) + "/held", "x");
  for (;;) ::pause();
}

// Another user holds the device mutex while a key is in before the service starts: the start
// reaches RUNNING within the wait hint all the same, the worker's first check waits for the mutex
// (status 2) and publishes the key once the holder has ended.
TEST(ServiceProgram, AStartReachesRunningWithinItsWaitHintWhileAnotherUserHoldsTheDeviceMutex) {
  const key_s1_deleted_at_end s1;
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  ASSERT_TRUE(lay_out_for_nobody());
  const winport_test::marks_folder folder("dwmarks");
  const std::string& marks = folder.path();
  ASSERT_FALSE(marks.empty());
  ASSERT_TRUE(vkey_fixture::make_key("bare", "S1"));
  const pid_t holder = winport_test::spawn_child("nobody_holds_device_mutex", {marks});
  ASSERT_TRUE(winport_test::wait_for_file(marks + "/held"));

  service_handles svc;
  ASSERT_NE(svc.service, nullptr);
  const service_stop::outcome start = service_stop::start(svc.service);
  EXPECT_TRUE(start.controlled) << start.error;
  EXPECT_TRUE(start.running);
  EXPECT_GT(start.wait_hint, 0u);
  EXPECT_LE(start.took.count(), long(start.wait_hint));
  ASSERT_EQ(tvc_ukey_shared_init(), 0);
  EXPECT_TRUE(winport_test::wait_for([] { return shared_key().status == 2; }, 15000));
  EXPECT_EQ(shared_key().type, -1);

  ::kill(holder, SIGKILL);
  winport_test::wait_child(holder);
  EXPECT_TRUE(wait_for_key(16, 3, 15000));
  EXPECT_EQ(change_event_state(), 0);  // a key in at start leaves the event reset
  EXPECT_TRUE(service_stop::stop(svc.service).stopped);
  vkey_fixture::remove("S1");
  tvc_ukey_shared_release();
}

// Another user holds the device mutex while a key goes in: the worker's key check waits for it
// (within its bound, again at every pass), and the stop still ends within the wait hint the
// service gave, with the worker: the stop did not have to go on without it.
TEST(ServiceProgram, AStopEndsWithinItsWaitHintWhileAnotherUserHoldsTheDeviceMutex) {
  const key_s1_deleted_at_end s1;
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  ASSERT_TRUE(lay_out_for_nobody());
  const winport_test::marks_folder folder("dwmarks");
  const std::string& marks = folder.path();
  ASSERT_FALSE(marks.empty());
  service_handles svc;
  ASSERT_NE(svc.service, nullptr);
  ASSERT_TRUE(StartServiceW(svc.service, 0, nullptr));
  ASSERT_TRUE(winport_test::wait_for([&] { return svc.status().dwCurrentState == SERVICE_RUNNING; }, 30000));
  const pid_t service = service_stop::process_of(svc.service);
  const pid_t holder = winport_test::spawn_child("nobody_holds_device_mutex", {marks});
  ASSERT_TRUE(winport_test::wait_for_file(marks + "/held"));

  // Status 2 is written as the check begins; it stays while nobody holds the mutex.
  ASSERT_EQ(tvc_ukey_shared_init(), 0);
  ASSERT_TRUE(vkey_fixture::make_key("bare", "S1"));
  ASSERT_TRUE(winport_test::wait_for([] { return shared_key().status == 2; }, 15000));

  const service_stop::outcome stop = service_stop::stop(svc.service);
  EXPECT_TRUE(stop.controlled) << stop.error;
  EXPECT_TRUE(stop.stopped);
  EXPECT_EQ(device_watch::helper_timing().stop_hint_ms(), stop.wait_hint);
  EXPECT_LE(stop.took.count(), long(stop.wait_hint));
  EXPECT_TRUE(winport_test::wait_for([&] { return ::kill(service, 0) != 0; }, 10000));
  const std::string log = winport_test::read_file(winport::special_folder(CSIDL_COMMON_APPDATA) +
                                                  "/TAVI/log/tavi_client_service.log");
  EXPECT_NE(log.find("the device mutex stayed taken"), std::string::npos) << log;
  EXPECT_EQ(log.find("for the worker to end"), std::string::npos) << log;

  ::kill(holder, SIGKILL);
  winport_test::wait_child(holder);
  vkey_fixture::remove("S1");
  tvc_ukey_shared_release();
}

}  // namespace
