#include "ossl.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace realcsp {

OSSL_LIB_CTX* libctx() {
  // Made once and kept until the process ends.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c) {
      OSSL_PROVIDER_load(c, "default");
      OSSL_PROVIDER_load(c, "legacy");
    }
    return c;
  }();
  return ctx;
}

}  // namespace realcsp
