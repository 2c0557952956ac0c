// Crash handler: writes a dump of the process when a crash reaches the top of a thread, then
// calls the program's callback, and keeps other code from replacing it.
#pragma once
#include "winport/crash.h"

typedef void (*xcrash_callback)(void* user);

// Keeps the path (or none), callback and user value, installs xcrash_exception_filter and locks
// it. 0, -1 when the lock fails, or -14 when the path has 260 or more characters (no dump path is
// kept then; the filter and callback are installed all the same).
int xcrash_set_dump_filter(const wchar_t* dump_path, xcrash_callback callback, void* user);
// Writes the dump when a path is kept, calls the callback; EXCEPTION_EXECUTE_HANDLER.
LONG xcrash_exception_filter(EXCEPTION_POINTERS* info);
// Later SetUnhandledExceptionFilter calls do nothing. 0.
int xcrash_lock_filter();
// The same lock; non-zero on success.
int xcrash_lock_filter_ret();
// Dump callback: lists modules and threads; the data sections of ntdll only.
BOOL xcrash_minidump_callback(void* user, const PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output);
