// Symmetric ciphers of the library: SM4-ECB (0x401), SM4-CBC (0x402) and 3DES-CBC (0x2002), always
// with PKCS#7 padding; whole buffers, streams with carried state, and files.
#pragma once
#include <openssl/evp.h>

#include <string>

#include "oids.h"

namespace tavi_saf {

struct cipher_def {
  SAF_UINT id;
  oid alg;
  const EVP_CIPHER* (*evp)();
  size_t key_len, iv_len;  // iv_len 0: no IV (ECB)
};

// The cipher of a SAF symmetric identifier (the bit 0x10000 is ignored) or of an algorithm OID;
// null for any other.
const cipher_def* cipher_of(SAF_UINT id);
const cipher_def* cipher_of(oid alg);

// Fresh random key and IV for a cipher (the IV empty for ECB); false when the generator fails.
bool random_key(const cipher_def& c, bytes& key, bytes& iv);

// One running operation. A copy carries the state (copies are how a caller tries a step and
// keeps it only when its output was delivered).
class symm_stream {
 public:
  symm_stream() = default;
  ~symm_stream();
  symm_stream(const symm_stream& other);
  symm_stream& operator=(const symm_stream& other);
  // SAR_OK, or SAR_IndataErr for a key or IV of the wrong length (the IV is ignored for ECB).
  SAF_UINT start(const cipher_def& c, bool encrypt, const uint8_t* key, size_t key_len, const uint8_t* iv,
                 size_t iv_len);
  bool update(const uint8_t* in, size_t n, bytes& out);
  // The last block; false when decryption finds bad padding. The stream then starts again.
  bool finish(bytes& out);
  bool encrypting() const { return encrypt_; }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool encrypt_ = true;
};

// A whole buffer: SAR_OK; SAR_IndataErr for a bad key or IV; SAR_DecryptErr for bad padding.
SAF_UINT symm_crypt(const cipher_def& c, bool encrypt, const bytes& key, const bytes& iv, const uint8_t* in,
                    size_t n, bytes& out);

// A file into another, streamed: SAR_OK; SAR_FileErr when either cannot be used (or both name one
// file); the others as symm_crypt. A failed output file is removed.
SAF_UINT symm_crypt_file(const cipher_def& c, bool encrypt, const bytes& key, const bytes& iv,
                         const std::string& in_path, const std::string& out_path);

}  // namespace tavi_saf
