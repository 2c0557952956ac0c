/*
 * Links a named container's key pair on the key device to the hashing and signing it needs.
 * find_container_key fills a container_key whose row and usage sign_hash and pair_certificate then
 * use, while signed_hash computes the digest that goes to sign_hash. SM2 pairs always hash with
 * SM3 over Z and the default ID.
 */
#include "container_key.h"

#include "digest.h"

namespace tavi_saf {

SAF_UINT find_container_key(vkey::key* k, const uint8_t* cont, SAF_UINT cont_len, key_family want, container_key& s,
                     SAF_UINT usage) {
  if (!input_ok(cont, cont_len)) return SAR_IndataErr;
  if (usage != vkey::usage_exchange && usage != vkey::usage_signature) return SAR_KeyUsageErr;
  if (!k) return SAR_NoKeyErr;
  vkey::keypair_info pair;
  // Fills s.row; a container without a pair of this usage comes back as k_unknown_pair.
  int r = vkey::saf_container_pair(*k, text(cont, cont_len), usage, s.row, pair);
  if (r == vkey::k_unknown_pair) return SAR_KeyUsageErr;
  if (r != vkey::k_ok) return from_key(r);
  s.usage = usage;
  s.pub.reset(k->public_of(pair.spki));
  if (!s.pub || (!is_rsa(s.pub.get()) && !is_sm2(s.pub.get()))) return SAR_UnknownErr;
  s.sm2 = is_sm2(s.pub.get());
  if ((want == rsa_key && s.sm2) || (want == sm2_key && !s.sm2)) return SAR_AlgoTypeErr;
  // The signature buffer length a caller must offer, chosen by the pair's kind.
  s.most = s.sm2 ? kSm2SigMax : rsa_size(s.pub.get());
  return SAR_OK;
}

SAF_UINT sign_hash(vkey::key& k, const container_key& s, SAF_UINT alg, const bytes& hash, bytes& sig) {
  bytes input = s.sm2 ? sm2_e(hash.data(), hash.size()) : digest_info(alg, hash.data(), hash.size());
  // An empty input with a known hash (MD5 included) means a wrong hash length; otherwise the
  // algorithm is unsupported.
  if (input.empty()) return s.sm2 || md_of(alg, true) ? SAR_IndataErr : SAR_NotSupportYetErr;
  int r = vkey::saf_sign(k, s.row, s.usage, input, sig);
  return r == vkey::k_ok ? SAR_OK : from_key(r);
}

SAF_UINT signed_hash(EVP_PKEY* key, SAF_UINT alg, const uint8_t* data, size_t n, bytes& hash, SAF_UINT* used) {
  bool sm2 = is_sm2(key);
  if (sm2) alg = kHashSm3;
  if (!md_of(alg)) return SAR_NotSupportYetErr;
  if (used) *used = alg;
  bytes point = sm2_point(key);
  // For RSA the ID is null, so hasher::start skips Z and the point is ignored.
  return hash_data(alg, point.data(), point.size(), sm2 ? kDefaultId : nullptr, sm2 ? sizeof kDefaultId : 0, data, n,
                   hash);
}

bool holds_key(X509* cert, const container_key& s) {
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
  return key && EVP_PKEY_eq(key, s.pub.get()) == 1;
}

}  // namespace tavi_saf

namespace tavi_saf {

SAF_UINT pair_certificate(vkey::key& k, const container_key& s, bytes& der) {
  bool sig = s.usage == vkey::usage_signature;
  const std::string& text = sig ? s.row.sig_cert_text : s.row.enc_cert_text;
  // An empty label, or a read that gives no bytes, becomes k_label_absent and so SAR_NotFoundErr.
  int r = text.empty() ? vkey::k_label_absent : k.read_label(text, sig ? s.row.sig_cert_kind : s.row.enc_cert_kind, der);
  if (r == vkey::k_ok && der.empty()) r = vkey::k_label_absent;
  return from_key(r);
}

}  // namespace tavi_saf
