// The present devices with their class and registry descriptions.
#include <cstring>

#include <winport/device.h>

#include "velora/xprocess.h"

namespace {

template <class Info, class Ch, class Api>
int enumerate(int all, void* user, void (*callback)(void*, const Info*), Api api) {
  // A nonzero all passes a null class GUID, so the set is not limited to the USB device-interface
  // class; zero lists only that class.
  HDEVINFO set = api.get(all ? nullptr : &winport::usb_device_interface_guid(), DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return -1;
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
    Info info;
    // Zeroing gives every text field an empty default, so one device's text never carries into the
    // next record; each failed lookup below also resets its field to an empty string.
    std::memset(&info, 0, sizeof info);
    if (!api.class_text(&data.ClassGuid, info.class_description, MAX_PATH, nullptr)) info.class_description[0] = 0;
    if (!api.instance(set, &data, info.instance_id, MAX_PATH, nullptr)) info.instance_id[0] = 0;
    struct {
      DWORD property;
      Ch* out;
    } props[] = {{SPDRP_DEVICEDESC, info.device_description},
                 {SPDRP_FRIENDLYNAME, info.friendly_name},
                 {SPDRP_DRIVER, info.driver}};
    // The size argument is in bytes, so MAX_PATH is scaled by the character width: 260 * 2 = 520
    // bytes for the wide adapter, 260 for the narrow one.
    for (auto& p : props)
      if (!api.property(set, &data, p.property, nullptr, reinterpret_cast<PBYTE>(p.out), MAX_PATH * sizeof(Ch), nullptr))
        p.out[0] = 0;
    // The record lives on the stack and is rebuilt per device, so the callback must copy any text
    // it keeps; a null callback still walks the whole set.
    if (callback) callback(user, &info);
  }
  // The early return above happens before any set exists, so only this path has a list to release.
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

// Each adapter bundles one character width's SetupAPI entry points so enumerate has a single body;
// the Ch argument given with it must match that width.
struct wide_api {
  HDEVINFO get(const GUID* cls, DWORD flags) const { return SetupDiGetClassDevsW(cls, nullptr, nullptr, flags); }
  decltype(&SetupDiGetClassDescriptionW) class_text = SetupDiGetClassDescriptionW;
  decltype(&SetupDiGetDeviceInstanceIdW) instance = SetupDiGetDeviceInstanceIdW;
  decltype(&SetupDiGetDeviceRegistryPropertyW) property = SetupDiGetDeviceRegistryPropertyW;
};

struct narrow_api {
  HDEVINFO get(const GUID* cls, DWORD flags) const { return SetupDiGetClassDevsA(cls, nullptr, nullptr, flags); }
  decltype(&SetupDiGetClassDescriptionA) class_text = SetupDiGetClassDescriptionA;
  decltype(&SetupDiGetDeviceInstanceIdA) instance = SetupDiGetDeviceInstanceIdA;
  decltype(&SetupDiGetDeviceRegistryPropertyA) property = SetupDiGetDeviceRegistryPropertyA;
};

}  // namespace

int xdev_enum_present_w(int all, void* user, xdev_callback_w callback) {
  return enumerate<xdev_info, wchar_t>(all, user, callback, wide_api{});
}

int xdev_enum_present(int all, void* user, xdev_callback callback) {
  return enumerate<xdev_info_a, char>(all, user, callback, narrow_api{});
}
