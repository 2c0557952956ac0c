/*
 * Tests device notifications by sending them to a hidden test window. main_proc records each
 * arrival or removal with the record's name read as both wide and narrow text, and pump_until
 * dispatches queued messages until enough notices are in or a deadline passes. Tests publish and
 * withdraw hub entries to cause events. They check that a registration by interface text delivers
 * the USB interface path, that braced text and a non-window handle are refused, that a narrow
 * registration gets a narrow record with the HID path, and that destroyed objects deliver nothing
 * more.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "velora/xdevice_notify.h"
#include "winport/device.h"
#include "winport/notify.h"
#include "winport/text.h"
#include "winport/window.h"

namespace {

// Event and the record's name as wide text; `narrow` keeps the name read as a narrow record.
struct notice {
  WPARAM event;
  std::wstring second;
  std::string narrow;
  WPARAM first() const { return event; }
};
// Global because main_proc is a plain window procedure with no user pointer; SetUp clears it.
std::vector<notice> g_notices;

// Only arrival and removal-complete are recorded and answered TRUE; everything else goes to
// DefWindowProcW. lparam is read both as the wide and the narrow record, and each test compares
// the field that matches its registration's text form.
LRESULT CALLBACK main_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_DEVICECHANGE && (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE)) {
    g_notices.push_back({wparam, reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lparam)->dbcc_name,
                         reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lparam)->dbcc_name});
    return TRUE;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Each round dispatches every queued message, checks the count and sleeps 5 ms. With ms 0 the body
// still runs once, so pump_until(10, 0) just drains the queue and returns false.
bool pump_until(size_t n, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MSG m;
  do {
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    if (g_notices.size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  // One last check once the deadline has passed.
  return g_notices.size() >= n;
}

// Builds a hub entry with a fixed vid and pid, the serial as id, and both interface paths derived
// from them. The endpoint is a socket path that does not exist.
winport::hub_entry key(const std::string& serial) {
  winport::hub_entry e;
  e.id = serial;
  e.vid = 0x096E, e.pid = 0x0321, e.serial = serial;
  e.usb_path = winport::usb_interface_path(e.vid, e.pid, serial);
  e.hid_path = winport::hid_interface_path(e.vid, e.pid, serial);
  e.endpoint = "sock:/nonexistent";
  return e;
}

class XDeviceNotify : public ::testing::Test {
 protected:
  // The class is registered in every SetUp; from the second time on RegisterClassExW fails because
  // the class exists, which is ignored, and CreateWindowExW uses the existing class.
  void SetUp() override {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = main_proc;
    wc.lpszClassName = L"XDevNotifyMain";
    RegisterClassExW(&wc);
    // A zero-size window with no style or parent, used only as a message target.
    hwnd = CreateWindowExW(0, L"XDevNotifyMain", L"main", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hwnd);
    // Cleared after the window exists, so notices from earlier tests are not counted.
    g_notices.clear();
  }
  void TearDown() override { DestroyWindow(hwnd); }
  HWND hwnd = nullptr;
};

}  // namespace

// Registers by interface text without braces, flags 0. Publishing must give one arrival whose wide
// name is the entry's USB interface path, and withdrawing must give a removal-complete.
TEST_F(XDeviceNotify, KeyInsertionAndRemovalReachTheWindow) {
  auto n = xdevice_notify_create();
  ASSERT_TRUE(n->register_notify(hwnd, L"A5DCBF10-6530-11D2-901F-00C04FB951ED", 0));
  auto e = key("XDN0001");
  ASSERT_TRUE(winport::hub_publish(e));
  ASSERT_TRUE(pump_until(1, 10000));
  ASSERT_TRUE(winport::hub_withdraw(e.name));
  ASSERT_TRUE(pump_until(2, 10000));
  ASSERT_EQ(2u, g_notices.size());
  EXPECT_EQ((WPARAM)DBT_DEVICEARRIVAL, g_notices[0].first());
  EXPECT_EQ(winport::utf8_to_wide(e.usb_path), g_notices[0].second);
  EXPECT_EQ((WPARAM)DBT_DEVICEREMOVECOMPLETE, g_notices[1].first());
}

TEST_F(XDeviceNotify, TextFormsAndLifetime) {
  {
    auto braces = xdevice_notify_create();
    // Braced text is refused in both the wide and the narrow form.
    EXPECT_FALSE(braces->register_notify(hwnd, L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}", 0));
    EXPECT_FALSE(braces->register_notify(hwnd, "{A5DCBF10-6530-11D2-901F-00C04FB951ED}", 0));
    braces->unregister_notify();  // not registered: nothing happens
    auto narrow = xdevice_notify_create();
    // A narrow registration with another interface text; it stays registered until the block ends.
    EXPECT_TRUE(narrow->register_notify(hwnd, "4D1E55B2-F16F-11CF-88CB-001111000030", 0));
    auto by_guid = xdevice_notify_create();
    // Registration by GUID value succeeds and is removed at once, so it adds no notices.
    EXPECT_TRUE(by_guid->register_notify(hwnd, winport::usb_device_interface_guid(), 0));
    by_guid->unregister_notify();
    // A handle that is not a window is refused; the temporary object is destroyed at the end of
    // the statement.
    EXPECT_FALSE(xdevice_notify_create()->register_notify((HANDLE)0x10, L"A5DCBF10-6530-11D2-901F-00C04FB951ED", 0));
    auto e = key("XDN0002");
    ASSERT_TRUE(winport::hub_publish(e));
    ASSERT_TRUE(pump_until(1, 10000));  // the HID interface, for the narrow registration
    // Waiting 100 ms and draining the queue would expose any extra notice; exactly one must have
    // come, from the single live registration.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pump_until(10, 0);
    ASSERT_EQ(1u, g_notices.size());
    EXPECT_EQ(e.hid_path, g_notices[0].narrow);  // registered with the narrow text: a narrow record
    g_notices.clear();
    ASSERT_TRUE(winport::hub_withdraw(e.name));
    // The removal must also reach the window while the narrow registration is still alive.
    ASSERT_TRUE(pump_until(1, 10000));
  }
  // Destroyed objects have unregistered: nothing arrives any more.
  g_notices.clear();
  // Every object above is destroyed, so publishing must bring nothing in 400 ms.
  auto e = key("XDN0003");
  ASSERT_TRUE(winport::hub_publish(e));
  EXPECT_FALSE(pump_until(1, 400));
  winport::hub_withdraw(e.name);
}
