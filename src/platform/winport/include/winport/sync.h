// Named and unnamed mutexes, events and semaphores. `Global\` names are machine-wide, other names
// belong to the caller's session. Kernel object names compare case-sensitively.
#pragma once
#include "winport/handle.h"

// SYNCHRONIZE is the one bit that all three *_ALL_ACCESS masks below share.
#define SYNCHRONIZE 0x00100000L
// Each ALL_ACCESS mask holds SYNCHRONIZE and its object's MODIFY_STATE bit; for mutexes,
// 0x001F0001 = 0x00100000 | 0x000F0000 | 0x0001.
#define MUTEX_ALL_ACCESS 0x001F0001
#define MUTEX_MODIFY_STATE 0x0001
#define EVENT_ALL_ACCESS 0x001F0003
#define EVENT_MODIFY_STATE 0x0002
// SEMAPHORE_ALL_ACCESS equals EVENT_ALL_ACCESS, and SEMAPHORE_MODIFY_STATE equals
// EVENT_MODIFY_STATE, so an access value alone cannot tell which kind of object it was built for.
#define SEMAPHORE_ALL_ACCESS 0x001F0003
#define SEMAPHORE_MODIFY_STATE 0x0002

// A null name makes an unnamed mutex that only its handles reach; initial_owner TRUE makes the
// calling thread hold it from the start, and ReleaseMutex gives it up.
WINPORT_EXTERN_C WINPORT_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCSTR name);
WINPORT_EXTERN_C WINPORT_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCWSTR name);
// The Open calls reach only an object that already exists under that name; `inherit` has no effect
// on child processes, as the security note below says of inheritance.
WINPORT_EXTERN_C WINPORT_API HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
WINPORT_EXTERN_C WINPORT_API HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
WINPORT_EXTERN_C WINPORT_API BOOL ReleaseMutex(HANDLE h);

// With manual_reset TRUE a signalled event stays signalled until ResetEvent; initial_state sets
// whether it starts signalled.
WINPORT_EXTERN_C WINPORT_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state,
                                                 LPCSTR name);
WINPORT_EXTERN_C WINPORT_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state,
                                                 LPCWSTR name);
WINPORT_EXTERN_C WINPORT_API HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
WINPORT_EXTERN_C WINPORT_API HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
WINPORT_EXTERN_C WINPORT_API BOOL SetEvent(HANDLE h);
WINPORT_EXTERN_C WINPORT_API BOOL ResetEvent(HANDLE h);

// `initial` belongs within 0..maximum; ReleaseSemaphore raises the count by `count` and reports
// the earlier count through `previous`.
WINPORT_EXTERN_C WINPORT_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum,
                                                     LPCSTR name);
WINPORT_EXTERN_C WINPORT_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum,
                                                     LPCWSTR name);
WINPORT_EXTERN_C WINPORT_API HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name);
WINPORT_EXTERN_C WINPORT_API HANDLE OpenSemaphoreW(DWORD access, BOOL inherit, LPCWSTR name);
WINPORT_EXTERN_C WINPORT_API BOOL ReleaseSemaphore(HANDLE h, LONG count, LPLONG previous);

// Security descriptors: only "NULL DACL" (shared by every user) is recorded. A `Global\` object
// created with a NULL DACL can be opened by every user; every other named object is owner-only.
// Handle inheritance (bInheritHandle) is not carried to child processes.
#define SECURITY_DESCRIPTOR_REVISION 1
WINPORT_EXTERN_C WINPORT_API BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
WINPORT_EXTERN_C WINPORT_API BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, void* dacl,
                                                            BOOL defaulted);

// In-process locks. Critical sections are recursive for the owning thread.
typedef struct _CRITICAL_SECTION {
  // The structure holds this one pointer and nothing else, so copying a CRITICAL_SECTION copies
  // the pointer and does not make a second lock.
  void* impl;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;
// Initialize before the first Enter, and Delete only once no thread holds or waits for the
// section; being recursive, each Enter, and each TryEnter that returned TRUE, needs its own Leave
// before another thread can enter.
WINPORT_EXTERN_C WINPORT_API void InitializeCriticalSection(LPCRITICAL_SECTION cs);
WINPORT_EXTERN_C WINPORT_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin);
WINPORT_EXTERN_C WINPORT_API void DeleteCriticalSection(LPCRITICAL_SECTION cs);
WINPORT_EXTERN_C WINPORT_API void EnterCriticalSection(LPCRITICAL_SECTION cs);
WINPORT_EXTERN_C WINPORT_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
WINPORT_EXTERN_C WINPORT_API void LeaveCriticalSection(LPCRITICAL_SECTION cs);
WINPORT_EXTERN_C WINPORT_API LONG InterlockedIncrement(LONG volatile* v);
WINPORT_EXTERN_C WINPORT_API LONG InterlockedDecrement(LONG volatile* v);
WINPORT_EXTERN_C WINPORT_API LONG InterlockedExchange(LONG volatile* v, LONG value);
// The swap happens only when *v equals comparand, and the call returns what *v held before: with v
// = 5, (v, 9, 5) returns 5 and leaves 9, while (v, 9, 4) returns 5 and leaves 5.
WINPORT_EXTERN_C WINPORT_API LONG InterlockedCompareExchange(LONG volatile* v, LONG exchange, LONG comparand);
WINPORT_EXTERN_C WINPORT_API LONG InterlockedExchangeAdd(LONG volatile* v, LONG value);
WINPORT_EXTERN_C WINPORT_API PVOID InterlockedExchangePointer(PVOID volatile* v, PVOID value);
WINPORT_EXTERN_C WINPORT_API PVOID InterlockedCompareExchangePointer(PVOID volatile* v, PVOID exchange,
                                                                    PVOID comparand);
