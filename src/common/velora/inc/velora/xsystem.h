// System information: network adapters, Windows identity, processor, process load, processes of a
// session, machine serial numbers, WLAN name and environment variables.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <winport/types.h>

struct xsys_os_info {
  std::string name;
  std::string edition;
  std::string service_pack;
  std::string bits;
  uint32_t install_date;
};

struct xsys_adapter_addr {
  uint8_t address[8];
  char ip[16];
};

int GetMacAddressW(uint32_t* size, wchar_t* buffer);
int GetMacAddressA(uint32_t* size, char* buffer);
bool xsys_get_ipv4_addresses(std::vector<xsys_adapter_addr>& out);
int xsys_is_64bit_os();
bool xsys_is_xp();
int xsys_is_wow64_process(HANDLE process);
int xsys_get_os_info(xsys_os_info& info);
int xsys_get_process_cpu_usage(HANDLE process, double* usage);
int xsys_get_cpu_id(void* buffer, uint32_t* size);
int xsys_find_session_pid_w(const wchar_t* exe, DWORD session, DWORD* pid);
// The machine's serial numbers and WLAN name. *size: in, the buffer's size in bytes; out, the
// bytes used or, with -14, the bytes needed. Every copy is bounded and terminated.
int xsys_get_board_serial(char* buffer, uint32_t* size);
int xsys_get_board_maker(char* buffer, uint32_t* size);
// Appends the disk serials, separated by '|', to the text already in the buffer.
int xsys_get_disk_serials(char* buffer, uint32_t* size);
int xsys_get_wlan_ssid(char* buffer, uint32_t* size);
// The disk-serial text of a "wmic DISKDRIVE get SerialNumber" answer, '|'-separated; -1 without
// the column title.
int xsys_parse_disk_serials(const std::string& answer, std::string& out);
int xsys_set_low_integrity(const char* name);
int xsys_set_low_integrity_w(const wchar_t* name);
char* xsys_get_env(const char* name, char* buffer);
wchar_t* xsys_get_env_w(const wchar_t* value, wchar_t* buffer);
int xsys_get_env_int(const char* name, int base, int32_t* value);
int xsys_get_env_int_w(const wchar_t* name, int base, int32_t* value);
std::string xsys_get_env_string(const char* name);
std::wstring xsys_get_env_wstring(const wchar_t* name);
