/*
 * Answers the SetupAPI interface enumeration calls from the device hub. SetupDiGetClassDevs copies
 * hub_list's entries into a devinfo_set kept behind a handle, as a snapshot that later hub changes
 * do not alter. SetupDiEnumDeviceInterfaces finds the index-th interface of a class and stores its
 * position plus one in Reserved. SetupDiGetDeviceInterfaceDetail uses that position to copy the
 * interface path, converted to the ANSI code page or to wide text. SetupDiDestroyDeviceInfoList
 * removes the handle.
 */
#include <cstddef>
#include <cstring>

#include "device_internal.h"
#include "winport/text.h"

namespace winport {
namespace {

struct iface {
  GUID cls;
  std::string path;
};

// A snapshot of the present interfaces, taken by SetupDiGetClassDevs.
class devinfo_set : public kobject {
 public:
  // Kept in hub_list order: for each entry its USB interface, then its HID interface when it has a
  // HID path.
  std::vector<iface> items;
};

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

HDEVINFO get_class_devs(const GUID* cls, DWORD flags) {
  // Without a class, DIGCF_ALLCLASSES is required. No other flag bit is looked at.
  if (!cls && !(flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<devinfo_set>();
  for (const auto& e : hub_list()) {
    // A class matching neither GUID yields an empty set, which is still a valid handle.
    if (!cls || same_guid(*cls, usb_device_interface_guid())) set->items.push_back({usb_device_interface_guid(), e.usb_path});
    if (!e.hid_path.empty() && (!cls || same_guid(*cls, hid_interface_guid())))
      set->items.push_back({hid_interface_guid(), e.hid_path});
  }
  SetLastError(ERROR_SUCCESS);
  return handle_insert(set);
}

std::shared_ptr<devinfo_set> set_of(HDEVINFO h) {
  auto s = handle_get_as<devinfo_set>(h);
  if (!s) SetLastError(ERROR_INVALID_HANDLE);
  return s;
}

// Reserved is 1-based, so zero marks interface data that SetupDiEnumDeviceInterfaces never filled
// in.
const iface* lookup(const std::shared_ptr<devinfo_set>& set, PSP_DEVICE_INTERFACE_DATA data) {
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  if (data->Reserved == 0 || data->Reserved > set->items.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &set->items[data->Reserved - 1];
}

template <class Detail, class Ch>
BOOL get_detail(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data, Detail* detail, DWORD size, PDWORD required,
                const std::basic_string<Ch>& (*convert)(const std::string&, std::basic_string<Ch>&)) {
  auto set = set_of(h);
  if (!set) return FALSE;
  const iface* it = lookup(set, data);
  if (!it) return FALSE;
  std::basic_string<Ch> path;
  convert(it->path, path);
  // The size counts the converted path, not its UTF-8 form. For a 60-character path, need is the
  // DevicePath offset plus 61 characters, terminator included.
  DWORD need = static_cast<DWORD>(offsetof(Detail, DevicePath) + (path.size() + 1) * sizeof(Ch));
  if (required) *required = need;
  // This is the first half of the usual two-call pattern: a null buffer with size 0 reports only
  // the required size, and fails with ERROR_INSUFFICIENT_BUFFER.
  if (!detail) {
    if (size != 0) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // cbSize must be the fixed struct size, not the size of the whole buffer, which is passed in
  // `size`.
  if (detail->cbSize != sizeof(Detail)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(Ch));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

const std::string& as_narrow(const std::string& in, std::string& out) {
  out = utf8_to_acp(in);
  return out;
}
const std::wstring& as_wide(const std::string& in, std::wstring& out) {
  out = utf8_to_wide(in);
  return out;
}

}  // namespace
}  // namespace winport

using namespace winport;

extern "C" HDEVINFO SetupDiGetClassDevsA(const GUID* cls, LPCSTR, HWND, DWORD flags) { return get_class_devs(cls, flags); }
extern "C" HDEVINFO SetupDiGetClassDevsW(const GUID* cls, LPCWSTR, HWND, DWORD flags) { return get_class_devs(cls, flags); }

extern "C" BOOL SetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA, const GUID* cls, DWORD index,
                                            PSP_DEVICE_INTERFACE_DATA data) {
  auto set = set_of(h);
  if (!set) return FALSE;
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // The index counts only interfaces of the requested class. For a set [usb A, hid A, usb B] and
  // the USB class, index 1 picks usb B and stores Reserved 3.
  DWORD seen = 0;
  for (size_t i = 0; i < set->items.size(); ++i) {
    if (cls && !same_guid(*cls, set->items[i].cls)) continue;
    if (seen++ == index) {
      data->InterfaceClassGuid = set->items[i].cls;
      data->Flags = SPINT_ACTIVE;
      data->Reserved = i + 1;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return FALSE;
}

extern "C" BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                                 PDWORD required, PSP_DEVINFO_DATA) {
  return get_detail<SP_DEVICE_INTERFACE_DETAIL_DATA_A, char>(h, data, detail, size, required, as_narrow);
}

extern "C" BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                                 PDWORD required, PSP_DEVINFO_DATA) {
  return get_detail<SP_DEVICE_INTERFACE_DETAIL_DATA_W, wchar_t>(h, data, detail, size, required, as_wide);
}

extern "C" BOOL SetupDiDestroyDeviceInfoList(HDEVINFO h) {
  // The type check comes first, so a handle of another kind is refused and left in place.
  if (!set_of(h)) return FALSE;
  return handle_remove(h) ? TRUE : FALSE;
}
