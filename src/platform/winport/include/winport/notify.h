// Device-interface notifications: RegisterDeviceNotification for windows and services, driven by
// the device hub (inotify on the hub folder).
//
// Each process that registers watches the hub with one thread of its own. When a device appears or
// goes, every registration of this process whose interface class the device has (a key has the USB
// device and the HID class) receives DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE with a
// DEV_BROADCAST_DEVICEINTERFACE naming the interface path: a window as WM_DEVICECHANGE (posted; the
// record is valid while the window handles the message), a service as SERVICE_CONTROL_DEVICEEVENT
// through its HandlerEx. The top-level windows of a watching process also get DBT_DEVNODES_CHANGED.
#pragma once
#include "winport/types.h"

#define DBT_DEVNODES_CHANGED 0x0007
#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEREMOVECOMPLETE 0x8004
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005
#define DBT_DEVTYP_HANDLE 0x00000006

#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004

typedef struct _DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;

// 32 bytes with an empty name; a delivered record is as long as its terminated name needs.
typedef struct _DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_W, *PDEV_BROADCAST_DEVICEINTERFACE_W;

typedef struct _DEV_BROADCAST_DEVICEINTERFACE_A {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_A, *PDEV_BROADCAST_DEVICEINTERFACE_A;

// `recipient` is a window (DEVICE_NOTIFY_WINDOW_HANDLE) or the SERVICE_STATUS_HANDLE of a service
// of this process (DEVICE_NOTIFY_SERVICE_HANDLE). The filter must be a device-interface record of
// at least the fixed size. Null on failure with the last error set (ERROR_INVALID_PARAMETER,
// ERROR_INVALID_DATA, ERROR_NOT_SUPPORTED, ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_HANDLE).
WINPORT_EXTERN_C WINPORT_API HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
// The same; records delivered to it carry the name in code page 936.
WINPORT_EXTERN_C WINPORT_API HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

#ifdef __cplusplus
namespace winport {
// Starts this process's hub watcher without a registration, so that its top-level windows get
// DBT_DEVNODES_CHANGED. True when the watcher runs.
WINPORT_API bool watch_device_changes();
}  // namespace winport
#endif
