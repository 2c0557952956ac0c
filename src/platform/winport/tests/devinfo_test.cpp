/*
 * Publishes devices into the winport hub and checks how the SetupAPI calls list them. The USB
 * interface class lists the entries in the order they were published, and the HID class gives them
 * instance ids that start with HID\. The fixture records each entry it publishes and withdraws
 * them all in TearDown, so each test sees only its own devices. An entry published without texts
 * shows what the calls answer when a property is absent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "winport/device.h"
#include "winport/registry.h"

namespace {

class DeviceNodes : public ::testing::Test {
 protected:
  // Runs before each test; the last argument 1 overwrites any value the environment already holds.
  void SetUp() override { ::setenv("WINPORT_HIDRAW", "0", 1); }
  void TearDown() override {
    // Withdrawing here keeps one test's entries out of the next test's listings.
    for (auto& name : published_) winport::hub_withdraw(name);
  }
  // Builds an entry with the fixed VID and PID, derives both interface paths from them and the
  // serial, and fails the test without stopping it if the hub refuses the entry. When with_texts
  // is false, the instance id, description and driver key are left unset.
  winport::hub_entry publish(const std::string& serial, bool with_texts) {
    winport::hub_entry e;
    e.id = serial;
    e.vid = 0x096E, e.pid = 0x0321, e.serial = serial;
    e.usb_path = winport::usb_interface_path(e.vid, e.pid, serial);
    e.hid_path = winport::hid_interface_path(e.vid, e.pid, serial);
    if (with_texts) {
      e.usb_instance = "USB\\VID_096E&PID_0321\\" + serial;
      e.description = "USB Input Device";
      e.driver_key = "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0000";
    }
    e.endpoint = "sock:/nonexistent";
    EXPECT_TRUE(winport::hub_publish(e));
    published_.push_back(e.name);
    return e;
  }
  std::vector<std::string> published_;
};

TEST_F(DeviceNodes, UsbListAnswersInstanceClassAndProperties) {
  publish("SN0001", true);
  publish("SN0002", false);  // a device that publishes no texts (as a plain hidraw device)
  HDEVINFO set = SetupDiGetClassDevsW(&winport::usb_device_interface_guid(), nullptr, nullptr,
                                      DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA d{};
  // A size that does not match the structure is refused before any lookup, with
  // ERROR_INVALID_USER_BUFFER.
  d.cbSize = 4;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &d));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  d.cbSize = sizeof d;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));

  // Instance id: a size query, then the text.
  DWORD need = 0;
  EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &d, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The length includes the terminator: the 28 characters of USB\VID_096E&PID_0321\SN0001 plus one
  // gives 29.
  EXPECT_EQ(need, 29u);
  wchar_t wide[MAX_PATH];
  ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &d, wide, MAX_PATH, nullptr));
  EXPECT_STREQ(wide, L"USB\\VID_096E&PID_0321\\SN0001");

  char narrow[MAX_PATH];
  ASSERT_TRUE(SetupDiGetClassDescriptionA(&d.ClassGuid, narrow, MAX_PATH, nullptr));
  EXPECT_STREQ(narrow, "Human Interface Devices");
  // Data4 gets 4 followed by seven zeros; the port does not know this class, so the lookup fails
  // with ERROR_INVALID_CLASS.
  GUID unknown{1, 2, 3, {4}};
  EXPECT_FALSE(SetupDiGetClassDescriptionW(&unknown, wide, MAX_PATH, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_CLASS));

  // Properties are REG_SZ counted in bytes; the wide form counts WCHARs.
  DWORD type = 0;
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_DEVICEDESC, &type, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // "USB Input Device" is 16 characters, and with its terminator that is 17 WCHARs, reported in
  // bytes.
  EXPECT_EQ(need, 17 * sizeof(WCHAR));
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_DEVICEDESC, &type, reinterpret_cast<PBYTE>(wide),
                                                sizeof wide, nullptr));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(wide, L"USB Input Device");
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_DRIVER, nullptr, reinterpret_cast<PBYTE>(narrow),
                                                sizeof narrow, &need));
  EXPECT_STREQ(narrow, "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0000");
  // The A form counts one byte a character: the 43-character driver key plus its terminator gives
  // 44.
  EXPECT_EQ(need, 44u);
  // publish never sets a friendly name, so even a device with texts answers ERROR_INVALID_DATA.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_FRIENDLYNAME, nullptr,
                                                 reinterpret_cast<PBYTE>(narrow), sizeof narrow, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));

  // The second device: its instance id is made from its model and serial; it has no texts.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &d));
  ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(set, &d, narrow, MAX_PATH, nullptr));
  EXPECT_STREQ(narrow, "USB\\VID_096E&PID_0321\\SN0002");
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_DEVICEDESC, nullptr, reinterpret_cast<PBYTE>(wide),
                                                 sizeof wide, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));

  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &d));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(DeviceNodes, HidListHoldsTheHidDevices) {
  auto e = publish("SN0003", true);
  GUID hid;
  HidD_GetHidGuid(&hid);
  HDEVINFO set = SetupDiGetClassDevsA(&hid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
  char id[MAX_PATH];
  ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(set, &d, id, MAX_PATH, nullptr));
  // rfind from position 0 matches only at the start, so this checks the instance id's prefix.
  EXPECT_EQ(std::string(id).rfind("HID\\VID_096E&PID_0321\\", 0), 0u) << id;
  // SN0003 is the only device published in this test, so the HID list holds exactly one.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &d));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

}  // namespace
