#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "vkey/core.h"

namespace vkey {
namespace {

void ecb(const EVP_CIPHER* c, const uint8_t* key, const uint8_t in[8], uint8_t out[8], bool enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  if (!ctx || !EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr, enc ? 1 : 0) || !EVP_CIPHER_CTX_set_padding(ctx, 0) ||
      !EVP_CipherUpdate(ctx, out, &n, in, 8) || n != 8) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("triple DES is not available");
  }
  EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

// Single DES is triple DES with K1 = K2 (E K, D K, E K), which the default provider offers.
void des_encrypt(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) {
  uint8_t k[16];
  std::memcpy(k, key, 8), std::memcpy(k + 8, key, 8);
  ecb(EVP_des_ede_ecb(), k, in, out, true);
}
void tdes_encrypt(const uint8_t key[16], const uint8_t in[8], uint8_t out[8]) { ecb(EVP_des_ede_ecb(), key, in, out, true); }
void tdes_decrypt(const uint8_t key[16], const uint8_t in[8], uint8_t out[8]) { ecb(EVP_des_ede_ecb(), key, in, out, false); }

namespace {
bytes pad2(const uint8_t* d, size_t n) {
  bytes p(d, d + n);
  p.push_back(0x80);
  while (p.size() % 8) p.push_back(0);
  return p;
}
}  // namespace

std::array<uint8_t, 4> des_cbc_mac(const uint8_t key[8], const uint8_t iv[8], const uint8_t* d, size_t n) {
  bytes p = pad2(d, n);
  uint8_t v[8];
  std::memcpy(v, iv, 8);
  for (size_t i = 0; i < p.size(); i += 8) {
    for (int k = 0; k < 8; ++k) v[k] ^= p[i + k];
    des_encrypt(key, v, v);
  }
  return {v[0], v[1], v[2], v[3]};
}

std::array<uint8_t, 4> retail_mac(const uint8_t key[16], const uint8_t iv[8], const uint8_t* d, size_t n) {
  bytes p = pad2(d, n);
  uint8_t v[8];
  std::memcpy(v, iv, 8);
  for (size_t i = 0; i < p.size(); i += 8) {
    for (int k = 0; k < 8; ++k) v[k] ^= p[i + k];
    if (i + 8 < p.size()) des_encrypt(key, v, v);
    else tdes_encrypt(key, v, v);
  }
  return {v[0], v[1], v[2], v[3]};
}

}  // namespace vkey
