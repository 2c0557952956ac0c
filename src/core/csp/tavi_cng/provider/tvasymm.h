// Public keys taken from certificates: the key's algorithm code and the crypto wrapper's RSA
// record. Keys come from certificates on the key, so every length is checked against the input.
#pragma once
#include <cstdint>

#include "tavi_openssl_api.h"

namespace tavi_cng {

// Key algorithm codes (those of the SAF library).
constexpr uint32_t kAsymRsa1024 = 0, kAsymRsa2048 = 10, kAsymSm2 = 40;

// 0 with the code of a subjectPublicKey: 65 bytes are an SM2 point (40); a DER RSAPublicKey with a
// 128- or 256-byte modulus is 0 or 10. -41 for malformed DER, -22 for another RSA size.
int tvasymm_get_pubkey_alg_type(const uint8_t* key, uint32_t length, uint32_t* code);

// A DER RSAPublicKey into the wrapper's record (moduli up to 2,048 bits). 0, or -1 (logged) when
// it does not decode or does not fit.
int tvasymm_pubkey_convert_der2tvoa(const uint8_t* der, uint32_t length, tvoa_rsa_public_key* out);

}  // namespace tavi_cng
