// The older form of the key-loading task, on the Qt task base: the same read of the key as
// TaskLoadDeviceInfoEx, and after a new key was loaded a cache file "cert.dat" in the user's
// LocalLow product folder: two 256-byte fields (the key's serial text and the certificate
// identifier, UTF-8, NUL-padded), the 544-byte record of the last probe and the data-file bytes.
// Nothing reads the file.
#pragma once
#include <string>

#include "Task/TaskBase.h"
#include "bean/Device.h"

class TaskLoadDeviceInfo : public TaskBase {
  Q_OBJECT

 public:
  explicit TaskLoadDeviceInfo(QObject* parent = nullptr);
  ~TaskLoadDeviceInfo() override;

  // The flag of the application object that ClearAppFlag clears (none: nothing to clear).
  void SetAppFlag(bool* flag) { appFlag_ = flag; }
  // Clears that flag.
  void ClearAppFlag();

  // The cache file's path; empty when the folder is not known.
  static std::wstring CacheFilePath();
  // Writes the cache of `device` (with the service's last probe record and certificate identifier).
  static bool WriteCertCache(const Device& device);

 protected:
  void run() override;

 private:
  bool* appFlag_ = nullptr;
};
