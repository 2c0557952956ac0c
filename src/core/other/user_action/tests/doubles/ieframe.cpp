// Internet Explorer's protected-mode query for the tests: TVUA_TEST_PROTECTED "1" answers
// protected, "fail" fails with E_FAIL, anything else answers not protected.
#include <cstdlib>
#include <cstring>

#include "winport/types.h"

extern "C" __attribute__((visibility("default"))) HRESULT IEIsProtectedModeProcess(BOOL* result) {
  const char* mode = std::getenv("TVUA_TEST_PROTECTED");
  if (mode && std::strcmp(mode, "fail") == 0) return static_cast<HRESULT>(0x80004005);
  *result = mode && std::strcmp(mode, "1") == 0 ? TRUE : FALSE;
  return 0;
}
