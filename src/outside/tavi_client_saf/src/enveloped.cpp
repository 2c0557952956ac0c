/*
 * Builds and parses EnvelopedData. write_envelope encrypts the data under a new session key,
 * encrypts that key to the recipient certificate's public key, and assembles the DER by hand.
 * read_envelope checks the structure and keeps spans into the caller's bytes, which must outlive
 * the envelope_parts. open_envelope finds the recipient naming the container's certificate, has
 * the device decrypt the session key, and decrypts the content.
 */
#include "enveloped.h"

namespace tavi_saf {

const char kEnvelopeFileMagic[8] = {'T', 'A', 'V', 'I', 'E', 'N', 'V', '1'};

namespace {

using der::reader;
using der::span;

// One RecipientInfo; other kinds than key transport are passed over (false only when malformed).
bool read_recipient(reader& all, std::vector<envelope_recipient>& out) {
  uint8_t tag = 0;
  span content;
  if (!all.any(tag, content)) return false;
  // A non-SEQUENCE element is consumed and skipped, so only key-transport recipients are kept.
  if (tag != der::kSequence) return true;
  reader ktri(content), alg;
  envelope_recipient r;
  unsigned version = 0;
  span key_oid;
  // Only the key algorithm's OID is read; any parameters after it are left unchecked.
  if (!ktri.small_integer(version) || !ktri.any(r.rid_tag, r.rid_content, &r.rid_whole) ||
      (r.rid_tag != der::kSequence && r.rid_tag != der::kContext0) || !ktri.enter(der::kSequence, alg) ||
      !alg.next(der::kOid, key_oid) || !ktri.next(der::kOctetString, r.encrypted_key) || !ktri.empty())
    return false;
  r.key_alg = oid_of(key_oid);
  out.push_back(r);
  return true;
}

}  // namespace

SAF_UINT write_envelope(envelope_form form, X509* recipient, const cipher_def& c, const uint8_t* data, size_t n,
                        bool dry, bytes& out) {
  EVP_PKEY* key = recipient ? X509_get0_pubkey(recipient) : nullptr;
  bool sm2 = is_sm2(key);
  if (!sm2 && !is_rsa(key)) return SAR_NotSupportYetErr;
  if ((form == envelope_form::pkcs7 && sm2) || (form == envelope_form::gm && !sm2)) return SAR_AlgoTypeErr;
  bytes session, iv, encrypted_key, ciphertext;
  // The session key is wiped on every return path.
  wipe_on_exit wipe(session);
  if (dry) {
    size_t block = size_t(EVP_CIPHER_get_block_size(c.evp()));
    encrypted_key.assign(public_encrypt_size(key, c.key_len), 0);
    // One block more than the whole blocks of n, the padded maximum: n = 20 with 16-byte blocks
    // gives 32, and n = 32 gives 48.
    ciphertext.assign((n / block + 1) * block, 0);
    iv.assign(c.iv_len, 0);
  } else {
    if (!random_key(c, session, iv)) return SAR_GenRandErr;
    SAF_UINT rv = public_encrypt(key, session.data(), session.size(), encrypted_key);
    if (rv == SAR_OK) rv = symm_crypt(c, true, session, iv, data, n, ciphertext);
    if (rv != SAR_OK) return rv;
  }
  const bool cms = form == envelope_form::cms, gm = form == envelope_form::gm;
  // The same version bytes serve both the RecipientInfo and the EnvelopedData.
  const bytes version = der::integer(cms ? 2 : 0);
  const bytes rid = cms ? der::tlv(der::kContext0, subject_key_id(recipient)) : issuer_and_serial(recipient);
  if (rid.empty() || encrypted_key.empty()) return SAR_EncryptErr;
  const bytes key_alg = sm2 ? algorithm(oid::sm2_encrypt, bytes()) : algorithm(oid::rsa);
  const bytes wrapped_key = der::tlv(der::kOctetString, encrypted_key);
  const bytes ktri = der::wrap(der::kSequence, {&version, &rid, &key_alg, &wrapped_key});
  const bytes recipients = der::wrap(der::kSet, {&ktri});
  // A cipher with an IV carries it as an OCTET STRING parameter; one without gets NULL.
  const bytes content_alg = algorithm(c.alg, c.iv_len ? der::tlv(der::kOctetString, iv) : der::null_value());
  const bytes encrypted = der::tlv(der::kContext0, ciphertext);
  const bytes content_info =
      der::wrap(der::kSequence, {&oid_der(gm ? oid::gm_data : oid::p7_data), &content_alg, &encrypted});
  const bytes enveloped = der::wrap(der::kSequence, {&version, &recipients, &content_info});
  out = write_content_info(gm ? oid::gm_enveloped : oid::p7_enveloped, enveloped);
  return SAR_OK;
}

SAF_UINT read_envelope(const uint8_t* p, size_t n, envelope_parts& out) {
  out = envelope_parts();
  reader env, all, info, alg;
  span skipped, ctype, alg_oid;
  if (!read_content_info(p, n, out.type, env) || (out.type != oid::p7_enveloped && out.type != oid::gm_enveloped) ||
      !env.small_integer(out.version))
    return SAR_IndataErr;
  // Optional: the cursor moves only when a [0] element comes next.
  env.next(der::kContext0Cons, skipped);  // originatorInfo
  if (!env.enter(der::kSet, all)) return SAR_IndataErr;
  while (!all.empty())
    if (!read_recipient(all, out.recipients)) return SAR_IndataErr;
  if (!env.enter(der::kSequence, info) || !info.next(der::kOid, ctype) || !info.enter(der::kSequence, alg) ||
      !alg.next(der::kOid, alg_oid) || !info.next(der::kContext0, out.ciphertext) || !info.empty())
    return SAR_IndataErr;
  env.next(der::kContext1Cons, skipped);  // unprotectedAttrs
  if (!env.empty()) return SAR_IndataErr;
  // alg stays just past the OID, so the parameters are checked below once the cipher is known.
  out.cipher = cipher_of(oid_of(alg_oid));
  if (!out.cipher) return SAR_NotSupportYetErr;
  // The IV of a CBC cipher is its only parameter; ECB takes none (or NULL).
  if (out.cipher->iv_len) {
    if (!alg.next(der::kOctetString, out.iv) || !alg.empty() || out.iv.n != out.cipher->iv_len) return SAR_IndataErr;
  } else {
    alg.next(der::kNull, skipped);
    if (!alg.empty()) return SAR_IndataErr;
  }
  return SAR_OK;
}

SAF_UINT open_envelope(vkey::key& k, const container_key& pair, const envelope_parts& e, bytes& plain) {
  bytes cert;
  SAF_UINT rv = pair_certificate(k, pair, cert);
  if (rv != SAR_OK) return rv;
  x509_ptr x = parse_cert(cert.data(), cert.size());
  if (!x) return SAR_UnknownErr;
  const bytes by_issuer = issuer_and_serial(x.get()), by_key_id = subject_key_id(x.get());
  const oid wanted = pair.sm2 ? oid::sm2_encrypt : oid::rsa;
  for (const auto& r : e.recipients) {
    // The issuer form is matched on its whole SEQUENCE encoding, and the key-identifier form on
    // the [0] content only.
    bool named = r.rid_tag == der::kSequence ? r.rid_whole.equals(by_issuer) : r.rid_content.equals(by_key_id);
    if (!named) continue;
    // The first recipient that names the certificate decides the result; later ones are never
    // tried.
    if (r.key_alg != wanted) return SAR_DecryptErr;
    bytes session;
    wipe_on_exit wipe(session);
    int kr = vkey::saf_decrypt(k, pair.row, pair.usage, r.encrypted_key.copy(), session);
    // Bad data from the device means the key does not fit this envelope, so it is reported as
    // SAR_DecryptErr.
    if (kr == vkey::k_bad_data) return SAR_DecryptErr;
    if (kr != vkey::k_ok) return from_key(kr);
    if (session.size() != e.cipher->key_len) return SAR_DecryptErr;
    // e.cipher is used without a check, so e must come from a read_envelope that returned SAR_OK.
    return symm_crypt(*e.cipher, false, session, e.iv.copy(), e.ciphertext.p, e.ciphertext.n, plain);
  }
  return SAR_DecryptErr;
}

}  // namespace tavi_saf
