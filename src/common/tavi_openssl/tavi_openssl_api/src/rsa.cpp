// The raw RSA public-key operation on the wrapper's RSA record. The record is loaded into
// OpenSSL's RSA object, which the wrapper's interface names.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <memory>

#include "oa_log.h"
#include "tavi_openssl_api.h"

namespace {

const char kSetText[] = "******>TAVI_Openssl_SetRSAPublicKey, rv = ";
const char kDecryptText[] = "******>TAVI_Openssl_RSAPublicDecrypt, rv = ";

// The modulus field is 256 bytes, so records of at most 2048 bits are accepted.
constexpr uint32_t kMaxBits = 8 * sizeof(tvoa_rsa_public_key::modulus);

struct rsa_free {
  void operator()(RSA* r) const { RSA_free(r); }
};

// The modulus length in bytes of a record whose length fits its field; 0 otherwise.
int modulus_bytes(const tvoa_rsa_public_key* key) {
  // The bit count must be whole bytes: 1024 gives 128, while 0, 1020 or 2056 give 0 and the
  // callers refuse the record.
  if (!key || key->bits == 0 || key->bits > kMaxBits || key->bits % 8 != 0) return 0;
  return static_cast<int>(key->bits / 8);
}

}  // namespace

extern "C" int TAVI_Openssl_SetRSAPublicKey(const tvoa_rsa_public_key* key, RSA* rsa) {
  const int len = modulus_bytes(key);
  if (!rsa || len == 0) return TAVI_OA_FAIL(kSetText, TAVI_OA_ERR_ARGS);
  // The values are right-aligned: for 1024 bits the modulus is bytes 128..255 of the field. The
  // exponent is always the last 4 bytes, so 00 01 00 01 is 65537.
  const unsigned char* mod = key->modulus + sizeof key->modulus - len;
  const unsigned char* exp = key->exponent + sizeof key->exponent - 4;
  BIGNUM* n = BN_bin2bn(mod, len, nullptr);
  BIGNUM* e = BN_bin2bn(exp, 4, nullptr);
  // On success RSA_set0_key takes both numbers. On failure they are still ours and are freed
  // (BN_free accepts null).
  if (!n || !e || RSA_set0_key(rsa, n, e, nullptr) != 1) {
    BN_free(n);
    BN_free(e);
    return TAVI_OA_FAIL(kSetText, TAVI_OA_ERR_MEMORY);
  }
  return TAVI_OA_OK;
}

extern "C" int TAVI_Openssl_RSAPublicDecrypt(const tvoa_rsa_public_key* key, const unsigned char* in, int in_len,
                                             unsigned char* out, int* out_len) {
  if (!key || !in || !out || !out_len) return TAVI_OA_FAIL(kDecryptText, TAVI_OA_ERR_ARGS);
  const int len = modulus_bytes(key);
  // The input must be exactly the modulus length, and the room at out at least that, because
  // RSA_NO_PADDING works on whole-modulus blocks.
  if (len == 0 || in_len != len || *out_len < len) return TAVI_OA_FAIL(kDecryptText, TAVI_OA_ERR_ARGS);
  std::unique_ptr<RSA, rsa_free> rsa(RSA_new());
  if (!rsa) return TAVI_OA_FAIL(kDecryptText, TAVI_OA_ERR_MEMORY);
  // A fresh RSA object is loaded for each call and freed by the unique_ptr. A load failure is
  // logged twice, once by the setter and once here.
  if (TAVI_Openssl_SetRSAPublicKey(key, rsa.get()) != TAVI_OA_OK)
    return TAVI_OA_FAIL(kDecryptText, TAVI_OA_ERR_RSA_LOAD);
  const int n = RSA_public_encrypt(in_len, in, out, rsa.get(), RSA_NO_PADDING);
  if (n <= 0) return TAVI_OA_FAIL(kDecryptText, TAVI_OA_ERR_RSA_OP);
  *out_len = n;
  return TAVI_OA_OK;
}
