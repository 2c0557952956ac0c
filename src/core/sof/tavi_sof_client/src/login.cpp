// Logging in to the key with the user PIN.
#include "frame.h"
#include "velora/xlog.h"

using namespace sof;

namespace {
constexpr SAF_UINT kUserType = 1;  // the user, never the administrator
}

SOF_UINT SOF_Login(const char* szContainerName, const char* szPassWord) {
  if (any_null({{"szContainerName", szContainerName}, {"szPassWord", szPassWord}})) return SOR_NullPointerErr;
  if (!*szPassWord) {
    XLOG_ERROR("string %s is empty!\n", "szPassWord");
    return SOR_IndataErr;
  }
  SAF_UINT remaining = 0;
  SAF_UINT rv = SAF_Login(g_hAppHandle, kUserType, text_bytes(szContainerName), text_len(szContainerName),
                          text_bytes(szPassWord), text_len(szPassWord), &remaining);
  if (rv) return saf_failure("SAF_Login", rv);
  return SOR_OK;
}
