// PINs: salted PBKDF2 hashes only. A comparison and its counter step are one immediate
// transaction, so concurrent wrong PINs from several processes each cost exactly one try.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "key_internal.h"
#include "remote.h"

namespace vkey {

using sql::stmt;

namespace {

constexpr int salt_len = 16, hash_len = 32, rounds = 10000;

bool derive(const uint8_t* pin, size_t n, const bytes& salt, int iterations, uint8_t out[hash_len]) {
  static const char empty = 0;
  return PKCS5_PBKDF2_HMAC(n ? reinterpret_cast<const char*>(pin) : &empty, static_cast<int>(n), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), hash_len, out) == 1;
}

struct pin_row {
  bytes salt, hash;
  int iterations = 0, max_retries = 0, remaining = 0;
  uint64_t logged_in_gen = 0;
  int64_t logged_in_uid = 0, login_console = -1;
};

bool load_pin(sqlite3* db, int type, pin_row& r) {
  stmt s(db,
         "SELECT salt, hash, iterations, max_retries, remaining, logged_in_gen, logged_in_uid, login_console FROM pins"
         " WHERE type=?");
  s.bind(1, type);
  if (s.step() != SQLITE_ROW) return false;
  r.salt = s.b(0), r.hash = s.b(1), r.iterations = int(s.i(2)), r.max_retries = int(s.i(3));
  r.remaining = int(s.i(4)), r.logged_in_gen = uint64_t(s.i(5)), r.logged_in_uid = s.i(6);
  r.login_console = s.i(7);
  return true;
}

bool matches(const pin_row& r, const uint8_t* pin, size_t n) {
  uint8_t h[hash_len];
  bool ok = r.hash.size() == hash_len && derive(pin, n, r.salt, r.iterations, h) && CRYPTO_memcmp(h, r.hash.data(), hash_len) == 0;
  OPENSSL_cleanse(h, sizeof h);
  return ok;
}

// Whose a login is: its maker and the console user it was made under.
struct login_by {
  int64_t uid = 0, console = -1;
};

// Writes a new hash of `pin`; the counter back to full; logged in at `login_gen` (0 = not) for `by`.
bool store_pin(sqlite3* db, int type, const uint8_t* pin, size_t n, int max_retries, uint64_t login_gen,
               login_by by) {
  bytes salt(salt_len);
  uint8_t h[hash_len];
  if (RAND_bytes(salt.data(), salt_len) != 1 || !derive(pin, n, salt, rounds, h)) return false;
  stmt s(db,
         "INSERT OR REPLACE INTO pins(type, salt, hash, iterations, max_retries, remaining, logged_in_gen,"
         " logged_in_uid, login_console) VALUES(?,?,?,?,?,?,?,?,?)");
  s.bind(1, type).bind_blob(2, salt).bind_blob(3, h, hash_len).bind(4, rounds).bind(5, max_retries);
  s.bind(6, max_retries).bind(7, static_cast<int64_t>(login_gen)).bind(8, by.uid).bind(9, by.console);
  OPENSSL_cleanse(h, sizeof h);
  return s.done();
}

bool valid_type(int type) { return type == pin_so || type == pin_user; }

// The comparison of login and change_pin: k_ok, n > 0 tries left, k_locked or k_already_locked.
// Runs inside the caller's immediate transaction and writes the counter; a right PIN logs in for
// `by`.
int verify(sqlite3* db, int type, const uint8_t* pin, size_t n, uint64_t gen_now, login_by by, pin_row& row) {
  if (!load_pin(db, type, row)) return k_unsupported;
  if (row.remaining <= 0) return k_already_locked;
  if (!detail::bump_login_serial(db)) return k_store;
  if (matches(row, pin, n)) {
    stmt u(db, "UPDATE pins SET remaining=max_retries, logged_in_gen=?, logged_in_uid=?, login_console=? WHERE type=?");
    u.bind(1, static_cast<int64_t>(gen_now)).bind(2, by.uid).bind(3, by.console).bind(4, type);
    return u.done() ? k_ok : k_store;
  }
  stmt u(db, "UPDATE pins SET remaining=remaining-1, logged_in_gen=0 WHERE type=?");
  u.bind(1, type);
  if (!u.done()) return k_store;
  return row.remaining - 1 > 0 ? row.remaining - 1 : k_locked;
}

}  // namespace

int key::set_pin(int type, const uint8_t* pin, size_t n, int max_retries) {
  if (remote_) return k_unsupported;
  if (!valid_type(type) || max_retries < 1 || max_retries > 255) return k_bad_data;
  sql::txn tx(store_.db(), true);
  if (!tx.began()) return k_store;
  int r = check_present();
  if (r != k_ok) return r;
  if (!store_pin(store_.db(), type, pin, n, max_retries, 0, login_by()) || !detail::bump_login_serial(store_.db()))
    return k_store;
  return tx.commit() ? k_ok : k_store;
}

int key::set_pin_counters(int type, int max_retries, int remaining) {
  if (remote_) return k_unsupported;
  if (!valid_type(type) || max_retries < 1 || max_retries > 255 || remaining < 0 || remaining > max_retries)
    return k_bad_data;
  sql::txn tx(store_.db(), true);
  if (!tx.began()) return k_store;
  stmt s(store_.db(), "UPDATE pins SET max_retries=?, remaining=? WHERE type=?");
  s.bind(1, max_retries).bind(2, remaining).bind(3, type);
  if (!s.done()) return k_store;
  if (sqlite3_changes(store_.db()) != 1) return k_unsupported;
  if (!detail::bump_login_serial(store_.db())) return k_store;
  return tx.commit() ? k_ok : k_store;
}

namespace {
// One comparison in its own immediate transaction; `then` runs on success before the commit.
template <class Then>
int verified(sqlite3* db, uint64_t gen, login_by by, int type, const uint8_t* pin, size_t n, Then then) {
  sql::txn tx(db, true);
  if (!tx.began()) return k_store;
  uint64_t now = 0;
  int r = detail::presence(db, gen, &now);
  if (r != k_ok) return r;
  pin_row row;
  r = verify(db, type, pin, n, now, by, row);
  if (r == k_already_locked || r == k_unsupported || r == k_store) return r;
  if (r == k_ok && !then(row, now)) return k_store;
  return tx.commit() ? r : k_store;
}
}  // namespace

int key::login(int type, const uint8_t* pin, size_t n) {
  if (remote_) return remote_->call<wire::op_login>(type, wire::secret(pin, n));
  if (!valid_type(type)) return k_bad_data;
  return verified(store_.db(), gen_, {login_uid(), login_console()}, type, pin, n,
                  [](const pin_row&, uint64_t) { return true; });
}

int key::logout(int type) {
  if (remote_) return remote_->call<wire::op_logout>(type);
  if (!valid_type(type)) return k_bad_data;
  sql::txn tx(store_.db(), true);
  if (!tx.began()) return k_store;
  int r = check_present();
  if (r != k_ok) return r;
  drop_held();
  // A user's road ends only a login that counts for that user.
  stmt u(store_.db(), "UPDATE pins SET logged_in_gen=0 WHERE type=?1 AND " VKEY_LOGIN_COUNTS_FOR("2"));
  u.bind(1, type).bind(2, acting_);
  if (!u.done() || !detail::bump_login_serial(store_.db())) return k_store;
  return tx.commit() ? k_ok : k_store;
}

int key::logout_users() {
  if (remote_) return k_unsupported;
  sql::txn tx(store_.db(), true);
  if (!tx.began()) return k_store;
  drop_held();
  stmt users(store_.db(), "UPDATE pins SET logged_in_gen=0 WHERE logged_in_gen<>0 AND logged_in_uid<>0");
  if (!users.done()) return k_store;
  int changed = sqlite3_changes(store_.db());
  stmt owners(store_.db(), "UPDATE pins SET login_console=-1 WHERE logged_in_gen<>0 AND login_console<>-1");
  if (!owners.done()) return k_store;
  changed += sqlite3_changes(store_.db());
  if (changed > 0 && !detail::bump_login_serial(store_.db())) return k_store;
  return tx.commit() ? k_ok : k_store;
}

int key::pin_info(int type, pin_state& out) {
  if (remote_) return remote_->call<wire::op_pin_info>(type, out);
  out = {};
  uint64_t now = 0;
  int r = detail::presence(store_.db(), gen_, &now);
  if (r != k_ok) return r;
  pin_row row;
  if (!load_pin(store_.db(), type, row)) return k_ok;
  out.set = true, out.max_retries = row.max_retries, out.remaining = row.remaining;
  out.logged_in = row.logged_in_gen != 0 && row.logged_in_gen == now &&
                  (acting_ < 0 || row.logged_in_uid == acting_ || (row.logged_in_uid == 0 && row.login_console == acting_));
  return k_ok;
}

int key::change_pin(int type, const uint8_t* old_pin, size_t old_n, const uint8_t* new_pin, size_t new_n) {
  if (remote_)
    return remote_->call<wire::op_change_pin>(type, wire::secret(old_pin, old_n), wire::secret(new_pin, new_n));
  if (!valid_type(type)) return k_bad_data;
  behaviour b;
  if (get_behaviour(b) != k_ok) return k_store;
  if (new_n < size_t(b.pin_min) || new_n > size_t(b.pin_max)) return k_pin_rule;
  sqlite3* db = store_.db();
  const login_by by{login_uid(), login_console()};
  return verified(db, gen_, by, type, old_pin, old_n, [&](const pin_row& row, uint64_t now) {
    return store_pin(db, type, new_pin, new_n, row.max_retries, now, by);
  });
}

}  // namespace vkey
