// The device and certificate service: the singleton, the key scan and the device's release.
#include "TAVIService.h"

#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

#include "TAVIServiceLog.h"
#include "tavi_api_cpp.h"
#include "tavi_common.h"
#include "velora/xsysservice.h"
#include "winport/service.h"

namespace {

// While this service runs, another program publishes the key's number and type.
const char kClientService[] = "TaviClientService";
// User data file holding the key's serial number, and the text that marks a key without one.
constexpr uint32_t kSerialFile = 0xFFEA;
constexpr uint32_t kSerialSize = 1024;
const char kNoSerial[] = "NO_SN";
// Keys of this type carry no serial-number file.
constexpr int kTypeWithoutSerial = 15;
constexpr int kNoKeyRecordType = -99;

std::mutex g_create_lock;
std::atomic<TAVIService*> g_instance{nullptr};

}  // namespace

TAVIService::TAVIService() = default;

TAVIService* TAVIService::GetInstance() {
  // Created once and never freed: worker threads may still use it while the process ends.
  if (TAVIService* s = g_instance.load(std::memory_order_acquire)) return s;
  std::lock_guard<std::mutex> g(g_create_lock);
  if (!g_instance.load(std::memory_order_relaxed)) g_instance.store(new TAVIService(), std::memory_order_release);
  return g_instance.load(std::memory_order_relaxed);
}

bool TAVIService::ScanDevice() {
  std::lock_guard<ServiceLock> g(mutex_);
  int serviceState = 0;
  xservice_query_status(kClientService, &serviceState);  // a failure leaves 0
  bool serviceRunning = serviceState == SERVICE_RUNNING;

  DeviceRecord record;
  std::memset(&record, 0, sizeof record);
  int r = GetLastDeviceInfo(&record);
  if (r == 0) return LoadScannedDevice(record, serviceRunning);
  if (r == -1) {
    if (!serviceRunning) tvc_ukey_shared_set_dev_type(-1);
    tvc_ukey_shared_set_dev_sn("");
    std::memset(&live_.lastRecord, 0, sizeof live_.lastRecord);
    live_.lastRecord.DeviceType = kNoKeyRecordType;
    int& scan = Slot(kScanSlot);
    scan = (scan == kNewDevice || scan == kSameDevice) ? kDeviceRemoved : kNoDevice;
    // The caller unregisters and releases the device that was loaded.
    return true;
  }
  tvc_ukey_shared_set_dev_sn("");
  Slot(kScanSlot) = kScanFailed;
  TAVISERVICE_ERROR("TAVIService::ScanDevice->GetLastDeviceInfo %d\n", r);
  return false;
}

bool TAVIService::LoadScannedDevice(const DeviceRecord& record, bool serviceRunning) {
  try {
    live_.lastRecord = record;
    if (!serviceRunning) {
      tvc_ukey_shared_increase_dev_no();
      tvc_ukey_shared_set_dev_type(record.DeviceType);
    }
    const std::string path(record.DevicePath, strnlen(record.DevicePath, sizeof record.DevicePath));
    if (live_.device && live_.device->GetPath() == path) {
      Slot(kScanSlot) = kSameDevice;
      return true;
    }
    if (live_.device) UnregisterDeviceCerts();
    auto device = std::make_shared<Device>();
    live_.device = device;
    device->SetType(record.DeviceType);
    device->SetPath(path.c_str());
    TvhApiScope scope(record.DeviceType);
    ReadSerialNumber(*device);
    Slot(kScanSlot) = kNewDevice;
    return true;  // the scope finalizes the device API here; a failure there raises
  } catch (const velora::exception& e) {
    xlog_printf(XLOG_ATTR_ESC_ERROR, "`0C", e.file.c_str(), e.line, "", "%s\n", e.message ? e.message : "");
    Slot(kScanSlot) = kScanFailed;
    // A key whose device API could not be opened is not kept as loaded, so that the next scan
    // reads it again instead of taking it for the same key.
    live_.device.reset();
    return false;
  }
}

void TAVIService::ReadSerialNumber(Device& device) {
  bool have = false;
  xbuffer serial(kSerialSize);
  if (device.GetType() != kTypeWithoutSerial && TVH_ReadUserDataFileCode(kSerialFile, serial) == 0)
    have = std::memcmp(serial.data(), kNoSerial, 5) != 0;
  if (!have) {
    // The published serial is left as it is.
    device.SetSerialNumber("");
    device.SetSerialText(kNoSerial);
    return;
  }
  const char* text = serial.c_str();  // up to the first NUL
  device.SetSerialNumber(text);
  device.SetSerialText(text);
  tvc_ukey_shared_set_dev_sn(text);
}

DevicePtr TAVIService::GetDevice() {
  if (mutex_.HeldHere()) return OwnDevice();
  return Get([](State& v) { return v.device; });
}

DevicePtr& TAVIService::OwnDevice() {
  // Only the lock's holder writes the view, so it may read it without the view's lock.
  if (live_.device && live_.device == view_.device) live_.device = live_.device->Clone();
  return live_.device;
}

void TAVIService::ReleaseDevice() {
  std::lock_guard<ServiceLock> g(mutex_);
  TVH_FinalizeEx();
  live_.device.reset();
}

bool TAVIService::IsDevicePresent() {
  return Get([](State& v) {
    int scan = v.states[kScanSlot];
    return scan == kSameDevice || scan == kNewDevice;
  });
}

int TAVIService::GetState(int slot) {
  return Get([slot](State& v) { return v.states[slot]; });
}

std::wstring TAVIService::GetCertId() {
  return Get([](State& v) { return v.certId; });
}

std::wstring TAVIService::GetInfoText() {
  return Get([](State& v) { return v.infoText; });
}

DeviceRecord TAVIService::GetLastRecord() {
  return Get([](State& v) { return v.lastRecord; });
}

bool TAVIService::TryPublish() noexcept {
  static_assert(std::is_nothrow_swappable_v<State>, "the view is swapped in whole");
  try {
    State next = live_;
    {
      std::lock_guard<std::mutex> g(viewMutex_);
      std::swap(view_, next);
    }
    return true;  // the view before goes here, outside the view's lock
  } catch (...) {
    try {
      TAVISERVICE_ERROR("TAVIService::TryPublish->the view stays as it was\n");
    } catch (...) {
    }
    return false;
  }
}

void TAVIService::SetContainerRetryDelay(uint32_t ms) {
  std::lock_guard<ServiceLock> g(mutex_);
  retryDelayMs_ = ms;
}
