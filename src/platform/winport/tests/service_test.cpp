/*
 * Tests the emulated Windows service manager end to end: services are installed with the test
 * service program from the test helpers, started, controlled, stopped and deleted through the
 * Win32 calls, and each case then checks the status that comes back, the registry values and the
 * lines the service wrote to its events file. Forked helper children, named with
 * WINPORT_TEST_CHILD, repeat calls from other processes, sometimes as the nobody account, and
 * report each failed step as its own exit code. Several cases reach into the runtime folder
 * directly: they write status records, leave half-written files, hold locks, or speak the raw
 * control-socket protocol. These cases check how the manager recovers and that another user cannot
 * hold up root's calls.
 */
#include "winport/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "../src/service/svc.h"

namespace {

using winport::utf8_to_wide;
using winport::wide_to_utf8;
using winport_test::read_file;
using winport_test::test_service_command;
using winport_test::test_service_events;
using winport_test::test_service_path;
using winport_test::wait_for;

// Owns one manager or service handle and closes it on destruction, so an ASSERT that leaves a test
// early still releases it.
struct ScHandle {
  SC_HANDLE h = nullptr;
  // Not explicit, so a raw handle returned by OpenSCManagerW or install can be wrapped directly.
  ScHandle(SC_HANDLE x = nullptr) : h(x) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  // Copying is deleted because two copies would both close the same handle.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  // Lets the wrapper be passed straight to the service calls and tested for null in
  // ASSERT_TRUE(s).
  operator SC_HANDLE() const { return h; }
};

// Returns a raw service handle that the caller owns, or null with the last error left by
// OpenSCManagerW or CreateServiceW; the manager handle is closed on return while the service
// handle stays usable.
SC_HANDLE install(const std::string& name, const std::string& mode, DWORD start = SERVICE_DEMAND_START) {
  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!m) return nullptr;
  // Clears any events file from an earlier run of the same name, so later searches of that file
  // only match this run's lines.
  std::remove(test_service_events(name).c_str());
  return CreateServiceW(m, utf8_to_wide(name).c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                        start, SERVICE_ERROR_NORMAL, utf8_to_wide(test_service_command(name, mode)).c_str(), nullptr,
                        nullptr, nullptr, nullptr, nullptr);
}

// A service installed as `install` does it, with the records' folder there (a status query makes it).
SC_HANDLE install_with_records(const std::string& name) {
  // On success the service has a record in the runtime folder, which the clock and leftover-file
  // cases then rewrite or fill.
  SC_HANDLE s = install(name, "simple");
  SERVICE_STATUS st{};
  // A failed query closes the new handle before returning null, so the caller never gets a
  // half-prepared service.
  if (s && !QueryServiceStatus(s, &st)) {
    CloseServiceHandle(s);
    return nullptr;
  }
  return s;
}

SERVICE_STATUS_PROCESS status_of(SC_HANDLE s) {
  SERVICE_STATUS_PROCESS p{};
  DWORD needed = 0;
  // A failed query is recorded as a test failure but still returns the zeroed struct, so
  // dwCurrentState then reads 0 and dwProcessId reads 0.
  EXPECT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &needed));
  return p;
}

// Polls QueryServiceStatus until the state matches or ms runs out (10 s by default); a failed
// query counts as not yet in that state.
bool wait_state(SC_HANDLE s, DWORD state, int ms = 10000) {
  return wait_for(
      [&] {
        SERVICE_STATUS st{};
        return QueryServiceStatus(s, &st) && st.dwCurrentState == state;
      },
      ms);
}

// Signal 0 only probes for the pid; ESRCH alone means gone, so EPERM (a process owned by another
// user) still counts as alive.
bool process_gone(DWORD pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Looks under winport::kServicesKey in HKLM, where the configuration tests expect each service's
// key, so a true result means the service still has its configuration.
bool key_exists(const std::string& name) {
  HKEY k = nullptr;
  std::wstring path = std::wstring(winport::kServicesKey) + L"\\" + utf8_to_wide(name);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// Gives 0 when the service opens for query and the error code otherwise; it goes through the ANSI
// entry points so those are covered too.
DWORD open_error(const std::string& name) {
  ScHandle m(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  SC_HANDLE s = OpenServiceA(m, name.c_str(), SERVICE_QUERY_STATUS);
  DWORD e = s ? 0 : GetLastError();
  if (s) CloseServiceHandle(s);
  return e;
}

// Expects the value to exist and be a REG_DWORD; on failure it returns whatever v holds, 0 when
// nothing was read.
DWORD reg_dword(HKEY k, const wchar_t* name) {
  DWORD v = 0, size = sizeof v, type = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size)) << name;
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  return v;
}

std::wstring reg_data(HKEY k, const wchar_t* name, DWORD expect_type) {
  WCHAR buf[512] = {};
  // The size leaves one WCHAR free and the buffer starts zeroed, so even a 511-character value
  // stays terminated.
  DWORD size = sizeof buf - sizeof(WCHAR), type = 0;
  if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) return L"<none>";
  EXPECT_EQ(expect_type, type) << wide_to_utf8(name);
  // The length comes from the byte count, so a terminating null that was stored is kept: "Config
  // display" comes back as 15 characters, and a multi-string keeps both of its nulls.
  return std::wstring(buf, size / sizeof(WCHAR));
}

// The state of a service as another process sees it.
WINPORT_TEST_CHILD(service_state) {
  // argv[1] is the service name; the state comes back as the exit code.
  ScHandle m(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle s(OpenServiceA(m, argv[1], SERVICE_QUERY_STATUS));
  SERVICE_STATUS st{};
  // 100 lies outside the service states (1 to 7), so a failed open or query cannot be taken for a
  // real state.
  if (!s || !QueryServiceStatus(s, &st)) return 100;
  return static_cast<int>(st.dwCurrentState);
}

// A program that calls the dispatcher without being started by the manager.
WINPORT_TEST_CHILD(service_dispatch_alone) {
  // Each check has its own exit code from 1 to 6, so the parent's EXPECT_EQ(0, ...) shows which
  // one failed.
  static wchar_t name[] = L"Alone";
  SERVICE_TABLE_ENTRYW table[] = {{name, [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return 1;
  if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 2;
  // Without a dispatcher connection there is no service to register a handler for, so the name is
  // reported as not existing.
  if (RegisterServiceCtrlHandlerExW(name, [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr))
    return 3;
  if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return 4;
  SERVICE_STATUS st{};
  st.dwCurrentState = SERVICE_RUNNING;
  // The table's address was never handed out as a status handle; any such value must be refused
  // rather than treated as a handle.
  if (SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(table), &st)) return 5;
  if (GetLastError() != ERROR_INVALID_HANDLE) return 6;
  return 0;
}


// What a process that may not write HKLM gets (root's test children become "nobody"; other
// users' children lose write access to the hive).
WINPORT_TEST_CHILD(service_standard_user) {
  // "drop" is passed when the parent runs as root; otherwise the parent has already made the hive
  // read-only for this user.
  bool dropped = argc > 2 && std::string(argv[2]) == "drop";
  if (dropped && !winport_test::become_nobody()) return 20;
  ScHandle any(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!any) return 1;
  // A manager opened with create rights would be a failure either way; the check only needs the
  // call to fail with access denied.
  if (OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE) || GetLastError() != ERROR_ACCESS_DENIED) return 2;
  if (OpenServiceA(any, argv[1], SERVICE_STOP) || GetLastError() != ERROR_ACCESS_DENIED) return 3;
  if (OpenServiceA(any, argv[1], DELETE) || GetLastError() != ERROR_ACCESS_DENIED) return 4;
  // Query and interrogate are the rights a standard user keeps; stop, delete, create and start
  // must all be refused.
  ScHandle q(OpenServiceA(any, argv[1], SERVICE_QUERY_STATUS | SERVICE_INTERROGATE));
  if (!q) return 5;
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(q, &st) || st.dwCurrentState != SERVICE_RUNNING) return 6;
  // A handle opened without SERVICE_START must not start the service even though the open
  // succeeded.
  if (StartServiceW(q, 0, nullptr) || GetLastError() != ERROR_ACCESS_DENIED) return 7;
  // Interrogate is allowed for this user, so it must succeed through the manager's API.
  if (!ControlService(q, SERVICE_CONTROL_INTERROGATE, &st)) return 8;
  // Another user may interrogate the service's socket, not control it.
  if (dropped && winport::service_send_control(utf8_to_wide(argv[1]), SERVICE_CONTROL_STOP, 0, nullptr, 0) !=
                     ERROR_ACCESS_DENIED)
    return 9;
  return 0;
}

// A process that cannot read the machine hive cannot connect to the manager.
WINPORT_TEST_CHILD(service_no_connect) {
  // Exit 20 means the drop to nobody failed; 1 means the connect wrongly succeeded; 2 means it
  // failed with some error other than access denied.
  if (argc > 1 && std::string(argv[1]) == "drop" && !winport_test::become_nobody()) return 20;
  if (OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) return 1;
  return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
}

// The machine hive's file, whose mode the standard-user test changes to cut write or read access
// for a non-root user.
std::string machine_db() { return winport_test::test_root() + "/registry/machine.db"; }

}  // namespace

// Walks one service through the whole life cycle and checks each error that the Win32 calls should
// give on the way.
TEST(Service, InstallStartPauseContinueStopDelete) {
  const std::string name = "WpSvcLife";
  ScHandle s(install(name, "simple"));
  ASSERT_TRUE(s) << GetLastError();

  ScHandle m(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ALL_ACCESS));
  // The lower-case name must collide with WpSvcLife, so service names are compared without regard
  // to case.
  EXPECT_EQ(nullptr, CreateServiceW(m, L"wpsvclife", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_EXISTS), GetLastError());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), open_error("WpSvcNotThere"));

  SERVICE_STATUS st{};
  // A stop sent to a stopped service fails but still fills in the status, as the next check shows.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), GetLastError());
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), st.dwCurrentState);

  LPCWSTR args[] = {L"one", L"two"};
  // The two arguments reach ServiceMain after the service name, as the events file later shows:
  // "main args=WpSvcLife,one,two".
  ASSERT_TRUE(StartServiceW(s, 2, args)) << GetLastError();
  // This second start comes before the service reports RUNNING, so a start in progress must
  // already count as running.
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING), GetLastError());
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));

  SERVICE_STATUS_PROCESS p = status_of(s);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS), p.dwServiceType);
  // 0x83 is SERVICE_ACCEPT_STOP (1) | SERVICE_ACCEPT_PAUSE_CONTINUE (2) |
  // SERVICE_ACCEPT_SESSIONCHANGE (0x80), the default that the test service reports.
  EXPECT_EQ(0x83u, p.dwControlsAccepted);
  ASSERT_NE(0u, p.dwProcessId);
  EXPECT_FALSE(process_gone(p.dwProcessId));
  EXPECT_EQ(SERVICE_RUNNING, winport_test::run_child("service_state", {name}));

  // Eight bytes are smaller than SERVICE_STATUS_PROCESS, so the call must fail and report the full
  // size in needed.
  BYTE small[8];
  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, small, sizeof small, &needed));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(sizeof(SERVICE_STATUS_PROCESS), needed);

  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_PAUSE, &st)) << GetLastError();
  EXPECT_EQ(static_cast<DWORD>(SERVICE_PAUSED), st.dwCurrentState);
  EXPECT_EQ(SERVICE_PAUSED, winport_test::run_child("service_state", {name}));
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_CONTINUE, &st));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), st.dwCurrentState);
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
  // The test service's handler returns ERROR_CALL_NOT_IMPLEMENTED for control 201, and
  // ControlService passes that code on as its last error.
  EXPECT_FALSE(ControlService(s, 201, &st));  // the handler's own answer comes back
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
  // ControlService must refuse a session change with ERROR_INVALID_PARAMETER; the events test
  // sends one through winport::service_send_control instead.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_SESSIONCHANGE, &st));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(wait_state(s, SERVICE_STOPPED));
  EXPECT_EQ(SERVICE_STOPPED, winport_test::run_child("service_state", {name}));
  EXPECT_TRUE(wait_for([&] { return process_gone(p.dwProcessId); }));
  EXPECT_EQ(0u, status_of(s).dwProcessId);

  std::string ev = read_file(test_service_events(name));
  // ServiceMain runs on a thread of its own (main_thread=0), and the session it sees comes from
  // WINPORT_SESSION, here 0.
  EXPECT_NE(std::string::npos, ev.find("main args=WpSvcLife,one,two main_thread=0 session=0")) << ev;
  // Controls 2, 3, 4 and 1 are pause, continue, interrogate and stop. Each ran on the main thread,
  // the one that called the dispatcher, and got the "ctx" context given at registration.
  for (const char* line : {"control=2 event=0 main_thread=1 context=ctx", "control=3 event=0 main_thread=1",
                           "control=4 event=0 main_thread=1", "control=1 event=0 main_thread=1", "dispatcher returned"})
    EXPECT_NE(std::string::npos, ev.find(line)) << line << "\n" << ev;

  // The service is stopped, so deletion removes its key at once, and the name no longer opens.
  ASSERT_TRUE(DeleteService(s));
  EXPECT_FALSE(key_exists(name));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), open_error(name));
  // The handle still open on the deleted service reports marked-for-delete rather than a missing
  // service.
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), GetLastError());
}

TEST(Service, ConfigurationIsKeptInTheRegistryAsOnWindows) {
  const std::string name = "WpSvcConfig";
  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  const wchar_t deps[] = L"RPCSS\0Other\0";
  // deps is a multi-string of RPCSS and Other; the explicit trailing null plus the literal's own
  // null end the list.
  ScHandle s(CreateServiceW(m, L"WpSvcConfig", L"Config display", SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                            SERVICE_ERROR_NORMAL, L"\"/opt/x/prog\"", nullptr, nullptr, deps, nullptr, nullptr));
  ASSERT_TRUE(s) << GetLastError();
  SERVICE_DESCRIPTIONW d{const_cast<LPWSTR>(L"A description")};
  ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d));

  HKEY k = nullptr;
  // The key is opened under a lower-case name, so the lookup must not depend on the case it was
  // created with.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\wpsvcconfig", 0,
                                         KEY_READ, &k));
  // 0x110 is SERVICE_WIN32_OWN_PROCESS (0x10) | SERVICE_INTERACTIVE_PROCESS (0x100); Start 2 is
  // auto start and ErrorControl 1 is normal.
  EXPECT_EQ(0x110u, reg_dword(k, L"Type"));
  EXPECT_EQ(2u, reg_dword(k, L"Start"));
  EXPECT_EQ(1u, reg_dword(k, L"ErrorControl"));
  // The expected length of 14 is the 13 characters of the quoted path plus its stored terminating
  // null; REG_EXPAND_SZ is the type the image path is kept as.
  EXPECT_EQ(std::wstring(L"\"/opt/x/prog\"", 14), reg_data(k, L"ImagePath", REG_EXPAND_SZ));
  EXPECT_EQ(std::wstring(L"Config display", 15), reg_data(k, L"DisplayName", REG_SZ));
  EXPECT_EQ(std::wstring(L"LocalSystem", 12), reg_data(k, L"ObjectName", REG_SZ));
  // 13 characters: RPCSS, a null, Other, a null and the list's final null.
  EXPECT_EQ(std::wstring(deps, 13), reg_data(k, L"DependOnService", REG_MULTI_SZ));
  EXPECT_EQ(std::wstring(L"A description", 14), reg_data(k, L"Description", REG_SZ));

  // Only what is given changes.
  ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, nullptr, nullptr,
                                   nullptr, L"\0", nullptr, nullptr, L"New name"));
  EXPECT_EQ(0x110u, reg_dword(k, L"Type"));
  EXPECT_EQ(3u, reg_dword(k, L"Start"));
  EXPECT_EQ(0u, reg_dword(k, L"ErrorControl"));
  EXPECT_EQ(L"<none>", reg_data(k, L"DependOnService", REG_MULTI_SZ));
  EXPECT_EQ(std::wstring(L"New name", 9), reg_data(k, L"DisplayName", REG_SZ));
  EXPECT_EQ(std::wstring(L"\"/opt/x/prog\"", 14), reg_data(k, L"ImagePath", REG_EXPAND_SZ));
  RegCloseKey(k);

  // A kernel driver type and a start type of 7 are beyond what this manager accepts, so both must
  // fail with invalid parameter and change nothing.
  const struct {
    DWORD type, start;
    DWORD error;
  } bad[] = {{SERVICE_KERNEL_DRIVER, SERVICE_NO_CHANGE, ERROR_INVALID_PARAMETER},
             {SERVICE_NO_CHANGE, 7, ERROR_INVALID_PARAMETER}};
  for (auto& b : bad) {
    EXPECT_FALSE(ChangeServiceConfigW(s, b.type, b.start, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(b.error, GetLastError());
  }
  // The description level is the one shown accepted above; level 2 must be refused rather than
  // silently ignored.
  EXPECT_FALSE(ChangeServiceConfig2W(s, 2, &d));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
  // A backslash cannot appear in a service name, since the name becomes one registry key under the
  // Services key.
  EXPECT_EQ(nullptr, CreateServiceW(m, L"bad\\name", nullptr, 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                    SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());

  // The rights asked for at open time are enforced later: a connect-only manager cannot create,
  // and a query-only service handle cannot start.
  ScHandle connect_only(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  EXPECT_EQ(nullptr, CreateServiceW(connect_only, L"WpSvcOther", nullptr, 0, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  ScHandle query_only(OpenServiceW(connect_only, L"WpSvcConfig", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(StartServiceW(query_only, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  // The address of a local struct is not a handle the manager gave out, so closing it must fail
  // with invalid handle.
  EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(&d)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_TRUE(DeleteService(s));
}

TEST(Service, DispatcherOutsideTheManagerFailsAtOnce) {
  // Without the manager's launch, the child's dispatcher, handler registration and status calls
  // must each fail quickly instead of waiting.
  EXPECT_EQ(0, winport_test::run_child("service_dispatch_alone"));
  // A forged service name does not help: the manager did not start this process.
  EXPECT_EQ(0, winport_test::run_child("service_dispatch_alone", {}, {"WINPORT_SERVICE=WpSvcLife"}));
  // The test program run by hand reports the failure and exits with 0.
  std::string ev = test_service_events("WpSvcByHand");
  // The events file is removed first so the search below can only match this run's line.
  std::remove(ev.c_str());
  std::string cmd = "\"" + test_service_path() + "\" --events=" + ev;
  // No --mode is given, so the program runs as simple; 1063 is
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, and the program returns 0 on that path.
  EXPECT_EQ(0, WEXITSTATUS(std::system(cmd.c_str())));
  EXPECT_NE(std::string::npos, read_file(ev).find("dispatcher failed 1063")) << read_file(ev);
}

TEST(Service, DeletingARunningServiceMarksItUntilItStops) {
  const std::string name = "WpSvcMarked";
  ScHandle s(install(name, "simple"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
  // Deleting a running service only marks it: the key stays and other processes still see RUNNING
  // until it stops.
  ASSERT_TRUE(DeleteService(s));
  EXPECT_TRUE(key_exists(name));
  EXPECT_EQ(SERVICE_RUNNING, winport_test::run_child("service_state", {name}));

  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  // While the mark stands, the name cannot be reused, and further deletes and configuration
  // changes fail the same way.
  EXPECT_EQ(nullptr, CreateServiceW(m, L"WpSvcMarked", nullptr, 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                    SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), GetLastError());
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), GetLastError());
  EXPECT_FALSE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), GetLastError());

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  // The key goes only once the stop has finished, so the test polls for it rather than checking
  // once.
  EXPECT_TRUE(wait_for([&] { return !key_exists(name); }));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), open_error(name));
}

TEST(Service, PendingStatesAndServiceMainOnItsOwnThread) {
  const std::string name = "WpSvcAtl";
  ScHandle s(install(name, "atl"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
  SERVICE_STATUS st{};
  // In atl mode the handler reports STOP_PENDING and ServiceMain then reports STOPPED, so either
  // state can be the one returned to this caller.
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED);
  ASSERT_TRUE(wait_state(s, SERVICE_STOPPED));
  EXPECT_TRUE(
      wait_for([&] { return read_file(test_service_events(name)).find("dispatcher returned") != std::string::npos; }));
  // The service is reported stopped before "dispatcher returned" is written, so the test first
  // waits for that line and only then reads the whole file.
  std::string ev = read_file(test_service_events(name));
  // ServiceMain ends its work before the dispatcher returns.
  EXPECT_LT(ev.find("main end"), ev.find("dispatcher returned")) << ev;
  EXPECT_TRUE(DeleteService(s));
}

TEST(Service, StuckStartAndDeadProcessReadStopped) {
  const std::string name = "WpSvcHold";
  ScHandle s(install(name, "hold-start"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  // "main args" shows ServiceMain has run and reported START_PENDING, so the status read next is
  // the held one.
  ASSERT_TRUE(wait_for([&] { return read_file(test_service_events(name)).find("main args") != std::string::npos; }));
  SERVICE_STATUS_PROCESS p = status_of(s);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), p.dwCurrentState);
  SERVICE_STATUS st{};
  // A service in START_PENDING accepts no controls, since the test service reports 0 accepted
  // controls while pending.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), GetLastError());

  // Killing the process without a final status report must still end in STOPPED, with
  // ERROR_PROCESS_ABORTED as the exit code.
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(p.dwProcessId), SIGKILL));  // the service this test started
  ASSERT_TRUE(wait_state(s, SERVICE_STOPPED));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROCESS_ABORTED), status_of(s).dwWin32ExitCode);
  EXPECT_EQ(SERVICE_STOPPED, winport_test::run_child("service_state", {name}));

  // A service whose ServiceMain returns without a handler has failed to start.
  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  // The same service is pointed at the no-handler mode, whose ServiceMain returns before
  // registering any handler.
  ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   utf8_to_wide(test_service_command(name, "no-handler")).c_str(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr));
  // Removed so that "dispatcher returned" can only come from the new run.
  std::remove(test_service_events(name).c_str());
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  EXPECT_TRUE(
      wait_for([&] { return read_file(test_service_events(name)).find("dispatcher returned") != std::string::npos; }));
  EXPECT_TRUE(wait_state(s, SERVICE_STOPPED));
  // A ServiceMain that ended without registering a handler counts as a start that timed out.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT), status_of(s).dwWin32ExitCode);

  ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr));
  // A disabled service is refused before anything is launched.
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DISABLED), GetLastError());
  ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                   L"\"/nonexistent/prog.exe\"", nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr));
  // A missing program fails StartServiceW itself with ERROR_PATH_NOT_FOUND, so no later status
  // check is needed.
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  EXPECT_TRUE(DeleteService(s));
}

// Start time (clock ticks since boot) of this process, as the status record keeps it.
uint64_t own_start_ticks() {
  // The command name in field 2 may hold spaces or ')', so parsing starts after the last ')'; +2
  // skips ") " and lands on field 3.
  const std::string stat = read_file("/proc/self/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Reads fields 3 to 22, twenty reads, leaving field 22, the process start time in clock ticks
  // since boot, in field.
  for (int i = 3; i <= 22; ++i) in >> field;
  return std::stoull(field);
}

// A start that never reached its dispatcher has timed out however long ago its record says it
// began.
TEST(Service, AStartRecordedLongAgoHasTimedOut) {
  // The case needs the record file to exist before it is rewritten with hand-made contents.
  ScHandle s(install_with_records("WpSvcClock"));
  ASSERT_TRUE(s);
  SERVICE_STATUS st{};
  const std::string path = winport::runtime_dir() + "/svc/WPSVCCLOCK.st";
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // INT64_MIN and a start one minute ago must both read as a start that has timed out, while a
  // start stamped now stays START_PENDING.
  const struct {
    int64_t started_ms;
    DWORD state;
  } cases[] = {{INT64_MIN, SERVICE_STOPPED}, {now - 60000, SERVICE_STOPPED}, {now, SERVICE_START_PENDING}};
  for (const auto& c : cases) {
    winport::svc::Record r;
    r.magic = winport::svc::kMagic;
    r.version = winport::svc::kVersion;
    r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    r.status.dwCurrentState = SERVICE_START_PENDING;
    // The record names this test's own live process with its real start ticks, so the process
    // check passes and only started_ms differs from case to case.
    r.status.dwProcessId = static_cast<DWORD>(::getpid());
    r.proc_start = own_start_ticks();
    r.started_ms = c.started_ms;
    // The raw bytes of the struct replace the record, so each query sees exactly the case's
    // values.
    winport_test::write_file(path, std::string(reinterpret_cast<const char*>(&r), sizeof r));
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    EXPECT_EQ(c.state, st.dwCurrentState) << c.started_ms;
    // A timed-out start reads STOPPED with ERROR_SERVICE_REQUEST_TIMEOUT; one still pending has no
    // exit code.
    const DWORD exit_code = c.state == SERVICE_STOPPED ? DWORD(ERROR_SERVICE_REQUEST_TIMEOUT) : DWORD(0);
    EXPECT_EQ(exit_code, st.dwWin32ExitCode) << c.started_ms;
  }
  std::remove(path.c_str());
  EXPECT_TRUE(DeleteService(s));
}

// New files a writer left in the records' folder when it stopped between making one and renaming
// it over its record: the next write of that record removes its own, and the manager's start at
// boot every record's.
TEST(Service, NewRecordFilesLeftPartWayGoAtTheNextWriteAndAtBoot) {
  ScHandle s(install_with_records("WpSvcLeft"));
  ASSERT_TRUE(s);
  const std::string dir = winport::runtime_dir() + "/svc/";
  // Both names follow the leftover pattern "." + record + "." + twelve hex digits + ".new"; the
  // second belongs to a service that is not installed.
  const std::string own = dir + ".WPSVCLEFT.st.0123456789ab.new", other = dir + ".WPSVCGONE.st.ba9876543210.new";
  for (const std::string& f : {own, other}) ASSERT_TRUE(winport_test::write_new_file(f, "half a record"));
  // Starting the service writes its record, which is the write that must clear its own leftover.
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  // The check runs right after StartServiceW, before the service runs, so the cleanup must happen
  // during that record write.
  EXPECT_NE(0, ::access(own.c_str(), F_OK));
  EXPECT_EQ(0, ::access(other.c_str(), F_OK));  // another record's, which its own writer may be making
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(wait_state(s, SERVICE_STOPPED));
  EXPECT_TRUE(DeleteService(s));
  // The boot pass clears every record's leftover, including the one of the service that does not
  // exist.
  winport::service_boot();
  EXPECT_NE(0, ::access(other.c_str(), F_OK));
  ::unlink((dir + "WPSVCGONE.lk").c_str());
}

// Checks that extra event data reaches HandlerEx, both for a device event the service posts itself
// and for a session change sent from outside.
TEST(Service, DeviceEventsAndSessionChangesReachHandlerEx) {
  const std::string name = "WpSvcEvents";
  ScHandle s(install(name, "simple"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
  SERVICE_STATUS st{};
  // Control 200 makes the handler post a SERVICE_CONTROL_DEVICEEVENT of type 0x8000 carrying "abc"
  // to its own service.
  ASSERT_TRUE(ControlService(s, 200, &st));  // the service posts itself a device event
  // Session change 5 goes through winport::service_send_control, which returns 0 on success, since
  // ControlService refuses session changes.
  EXPECT_EQ(0u, winport::service_send_control(utf8_to_wide(name), SERVICE_CONTROL_SESSIONCHANGE, 5, "xyz", 3));
  // Control 11 with event 32768 (0x8000) is the posted device event; the handler logs data only
  // for device events, so "xyz" is never looked for.
  EXPECT_TRUE(wait_for([&] {
    return read_file(test_service_events(name)).find("control=11 event=32768 main_thread=1 context=ctx data=abc") !=
           std::string::npos;
  })) << read_file(test_service_events(name));
  EXPECT_NE(std::string::npos, read_file(test_service_events(name)).find("control=14 event=5 main_thread=1"));
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(wait_state(s, SERVICE_STOPPED));
  EXPECT_TRUE(DeleteService(s));
}

TEST(Service, StandardUserMayQueryOnly) {
  const std::string name = "WpSvcRights";
  ScHandle s(install(name, "simple"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
  const std::string& root = winport_test::test_root();
  // As root, the children drop to nobody, and opening the test root to 0755 lets them reach the
  // hive; closing it to 0700 then blocks nobody's connect.
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chmod(root.c_str(), 0755));
    EXPECT_EQ(0, winport_test::run_child("service_standard_user", {name, "drop"}));
    ASSERT_EQ(0, ::chmod(root.c_str(), 0700));
    EXPECT_EQ(0, winport_test::run_child("service_no_connect", {"drop"}));
  } else {
    // As a normal user, a read-only hive gives query-only rights, an unreadable one blocks the
    // connect, and 0644 restores it.
    ASSERT_EQ(0, ::chmod(machine_db().c_str(), 0444));
    EXPECT_EQ(0, winport_test::run_child("service_standard_user", {name}));
    ASSERT_EQ(0, ::chmod(machine_db().c_str(), 0));
    EXPECT_EQ(0, winport_test::run_child("service_no_connect"));
    ASSERT_EQ(0, ::chmod(machine_db().c_str(), 0644));
  }
  SERVICE_STATUS st{};
  EXPECT_EQ(SERVICE_RUNNING, winport_test::run_child("service_state", {name}));
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(wait_state(s, SERVICE_STOPPED));
  EXPECT_TRUE(DeleteService(s));
}

TEST(Service, BootStartsAutoServicesAndTheCommandLineDrivesThem) {
  const std::string sc = winport_test::build_bin_dir() + "/winport-sc";
  // Runs winport-sc with stderr folded into the output and returns its exit status, capturing the
  // text when out is given.
  auto run = [&](const std::string& args, std::string* out = nullptr) {
    std::string cmd = "\"" + sc + "\" " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string text;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    int rc = ::pclose(p);
    if (out) *out = text;
    return WEXITSTATUS(rc);
  };
  // The quoted program path and its arguments form one binPath value, held together in single
  // quotes for the shell.
  auto bin = [&](const std::string& n) {
    return "binPath= '\"" + test_service_path() + "\" --mode=simple --events=" + test_service_events(n) + "'";
  };
  std::string out;
  ASSERT_EQ(0, run("create WpBootA " + bin("WpBootA") + " start= demand", &out)) << out;
  // The dependency list is separated by '/', so WpBootB depends on WpBootA and on RPCSS.
  ASSERT_EQ(0, run("create WpBootB " + bin("WpBootB") + " start= auto depend= WpBootA/RPCSS", &out)) << out;
  ASSERT_EQ(0, run("create WpBootC " + bin("WpBootC") + " start= demand", &out)) << out;
  // 1073 is ERROR_SERVICE_EXISTS, which winport-sc prints after a failed create while exiting with
  // 1.
  EXPECT_EQ(1, run("create WpBootC " + bin("WpBootC"), &out));
  EXPECT_NE(std::string::npos, out.find("[SC] CreateService FAILED 1073")) << out;
  // The boot pass starts WpBootB because it is auto-start, and WpBootA as its dependency; WpBootC
  // is demand-start and stays stopped.
  ASSERT_EQ(0, run("boot", &out)) << out;

  ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle a(OpenServiceW(m, L"WpBootA", SERVICE_QUERY_STATUS)), b(OpenServiceW(m, L"WpBootB", SERVICE_QUERY_STATUS)),
      c(OpenServiceW(m, L"WpBootC", SERVICE_QUERY_STATUS));
  EXPECT_TRUE(wait_state(a, SERVICE_RUNNING));  // a dependency of an auto-start service
  EXPECT_TRUE(wait_state(b, SERVICE_RUNNING));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status_of(c).dwCurrentState);

  ASSERT_EQ(0, run("pause WpBootB", &out)) << out;
  // 7 is SERVICE_PAUSED, printed in the query's STATE line format.
  EXPECT_NE(std::string::npos, out.find("STATE              : 7  PAUSED")) << out;
  ASSERT_EQ(0, run("query WpBootB", &out));
  EXPECT_NE(std::string::npos, out.find("SERVICE_NAME: WpBootB")) << out;
  EXPECT_NE(std::string::npos, out.find("PAUSED")) << out;
  for (const char* n : {"WpBootA", "WpBootB"}) EXPECT_EQ(0, run(std::string("stop ") + n, &out)) << out;
  EXPECT_TRUE(wait_state(a, SERVICE_STOPPED));
  EXPECT_TRUE(wait_state(b, SERVICE_STOPPED));
  // Extra words after the name become start arguments, seen by ServiceMain after the service name.
  EXPECT_EQ(0, run("start WpBootC extra", &out)) << out;
  EXPECT_TRUE(wait_state(c, SERVICE_RUNNING));
  EXPECT_EQ(0, run("stop WpBootC", &out)) << out;
  EXPECT_TRUE(wait_state(c, SERVICE_STOPPED));
  EXPECT_NE(std::string::npos, read_file(test_service_events("WpBootC")).find("main args=WpBootC,extra"));
  for (const char* n : {"WpBootA", "WpBootB", "WpBootC"}) EXPECT_EQ(0, run(std::string("delete ") + n, &out)) << out;
  // 1060 is ERROR_SERVICE_DOES_NOT_EXIST, printed after a failed open while winport-sc exits with
  // 1.
  EXPECT_EQ(1, run("query WpBootA", &out));
  EXPECT_NE(std::string::npos, out.find("[SC] OpenService FAILED 1060")) << out;
}

namespace {

// The control socket of a service with a plain upper-case name.
std::string control_socket(const std::string& upper_name) {
  // The socket is named after the upper-case service name, so callers pass names such as
  // "WPSVCSLOWPEER".
  return winport::runtime_dir() + "/svc/" + upper_name + ".sock";
}

// Returns a connected stream socket, or -1 when the socket cannot be made or the connect fails.
int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path rather than writing past it.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// As nobody: connects to the control socket argv[1], sends the header of a request with 4 KiB of
// data, tells descriptor argv[2], then sends the data one byte a second. 0 when the dispatcher cuts
// the connection off, 1 when it never does.
WINPORT_TEST_CHILD(slow_control_peer) {
  // The descriptor number is read before dropping to nobody; the inherited descriptor stays usable
  // afterwards.
  int ready = std::atoi(argv[2]);
  if (!winport_test::become_nobody()) return 20;
  int fd = connect_unix(argv[1]);
  if (fd < 0) return 21;
  // The header announces 4096 bytes of data, which the loop below never comes close to sending.
  winport::svc::Request head{winport::svc::kRequestMagic, SERVICE_CONTROL_INTERROGATE, 0, 4096};
  if (::send(fd, &head, sizeof head, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof head)) return 22;
  // 'C' tells the parent the header is sent, so its controls run while this request is unfinished.
  if (::write(ready, "C", 1) != 1) return 23;
  ::close(ready);
  // At most 30 bytes over about 30 seconds: if the dispatcher's limit covered each byte alone this
  // peer would never be cut off, and it would return 1.
  for (int i = 0; i < 30; ++i) {
    char b = 'x';
    if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) return 0;
    pollfd p{fd, POLLIN, 0};
    // A readable socket whose recv returns 0 or an error means the dispatcher closed the
    // connection, which is the outcome the test wants.
    if (::poll(&p, 1, 1000) > 0 && ::recv(fd, &b, 1, 0) <= 0) return 0;
  }
  return 1;
}

}  // namespace

// Needs root so the peer can drop to nobody and count as another user connecting to root's service
// socket.
TEST(Service, AnotherUsersSlowConnectionHoldsNothingUp) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  const std::string name = "WpSvcSlowPeer";
  ScHandle s(install(name, "simple"));
  ASSERT_TRUE(s) << GetLastError();
  ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));

  // The pipe lets the test wait until the peer has sent its header, so the controls below overlap
  // the unfinished request.
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  // The child gets the write end's number; the parent closes its copy so a peer that dies before
  // writing makes the read see the end of the pipe.
  pid_t peer = winport_test::spawn_child("slow_control_peer", {control_socket("WPSVCSLOWPEER"), std::to_string(p[1])});
  ::close(p[1]);
  pollfd pf{p[0], POLLIN, 0};
  char c = 0;
  // Up to 20 seconds for the peer's 'C'; any other result means the peer never reached the point
  // the test needs.
  ASSERT_TRUE(::poll(&pf, 1, 20000) == 1 && ::read(p[0], &c, 1) == 1 && c == 'C');
  ::close(p[0]);
  // Served at once while the peer trickles its request; the peer is cut off when its whole
  // request is late, not after each byte.
  SERVICE_STATUS st{};
  // Pause and continue must be served while the slow request is still open.
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_PAUSE, &st)) << GetLastError();
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_CONTINUE, &st)) << GetLastError();
  // 30 s covers the peer's own 30 one-second rounds; exit 0 means it was cut off within that time.
  EXPECT_EQ(0, winport_test::wait_child(peer, 30000));
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_TRUE(wait_state(s, SERVICE_STOPPED));
  EXPECT_TRUE(DeleteService(s));
}

TEST(Service, AControlWhoseCallerHasGoneIsNotDelivered) {
  const std::string name = "WpSvcGone";
  ScHandle s(install(name, "simple"));
  ASSERT_TRUE(s) << GetLastError();
  ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
  const std::string events = test_service_events(name);
  // Without the .go file the handler stays inside control 202, so the dispatcher is busy when the
  // stop arrives.
  std::remove((events + ".go").c_str());

  // The handler is busy with control 202 while a stop arrives whose sender gives up at once.
  BOOL busy_ok = FALSE;
  // ControlService blocks until the handler finishes with 202, so it runs on its own thread.
  std::thread busy([&] {
    SERVICE_STATUS st{};
    busy_ok = ControlService(s, 202, &st);
  });
  // The log line shows the handler has entered 202 before the stop is queued behind it.
  ASSERT_TRUE(wait_for([&] { return read_file(events).find("control=202") != std::string::npos; }));
  int fd = connect_unix(control_socket("WPSVCGONE"));
  ASSERT_GE(fd, 0);
  // A raw stop request with no data is sent and the socket closed at once, so its sender is gone
  // before the handler is free.
  winport::svc::Request stop{winport::svc::kRequestMagic, SERVICE_CONTROL_STOP, 0, 0};
  ASSERT_EQ(static_cast<ssize_t>(sizeof stop), ::send(fd, &stop, sizeof stop, MSG_NOSIGNAL));
  ::close(fd);
  // Creating .go lets the handler leave 202, after which the dispatcher turns to the queued stop.
  winport_test::write_file(events + ".go", "");
  busy.join();
  EXPECT_TRUE(busy_ok);

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), st.dwCurrentState);
  // The trailing space keeps "control=1 " from matching two-digit controls such as control=11 or
  // control=14.
  EXPECT_EQ(std::string::npos, read_file(events).find("control=1 "));
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_TRUE(wait_state(s, SERVICE_STOPPED));
  EXPECT_TRUE(DeleteService(s));
}

namespace {

// A steady clock, so the deadlines are not moved by changes to the wall clock.
int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Reads from `fd` until `end` has arrived, the writers have closed it, or `deadline` (steady ms)
// has passed.
std::string read_until(int fd, const std::string& end, int64_t deadline) {
  std::string text;
  char buf[512];
  // With an empty end the loop runs until every writer has closed or the deadline passes.
  while (end.empty() || text.find(end) == std::string::npos) {
    const int64_t left = deadline - steady_ms();
    pollfd p{fd, POLLIN, 0};
    // Each poll waits only for the time left, so the total wait never goes past the deadline.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // 0 is the end of the pipe, all writers closed; an error also ends the read with what came so
    // far.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

using ChildPipe = winport_test::child_pipe;

// Runs the program argv[3..] with its output on descriptor argv[2], as nobody when argv[1] says so.
WINPORT_TEST_CHILD(exec_program) {
  if (std::string(argv[1]) == "nobody" && !winport_test::become_nobody()) return 20;
  const int out = std::atoi(argv[2]);
  if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) return 21;
  ::close(out);
  ::execv(argv[3], argv + 3);
  // execv returns only when it fails to run the program, so reaching this line means the exec
  // failed.
  return 22;
}

// winport-sc with `args` as `user` ("root" or "nobody"): its exit code and output, or -1 when it
// has not ended within `bound_ms` (it is killed then); `took_ms` receives its time.
int sc_as(const std::string& user, const std::vector<std::string>& args, int bound_ms, std::string& out,
          int64_t* took_ms = nullptr) {
  // The child-side end of the pipe becomes winport-sc's stdout and stderr through exec_program.
  ChildPipe p(1);
  std::vector<std::string> a{user, p.arg(), winport_test::build_bin_dir() + "/winport-sc"};
  a.insert(a.end(), args.begin(), args.end());
  // One deadline covers both reading the output and waiting for the exit, so the whole call is
  // bounded by bound_ms.
  const int64_t start = steady_ms(), deadline = start + bound_ms;
  pid_t pid = winport_test::spawn_child("exec_program", a);
  p.started();
  // Reads until winport-sc and any copies of the pipe's write end close it, or the deadline.
  out = read_until(p.mine(), "", deadline);
  // The wait gets whatever time is left, but at least 1 ms, so a deadline already reached still
  // gives the child one brief check.
  const int rc = winport_test::wait_child(pid, static_cast<int>(std::max<int64_t>(1, deadline - steady_ms())));
  if (took_ms) *took_ms = steady_ms() - start;
  return rc;
}

// The state winport-sc query shows `user`; -1 when the query fails or does not end within 5 s.
int state_seen(const std::string& user, const std::string& name) {
  std::string out;
  if (sc_as(user, {"query", name}, 30000, out) != 0) return -1;
  // For "STATE              : 7  PAUSED" this finds the ':' and atoi reads 7; without "STATE" both
  // finds give npos and the result is -1.
  const size_t at = out.find(':', out.find("STATE"));
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 1);
}

// As nobody: locks every file it can open in the records' folder argv[1], with an flock (argv[2]:
// "shared" or "exclusive") and an fcntl read lock, and locks each file that comes into the folder
// later as well. Tells descriptor argv[3] about each file of the first pass ("<file> held" or
// "<file> refused <errno>"), then "ready"; holds until descriptor argv[4] reads its end, or 120 s.
WINPORT_TEST_CHILD(nobody_locks_records) {
  // The arguments are read before dropping to nobody, while the inherited descriptors are already
  // open.
  const std::string dir = argv[1];
  const int how = std::string(argv[2]) == "exclusive" ? LOCK_EX : LOCK_SH;
  const int out = std::atoi(argv[3]), release = std::atoi(argv[4]);
  if (!winport_test::become_nobody()) return 20;
  // A non-blocking watch lets the drain loop below stop as soon as no events are left.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) return 21;
  // Files are keyed by device and inode, so a file already locked is skipped and a record replaced
  // by a rename, which has a new inode, is locked again.
  std::set<std::pair<dev_t, ino_t>> held;
  auto lock_all = [&](std::string* report) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // O_NOFOLLOW skips symbolic links, and O_NONBLOCK keeps an open of a socket or FIFO in the
      // folder from waiting.
      const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (report) *report += name + " refused " + std::to_string(errno) + "\n";
        continue;
      }
      struct stat st;
      struct flock rd {};
      rd.l_type = F_RDLCK;
      rd.l_whence = SEEK_SET;
      // Only regular files not already held, and taking both locks, are kept; any failure closes
      // the descriptor and moves on.
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || held.count({st.st_dev, st.st_ino}) ||
          ::flock(fd, how) != 0 || ::fcntl(fd, F_SETLK, &rd) != 0) {
        ::close(fd);
        continue;
      }
      held.insert({st.st_dev, st.st_ino});  // kept open, and locked, until the end
      if (report) *report += name + " held\n";
    }
    ::closedir(d);
  };
  std::string report;
  lock_all(&report);
  report += "ready\n";
  if (::write(out, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 22;
  ::close(out);
  const int64_t end = steady_ms() + 120000;
  // Holds at most 120 s, the wait that a call blocked on these locks would show.
  for (int64_t left; (left = end - steady_ms()) > 0;) {
    pollfd p[2] = {{release, POLLIN, 0}, {watch, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) return 23;
    // The release pipe becomes readable on data or when the parent closes its end, and either way
    // the child ends.
    if (p[0].revents) return 0;
    if (p[1].revents) {
      char events[4096];
      // Drains every pending event before relocking, and relocking rescans the whole folder, so
      // one pass catches all the files that arrived together.
      while (::read(watch, events, sizeof events) > 0) {
      }
      lock_all(nullptr);
    }
  }
  return 0;
}

// A holder started by the test, let go (and waited for) when the case ends.
struct Holder {
  // Stays -1 until a child is spawned, so the destructor waits only for a real child.
  pid_t pid = -1;
  ChildPipe release{0};
  // Runs before the release pipe member is destroyed, so closing the parent's end is what makes
  // the child end.
  ~Holder() {
    // Closing the parent's end makes the child's release descriptor readable, so it exits 0 and
    // the wait below can succeed.
    release.close_mine();
    if (pid > 0) {
      EXPECT_EQ(0, winport_test::wait_child(pid, 30000));
    }
  }
};

}  // namespace

// Whatever locks another user takes on the files of the records' folder (every record it can open,
// and every record written later), root's starts, controls, stops and queries end in their normal
// time, and that user's own queries see each state root's calls left.
TEST(Service, AnotherUsersLocksOnTheRecordsHoldNoCallUp) {
  // Needs root so the lock holder can run as nobody while the calls run as root.
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  const std::string name = "WpSvcHeld";
  ScHandle s(install(name, "simple"));
  ASSERT_TRUE(s) << GetLastError();
  // The service has run once: its record is there for nobody to lock.
  SERVICE_STATUS st{};
  ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(wait_state(s, SERVICE_STOPPED));
  ASSERT_EQ(0, ::chmod(winport_test::test_root().c_str(), 0755));  // nobody reads the machine hive

  // A call takes well under a second; one that nobody's locks held would wait for them (120 s).
  const int kBoundMs = 30000;
  // Each verb is paired with the state that both root and nobody must see afterwards, in the order
  // the steps run.
  const struct {
    const char* verb;
    int state;
  } steps[] = {{"start", SERVICE_RUNNING}, {"pause", SERVICE_PAUSED}, {"continue", SERVICE_RUNNING},
               {"stop", SERVICE_STOPPED}};
  // The whole sequence runs once against shared flocks and once against exclusive ones.
  for (const char* how : {"shared", "exclusive"}) {
    SCOPED_TRACE(how);
    Holder h;
    ChildPipe said(1);
    h.pid = winport_test::spawn_child("nobody_locks_records", {winport::runtime_dir() + "/svc", how,
                                                               said.arg(), h.release.arg()});
    said.started();
    // Waits up to 20 s for "ready", after which the first pass of locks is in place.
    const std::string report = read_until(said.mine(), "ready\n", steady_ms() + 20000);
    ASSERT_NE(std::string::npos, report.find("ready\n")) << report;
    EXPECT_NE(std::string::npos, report.find("WPSVCHELD.st held\n")) << report;
    // The writers' lock is root's alone: nobody cannot even open it.
    EXPECT_NE(std::string::npos, report.find("WPSVCHELD.lk refused " + std::to_string(EACCES) + "\n")) << report;

    for (const auto& step : steps) {
      SCOPED_TRACE(step.verb);
      std::string out;
      int64_t took = 0;
      // ASSERT_EQ stops the case at the first verb that fails or runs past kBoundMs, showing its
      // output and time.
      ASSERT_EQ(0, sc_as("root", {step.verb, name}, kBoundMs, out, &took)) << out << "after " << took << " ms";
      // The command may return before the state changes, so root's view is polled until it
      // matches.
      ASSERT_TRUE(wait_for([&] { return state_seen("root", name) == step.state; }, kBoundMs));
      // Nobody's query must read the state root's call left, even while nobody holds locks on the
      // record.
      EXPECT_EQ(step.state, state_seen("nobody", name));
    }
  }
  // Restores the test root to 0700 once both lock kinds are done.
  ASSERT_EQ(0, ::chmod(winport_test::test_root().c_str(), 0700));
  EXPECT_TRUE(DeleteService(s));
}

// A service marked for deletion while it runs is there for every user until it stops.
TEST(Service, AMarkedServiceIsThereForEveryUserUntilItStops) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  const std::string name = "WpSvcMarkedSeen";
  ScHandle s(install(name, "simple"));
  ASSERT_TRUE(s) << GetLastError();
  ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
  // The service is only marked, since it is running; its key stays until the stop.
  ASSERT_TRUE(DeleteService(s));
  // Opens the test root to other users so the query run as nobody can reach the hive.
  ASSERT_EQ(0, ::chmod(winport_test::test_root().c_str(), 0755));
  std::string out;
  // Nobody must still find the marked service and see it RUNNING.
  EXPECT_EQ(0, sc_as("nobody", {"query", name}, 10000, out)) << out;
  EXPECT_NE(std::string::npos, out.find("RUNNING")) << out;
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  // The key goes only after the stop, so the test polls for its removal.
  EXPECT_TRUE(wait_for([&] { return !key_exists(name); }));
  // Once removed, the service is gone for nobody too: winport-sc exits 1 with
  // ERROR_SERVICE_DOES_NOT_EXIST (1060).
  EXPECT_EQ(1, sc_as("nobody", {"query", name}, 10000, out));
  EXPECT_NE(std::string::npos, out.find("[SC] OpenService FAILED 1060")) << out;
  ASSERT_EQ(0, ::chmod(winport_test::test_root().c_str(), 0700));
}
