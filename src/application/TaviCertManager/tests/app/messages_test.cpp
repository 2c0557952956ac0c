// What other processes make the running certificate manager do: the window messages 1226 and 1228
// sent to the window found by class and title, and a simulated key put in and taken out,
// which reaches the program as WM_DEVICECHANGE through the device notification. Another user's
// window of the same class and title takes none of the program's own messages.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "certmgr_fixture.h"
#include "program_support.h"
#include "velora/xsysservice.h"
#include "vkey_fixture.h"
#include "winport/service.h"
#include "winport/sync.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/timing.h"
#include "winport/window.h"

namespace {

using program_support::kComLock;
using program_support::kStartBoundMs;
using program_support::Shutdown;
using program_support::StartProgram;
using program_support::WaitForWindow;

constexpr UINT kMsgReload = 1226;
constexpr UINT kMsgKeyReadStatus = 1228;

bool Install() {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  tavi::installer::context ctx{tavi::installer::options{}};
  bool ok = tavi::installer::install_all(ctx);
  EXPECT_TRUE(ok) << ctx.error();
  return ok;
}

size_t BoundCerts() { return certmgr_fixture::bound_certs().size(); }

int g_statusPosts = 0;

LRESULT CALLBACK LookAlikeProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kMsgKeyReadStatus) ++g_statusPosts;
  if (msg == WM_CLOSE) {
    DestroyWindow(hwnd);
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

// As "nobody": a window of the program's class and title in the same session; ends on WM_CLOSE
// with the number of key-read status messages it was given.
WINPORT_TEST_CHILD(look_alike_window) {
  if (!winport_test::become_nobody()) return 100;
  WNDCLASSW wc{};
  wc.lpfnWndProc = LookAlikeProc;
  wc.lpszClassName = L"QWidget";
  if (!RegisterClassW(&wc)) return 101;
  if (!CreateWindowExW(0, L"QWidget", program_support::kTitle, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr))
    return 102;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  return g_statusPosts;
}

namespace {

class CertManagerMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool installed = Install();
    ASSERT_TRUE(installed);
  }
  void TearDown() override {
    for (const std::string& id : keys_) vkey_fixture::remove(id);
  }
  // A new simulated key with two certificates, put in.
  std::string InsertKey(const std::string& profile = "rsa2048") {
    static int n = 0;
    std::string id = "M" + std::to_string(++n);
    EXPECT_TRUE(vkey_fixture::make_key(profile, id));
    keys_.push_back(id);
    return id;
  }
  std::vector<std::string> keys_;
};

}  // namespace

// The COM lock stays held through 1228 with "started" (2) and "timed out" (4) and is released by
// the first 1228 with "ended" (0). The key's first read is held up so that it cannot end first;
// the time-out ends it, and a reload then reads the key.
TEST_F(CertManagerMessages, KeyReadStatusReleasesTheComLockOnlyAtAnEnd) {
  std::string id = InsertKey();
  ASSERT_TRUE(program_support::HoldUpKeyRead(id, 8000));
  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  HANDLE lock = OpenMutexA(SYNCHRONIZE, FALSE, kComLock);
  ASSERT_NE(lock, nullptr);
  for (LPARAM status : {2, 4}) {
    SendMessageW(window, kMsgKeyReadStatus, 0, status);
    EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_TIMEOUT) << "after 1228 with " << status;
  }
  SendMessageW(window, kMsgKeyReadStatus, 0, 0);
  EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
  ReleaseMutex(lock);
  CloseHandle(lock);
  // The time-out stopped the held-up read; a reload, once no read runs, registers the certificates.
  bool registered = false;
  for (int i = 0; i < 12 && !registered; ++i) {
    SendMessageW(window, kMsgReload, 2, 0);
    registered = winport_test::wait_for([] { return BoundCerts() == 2; }, kStartBoundMs / 12);
  }
  EXPECT_TRUE(registered);
  EXPECT_EQ(Shutdown(pid, window), 0);
}

// A key put in is read and its certificates registered; 1226 with wParam 2 reads it again and
// registers them anew; the key taken out removes them.
TEST_F(CertManagerMessages, KeyInsertReloadAndRemoveReachTheStore) {
  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  // The first read (no key) has ended once the COM lock is free.
  ASSERT_TRUE(program_support::WaitForFirstRead());
  EXPECT_EQ(BoundCerts(), 0u);

  std::string id = InsertKey();
  ASSERT_TRUE(winport_test::wait_for([] { return BoundCerts() == 2; }, kStartBoundMs));

  // Taken out of the store behind the program's back, the certificates come back on a reload.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"MY");
  ASSERT_NE(store, nullptr);
  for (PCCERT_CONTEXT cert; (cert = CertEnumCertificatesInStore(store, nullptr)) != nullptr;)
    ASSERT_TRUE(CertDeleteCertificateFromStore(cert));
  CertCloseStore(store, 0);
  ASSERT_EQ(BoundCerts(), 0u);
  SendMessageW(window, kMsgReload, 2, 0);
  EXPECT_TRUE(winport_test::wait_for([] { return BoundCerts() == 2; }, kStartBoundMs));

  ASSERT_TRUE(vkey_fixture::remove(id));
  keys_.clear();
  EXPECT_TRUE(winport_test::wait_for([] { return BoundCerts() == 0; }, kStartBoundMs));
  EXPECT_EQ(Shutdown(pid, window), 0);
}

// Another user's window with the program's class and title, newer than the program's own: the
// key-read worker still reports to the program, whose first read ends and frees the COM lock.
TEST_F(CertManagerMessages, KeyReadStatusReachesTheProgramPastAnotherUsersLookAlike) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  std::string id = InsertKey();
  ASSERT_TRUE(program_support::HoldUpKeyRead(id, 8000));
  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  HANDLE lock = OpenMutexA(SYNCHRONIZE, FALSE, kComLock);
  ASSERT_NE(lock, nullptr);
  pid_t other = winport_test::spawn_child("look_alike_window");
  // Lookups answer root's own window first: the look-alike is found among all windows by its owner.
  struct Search {
    DWORD pid;
    HWND found;
  } search{static_cast<DWORD>(other), nullptr};
  ASSERT_TRUE(winport_test::wait_for(
      [&] {
        EnumWindows(
            [](HWND h, LPARAM arg) -> BOOL {
              auto* s = reinterpret_cast<Search*>(arg);
              DWORD owner = 0;
              GetWindowThreadProcessId(h, &owner);
              if (owner == s->pid) s->found = h;
              return !s->found;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found != nullptr;
      },
      kStartBoundMs));
  HWND lookAlike = search.found;
  EXPECT_EQ(program_support::FindProgramWindow(), window);
  EXPECT_EQ(WaitForSingleObject(lock, kStartBoundMs), WAIT_OBJECT_0);
  ReleaseMutex(lock);
  CloseHandle(lock);
  EXPECT_TRUE(winport_test::wait_for([] { return BoundCerts() == 2; }, kStartBoundMs));
  PostMessageW(lookAlike, WM_CLOSE, 0, 0);
  EXPECT_EQ(winport_test::wait_child(other, kStartBoundMs), 0) << "key-read status messages the look-alike got";
  EXPECT_EQ(Shutdown(pid, window), 0);
}

// A key read held up in the device: the orderly end abandons its worker after the bound, leaves
// the device to it, and the process still ends with 0 without waiting for the read.
TEST_F(CertManagerMessages, ShutdownDoesNotWaitForAHeldUpRead) {
  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(program_support::WaitForFirstRead());
  std::set<pid_t> before = program_support::Threads(pid);
  std::string id = InsertKey();
  ASSERT_TRUE(program_support::HoldUpKeyRead(id, 300000));
  ASSERT_NE(program_support::WaitForHeldUpWorker(pid, before), 0);
  // Posted, so that a shutdown that waits for the read fails the bound instead of holding the test.
  PostMessageW(window, program_support::kMsgShutdown, 2, 0);
  EXPECT_EQ(winport_test::wait_child(pid, kStartBoundMs), 0);
}

// While a service "TaviClientService" runs, a key put in starts no read here; a key taken out
// does, and that read finds and registers the key still present.
TEST_F(CertManagerMessages, RunningClientServiceLeavesOnlyRemovalsToReadOn) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  std::wstring command = winport::utf8_to_wide(winport_test::test_service_command("TaviClientService", "simple"));
  SC_HANDLE service = CreateServiceW(manager, L"TaviClientService", nullptr, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  struct Remove {
    SC_HANDLE manager, service;
    ~Remove() {
      SERVICE_STATUS status{};
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      winport_test::wait_for([] { return xservice_is_running("TaviClientService") != 0; }, kStartBoundMs);
      DeleteService(service);
      CloseServiceHandle(service);
      CloseServiceHandle(manager);
    }
  } remove{manager, service};
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(winport_test::wait_for([] { return xservice_is_running("TaviClientService") == 0; }, kStartBoundMs));

  pid_t pid = StartProgram();
  HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(program_support::WaitForFirstRead());

  InsertKey();
  // Four times the quiet time before a read: a read the arrival started would have begun by now.
  Sleep(2000);
  EXPECT_EQ(BoundCerts(), 0u);
  std::string other = InsertKey();
  ASSERT_TRUE(vkey_fixture::remove(other));
  EXPECT_TRUE(winport_test::wait_for([] { return BoundCerts() == 2; }, kStartBoundMs));
  EXPECT_EQ(Shutdown(pid, window), 0);
}
