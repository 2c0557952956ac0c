/*
 * Raises a velora::exception when SetEvent fails, waits on the owned event without a timeout, and
 * closes handles by resetting them to the invalid value.
 */
#include "Task/xevent.h"

#include "velora/exception.h"
#include "winport/error.h"
#include "winport/sync.h"

void xhandle_close(HANDLE& handle) {
  if (handle == INVALID_HANDLE_VALUE) return;
  CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

void xevent::set() {
  if (!SetEvent(handle_)) {
    DWORD error = GetLastError();
    VELORA_THROW("xevent::set", velora::xcat_event, static_cast<int>(error), "xevent::set->SetEvent");
  }
}

DWORD xevent::wait() { return WaitForSingleObject(handle_, INFINITE); }
