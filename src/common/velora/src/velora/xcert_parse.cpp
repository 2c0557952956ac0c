/*
 * Decodes DER X.509 certificates and certificate revocation lists with OpenSSL and turns them into
 * the program's records and status codes: certificate fields, signature algorithm, validity, list
 * issuer and next update, revoked serials and revocation checks. Each certificate or list function
 * decodes its own input into a unique_ptr-owned OpenSSL object, so no state is kept between calls.
 * A revocation check first runs verify_crl, which matches issuer names and then looks for a CA
 * certificate whose key verifies the list's signature, and only then runs revoked_check to look up
 * the serial. The overloads without CA certificates gather them from the Windows local-machine
 * ROOT and CA stores. The velora::cert readers throw on a bad certificate, while the xcert_
 * functions return codes such as -100, -101 and -301.
 */
#include "velora/xcert_parse.h"
#include "velora/xtime.h"
#include "winport/cert.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "velora/exception.h"
#include "velora/xder.h"
#include "velora/xencoding.h"
#include "velora/xhash.h"
#include "velora/xlog.h"
#include "xcert_names.h"

namespace {

// One deleter type serves both pointers; overload resolution picks the right free function from
// the pointer type.
struct x509_free {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;
using crl_ptr = std::unique_ptr<X509_CRL, x509_free>;

// A null data pointer gives an empty pointer without calling d2i, and input that does not decode
// also gives an empty pointer.
x509_ptr decode_cert(const uint8_t* data, uint32_t length) {
  const unsigned char* p = data;
  return x509_ptr(data ? d2i_X509(nullptr, &p, static_cast<long>(length)) : nullptr);
}

crl_ptr decode_crl(const uint8_t* data, uint32_t length) {
  const unsigned char* p = data;
  return crl_ptr(data ? d2i_X509_CRL(nullptr, &p, static_cast<long>(length)) : nullptr);
}

// Days from 1970-01-01 to the given date (proleptic Gregorian); an overflowing day carries on.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Days before each month in a non-leap year, so m must be 1 to 12 or the index leaves the table.
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Counts the leap years from year 1 to year-1; the difference of two counts is the number of
  // leap days between 1 January 1970 and 1 January y.
  auto leaps_before = [](int64_t year) { return (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400; };
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int64_t days = 365 * (y - 1970) + leaps_before(y) - leaps_before(1970);
  // For 2000-03-01: 365*30 + (484 - 477) = 10957, plus 59 for January and February, plus 1 for the
  // leap year, plus 0 gives 11017.
  return days + kBefore[m - 1] + (leap && m > 2 ? 1 : 0) + d - 1;
}

// The fields of an ASN.1 UTCTime or GeneralizedTime ending in 'Z'; false when it has another form.
bool asn1_time_fields(const ASN1_TIME* t, int f[6]) {
  if (!t || !t->data) return false;
  const unsigned char* s = t->data;
  int at = 0;
  // Assumes both characters are ASCII digits; no digit check is made.
  auto two = [&](int i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  if (t->type == V_ASN1_UTCTIME) {
    if (t->length < 13) return false;
    int yy = two(0);
    // Two-digit years below 50 fall in 2000 to 2049 and the rest in 1950 to 1999, so 49 gives 2049
    // and 50 gives 1950.
    f[0] = yy < 50 ? 2000 + yy : 1900 + yy;
    at = 2;
  } else if (t->type == V_ASN1_GENERALIZEDTIME) {
    if (t->length < 15) return false;
    f[0] = two(0) * 100 + two(2);
    at = 4;
  } else {
    return false;
  }
  // Month, day, hour, minute and second take two characters each after the year, so the 'Z' sits
  // at at+10: index 12 for UTCTime and 14 for GeneralizedTime, matching the minimum lengths 13 and
  // 15 checked above.
  for (int i = 1; i < 6; ++i) f[i] = two(at + 2 * (i - 1));
  if (s[at + 10] != 'Z') return false;
  // A second of 60 is allowed for a leap second; the day is not checked against the month's
  // length.
  return f[1] >= 1 && f[1] <= 12 && f[2] >= 1 && f[2] <= 31 && f[3] <= 23 && f[4] <= 59 && f[5] <= 60 &&
         f[3] >= 0 && f[4] >= 0 && f[5] >= 0;
}

// Reads the fields as UTC and gives seconds since 1970, e.g. 1970-01-02 00:00:01 gives 86401.
int64_t instant_of(const int f[6]) {
  return ((days_from_civil(f[0], f[1], f[2]) * 24 + f[3]) * 60 + f[4]) * 60 + f[5];
}

// Seconds since 1970 UTC of a CRL or certificate time; -1 when it does not convert.
int64_t asn1_seconds(const ASN1_TIME* t) { return t ? xtime_asn1_to_time(t) : -1; }

// A validity time in local time; a time of another form gives all fields 0.
xcert_datetime local_fields(const ASN1_TIME* t) {
  xcert_datetime out{};
  int f[6];
  if (!asn1_time_fields(t, f)) return out;
  // The fields are read as UTC and then shown in the machine's local time zone by localtime_r.
  time_t when = static_cast<time_t>(instant_of(f));
  struct tm lt {};
  if (!localtime_r(&when, &lt)) return out;
  out.year = lt.tm_year + 1900;
  out.month = lt.tm_mon + 1;
  out.day = lt.tm_mday;
  out.hour = lt.tm_hour;
  out.minute = lt.tm_min;
  out.second = lt.tm_sec;
  return out;
}

// "%02X " per content octet of the INTEGER's DER encoding.
std::string serial_text(const ASN1_INTEGER* serial) {
  unsigned char* der = nullptr;
  // i2d allocates the encoding when given a null pointer, so the OPENSSL_free below releases it; a
  // failure leaves it null.
  int n = i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER*>(serial), &der);
  std::string text;
  if (n > 0) {
    // Parsing starts past the tag octet; for serial 256, whose DER is 02 02 01 00, the text
    // becomes "01 00 " with a trailing space.
    uint32_t pos = 1, length = 0;
    if (xder_get_length(der, static_cast<uint32_t>(n), &pos, &length) == 0) {
      char pair[4];
      for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof(pair), "%02X ", der[pos + i]);
        text += pair;
      }
    }
  }
  OPENSSL_free(der);
  return text;
}

std::string obj_text(const ASN1_OBJECT* obj, bool numeric, size_t room) {
  char buf[128] = {0};
  // The room asked for is capped at the local buffer's 128 bytes, and longer text is cut off by
  // OBJ_obj2txt.
  OBJ_obj2txt(buf, static_cast<int>(room < sizeof(buf) ? room : sizeof(buf)), obj, numeric ? 1 : 0);
  return buf;
}

// Only C, O, OU and CN are read, each by its first entry; insert never replaces a key already in
// `out`, so an earlier value for that key stays.
void read_names(X509_NAME* name, std::map<std::string, std::string>& out) {
  static const struct {
    int nid;
    const char* key;
  } kAttrs[] = {{NID_countryName, "C"},
                {NID_organizationName, "O"},
                {NID_organizationalUnitName, "OU"},
                {NID_commonName, "CN"}};
  for (const auto& a : kAttrs) {
    char buf[256] = {0};
    int n = X509_NAME_get_text_by_NID(name, a.nid, buf, sizeof(buf));
    // A missing attribute or a failed conversion gives n <= 0 and adds nothing.
    if (n > 0) out.insert(std::make_pair(a.key, std::string(buf, static_cast<size_t>(n))));
  }
}

// Logs an extension that is absent or does not decode; the field stays as it was.
void absent(const char* step, const char* extension) {
  XLOG_ERROR("cert::parse_cert_info->%s: no %s\n", step, extension);
}

// Sends the same line to the console log with colour codes and to the file log without them.
void trace_line(const char* label, const char* text, unsigned length) {
  XLOG_AT(XLOG_ATTR_DUMP_CONSOLE, "`0F%s = `0A[%s][%u]\n", label, text, length);
  XLOG_AT(XLOG_ATTR_DUMP_FILE, "%s = [%s][%u]\n", label, text, length);
}

// The certificate policies are traced only; the record receives nothing from them.
void trace_policies(X509* x) {
  // X509_get_ext_d2i returns a freshly decoded copy owned here, which is why it is freed at the
  // end.
  auto* policies = static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(x, NID_certificate_policies, nullptr, nullptr));
  if (!policies) {
    XLOG_WARNING("cert::parse_cert_info->certificate_policies: no certificate policies\n");
    return;
  }
  for (int i = 0; i < sk_POLICYINFO_num(policies); ++i) {
    const POLICYINFO* policy = sk_POLICYINFO_value(policies, i);
    for (int j = 0; j < sk_POLICYQUALINFO_num(policy->qualifiers); ++j) {
      const POLICYQUALINFO* q = sk_POLICYQUALINFO_value(policy->qualifiers, j);
      std::string id = obj_text(q->pqualid, true, 128);
      trace_line("qualid", id.c_str(), static_cast<unsigned>(id.size()));
      // Only a CPS qualifier carries a URI; user notices and others are traced as "NULL".
      if (OBJ_obj2nid(q->pqualid) == NID_id_qt_cps && q->d.cpsuri) {
        std::string uri(reinterpret_cast<const char*>(q->d.cpsuri->data), static_cast<size_t>(q->d.cpsuri->length));
        trace_line("cpsuri", uri.c_str(), static_cast<unsigned>(uri.size()));
      } else {
        trace_line("cpsuri", "NULL", 0);
      }
    }
  }
  CERTIFICATEPOLICIES_free(policies);
}

[[noreturn]] void throw_openssl(const char* function, const char* message) {
  // ERR_get_error takes the earliest queued error, and its code becomes the exception's code.
  unsigned long code = ERR_get_error();
  VELORA_THROW(function, velora::xcat_library, static_cast<int>(code), "%s", message);
}

// Decodes for the velora::cert readers, throwing as they document.
x509_ptr decode_or_throw(const xbuffer& der, const char* function) {
  // The object is allocated first and passed in so a failed allocation and a failed decode can be
  // reported apart.
  X509* fresh = X509_new();
  if (!fresh) throw_openssl(function, "cert::parse_cert_info->X509_new");
  x509_ptr cert(fresh);
  const unsigned char* p = der.data();
  X509* got = der.data() ? d2i_X509(&fresh, &p, static_cast<long>(der.length())) : nullptr;
  if (!got) {
    cert.release();  // a failed d2i frees the object it was given and clears the pointer
    if (fresh) X509_free(fresh);
    throw_openssl(function, "cert::parse_cert_info->d2i_X509");
  }
  return cert;
}

// The machine's CA certificates named `issuer`, as DER: every certificate of the local machine's
// "ROOT" and "CA" stores with that subject.
std::vector<xbuffer> find_issuer_ca(const X509_NAME* issuer) {
  std::vector<xbuffer> found;
  // ROOT is searched before CA; a certificate kept in both stores is returned twice.
  for (const wchar_t* name : {L"ROOT", L"CA"}) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG |
                                         CERT_STORE_READONLY_FLAG,
                                     name);
    // A store that cannot be opened is skipped, which leaves the list empty when both are missing.
    if (!store) continue;
    // Each call frees the context it is given, and the loop stops on null, so no context is left
    // open.
    for (PCCERT_CONTEXT ctx = CertEnumCertificatesInStore(store, nullptr); ctx;
         ctx = CertEnumCertificatesInStore(store, ctx)) {
      x509_ptr ca = decode_cert(ctx->pbCertEncoded, ctx->cbCertEncoded);
      // Certificates that do not decode, or whose subject differs from the issuer name, are
      // skipped.
      if (!ca || X509_NAME_cmp(X509_get_subject_name(ca.get()), issuer) != 0) continue;
      found.emplace_back();
      found.back().assign(ctx->pbCertEncoded, ctx->cbCertEncoded);
    }
    CertCloseStore(store, 0);
  }
  return found;
}

// SM2 signatures on certificates and lists are made over Z computed with the standard user ID of
// GM/T 0009; OpenSSL 3 checks a list's SM2 signature with an empty ID, so those are checked here.
const char kSm2UserId[] = "1234567812345678";

// The encoded tbsCertList of the list, as it was signed: the first element of the list's DER.
bool signed_part(X509_CRL* crl, std::vector<unsigned char>& out) {
  unsigned char* der = nullptr;
  // The list is encoded again so the exact tbsCertList bytes can be cut out of it.
  int n = i2d_X509_CRL(crl, &der);
  if (n <= 0) return false;
  bool ok = false;
  const unsigned char* p = der;
  long length = 0;
  int tag = 0, cls = 0;
  // Bit 0x80 of the return flags a parse error; after the outer SEQUENCE header p points at the
  // tbsCertList, the first element.
  if ((ASN1_get_object(&p, &length, &tag, &cls, n) & 0x80) == 0 && tag == V_ASN1_SEQUENCE) {
    const unsigned char* tbs = p;
    long left = n - static_cast<long>(p - der);
    if ((ASN1_get_object(&p, &length, &tag, &cls, left) & 0x80) == 0 && tag == V_ASN1_SEQUENCE) {
      // Header plus content length: a tbsCertList with a 4-byte header and 300 content bytes gives
      // 304 bytes.
      long size = static_cast<long>(p - tbs) + length;
      // Guards against a declared length that runs past the encoding.
      if (size <= left) {
        out.assign(tbs, tbs + size);
        ok = true;
      }
    }
  }
  OPENSSL_free(der);
  return ok;
}

bool sm2_signature_ok(EVP_PKEY* key, const ASN1_BIT_STRING* signature, const std::vector<unsigned char>& data) {
  if (!EVP_PKEY_is_a(key, "SM2")) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  // The ID's length leaves out the terminating NUL of the string.
  bool ok = md && pctx && EVP_PKEY_CTX_set1_id(pctx, kSm2UserId, sizeof kSm2UserId - 1) == 1;
  if (ok) {
    // The verify context takes the key context holding the ID, so the Z value in the SM3 digest is
    // computed from that ID.
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, signature->data, static_cast<size_t>(signature->length), data.data(), data.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

// True when `key` made the list's signature. RSA and other lists go through OpenSSL's check.
bool crl_signed_by(X509_CRL* crl, EVP_PKEY* key) {
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_CRL_get0_signature(crl, &signature, &alg);
  // Only SM2-with-SM3 lists take the hand check; any other algorithm, or a missing one, goes to
  // X509_CRL_verify.
  if (!alg || OBJ_obj2nid(alg->algorithm) != NID_SM2_with_SM3) return X509_CRL_verify(crl, key) == 1;
  std::vector<unsigned char> tbs;
  return signature && signed_part(crl, tbs) && sm2_signature_ok(key, signature, tbs);
}

// 0 when one of the CA certificates named as the CRL's issuer signed it.
int verify_crl_signer(X509_CRL* crl, const std::vector<xbuffer>& ca_certs) {
  const X509_NAME* crl_issuer = X509_CRL_get_issuer(crl);
  for (const xbuffer& der : ca_certs) {
    x509_ptr ca = decode_cert(der.data(), der.length());
    if (!ca || X509_NAME_cmp(X509_get_subject_name(ca.get()), crl_issuer) != 0) continue;
    EVP_PKEY* key = X509_get0_pubkey(ca.get());
    // The first CA certificate whose key verifies the list ends the search with 0.
    if (key && crl_signed_by(crl, key)) return 0;
  }
  // Failed checks leave errors queued in OpenSSL; they are cleared so later calls do not read
  // them.
  ERR_clear_error();
  return -100;
}

// 0 when the CRL is from the certificate's issuer and signed by one of the CA certificates.
int verify_crl(X509_CRL* crl, X509* cert, const std::vector<xbuffer>& ca_certs) {
  // A list from another issuer is rejected before any signature is checked.
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert)) != 0) return -100;
  return verify_crl_signer(crl, ca_certs);
}

// A linear search of the revoked entries; `info` is written only when the certificate's serial is
// found.
int revoked_check(X509* cert, X509_CRL* crl, xcert_revoked_info& info) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  STACK_OF(X509_REVOKED)* list = X509_CRL_get_REVOKED(crl);
  for (int i = 0; i < sk_X509_REVOKED_num(list); ++i) {
    const X509_REVOKED* entry = sk_X509_REVOKED_value(list, i);
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), serial) == 0) {
      info.serial = serial_text(X509_REVOKED_get0_serialNumber(entry));
      info.revocation_time = asn1_seconds(X509_REVOKED_get0_revocationDate(entry));
      // -301 marks a revoked certificate; 0 below means its serial is not in the list.
      return -301;
    }
  }
  return 0;
}

}  // namespace

namespace velora {
namespace cert {

void parse_cert_info(const xbuffer& der, cert_info& info) {
  x509_ptr cert = decode_or_throw(der, "velora::cert::parse_cert_info");
  X509* x = cert.get();

  // X509_get_version gives the zero-based field, so a v3 certificate gives 3.
  info.version = static_cast<int32_t>(X509_get_version(x)) + 1;
  info.not_before = local_fields(X509_get0_notBefore(x));
  info.not_after = local_fields(X509_get0_notAfter(x));

  // BN_bn2hex gives uppercase hex without separators; a failed conversion leaves the serial as it
  // was.
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      info.serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }

  const X509_ALGOR* alg = nullptr;
  // Only the algorithm is wanted, so the signature argument is null.
  X509_get0_signature(nullptr, &alg, x);
  if (alg) info.signature_algorithm = obj_text(alg->algorithm, true, 128);

  read_names(X509_get_subject_name(x), info.subject);
  read_names(X509_get_issuer_name(x), info.issuer);

  if (const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x)) {
    // When the bit string has unused bits, their count is stored as a leading byte before the key
    // bits; with none, only the key bytes are stored.
    int unused = (key->flags & ASN1_STRING_FLAG_BITS_LEFT) ? (key->flags & 0x07) : 0;
    info.public_key.clear();
    if (unused != 0) {
      uint8_t count = static_cast<uint8_t>(unused);
      info.public_key.append(&count, 1);
    }
    info.public_key.append(key->data, static_cast<uint32_t>(key->length));
  }

  // Each extension below is decoded into an owned copy and freed; an absent one is logged and its
  // field keeps its earlier value.
  if (auto* ski = static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(x, NID_subject_key_identifier, nullptr, nullptr))) {
    info.subject_key_id.assign(ski->data, static_cast<uint32_t>(ski->length));
    ASN1_OCTET_STRING_free(ski);
  }  else {
    absent("subject_key_id", "subject key identifier");
  }

  if (auto* aki = static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(x, NID_authority_key_identifier, nullptr, nullptr))) {
    if (aki->keyid) {
      info.authority_key_id.assign(aki->keyid->data, static_cast<uint32_t>(aki->keyid->length));
    } else {
      absent("authority_key_id", "authority key identifier's key identifier");
    }
    AUTHORITY_KEYID_free(aki);
  }  else {
    absent("authority_key_id", "authority key identifier");
  }


  // The thumbprint covers the input bytes as given, not a re-encoding.
  xhash_sha1(der, info.thumbprint);

  if (auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, nullptr, nullptr))) {
    uint16_t v = 0;
    // The first octet goes to the low byte and the second to the high byte: digital signature plus
    // key encipherment gives 0xA0.
    if (ku->length > 0) v = ku->data[0];
    if (ku->length > 1) v = static_cast<uint16_t>(v | (ku->data[1] << 8));
    info.key_usage = v;
    ASN1_BIT_STRING_free(ku);
  }  else {
    absent("key_usage", "key usage");
  }


  // Each usage is stored as its dotted OID and its name; entries are appended to what the list
  // already holds.
  if (auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr))) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
      const ASN1_OBJECT* obj = sk_ASN1_OBJECT_value(eku, i);
      info.ext_key_usage.emplace_back(obj_text(obj, true, 128), obj_text(obj, false, 128));
    }
    EXTENDED_KEY_USAGE_free(eku);
  }  else {
    absent("ext_key_usage", "extended key usage");
  }


  // Unlike the other fields, this one is cleared first, so an absent extension leaves it empty.
  info.basic_constraints.clear();
  if (auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr))) {
    if (!bc->ca) {
      info.basic_constraints = "Subject Type=End Entity; Path Length Constraint=None";
    } else {
      char text[96];
      // A CA without a pathLen value is shown with a constraint of 0.
      long path = bc->pathlen ? ASN1_INTEGER_get(bc->pathlen) : 0;
      std::snprintf(text, sizeof(text), "Subject Type=CA; Path Length Constraint=%d", static_cast<int>(path));
      info.basic_constraints = text;
    }
    BASIC_CONSTRAINTS_free(bc);
  }  else {
    absent("basic_constraints", "basic constraints");
  }


  if (auto* dps = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr))) {
    for (int i = 0; i < sk_DIST_POINT_num(dps); ++i) {
      const DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
      // Only distribution points given as full names are read; relative names and empty points are
      // skipped.
      if (!dp->distpoint || dp->distpoint->type != 0) continue;
      GENERAL_NAMES* names = dp->distpoint->name.fullname;
      for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
        if (gn->type != GEN_URI) continue;
        const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
        // Only URIs longer than 6 characters are kept, and they are appended to the existing list.
        if (uri->length > 6) info.crl_distribution_points.emplace_back(reinterpret_cast<const char*>(uri->data),
                                                                       static_cast<size_t>(uri->length));
      }
    }
    CRL_DIST_POINTS_free(dps);
  }  else {
    absent("crl_distribution_points", "CRL distribution points");
  }


  if (auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(x, NID_info_access, nullptr, nullptr))) {
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
      const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
      if (ad->location->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
      // The method's dotted OID is limited to 32 bytes including the terminator; non-URI locations
      // were skipped above.
      info.authority_info_access.emplace_back(
          obj_text(ad->method, true, 32),
          std::string(reinterpret_cast<const char*>(uri->data), static_cast<size_t>(uri->length)));
    }
    AUTHORITY_INFO_ACCESS_free(aia);
  }  else {
    absent("authority_info_access", "authority information access");
  }


  // The policies only reach the logs, so the order after the fields does not matter to the record.
  trace_policies(x);
}

void parse_cert_sign_alg(const xbuffer& der, std::string& oid) {
  x509_ptr cert = decode_or_throw(der, "velora::cert::parse_cert_sign_alg");
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, cert.get());
  // A certificate without an algorithm field gives an empty string.
  oid = alg ? obj_text(alg->algorithm, true, 128) : std::string();
}

void parse_cert_sign_alg(const xbuffer& der, std::wstring& oid) {
  std::string narrow;
  parse_cert_sign_alg(der, narrow);
  xstr_a2w wide(narrow.c_str(), static_cast<uint32_t>(narrow.size()));
  // An empty OID or a failed conversion gives an empty wide string.
  oid = narrow.empty() || !wide.buffer ? std::wstring() : std::wstring(wide.buffer);
}

}  // namespace cert
}  // namespace velora

int xcert_check_validity(const xbuffer& der) {
  x509_ptr cert = decode_cert(der.data(), der.length());
  if (!cert) return 5;
  // X509_cmp_current_time returns 0 on an error, so a notBefore that cannot be compared also gives
  // 1, as does one not earlier than now; 5 means the input did not decode.
  if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) >= 0) return 1;
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) return 2;
  return 0;
}

int xcert_parse_crl(const uint8_t* data, uint32_t length, xcert_crl_info& info) {
  crl_ptr crl = decode_crl(data, length);
  if (!crl) return -100;
  // A list without nextUpdate stores -1.
  info.next_update = asn1_seconds(X509_CRL_get0_nextUpdate(crl.get()));
  char buf[256] = {0};
  int n = X509_NAME_get_text_by_NID(X509_CRL_get_issuer(crl.get()), NID_commonName, buf, sizeof(buf));
  if (n > 0) {
    std::string cn;
    // NUL bytes inside the n returned bytes are dropped; without a CN the field keeps its earlier
    // value.
    for (int i = 0; i < n; ++i)
      if (buf[i] != 0) cn += buf[i];
    info.issuer_cn = cn;
  }
  return 0;
}

void xcert_list_revoked_serials(const xbuffer& crl_der, std::vector<std::string>& serials) {
  crl_ptr crl = decode_crl(crl_der.data(), crl_der.length());
  // Serials are appended to `serials`; input that does not decode adds nothing.
  if (!crl) return;
  STACK_OF(X509_REVOKED)* list = X509_CRL_get_REVOKED(crl.get());
  for (int i = 0; i < sk_X509_REVOKED_num(list); ++i)
    serials.push_back(serial_text(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(list, i))));
}

int xcert_verify_crl(const xbuffer& crl_der, const xbuffer& cert_der, const std::vector<xbuffer>& ca_certs) {
  crl_ptr crl = decode_crl(crl_der.data(), crl_der.length());
  x509_ptr cert = decode_cert(cert_der.data(), cert_der.length());
  // Either input failing to decode gives -100, the same code as a failed check.
  if (!crl || !cert) return -100;
  return verify_crl(crl.get(), cert.get(), ca_certs);
}

int check_is_revoked(const xbuffer& cert_der, const xbuffer& crl_der, const std::vector<xbuffer>& ca_certs,
                     xcert_revoked_info& info) {
  x509_ptr cert = decode_cert(cert_der.data(), cert_der.length());
  // -101 is kept for a certificate that does not decode, and -100 for the list.
  if (!cert) return -101;
  crl_ptr crl = decode_crl(crl_der.data(), crl_der.length());
  if (!crl) return -100;
  // A list that is not verified is never searched, so -301 is only returned for a verified list.
  if (verify_crl(crl.get(), cert.get(), ca_certs) != 0) {
    XLOG_ERROR("check_is_revoked: the revocation list is not signed by the certificate's issuer\n");
    return -100;
  }
  return revoked_check(cert.get(), crl.get(), info);
}

int check_is_revoked(const xbuffer& cert_der, const xbuffer& crl_der, xcert_revoked_info& info) {
  x509_ptr cert = decode_cert(cert_der.data(), cert_der.length());
  if (!cert) return -101;
  // The certificate is decoded here only to find its issuer name; the CA certificates come from
  // the machine stores.
  return check_is_revoked(cert_der, crl_der, find_issuer_ca(X509_get_issuer_name(cert.get())), info);
}

int xcert_verify_crl_signer(const uint8_t* data, uint32_t length) {
  crl_ptr crl = decode_crl(data, length);
  if (!crl) return -100;
  // The CA certificates are looked up by the list's own issuer name, with no certificate involved.
  if (verify_crl_signer(crl.get(), find_issuer_ca(X509_CRL_get_issuer(crl.get()))) != 0) {
    XLOG_ERROR("xcert_verify_crl_signer: the revocation list is not signed by a CA certificate of its issuer\n");
    return -100;
  }
  return 0;
}

int XF_GetDescByOID(char* name, const char* oid) {
  if (!name || !oid) return 0;
  // The first row whose OID matches is used; with no match `name` is left unchanged.
  for (const xcert_oid_name& row : kXcertOidNames) {
    if (std::strcmp(row.oid, oid) == 0) {
      // `name` must have room for the row's name and its terminator, up to 32 bytes.
      std::memcpy(name, row.name, std::strlen(row.name) + 1);
      break;
    }
  }
  // 0 is returned in every case, so a caller cannot tell a match from no match by the return
  // value.
  return 0;
}
