// The device-watch service end to end: installed with "/install -q" by the installer, started by
// winport's service manager, a session of "nobody", a simulated key inserted and removed, the
// desktop closed by the suite's own shutter.
#include <gtest/gtest.h>

#include <chrono>

#include "desktop_fixture.h"
#include "vkey_fixture.h"
#include "winport/registry.h"
#include "winport/service.h"

using namespace desktop_fixture;

namespace {

std::wstring service_text(const wchar_t* name) {
  HKEY h;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TAVIFrameworkV2", 0, KEY_READ, &h))
    return L"<none>";
  wchar_t data[1024] = {};
  DWORD size = sizeof data - sizeof(wchar_t);
  LONG rc = RegQueryValueExW(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? std::wstring(data) : L"<missing>";
}

// Whatever a scenario leaves (it may stop at a failed assertion): the service stopped, the
// session logged off, the programs ended, the key removed.
class DeviceWatch : public ::testing::Test {
 protected:
  void TearDown() override {
    if (service_) {
      SERVICE_STATUS st{};
      QueryServiceStatus(service_, &st);
      if (st.dwCurrentState != SERVICE_STOPPED) ControlService(service_, SERVICE_CONTROL_STOP, &st);
      CloseServiceHandle(service_);
    }
    if (manager_) CloseServiceHandle(manager_);
    log_off(agent_);
    end_programs();
    vkey_fixture::remove("E2E1");
  }
  SC_HANDLE manager_ = nullptr, service_ = nullptr;
  pid_t agent_ = -1;
};

TEST_F(DeviceWatch, KeyArrivalAndRemovalDriveTheUsersDesktop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the session user is another user";
  ::setenv("WINPORT_HIDRAW", "0", 1);  // the service sees the simulated keys only
  std::string error;
  ASSERT_TRUE(lay_out(&error, shutter_kind::suite)) << error;
  EXPECT_EQ(service_text(L"ImagePath"), L"\"" + winport::utf8_to_wide(middleware()) + L"/tavi_svr_framework\"");
  // Information lines show the device notifications reaching the handler.
  winport_test::write_file(winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/config/tavi_client_service.ini",
                           "[main]\nlog_level = 1\n");

  manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  service_ = OpenServiceW(manager_, L"TAVIFrameworkV2", SERVICE_ALL_ACCESS);
  SC_HANDLE service = service_;
  ASSERT_NE(service, nullptr);
  auto state = [&] {
    SERVICE_STATUS s{};
    QueryServiceStatus(service, &s);
    return s.dwCurrentState;
  };
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(winport_test::wait_for([&] { return state() == SERVICE_RUNNING; }, 30000));
  ASSERT_EQ(tvc_ukey_shared_init(), 0);
  // The worker's first check finds no key (the block is made with status 0).
  ASSERT_TRUE(winport_test::wait_for([] { return shared_key().status == 1; }, 15000));
  EXPECT_EQ(change_event_state(), 0);
  EXPECT_FALSE(running(L"tavi_ua_post.exe"));  // nobody was logged on at the start (row 1-04)

  agent_ = log_on(1);
  const int before = shared_key().dev_no;
  ASSERT_TRUE(vkey_fixture::make_key("bare", "E2E1"));
  // The block's fields are written one after another: wait for the whole new state.
  ASSERT_TRUE(winport_test::wait_for(
      [&] {
        key_state k = shared_key();
        return k.dev_no == before + 1 && k.type != -1 && k.status == 3;
      },
      15000));
  key_state s = shared_key();
  EXPECT_EQ(s.type, 16);
  EXPECT_EQ(s.status, 3);
  EXPECT_EQ(change_event_state(), 1);
  ASSERT_TRUE(winport_test::wait_for([] { return window_up(kManagerTitle); }, 15000));
  ASSERT_TRUE(winport_test::wait_for([] { return !records("quorra", "start").empty(); }));
  for (const char* name : {"TaviCertManager", "quorra"}) {
    auto starts = records(name, "start");
    ASSERT_EQ(starts.size(), 1u) << name;
    EXPECT_NE(starts[0].find(as_session_user() + "cwd="), std::string::npos) << starts[0];
  }
  ASSERT_TRUE(winport_test::wait_for([] { return !records("tavi_client_https_service", "start").empty(); }));
  EXPECT_NE(records("tavi_client_https_service", "start")[0].find(as_session_user() + "cwd=" + middleware()),
            std::string::npos);

  // Removal: shutter "-c" runs in the session and the manager ends in order on its closing
  // message; state and event go.
  ASSERT_TRUE(vkey_fixture::remove("E2E1"));
  ASSERT_TRUE(winport_test::wait_for([] { return shared_key().type == -1 && shared_key().status == 1; }, 15000));
  EXPECT_EQ(change_event_state(), 0);
  ASSERT_TRUE(winport_test::wait_for([] { return !running(L"TaviCertManager.exe"); }, 15000));
  EXPECT_EQ(records("TaviCertManager", "message 3034 2 0").size(), 1u);
  EXPECT_EQ(records("TaviCertManager", "close").size(), 1u);
  std::string log = winport_test::read_file(winport::special_folder(CSIDL_COMMON_APPDATA) +
                                            "/TAVI/log/tavi_client_service.log");
  EXPECT_NE(log.find("SERVICE_CONTROL_DEVICEEVENT"), std::string::npos) << log;

  // The key again brings the manager back; the stop closes the desktop once more through
  // shutter and ends the worker within the bound: a pass (300 ms) and at most two closings of the
  // desktop (5000 ms for shutter and 2500 ms of steps each).
  ASSERT_TRUE(vkey_fixture::insert("E2E1"));
  ASSERT_TRUE(winport_test::wait_for(
      [] { return records("TaviCertManager", "start").size() == 2 && window_up(kManagerTitle); }, 15000));
  SERVICE_STATUS st{};
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &st));
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(state(), DWORD(SERVICE_STOPPED));
  EXPECT_LT(took, std::chrono::milliseconds(300 + 2 * (5000 + 2500)));
  EXPECT_TRUE(winport_test::wait_for([] { return !running(L"tavi_client_https_service.exe"); }));
  EXPECT_TRUE(running(L"quorra.exe"));
  EXPECT_EQ(records("TaviCertManager", "message 3034 2 0").size(), 2u);
  EXPECT_EQ(records("TaviCertManager", "close").size(), 2u);
  EXPECT_FALSE(running(L"TaviCertManager.exe"));

  tvc_ukey_shared_release();
}

}  // namespace
