// SetupAPI device nodes: enumeration, instance ids, class descriptions and registry properties.
#include <cstdio>
#include <cstring>

#include "device_internal.h"
#include "winport/registry.h"
#include "winport/text.h"

namespace winport {

// The setup class that devinfo_nodes gives both the USB node and the HID node it makes; kClasses
// also maps it to its description.
const GUID& hid_setup_class_guid() {
  static const GUID g = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};
  return g;
}

namespace {

// Used only through kClasses, so that SetupDiGetClassDescription can answer for this class too.
const GUID& usb_setup_class_guid() {
  static const GUID g = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
  return g;
}

// Holds the accessor instead of a GUID value, so the constant table needs only function addresses.
struct class_text {
  const GUID& (*cls)();
  const char* description;
};
const class_text kClasses[] = {
    {hid_setup_class_guid, "Human Interface Devices"},
    {usb_setup_class_guid, "Universal Serial Bus controllers"},
};

// Compares the whole structure byte by byte, so two GUIDs match only when every field is equal.
bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Upper-case hex padded to four digits, e.g. vid 0x12ab and pid 0x34 give "VID_12AB&PID_0034".
std::string model(const hub_entry& e) {
  char b[32];
  std::snprintf(b, sizeof b, "VID_%04X&PID_%04X", e.vid, e.pid);
  return b;
}

// The HID device's own part of its interface path: "\\?\hid#vid_..&pid_..#<this>#{class}".
std::string hid_instance_part(const std::string& path) {
  // Starts at 8 to skip the '#' that ends the "\\?\hid#" prefix, so a is the '#' after the model
  // and b the one after the instance part; e.g. "\\?\hid#vid_1&pid_2#abc#{g}" gives "abc", and a
  // path with fewer '#' gives an empty string.
  size_t a = path.find('#', 8);
  size_t b = a == std::string::npos ? a : path.find('#', a + 1);
  return b == std::string::npos ? std::string() : path.substr(a + 1, b - a - 1);
}

// A stable number for a node, never 0.
DWORD node_number(const std::string& instance) {
  // FNV-1a style: each byte is XORed in and then multiplied, so the same instance string always
  // gives the same DevInst.
  uint32_t h = 2166136261u;
  for (unsigned char c : instance) h = (h ^ c) * 16777619u;
  // A hash of 0 is turned into 1, so DevInst is never 0.
  return h ? h : 1;
}

std::shared_ptr<devinfo_set> set_of(HDEVINFO h) {
  auto s = handle_get_as<devinfo_set>(h);
  if (!s) SetLastError(ERROR_INVALID_HANDLE);
  return s;
}

// Reserved holds index + 1 as set by SetupDiEnumDeviceInfo, so 0 marks a structure that was never
// filled in. The DevInst check rejects a structure filled from another set whose index exists here
// but names a different node.
const devinfo_node* node_of(HDEVINFO h, PSP_DEVINFO_DATA info) {
  auto set = set_of(h);
  if (!set) return nullptr;
  if (!info || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  size_t i = info->Reserved;
  if (i == 0 || i > set->nodes.size() || node_number(set->nodes[i - 1].instance) != info->DevInst) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The set lives as long as its handle; the caller may not destroy it during the call.
  return &set->nodes[i - 1];
}

// Copies a text with its terminator into a character buffer of `size` characters.
template <class Ch>
BOOL answer_text(const std::basic_string<Ch>& text, Ch* out, DWORD size, PDWORD required) {
  // Counts characters including the terminator, e.g. "abc" needs 4. The required size is written
  // on success as well as on failure.
  DWORD need = static_cast<DWORD>(text.size() + 1);
  if (required) *required = need;
  if (!out || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(out, text.c_str(), need * sizeof(Ch));
  SetLastError(NO_ERROR);
  return TRUE;
}

// Only these three properties are answered; any other property, and an absent (empty) value, fail
// with ERROR_INVALID_DATA.
const std::string* property_of(const devinfo_node& n, DWORD property) {
  const std::string* v = nullptr;
  if (property == SPDRP_DEVICEDESC) v = &n.description;
  else if (property == SPDRP_DRIVER) v = &n.driver_key;
  else if (property == SPDRP_FRIENDLYNAME) v = &n.friendly_name;
  if (!v || v->empty()) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return v;
}

template <class Ch>
BOOL answer_property(const std::basic_string<Ch>& text, PDWORD type, PBYTE out, DWORD size, PDWORD required) {
  // Unlike answer_text, the size here is counted in bytes: (characters + 1) times the character
  // size. The type is reported as REG_SZ even when the buffer is too small.
  DWORD need = static_cast<DWORD>((text.size() + 1) * sizeof(Ch));
  if (type) *type = REG_SZ;
  if (required) *required = need;
  if (!out || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(out, text.c_str(), need);
  SetLastError(NO_ERROR);
  return TRUE;
}

// A null class and an unknown class both fail with ERROR_INVALID_CLASS.
const char* class_description(const GUID* cls) {
  if (cls)
    for (const auto& c : kClasses)
      if (same(*cls, c.cls())) return c.description;
  SetLastError(ERROR_INVALID_CLASS);
  return nullptr;
}

}  // namespace

// Appends to out without clearing it. A null class yields the USB node and then the HID node; the
// USB interface class yields only the USB node; the HID interface class yields only the HID node,
// and only when the entry has a HID path.
void devinfo_nodes(const hub_entry& e, const GUID* cls, std::vector<devinfo_node>& out) {
  if (!cls || same(*cls, usb_device_interface_guid())) {
    devinfo_node n;
    n.cls = hid_setup_class_guid();
    // Without a given instance id, one is built from the model and the serial, e.g.
    // "USB\VID_12AB&PID_0034\<serial>".
    n.instance = !e.usb_instance.empty() ? e.usb_instance : "USB\\" + model(e) + "\\" + e.serial;
    n.description = e.description;
    n.friendly_name = e.friendly_name;
    n.driver_key = e.driver_key;
    out.push_back(std::move(n));
  }
  if (!e.hid_path.empty() && (!cls || same(*cls, hid_interface_guid()))) {
    devinfo_node n;
    n.cls = hid_setup_class_guid();
    // The fallback reuses the instance part of the HID interface path, so the id agrees with that
    // path.
    n.instance = !e.hid_instance.empty() ? e.hid_instance : "HID\\" + model(e) + "\\" + hid_instance_part(e.hid_path);
    out.push_back(std::move(n));
  }
}

}  // namespace winport

using namespace winport;

extern "C" BOOL SetupDiEnumDeviceInfo(HDEVINFO h, DWORD index, PSP_DEVINFO_DATA info) {
  auto set = set_of(h);
  if (!set) return FALSE;
  if (!info || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (index >= set->nodes.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  const devinfo_node& n = set->nodes[index];
  info->ClassGuid = n.cls;
  info->DevInst = node_number(n.instance);
  // Stored as index + 1 so that node_of can tell a filled structure from a zeroed one.
  info->Reserved = index + 1;
  SetLastError(NO_ERROR);
  return TRUE;
}

extern "C" BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO h, PSP_DEVINFO_DATA info, PSTR id, DWORD size,
                                            PDWORD required) {
  const devinfo_node* n = node_of(h, info);
  // The id is converted to the ANSI code page first, so the required size counts ANSI characters.
  return n ? answer_text(utf8_to_acp(n->instance), id, size, required) : FALSE;
}

extern "C" BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO h, PSP_DEVINFO_DATA info, PWSTR id, DWORD size,
                                            PDWORD required) {
  const devinfo_node* n = node_of(h, info);
  return n ? answer_text(utf8_to_wide(n->instance), id, size, required) : FALSE;
}

extern "C" BOOL SetupDiGetClassDescriptionA(const GUID* cls, PSTR text, DWORD size, PDWORD required) {
  const char* d = class_description(cls);
  return d ? answer_text(std::string(d), text, size, required) : FALSE;
}

extern "C" BOOL SetupDiGetClassDescriptionW(const GUID* cls, PWSTR text, DWORD size, PDWORD required) {
  const char* d = class_description(cls);
  return d ? answer_text(utf8_to_wide(d), text, size, required) : FALSE;
}

extern "C" BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO h, PSP_DEVINFO_DATA info, DWORD property, PDWORD type,
                                                  PBYTE buffer, DWORD size, PDWORD required) {
  const devinfo_node* n = node_of(h, info);
  const std::string* v = n ? property_of(*n, property) : nullptr;
  return v ? answer_property(utf8_to_acp(*v), type, buffer, size, required) : FALSE;
}

extern "C" BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO h, PSP_DEVINFO_DATA info, DWORD property, PDWORD type,
                                                  PBYTE buffer, DWORD size, PDWORD required) {
  const devinfo_node* n = node_of(h, info);
  const std::string* v = n ? property_of(*n, property) : nullptr;
  return v ? answer_property(utf8_to_wide(*v), type, buffer, size, required) : FALSE;
}
