// The inserted key: its identity, its certificates in the order read, two document slots of the
// application and its user data file 57. Shared as DevicePtr (Qt meta-type "DevicePtr").
#pragma once
#include <QMetaType>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bean/Cert.h"
#include "velora/xbuffer.h"

struct DeviceDocument {
  int code = -1;
  int value = -1;
  xbuffer data{8192};
};

class Device {
 public:
  Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // A copy whose certificates are copies too; the application's flag stays shared with this
  // device (it belongs to the application, whichever copy it reads).
  std::shared_ptr<Device> Clone() const;
  // The first certificate of that type; empty when there is none.
  CertPtr GetCert(int type) const;
  void AddCert(const CertPtr& cert);
  // The flat certificate list: total length, count, then per certificate with DER bytes its
  // length, the bytes and its type (little-endian). A new[] block owned by the caller; nothing is
  // written for a device without certificates. A certificate that does not fit ends the list.
  void SerializeCerts(uint8_t** block, int* length) const;
  void ClearCerts();
  // True when every certificate is registered (also for none).
  bool AllCertsRegistered() const;
  // Rebuilds the list from the count-first form (count, then the entries); a length that runs
  // past the block ends it. Each certificate gets its context and validity, which may raise.
  void LoadCerts(const uint8_t* block, uint32_t length);

  int GetType() const { return type_; }
  void SetType(int type) { type_ = type; }
  const std::string& GetPath() const { return path_; }
  void SetPath(const char* path) { path_ = path ? path : ""; }
  const std::string& GetSerialNumber() const { return serialNumber_; }
  void SetSerialNumber(const char* sn) { serialNumber_ = sn ? sn : ""; }
  const std::string& GetSerialText() const { return serialText_; }
  void SetSerialText(const char* text) { serialText_ = text ? text : ""; }
  const std::vector<CertPtr>& GetCerts() const { return certs_; }
  DeviceDocument& GetDocument1() { return document1_; }
  DeviceDocument& GetDocument2() { return document2_; }
  int GetLoaded() const { return loaded_; }
  void SetLoaded(int loaded) { loaded_ = loaded; }
  bool GetAppFlag() const { return appFlag_->load(); }
  void SetAppFlag(bool flag) { appFlag_->store(flag); }
  xbuffer& GetDataFile() { return dataFile_; }
  const xbuffer& GetDataFile() const { return dataFile_; }

 private:
  int type_ = -1;
  std::string path_, serialNumber_, serialText_;
  std::vector<CertPtr> certs_;
  DeviceDocument document1_, document2_;
  int loaded_ = 0;
  std::shared_ptr<std::atomic<bool>> appFlag_ = std::make_shared<std::atomic<bool>>(false);
  xbuffer dataFile_{25600};
};

using DevicePtr = std::shared_ptr<Device>;
Q_DECLARE_METATYPE(DevicePtr)

// Text types that queued signals carry.
using ccstr_t = const char*;
using string_t = std::string;

// Registers the types that queued signals and item data carry with Qt's meta-type system:
// "uint32_t", "ccstr_t", "DevicePtr", "string", "string_t" and "CertPtr".
void RegisterRecordMetaTypes();
