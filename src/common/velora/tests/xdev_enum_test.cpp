/*
 * Tests device enumeration through the wide and narrow callbacks. With no device published there
 * is no call; after one USB entry is published to the hub it is reported once, with class
 * description, instance id, description, empty friendly name and driver key, in both text forms.
 * Selector 1 returns -1 and makes no call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <winport/device.h>

#include "velora/xprocess.h"

namespace {

// Keeps a copy of each record, per text form, so the fields can be checked after enumeration
// returns.
struct seen {
  std::vector<xdev_info> wide;
  std::vector<xdev_info_a> narrow;
};

// Both callbacks push a copy of the record into the seen passed as user data.
void on_wide(void* user, const xdev_info* info) { static_cast<seen*>(user)->wide.push_back(*info); }
void on_narrow(void* user, const xdev_info_a* info) { static_cast<seen*>(user)->narrow.push_back(*info); }

TEST(DeviceList, PresentUsbDevicesWithTheirTexts) {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  seen s;
  EXPECT_EQ(xdev_enum_present_w(0, &s, on_wide), 0);  // no device: no call
  EXPECT_TRUE(s.wide.empty());

  winport::hub_entry e;
  e.id = "SN7";
  // The same serial is used as the entry id and in the instance id checked below.
  e.vid = 0x096E, e.pid = 0x0803, e.serial = "SN7";
  e.usb_path = winport::usb_interface_path(e.vid, e.pid, e.serial);
  e.hid_path = winport::hid_interface_path(e.vid, e.pid, e.serial);
  e.usb_instance = "USB\\VID_096E&PID_0803\\SN7";
  e.description = "USB Input Device";
  e.driver_key = "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0001";
  e.endpoint = "sock:/nonexistent";
  ASSERT_TRUE(winport::hub_publish(e));

  EXPECT_EQ(xdev_enum_present_w(0, &s, on_wide), 0);
  ASSERT_EQ(s.wide.size(), 1u);
  EXPECT_STREQ(s.wide[0].class_description, L"Human Interface Devices");
  EXPECT_STREQ(s.wide[0].instance_id, L"USB\\VID_096E&PID_0803\\SN7");
  EXPECT_STREQ(s.wide[0].device_description, L"USB Input Device");
  // The entry sets no friendly name, so the record carries an empty string.
  EXPECT_STREQ(s.wide[0].friendly_name, L"");  // absent
  EXPECT_STREQ(s.wide[0].driver, L"{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0001");

  // The narrow pass fills its own vector, so size 1 counts only narrow calls.
  EXPECT_EQ(xdev_enum_present(0, &s, on_narrow), 0);
  ASSERT_EQ(s.narrow.size(), 1u);
  EXPECT_STREQ(s.narrow[0].instance_id, "USB\\VID_096E&PID_0803\\SN7");
  EXPECT_STREQ(s.narrow[0].class_description, "Human Interface Devices");

  // The all selector asks for a list of no class without DIGCF_ALLCLASSES: no list.
  EXPECT_EQ(xdev_enum_present_w(1, &s, on_wide), -1);
  // No callback ran, so the wide list still holds only the one earlier record.
  EXPECT_EQ(s.wide.size(), 1u);
  winport::hub_withdraw(e.name);
}

}  // namespace
