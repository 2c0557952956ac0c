// Helpers shared by the provider core's entry points.
#pragma once
#include <stdint.h>

#include <string>

#include "realcsp/keylib.h"
#include "realcsp/provider.h"

#define LOG(text) CSP_Log(CSP_LOG_PATH, __FILE_NAME__, __LINE__, text)
#define LOG_INT(text, n) CSP_LogInt(CSP_LOG_PATH, __FILE_NAME__, __LINE__, text, int(n))
#define LOG_STR(text, s) CSP_LogStr(CSP_LOG_PATH, __FILE_NAME__, __LINE__, text, s)

namespace realcsp {

// The folder of the image that holds the provider core (the setting file and the PIN dialog
// program live there).
std::string module_folder();

// A handle as hexadecimal text for the log.
std::string handle_text(const void* handle);

// Sets the error and answers FALSE.
inline BOOL fail(HRESULT code) {
  SetLastError(static_cast<DWORD>(code));
  return FALSE;
}

// Null handles of an entry point: FALSE with NTE_BAD_UID for the provider, and with NTE_BAD_KEY
// (logged as `what`) for a key or a hash object.
constexpr const char* kBadKey = "******>bad KEY handler";
constexpr const char* kBadHash = "******>bad HASH handler";
inline bool null_provider(HCRYPTPROV h) {
  if (h) return false;
  SetLastError(static_cast<DWORD>(NTE_BAD_UID));
  return true;
}
inline bool null_object(ULONG_PTR h, const char* what) {
  if (h) return false;
  LOG(what);
  SetLastError(static_cast<DWORD>(NTE_BAD_KEY));
  return true;
}

// Runs `body` (an error code, 0 for success) under the context's device lock and answers the
// entry point's result: a lock that cannot be taken is NTE_FAIL, and so is an unlock that fails
// after a success.
template <class F>
BOOL under_lock(CSP_ProvContext* ctx, F body) {
  if (TAVIIC_LockMutex(ctx->lock) != 0) {
    LOG("******>APR_LockPLock");
    return fail(NTE_FAIL);
  }
  HRESULT error = body();
  if (TAVIIC_UnLockMutex(ctx->lock) != 0 && !error) {
    LOG("******>TAVIPR_UnlockPLock");
    error = NTE_FAIL;
  }
  return error ? fail(error) : TRUE;
}

// The CryptoAPI length protocol for `need` bytes at `src`: a null buffer gets the length, a short
// one ERROR_MORE_DATA and the length.
BOOL put_bytes(const void* src, uint32_t need, BYTE* data, DWORD* len, const char* short_log);

}  // namespace realcsp
