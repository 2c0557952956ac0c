// Prints the record that devprobe returns for the present key.
#include <cstdio>
#include <cstring>

#include "devprobe/devprobe.h"
#include "winport/timing.h"

// The record is zeroed first, so a failed query prints empty strings and zero fields.
int main() {
  DeviceRecord rec;
  std::memset(&rec, 0, sizeof rec);
  int r = GetLastDeviceInfo(&rec);
  // One byte longer than the 256 copied, so the path prints NUL-terminated even when DevicePath is
  // full.
  char path[257] = {0};
  std::memcpy(path, rec.DevicePath, 256);
  SYSTEMTIME t{};
  FileTimeToSystemTime(&rec.QueryTime, &t);
  std::printf("GetLastDeviceInfo: %d\n", r);
  std::printf("  DevicePath: %s\n  DeviceName: %s\n  DeviceType: %d\n  Vid: %04x  Pid: %04x\n  TaviCSP: %d\n", path,
              rec.DeviceName, rec.DeviceType, rec.Vid, rec.Pid, rec.TaviCSP);
  std::printf("  QueryTime: %04u-%02u-%02u %02u:%02u:%02u UTC\n", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  char cfg[256] = {0};
  if (r == 0 && GetConfigFile(&rec, cfg) == 0) std::printf("  ConfigFile: %s\n", cfg);
  int count = 0;
  // The result is ignored; count stays 0 when counting fails.
  GetAllDeviceInfo(nullptr, &count);
  std::printf("GetAllDeviceInfo count: %d\n", count);
  return r == 0 ? 0 : 1;
}
