// Shared between the crash handler and the dump writer.
#pragma once
#include <ucontext.h>

#include "winport/crash.h"

namespace winport_crash {
void fill_context(CONTEXT* c, const ucontext_t* uc);
// True for the exception pointers that the crash thread hands to the filter.
bool is_filter_record(const EXCEPTION_POINTERS* p);
DWORD crashed_tid();
}  // namespace winport_crash
