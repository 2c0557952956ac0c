// Shared between winport's file and device areas.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "winport/device.h"

namespace winport {
// Opens a device-interface path ("\\?\hid#..."): a HID handle of a present hub device.
HANDLE device_open(const std::string& path, DWORD access, DWORD share);
// Readable hidraw devices through libudev (empty without any).
// Whether real hidraw devices count (WINPORT_HIDRAW is not "0").
bool hidraw_counts();
std::vector<hub_entry> hidraw_list();
// hub_key_connect, with the connect waiting `ms` at most (ERROR_TIMEOUT at once when it is 0).
int hub_key_connect_within(const hub_entry& e, const std::string& name, int type, int ms);
// The name of an entry's socket endpoint in the key's own folder ("sock:<hub>/<id>.key/<name>");
// empty for any other endpoint.
std::string hub_endpoint_socket(const hub_entry& e);

// A device node of a SetupAPI list: the USB device or the HID device of a hub entry.
struct devinfo_node {
  GUID cls;  // setup class
  std::string instance;
  std::string description, friendly_name, driver_key;  // empty: the property is absent
};
// The nodes a list of this interface class (null: every class) holds for one present device.
void devinfo_nodes(const hub_entry& e, const GUID* cls, std::vector<devinfo_node>& out);

// A snapshot taken by SetupDiGetClassDevs: the present interfaces and their device nodes.
struct devinfo_iface {
  GUID cls;
  std::string path;
};
class devinfo_set : public kobject {
 public:
  std::vector<devinfo_iface> items;
  std::vector<devinfo_node> nodes;
};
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
