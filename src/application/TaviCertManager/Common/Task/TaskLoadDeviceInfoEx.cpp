#include "Task/TaskLoadDeviceInfoEx.h"

#include "TAVIService.h"
#include "WindowRegistry.h"
#include "tavi_api_cpp.h"
#include "velora/exception.h"
#include "velora/xlog.h"
#include "winport/window.h"

namespace {
// The user data file read with a new key.
constexpr uint32_t kDataFile = 57;

void LogException(const velora::exception& e) { XLOG_ERROR("%s\n", e.message ? e.message : ""); }
}  // namespace

TaskLoadDeviceInfoEx::~TaskLoadDeviceInfoEx() { StopAndWait(); }

void TaskLoadDeviceInfoEx::Reset() {
  TAVIService* service = TAVIService::GetInstance();
  try {
    service->UnregisterDeviceCerts();
    service->ReleaseDevice();
  } catch (const velora::exception& e) {
    // A failed release (its finalize) must not leave the task un-reset.
    LogException(e);
  }
  TaskBaseEx::Reset();
}

namespace {

// A new key is announced, loaded, its certificates read, texts built and registered, and its data
// file read; a gone key's certificates are removed and the device released.
DevicePtr LoadOrRemove(const std::function<bool()>& stop) {
  TAVIService* service = TAVIService::GetInstance();
  service->ScanDevice();
  if (stop()) return {};
  const int state = service->GetState(TAVIService::kScanSlot);
  if (state == TAVIService::kNewDevice) {
    DevicePtr device = service->GetDevice();
    if (!device) return {};
    if (HWND main = WindowRegistry::GetInstance()->GetMainWindowHandle()) PostMessageW(main, kMsgNewDevice, 0, 0);
    device->SetLoaded(1);
    TvhApiScope scope(device->GetType());
    if (stop()) return {};
    if (service->ReadDeviceCerts() && !stop()) {
      service->BuildCertTexts();
      if (stop()) return {};
      service->RegisterDeviceCerts();
    }
    if (!stop() && service->GetDevice()) TVH_ReadUserDataFile(kDataFile, device->GetDataFile());
    return device;
  }
  if (state == TAVIService::kDeviceRemoved || state == TAVIService::kNoDevice) {
    service->UnregisterDeviceCerts();
    service->ReleaseDevice();
  }
  return {};
}

}  // namespace

DevicePtr LoadDeviceInfoOnce(const std::function<bool()>& stopRequested) {
  TAVIService* service = TAVIService::GetInstance();
  DevicePtr loaded;
  auto hold = service->Lock();
  try {
    loaded = LoadOrRemove(stopRequested);
  } catch (const velora::exception& e) {
    LogException(e);
  }
  try {
    TVH_FinalizeEx();
  } catch (const velora::exception& e) {
    LogException(e);
  }
  return loaded;
}

DWORD TaskLoadDeviceInfoEx::run() {
  LoadDeviceInfoOnce([this] { return StopRequested(); });
  EndRun();
  return 0;
}
