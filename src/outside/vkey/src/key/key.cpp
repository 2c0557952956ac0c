/*
 * Binds a key object either to a local SQLite store or, when detail::out_of_reach says the id is
 * out of reach, to a remote link; every method that handles a remote binding forwards to the link
 * while remote_ is set. Locally, check_present reads presence, login, PIN and fault state in one
 * query into state_, and the other methods act on that snapshot. may_hold compares the snapshot
 * with the held cache of decoded keys and drops the cache once the login ends or its serial
 * changes. view resets its cache when the store's data version changes, and check_present_again
 * reuses one unspent check result.
 */
#include <map>
#include <utility>

#include "key_internal.h"
#include "winport/session.h"
#include "remote.h"

namespace vkey {

using sql::stmt;

namespace detail {

// Reads the single presence row; a missing row gives k_store. current receives insert_gen even
// when the answer is k_no_key. With gen 0 only the row's existence matters. Otherwise the key must
// be present in exactly that insertion: present=1 and insert_gen=7 give k_ok for gen 7 and
// k_no_key for gen 6.
int presence(sqlite3* db, uint64_t gen, uint64_t* current) {
  stmt s(db, "SELECT present, insert_gen FROM presence");
  if (s.step() != SQLITE_ROW) return k_store;
  if (current) *current = uint64_t(s.i(1));
  if (gen == 0) return k_ok;
  return s.i(0) == 1 && uint64_t(s.i(1)) == gen ? k_ok : k_no_key;
}

// The login counts only while the key is present and the login belongs to the current insertion,
// where logged_in_gen 0 means no login. Every ?1 in the macro's condition takes the one bound
// value.
bool user_logged_in(sqlite3* db, int64_t acting) {
  stmt s(db,
         "SELECT 1 FROM pins, presence WHERE pins.type=2 AND presence.present=1 AND pins.logged_in_gen<>0"
         " AND pins.logged_in_gen=presence.insert_gen AND " VKEY_LOGIN_COUNTS_FOR("1"));
  s.bind(1, acting);
  return s.step() == SQLITE_ROW;
}

bool bump_login_serial(sqlite3* db) {
  stmt s(db, sql::kBumpLoginSerial);
  return s.done();
}

// Decodes through PKCS8_PRIV_KEY_INFO and then EVP_PKEY, and returns null when the row is missing
// or either step fails. The DER copy read from the row is wiped before returning, whatever the
// outcome.
EVP_PKEY* decode_private(sqlite3* db, uint16_t priv_id) {
  stmt s(db, "SELECT pkcs8 FROM secret_keys WHERE priv_id=?");
  s.bind(1, priv_id);
  if (s.step() != SQLITE_ROW) return nullptr;
  bytes der = s.b(0);
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* k = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  OPENSSL_cleanse(der.data(), der.size());
  return k;
}

// IFNULL turns an empty table's NULL sum into 0, so the addition stays numeric; no row at all also
// gives 0.
uint64_t used_bytes(sqlite3* db) {
  stmt s(db,
         "SELECT (SELECT IFNULL(SUM(length(data)),0) FROM dal_files) + (SELECT IFNULL(SUM(length(data)),0) FROM"
         " app_files)");
  return s.step() == SQLITE_ROW ? uint64_t(s.i(0)) : 0;
}

}  // namespace detail

// Kinds 4 to 18 and 40 to 48 inclusive; write_label sets byte 6 of the global file when it writes
// one of these.
bool sets_new_key_flag(int kind) { return (kind >= 4 && kind <= 18) || (kind >= 40 && kind <= 48); }

// Families 4 and 5 each map to three label kinds; any other family gets none, so pairs_of_label
// finds nothing for it.
std::vector<int> pair_family(int family) {
  if (family == 4) return {4, 14, 40};
  if (family == 5) return {5, 15, 41};
  return {};
}

// Keys decoded for the login of `serial`; EVP_PKEY_free clears their private parts.
struct key::held {
  // private_of matches a cached key on both priv_id and spki.
  struct private_key {
    uint16_t priv_id;
    bytes spki;
    EVP_PKEY* k;
  };
  // The login_serial these keys were decoded under; may_hold drops the whole set when state_ shows
  // a different one.
  uint64_t serial = 0;
  std::vector<private_key> privates;
  std::vector<std::pair<bytes, EVP_PKEY*>> publics;
  // Releases only the references this cache holds; callers that received an up-ref'd key still own
  // theirs.
  ~held() {
    for (auto& p : privates) EVP_PKEY_free(p.k);
    for (auto& p : publics) EVP_PKEY_free(p.second);
  }
};

key::key() = default;
key::~key() = default;

// The remote path records id and generation, opens the link and lets the far side fill state_; a
// link that fails to open gives k_no_key. The local path opens the store, and id_ and gen_ change
// only once that succeeds, after which the first check_present fills state_.
int key::bind(const std::string& id, uint64_t generation) {
  if (detail::out_of_reach(id)) {
    id_ = id, gen_ = generation;
    remote_ = detail::link::open(id, generation);
    state_ = key_state();
    return remote_ ? remote_->call<wire::op_bind>(id, generation, state_) : int(k_no_key);
  }
  int r = store_.open(id);
  if (r == no_such_key) return k_no_key;
  if (r != ok) return k_store;
  id_ = id, gen_ = generation;
  return check_present();
}

void key::act_for(uint32_t uid) {
  // On a remote binding this does nothing.
  if (!remote_) acting_ = int64_t(uid);
}

int64_t key::login_console() const {
  // An explicit acting user wins; otherwise the platform's console user is used, and failure and
  // uid 0 both give -1.
  if (acting_ >= 0) return acting_;
  uint32_t uid = 0;
  return winport::console_user(uid) && uid != 0 ? int64_t(uid) : -1;
}

void key::refuse_commits_when(bool (*cut)(void* ctx), void* ctx) {
  // Ignored on a remote binding. A null cut removes the hook; otherwise the hook is registered
  // with this object as its context.
  if (remote_) return;
  cut_ = cut, cut_ctx_ = ctx;
  if (!cut) {
    sqlite3_commit_hook(store_.db(), nullptr, nullptr);
    return;
  }
  // Asked at every commit, under the store's write lock: a cut that came before it rolls it back.
  sqlite3_commit_hook(
      store_.db(),
      [](void* p) {
        const key* k = static_cast<const key*>(p);
        // A nonzero return from a commit hook makes SQLite roll the transaction back instead of
        // committing it.
        return k->cut_(k->cut_ctx_) ? 1 : 0;
      },
      this);
}

int key::check_present() {
  if (remote_) {
    state_ = key_state();
    return remote_->call<wire::op_check_present>(state_);
  }
  // The pins table is left-joined, so a missing owner row gives login 0, remaining 0, uid 0 and
  // console -1. A missing behaviour row reads as require_login 1.
  stmt s(store_.db(),
         "SELECT pr.present, pr.insert_gen, IFNULL(p.logged_in_gen, 0), IFNULL(p.remaining, 0),"
         " IFNULL((SELECT CAST(value AS INTEGER) FROM meta WHERE name='login_serial'), 0),"
         " IFNULL((SELECT require_login FROM behaviour), 1),"
         " IFNULL((SELECT value FROM meta WHERE name='journal'), '0') = '1',"
         " EXISTS(SELECT 1 FROM faults WHERE face<>'hid' AND remaining<>0),"
         " IFNULL(p.logged_in_uid, 0), IFNULL(p.login_console, -1)"
         " FROM presence pr LEFT JOIN pins p ON p.type=2");
  key_state st;
  // With no presence row, the state resets to defaults, held keys are dropped and
  // check_present_again has no result to reuse.
  if (s.step() != SQLITE_ROW) {
    state_ = st;
    drop_held();
    check_unused_ = false;
    return k_store;
  }
  uint64_t now = uint64_t(s.i(1)), login = uint64_t(s.i(2));
  // A binding with gen_ 0 needs only present=1; any other binding also needs the current insertion
  // to match the bound generation.
  st.present = s.i(0) == 1 && (gen_ == 0 || now == gen_);
  // The login must belong to the current insertion. When acting for a user, it must be that user's
  // own login (column 8) or an owner login (uid 0) made while that user was at the console (column
  // 9), mirroring VKEY_LOGIN_COUNTS_FOR.
  st.logged_in = s.i(0) == 1 && login != 0 && login == now &&
                 (acting_ < 0 || s.i(8) == acting_ || (s.i(8) == 0 && s.i(9) == acting_));
  // A remaining count of 0 or less, including when there is no pins row, counts as locked.
  st.pin_locked = s.i(3) <= 0;
  st.login_serial = uint64_t(s.i(4));
  st.require_login = s.i(5) != 0;
  st.journal = s.i(6) != 0;
  st.faults = s.i(7) != 0;
  // The store's change counter as this read saw it (any commit, by any connection, changes it).
  unsigned int version = 0;
  // If this call fails, content_stamp keeps key_state's default. view() rebuilds its cache on
  // every call while the stamp is negative.
  if (sqlite3_file_control(store_.db(), "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK)
    st.content_stamp = int64_t(version);
  state_ = st;
  may_hold();  // drops what an ended login held
  // A gen_ 0 binding gets k_ok here even when the key is absent.
  check_result_ = gen_ == 0 || st.present ? k_ok : k_no_key;
  check_unused_ = true;
  return check_result_;
}

int key::check_present_again() {
  if (remote_) {
    state_ = key_state();
    return remote_->call<wire::op_check_present_again>(state_);
  }
  // The first call after a successful check_present reuses its result. Later calls, and calls
  // after forget_check or a failed check, query again.
  if (!check_unused_) return check_present();
  check_unused_ = false;
  return check_result_;
}

void key::forget_check() {
  if (remote_) remote_->call<wire::op_forget_check>();
  check_unused_ = false;
}

int key::info(key_info& out) {
  if (remote_) return remote_->call<wire::op_load>(out);
  return store_.load(out) == ok ? k_ok : k_store;
}

call_fault key::take_call_fault(const std::string& face, const std::string& op) {
  call_fault f;
  if (remote_) remote_->call<wire::op_take_call_fault>(face, op, f);
  else f = store_.take_call_fault(face, op);
  return f;
}

void key::journal(const std::string& face, const std::string& op, const std::string& summary, int result) {
  if (remote_) remote_->call<wire::op_journal>(face, op, summary, result);
  else store_.journal(face, op, summary, result);
}

// Keys may be held only while the key is present, logged in, not PIN-locked and carrying a nonzero
// serial. For example, keys held under serial 5 are dropped once state_ shows serial 6.
bool key::may_hold() {
  const key_state& st = state_;
  bool ok = st.present && st.logged_in && !st.pin_locked && st.login_serial != 0;
  if (held_ && (!ok || held_->serial != st.login_serial)) drop_held();
  return ok;
}

void key::drop_held() { held_.reset(); }

// The caller must free the result. A cached key comes back with one more reference, or null if
// up_ref fails. Otherwise the DER must be consumed exactly, and trailing bytes reject it. When
// holding is allowed, the cache takes its own extra reference, so the caller's free leaves the
// cached copy alive.
EVP_PKEY* key::public_of(const bytes& spki) {
  bool hold = may_hold();
  if (hold && held_)
    for (auto& p : held_->publics)
      if (p.first == spki) return EVP_PKEY_up_ref(p.second) == 1 ? p.second : nullptr;
  const unsigned char* p = spki.data();
  EVP_PKEY* k = spki.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (k && p != spki.data() + spki.size()) EVP_PKEY_free(k), k = nullptr;
  if (k && hold && EVP_PKEY_up_ref(k) == 1) {
    if (!held_) held_ = std::make_unique<held>();
    held_->serial = state_.login_serial;
    held_->publics.emplace_back(spki, k);
  }
  return k;
}

// Uses the same reference scheme as public_of, with the cache keyed by priv_id and spki.
EVP_PKEY* key::private_of(const keypair_info& pair) {
  bool hold = may_hold();
  if (hold && held_)
    for (auto& p : held_->privates)
      if (p.priv_id == pair.priv_id && p.spki == pair.spki) return EVP_PKEY_up_ref(p.k) == 1 ? p.k : nullptr;
  EVP_PKEY* k = detail::decode_private(store_.db(), pair.priv_id);
  if (k && hold && EVP_PKEY_up_ref(k) == 1) {
    if (!held_) held_ = std::make_unique<held>();
    held_->serial = state_.login_serial;
    held_->privates.push_back({pair.priv_id, pair.spki, k});
  }
  return k;
}

key::view_cache& key::view() {
  if (!view_) view_ = std::make_unique<view_cache>();
  // A stamp that differs from state_'s means some commit seen by check_present happened, so the
  // cached rows and pairs are discarded.
  if (view_->stamp != state_.content_stamp || state_.content_stamp < 0) {
    *view_ = view_cache();
    view_->stamp = state_.content_stamp;
  }
  return *view_;
}

int key::get_behaviour(behaviour& out) {
  if (remote_) return remote_->call<wire::op_get_behaviour>(out);
  stmt s(store_.db(), "SELECT require_login, write_requires_login, pin_min, pin_max, total_space FROM behaviour");
  if (s.step() != SQLITE_ROW) return k_store;
  out.require_login = s.i(0) != 0, out.write_requires_login = s.i(1) != 0;
  out.pin_min = int(s.i(2)), out.pin_max = int(s.i(3)), out.total_space = uint32_t(s.i(4));
  return k_ok;
}

int key::set_behaviour(const behaviour& b) {
  if (remote_) return k_unsupported;
  // The statement has no WHERE clause, so it updates every behaviour row.
  stmt s(store_.db(),
         "UPDATE behaviour SET require_login=?, write_requires_login=?, pin_min=?, pin_max=?, total_space=?");
  s.bind(1, b.require_login ? 1 : 0).bind(2, b.write_requires_login ? 1 : 0).bind(3, b.pin_min).bind(4, b.pin_max);
  s.bind(5, b.total_space);
  return s.done() ? k_ok : k_store;
}

int key::add_container(const container_row& c) {
  if (remote_) return k_unsupported;
  // Names must be 1 to 63 bytes long. Any insert failure is reported as k_file_exists, not only a
  // name clash.
  if (c.name.empty() || c.name.size() > 63) return k_bad_data;
  stmt s(store_.db(),
         "INSERT INTO saf_containers(name, alg, sig_cert_text, sig_cert_kind, enc_cert_text, enc_cert_kind,"
         " sig_pair_text, sig_pair_kind, enc_pair_text, enc_pair_kind, scan) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  s.bind(1, c.name).bind(2, c.alg).bind(3, c.sig_cert_text).bind(4, c.sig_cert_kind).bind(5, c.enc_cert_text);
  s.bind(6, c.enc_cert_kind).bind(7, c.sig_pair_text).bind(8, c.sig_pair_kind).bind(9, c.enc_pair_text);
  s.bind(10, c.enc_pair_kind).bind(11, c.scan ? 1 : 0);
  return s.done() ? k_ok : k_file_exists;
}

int key::list_containers(std::vector<container_row>& out) {
  if (remote_) return k_unsupported;
  out.clear();
  stmt s(store_.db(),
         "SELECT name, alg, sig_cert_text, sig_cert_kind, enc_cert_text, enc_cert_kind, sig_pair_text, sig_pair_kind,"
         " enc_pair_text, enc_pair_kind, scan FROM saf_containers ORDER BY seq");
  // Rows come back in seq order. A step error ends the loop, but the method still returns k_ok.
  while (s.step() == SQLITE_ROW) {
    container_row c;
    c.name = s.t(0), c.alg = s.t(1), c.sig_cert_text = s.t(2), c.sig_cert_kind = int(s.i(3));
    c.enc_cert_text = s.t(4), c.enc_cert_kind = int(s.i(5)), c.sig_pair_text = s.t(6), c.sig_pair_kind = int(s.i(7));
    c.enc_pair_text = s.t(8), c.enc_pair_kind = int(s.i(9)), c.scan = s.i(10) != 0;
    out.push_back(c);
  }
  return k_ok;
}

int key::used_space(uint64_t& out) {
  if (remote_) return k_unsupported;
  // Counts both file tables without checking presence.
  out = detail::used_bytes(store_.db());
  return k_ok;
}

}  // namespace vkey
