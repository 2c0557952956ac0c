/*
 * Classifies and converts public keys taken from certificates. The type check calls a 65-byte key
 * SM2 and otherwise walks the DER with the xder reader to the first INTEGER, the modulus, and
 * sizes RSA by that INTEGER's length. The conversion decodes the DER with OpenSSL, reads the
 * modulus and exponent as big numbers, and right-aligns them into the fixed fields of the
 * wrapper's record. The two functions share no state.
 */
#include "tvasymm.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "velora/xder.h"
#include "velora/xlog.h"

namespace tavi_cng {

int tvasymm_get_pubkey_alg_type(const uint8_t* key, uint32_t length, uint32_t* code) {
  if (!key || !code) return XDER_E_PUBKEY;
  if (length == 65) {
    *code = kAsymSm2;
    return 0;
  }
  uint32_t pos = 0, n = 0;
  if (xder_enter_sequence(key, length, &pos) || xder_read_tag(key, length, &pos, XDER_INTEGER) ||
      xder_get_length(key, length, &pos, &n))
    return XDER_E_PUBKEY;
  // A positive DER INTEGER whose top bit is set gets a leading zero byte, so a 2,048-bit modulus
  // arrives as 257 bytes; dropping that byte gives 256 and the 2,048-bit code.
  if (n > 0 && key[pos] == 0) --n;
  if (n == 128) {
    *code = kAsymRsa1024;
    return 0;
  }
  if (n == 256) {
    *code = kAsymRsa2048;
    return 0;
  }
  return -22;
}

namespace {

// A big number right-aligned in a field of `size` bytes; false when it does not fit.
bool put_right(const BIGNUM* bn, unsigned char* field, int size) {
  // The size check comes first, so an oversized number is refused rather than truncated; a
  // 128-byte modulus in a 256-byte field gets 128 zero bytes in front.
  return bn && BN_num_bytes(bn) <= size && BN_bn2binpad(bn, field, size) == size;
}

}  // namespace

int tvasymm_pubkey_convert_der2tvoa(const uint8_t* der, uint32_t length, tvoa_rsa_public_key* out) {
  const unsigned char* p = der;
  EVP_PKEY* pkey =
      der && out && length <= 0x7FFFFFFF ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(length)) : nullptr;
  // Kept for the log: 1 means the DER decoded but n or e could not be read, 0 means it did not
  // decode at all.
  const int decoded = pkey ? 1 : 0;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(pkey, EVP_PKEY_free);
  BIGNUM *n = nullptr, *e = nullptr;
  const bool ok = key && EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  // The holders free n and e on every return, including when only n was fetched.
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> hold_n(n, BN_free), hold_e(e, BN_free);
  if (!ok) {
    XLOG_ERROR("d2i_RSAPublicKey %s = %d\n", "rsa", decoded);
    return -1;
  }
  // Built in a local so that *out is left untouched on any failure.
  tvoa_rsa_public_key r;
  std::memset(&r, 0, sizeof r);
  // Whole bytes times eight, so a 256-byte modulus gives 2,048 bits and the limit on the next line
  // admits it.
  r.bits = uint32_t(BN_num_bytes(n)) * 8;
  if (r.bits > 2048 || !put_right(n, r.modulus, sizeof r.modulus) || !put_right(e, r.exponent, sizeof r.exponent)) {
    XLOG_ERROR("d2i_RSAPublicKey %s = %d\n", "rsa", -1);
    return -1;
  }
  *out = r;
  return 0;
}

}  // namespace tavi_cng
