// CreateFile and the file calls on handles: regular files and device interfaces (\\?\hid#...).
#pragma once
#include "winport/handle.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_FLAG_OVERLAPPED 0x40000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

WINPORT_EXTERN_C WINPORT_API HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                                DWORD disposition, DWORD flags, HANDLE template_file);
WINPORT_EXTERN_C WINPORT_API HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                                DWORD disposition, DWORD flags, HANDLE template_file);
// Overlapped I/O is not offered: an OVERLAPPED argument is accepted and the call completes at once.
WINPORT_EXTERN_C WINPORT_API BOOL ReadFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD done, LPOVERLAPPED ov);
WINPORT_EXTERN_C WINPORT_API BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD done, LPOVERLAPPED ov);
WINPORT_EXTERN_C WINPORT_API DWORD GetFileSize(HANDLE h, LPDWORD high);
WINPORT_EXTERN_C WINPORT_API BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size);
WINPORT_EXTERN_C WINPORT_API DWORD SetFilePointer(HANDLE h, LONG distance, PLONG high, DWORD method);
WINPORT_EXTERN_C WINPORT_API BOOL SetEndOfFile(HANDLE h);
WINPORT_EXTERN_C WINPORT_API BOOL FlushFileBuffers(HANDLE h);

#ifdef __cplusplus
namespace winport {
// Base of every object that ReadFile/WriteFile act on.
class WINPORT_API file_object : public kobject {
 public:
  virtual BOOL read(void* buf, DWORD size, DWORD* done) = 0;
  virtual BOOL write(const void* buf, DWORD size, DWORD* done) = 0;
  // Regular files only; other objects fail with ERROR_INVALID_FUNCTION.
  virtual BOOL size(ULONGLONG* out);
  virtual BOOL seek(LONGLONG distance, DWORD method, ULONGLONG* pos);
  virtual BOOL truncate();
  virtual BOOL flush();
};
}  // namespace winport
#endif
