// devprobe: which supported USB key is attached, from the registry device table and the present
// USB devices, with a HID probe for keys of device type 16.
#pragma once
#include <stdint.h>

#include "winport/types.h"

#pragma pack(push, 4)
typedef struct _DeviceRecord {
  char DevicePath[256];
  char DeviceName[256];
  int32_t DeviceType;
  FILETIME QueryTime;
  uint16_t Vid;
  uint16_t Pid;
  int32_t Reserved;
  FILETIME SeenTime;
  int32_t TaviCSP;
} DeviceRecord;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(DeviceRecord) == 544, "DeviceRecord is 544 bytes");
extern "C" {
#endif
#define DEVPROBE_API __attribute__((visibility("default")))
// -1 (no supported key) sets the last error: ERROR_TIMEOUT when a type-16 key could not be probed
// because the device mutex stayed taken (its type is unknown yet), else ERROR_NOT_FOUND.
DEVPROBE_API int GetLastDeviceInfo(DeviceRecord* record);
DEVPROBE_API int GetAllDeviceInfo(DeviceRecord* records, int* count);
DEVPROBE_API int GetLastDevice(char* name);
DEVPROBE_API int GetLastDeviceEx(void);
DEVPROBE_API int GetConfigFile(DeviceRecord* record, char* file);
#ifdef __cplusplus
}
#endif
