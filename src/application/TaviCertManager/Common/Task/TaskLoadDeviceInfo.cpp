/*
 * On the Qt task thread, runs the shared read of the key. When it returns a new device and no stop
 * was asked, it writes the cache file. The file is built in memory as fixed-size text fields,
 * followed by the raw probe record and the data-file bytes, and is then written in one call.
 */
#include "Task/TaskLoadDeviceInfo.h"

#include <cstring>
#include <vector>

#include "Task/TaskLoadDeviceInfoEx.h"
#include "TAVIService.h"
#include "velora/tvproduct.h"
#include "winport/text.h"
#include "velora/xfile.h"
#include "velora/xlog.h"
#include "velora/xshell.h"

namespace {
constexpr size_t kField = 256;

// Appends 256 zero bytes and copies at most 255, so every field ends in at least one NUL. A
// 300-byte text, for example, keeps its first 255 bytes.
void put_field(std::vector<uint8_t>& out, const std::string& text) {
  size_t at = out.size();
  out.resize(at + kField, 0);
  std::memcpy(out.data() + at, text.data(), std::min(text.size(), kField - 1));
}
}  // namespace

TaskLoadDeviceInfo::TaskLoadDeviceInfo(QObject* parent) : TaskBase(parent) {}

TaskLoadDeviceInfo::~TaskLoadDeviceInfo() { StopAndWait(); }

void TaskLoadDeviceInfo::ClearAppFlag() {
  if (appFlag_) *appFlag_ = false;
}

std::wstring TaskLoadDeviceInfo::CacheFilePath() { return tavi_cat_path_w(L"cert.dat", 16); }

bool TaskLoadDeviceInfo::WriteCertCache(const Device& device) {
  const std::wstring path = CacheFilePath();
  if (path.empty()) return false;
  TAVIService* service = TAVIService::GetInstance();
  std::vector<uint8_t> out;
  put_field(out, device.GetSerialText());
  put_field(out, winport::wide_to_utf8(service->GetCertId()));
  const DeviceRecord record = service->GetLastRecord();
  // The record is copied byte for byte, so the file holds its in-memory layout.
  const auto* r = reinterpret_cast<const uint8_t*>(&record);
  out.insert(out.end(), r, r + sizeof record);
  const xbuffer& data = device.GetDataFile();
  out.insert(out.end(), data.data(), data.data() + data.length());
  // The folder is the part of the path before the last '/'. It is created before the write, so the
  // write does not fail on a missing folder.
  std::wstring folder = path.substr(0, path.find_last_of(L'/'));
  xshell_create_dirs_w(folder.c_str());
  // A nonzero result from the write is a failure; it is logged and false is returned.
  if (xfile_write_bin_w(path.c_str(), out.data(), uint32_t(out.size()), L"wb") != 0) {
    XLOG_ERROR("TaskLoadDeviceInfo->cannot write %s\n", winport::wide_to_utf8(path).c_str());
    return false;
  }
  return true;
}

void TaskLoadDeviceInfo::run() {
  DevicePtr loaded = LoadDeviceInfoOnce([this] { return StopRequested(); });
  // Stop is checked again after the load, so a terminated run leaves no cache file behind.
  if (loaded && !StopRequested()) WriteCertCache(*loaded);
}
