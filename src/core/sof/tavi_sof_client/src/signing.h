// What the signature, message and envelope functions share: hash and algorithm identifiers, the
// RSA hash of a container, the SM2 signer's key and its Z-value digest, and a certificate's key
// algorithm.
#pragma once
#include "frame.h"

namespace sof {

constexpr SAF_UINT kHashSM3 = 1;
constexpr SAF_UINT kHashSHA1 = 2;
constexpr SAF_UINT kHashSHA256 = 4;
constexpr SAF_UINT kSm2Signature = 0x20200;
constexpr SAF_UINT kInfoPublicKey = 8;
constexpr SAF_UINT kWorkRoom = 1024;  // public key and digest buffers

// SHA-1 for RSA-1024, SHA-256 otherwise.
SAF_UINT rsa_hash(uint32_t code);
// SHA-1 for "PFX_" containers on Windows XP with service pack 2, else `hash`.
SAF_UINT pfx_hash(const char* name, SAF_UINT hash);

// The SM2 signer's public key (certificate information type 8) into a zeroed key buffer.
SAF_UINT sm2_public_key(const uint8_t* cert, SAF_UINT cert_len, uint8_t (&key)[kWorkRoom], SAF_UINT* key_len);
// SM3 with the Z value of the certificate's key and the default identifier (failures logged, mapped).
SOF_UINT sm2_digest(const uint8_t* cert, SAF_UINT cert_len, const uint8_t* data, SAF_UINT len,
                    uint8_t (&digest)[kWorkRoom], SAF_UINT* digest_len);

// The same for the signer of a container: the public key is kept per application handle with the
// certificate it came from, and read again whenever the certificate given differs.
SOF_UINT signer_digest(const char* container, const uint8_t* cert, SAF_UINT cert_len, const uint8_t* data,
                       SAF_UINT len, uint8_t (&digest)[kWorkRoom], SAF_UINT* digest_len);

// The key algorithm of a certificate; a failure is logged and mapped.
SOF_UINT cert_algorithm(const uint8_t* cert, SAF_UINT len, uint32_t* code);

}  // namespace sof
