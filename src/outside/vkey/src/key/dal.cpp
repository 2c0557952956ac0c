// RSA pairs as the device library uses them: generation (also in place), the modulus and the raw
// private-key operation. Private keys stay in the store; a lent key lives for one operation.
#include "vkey/dal.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "key_internal.h"
#include "remote.h"

namespace vkey {

using sql::stmt;

namespace {

// Presence, then the login the key asks for before it uses or makes a private key.
int may_use_private(key& k) {
  int r = k.check_present();
  if (r != k_ok) return r;
  behaviour b;
  if (k.get_behaviour(b) != k_ok) return k_store;
  return b.require_login && !detail::user_logged_in(k.raw().db(), k.acting_for()) ? k_not_logged_in : k_ok;
}

bool rsa_size(int bits) { return bits >= 1024 && bits <= max_rsa_bits && bits % 8 == 0; }

bool is_id(uint32_t v) { return v > 0 && v <= 0xFFFF; }

// Moves the pair stored under `fresh`'s ids onto (pub_id, priv_id), whose pair it replaces.
int move_onto(key& k, const keypair_info& fresh, uint32_t pub_id, uint32_t priv_id) {
  sqlite3* db = k.raw().db();
  sql::txn tx(db, true);
  if (!tx.began()) return k_store;
  int r = k.check_present();
  if (r != k_ok) return r;
  stmt pair(db, "UPDATE keypairs SET alg=?, bits=?, spki=? WHERE pub_id=? AND priv_id=?");
  pair.bind(1, fresh.alg).bind(2, fresh.bits).bind_blob(3, fresh.spki).bind(4, pub_id).bind(5, priv_id);
  stmt secret(db, "UPDATE secret_keys SET pkcs8=(SELECT pkcs8 FROM secret_keys WHERE priv_id=?) WHERE priv_id=?");
  secret.bind(1, fresh.priv_id).bind(2, priv_id);
  stmt drop_secret(db, "DELETE FROM secret_keys WHERE priv_id=?");
  drop_secret.bind(1, fresh.priv_id);
  stmt drop_pair(db, "DELETE FROM keypairs WHERE pub_id=?");
  drop_pair.bind(1, fresh.pub_id);
  if (!pair.done() || !secret.done() || !drop_secret.done() || !drop_pair.done()) return k_store;
  return tx.commit() ? k_ok : k_store;
}

// A private key as PKCS#8 DER (empty when it is none).
wire::secret pkcs8_of(EVP_PKEY* pk) {
  wire::secret out;
  PKCS8_PRIV_KEY_INFO* info = pk ? EVP_PKEY2PKCS8(pk) : nullptr;
  unsigned char* der = nullptr;
  int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : 0;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n > 0) out.b.assign(der, der + n);
  if (der) OPENSSL_clear_free(der, size_t(n > 0 ? n : 0));
  return out;
}

}  // namespace

int dal_generate_rsa(key& k, int bits, keypair_info& out) {
  if (auto* l = k.server_link()) return l->call<wire::op_dal_generate_rsa>(bits, out);
  if (!rsa_size(bits)) return k_bad_data;
  int r = may_use_private(k);
  return r != k_ok ? r : k.generate_pair("rsa", bits, out);
}

int dal_regenerate_rsa(key& k, uint32_t pub_id, uint32_t priv_id, int bits) {
  if (auto* l = k.server_link()) return l->call<wire::op_dal_regenerate_rsa>(pub_id, priv_id, bits);
  if (!rsa_size(bits)) return k_bad_data;
  int r = may_use_private(k);
  if (r != k_ok) return r;
  keypair_info old;
  if (!is_id(pub_id) || !is_id(priv_id) || k.pair_info(uint16_t(pub_id), old) != k_ok || old.priv_id != priv_id ||
      old.alg != "rsa")
    return k_unknown_pair;
  // The fresh pair is made under new ids (outside any transaction), then moved to the old ids.
  keypair_info fresh;
  r = k.generate_pair("rsa", bits, fresh);
  if (r != k_ok) return r;
  return move_onto(k, fresh, pub_id, priv_id);
}

int dal_import_rsa(key& k, bool replace, uint32_t& pub_id, uint32_t& priv_id, const void* evp_pkey) {
  auto* pk = static_cast<EVP_PKEY*>(const_cast<void*>(evp_pkey));
  if (auto* l = k.server_link()) {
    // The caller's own key, handed to the key to keep.
    wire::secret der = pkcs8_of(pk);
    if (der.b.empty()) return k_bad_data;
    return l->call<wire::op_dal_import_rsa>(replace, pub_id, priv_id, der, pub_id, priv_id);
  }
  if (!pk || !EVP_PKEY_is_a(pk, "RSA") || !rsa_size(EVP_PKEY_get_bits(pk))) return k_bad_data;
  int r = may_use_private(k);
  if (r != k_ok) return r;
  keypair_info old;
  if (replace && (!is_id(pub_id) || !is_id(priv_id) || k.pair_info(uint16_t(pub_id), old) != k_ok ||
                  old.priv_id != priv_id || old.alg != "rsa"))
    return k_unknown_pair;
  keypair_info fresh;
  r = k.import_pair(pk, fresh);
  if (r != k_ok) return r;
  if (!replace) {
    pub_id = fresh.pub_id;
    priv_id = fresh.priv_id;
    return k_ok;
  }
  return move_onto(k, fresh, pub_id, priv_id);
}

int dal_modulus(key& k, uint32_t pub_id, bytes& modulus, int& bits) {
  if (auto* l = k.server_link()) return l->call<wire::op_dal_modulus>(pub_id, modulus, bits);
  keypair_info info;
  if (!is_id(pub_id)) return k_unknown_pair;
  int r = k.pair_info(uint16_t(pub_id), info);
  if (r != k_ok) return r;
  if (info.alg != "rsa") return k_unknown_pair;
  const unsigned char* p = info.spki.data();
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pk(d2i_PUBKEY(nullptr, &p, long(info.spki.size())), EVP_PKEY_free);
  BIGNUM* n = nullptr;
  if (!pk || EVP_PKEY_get_bn_param(pk.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) return k_store;
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> hold(n, BN_free);
  bits = info.bits;
  modulus.assign(size_t(bits) / 8, 0);
  return BN_bn2binpad(n, modulus.data(), int(modulus.size())) == int(modulus.size()) ? k_ok : k_store;
}

int dal_rsa_raw(key& k, uint32_t priv_id, const uint8_t* in, size_t n, bytes& out) {
  if (auto* l = k.server_link()) {
    wire::secret result;
    int r = l->call<wire::op_dal_rsa_raw>(priv_id, in && n ? bytes(in, in + n) : bytes(), result);
    out = std::move(result.b);
    return r;
  }
  int r = may_use_private(k);
  if (r != k_ok) return r;
  sqlite3* db = k.raw().db();
  {
    stmt s(db, "SELECT alg FROM keypairs WHERE priv_id=?");
    s.bind(1, priv_id);
    if (!is_id(priv_id) || s.step() != SQLITE_ROW || s.t(0) != "rsa") return k_unknown_pair;
  }
  detail::lent_key lk(db, uint16_t(priv_id));
  if (!lk.get()) return k_store;
  size_t size = size_t(EVP_PKEY_get_size(lk.get()));
  if (!in || n != size) return k_bad_data;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(lk.get(), nullptr), EVP_PKEY_CTX_free);
  bytes result(size);
  size_t got = size;
  // A value not below the modulus is refused by OpenSSL.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), result.data(), &got, in, n) != 1 || got != size) {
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

}  // namespace vkey
