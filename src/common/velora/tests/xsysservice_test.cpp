/*
 * Tests the velora service-control wrappers against real services created through the Win32
 * service-control API, using a test service program that writes an events file. Each test installs
 * a service under its own name, drives it with the xservice calls and checks three things: the
 * return codes, the service states reported by the manager, and the lines in the events file and
 * the xlog output. The fixture points xlog at a fresh per-test file before each test and closes it
 * afterwards, so an empty log means no call logged anything. Each test deletes its service at the
 * end.
 */
#include "velora/xsysservice.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "velora/xlog.h"
#include "winport/service.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using winport_test::read_file;
using winport_test::test_service_events;
using winport_test::wait_for;

// A failed query maps to -1, which no service state constant uses.
int state_of(const std::string& name) {
  int state = 0;
  return xservice_query_status(name.c_str(), &state) == 0 ? state : -1;
}

// Installs the test service program under `name`.
bool install(const std::string& name, const std::string& mode) {
  std::wstring path = winport::utf8_to_wide(winport_test::test_service_command(name, mode));
  // The events file is deleted first, so later counts reflect only this installation's runs.
  std::remove(test_service_events(name).c_str());
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = CreateServiceW(m, winport::utf8_to_wide(name).c_str(), nullptr, SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(),
                               nullptr, nullptr, nullptr, nullptr, nullptr);
  // The service handle is closed only if creation succeeded, and the return value tells the caller
  // whether it did, so a duplicate name gives false.
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(m);
  return s != nullptr;
}

bool control(const std::string& name, DWORD code) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceA(m, name.c_str(), SERVICE_ALL_ACCESS);
  SERVICE_STATUS st{};
  // The && short-circuits, so ControlService is never called on a service that failed to open; the
  // returned status is discarded.
  bool ok = s && ControlService(s, code, &st);
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(m);
  return ok;
}

void remove_service(const std::string& name) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceA(m, name.c_str(), DELETE);
  // A failed delete is reported with EXPECT, so the test still goes on to close its handles.
  EXPECT_TRUE(s && DeleteService(s));
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(m);
}

DWORD pid_of(const std::string& name) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceA(m, name.c_str(), SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS p{};
  DWORD needed = 0;
  // The query result is ignored, and p is zero-initialised, so any failure yields pid 0.
  if (s) QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &needed);
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(m);
  return p.dwProcessId;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The next search starts one past the last hit, so overlapping occurrences are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Root's children become "nobody", who may not read the test root.
WINPORT_TEST_CHILD(xservice_without_rights) {
  // Supplementary groups and the group id are dropped before the user id, because after setresuid
  // a non-root process may no longer change its groups; any failure returns 20.
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                           ::setresuid(65534, 65534, 65534) != 0))
    return 20;
  // Every wrapper must return -1, and each one that does not returns its own code from 1 to 5,
  // which tells the parent which call got through.
  if (xservice_exist(argv[1]) != -1) return 1;
  if (xservice_start(argv[1]) != -1) return 2;
  if (xservice_stop(argv[1]) != -1) return 3;
  if (xservice_is_running(argv[1]) != -1) return 4;
  int state = 0;
  if (xservice_query_status(argv[1], &state) != -1) return 5;
  return 0;
}

class XService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any file left open by an earlier test is closed before the log is redirected.
    xlog_close();
    log_ = winport_test::test_root() + "/Temp/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           ".log";
    // The old log is removed so that log() returns only this test's output.
    std::remove(log_.c_str());
    xlog_set_file(0, log_.c_str());
  }
  void TearDown() override { xlog_close(); }
  std::string log() { return read_file(log_); }
  std::string log_;
};

}  // namespace

TEST_F(XService, ExistStartPauseStop) {
  const std::string name = "XSvcLife";
  ASSERT_TRUE(install(name, "simple"));
  // An installed service makes xservice_exist return -43, unlike the -26 a missing one gets.
  EXPECT_EQ(-43, xservice_exist(name.c_str()));
  EXPECT_EQ(-1, xservice_is_running(name.c_str()));
  EXPECT_EQ(SERVICE_STOPPED, state_of(name));
  // Stopping a stopped service sends nothing.
  EXPECT_EQ(0, xservice_stop(name.c_str()));

  ASSERT_EQ(0, xservice_start(name.c_str()));
  ASSERT_TRUE(wait_for([&] { return xservice_is_running(name.c_str()) == 0; }));
  // The pid is kept so that later checks can show the process was not restarted.
  DWORD pid = pid_of(name);
  EXPECT_EQ(0, xservice_start(name.c_str()));  // running: left alone
  ASSERT_TRUE(control(name, SERVICE_CONTROL_PAUSE));
  EXPECT_EQ(SERVICE_PAUSED, state_of(name));
  // A paused service does not count as running.
  EXPECT_EQ(-1, xservice_is_running(name.c_str()));
  EXPECT_EQ(0, xservice_start(name.c_str()));  // paused: left alone
  EXPECT_EQ(SERVICE_PAUSED, state_of(name));
  EXPECT_EQ(pid, pid_of(name));

  EXPECT_EQ(0, xservice_stop(name.c_str()));
  EXPECT_TRUE(wait_for([&] { return state_of(name) == SERVICE_STOPPED; }));
  EXPECT_EQ(0, xservice_stop(name.c_str()));
  std::string ev = read_file(test_service_events(name));
  // Control code 1 is SERVICE_CONTROL_STOP; exactly one means the stops before start and after
  // stop sent nothing.
  EXPECT_EQ(1u, count(ev, "control=1 ")) << ev;
  EXPECT_EQ(1u, count(ev, "main args=")) << ev;
  EXPECT_EQ("", log());
  remove_service(name);
}

TEST_F(XService, MissingServiceCodesAndLogLines) {
  // The existence check logs nothing for a missing service, unlike the four calls below.
  EXPECT_EQ(-26, xservice_exist("XSvcNope"));
  EXPECT_EQ("", log());
  int state = 0;
  EXPECT_EQ(-1, xservice_is_running("XSvcNope"));
  EXPECT_EQ(-1, xservice_query_status("XSvcNope", &state));
  EXPECT_EQ(-1, xservice_start("XSvcNope"));
  EXPECT_EQ(-1, xservice_stop("XSvcNope"));
  std::string text = log();
  // Each failing call logs its own name, the failed Win32 call, the service name and error 1060,
  // the Win32 code for a service that does not exist.
  for (const char* line : {"]xservice_is_running->OpenServiceA [XSvcNope] code:1060\n",
                           "]xservice_query_status->OpenServiceA [XSvcNope] code:1060\n",
                           "]xservice_start->OpenServiceA [XSvcNope] code:1060\n",
                           "]xservice_stop->OpenServiceA [XSvcNope] code:1060\n"})
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
  EXPECT_NE(std::string::npos, text.find("[ERR]")) << text;
}

TEST_F(XService, StartLeavesAStartingServiceAlone) {
  const std::string name = "XSvcHold";
  ASSERT_TRUE(install(name, "hold-start"));
  ASSERT_EQ(0, xservice_start(name.c_str()));
  // Waiting until the service's main has run makes sure the start-pending state is already in
  // place.
  ASSERT_TRUE(wait_for([&] { return read_file(test_service_events(name)).find("main args") != std::string::npos; }));
  EXPECT_EQ(SERVICE_START_PENDING, state_of(name));
  EXPECT_EQ(0, xservice_start(name.c_str()));
  EXPECT_EQ(-1, xservice_is_running(name.c_str()));
  // The second start did not launch a second process.
  EXPECT_EQ(1u, count(read_file(test_service_events(name)), "start pid="));
  // A stop cannot reach a service that is still starting.
  EXPECT_EQ(-1, xservice_stop(name.c_str()));
  // 1061 is the Win32 error for a service that cannot accept controls in its current state.
  EXPECT_NE(std::string::npos, log().find("]xservice_stop->ControlService [XSvcHold] code:1061\n")) << log();
  // Killing the process is the only way to end it, since stop controls are refused.
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(pid_of(name)), SIGKILL));  // the service this test started
  EXPECT_TRUE(wait_for([&] { return state_of(name) == SERVICE_STOPPED; }));
  remove_service(name);
}

TEST_F(XService, StoppingServiceIsNotRunning) {
  const std::string name = "XSvcSlow";
  ASSERT_TRUE(install(name, "slow-stop"));
  ASSERT_EQ(0, xservice_start(name.c_str()));
  ASSERT_TRUE(wait_for([&] { return xservice_is_running(name.c_str()) == 0; }));
  // The stop returns once the control is sent, and the service stays stop-pending.
  EXPECT_EQ(0, xservice_stop(name.c_str()));
  EXPECT_EQ(SERVICE_STOP_PENDING, state_of(name));
  EXPECT_EQ(-1, xservice_is_running(name.c_str()));
  // Creating the .release companion of the events file lets the slow-stop service finish stopping.
  std::ofstream(test_service_events(name) + ".release").put('x');
  EXPECT_TRUE(wait_for([&] { return state_of(name) == SERVICE_STOPPED; }));
  EXPECT_EQ("", log());
  remove_service(name);
}

TEST_F(XService, WithoutRightsEveryCallFails) {
  const std::string name = "XSvcRights";
  ASSERT_TRUE(install(name, "simple"));
  const std::string hive = winport_test::test_root() + "/registry/machine.db";
  // A non-root run makes the registry store unreadable; under root the child drops its ids
  // instead, because permission bits do not stop root.
  if (::geteuid() != 0) {
    ASSERT_EQ(0, ::chmod(hive.c_str(), 0));
  }
  EXPECT_EQ(0, winport_test::run_child("xservice_without_rights", {name}));
  if (::geteuid() != 0) {
    // The mode is restored so remove_service can reach the service again.
    ASSERT_EQ(0, ::chmod(hive.c_str(), 0644));
  }
  remove_service(name);
}
