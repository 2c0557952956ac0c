// The process handle table: CloseHandle, waits and handle duplication.
#pragma once
#include "winport/types.h"
#include "winport/error.h"

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
#define MAXIMUM_WAIT_OBJECTS 64

WINPORT_EXTERN_C WINPORT_API BOOL CloseHandle(HANDLE h);
WINPORT_EXTERN_C WINPORT_API DWORD WaitForSingleObject(HANDLE h, DWORD ms);
WINPORT_EXTERN_C WINPORT_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                                          DWORD ms);
WINPORT_EXTERN_C WINPORT_API BOOL DuplicateHandle(HANDLE src_process, HANDLE src, HANDLE dst_process,
                                                  LPHANDLE dst, DWORD access, BOOL inherit, DWORD options);
WINPORT_EXTERN_C WINPORT_API HANDLE GetCurrentProcess(void);
WINPORT_EXTERN_C WINPORT_API HANDLE GetCurrentThread(void);
WINPORT_EXTERN_C WINPORT_API DWORD GetCurrentProcessId(void);
WINPORT_EXTERN_C WINPORT_API DWORD GetCurrentThreadId(void);

#ifdef __cplusplus
#include <memory>
namespace winport {

// Base of every object a winport handle refers to.
class WINPORT_API kobject {
 public:
  virtual ~kobject() = default;
  // Waits until the object is signalled. Returns WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or
  // WAIT_FAILED (with the last error set). Objects that cannot be waited on keep this default.
  virtual DWORD wait(DWORD ms);
  // True when the object is signalled now (used by multi-object waits); consumes like a wait of 0.
  virtual DWORD try_wait() { return wait(0); }
};

// Stores the object and returns its new handle (never null or INVALID_HANDLE_VALUE).
WINPORT_API HANDLE handle_insert(std::shared_ptr<kobject> obj);
// The object behind a handle, or null (last error ERROR_INVALID_HANDLE).
WINPORT_API std::shared_ptr<kobject> handle_get(HANDLE h);
template <class T>
std::shared_ptr<T> handle_get_as(HANDLE h) {
  auto o = std::dynamic_pointer_cast<T>(handle_get(h));
  if (!o) SetLastError(ERROR_INVALID_HANDLE);
  return o;
}
// Removes the handle; the object dies with its last reference.
WINPORT_API bool handle_remove(HANDLE h);

}  // namespace winport
#endif
