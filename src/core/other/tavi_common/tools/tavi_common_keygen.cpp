// Build step: makes the signing key pair of tavi_common and writes its two resources into a
// folder: "tavi_common.BINARY.101" (the 32-byte private key enciphered with the default AES-128-CBC
// key and IV, 48 bytes) and "tavi_common.BINARY.102" (the public key x || y, 64 bytes).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "sign_defaults.h"

namespace {

bool write_file(const std::string& path, const unsigned char* data, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, n, f) == n;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  BIGNUM* d = nullptr;
  unsigned char priv[32], pub[65], enc[48], key[16], iv[16];
  size_t pub_len = 0;
  int n = 0, tail = 0;
  bool ok = pkey && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
            BN_bn2binpad(d, priv, sizeof priv) == sizeof priv &&
            EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pub_len) == 1 &&
            pub_len == sizeof pub && pub[0] == 0x04;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  tavi_common::default_sign_cipher(key, iv);
  ok = ok && c && EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
       EVP_EncryptUpdate(c, enc, &n, priv, sizeof priv) == 1 && EVP_EncryptFinal_ex(c, enc + n, &tail) == 1 &&
       n + tail == sizeof enc;
  ok = ok && write_file(dir + "/tavi_common.BINARY.101", enc, sizeof enc) &&
       write_file(dir + "/tavi_common.BINARY.102", pub + 1, 64);
  OPENSSL_cleanse(priv, sizeof priv);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  EVP_CIPHER_CTX_free(c);
  BN_clear_free(d);
  EVP_PKEY_free(pkey);
  if (!ok) std::fprintf(stderr, "tavi_common_keygen: could not make the signing key pair in %s\n", dir.c_str());
  return ok ? 0 : 1;
}
