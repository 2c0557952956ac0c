// Crash handling: the unhandled-exception filter over signal handlers, and dump files.
//
// SetUnhandledExceptionFilter installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT
// (std::terminate ends in abort) that run on an alternate signal stack. The handler does only
// async-signal-safe work: it records the signal and the crashed thread's registers, wakes the
// crash thread through a pipe and waits for its answer. The crash thread, started at installation,
// runs the filter (a normal thread, so the filter may write files and call the program's code)
// with the crashed thread's exception record and registers. Then the handler restores the default
// action and raises the signal again, so the process ends by that signal whatever the filter
// returned. A second crash while the filter runs (on the crash thread or the crashed thread)
// ends the process at once; other threads that crash meanwhile wait for that end.
//
// Dump files (MiniDumpWriteDump) are winport's own text format, kept to what tells where the
// program failed, with no memory contents:
//   WINPORT-DUMP 1
//   pid <n>
//   thread <crashed thread id>
//   exception <code> address <instruction address> [fault <data address>] signal <n> sicode <n>
//   registers: one line "<name> 0x<value>" each
//   backtrace: "frame <i> 0x<address> <module>+0x<offset>", from the frame-pointer chain, then
//              "scan <i> 0x<address> <module>+0x<offset>" for code addresses found on the stack
//   threads: one line "<id> <name>" each
//   modules: "<start>-<end> <file offset> <path>" for each mapped file
//   end
#pragma once
#include "winport/handle.h"

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_STACK_OVERFLOW 0xC00000FDu
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
// winport's code for abort() and std::terminate.
#define WINPORT_EXCEPTION_ABORT 0xE0000003u

#define EXCEPTION_MAXIMUM_PARAMETERS 15

typedef struct _EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  struct _EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];  // [0] 0 read / 1 write, [1] fault address
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

// The crashed thread's registers; `Names` gives each register's name.
#define WINPORT_CONTEXT_REGISTERS 32
typedef struct _CONTEXT {
  DWORD ContextFlags;
  DWORD RegisterCount;
  DWORD64 Pc;
  DWORD64 Sp;
  DWORD64 Fp;
  DWORD64 Registers[WINPORT_CONTEXT_REGISTERS];
  const char* Names[WINPORT_CONTEXT_REGISTERS];
} CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

typedef LONG(WINAPI* PTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* info);
typedef PTOP_LEVEL_EXCEPTION_FILTER LPTOP_LEVEL_EXCEPTION_FILTER;

// Returns the previous filter. After winport::lock_exception_filter it returns null and changes
// nothing.
WINPORT_EXTERN_C WINPORT_API LPTOP_LEVEL_EXCEPTION_FILTER
SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

typedef enum _MINIDUMP_TYPE { MiniDumpNormal = 0 } MINIDUMP_TYPE;

typedef struct _MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  PEXCEPTION_POINTERS ExceptionPointers;
  BOOL ClientPointers;
} MINIDUMP_EXCEPTION_INFORMATION, *PMINIDUMP_EXCEPTION_INFORMATION;

typedef struct _MINIDUMP_USER_STREAM_INFORMATION {
  ULONG UserStreamCount;
  void* UserStreamArray;
} MINIDUMP_USER_STREAM_INFORMATION, *PMINIDUMP_USER_STREAM_INFORMATION;

// Callback types.
#define ModuleCallback 0
#define ThreadCallback 1
#define ThreadExCallback 2
#define IncludeThreadCallback 3
#define IncludeModuleCallback 4
// Module write flags.
#define ModuleWriteModule 0x0001
#define ModuleWriteDataSeg 0x0002

typedef struct _MINIDUMP_MODULE_CALLBACK {
  PWCHAR FullPath;
  DWORD64 BaseOfImage;
  ULONG SizeOfImage;
} MINIDUMP_MODULE_CALLBACK;

typedef struct _MINIDUMP_THREAD_CALLBACK {
  ULONG ThreadId;
} MINIDUMP_THREAD_CALLBACK;

typedef struct _MINIDUMP_CALLBACK_INPUT {
  ULONG ProcessId;
  HANDLE ProcessHandle;
  ULONG CallbackType;
  union {
    MINIDUMP_MODULE_CALLBACK Module;
    MINIDUMP_THREAD_CALLBACK Thread;
  };
} MINIDUMP_CALLBACK_INPUT, *PMINIDUMP_CALLBACK_INPUT;

typedef struct _MINIDUMP_CALLBACK_OUTPUT {
  union {
    ULONG ModuleWriteFlags;
    ULONG ThreadWriteFlags;
  };
} MINIDUMP_CALLBACK_OUTPUT, *PMINIDUMP_CALLBACK_OUTPUT;

typedef BOOL(CALLBACK* MINIDUMP_CALLBACK_ROUTINE)(PVOID param, const PMINIDUMP_CALLBACK_INPUT input,
                                                  PMINIDUMP_CALLBACK_OUTPUT output);
typedef struct _MINIDUMP_CALLBACK_INFORMATION {
  MINIDUMP_CALLBACK_ROUTINE CallbackRoutine;
  PVOID CallbackParam;
} MINIDUMP_CALLBACK_INFORMATION, *PMINIDUMP_CALLBACK_INFORMATION;

// Writes a dump of the current process (`process` GetCurrentProcess(), `pid` this process) to a
// file handle from CreateFile. With exception information from the filter, the registers and
// stack are the crashed thread's; without it, the calling thread's. A module callback may clear
// ModuleWriteModule to leave a module out of the list. Other processes: FALSE,
// ERROR_NOT_SUPPORTED.
WINPORT_EXTERN_C WINPORT_API BOOL MiniDumpWriteDump(HANDLE process, DWORD pid, HANDLE file, MINIDUMP_TYPE type,
                                                    PMINIDUMP_EXCEPTION_INFORMATION exception,
                                                    PMINIDUMP_USER_STREAM_INFORMATION user_streams,
                                                    PMINIDUMP_CALLBACK_INFORMATION callback);

#ifdef __cplusplus
namespace winport {
// Keeps the installed filter: later SetUnhandledExceptionFilter calls return null and change
// nothing. Returns 0.
WINPORT_API int lock_exception_filter();
// Gives the calling thread an alternate signal stack, so that a stack overflow on it reaches the
// filter too. The thread that installs the filter gets one; other threads may call this.
WINPORT_API bool prepare_crash_stack();
// While the filter runs: the GetCurrentThreadId value of the thread that crashed; 0 otherwise.
WINPORT_API DWORD crashed_thread_id();
}  // namespace winport
#endif
