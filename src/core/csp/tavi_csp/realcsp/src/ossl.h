// The core's own OpenSSL library context, with the default and the legacy providers (DES, RC2 and
// RC4 live in the legacy one), so the host process's own context is left as it is.
#pragma once
#include <openssl/types.h>

namespace realcsp {

OSSL_LIB_CTX* libctx();

}  // namespace realcsp
