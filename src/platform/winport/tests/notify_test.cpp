/*
 * Tests device-change notifications. Windows registered with RegisterDeviceNotificationW receive
 * WM_DEVICECHANGE when keys are published and withdrawn through winport::hub_publish and
 * hub_withdraw, and a service receives SERVICE_CONTROL_DEVICEEVENT. `record_proc` appends each
 * notice to `g_seen`. Tests clear it, then query it with the `count` overloads. Notices reach
 * `record_proc` only when `pump_while` dispatches this thread's messages. The service test runs
 * this program as a service child, which appends each event to a file that the test polls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "winport/device.h"
#include "winport/notify.h"
#include "winport/service.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/window.h"

namespace {

using winport_test::read_file;

// One notice. When lparam is null, as for DBT_DEVNODES_CHANGED, cls and name stay empty.
struct seen {
  WPARAM event;
  GUID cls;
  std::wstring name;
};
// Every window of the WpNotifyRecord class appends here. It is only touched on the test thread,
// through dispatch.
std::vector<seen> g_seen;

LRESULT CALLBACK record_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_DEVICECHANGE) {
    seen s{wparam, {}, L""};
    if (lparam) {
      auto* r = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lparam);
      // An interface notice must be a device-interface record at least as large as the struct.
      EXPECT_EQ((DWORD)DBT_DEVTYP_DEVICEINTERFACE, r->dbcc_devicetype);
      EXPECT_GE(r->dbcc_size, (DWORD)sizeof(DEV_BROADCAST_DEVICEINTERFACE_W));
      s.cls = r->dbcc_classguid;
      s.name = r->dbcc_name;
    }
    g_seen.push_back(s);
    return TRUE;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Fixed vid and pid. The serial alone makes each entry's USB and HID interface paths distinct.
winport::hub_entry key_entry(const std::string& serial) {
  winport::hub_entry e;
  e.id = serial;
  e.vid = 0x096E, e.pid = 0x0702, e.serial = serial;
  e.usb_path = winport::usb_interface_path(e.vid, e.pid, serial);
  e.hid_path = winport::hid_interface_path(e.vid, e.pid, serial);
  e.endpoint = "sock:/nonexistent";
  return e;
}

// The rest is zeroed. dbcc_size is the full struct, which RefusedRegistrations shows is checked.
DEV_BROADCAST_DEVICEINTERFACE_W filter_for(const GUID& cls) {
  DEV_BROADCAST_DEVICEINTERFACE_W f;
  memset(&f, 0, sizeof(f));
  f.dbcc_size = sizeof(f);
  f.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  f.dbcc_classguid = cls;
  return f;
}

size_t count(WPARAM event) {
  size_t n = 0;
  // Counts notices of this event whatever their interface.
  for (const auto& s : g_seen) n += s.event == event;
  return n;
}

// Notices of `event` for the interface `path`.
size_t count(WPARAM event, const std::string& path) {
  size_t n = 0;
  // Names arrive wide, so the path is widened before comparing.
  const std::wstring name = winport::utf8_to_wide(path);
  for (const auto& s : g_seen) n += s.event == event && s.name == name;
  return n;
}

// Pumps this thread's messages while `waiting` holds; false when it still holds after the bound.
bool pump_while(const std::function<bool()>& waiting, int ms = 60000) {
  // The result of wait_for is not used; `done` holds the outcome of the last check.
  bool done = false;
  winport_test::wait_for(
      [&] {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        // Pumps before each check, so notices already queued count.
        return done = !waiting();
      },
      ms);
  return done;
}

}  // namespace

TEST(DeviceNotify, FilterRecordIs32Bytes) {
  // The A and W records are the same 32 bytes, fixed so callers' records match the layout read.
  EXPECT_EQ(32u, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W));
  EXPECT_EQ(32u, sizeof(DEV_BROADCAST_DEVICEINTERFACE_A));
}

TEST(DeviceNotify, WindowGetsArrivalRemovalAndNodesChanged) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = record_proc;
  wc.lpszClassName = L"WpNotifyRecord";
  ASSERT_NE(0, RegisterClassExW(&wc));
  HWND hwnd = CreateWindowExW(0, L"WpNotifyRecord", L"notify", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, hwnd);
  auto usb = filter_for(winport::usb_device_interface_guid());
  // Registers for the USB interface class only.
  HDEVNOTIFY h = RegisterDeviceNotificationW(hwnd, &usb, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(nullptr, h);

  // Notices come in the hub's order: once a later key's arrival is here, a second notice of an
  // earlier change would have come before it.
  int fences = 0;
  // Publishes a fresh key NOTIFYF<n> and pumps until its arrival comes. Because notices are
  // ordered, anything caused by earlier changes has arrived by then. It returns the entry so it
  // can be withdrawn.
  auto fence = [&] {
    winport::hub_entry f = key_entry("NOTIFYF" + std::to_string(++fences));
    EXPECT_TRUE(winport::hub_publish(f));
    EXPECT_TRUE(pump_while([&] { return count(DBT_DEVICEARRIVAL, f.usb_path) == 0; })) << f.usb_path;
    return f;
  };

  g_seen.clear();
  winport::hub_entry e = key_entry("NOTIFY0001");
  ASSERT_TRUE(winport::hub_publish(e));
  // Waits for both the interface arrival and the DBT_DEVNODES_CHANGED notice.
  ASSERT_TRUE(pump_while([] { return count(DBT_DEVICEARRIVAL) == 0 || count(DBT_DEVNODES_CHANGED) == 0; }))
      << g_seen.size();
  winport::hub_entry f1 = fence();
  // Exactly one arrival after the fence, so the arrival is not repeated.
  ASSERT_EQ(1u, count(DBT_DEVICEARRIVAL, e.usb_path));
  EXPECT_GE(count(DBT_DEVNODES_CHANGED), 1u);
  // Under a USB filter, every arrival carries the USB class GUID. The key's HID interface is not
  // reported.
  for (const auto& s : g_seen) {
    if (s.event != DBT_DEVICEARRIVAL) continue;
    EXPECT_EQ(0, memcmp(&s.cls, &winport::usb_device_interface_guid(), sizeof(GUID)));
  }

  g_seen.clear();
  ASSERT_TRUE(winport::hub_withdraw(e.name));
  ASSERT_TRUE(pump_while([&] { return count(DBT_DEVICEREMOVECOMPLETE, e.usb_path) == 0; }));
  fence();
  ASSERT_EQ(1u, count(DBT_DEVICEREMOVECOMPLETE, e.usb_path));
  // Just one removal in all: f1 and the fence's key are still published.
  ASSERT_EQ(1u, count(DBT_DEVICEREMOVECOMPLETE));
  ASSERT_TRUE(winport::hub_withdraw(f1.name));
  ASSERT_TRUE(pump_while([&] { return count(DBT_DEVICEREMOVECOMPLETE, f1.usb_path) == 0; }));

  // All classes: the key's USB and HID interfaces; nothing after unregistering.
  EXPECT_TRUE(UnregisterDeviceNotification(h));
  // A handle already unregistered is refused.
  EXPECT_FALSE(UnregisterDeviceNotification(h));
  // DEVICE_NOTIFY_ALL_INTERFACE_CLASSES ignores the filter's class, so both of e2's interfaces
  // arrive.
  HDEVNOTIFY all = RegisterDeviceNotificationW(hwnd, &usb, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  ASSERT_NE(nullptr, all);
  g_seen.clear();
  winport::hub_entry e2 = key_entry("NOTIFY0002");
  ASSERT_TRUE(winport::hub_publish(e2));
  ASSERT_TRUE(pump_while([] { return count(DBT_DEVICEARRIVAL) < 2; }));
  fence();
  EXPECT_EQ(1u, count(DBT_DEVICEARRIVAL, e2.usb_path));
  EXPECT_EQ(1u, count(DBT_DEVICEARRIVAL, e2.hid_path));
  EXPECT_TRUE(UnregisterDeviceNotification(all));
  // Another window stays registered: once it has heard of the removal, this one would have too.
  HWND other = CreateWindowExW(0, L"WpNotifyRecord", L"notify 2", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, other);
  HDEVNOTIFY watching = RegisterDeviceNotificationW(other, &usb, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(nullptr, watching);
  g_seen.clear();
  ASSERT_TRUE(winport::hub_withdraw(e2.name));
  ASSERT_TRUE(pump_while([&] { return count(DBT_DEVICEREMOVECOMPLETE, e2.usb_path) == 0; }));
  // Both windows use record_proc and share g_seen. After `all` was unregistered only `other` is
  // registered, so one removal means hwnd heard nothing.
  EXPECT_EQ(1u, count(DBT_DEVICEREMOVECOMPLETE)) << "only the window still registered hears it";
  EXPECT_TRUE(UnregisterDeviceNotification(watching));
  DestroyWindow(other);
  // Fence 1 was f1, withdrawn above, so this withdraws the keys of fences 2 onward.
  for (int i = 2; i <= fences; ++i) winport::hub_withdraw(key_entry("NOTIFYF" + std::to_string(i)).name);
  DestroyWindow(hwnd);
  UnregisterClassW(L"WpNotifyRecord", nullptr);
}

TEST(DeviceNotify, RefusedRegistrations) {
  auto usb = filter_for(winport::usb_device_interface_guid());
  // A null recipient with flags 0 is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(nullptr, RegisterDeviceNotificationW(nullptr, &usb, 0));
  EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
  // 0x1234 is not a window handle.
  EXPECT_EQ(nullptr, RegisterDeviceNotificationW((HANDLE)0x1234, &usb, DEVICE_NOTIFY_WINDOW_HANDLE));
  EXPECT_EQ((DWORD)ERROR_INVALID_WINDOW_HANDLE, GetLastError());
  auto bad = usb;
  // Device type 3 is not DBT_DEVTYP_DEVICEINTERFACE. With a service handle, the record is rejected
  // as invalid data.
  bad.dbcc_devicetype = 3;
  EXPECT_EQ(nullptr, RegisterDeviceNotificationW((HANDLE)0x1234, &bad, DEVICE_NOTIFY_SERVICE_HANDLE));
  EXPECT_EQ((DWORD)ERROR_INVALID_DATA, GetLastError());
  bad = usb;
  // A size of 8 is smaller than the record.
  bad.dbcc_size = 8;
  EXPECT_EQ(nullptr, RegisterDeviceNotificationW((HANDLE)0x1234, &bad, DEVICE_NOTIFY_SERVICE_HANDLE));
  EXPECT_EQ((DWORD)ERROR_INVALID_DATA, GetLastError());
  EXPECT_FALSE(UnregisterDeviceNotification(nullptr));
}

namespace {
// Set from argv in the service child.
std::string g_events;
SERVICE_STATUS_HANDLE g_status;

void log_line(const std::string& s) {
  // Each line opens the file in append mode and closes it again, so the line is on disk when the
  // temporary stream is destroyed. The parent can therefore read it while the service runs.
  std::ofstream(g_events, std::ios::app) << s << "\n";
}

// For device events event_type is the DBT code; the test matches 32768 and 32772, the decimal
// values of DBT_DEVICEARRIVAL and DBT_DEVICEREMOVECOMPLETE.
DWORD WINAPI notify_handler(DWORD control, DWORD event_type, LPVOID data, LPVOID) {
  if (control == SERVICE_CONTROL_DEVICEEVENT) {
    auto* r = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    log_line("event=" + std::to_string(event_type) + " name=" + winport::wide_to_utf8(r->dbcc_name));
  } else if (control == SERVICE_CONTROL_STOP) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = SERVICE_STOPPED;
    // Reports stopped, which ends the dispatcher in the child.
    SetServiceStatus(g_status, &s);
  }
  return NO_ERROR;
}

void WINAPI notify_service_main(DWORD, LPWSTR* argv) {
  // The status handle comes first because it is the notification recipient below.
  g_status = RegisterServiceCtrlHandlerExW(argv[0], notify_handler, nullptr);
  auto usb = filter_for(winport::usb_device_interface_guid());
  HDEVNOTIFY h = RegisterDeviceNotificationW(g_status, &usb, DEVICE_NOTIFY_SERVICE_HANDLE);
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_RUNNING;
  s.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  SetServiceStatus(g_status, &s);
  // Logged after reporting running, so "registered" tells the parent that registration is in
  // place.
  log_line(h ? "registered" : "register failed " + std::to_string(GetLastError()));
}
}  // namespace

// A service that logs the device events it receives. argv[1]: events file.
WINPORT_TEST_CHILD(notify_service) {
  g_events = argv[1];
  // Static and non-const because the table stores a non-const pointer.
  static wchar_t name[] = L"WpNotifySvc";
  SERVICE_TABLE_ENTRYW table[] = {{name, notify_service_main}, {nullptr, nullptr}};
  // Blocks until the service reports stopped.
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

TEST(DeviceNotify, ServiceGetsDeviceEvents) {
  std::string events = winport_test::test_root() + "/Temp/notify_service.events";
  // Removes an earlier run's file so wait_text cannot match stale lines.
  std::remove(events.c_str());
  char exe[4096];
  // readlink does not NUL-terminate, so one byte is kept back for the terminator.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  // The service image is this program run as the notify_service child, with the events file as
  // argv[1].
  std::wstring image = winport::utf8_to_wide(std::string("\"") + exe + "\" --wp-child=notify_service " + events);
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(nullptr, m);
  SC_HANDLE s = CreateServiceW(m, L"WpNotifySvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(nullptr, s);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  auto wait_text = [&](const std::string& part) {
    return winport_test::wait_for([&] { return read_file(events).find(part) != std::string::npos; });
  };
  ASSERT_TRUE(wait_text("registered\n")) << read_file(events);
  winport::hub_entry e = key_entry("NOTIFYSVC1");
  ASSERT_TRUE(winport::hub_publish(e));
  EXPECT_TRUE(wait_text("event=32768 name=" + e.usb_path + "\n")) << read_file(events);
  ASSERT_TRUE(winport::hub_withdraw(e.name));
  EXPECT_TRUE(wait_text("event=32772 name=" + e.usb_path + "\n")) << read_file(events);
  // The filter names the USB class only, so the HID interface never shows up.
  EXPECT_EQ(std::string::npos, read_file(events).find(e.hid_path));
  SERVICE_STATUS st{};
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls the state for up to 10 s after the stop request.
  while (std::chrono::steady_clock::now() < end && QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_STOPPED)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((DWORD)SERVICE_STOPPED, st.dwCurrentState);
  EXPECT_TRUE(DeleteService(s));
  CloseServiceHandle(s);
  CloseServiceHandle(m);
}
