// The key-loading task: after a key was inserted or removed, probes it through the device and
// certificate service, then loads and registers a new key's certificates (telling the main window
// first) or removes those of a key that has gone. The application gives it a 20,000 ms time-out.
#pragma once
#include <functional>

#include "Task/TaskBaseEx.h"
#include "bean/Device.h"

// Posted to the main window (wParam 0, lParam 0) when a new key was found, before its
// certificates are read.
constexpr unsigned int kMsgNewDevice = 1124;

// One read of the key under the service's lock, shared by both forms of the task: scan, then load
// and register a new key or remove a gone one, then the final finalize. `stopRequested` is asked
// between the steps. Returns the newly loaded device, empty when no new key was loaded.
DevicePtr LoadDeviceInfoOnce(const std::function<bool()>& stopRequested);

class TaskLoadDeviceInfoEx : public TaskBaseEx {
 public:
  TaskLoadDeviceInfoEx() = default;
  ~TaskLoadDeviceInfoEx() override;

  // Removes the current key's certificates from the user's store and releases the device, then
  // returns to status 0 as TaskBaseEx::Reset.
  void Reset() override;
  // One read of the key; returns 0. Holds the service's lock from the scan to the final finalize.
  DWORD run() override;
};
