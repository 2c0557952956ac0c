// The simulated key's operations, one model for every face (device API, device library, SAF, the
// tool): PINs with retry counters, labels (the device library's class-3 files), the 64-byte global
// file, device-library files, data files, key pairs and the private-key operations. Each operation
// is one transaction on the key's store; private keys never leave this library.
//
// A process that can open the key's store (root; a user on a machine root of its own) works on it
// in place. Any other process reaches a present key through the key's server (vkeyd), which runs
// the same operations on its own binding and answers alike (vkey/wire.h); the server serves root
// and the console session's user only, and cuts a user who has left the console: every later call
// of such a binding answers k_no_key, as after a removal. Setting PINs, counters and behaviour,
// and adding pairs, files and containers stay the store owner's (k_unsupported on that road).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vkey/store.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace vkey {

using bytes = std::vector<uint8_t>;

namespace detail {
class link;
}

// Results of the key, one list for every face; each face maps them to its own codes.
enum key_code : int {
  k_ok = 0,
  k_locked = -1,           // this try locked the PIN
  k_already_locked = -2,   // the PIN was locked before
  k_unsupported = -9,
  k_no_type_key = -111,    // no present key of the device type
  k_no_session = -112,
  k_no_key = -113,         // absent, removed, or inserted again since binding
  k_label_absent = -204,
  k_write_only = -205,
  k_no_file = -206,
  k_past_end = -207,
  k_file_exists = -208,
  k_no_space = -209,
  k_small_buffer = -210,   // the needed length is reported
  k_not_logged_in = -301,
  k_unknown_pair = -302,
  k_pin_rule = -303,
  k_bad_data = -304,
  k_no_extension = -401,
  k_store = -500,          // the store or the crypto library failed
};

// PIN types as the device API and the device library number them.
enum pin_type : int { pin_so = 1, pin_user = 2 };

// Largest label value the key stores (the device API's label ceiling).
constexpr size_t max_label_value = 8192;

// Label kinds: data 3; RSA-1024 pairs 4/5, RSA-2048 pairs 14/15, SM2 pairs 40/41; certificates
// 7/8, 17/18, 47/48; the CA certificate 9. Kinds whose writing sets the global file's new-key flag.
bool sets_new_key_flag(int kind);
// The pair kinds of a family: 4 = signature (4, 14, 40), 5 = exchange (5, 15, 41); others none.
std::vector<int> pair_family(int family);

// One class-3 file: state (1 live), kind, access (2 write-only), text and value.
struct label_record {
  uint32_t number = 0;
  uint8_t state = 1, kind = 0, access = 3;
  std::string text;
  bytes value;
};
// The record's bytes: state, N, kind, access, V (big-endian u16), text, value.
bytes encode_label(const label_record& r);
// Reads a record through a cursor; false when a length runs past the bytes given.
bool decode_label(const uint8_t* p, size_t n, label_record& out);

struct behaviour {
  bool require_login = true, write_requires_login = false;
  int pin_min = 6, pin_max = 16;
  uint32_t total_space = 1u << 20;
};

struct pin_state {
  bool set = false;
  int max_retries = 0, remaining = 0;
  bool logged_in = false;
};

struct keypair_info {
  uint16_t pub_id = 0, priv_id = 0;
  std::string alg;  // "rsa" or "sm2"
  int bits = 0;
  bytes spki;
};

struct container_row {
  std::string name, alg;
  std::string sig_cert_text, enc_cert_text, sig_pair_text, enc_pair_text;
  int sig_cert_kind = 7, enc_cert_kind = 8, sig_pair_kind = 0, enc_pair_kind = 0;
  bool scan = false;
};

// The key's state as one query reads it: presence in the bound insertion, the user login of that
// insertion (and the serial every new login gets), the behaviour's login rule, whether the call
// journal and call faults are on, and the store's change stamp for caches of its content.
struct key_state {
  bool present = false;
  bool logged_in = false;
  bool pin_locked = false;
  uint64_t login_serial = 0;
  bool require_login = true;
  bool journal = false, faults = false;
  int64_t content_stamp = -1;
};

class key {
 public:
  key();
  ~key();
  key(const key&) = delete;
  key& operator=(const key&) = delete;
  // A face binds to a key for one insertion: every operation then fails with k_no_key once the
  // key is removed or inserted again. The tool binds with generation 0: no presence needed.
  int bind(const std::string& id, uint64_t generation);
  const std::string& id() const { return id_; }
  uint64_t generation() const { return gen_; }
  // Whether this binding goes through the key's server, and its connection (this library's).
  bool remote() const { return remote_ != nullptr; }
  detail::link* server_link() { return remote_.get(); }
  // The store, in place only (the tool, tests and this library's own operations).
  store& raw() { return store_; }
  // For the key's server, on the binding of one connection: the binding acts for `uid`, the
  // connection's peer. A login it makes is that user's, and only a login of that user's counts for
  // it (its private-key operations, its login state, its logout), or one the store's owner made
  // while that user was at the console (root's services act for the console user). A binding in
  // place acts for the store's owner, for whom any login counts. In place only.
  void act_for(uint32_t uid);
  int64_t acting_for() const { return acting_; }
  // For the key's server, on the binding of one connection: once `cut(ctx)` answers true, no
  // transaction of this binding commits (each is rolled back), so a request that was running when
  // its user left the console changes nothing of the key. In place only.
  void refuse_commits_when(bool (*cut)(void* ctx), void* ctx);
  // k_ok while the bound insertion lasts; refreshes state().
  int check_present();
  // The state as the last check read it.
  const key_state& state() const { return state_; }
  // The last check's result for the one lookup that follows it at once (a face's call checks at its
  // start, then finds its container); a fresh check when it has been used or forgotten.
  int check_present_again();
  void forget_check();

  // What a face's call keeps in the key's store: the identity and presence; the call fault scripted
  // for this call of the face ("api", "dal", "saf"), consumed; one line of the call journal.
  int info(key_info& out);
  call_fault take_call_fault(const std::string& face, const std::string& op);
  void journal(const std::string& face, const std::string& op, const std::string& summary, int result);

  // PINs: PBKDF2-HMAC-SHA256 (16-byte salt, 10,000 rounds) compared in constant time. A wrong PIN
  // lowers the counter in the transaction that compares. login: 0; n > 0 tries left; k_locked;
  // k_already_locked. Login holds key-wide for the insertion.
  int set_pin(int type, const uint8_t* pin, size_t n, int max_retries);
  int set_pin_counters(int type, int max_retries, int remaining);
  int login(int type, const uint8_t* pin, size_t n);
  int logout(int type);
  // What the console passing does to the login (a login is its user's): a login a user made through
  // the key's server ends; one the store's owner made (root's processes) stays, but counts for no
  // user from then on. k_ok also when there was none (nothing is written then). The store's owner
  // only.
  int logout_users();
  int pin_info(int type, pin_state& out);
  // Checks the new PIN's length first (k_pin_rule, no try used), then the old PIN as login does,
  // then stores the new one, resets the counter and logs in.
  int change_pin(int type, const uint8_t* old_pin, size_t old_n, const uint8_t* new_pin, size_t new_n);

  int get_behaviour(behaviour& out);
  int set_behaviour(const behaviour& b);

  // Labels: the live record with that text and kind and the highest number.
  int find_label(const std::string& text, int kind, label_record& out);
  // The value; k_label_absent, k_write_only.
  int read_label(const std::string& text, int kind, bytes& value);
  // Appends a record at the label count and counts it, in one transaction.
  int write_label(const std::string& text, int kind, int access, const bytes& value);
  // Marks the live record deleted (state 0); k_label_absent when there is none.
  int delete_label(const std::string& text, int kind);
  int list_labels(std::vector<label_record>& out);

  // The 64-byte global file; k_past_end beyond it.
  int read_global(uint32_t offset, uint32_t length, uint8_t* out);
  int write_global(uint32_t offset, const uint8_t* data, uint32_t length);

  // Device-library files by (class, id): fixed size, zero-filled at creation.
  int create_dal_file(int cls, uint32_t id, uint32_t size);
  int read_dal_file(int cls, uint32_t id, uint32_t offset, uint32_t length, uint8_t* out);
  int write_dal_file(int cls, uint32_t id, uint32_t offset, const uint8_t* data, uint32_t length);

  // Data files of the device API and SAF by (type, id): reads fill exactly `length` bytes.
  int read_file(int type, uint32_t id, uint32_t offset, uint32_t length, uint8_t* out);
  int write_file(int type, uint32_t id, uint32_t offset, const uint8_t* data, uint32_t length);
  // The tool's form: the file becomes exactly `content` (created when missing).
  int put_file(int type, uint32_t id, const bytes& content);
  int file_size(int type, uint32_t id, uint32_t& size);
  int list_files(std::vector<std::pair<std::pair<int, uint32_t>, uint32_t>>& out);

  // Key pairs. The private half is kept as PKCS#8 and read only inside this library.
  int import_pair(const void* evp_pkey, keypair_info& out);
  int generate_pair(const std::string& alg, int bits, keypair_info& out);
  int pair_info(uint16_t pub_id, keypair_info& out);
  // The pair that a key-pair label of the family names (4 signature, 5 exchange): the live label
  // with the highest number; pairs_of_label gives all of them, highest first.
  int pair_of_label(const std::string& text, int family, keypair_info& out);
  int pairs_of_label(const std::string& text, int family, std::vector<keypair_info>& out);

  // Private-key operations over the pair of `text` and `family`. They need the user login unless
  // the key's behaviour says otherwise, and check presence before they answer.
  // Attached PKCS#7 SignedData, SHA-256, by the family's pair whose public key `cert` holds;
  // RSA only (k_unsupported for SM2).
  int pkcs7_sign(const std::string& text, int family, const bytes& cert, const bytes& data, bytes& out);
  // Opens a PKCS#7 EnvelopedData with the family's RSA pairs (k_unsupported when only SM2 ones).
  int pkcs7_open(const std::string& text, int family, const bytes& envelope, bytes& out);

  int add_container(const container_row& c);
  int list_containers(std::vector<container_row>& out);

  // Bytes the key's files hold (FreeSpace = total_space minus this).
  int used_space(uint64_t& out);

  // Decoded keys are held only while the user login that the last check saw lasts: a logout, a
  // failed login, a PIN lock, removal or another insertion (seen by any process) drops and frees
  // them at the next check. The public key of a SubjectPublicKeyInfo, as a new reference; null
  // when it does not decode.
  evp_pkey_st* public_of(const bytes& spki);
  // The private key of a pair for one operation, as a new reference; null when it does not decode.
  evp_pkey_st* private_of(const keypair_info& pair);
  // Lookups of the store's content (container rows, resolved key-pair labels) kept while no
  // process has changed the store since the last check.
  struct view_cache;
  view_cache& view();

 private:
  bool may_hold();
  void drop_held();
  // Whose a login this binding makes is: the user it acts for, 0 (the store's owner) in place; and
  // the console user it is made under (the owner's: the console's user now, -1 none).
  int64_t login_uid() const { return acting_ >= 0 ? acting_ : 0; }
  int64_t login_console() const;

  std::string id_;
  uint64_t gen_ = 0;
  store store_;
  key_state state_;
  bool check_unused_ = false;
  int check_result_ = k_store;
  struct held;
  std::unique_ptr<held> held_;
  std::unique_ptr<view_cache> view_;
  std::unique_ptr<detail::link> remote_;
  int64_t acting_ = -1;  // the user a server's binding acts for; -1 in place
  bool (*cut_)(void*) = nullptr;
  void* cut_ctx_ = nullptr;
};

}  // namespace vkey
