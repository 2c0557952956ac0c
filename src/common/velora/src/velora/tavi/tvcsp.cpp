// The check that the suite's CryptoAPI provider is registered.
#include "velora/tavi/tvcsp.h"

#include "velora/tavi/tvcert.h"

bool tavi_csp_installed() {
  velora::CryptContext ctx;
  if (CryptAcquireContextW(ctx.out(), nullptr, TVCERT_TAVI_CSP_NAME, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return true;
  DWORD err = GetLastError();
  return err != static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH) && err != static_cast<DWORD>(NTE_KEYSET_NOT_DEF);
}
