/*
 * Lists the present USB device interfaces through SetupAPI as lower-case path strings, so that
 * later searches for "vid_xxxx&pid_xxxx" match whatever case the system reports. It returns 0 on
 * success. On an enumeration or allocation failure it returns -1 and leaves the list empty.
 */
#include <cctype>
#include <cstdlib>

#include "internal.h"
#include "winport/device.h"

namespace devprobe {

int get_device_list(std::vector<std::string>& out) {
  out.clear();
  const GUID& usb = winport::usb_device_interface_guid();
  HDEVINFO set = SetupDiGetClassDevsA(&usb, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    DP_LOG("DeviceUtil", "GetDeviceList->SetupDiGetClassDevs ErrCode:%u\n", GetLastError());
    return -1;
  }
  int result = 0;
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    // ERROR_NO_MORE_ITEMS is the normal end of the enumeration; any other error makes the whole
    // call fail.
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &usb, i, &d)) {
      DWORD e = GetLastError();
      if (e != ERROR_NO_MORE_ITEMS) {
        DP_LOG("DeviceUtil", "GetDeviceList->SetupDiEnumDeviceInterfaces ErrCode:%u\n", e);
        result = -1;
      }
      break;
    }
    DWORD need = 0;
    // This first call only asks for the size, so failing with ERROR_INSUFFICIENT_BUFFER is
    // expected; an interface whose size query fails in any other way is skipped.
    if (!SetupDiGetDeviceInterfaceDetailA(set, &d, nullptr, 0, &need, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      DP_LOG("DeviceUtil", "GetDeviceList->SetupDiGetDeviceInterfaceDetail ErrCode:%u\n", GetLastError());
      continue;
    }
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
    auto* det = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, need));
    if (!det) {
      DP_LOG("DeviceUtil", "GetDeviceList->HeapAlloc MemoryFailed\n");
      result = -1;
      break;
    }
    // cbSize must be the fixed structure size, not the allocated size.
    det->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &d, det, need, nullptr, nullptr)) {
      DP_LOG("DeviceUtil", "GetDeviceList->SetupDiGetDeviceInterfaceDetail \n");
    } else {
      std::string p = det->DevicePath;
      for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back(std::move(p));
    }
    std::free(det);
  }
  if (!SetupDiDestroyDeviceInfoList(set)) DP_LOG("DeviceUtil", "GetDeviceList->SetupDiDestroyDeviceInfoList \n");
  // A partial list is not handed back: on failure the caller sees an empty vector.
  if (result != 0) out.clear();
  return result;
}

}  // namespace devprobe
