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

DWORD TaskLoadDeviceInfoEx::run() {
  TAVIService* service = TAVIService::GetInstance();
  {
    auto hold = service->Lock();
    try {
      LoadOrRemove();
    } catch (const velora::exception& e) {
      LogException(e);
    }
    try {
      TVH_FinalizeEx();
    } catch (const velora::exception& e) {
      LogException(e);
    }
  }
  EndRun();
  return 0;
}

void TaskLoadDeviceInfoEx::LoadOrRemove() {
  TAVIService* service = TAVIService::GetInstance();
  service->ScanDevice();
  if (StopRequested()) return;
  const int state = service->GetState(TAVIService::kScanSlot);
  if (state == TAVIService::kNewDevice) {
    DevicePtr device = service->GetDevice();
    if (!device) return;
    if (HWND main = WindowRegistry::GetInstance()->GetMainWindowHandle()) PostMessageW(main, kMsgNewDevice, 0, 0);
    device->SetLoaded(1);
    TvhApiScope scope(device->GetType());
    if (StopRequested()) return;
    if (service->ReadDeviceCerts() && !StopRequested()) {
      service->BuildCertTexts();
      if (StopRequested()) return;
      service->RegisterDeviceCerts();
    }
    if (!StopRequested() && service->GetDevice()) TVH_ReadUserDataFile(kDataFile, device->GetDataFile());
  } else if (state == TAVIService::kDeviceRemoved || state == TAVIService::kNoDevice) {
    service->UnregisterDeviceCerts();
    service->ReleaseDevice();
  }
}
