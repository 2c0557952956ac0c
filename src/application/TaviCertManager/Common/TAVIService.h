// The certificate manager's device and certificate service: the key currently loaded, the status
// slots that tell how the last key operations ended, and the key's certificate identifier and info
// text. One process-wide instance; every operation holds the service's one lock. The getters hand
// out copies and never wait for it: the thread holding the lock sees its own state, any other
// thread the state as the last holder left it. A key read held up in the device, or a worker that
// crashed holding the lock, so never stops the user interface. A device handed to a reader is
// never changed afterwards: a holder of the lock changes a copy of it, which the next release of
// the lock shows.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bean/Cert.h"
#include "bean/Device.h"
#include "devprobe/devprobe.h"

class TAVIService {
 public:
  // A recursive lock that knows its holder and publishes the view when its last hold ends.
  class ServiceLock {
   public:
    explicit ServiceLock(TAVIService& service) : service_(service) {}
    void lock() {
      m_.lock();
      if (depth_++ == 0) owner_.store(std::this_thread::get_id());
    }
    // Never throws: a view that cannot be published leaves readers the one before.
    void unlock() noexcept {
      if (depth_ == 1) {
        service_.TryPublish();
        owner_.store(std::thread::id());
      }
      --depth_;
      m_.unlock();
    }
    bool HeldHere() const { return owner_.load() == std::this_thread::get_id(); }

   private:
    TAVIService& service_;
    std::recursive_mutex m_;
    int depth_ = 0;
    std::atomic<std::thread::id> owner_{};
  };

  // Status slots and the values ScanDevice gives slot 1.
  enum Slot : int { kScanSlot = 1, kReadSlot = 2, kTextSlot = 3, kRegisterSlot = 4, kUnregisterSlot = 5 };
  enum ScanState : int {
    kScanFailed = 1,
    kSameDevice = 10,
    kNoDevice = 11,
    kNewDevice = 12,
    kDeviceRemoved = 13,
  };

  // The singleton, created on first use; never freed.
  static TAVIService* GetInstance();

  // Probes the key with devprobe, publishes it in the shared key block and loads a new key as the
  // current device (reading its serial number). True when the probe answered (a key or none);
  // false when it failed or the device API could not be opened (then no device stays loaded).
  bool ScanDevice();
  // The current device; empty when no key is loaded. To the thread holding the lock the device it
  // may change; to any other the published one, which nobody changes.
  DevicePtr GetDevice();
  // Finalizes the device API, then drops the current device. A failing finalize raises
  // velora::exception (category 26, "TAVI_Finalize") and keeps the device.
  void ReleaseDevice();
  // Slot 1 is 10 or 12.
  bool IsDevicePresent();
  // A slot's value; 0 for a slot never written (which creates it).
  int GetState(int slot);
  std::wstring GetCertId();
  std::wstring GetInfoText();
  // The record of the last successful probe; DeviceType -99 after a probe found no key.
  DeviceRecord GetLastRecord();

  // Reads the key's certificates from its labels into the current device, typed by the length of
  // their public-key text. Needs the device API open for the device's type. Sets slot 2; true when
  // at least one certificate was read or no read failed; false when no device is loaded.
  bool ReadDeviceCerts();
  // Fills the certificates' texts in the order 10, 9, 2, 1, 4, 3, 6, 5 and the service's certId and
  // infoText; sets slot 3. Needs the device API open.
  void BuildCertTexts();
  // Registers the current device's certificates in the current user's "MY" store bound to the
  // suite's provider, under their friendly names; sets slot 4.
  void RegisterDeviceCerts();
  // Removes them (types 2, 1, 4, 3, 6, 5); sets slot 5.
  void UnregisterDeviceCerts();

  // Validity period "YYYY年MM月DD日 到 YYYY年MM月DD日" in local time (empty without a context).
  static std::wstring GetCertPeriodText(const CertPtr& cert);
  // The short status line for the certificate's validity; empty for an unknown one.
  static std::wstring GetCertStatusText(const CertPtr& cert);
  // Appends the notice (holder, validity dates, the line for its validity) to `text`.
  static void GetCertNoticeText(const CertPtr& cert, std::wstring& text);

  // Asks the information system for the application information and the skin path with the
  // current device's type-2 certificate: -1 (nothing sent, outputs untouched) without a device or
  // such a certificate; otherwise 0, with both outputs set only when the answer's "error_no" is
  // exactly "0" (a failed call counts as an answer without it).
  int QueryInfoSystem(std::string& appInfo, std::string& skinPath);

  // The service's lock. Each operation takes it; a caller that chains operations over one use of
  // the key (the key-loading task's run) holds it across them, so that two runs do not share the
  // process-wide device-API session.
  std::unique_lock<ServiceLock> Lock() { return std::unique_lock<ServiceLock>(mutex_); }

  // The wait before the second open of the signing container when registering (1,000 ms).
  void SetContainerRetryDelay(uint32_t ms);

 private:
  TAVIService();
  TAVIService(const TAVIService&) = delete;
  TAVIService& operator=(const TAVIService&) = delete;

  // The state the getters show: live to the thread holding the lock, as last published to others.
  struct State {
    DevicePtr device;
    std::map<int, int> states;
    std::wstring certId;
    std::wstring infoText;
    DeviceRecord lastRecord{};
  };
  // Runs `read` on the live state when this thread holds the lock, otherwise on the view.
  template <class Read>
  auto Get(Read read) {
    if (mutex_.HeldHere()) return read(live_);
    std::lock_guard<std::mutex> g(viewMutex_);
    return read(view_);
  }
  // Called as the last hold of the lock ends: the view becomes a copy of the live state (the
  // device itself is shared until a holder changes it); false when that could not be made.
  bool TryPublish() noexcept;
  // The live device for a change: a copy of it first while readers may have it.
  DevicePtr& OwnDevice();
  // Slot access for the operations (the lock is held).
  int& Slot(int slot) { return live_.states[slot]; }
  // Step 3 of the scan: a key is present.
  bool LoadScannedDevice(const DeviceRecord& record, bool serviceRunning);
  void ReadSerialNumber(Device& device);
  // One read step of ReadDeviceCerts: a certificate of `type` from label `label`, typed by its
  // public key when `byPublicKey`; true when it was read, false when the step failed.
  bool ReadCert(int type, int label, bool byPublicKey, bool* trySm2Labels);
  void BuildTextsOf(const CertPtr& cert);
  void ProbeSigningContainer();

  State live_;  // under the lock
  std::mutex viewMutex_;
  State view_;  // written by the lock's holder under viewMutex_, read by others under it
  uint32_t retryDelayMs_ = 1000;

  ServiceLock mutex_{*this};
};
