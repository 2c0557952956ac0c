// System information. The Windows identity (version, build, edition, product type, processor
// architecture) is what the machine root records in its registry, by default Windows 10.0 build
// 19045, a 64-bit workstation ("Professional"):
//   HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion: CurrentMajorVersionNumber,
//     CurrentMinorVersionNumber (REG_DWORD), CurrentBuildNumber, CSDVersion, EditionID (REG_SZ)
//   HKLM\SYSTEM\CurrentControlSet\Control\ProductOptions: ProductType ("WinNT", "ServerNT", "LanmanNT")
//   HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment: PROCESSOR_ARCHITECTURE
//     ("AMD64", "x86", "IA64")
// The hardware identity (board serial and maker, disk serials, WLAN name) comes from
// HKLM\SOFTWARE\winport\Machine when recorded there, else from Linux (/sys).
#pragma once
#include "winport/types.h"
#include "winport/error.h"
#ifdef __cplusplus
#include <string>
#include <vector>
#endif

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 1
#define VER_NT_DOMAIN_CONTROLLER 2
#define VER_NT_SERVER 3
#define VER_SUITE_ENTERPRISE 0x0002
#define VER_SUITE_DATACENTER 0x0080
#define VER_SUITE_PERSONAL 0x0200
#define VER_SUITE_SINGLEUSERTS 0x0100
#define VER_SUITE_STORAGE_SERVER 0x2000
#define VER_SUITE_COMPUTE_SERVER 0x4000
#define VER_SUITE_WH_SERVER 0x8000
#define VER_SUITE_BLADE 0x0400

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

#define PRODUCT_UNDEFINED 0x00000000
#define PRODUCT_ULTIMATE 0x00000001
#define PRODUCT_HOME_BASIC 0x00000002
#define PRODUCT_HOME_PREMIUM 0x00000003
#define PRODUCT_ENTERPRISE 0x00000004
#define PRODUCT_BUSINESS 0x00000006
#define PRODUCT_STANDARD_SERVER 0x00000007
#define PRODUCT_DATACENTER_SERVER 0x00000008
#define PRODUCT_SMALLBUSINESS_SERVER 0x00000009
#define PRODUCT_ENTERPRISE_SERVER 0x0000000A
#define PRODUCT_STARTER 0x0000000B
#define PRODUCT_WEB_SERVER 0x00000011
#define PRODUCT_PROFESSIONAL 0x00000030

#define UNLEN 256
#define MAX_COMPUTERNAME_LENGTH 15

typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

typedef struct _OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
} OSVERSIONINFOA, *LPOSVERSIONINFOA;

typedef struct _OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;

typedef struct _SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

// The structure's size field selects the plain or the extended form.
WINPORT_EXTERN_C WINPORT_API BOOL GetVersionExW(LPOSVERSIONINFOW info);
WINPORT_EXTERN_C WINPORT_API BOOL GetVersionExA(LPOSVERSIONINFOA info);
WINPORT_EXTERN_C WINPORT_API BOOL GetProductInfo(DWORD major, DWORD minor, DWORD sp_major, DWORD sp_minor,
                                                 PDWORD type);
WINPORT_EXTERN_C WINPORT_API void GetNativeSystemInfo(LPSYSTEM_INFO info);
WINPORT_EXTERN_C WINPORT_API void GetSystemInfo(LPSYSTEM_INFO info);
// Every process is native: never WOW64, and the redirection switches change nothing.
WINPORT_EXTERN_C WINPORT_API BOOL IsWow64Process(HANDLE process, PBOOL wow64);
WINPORT_EXTERN_C WINPORT_API BOOL Wow64DisableWow64FsRedirection(PVOID* old_value);
WINPORT_EXTERN_C WINPORT_API BOOL Wow64RevertWow64FsRedirection(PVOID old_value);
// `size` is in characters and counts the terminator, in and out.
WINPORT_EXTERN_C WINPORT_API BOOL GetUserNameA(LPSTR buf, LPDWORD size);
WINPORT_EXTERN_C WINPORT_API BOOL GetUserNameW(LPWSTR buf, LPDWORD size);
// `size` in characters; out: the length without the terminator.
WINPORT_EXTERN_C WINPORT_API BOOL GetComputerNameA(LPSTR buf, LPDWORD size);
WINPORT_EXTERN_C WINPORT_API BOOL GetComputerNameW(LPWSTR buf, LPDWORD size);

#ifdef __cplusplus
namespace winport {
struct machine_identity {
  std::string board_serial;
  std::string board_maker;
  std::vector<std::string> disk_serials;
  std::string wlan_ssid;  // empty: no connected WLAN
};
WINPORT_API machine_identity get_machine_identity();
// The machine's network adapters with their hardware addresses and first IPv4 address.
struct adapter_info {
  std::string name;
  std::vector<uint8_t> address;  // empty for adapters without one
  std::string ipv4;              // "0.0.0.0" when none
  UINT type;                     // 6 Ethernet, 24 software loopback, 71 IEEE 802.11
};
WINPORT_API std::vector<adapter_info> get_adapters();
}  // namespace winport
#endif
