// tavi_ft_command_sm2: APDU exchange with FT tokens, as PC/SC readers named "FT USB TOKEN 3000GM..."
// or as HID devices of vendor 0x096E. Plain C exports.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FT_TRANSPORT_HID 1
#define FT_TRANSPORT_PCSC 2

// One token found by FT_EnumDevice (132 bytes).
typedef struct FtDeviceEntry {
  char name[128];     // reader name or HID interface path, NUL-terminated
  int32_t transport;  // FT_TRANSPORT_HID or FT_TRANSPORT_PCSC
} FtDeviceEntry;

// Lists readers, then HID tokens; `entries` must hold every token found. 0 when either list
// worked, else the sum of both parts' codes.
__attribute__((visibility("default"))) int FT_EnumDevice(int* count, FtDeviceEntry* entries);
// A token handle (a small id), or -1.
__attribute__((visibility("default"))) int FT_OpenDevice(const char* name);
// Sends the command (its MAC put in place first); the reply data without the status word go to
// `reply`, which must hold the reply (at most 4,094 bytes over HID, 16,382 over PC/SC);
// *reply_length's value on entry is not used. Result: SW1 SW2, 0xFFFF when the transmission
// failed, -1 for a handle not open.
__attribute__((visibility("default"))) int FT_IccCommand(int handle, int length, unsigned char* command,
                                                         unsigned short* reply_length, unsigned char* reply);
// SELECT of the master file: 0 on 90 00, else FT_IccCommand's result.
__attribute__((visibility("default"))) int FT_IccReset(int handle);
// 0 (also for a handle not open); 242 when the disconnect or the context release failed.
__attribute__((visibility("default"))) int FT_CloseDevice(int handle);
__attribute__((visibility("default"))) int FT_SetTranscode(const unsigned char key[8]);

#ifdef __cplusplus
}
#endif
