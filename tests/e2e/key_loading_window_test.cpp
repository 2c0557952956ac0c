// A key inserted and removed while the key-loading task runs on its own thread: the main window, in
// another process, hears of the new key (message 1124) while the key's certificates land in the
// user's "MY" store, and the removal takes them out again without a message.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "TAVIService.h"
#include "Task/TaskLoadDeviceInfoEx.h"
#include "WindowRegistry.h"
#include "certmgr_fixture.h"
#include "vkey_fixture.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/window.h"

namespace {

int g_new_device_messages = 0;

LRESULT CALLBACK main_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kMsgNewDevice:
      if (wparam == 0 && lparam == 0) ++g_new_device_messages;
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// The certificate manager's main window stand-in titled argv[1]: serves its messages until it is
// closed and exits with the number of 1124 it received.
WINPORT_TEST_CHILD(main_window_counts_new_keys) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = main_window_proc;
  wc.lpszClassName = L"QWidget";
  if (!RegisterClassExW(&wc)) return 100;
  if (!CreateWindowExW(0, L"QWidget", winport::utf8_to_wide(argv[1]).c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                       nullptr, nullptr, nullptr, nullptr))
    return 101;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  return g_new_device_messages;
}

TEST(KeyLoadingWindow, NewKeyIsAnnouncedToTheMainWindowOfAnotherProcess) {
  ASSERT_TRUE(certmgr_fixture::prepare());
  TAVIService::GetInstance()->SetContainerRetryDelay(10);
  const std::string title = "TAVI cert manager e2e";
  pid_t pid = winport_test::spawn_child("main_window_counts_new_keys", {title});
  HWND main = nullptr;
  ASSERT_TRUE(winport_test::wait_for(
      [&] { return (main = FindWindowW(L"QWidget", winport::utf8_to_wide(title).c_str())) != nullptr; }, 30000));
  WindowRegistry::GetInstance()->SetMainWindow(nullptr, main);

  TaskLoadDeviceInfoEx task;
  task.SetTimeout(20000);
  std::atomic<int> ends{0};
  task.SetCallback([&](TaskStatus s) { ends += s == kTaskIdle; });

  ASSERT_TRUE(vkey_fixture::make_key("sm2", "E2EWIN"));
  EXPECT_EQ(task.StartIfIdle(), 0);
  ASSERT_TRUE(winport_test::wait_for([&] { return ends == 1; }, 30000));
  EXPECT_EQ(certmgr_fixture::bound_certs().size(), 2u);

  ASSERT_TRUE(vkey_fixture::remove("E2EWIN"));
  EXPECT_EQ(task.StartIfIdle(), 0);
  ASSERT_TRUE(winport_test::wait_for([&] { return ends == 2; }, 30000));
  EXPECT_TRUE(certmgr_fixture::bound_certs().empty());
  EXPECT_FALSE(TAVIService::GetInstance()->GetDevice());

  WindowRegistry::GetInstance()->SetMainWindow(nullptr, nullptr);
  ASSERT_TRUE(PostMessageW(main, WM_CLOSE, 0, 0));
  EXPECT_EQ(winport_test::wait_child(pid), 1);
}

}  // namespace
