// File versions. The suite's programs and libraries carry their version a.b.c.d in an ELF note
// (owner "TAVI", type 1, four 32-bit numbers) linked in at build time; it is answered as the root
// VS_FIXEDFILEINFO of the file's version block. A file without the note has no version block
// (ERROR_RESOURCE_TYPE_NOT_FOUND), as a Windows file without a version resource.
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
// "\\" answers the VS_FIXEDFILEINFO inside the block; the block has no other values.
WINPORT_EXTERN_C WINPORT_API BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* value, PUINT size);
