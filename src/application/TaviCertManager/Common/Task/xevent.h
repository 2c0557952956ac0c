// A Win32 event handle owned by one object, and the close helper the application also uses for its
// own handles.
#pragma once
#include "winport/handle.h"
#include "winport/types.h"

// Closes `handle` unless it holds the invalid handle value, then stores the invalid value.
void xhandle_close(HANDLE& handle);

class xevent {
 public:
  xevent() = default;
  ~xevent() { xhandle_close(handle_); }
  xevent(const xevent&) = delete;
  xevent& operator=(const xevent&) = delete;

  // SetEvent; raises velora::exception (category 0, the Win32 error, "xevent::set->SetEvent") when it fails.
  void set();
  // Waits without limit; the wait's result.
  DWORD wait();
  HANDLE& handle() { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};
