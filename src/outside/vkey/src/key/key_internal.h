// Helpers shared by the key operations' sources.
#pragma once
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <cstdint>

#include "../store/sql.h"
#include "vkey/key.h"

namespace vkey::detail {

// k_ok when the key is present in the insertion `gen` (0: the tool's binding, always k_ok).
// Run inside the operation's transaction where it writes.
int presence(sqlite3* db, uint64_t gen, uint64_t* current = nullptr);

// The live user login of the current insertion.
bool user_logged_in(sqlite3* db);

// Bytes stored in the key's files.
uint64_t used_bytes(sqlite3* db);

// Big-endian 16-bit fields of the global file and the label records.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

constexpr uint32_t global_file_size = 64;

// The private key of one pair for one operation; freed, with its DER wiped, when it ends.
class lent_key {
 public:
  lent_key(sqlite3* db, uint16_t priv_id) {
    sql::stmt s(db, "SELECT pkcs8 FROM secret_keys WHERE priv_id=?");
    s.bind(1, priv_id);
    if (s.step() != SQLITE_ROW) return;
    bytes der = s.b(0);
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info) pkey_ = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    OPENSSL_cleanse(der.data(), der.size());
  }
  ~lent_key() { EVP_PKEY_free(pkey_); }
  lent_key(const lent_key&) = delete;
  lent_key& operator=(const lent_key&) = delete;
  EVP_PKEY* get() const { return pkey_; }

 private:
  EVP_PKEY* pkey_ = nullptr;
};

}  // namespace vkey::detail
