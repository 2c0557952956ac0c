// Device-interface notifications: asks for arrival and removal notices (WM_DEVICECHANGE, or
// SERVICE_CONTROL_DEVICEEVENT) for one interface class.
#pragma once
#include <memory>

#include "velora/xobject.h"
#include "winport/types.h"

class xdevice_notify : public xobject {
 public:
  // Unregisters a held registration.
  ~xdevice_notify() override = default;
  // The class as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (no braces). False when it does not parse or
  // registration fails (the system error stays in the last error). Flags go to the system unchanged.
  virtual bool register_notify(HANDLE recipient, const wchar_t* class_guid, DWORD flags) = 0;
  virtual bool register_notify(HANDLE recipient, const char* class_guid, DWORD flags) = 0;
  virtual bool register_notify(HANDLE recipient, const GUID& class_guid, DWORD flags) = 0;
  virtual void unregister_notify() = 0;
};

class devcie_notify : public xdevice_notify {
 public:
  devcie_notify() = default;
  ~devcie_notify() override;
  devcie_notify(const devcie_notify&) = delete;
  devcie_notify& operator=(const devcie_notify&) = delete;
  bool register_notify(HANDLE recipient, const wchar_t* class_guid, DWORD flags) override;
  bool register_notify(HANDLE recipient, const char* class_guid, DWORD flags) override;
  bool register_notify(HANDLE recipient, const GUID& class_guid, DWORD flags) override;
  void unregister_notify() override;

 private:
  bool register_with(HANDLE recipient, const GUID& class_guid, DWORD flags, bool wide);
  HDEVNOTIFY handle_ = nullptr;
};

std::shared_ptr<xdevice_notify> xdevice_notify_create();
