// Shared between winport's file and device areas.
#pragma once
#include <string>
#include <vector>

#include "winport/device.h"

namespace winport {
// Opens a device-interface path ("\\?\hid#..."): a HID handle of a present hub device.
HANDLE device_open(const std::string& path, DWORD access, DWORD share);
// Readable hidraw devices through libudev (empty without any).
std::vector<hub_entry> hidraw_list();
}  // namespace winport

namespace winport {
// A HID interface opened by CreateFile. Backends: a simulated key's socket, or a hidraw node.
class hid_device : public file_object {
 public:
  uint16_t vid = 0, pid = 0, version = 0;
  uint16_t input_len = 0, output_len = 0, feature_len = 0;
  DWORD access = 0;
  // Each call sets the last error on failure (ERROR_DEVICE_NOT_CONNECTED once the device is gone).
  virtual bool set_feature(const uint8_t* report, ULONG size) = 0;
  virtual bool get_feature(uint8_t* report, ULONG size) = 0;
  virtual bool flush_queue() = 0;
  virtual bool alive() = 0;
};
std::shared_ptr<hid_device> hidraw_open(const std::string& node, DWORD access);
}  // namespace winport
