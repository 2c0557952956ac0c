// Device notifications.
#include "velora/xdevice_notify.h"

#include <cstring>

#include "winport/guid.h"
#include "winport/notify.h"

devcie_notify::~devcie_notify() { unregister_notify(); }

// Every register_notify overload ends here; the filter is always built as the wide struct, and
// wide only picks which RegisterDeviceNotification variant receives it.
bool devcie_notify::register_with(HANDLE recipient, const GUID& class_guid, DWORD flags, bool wide) {
  // One registration per object: a second one replaces the first.
  unregister_notify();
  DEV_BROADCAST_DEVICEINTERFACE_W filter;
  std::memset(&filter, 0, sizeof(filter));
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = class_guid;
  // handle_ stays null when registration fails, which the destructor and unregister_notify rely on
  // to skip it.
  handle_ = wide ? RegisterDeviceNotificationW(recipient, &filter, flags)
                 : RegisterDeviceNotificationA(recipient, &filter, flags);
  return handle_ != nullptr;
}

bool devcie_notify::register_notify(HANDLE recipient, const wchar_t* class_guid, DWORD flags) {
  UUID id;
  // A null or unparsable string returns false before register_with runs, so an existing
  // registration stays in place.
  if (!class_guid || UuidFromStringW(const_cast<RPC_WSTR>(class_guid), &id) != RPC_S_OK) return false;
  return register_with(recipient, id, flags, true);
}

bool devcie_notify::register_notify(HANDLE recipient, const char* class_guid, DWORD flags) {
  UUID id;
  if (!class_guid ||
      UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(class_guid)), &id) != RPC_S_OK)
    return false;
  return register_with(recipient, id, flags, false);
}

// The GUID overload always registers through the wide variant.
bool devcie_notify::register_notify(HANDLE recipient, const GUID& class_guid, DWORD flags) {
  return register_with(recipient, class_guid, flags, true);
}

void devcie_notify::unregister_notify() {
  // The null check means a repeat call, a re-registration or the destructor never passes an
  // already released handle a second time.
  if (!handle_) return;
  UnregisterDeviceNotification(handle_);
  handle_ = nullptr;
}

std::shared_ptr<xdevice_notify> xdevice_notify_create() {
  return velora::make_object<xdevice_notify, devcie_notify>();
}
