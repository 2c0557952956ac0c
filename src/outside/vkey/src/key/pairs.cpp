// Key pairs and the operations that use a private key. The private half is read from the store
// into a lent key that lives for one operation and is freed (and its DER wiped) when it ends.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "key_internal.h"
#include "remote.h"

namespace vkey {

using sql::stmt;

namespace {

struct bio_holder {
  BIO* b;
  explicit bio_holder(BIO* p) : b(p) {}
  ~bio_holder() { BIO_free(b); }
};

// A read that yields no bytes gives an empty result.
bytes bio_bytes(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? bytes(p, p + n) : bytes();
}

// Accepts keys typed as SM2, and EC keys whose group parameter is named SM2.
bool is_sm2(const EVP_PKEY* k) {
  if (EVP_PKEY_is_a(k, "SM2")) return true;
  char group[64] = {0};
  size_t n = 0;
  return EVP_PKEY_is_a(k, "EC") && EVP_PKEY_get_utf8_string_param(k, "group", group, sizeof group, &n) == 1 &&
         std::string(group) == "SM2";
}

bool read_pair(sqlite3* db, uint16_t pub_id, keypair_info& out) {
  stmt s(db, "SELECT pub_id, priv_id, alg, bits, spki FROM keypairs WHERE pub_id=?");
  s.bind(1, pub_id);
  if (s.step() != SQLITE_ROW) return false;
  out.pub_id = uint16_t(s.i(0)), out.priv_id = uint16_t(s.i(1)), out.alg = s.t(2), out.bits = int(s.i(3));
  out.spki = s.b(4);
  return true;
}

}  // namespace

// Only RSA and SM2 keys are accepted. The public half is stored as SPKI DER and the private half
// as PKCS#8 DER. w is declared after secret, so it is destroyed first, and the DER is wiped before
// it is freed on every return path.
int key::import_pair(const void* evp_pkey, keypair_info& out) {
  if (remote_) return k_unsupported;
  // The key arrives through a void pointer and is not freed here.
  auto* k = static_cast<EVP_PKEY*>(const_cast<void*>(evp_pkey));
  if (!k) return k_bad_data;
  keypair_info info;
  if (EVP_PKEY_is_a(k, "RSA")) info.alg = "rsa";
  else if (is_sm2(k)) info.alg = "sm2";
  else return k_unsupported;
  info.bits = EVP_PKEY_get_bits(k);
  unsigned char* spki = nullptr;
  int n = i2d_PUBKEY(k, &spki);
  if (n <= 0) return k_bad_data;
  info.spki.assign(spki, spki + n);
  OPENSSL_free(spki);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  if (!p8) return k_bad_data;
  unsigned char* der = nullptr;
  int dn = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (dn <= 0) return k_bad_data;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> secret(der, [](unsigned char* p) { OPENSSL_free(p); });
  struct wipe {
    unsigned char* p;
    int n;
    ~wipe() { OPENSSL_cleanse(p, static_cast<size_t>(n)); }
  } w{der, dn};

  sqlite3* db = store_.db();
  sql::txn tx(db, true);
  if (!tx.began()) return k_store;
  int r = check_present();
  if (r != k_ok) return r;
  // Ids are taken in pairs from next_key_id, starting at 1 when the row is absent. For example, a
  // counter of 9 gives pub_id 9 and priv_id 10, and stores 11.
  int64_t next = 1;
  {
    stmt s(db, "SELECT value FROM meta WHERE name='next_key_id'");
    if (s.step() == SQLITE_ROW) next = std::atoll(s.t(0).c_str());
  }
  // Refuses counters below 1, and counters that would put priv_id above 0xFFFF.
  if (next < 1 || next + 1 > 0xFFFF) return k_no_space;
  info.pub_id = uint16_t(next), info.priv_id = uint16_t(next + 1);
  stmt m(db, "UPDATE meta SET value=? WHERE name='next_key_id'");
  m.bind(1, std::to_string(next + 2));
  stmt p(db, "INSERT INTO keypairs(pub_id, priv_id, alg, bits, spki) VALUES(?,?,?,?,?)");
  p.bind(1, info.pub_id).bind(2, info.priv_id).bind(3, info.alg).bind(4, info.bits).bind_blob(5, info.spki);
  stmt q(db, "INSERT INTO secret_keys(priv_id, pkcs8) VALUES(?,?)");
  q.bind(1, info.priv_id).bind_blob(2, der, static_cast<size_t>(dn));
  // All three writes must succeed before the commit, and out is filled only after the commit.
  if (!m.done() || !p.done() || !q.done()) return k_store;
  if (!tx.commit()) return k_store;
  out = info;
  return k_ok;
}

int key::generate_pair(const std::string& alg, int bits, keypair_info& out) {
  if (remote_) return k_unsupported;
  EVP_PKEY* k = nullptr;
  // Generation is long work: it runs before the short transaction that stores the pair.
  if (alg == "rsa" && bits >= 1024 && bits <= 4096) k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
  else if (alg == "sm2") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  else return k_bad_data;
  if (!k) return k_store;
  // import_pair stores its own DER encoding, so the generated key is freed here on every outcome.
  int r = import_pair(k, out);
  EVP_PKEY_free(k);
  return r;
}

int key::pair_info(uint16_t pub_id, keypair_info& out) {
  if (remote_) return k_unsupported;
  int r = check_present();
  if (r != k_ok) return r;
  // Gives k_unknown_pair when no pair has that pub_id.
  return read_pair(store_.db(), pub_id, out) ? k_ok : k_unknown_pair;
}

// The pairs that live key-pair labels of `text` and the family name, highest number first.
int key::pairs_of_label(const std::string& text, int family, std::vector<keypair_info>& out) {
  if (remote_) return k_unsupported;
  out.clear();
  std::vector<label_record> labels;
  int r = check_present();
  if (r != k_ok) return r;
  list_labels(labels);
  std::vector<int> kinds = pair_family(family);
  // Walking the list backwards visits higher label numbers first, so out begins with the newest
  // binding.
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    // A key-pair label's value is exactly 4 bytes: a big-endian pub_id followed by a big-endian
    // priv_id, so 00 09 00 0A names pair 9 and 10.
    if (it->state != 1 || it->text != text || it->value.size() != 4) continue;
    if (std::find(kinds.begin(), kinds.end(), it->kind) == kinds.end()) continue;
    keypair_info info;
    uint16_t pub = detail::be16(it->value.data()), priv = detail::be16(it->value.data() + 2);
    // A label is skipped when its pub_id no longer exists or its priv_id disagrees with the stored
    // pair.
    if (read_pair(store_.db(), pub, info) && info.priv_id == priv) out.push_back(info);
  }
  return k_ok;
}

int key::pair_of_label(const std::string& text, int family, keypair_info& out) {
  if (remote_) return remote_->call<wire::op_pair_of_label>(text, family, out);
  std::vector<keypair_info> pairs;
  int r = pairs_of_label(text, family, pairs);
  if (r != k_ok) return r;
  if (pairs.empty()) return k_unknown_pair;
  // The newest matching pair wins.
  out = pairs.front();
  return k_ok;
}

namespace {

// What a private-key operation needs before it starts: presence, the login, the family's pairs.
int prepare(key& k, sqlite3* db, const std::string& text, int family, std::vector<keypair_info>& pairs) {
  // Presence is checked first, then the login rule. When require_login is set, a live login for
  // the acting user must exist in the store itself, not merely in state_.
  int r = k.check_present();
  if (r != k_ok) return r;
  behaviour b;
  if (k.get_behaviour(b) != k_ok) return k_store;
  if (b.require_login && !detail::user_logged_in(db, k.acting_for())) return k_not_logged_in;
  r = k.pairs_of_label(text, family, pairs);
  if (r != k_ok) return r;
  return pairs.empty() ? k_unknown_pair : k_ok;
}

// Returns empty bytes when the certificate's key cannot be encoded.
bytes spki_of(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(X509_get0_pubkey(x), &der);
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

}  // namespace

int key::pkcs7_sign(const std::string& text, int family, const bytes& cert, const bytes& data, bytes& out) {
  if (remote_) return remote_->call<wire::op_pkcs7_sign>(text, family, cert, data, out);
  std::vector<keypair_info> pairs;
  int r = prepare(*this, store_.db(), text, family, pairs);
  if (r != k_ok) return r;
  const unsigned char* p = cert.data();
  std::unique_ptr<X509, void (*)(X509*)> x(d2i_X509(nullptr, &p, static_cast<long>(cert.size())), X509_free);
  if (!x) return k_bad_data;
  // The signer's pair is the one whose public key the certificate holds.
  bytes spki = spki_of(x.get());
  // The match compares exact DER bytes.
  auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const keypair_info& i) { return i.spki == spki; });
  if (pair == pairs.end()) return k_bad_data;
  if (pair->alg != "rsa") return k_unsupported;
  detail::lent_key lk(*this, *pair);
  if (!lk.get()) return k_store;
  bio_holder in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  // PKCS7_PARTIAL lets the signer be added before PKCS7_final reads and signs the data. The digest
  // is SHA-256, and binary mode leaves the content untranslated.
  std::unique_ptr<PKCS7, void (*)(PKCS7*)> p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, PKCS7_PARTIAL | PKCS7_BINARY),
                                              PKCS7_free);
  if (!p7 || !PKCS7_sign_add_signer(p7.get(), x.get(), lk.get(), EVP_sha256(), PKCS7_BINARY) ||
      PKCS7_final(p7.get(), in.b, PKCS7_BINARY) != 1)
    return k_store;
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(p7.get(), &der);
  if (n <= 0) return k_store;
  bytes result(der, der + n);
  OPENSSL_free(der);
  r = check_present();  // a removal during the operation fails it
  if (r != k_ok) return r;
  out = std::move(result);
  return k_ok;
}

// Tries each RSA pair of the label until one decrypts. On a remote binding the plaintext comes
// back wrapped in a wire::secret.
int key::pkcs7_open(const std::string& text, int family, const bytes& envelope, bytes& out) {
  if (remote_) {
    wire::secret opened;
    int r = remote_->call<wire::op_pkcs7_open>(text, family, envelope, opened);
    out = std::move(opened.b);
    return r;
  }
  std::vector<keypair_info> pairs;
  int r = prepare(*this, store_.db(), text, family, pairs);
  if (r != k_ok) return r;
  const unsigned char* p = envelope.data();
  std::unique_ptr<PKCS7, void (*)(PKCS7*)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(envelope.size())), PKCS7_free);
  if (!p7 || !PKCS7_type_is_enveloped(p7.get())) return k_bad_data;
  bool any_rsa = false;
  bytes result;
  for (const auto& pair : pairs) {
    if (pair.alg != "rsa") continue;
    any_rsa = true;
    detail::lent_key lk(*this, pair);
    if (!lk.get()) return k_store;
    bio_holder plain(BIO_new(BIO_s_mem()));
    // When decryption fails with one pair's key, the loop moves on to the next pair.
    if (PKCS7_decrypt(p7.get(), lk.get(), nullptr, plain.b, 0) == 1) {
      result = bio_bytes(plain.b);
      // The plaintext is handed out only if the key is still present afterwards; otherwise it is
      // wiped before the error returns.
      r = check_present();
      if (r != k_ok) {
        OPENSSL_cleanse(result.data(), result.size());
        return r;
      }
      out = std::move(result);
      return k_ok;
    }
  }
  // With no RSA pair at all the result is k_unsupported; if RSA pairs exist but none of them could
  // decrypt the envelope, the result is k_bad_data.
  return any_rsa ? k_bad_data : k_unsupported;
}

}  // namespace vkey
