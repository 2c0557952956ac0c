/*
 * Answers information queries about DER certificates and validates certificates. cert_info decodes
 * the certificate once, then picks the answer for the type: fixed cases first, then the kNames
 * table for name attributes, then kExtensions for extension text. Every text goes out through
 * to_cp936. verify_cert checks the validity period itself, verifies the chain against the
 * configured roots with time checks turned off, and then checks revocation against a list whose
 * issuer and signature must match the chain's issuer.
 */
#include "certs.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "der.h"
#include "keys.h"
#include "vkey/certvalues.h"
#include "winport/fs.h"

namespace tavi_saf {

namespace {

using bio_ptr = std::unique_ptr<BIO, int (*)(BIO*)>;
using crl_ptr = std::unique_ptr<X509_CRL, void (*)(X509_CRL*)>;

std::string bio_text(BIO* b) {
  char* p = nullptr;
  // p points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, size_t(n)) : std::string();
}

// A distinguished name in the one-line form of RFC 2253, characters kept as UTF-8.
std::string dn_text(const X509_NAME* name) {
  bio_ptr b(BIO_new(BIO_s_mem()), BIO_free);
  // Clearing ASN1_STRFLGS_ESC_MSB stops bytes above 0x7F from being escaped, which keeps UTF-8
  // intact. Any failure gives an empty string.
  if (!b || X509_NAME_print_ex(b.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return std::string();
  return bio_text(b.get());
}

bool name_entry(const X509_NAME* name, int nid, std::string& utf8) {
  // Only the first entry with this NID is read.
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return false;
  unsigned char* p = nullptr;
  int n = ASN1_STRING_to_UTF8(&p, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return false;
  utf8.assign(reinterpret_cast<char*>(p), size_t(n));
  OPENSSL_free(p);
  return true;
}

bool time_text(const ASN1_TIME* t, std::string& out) {
  struct tm tm = {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  char buf[80];
  // ASN1_TIME_to_tm counts years from 1900 and months from 0, hence the +1900 and +1.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  out = buf;
  return true;
}

// An extension in OpenSSL's text form, its lines joined into one.
std::string ext_text(X509_EXTENSION* ext) {
  bio_ptr b(BIO_new(BIO_s_mem()), BIO_free);
  // X509V3_EXT_DUMP_UNKNOWN prints an extension OpenSSL does not know as a dump instead of
  // failing.
  if (!b || X509V3_EXT_print(b.get(), ext, X509V3_EXT_DUMP_UNKNOWN, 0) != 1) return std::string();
  std::string all = bio_text(b.get()), out;
  size_t at = 0;
  // Splits on LF, trims spaces, tabs and CR from each line, drops blank lines and joins the rest
  // with single spaces. The <= bound also visits the piece after the last newline.
  while (at <= all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    size_t first = line.find_first_not_of(" \t\r"), last = line.find_last_not_of(" \t\r");
    if (first != std::string::npos) out += (out.empty() ? "" : " ") + line.substr(first, last - first + 1);
    at = end + 1;
  }
  return out;
}

// The value of an extension named by its dotted OID: the string's characters when the value is a
// string type, else the extnValue bytes.
SAF_UINT oid_value(X509* x, const std::string& oid, bytes& out) {
  // The 1 allows only the dotted numeric form. A name that does not parse gives SAR_IndataErr.
  std::unique_ptr<ASN1_OBJECT, void (*)(ASN1_OBJECT*)> obj(OBJ_txt2obj(oid.c_str(), 1), ASN1_OBJECT_free);
  if (!obj) return SAR_IndataErr;
  int at = X509_get_ext_by_OBJ(x, obj.get(), -1);
  if (at < 0) return SAR_NotSupportYetErr;
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(x, at));
  const unsigned char* p = ASN1_STRING_get0_data(v);
  const unsigned char* end = p + ASN1_STRING_length(v);
  std::unique_ptr<ASN1_TYPE, void (*)(ASN1_TYPE*)> t(d2i_ASN1_TYPE(nullptr, &p, long(end - p)), ASN1_TYPE_free);
  static const int kStrings[] = {V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_IA5STRING,
                                 V_ASN1_BMPSTRING,  V_ASN1_VISIBLESTRING,   V_ASN1_T61STRING};
  bool is_string = false;
  // d2i_ASN1_TYPE moves p forward, so p == end means the value is exactly one element with nothing
  // after it.
  if (t && p == end)
    for (int s : kStrings) is_string = is_string || ASN1_TYPE_get(t.get()) == s;
  if (!is_string) {
    // This starts from v's data, not p, so the whole extnValue is returned even when the parse
    // stopped partway.
    out.assign(ASN1_STRING_get0_data(v), end);
    return SAR_OK;
  }
  unsigned char* u = nullptr;
  int n = ASN1_STRING_to_UTF8(&u, t->value.asn1_string);
  if (n < 0) return SAR_IndataErr;
  std::string text = to_cp936(std::string(reinterpret_cast<char*>(u), size_t(n)));
  OPENSSL_free(u);
  out.assign(text.begin(), text.end());
  return SAR_OK;
}

struct ext_row {
  SAF_UINT type;
  int nid;
};
// Information types 17 to 27: the extensions of GM/T 0006.
const ext_row kExtensions[] = {
    {17, NID_authority_key_identifier}, {18, NID_subject_key_identifier}, {19, NID_key_usage},
    {20, NID_private_key_usage_period}, {21, NID_certificate_policies},   {22, NID_policy_mappings},
    {23, NID_basic_constraints},        {24, NID_policy_constraints},     {25, NID_ext_key_usage},
    {26, NID_crl_distribution_points},  {27, NID_netscape_cert_type},
};

struct name_row {
  SAF_UINT type;
  bool subject;
  int nid;
};
const name_row kNames[] = {
    {0x21, false, NID_commonName}, {0x22, false, NID_organizationName}, {0x23, false, NID_organizationalUnitName},
    {0x31, true, NID_commonName},  {0x32, true, NID_organizationName},  {0x33, true, NID_organizationalUnitName},
    {0x34, true, NID_pkcs9_emailAddress},
};

SAF_UINT text_out(const std::string& utf8, bytes& out) {
  std::string t = to_cp936(utf8);
  out.assign(t.begin(), t.end());
  return SAR_OK;
}

crl_ptr parse_crl(const bytes& b) {
  const unsigned char* p = b.data();
  // Lists of 2^30 bytes or more are refused, which keeps the int and long casts in range. DER that
  // leaves bytes unread is discarded, and PEM is tried next.
  X509_CRL* c = b.empty() || b.size() >= (1u << 30) ? nullptr : d2i_X509_CRL(nullptr, &p, long(b.size()));
  if (c && p != b.data() + b.size()) X509_CRL_free(c), c = nullptr;
  if (!c && !b.empty() && b.size() < (1u << 30)) {
    bio_ptr m(BIO_new_mem_buf(b.data(), int(b.size())), BIO_free);
    c = m ? PEM_read_bio_X509_CRL(m.get(), nullptr, nullptr, nullptr) : nullptr;
  }
  return crl_ptr(c, X509_CRL_free);
}

// The list's signature by the issuer's key; an SM2 list is checked over its tbsCertList with the
// standard user ID (OpenSSL's own check of a list uses an empty one).
bool crl_signed_by(X509_CRL* crl, X509* issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (!key) return false;
  // Only SM2-with-SM3 lists take the manual path. An SM2 signature with a non-SM2 issuer key
  // fails.
  if (X509_CRL_get_signature_nid(crl) != NID_SM2_with_SM3) return X509_CRL_verify(crl, key) == 1;
  if (!is_sm2(key)) return false;
  unsigned char* der = nullptr;
  // The list is re-encoded so the exact tbsCertList bytes can be cut out of it.
  int n = i2d_X509_CRL(crl, &der);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> own(der, [](unsigned char* p) { OPENSSL_free(p); });
  const uint8_t* tbs = nullptr;
  size_t tbs_len = 0;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_CRL_get0_signature(crl, &sig, nullptr);
  if (n <= 0 || !sig || !first_element(der, size_t(n), tbs, tbs_len)) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = md && pctx && EVP_PKEY_CTX_set1_id(pctx, kDefaultId, sizeof kDefaultId) == 1;
  if (ok) {
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);
    ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), ASN1_STRING_get0_data(sig), size_t(ASN1_STRING_length(sig)), tbs, tbs_len) == 1;
    EVP_MD_CTX_set_pkey_ctx(md.get(), nullptr);
  }
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

// The configured revocation list: a bare name lives in the configuration folder.
bytes configured_crl(const config& cfg) {
  std::string path = native_path(cfg.crl_file);
  if (path.empty()) return bytes();
  // A drive-letter path goes through the winport drive mapping. A read failure yields empty bytes,
  // which parse_crl turns into no list.
  if (path.size() > 1 && path[1] == ':') path = winport::drive_path(path);
  else if (path[0] != '/') path = config_dir() + "/" + path;
  bytes out;
  return read_settings_file(path, out) ? out : bytes();
}

}  // namespace

bool first_element(const uint8_t* in, size_t n, const uint8_t*& element, size_t& element_len) {
  der::reader outer(in, n), inner;
  der::span content, whole;
  uint8_t tag = 0;
  // The span whole covers the first inner element's tag, length and content. A null input fails.
  if (!in || !outer.enter(der::kSequence, inner) || !inner.any(tag, content, &whole)) return false;
  element = whole.p, element_len = whole.n;
  return true;
}

SAF_UINT cert_info(const uint8_t* der, size_t n, SAF_UINT type, const std::string* oid, bytes& out) {
  x509_ptr x = parse_cert(der, n);
  if (!x) return SAR_IndataErr;
  // out is cleared before the type is chosen.
  out.clear();
  switch (type) {
    // X509_get_version counts from 0, so a version-3 certificate reports "3".
    case 1: return text_out(std::to_string(X509_get_version(x.get()) + 1), out);
    case 2: {
      std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr),
                                                    BN_free);
      // The serial is returned as the hex text BN_bn2hex gives.
      char* hex = bn ? BN_bn2hex(bn.get()) : nullptr;
      if (!hex) return SAR_MemoryErr;
      std::string h = hex;
      OPENSSL_free(hex);
      return text_out(h, out);
    }
    case 5: return text_out(dn_text(X509_get_issuer_name(x.get())), out);
    case 7: return text_out(dn_text(X509_get_subject_name(x.get())), out);
    case 6: {
      std::string from, to;
      if (!time_text(X509_get0_notBefore(x.get()), from) || !time_text(X509_get0_notAfter(x.get()), to))
        return SAR_IndataErr;
      // Both validity times go into one text, "start - end", each in the form built by time_text.
      return text_out(from + " - " + to, out);
    }
    case 8: return vkey::cert_public_key(der, n, out) == vkey::k_ok ? SAR_OK : SAR_IndataErr;
    case 9: {
      const STACK_OF(X509_EXTENSION)* exts = X509_get0_extensions(x.get());
      if (!exts || sk_X509_EXTENSION_num(exts) == 0) return SAR_NotSupportYetErr;
      unsigned char* p = nullptr;
      // This is the DER of the whole extensions SEQUENCE. The const_cast is needed only because
      // the i2d signature takes a non-const pointer.
      int len = i2d_X509_EXTENSIONS(const_cast<STACK_OF(X509_EXTENSION)*>(exts), &p);
      if (len <= 0) return SAR_IndataErr;
      out.assign(p, p + len);
      OPENSSL_free(p);
      return SAR_OK;
    }
    case 28:
      // Type 28 needs an OID from the caller.
      return oid ? oid_value(x.get(), *oid, out) : SAR_NotSupportYetErr;
    default:
      break;
  }
  for (const auto& r : kNames) {
    if (r.type != type) continue;
    std::string v;
    const X509_NAME* name = r.subject ? X509_get_subject_name(x.get()) : X509_get_issuer_name(x.get());
    // Types 0x21 to 0x23 read the issuer name and 0x31 to 0x34 the subject name. A missing
    // attribute gives SAR_NotSupportYetErr.
    return name_entry(name, r.nid, v) ? text_out(v, out) : SAR_NotSupportYetErr;
  }
  for (const auto& r : kExtensions) {
    if (r.type != type) continue;
    int at = X509_get_ext_by_NID(x.get(), r.nid, -1);
    if (at < 0) return SAR_NotSupportYetErr;
    std::string t = ext_text(X509_get_ext(x.get(), at));
    // An extension that is present but prints no text gives SAR_IndataErr.
    return t.empty() ? SAR_IndataErr : text_out(t, out);
  }
  return SAR_NotSupportYetErr;
}

SAF_UINT verify_cert(const config& cfg, const uint8_t* der, size_t n, const bytes* crl) {
  x509_ptr x = parse_cert(der, n);
  if (!x) return SAR_IndataErr;
  // X509_cmp_current_time returns 0 when it cannot compare, which is why 0 counts as undecodable
  // input.
  int from = X509_cmp_current_time(X509_get0_notBefore(x.get()));
  int to = X509_cmp_current_time(X509_get0_notAfter(x.get()));
  if (from == 0 || to == 0) return SAR_IndataErr;
  if (from > 0) return SAR_CertNotYetValidErr;
  if (to < 0) return SAR_CertHasExpiredErr;

  // The chain: the configured roots are trusted, the configured CAs may stand between.
  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> cas(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !cas || !ctx || !set_sm2_id(x.get())) return SAR_MemoryErr;
  for (const auto& r : cfg.roots) {
    x509_ptr c = parse_cert(r.data(), r.size());
    // A root that fails to decode, or whose SM2 ID cannot be set, is skipped without error.
    if (c && set_sm2_id(c.get())) X509_STORE_add_cert(store.get(), c.get());
  }
  for (const auto& r : cfg.cas) {
    x509_ptr c = parse_cert(r.data(), r.size());
    // Once it is pushed, the stack owns the certificate. If the push fails, c still frees it.
    if (c && set_sm2_id(c.get()) && sk_X509_push(cas.get(), c.get())) c.release();
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), x.get(), cas.get()) != 1) return SAR_MemoryErr;
  // The validity period was checked above, for the certificate itself.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  if (X509_verify_cert(ctx.get()) != 1) return SAR_CertNotTrustedErr;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  // The issuer is the chain's second element. For a one-element chain, where the certificate is
  // itself a trusted root, it is the certificate itself.
  X509* issuer = sk_X509_value(chain, sk_X509_num(chain) > 1 ? 1 : 0);

  crl_ptr list(nullptr, X509_CRL_free);
  if (crl) {
    list = parse_crl(*crl);
    // A list the caller gives fails the call when it does not match.
    if (!list || X509_NAME_cmp(X509_CRL_get_issuer(list.get()), X509_get_issuer_name(x.get())) != 0)
      return SAR_IndataErr;
    if (!crl_signed_by(list.get(), issuer)) return SAR_VerifyErr;
  } else if (!cfg.crl_file.empty()) {
    list = parse_crl(configured_crl(cfg));
    // A configured list that does not decode, comes from another issuer or fails its signature is
    // dropped, and revocation is then not checked.
    if (list && (X509_NAME_cmp(X509_CRL_get_issuer(list.get()), X509_get_issuer_name(x.get())) != 0 ||
                 !crl_signed_by(list.get(), issuer)))
      list.reset();
  }
  X509_REVOKED* revoked = nullptr;
  // Only a result of 1, an entry for this certificate's serial, counts as revoked.
  if (list && X509_CRL_get0_by_cert(list.get(), &revoked, x.get()) == 1) return SAR_CertRevokedErr;
  return SAR_OK;
}

}  // namespace tavi_saf
