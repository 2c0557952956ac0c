#include "velora/xmutex.h"

#include "velora/exception.h"
#include "winport/error.h"
#include "winport/sync.h"

namespace velora {

xmutex::xmutex() : handle(INVALID_HANDLE_VALUE), existed(false) {}

void xmutex::create(const char* name) {
  HANDLE h = CreateMutexA(nullptr, TRUE, name);
  if (!h) {
    DWORD err = GetLastError();
    VELORA_THROW("xmutex::create", xcat_windows, static_cast<int>(err), "CreateMutexA [%s]", name ? name : "");
  }
  handle = h;
  existed = GetLastError() == ERROR_ALREADY_EXISTS;
}

BOOL xmutex::close() {
  ReleaseMutex(handle);
  BOOL r = CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
  return r;
}

}  // namespace velora
