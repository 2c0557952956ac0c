// File mappings backed by shared memory: zero-filled, alive until the last handle in any process
// closes. `Global\` names are machine-wide, other names belong to the caller's session.
#pragma once
#include "winport/handle.h"

#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define SEC_COMMIT 0x08000000
#define FILE_MAP_COPY 0x0001
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_ALL_ACCESS 0x000F001F

#ifndef ERROR_INVALID_ADDRESS
#define ERROR_INVALID_ADDRESS 487L
#endif

// `file` must be INVALID_HANDLE_VALUE (paging-file memory): no Part maps a real file; another
// handle fails with ERROR_INVALID_HANDLE. A name that exists keeps its size (last error 183).
WINPORT_EXTERN_C WINPORT_API HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect,
                                                       DWORD size_high, DWORD size_low, LPCSTR name);
WINPORT_EXTERN_C WINPORT_API HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect,
                                                       DWORD size_high, DWORD size_low, LPCWSTR name);
WINPORT_EXTERN_C WINPORT_API HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
WINPORT_EXTERN_C WINPORT_API HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name);
// Offsets are multiples of the page size; `bytes` 0 maps from the offset to the end. A view keeps
// the mapping alive after its handles are closed.
WINPORT_EXTERN_C WINPORT_API LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high,
                                                  DWORD offset_low, SIZE_T bytes);
WINPORT_EXTERN_C WINPORT_API BOOL UnmapViewOfFile(LPCVOID address);
