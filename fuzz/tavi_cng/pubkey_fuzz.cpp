// The key storage provider's public-key path over outside bytes: a certificate's subjectPublicKey,
// its algorithm code and the RSA record, and the same two steps over the bytes taken as a key.
#include <cstddef>
#include <cstdint>

#include "provider/tvasymm.h"
#include "velora/tavi/tvcert_pubkey.h"

namespace {

void key_steps(const uint8_t* key, uint32_t length) {
  uint32_t code = 0;
  if (tavi_cng::tvasymm_get_pubkey_alg_type(key, length, &code) == 0 && code != tavi_cng::kAsymSm2) {
    tvoa_rsa_public_key r;
    tavi_cng::tvasymm_pubkey_convert_der2tvoa(key, length, &r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  uint8_t key[1024];
  uint32_t n = sizeof key;
  if (tvcert_get_pubkey(data, uint32_t(size), key, &n) == 0) key_steps(key, n);
  key_steps(data, uint32_t(size));
  return 0;
}
