// Hashes of the SAF interface: SM3 (1), SHA-1 (2) and SHA-256 (4) through EVP, and SM3 over
// Z || M, where Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GM/T 0009.
#pragma once
#include <string>

#include "saf_internal.h"

namespace tavi_saf {

// The digest of a SAF hash identifier; `with_md5` admits 64 (MD5), which only the functions that
// take a ready hash accept. Null for anything else.
const EVP_MD* md_of(SAF_UINT alg, bool with_md5 = false);

// Z of an SM2 public key (65 bytes 04 || X || Y, or 64 bytes X || Y) and an ID of at most 8,191
// bytes. False when either is malformed.
bool sm2_z(const uint8_t* pub, size_t pub_len, const uint8_t* id, size_t id_len, uint8_t z[32]);

// One running hash: with algorithm 1, a public key and an ID it starts with Z (the key and ID are
// ignored for the other algorithms; without both, SM3 is plain).
class hasher {
 public:
  hasher() = default;
  ~hasher();
  hasher(const hasher&) = delete;
  hasher& operator=(const hasher&) = delete;
  // SAR_OK; SAR_NotSupportYetErr for another algorithm; SAR_IndataErr for a bad key or ID.
  SAF_UINT start(SAF_UINT alg, const uint8_t* pub, size_t pub_len, const uint8_t* id, size_t id_len);
  bool update(const uint8_t* p, size_t n);
  size_t size() const;
  // The digest; the hash then starts again as `start` left it.
  bool finish(bytes& out);
  // Reads the file at the native `path` through the hash: SAR_OK or SAR_FileErr.
  SAF_UINT update_file(const std::string& path);

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  const EVP_MD* md_ = nullptr;
  uint8_t z_[32] = {0};
  bool with_z_ = false;
};

// One-shot form.
SAF_UINT hash_data(SAF_UINT alg, const uint8_t* pub, size_t pub_len, const uint8_t* id, size_t id_len,
                   const uint8_t* in, size_t n, bytes& out);

}  // namespace tavi_saf
