// Helpers shared by the key operations' sources.
#pragma once
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../store/sql.h"
#include "vkey/key.h"

// Container rows and resolved key-pair labels, for one content stamp.
struct vkey::key::view_cache {
  int64_t stamp = -1;
  bool have_rows = false;
  std::vector<container_row> rows;
  std::map<std::pair<std::string, int>, std::pair<int, keypair_info>> pairs;
};

namespace vkey::detail {

// k_ok when the key is present in the insertion `gen` (0: the tool's binding, always k_ok).
// Run inside the operation's transaction where it writes.
int presence(sqlite3* db, uint64_t gen, uint64_t* current = nullptr);

// The live user login of the current insertion that counts for a binding acting for `acting` (any
// login for -1, the store's owner).
bool user_logged_in(sqlite3* db, int64_t acting);
// The condition on a pins row that a login counts for the user ?N (-1: the store's owner, any
// login): its own, or the owner's made while that user was at the console.
#define VKEY_LOGIN_COUNTS_FOR(n)                                                                  \
  "(?" n " < 0 OR pins.logged_in_uid=?" n " OR (pins.logged_in_uid=0 AND pins.login_console=?" n \
  "))"

// Bytes stored in the key's files.
uint64_t used_bytes(sqlite3* db);

// Gives the login state a new serial: every login, logout, failed login, PIN setting and
// insertion does, so that keys held for one login are never used under another.
bool bump_login_serial(sqlite3* db);

// The private key stored for `priv_id`, decoded (its DER wiped); null when absent or undecodable.
EVP_PKEY* decode_private(sqlite3* db, uint16_t priv_id);

// Big-endian 16-bit fields of the global file and the label records.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

constexpr uint32_t global_file_size = 64;

// The private key of one pair for one operation, freed when it ends. The key's own form may hand
// out a key held for the current login (key::private_of).
class lent_key {
 public:
  lent_key(sqlite3* db, uint16_t priv_id) : pkey_(decode_private(db, priv_id)) {}
  lent_key(key& k, const keypair_info& pair) : pkey_(k.private_of(pair)) {}
  ~lent_key() { EVP_PKEY_free(pkey_); }
  lent_key(const lent_key&) = delete;
  lent_key& operator=(const lent_key&) = delete;
  EVP_PKEY* get() const { return pkey_; }

 private:
  EVP_PKEY* pkey_ = nullptr;
};

}  // namespace vkey::detail
