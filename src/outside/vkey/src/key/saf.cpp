// The SAF view of the key: container rows name the labels that hold their certificates and
// pairs, so nothing is copied; private-key operations lend the pair's key for one call.
#include "vkey/saf.h"

#include <openssl/rsa.h>

#include <memory>

#include "key_internal.h"
#include "remote.h"

namespace vkey {

namespace {

// Device information of every simulated key: GM/T 0006 capability bits for RSA, SM2 (signature
// and encryption), SM4, SM3, SHA-1 and SHA-256.
constexpr uint32_t kSymCap = 0x00000400, kAsymCap = 0x00030500, kHashCap = 0x00000007, kAuthAlg = 0x00000401;
constexpr const char* kMaker = "VKEY";

using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)>;

// A certificate label's value; false when the row has none or the label cannot be read.
bool cert_of(key& k, const std::string& text, int kind, bytes& der) {
  return !text.empty() && k.read_label(text, kind, der) == k_ok && !der.empty();
}

// The pair a container holds for a usage, by the store's content as the last check saw it.
int pair_in_view(key& k, const container_row& c, uint32_t usage, keypair_info& out);

// The checks before a private key is used: presence, the login, the pair.
int lend(key& k, const container_row& c, uint32_t usage, keypair_info& pair) {
  int r = k.check_present();
  if (r != k_ok) return r;
  // Scan containers (flagged, or named with the marker) sign without the login.
  bool scan = c.scan || c.name.find("SCAN_CONTAINER") != std::string::npos;
  if (k.state().require_login && !scan && !k.state().logged_in) return k_not_logged_in;
  return pair_in_view(k, c, usage, pair);
}

// Runs one private-key operation (`op` fills `out` and returns false when it fails on the data)
// and answers only while the key is still present.
template <class Op>
int with_private(key& k, const container_row& c, uint32_t usage, bytes& out, Op op) {
  keypair_info pair;
  int r = lend(k, c, usage, pair);
  if (r != k_ok) return r;
  detail::lent_key lk(k, pair);
  if (!lk.get()) return k_store;
  ctx_ptr ctx(EVP_PKEY_CTX_new(lk.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx) return k_store;
  bytes result;
  if (!op(pair, ctx.get(), result)) {
    OPENSSL_cleanse(result.data(), result.size());
    return k_bad_data;
  }
  r = k.check_present();
  if (r != k_ok) {
    OPENSSL_cleanse(result.data(), result.size());
    return r;
  }
  out = std::move(result);
  return k_ok;
}

// The container rows of a key that is still present.
int rows_of(key& k, std::vector<container_row>& rows) {
  int r = k.check_present();
  if (r == k_ok) k.list_containers(rows);
  return r;
}

}  // namespace

int saf_alg_code(const std::string& alg) {
  if (alg == "rsa1024") return 0;
  if (alg == "rsa2048") return 10;
  if (alg == "sm2") return 40;
  return -1;
}

int saf_certificates(key& k, std::vector<saf_cert_entry>& out) {
  if (auto* l = k.server_link()) return l->call<wire::op_saf_certificates>(out);
  out.clear();
  std::vector<container_row> rows;
  int r = rows_of(k, rows);
  if (r != k_ok) return r;
  for (const auto& c : rows) {
    saf_cert_entry e;
    e.container = c.name, e.alg_code = saf_alg_code(c.alg);
    if (out.size() < 64 && cert_of(k, c.enc_cert_text, c.enc_cert_kind, e.der)) {
      e.usage = usage_exchange;
      out.push_back(e);
    }
    if (out.size() < 64 && cert_of(k, c.sig_cert_text, c.sig_cert_kind, e.der)) {
      e.usage = usage_signature;
      out.push_back(e);
    }
  }
  return k_ok;
}

int saf_container_list(key& k, std::vector<saf_container_entry>& out) {
  if (auto* l = k.server_link()) return l->call<wire::op_saf_container_list>(out);
  out.clear();
  std::vector<container_row> rows;
  int r = rows_of(k, rows);
  if (r != k_ok) return r;
  for (const auto& c : rows) {
    if (out.size() == 64) break;
    saf_container_entry e;
    e.name = c.name, e.alg_code = saf_alg_code(c.alg);
    keypair_info pair;
    if (saf_pair(k, c, usage_exchange, pair) == k_ok) e.usages |= usage_exchange;
    if (saf_pair(k, c, usage_signature, pair) == k_ok) e.usages |= usage_signature;
    out.push_back(e);
  }
  return k_ok;
}

namespace {

// The first row whose name is a prefix of `given`, as the last check saw the store.
int container_in_view(key& k, const std::string& given, container_row& out) {
  key::view_cache& v = k.view();
  if (!v.have_rows) {
    k.list_containers(v.rows);
    v.have_rows = true;
  }
  for (const auto& c : v.rows) {
    if (!c.name.empty() && given.compare(0, c.name.size(), c.name) == 0) {
      out = c;
      return k_ok;
    }
  }
  return k_label_absent;
}

}  // namespace

int saf_find_container(key& k, const std::string& given, container_row& out) {
  if (auto* l = k.server_link()) return l->call<wire::op_saf_find_container>(given, out);
  int r = k.check_present();
  return r != k_ok ? r : container_in_view(k, given, out);
}

namespace {

// The pair that the label names, looked up in the store.
int resolve_pair(key& k, const std::string& text, int kind, keypair_info& out) {
  label_record rec;
  int r = k.find_label(text, kind, rec);
  if (r == k_label_absent) return k_unknown_pair;
  if (r != k_ok) return r;
  if (rec.value.size() != 4) return k_unknown_pair;
  keypair_info pair;
  r = k.pair_info(detail::be16(rec.value.data()), pair);
  if (r != k_ok) return r;
  if (pair.priv_id != detail::be16(rec.value.data() + 2)) return k_unknown_pair;
  out = pair;
  return k_ok;
}

int pair_in_view(key& k, const container_row& c, uint32_t usage, keypair_info& out) {
  if (usage != usage_exchange && usage != usage_signature) return k_bad_data;
  const std::string& text = usage == usage_signature ? c.sig_pair_text : c.enc_pair_text;
  int kind = usage == usage_signature ? c.sig_pair_kind : c.enc_pair_kind;
  if (text.empty()) return k_unknown_pair;
  key::view_cache& v = k.view();
  auto it = v.pairs.find({text, kind});
  if (it == v.pairs.end()) {
    keypair_info pair;
    int r = resolve_pair(k, text, kind, pair);
    if (r != k_ok && r != k_unknown_pair) return r;  // presence or the store: never kept
    it = v.pairs.emplace(std::make_pair(text, kind), std::make_pair(r, pair)).first;
  }
  if (it->second.first == k_ok) out = it->second.second;
  return it->second.first;
}

}  // namespace

int saf_pair(key& k, const container_row& c, uint32_t usage, keypair_info& out) {
  if (k.remote()) return k_unsupported;
  if (usage != usage_exchange && usage != usage_signature) return k_bad_data;
  if ((usage == usage_signature ? c.sig_pair_text : c.enc_pair_text).empty()) return k_unknown_pair;
  int r = k.check_present();
  return r != k_ok ? r : pair_in_view(k, c, usage, out);
}

int saf_container_pair(key& k, const std::string& given, uint32_t usage, container_row& row, keypair_info& pair) {
  if (auto* l = k.server_link()) return l->call<wire::op_saf_container_pair>(given, usage, row, pair);
  int r = k.check_present_again();
  if (r == k_ok) r = container_in_view(k, given, row);
  return r != k_ok ? r : pair_in_view(k, row, usage, pair);
}

int saf_sign(key& k, const container_row& c, uint32_t usage, const bytes& input, bytes& out) {
  if (auto* l = k.server_link()) return l->call<wire::op_saf_sign>(c.name, usage, input, out);
  return with_private(k, c, usage, out, [&](const keypair_info& pair, EVP_PKEY_CTX* ctx, bytes& sig) {
    bool rsa = pair.alg == "rsa";
    if (rsa ? input.empty() || input.size() + 11 > size_t(pair.bits + 7) / 8 : input.size() != 32) return false;
    if (EVP_PKEY_sign_init(ctx) != 1 || (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1))
      return false;
    size_t n = 0;
    if (EVP_PKEY_sign(ctx, nullptr, &n, input.data(), input.size()) != 1) return false;
    sig.resize(n);
    if (EVP_PKEY_sign(ctx, sig.data(), &n, input.data(), input.size()) != 1) return false;
    sig.resize(n);
    return true;
  });
}

int saf_decrypt(key& k, const container_row& c, uint32_t usage, const bytes& input, bytes& out) {
  if (auto* l = k.server_link()) {
    wire::secret plain;
    int r = l->call<wire::op_saf_decrypt>(c.name, usage, input, plain);
    out = std::move(plain.b);
    return r;
  }
  return with_private(k, c, usage, out, [&](const keypair_info& pair, EVP_PKEY_CTX* ctx, bytes& plain) {
    if (input.empty() || EVP_PKEY_decrypt_init(ctx) != 1 ||
        (pair.alg == "rsa" && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1))
      return false;
    size_t n = 0;
    if (EVP_PKEY_decrypt(ctx, nullptr, &n, input.data(), input.size()) != 1) return false;
    plain.resize(n);
    if (EVP_PKEY_decrypt(ctx, plain.data(), &n, input.data(), input.size()) != 1) return false;
    plain.resize(n);
    return true;
  });
}

int saf_device_info(key& k, device_info& out) {
  if (auto* l = k.server_link()) return l->call<wire::op_saf_device_info>(out);
  int r = k.check_present();
  if (r != k_ok) return r;
  key_info id;
  behaviour b;
  if (k.raw().load(id) != ok || k.get_behaviour(b) != k_ok) return k_store;
  uint64_t used = detail::used_bytes(k.raw().db());
  out = device_info();
  out.manufacturer = out.issuer = out.label = kMaker;
  out.serial = id.serial;
  out.alg_sym_cap = kSymCap, out.alg_asym_cap = kAsymCap, out.alg_hash_cap = kHashCap, out.dev_auth_alg_id = kAuthAlg;
  out.total_space = b.total_space;
  out.free_space = used < b.total_space ? uint32_t(b.total_space - used) : 0;
  return k_ok;
}

}  // namespace vkey
