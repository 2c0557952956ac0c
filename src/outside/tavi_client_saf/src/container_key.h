// A container's key pair: found by the caller's container name on the present key, checked for
// the key kind a call needs, signing ready hashes through the key (the private key never leaves
// it), and the certificate the key holds for the pair.
#pragma once
#include "keys.h"
#include "vkey/saf.h"

namespace tavi_saf {

enum key_family { any_key, rsa_key, sm2_key };

struct container_key {
  vkey::container_row row;
  uint32_t usage = vkey::usage_signature;
  pkey_ptr pub{nullptr, EVP_PKEY_free};
  bool sm2 = false;
  size_t most = 0;  // the signature length a caller must offer
};

// The pair of `usage` (1 exchange, 2 signature) of the named container. SAR_KeyUsageErr for
// another usage or a container without that pair; SAR_AlgoTypeErr when the pair is not of `want`.
SAF_UINT find_container_key(vkey::key* k, const uint8_t* cont, SAF_UINT cont_len, key_family want, container_key& s,
                     SAF_UINT usage = vkey::usage_signature);

// Signs a ready hash: RSA over DigestInfo(alg, hash), SM2 over the hash as e.
SAF_UINT sign_hash(vkey::key& k, const container_key& s, SAF_UINT alg, const bytes& hash, bytes& sig);

// The hash a signature over data covers: `alg` for RSA; SM3 with Z of the key and the standard
// user ID for SM2, whatever `alg` is. The algorithm that was used goes to `used` when given.
SAF_UINT signed_hash(EVP_PKEY* key, SAF_UINT alg, const uint8_t* data, size_t n, bytes& hash,
                     SAF_UINT* used = nullptr);

// True when the certificate carries the pair's public key.
bool holds_key(X509* cert, const container_key& s);

// The certificate the key holds for the pair; SAR_NotFoundErr when there is none.
SAF_UINT pair_certificate(vkey::key& k, const container_key& s, bytes& der);

}  // namespace tavi_saf
