// Holder of a named mutex, created owned by the caller.
#pragma once
#include <string>

#include "winport/types.h"

namespace velora {

class xmutex {
 public:
  xmutex();
  // Throws velora::exception (category 24) when the mutex cannot be created.
  void create(const char* name);
  // Releases and closes the mutex; returns CloseHandle's result.
  BOOL close();

  HANDLE handle;
  bool existed;
};

}  // namespace velora

using velora::xmutex;
