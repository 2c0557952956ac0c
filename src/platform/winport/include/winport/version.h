// File versions. The suite's programs and libraries carry their version block in ELF notes of owner
// "TAVI" linked in at build time: type 2 holds the module's own strings (FileVersion, ProductVersion,
// FileDescription, CompanyName, LegalCopyright, ProductName, InternalName, OriginalFilename), type 1
// the suite's four numbers a.b.c.d, used where the strings give no FileVersion. A file without
// either has no version block (ERROR_RESOURCE_TYPE_NOT_FOUND), as a Windows file without a version
// resource.
#pragma once
#include "winport/error.h"
#include "winport/types.h"

#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#endif
#ifndef ERROR_RESOURCE_TYPE_NOT_FOUND
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#endif

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_UNKNOWN 0x00000000u
#define VFT_APP 0x00000001u
#define VFT_DLL 0x00000002u

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

// The size of the file's version block, 0 when it has none or cannot be read. `handle` is set to 0.
WINPORT_EXTERN_C WINPORT_API DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle);
// Fills `data` (at least the size above) with the version block.
WINPORT_EXTERN_C WINPORT_API BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD size, LPVOID data);
// "\\" answers the VS_FIXEDFILEINFO inside the block; "\\VarFileInfo\\Translation" the one language and
// code page (0x0804, 0x04B0); "\\StringFileInfo\\080404b0\\<name>" a string (size in characters, the
// NUL included). Names and the table's hex digits are matched without regard to case.
WINPORT_EXTERN_C WINPORT_API BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* value, PUINT size);
