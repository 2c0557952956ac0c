/*
 * Creates test certificate authorities and the leaf certificates they issue with OpenSSL, writing
 * each private key as PEM to "<prefix>.key.pem" and each certificate as DER to "<prefix>.der". One
 * builder assembles every X.509 v3 certificate: with no leaf spec it makes a self-signed CA,
 * otherwise a leaf signed by a CA whose key and certificate are read back from their files.
 * ca_init must therefore run before ca_issue for that CA. make_fixtures drives fixed tables to
 * produce a whole set in one directory plus a listing file, and its table order matters because
 * later leaves read earlier leaves' key files.
 */
#include "vkey/testca.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/conf.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>


namespace vkey {

// Only these three names give a key pair, which the caller owns; any other name gives nullptr.
EVP_PKEY* make_test_key(const std::string& alg) {
  if (alg == "rsa1024") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
  if (alg == "rsa2048") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  if (alg == "sm2") return EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  return nullptr;
}

namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using x509_ptr = std::unique_ptr<X509, void (*)(X509*)>;

pkey_ptr new_key(const std::string& alg) { return pkey_ptr(make_test_key(alg), EVP_PKEY_free); }

// The key is written as unencrypted PEM into a memory buffer first; a file this call creates gets
// mode 0600.
bool write_private(const std::string& path, EVP_PKEY* k) {
  std::unique_ptr<BIO, int (*)(BIO*)> mem(BIO_new(BIO_s_mem()), BIO_free);
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) return false;
  char* p = nullptr;
  long n = BIO_get_mem_data(mem.get(), &p);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, p, size_t(n)) == n;
  // The PEM text in memory is wiped whether or not the write succeeded.
  OPENSSL_cleanse(p, size_t(n));
  return ::close(fd) == 0 && ok;
}

// Gives null when the file cannot be opened or does not parse; no passphrase is supplied.
pkey_ptr read_private(const std::string& path) {
  std::unique_ptr<BIO, int (*)(BIO*)> b(BIO_new_file(path.c_str(), "r"), BIO_free);
  return pkey_ptr(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
}

// Success is judged only by the stream state after the write.
bool write_bytes(const std::string& path, const bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return bool(f);
}

// When i2d_X509 fails, n is negative and the result is empty rather than a negative-length range.
bytes to_der(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// The whole file is read; a missing or empty file gives null without calling the parser.
x509_ptr read_cert(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  return x509_ptr(s.empty() ? nullptr : d2i_X509(nullptr, &p, long(s.size())), X509_free);
}

// The value is parsed as configuration-style text through ctx, and the extension is appended after
// any already present.
bool add_conf(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!e) return false;
  bool ok = X509_add_ext(x, e, -1) == 1;
  X509_EXTENSION_free(e);
  return ok;
}

// A private extension whose value is an IA5String.
bool add_text_ext(X509* x, const char* oid, const std::string& value) {
  // An empty value adds nothing and still counts as success, so leaves that leave a field blank
  // carry no such extension.
  if (value.empty()) return true;
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  ASN1_STRING_set(s, value.data(), int(value.size()));
  unsigned char* der = nullptr;
  // The extension's value is the DER of the IA5String, wrapped in an octet string, and the
  // extension is marked non-critical.
  int n = i2d_ASN1_IA5STRING(s, &der);
  ASN1_IA5STRING_free(s);
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, der, n);
  OPENSSL_free(der);
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
  bool ok = e && X509_add_ext(x, e, -1) == 1;
  X509_EXTENSION_free(e);
  ASN1_OBJECT_free(obj);
  ASN1_OCTET_STRING_free(os);
  return ok;
}

// Empty values add no entry; length -1 makes OpenSSL take the string's length, and location -1
// appends.
void add_name(X509_NAME* n, const char* field, const std::string& v) {
  if (!v.empty())
    X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
}

// SM2 signatures carry the standard user ID of GM/T 0009, as every SM2 authority signs (left
// alone, OpenSSL 3.0 signs with an empty ID).
bool sign(X509* x, EVP_PKEY* signer) {
  // Any signer that is not SM2, here the RSA keys, signs with SHA-256; the SM2 path below uses
  // SM3.
  if (!EVP_PKEY_is_a(signer, "SM2")) return X509_sign(x, signer, EVP_sha256()) > 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(signer, nullptr);
  if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) != 1) {
    EVP_PKEY_CTX_free(pctx);
    return false;
  }
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);  // the digest context does not take it over
  // DigestSignInit uses the key context already set on md, so the ID set above goes into the
  // signature.
  bool ok = EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, signer) == 1 && X509_sign_ctx(x, md.get()) > 0;
  // Detaching before the free leaves pctx with exactly one owner, freed on the next line.
  EVP_MD_CTX_set_pkey_ctx(md.get(), nullptr);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

// The CRL file named after the CA (the certificate manager's CRL table).
std::string crl_point(X509* ca) {
  // The common name is cut at 255 bytes and is empty when the CA has none; spaces become
  // underscores, so "A B" gives "A_B".
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca), NID_commonName, cn, sizeof cn);
  std::string file = cn;
  for (auto& ch : file)
    if (ch == ' ') ch = '_';
  return "URI:http://crl.tavi.test/crl/" + file + ".crl";
}

// With leaf null this builds a self-signed CA named ca_cn, with serial 1 and the fixed validity
// below; with a leaf, issuer and issuer_key must both be given, since crl_point dereferences
// issuer.
x509_ptr build(const leaf_spec* leaf, const std::string& ca_cn, EVP_PKEY* subject, EVP_PKEY* issuer_key, X509* issuer) {
  x509_ptr x(X509_new(), X509_free);
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), leaf ? leaf->serial : 1);
  // Times use the UTCTime form YYMMDDHHMMSSZ; a string that does not parse makes the whole build
  // return null.
  const char* nb = leaf ? leaf->not_before.c_str() : "200101000000Z";
  const char* na = leaf ? leaf->not_after.c_str() : "491231235959Z";
  if (ASN1_TIME_set_string(X509_getm_notBefore(x.get()), nb) != 1 ||
      ASN1_TIME_set_string(X509_getm_notAfter(x.get()), na) != 1)
    return x509_ptr(nullptr, X509_free);
  X509_NAME* name = X509_get_subject_name(x.get());
  if (leaf) {
    add_name(name, "C", leaf->c), add_name(name, "ST", leaf->st), add_name(name, "L", leaf->l);
    add_name(name, "O", leaf->o), add_name(name, "CN", leaf->cn);
  } else {
    add_name(name, "C", "CN"), add_name(name, "O", "TAVI Test"), add_name(name, "CN", ca_cn);
  }
  // A CA is its own issuer, so its issuer name is its own subject.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x.get(), subject);
  X509V3_CTX ctx;
  // The issuer certificate in the context supplies the authority key identifier; a CA points at
  // itself.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  // certificatePolicies is read through a configuration database, even an empty one.
  std::unique_ptr<CONF, void (*)(CONF*)> conf(NCONF_new(nullptr), NCONF_free);
  X509V3_set_nconf(&ctx, conf.get());
  // The subject key identifier hashes the public key, so it must come after X509_set_pubkey.
  bool ok = add_conf(x.get(), &ctx, NID_subject_key_identifier, "hash");
  if (!leaf) {
    ok = ok && add_conf(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
         add_conf(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    bool sm2 = leaf->alg == "sm2";
    // Signing leaves get digitalSignature and nonRepudiation; exchange leaves get encipherment,
    // plus keyAgreement only for SM2.
    const char* usage = leaf->signing ? "critical,digitalSignature,nonRepudiation"
                        : sm2         ? "critical,keyEncipherment,dataEncipherment,keyAgreement"
                                      : "critical,keyEncipherment,dataEncipherment";
    // "keyid:always" makes the build fail when the issuer certificate has no subject key
    // identifier; every CA built here has one.
    ok = ok && add_conf(x.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
         add_conf(x.get(), &ctx, NID_key_usage, usage) &&
         add_conf(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
         add_conf(x.get(), &ctx, NID_ext_key_usage, "clientAuth,emailProtection") &&
         add_conf(x.get(), &ctx, NID_crl_distribution_points, crl_point(issuer).c_str()) &&
         add_conf(x.get(), &ctx, NID_certificate_policies, "1.2.86.21.2.1") &&
         add_text_ext(x.get(), "1.2.86.21.1.1", leaf->ext11) && add_text_ext(x.get(), "1.2.86.21.1.3", leaf->ext13);
  }
  // A CA is signed with its own key, a leaf with the issuer's.
  if (!ok || !sign(x.get(), issuer_key ? issuer_key : subject)) return x509_ptr(nullptr, X509_free);
  return x;
}

}  // namespace

// Only rsa2048 and sm2 are accepted, with a non-empty name; the key file is written before the
// certificate, so a failed certificate write leaves the key file behind.
int ca_init(const std::string& prefix, const std::string& common_name, const std::string& alg) {
  if (common_name.empty() || (alg != "rsa2048" && alg != "sm2")) return k_bad_data;
  auto k = new_key(alg);
  if (!k) return k_store;
  auto x = build(nullptr, common_name, k.get(), nullptr, nullptr);
  if (!x) return k_store;
  if (!write_private(prefix + ".key.pem", k.get()) || !write_bytes(prefix + ".der", to_der(x.get()))) return k_store;
  return k_ok;
}

// Extension values longer than 31 characters are refused; subject_key must point at an EVP_PKEY.
// Missing or unreadable CA files give k_no_file, a failed build gives k_bad_data.
int ca_issue_der(const std::string& ca_prefix, const leaf_spec& spec, const void* subject_key, bytes& der) {
  if (spec.ext11.size() > 31 || spec.ext13.size() > 31) return k_bad_data;
  auto ca_key = read_private(ca_prefix + ".key.pem");
  auto ca_cert = read_cert(ca_prefix + ".der");
  if (!ca_key || !ca_cert) return k_no_file;
  auto x = build(&spec, "", static_cast<EVP_PKEY*>(const_cast<void*>(subject_key)), ca_key.get(), ca_cert.get());
  if (!x) return k_bad_data;
  der = to_der(x.get());
  return k_ok;
}

// With an empty key_file a fresh key of spec.alg is made and written to "<out_prefix>.key.pem"
// only after issuing succeeds; a named key file is read and never rewritten.
int ca_issue(const std::string& ca_prefix, const leaf_spec& spec, const std::string& out_prefix,
             const std::string& key_file) {
  pkey_ptr k = key_file.empty() ? new_key(spec.alg) : read_private(key_file);
  // An unknown algorithm gives k_bad_data, an unreadable key file k_no_file.
  if (!k) return key_file.empty() ? k_bad_data : k_no_file;
  bytes der;
  int r = ca_issue_der(ca_prefix, spec, k.get(), der);
  if (r != k_ok) return r;
  if (key_file.empty() && !write_private(out_prefix + ".key.pem", k.get())) return k_store;
  return write_bytes(out_prefix + ".der", der) ? k_ok : k_store;
}

namespace {

struct ca_row {
  const char* prefix;
  const char* cn;
  const char* alg;
};
const ca_row kCas[] = {
    {"ca_norvale", "TAVI Norvale Certificate Authority", "rsa2048"},
    {"ca_public1", "TAVI Public CA1", "rsa2048"},
    {"ca_certora", "TAVI Certora E1 CA", "sm2"},
};

// One leaf of the set. `key` names the leaf whose key it shares ("" = a key of its own).
struct leaf_row {
  const char* name;
  const char* ca;
  const char* alg;
  bool signing;
  const char* cn;
  // Whether the leaf gets a value for each of the two private extensions.
  bool ext11, ext13;
  const char* not_before;
  const char* not_after;
  const char* key;
};

// kOldTo ends before kFrom begins, and kLateFrom lies between kFrom and kTo, which gives the
// expired and not-yet-valid rows.
constexpr const char* kFrom = "200101000000Z";
constexpr const char* kTo = "491231235959Z";
constexpr const char* kOldFrom = "100101000000Z";
constexpr const char* kOldTo = "151231235959Z";
constexpr const char* kLateFrom = "450101000000Z";

// A row's key must name a row above it, because its key file is read from the directory; serials
// follow row order from 0x1001, so inserting a row shifts every later serial.
const leaf_row kLeaves[] = {
    {"rsa1024_sig", "ca_norvale", "rsa1024", true, "RSA1024 Test User", true, true, kFrom, kTo, ""},
    {"rsa1024_enc", "ca_norvale", "rsa1024", false, "RSA1024 Test User", true, true, kFrom, kTo, ""},
    {"rsa2048_sig", "ca_public1", "rsa2048", true, "RSA2048 Test User", true, true, kFrom, kTo, ""},
    {"rsa2048_enc", "ca_public1", "rsa2048", false, "RSA2048 Test User", true, true, kFrom, kTo, ""},
    {"sm2_sig", "ca_certora", "sm2", true, "测试用户", true, true, kFrom, kTo, ""},
    {"sm2_enc", "ca_certora", "sm2", false, "测试用户", true, true, kFrom, kTo, ""},
    // Without one or both private extensions.
    {"rsa2048_sig_no13", "ca_public1", "rsa2048", true, "RSA2048 No13 User", true, false, kFrom, kTo, "rsa2048_sig"},
    {"rsa2048_enc_no13", "ca_public1", "rsa2048", false, "RSA2048 No13 User", true, false, kFrom, kTo, "rsa2048_enc"},
    {"rsa2048_sig_no11", "ca_public1", "rsa2048", true, "RSA2048 No11 User", false, true, kFrom, kTo, "rsa2048_sig"},
    {"sm2_sig_noext", "ca_certora", "sm2", true, "SM2 NoExt User", false, false, kFrom, kTo, "sm2_sig"},
    // Out of their validity period.
    {"rsa2048_sig_expired", "ca_public1", "rsa2048", true, "RSA2048 Expired User", true, true, kOldFrom, kOldTo,
     "rsa2048_sig"},
    {"rsa2048_enc_expired", "ca_public1", "rsa2048", false, "RSA2048 Expired User", true, true, kOldFrom, kOldTo,
     "rsa2048_enc"},
    {"rsa2048_sig_notyet", "ca_public1", "rsa2048", true, "RSA2048 Notyet User", true, true, kLateFrom, kTo,
     "rsa2048_sig"},
    {"rsa2048_enc_notyet", "ca_public1", "rsa2048", false, "RSA2048 Notyet User", true, true, kLateFrom, kTo,
     "rsa2048_enc"},
    {"sm2_sig_expired", "ca_certora", "sm2", true, "SM2 Expired User", true, true, kOldFrom, kOldTo, "sm2_sig"},
    {"sm2_sig_notyet", "ca_certora", "sm2", true, "SM2 Notyet User", true, true, kLateFrom, kTo, "sm2_sig"},
    // RSA keys certified by the SM2 CA.
    {"rsa_by_sm2ca_sig", "ca_certora", "rsa2048", true, "RSA By SM2 CA User", true, true, kFrom, kTo, "rsa2048_sig"},
    {"rsa_by_sm2ca_enc", "ca_certora", "rsa2048", false, "RSA By SM2 CA User", true, true, kFrom, kTo, "rsa2048_enc"},
};

// Card twins: a signing and an exchange certificate that differ only in serial number, key,
// subject key identifier, key usage and signature, each of the same length in both, so that the
// exchange certificate can be rebuilt from the signing one and a field set.
struct twin_row {
  const char* name;
  bool signing;
  const char* key;
  uint64_t serial;
};
// Both twins reuse the rsa1024 leaf keys, so they are issued after kLeaves; their serials lie
// outside the leaves' range.
const twin_row kTwins[] = {{"card_sig", true, "rsa1024_sig", 0x2001}, {"card_enc", false, "rsa1024_enc", 0x2002}};

}  // namespace

// dir must already exist. Any failure returns at once and leaves fixtures.txt unwritten, because
// the listing is written last.
int make_fixtures(const std::string& dir) {
  std::ostringstream list;
  for (const auto& c : kCas) {
    int r = ca_init(dir + "/" + c.prefix, c.cn, c.alg);
    if (r != k_ok) return r;
    // Each listing line is a name, the issuing CA's prefix or "-", and a number chosen by
    // algorithm.
    list << c.prefix << " - " << (std::string(c.alg) == "sm2" ? 130 : 540) << "\n";
  }
  uint64_t serial = 0x1001;
  for (const auto& l : kLeaves) {
    leaf_spec s;
    s.alg = l.alg, s.signing = l.signing, s.cn = l.cn, s.serial = serial++;
    s.not_before = l.not_before, s.not_after = l.not_after;
    // Short identifier values per leaf: the serial in the two extensions' own forms.
    char v[32];
    // For serial 0x1001 (4097) this gives "TV0000004097", and the next line gives "SF4400001001";
    // both are 12 characters, within the 31 that ca_issue_der allows.
    std::snprintf(v, sizeof v, "TV%010llu", static_cast<unsigned long long>(s.serial));
    if (l.ext11) s.ext11 = v;
    std::snprintf(v, sizeof v, "SF44%08llX", static_cast<unsigned long long>(s.serial));
    if (l.ext13) s.ext13 = v;
    // An empty string makes ca_issue generate and keep a new key for this leaf.
    std::string key = *l.key ? dir + "/" + l.key + ".key.pem" : "";
    int r = ca_issue(dir + "/" + l.ca, s, dir + "/" + l.name, key);
    if (r != k_ok) return r;
    int item8 = s.alg == "sm2" ? 130 : s.alg == "rsa1024" ? 280 : 540;
    list << l.name << " " << l.ca << " " << item8 << "\n";
  }
  for (const auto& t : kTwins) {
    leaf_spec s;
    s.alg = "rsa1024", s.signing = t.signing, s.cn = "Card Test User", s.serial = t.serial;
    // The same values on both twins keep the two certificates' lengths equal; they are the two
    // forms of serial 0x2001.
    s.ext11 = "TV0000008193", s.ext13 = "SF4400002001";
    int r = ca_issue(dir + "/ca_norvale", s, dir + "/" + t.name, dir + "/" + t.key + ".key.pem");
    if (r != k_ok) return r;
    list << t.name << " ca_norvale 280\n";
  }
  // Bytes that look like the start of a certificate and end early.
  std::ifstream f(dir + "/rsa2048_sig.der", std::ios::binary);
  std::string good((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The first half of a good certificate, for example 600 bytes of a 1200-byte file; a missing
  // file leaves it empty and returns k_store.
  bytes blob(good.begin(), good.begin() + long(good.size() / 2));
  if (blob.empty() || !write_bytes(dir + "/undecodable.der", blob)) return k_store;
  list << "undecodable - 0\n";
  std::string text = list.str();
  return write_bytes(dir + "/fixtures.txt", bytes(text.begin(), text.end())) ? k_ok : k_store;
}

}  // namespace vkey
