// Threads: CreateThread / _beginthreadex, suspended start, exit codes. A thread handle is signalled
// when the thread's function has returned. There is no TerminateThread: threads stop cooperatively.
#pragma once
#include "winport/handle.h"

#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID param);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// Returns the thread's handle (null on failure); `thread_id` receives its GetCurrentThreadId value.
WINPORT_EXTERN_C WINPORT_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack_size,
                                                 LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                                                 LPDWORD thread_id);
// The CRT form: the same thread object; 0 on failure.
WINPORT_EXTERN_C WINPORT_API uintptr_t _beginthreadex(void* security, unsigned stack_size,
                                                      unsigned(__stdcall* start)(void*), void* arg,
                                                      unsigned flags, unsigned* thread_id);
// Returns the previous suspend count, (DWORD)-1 on failure. Only a thread created suspended can be
// suspended.
WINPORT_EXTERN_C WINPORT_API DWORD ResumeThread(HANDLE thread);
// STILL_ACTIVE while the thread runs, then the value its function returned.
WINPORT_EXTERN_C WINPORT_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
// Priorities are recorded and reported, not applied.
WINPORT_EXTERN_C WINPORT_API BOOL SetThreadPriority(HANDLE thread, int priority);
WINPORT_EXTERN_C WINPORT_API int GetThreadPriority(HANDLE thread);
WINPORT_EXTERN_C WINPORT_API DWORD GetThreadId(HANDLE thread);
