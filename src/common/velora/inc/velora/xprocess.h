// Process helpers: find, test, start and end processes by executable name or path; the present devices.
#pragma once
#include <winport/types.h>

namespace xprocess {
// 0 when a process matches (mode 1: the executable name contains `name`, else equals it; both
// case-sensitive), -1 otherwise. The first snapshot entry (the idle process) is not compared.
int exist(const char* name, int mode);
int exist(const wchar_t* name, int mode);
// Ends matching processes with exit code 0 (mode 1: name contains the text, ignoring case, every
// match; other modes: name equals the text ignoring case, mode 0 the first match only). Always 0.
int kill_by_name(const char* name, int mode);
int kill_by_name(const wchar_t* name, int mode);
// Every process whose executable name contains `fragment`, ignoring case.
bool kill(const wchar_t* fragment);
// Mode 1 with `all`, else the first exact match ignoring case.
bool kill(const char* name, bool all);
// 0 when the process was ended, -1 otherwise.
int kill_pid(DWORD pid);
// Starts the program (at most 511 characters); wait 1 waits for its end. 0, -10, or the Windows
// error code of the failed start.
int create(const wchar_t* path, int wait);
bool start(const wchar_t* path);
// A path (it holds '\' or '/') matches a main-module path ignoring case; a fragment matches a
// main-module path that contains it, case-sensitive.
bool is_running(const wchar_t* text);
}  // namespace xprocess

bool is_renewer_running();

// One present device as the device lists hand it to their callback (valid during the call only);
// a text that cannot be read is empty.
struct xdev_info {
  wchar_t class_description[MAX_PATH];
  wchar_t instance_id[MAX_PATH];
  wchar_t device_description[MAX_PATH];  // SPDRP_DEVICEDESC
  wchar_t friendly_name[MAX_PATH];       // SPDRP_FRIENDLYNAME
  wchar_t driver[MAX_PATH];              // SPDRP_DRIVER
};
struct xdev_info_a {
  char class_description[MAX_PATH];
  char instance_id[MAX_PATH];
  char device_description[MAX_PATH];
  char friendly_name[MAX_PATH];
  char driver[MAX_PATH];
};
typedef void (*xdev_callback_w)(void* user, const xdev_info* info);
typedef void (*xdev_callback)(void* user, const xdev_info_a* info);
// Lists the present USB devices (all != 0: a list of no class, which cannot be made) and calls the
// callback for each; 0, or -1 when the device list cannot be made.
int xdev_enum_present_w(int all, void* user, xdev_callback_w callback);
int xdev_enum_present(int all, void* user, xdev_callback callback);
