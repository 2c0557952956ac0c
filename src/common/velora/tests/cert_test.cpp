/*
 * Checks the certificate and revocation-list functions against certificates and CRLs that
 * cert_maker builds in memory. parse_cert_info's fields are compared with what OpenSSL reads back
 * from the same DER. xcert_check_validity is tested with windows around now, and XF_GetDescByOID
 * with fixed OIDs. The CRL functions get lists from the right CA, another CA or another key. The
 * pki fixture supplies a CA and a leaf it issued, with RSA or SM2 keys; the later revocation
 * checks also write the log to a file and use the machine's CA certificate store.
 */
#include <gtest/gtest.h>

#include "winport/cert.h"
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cert_maker.h"
#include "velora/exception.h"
#include "velora/xcert_parse.h"
#include "velora/xhash.h"
#include "velora/xlog.h"
#include "winport/testing.h"

using velora::xbuffer;
using velora::cert::cert_info;

namespace {

// Frees its key when the enclosing test or fixture ends.
struct key_holder {
  EVP_PKEY* key;
  explicit key_holder(EVP_PKEY* k) : key(k) {}
  ~key_holder() { EVP_PKEY_free(key); }
};

// Returns null for bytes that d2i cannot decode; the caller frees the result.
X509* decode(const xbuffer& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, der.length());
}

// Reference value for a parsed validity date. The ASN.1 UTC time goes through timegm and
// localtime_r into local fields with milliseconds 0, so the comparison holds whatever zone the
// tests run in.
xcert_datetime expected_local(const ASN1_TIME* t) {
  struct tm utc {};
  ASN1_TIME_to_tm(t, &utc);
  time_t when = timegm(&utc);
  struct tm lt {};
  localtime_r(&when, &lt);
  return {lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, 0};
}

// a is the expected value and b the parsed one, whose milliseconds must be 0.
void expect_same(const xcert_datetime& a, const xcert_datetime& b) {
  EXPECT_EQ(a.year, b.year);
  EXPECT_EQ(a.month, b.month);
  EXPECT_EQ(a.day, b.day);
  EXPECT_EQ(a.hour, b.hour);
  EXPECT_EQ(a.minute, b.minute);
  EXPECT_EQ(a.second, b.second);
  EXPECT_EQ(0, b.milliseconds);
}

std::string bytes_of(const xbuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.length()); }

// A CA and one end-entity certificate issued by it, with RSA keys or, for `sm2`, SM2 keys and SM3.
struct pki {
  // Declared before the keys, because members are initialised in declaration order and the key
  // initialisers read sm2.
  bool sm2;
  key_holder ca_key;
  key_holder leaf_key;
  X509* ca = nullptr;
  xbuffer ca_der;
  xbuffer leaf_der;

  // The default leaf serial 9A 01 has its top bit set; the revocation tests expect it listed as 00
  // 9A 01.
  explicit pki(const std::string& ca_name, bool sm2_keys = false, std::vector<unsigned char> leaf_serial = {0x9A, 0x01})
      : sm2(sm2_keys),
        ca_key(sm2 ? cert_maker::sm2_key() : cert_maker::rsa_key(2048)),
        leaf_key(sm2 ? cert_maker::sm2_key() : cert_maker::rsa_key(1024)) {
    cert_maker::cert_spec ca_spec;
    ca_spec.subject = {"CN", "Test Authority", "", ca_name};
    ca_spec.extensions = {{"basicConstraints", "critical,CA:TRUE"},
                          {"subjectKeyIdentifier", "hash"},
                          {"keyUsage", "keyCertSign,cRLSign"}};
    if (sm2) ca_spec.md = EVP_sm3();
    // The self-signed CA is kept as an X509 so the leaf takes its subject as issuer name and its
    // key ID; the destructor frees it.
    ca = cert_maker::make_x509(ca_spec, ca_key.key, nullptr, nullptr);
    ca_der = cert_maker::to_der_cert(ca);
    cert_maker::cert_spec leaf;
    leaf.subject = {"CN", "Holder Org", "Holder Unit", "Holder"};
    leaf.serial_bytes = std::move(leaf_serial);
    if (sm2) leaf.md = EVP_sm3();
    leaf_der = cert_maker::make_cert(leaf, leaf_key.key, ca_key.key, ca);
  }
  ~pki() { X509_free(ca); }
  // Lists always name the CA as issuer. Passing another signer produces a list whose signature
  // does not match that issuer.
  xbuffer crl(const std::vector<cert_maker::revoked_spec>& revoked, EVP_PKEY* signer = nullptr) const {
    return cert_maker::make_crl(X509_get_subject_name(ca), signer ? signer : ca_key.key, revoked);
  }
  // An SM2 list signed with the user ID `id` (by the CA's key unless another is given).
  xbuffer sm2_crl(const std::vector<cert_maker::revoked_spec>& revoked, const std::string& id,
                  EVP_PKEY* signer = nullptr) const {
    return cert_maker::make_sm2_crl(X509_get_subject_name(ca), signer ? signer : ca_key.key, revoked, id);
  }
};

}  // namespace

TEST(CertInfo, EndEntityRecordFromRsaCertificates) {
  // The same expectations are checked for a 1024-bit and a 2048-bit leaf key.
  for (unsigned bits : {1024u, 2048u}) {
    key_holder ca_key(cert_maker::rsa_key(2048));
    key_holder key(cert_maker::rsa_key(bits));
    cert_maker::cert_spec ca_spec;
    ca_spec.subject = {"CN", "Test Authority", "Issuing", "Test CA"};
    ca_spec.extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"subjectKeyIdentifier", "hash"}};
    X509* ca = cert_maker::make_x509(ca_spec, ca_key.key, nullptr, nullptr);
    cert_maker::cert_spec spec;
    spec.subject = {"CN", "Holder Org", "Holder Unit", "Holder"};
    spec.serial = 0x1234ABCD;
    spec.extensions = {
        {"basicConstraints", "CA:FALSE"},
        {"subjectKeyIdentifier", "hash"},
        {"authorityKeyIdentifier", "keyid:always"},
        {"keyUsage", "critical,digitalSignature,nonRepudiation,decipherOnly"},
        {"extendedKeyUsage", "serverAuth,clientAuth,1.2.3.4"},
        {"crlDistributionPoints", "URI:http://crl.example.cn/a.crl,URI:a:b,URI:ldap://dir.example.cn/b"},
        {"authorityInfoAccess", "OCSP;URI:http://ocsp.example.cn,caIssuers;URI:http://ca.example.cn/ca.cer"},
        {"certificatePolicies", "1.2.3.5"},
    };
    xbuffer der = cert_maker::make_cert(spec, key.key, ca_key.key, ca);
    X509* x = decode(der);
    ASSERT_NE(nullptr, x);

    cert_info info;
    velora::cert::parse_cert_info(der, info);
    EXPECT_EQ(3, info.version);
    // The serial is uppercase hex, so 0x1234ABCD gives 1234ABCD.
    EXPECT_EQ("1234ABCD", info.serial);
    // sha256WithRSAEncryption, from the default SHA-256 digest and the RSA CA key.
    EXPECT_EQ("1.2.840.113549.1.1.11", info.signature_algorithm);
    EXPECT_EQ((std::map<std::string, std::string>{{"C", "CN"}, {"O", "Holder Org"}, {"OU", "Holder Unit"}, {"CN", "Holder"}}),
              info.subject);
    EXPECT_EQ((std::map<std::string, std::string>{{"C", "CN"}, {"O", "Test Authority"}, {"OU", "Issuing"}, {"CN", "Test CA"}}),
              info.issuer);
    expect_same(expected_local(X509_get0_notBefore(x)), info.not_before);
    expect_same(expected_local(X509_get0_notAfter(x)), info.not_after);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ski->data), ski->length), bytes_of(info.subject_key_id));
    const ASN1_OCTET_STRING* ca_ski = X509_get0_subject_key_id(ca);
    // keyid:always copies the CA's subject key ID into the leaf's authority key ID.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ca_ski->data), ca_ski->length), bytes_of(info.authority_key_id));
    const ASN1_BIT_STRING* pub = X509_get0_pubkey_bitstr(x);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pub->data), pub->length), bytes_of(info.public_key));
    EXPECT_EQ(0x30, info.public_key.data()[0]);  // RSAPublicKey
    xbuffer sha1;
    xhash_sha1(der, sha1);
    // The thumbprint is the SHA-1 of the whole DER, hence 20 bytes.
    EXPECT_EQ(20u, info.thumbprint.length());
    EXPECT_EQ(bytes_of(sha1), bytes_of(info.thumbprint));
    // In the DER KeyUsage bit string, digitalSignature is 0x80 and nonRepudiation 0x40 of the
    // first byte, and decipherOnly is 0x80 of the second byte. Read low byte first, they make 0x80
    // + 0x40 + 0x8000 = 0x80C0.
    EXPECT_EQ(0x80C0, info.key_usage);
    std::vector<std::pair<std::string, std::string>> eku = {{"1.3.6.1.5.5.7.3.1", "TLS Web Server Authentication"},
                                                            {"1.3.6.1.5.5.7.3.2", "TLS Web Client Authentication"},
                                                            {"1.2.3.4", "1.2.3.4"}};
    EXPECT_EQ(eku, info.ext_key_usage);
    EXPECT_EQ("Subject Type=End Entity; Path Length Constraint=None", info.basic_constraints);
    // The a:b URI is expected to be left out of the list.
    EXPECT_EQ((std::vector<std::string>{"http://crl.example.cn/a.crl", "ldap://dir.example.cn/b"}),
              info.crl_distribution_points);
    // The OCSP and caIssuers access methods, each paired with its URI.
    std::vector<std::pair<std::string, std::string>> aia = {{"1.3.6.1.5.5.7.48.1", "http://ocsp.example.cn"},
                                                            {"1.3.6.1.5.5.7.48.2", "http://ca.example.cn/ca.cer"}};
    EXPECT_EQ(aia, info.authority_info_access);
    X509_free(x);
    X509_free(ca);
  }
}

TEST(CertInfo, CaConstraintsAndV1Certificate) {
  key_holder key(cert_maker::rsa_key(1024));
  // Both forms, with pathlen:0 and without pathlen, are expected to report a path length
  // constraint of 0.
  for (const char* bc : {"critical,CA:TRUE,pathlen:0", "critical,CA:TRUE"}) {
    cert_maker::cert_spec spec;
    spec.subject = {"", "", "", "Root"};
    spec.extensions = {{"basicConstraints", bc}};
    cert_info info;
    velora::cert::parse_cert_info(cert_maker::make_cert(spec, key.key), info);
    EXPECT_EQ("Subject Type=CA; Path Length Constraint=0", info.basic_constraints) << bc;
    EXPECT_EQ((std::map<std::string, std::string>{{"CN", "Root"}}), info.subject);
  }
  // A version 1 certificate carries no extensions. Every extension-derived field must be empty,
  // while the thumbprint and public key are still filled.
  cert_maker::cert_spec v1;
  v1.subject = {"CN", "", "", "Old"};
  v1.v1 = true;
  cert_info info;
  velora::cert::parse_cert_info(cert_maker::make_cert(v1, key.key), info);
  EXPECT_EQ(1, info.version);
  EXPECT_EQ(0u, info.subject_key_id.length());
  EXPECT_EQ(0u, info.authority_key_id.length());
  EXPECT_EQ(0, info.key_usage);
  EXPECT_TRUE(info.ext_key_usage.empty());
  EXPECT_TRUE(info.basic_constraints.empty());
  EXPECT_TRUE(info.crl_distribution_points.empty());
  EXPECT_TRUE(info.authority_info_access.empty());
  EXPECT_EQ(20u, info.thumbprint.length());
  EXPECT_GT(info.public_key.length(), 100u);
}

TEST(CertInfo, Sm2Certificate) {
  key_holder key(cert_maker::sm2_key());
  ASSERT_NE(nullptr, key.key);
  cert_maker::cert_spec spec;
  spec.subject = {"CN", "SM Org", "", "SM2 Holder"};
  spec.md = EVP_sm3();
  spec.extensions = {{"keyUsage", "digitalSignature"}};
  xbuffer der = cert_maker::make_cert(spec, key.key);
  cert_info info;
  velora::cert::parse_cert_info(der, info);
  // The SM2-with-SM3 signature OID, from EVP_sm3 over an SM2 key.
  EXPECT_EQ("1.2.156.10197.1.501", info.signature_algorithm);
  // An SM2 public key is an uncompressed point: the 0x04 prefix plus 32-byte x and y coordinates,
  // 65 bytes in all.
  EXPECT_EQ(65u, info.public_key.length());
  EXPECT_EQ(0x04, info.public_key.data()[0]);
  EXPECT_EQ(0x80, info.key_usage);
  std::wstring wide;
  velora::cert::parse_cert_sign_alg(der, wide);
  EXPECT_EQ(L"1.2.156.10197.1.501", wide);
  // The table has no description for this OID, so the call returns 0 and leaves the buffer as it
  // was.
  char name[32] = "unchanged";
  EXPECT_EQ(0, XF_GetDescByOID(name, info.signature_algorithm.c_str()));
  EXPECT_STREQ("unchanged", name);
}

// Both parsers are expected to throw with category 25, a non-zero code and the same d2i_X509
// message. The function field names the entry point that was actually called.
TEST(CertInfo, UndecodableBytesThrow) {
  xbuffer junk("not a certificate");
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0) {
        cert_info info;
        velora::cert::parse_cert_info(junk, info);
      } else {
        std::string oid;
        velora::cert::parse_cert_sign_alg(junk, oid);
      }
      FAIL() << "no exception";
    } catch (const velora::exception& e) {
      EXPECT_EQ(25, e.category);
      EXPECT_NE(0, e.code());
      EXPECT_STREQ("cert::parse_cert_info->d2i_X509", e.message);
      EXPECT_EQ(which == 0 ? "velora::cert::parse_cert_info" : "velora::cert::parse_cert_sign_alg", e.function);
    }
  }
}

TEST(CertValidity, Periods) {
  key_holder key(cert_maker::rsa_key(1024));
  // Offsets are seconds from now. A window around now gives 0, one that ended an hour ago gives 2,
  // and one starting in an hour gives 1; undecodable bytes give 5.
  struct {
    long before, after;
    int expect;
  } cases[] = {{-3600, 3600, 0}, {-7200, -3600, 2}, {3600, 7200, 1}};
  for (const auto& c : cases) {
    cert_maker::cert_spec spec;
    spec.subject.cn = "Period";
    spec.not_before_offset = c.before;
    spec.not_after_offset = c.after;
    EXPECT_EQ(c.expect, xcert_check_validity(cert_maker::make_cert(spec, key.key)));
  }
  EXPECT_EQ(5, xcert_check_validity(xbuffer("junk")));
}

// Expected descriptions for four OIDs, including the bare arc 1.2.840.113549.1.1.
TEST(XfGetDescByOid, FirstRowWins) {
  char name[32] = "";
  EXPECT_EQ(0, XF_GetDescByOID(name, "1.2.840.113549.1.1.5"));
  EXPECT_STREQ("RSA_SHA1RSA", name);
  EXPECT_EQ(0, XF_GetDescByOID(name, "1.2.840.113549.1.1.2"));
  EXPECT_STREQ("RSA_MD2", name);
  EXPECT_EQ(0, XF_GetDescByOID(name, "1.3.6.1.5.5.7.6.2"));
  EXPECT_STREQ("PKIX_NO_SIGNATURE", name);
  EXPECT_EQ(0, XF_GetDescByOID(name, "1.2.840.113549.1.1"));
  EXPECT_STREQ("PKCS_1", name);
}

TEST(CrlParse, NextUpdateAndIssuer) {
  key_holder key(cert_maker::rsa_key(1024));
  // The issuer CN is stored as a BMPString, the 16-bit form the parser must narrow.
  cert_maker::name_spec issuer{"CN", "Org", "", "Wide CA", true};
  X509_NAME* name = cert_maker::make_name(issuer);
  // No revoked entries, and a nextUpdate set by the offset 86400, which is expected to be now plus
  // one day.
  xbuffer crl = cert_maker::make_crl(name, key.key, {}, true, 86400);
  xcert_crl_info info;
  ASSERT_EQ(0, xcert_parse_crl(crl.data(), crl.length(), info));
  EXPECT_EQ("Wide CA", info.issuer_cn);  // the zero octets of the 16-bit string are dropped
  // The 5 seconds allow for time passing between building and parsing the list.
  EXPECT_NEAR(static_cast<double>(std::time(nullptr) + 86400), static_cast<double>(info.next_update), 5.0);
  xbuffer bare = cert_maker::make_crl(name, key.key, {}, false);
  xcert_crl_info none;
  none.issuer_cn = "kept";
  ASSERT_EQ(0, xcert_parse_crl(bare.data(), bare.length(), none));
  // Without nextUpdate the field is -1, and issuer_cn still overwrites the kept value.
  EXPECT_EQ(-1, none.next_update);
  EXPECT_EQ("Wide CA", none.issuer_cn);
  // Undecodable input returns -100.
  EXPECT_EQ(-100, xcert_parse_crl(reinterpret_cast<const uint8_t*>("junk"), 4, none));
  X509_NAME_free(name);
}

TEST(CrlRevocation, RevokedNotRevokedAndUnverified) {
  pki ca("Test CA");
  pki other("Other CA");
  const time_t when = 1500000000;
  // The unrelated CA comes first, so the issuer's certificate must be found by matching, not by
  // position.
  const std::vector<xbuffer> cas = {other.ca_der, ca.ca_der};
  // Revokes 0x11 and the leaf's serial 9A 01, both at the same time.
  xbuffer listed = ca.crl({{{0x11}, when}, {{0x9A, 0x01}, when}});

  std::vector<std::string> serials;
  xcert_list_revoked_serials(listed, serials);
  // Serials print as spaced uppercase hex with a trailing space, and 9A 01 gains a leading 00
  // byte.
  EXPECT_EQ((std::vector<std::string>{"11 ", "00 9A 01 "}), serials);
  // Undecodable input leaves the earlier result in place rather than clearing it.
  xcert_list_revoked_serials(xbuffer("junk"), serials);
  EXPECT_EQ(2u, serials.size());

  xcert_revoked_info info;
  // -301 means the leaf is listed; info then receives its serial and revocation time.
  EXPECT_EQ(-301, check_is_revoked(ca.leaf_der, listed, cas, info));
  EXPECT_EQ("00 9A 01 ", info.serial);
  EXPECT_EQ(when, info.revocation_time);

  struct {
    const char* what;
    xbuffer crl;
    int expect;
  } cases[] = {
      {"other serials only", ca.crl({{{0x12}, when}}), 0},
      {"empty list", ca.crl({}), 0},
      {"signed with another key", ca.crl({{{0x9A, 0x01}, when}}, other.ca_key.key), -100},
      {"issued by another CA", other.crl({{{0x9A, 0x01}, when}}), -100},
      {"not a CRL", xbuffer("junk"), -100},
  };
  // Whenever the leaf is not found revoked, info is not written, so its serial stays kept.
  for (const auto& c : cases) {
    xcert_revoked_info untouched;
    untouched.serial = "kept";
    EXPECT_EQ(c.expect, check_is_revoked(ca.leaf_der, c.crl, cas, untouched)) << c.what;
    EXPECT_EQ("kept", untouched.serial) << c.what;
  }
  // Only the issuer's certificate can vouch for the list.
  EXPECT_EQ(-100, check_is_revoked(ca.leaf_der, listed, {other.ca_der}, info));
  // An empty CA list cannot verify the list either.
  EXPECT_EQ(-100, check_is_revoked(ca.leaf_der, listed, {}, info));
  EXPECT_EQ(0, xcert_verify_crl(listed, ca.leaf_der, cas));
  EXPECT_EQ(-100, xcert_verify_crl(listed, other.leaf_der, cas));
  // Arguments swapped: the certificate is decoded first.
  EXPECT_EQ(-101, check_is_revoked(listed, ca.leaf_der, cas, info));
  // The three-argument form looks for the issuer on the machine instead of in a given list.
  EXPECT_EQ(-101, check_is_revoked(listed, ca.leaf_der, info));
  // Without a CA certificate on the machine no list verifies, and the refusal is logged.
  xlog_close();
  const std::string path = winport_test::test_root() + "/Temp/crl.log";
  std::remove(path.c_str());
  xlog_set_file(0, path.c_str());
  EXPECT_EQ(-100, check_is_revoked(ca.leaf_der, listed, info));
  xlog_close();
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("check_is_revoked: the revocation list is not signed")) << text;

  // With the issuer in the machine's "CA" store the list verifies; a foreign CA there changes nothing.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA");
  ASSERT_NE(nullptr, store);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, other.ca_der.data(),
                                               other.ca_der.length(), CERT_STORE_ADD_ALWAYS, nullptr));
  EXPECT_EQ(-100, check_is_revoked(ca.leaf_der, listed, info));
  EXPECT_EQ(-100, xcert_verify_crl_signer(listed.data(), listed.length()));
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, ca.ca_der.data(), ca.ca_der.length(),
                                               CERT_STORE_ADD_ALWAYS, nullptr));
  CertCloseStore(store, 0);
  // Once the issuer is in the store, the machine lookup verifies the list and the leaf is found
  // revoked.
  EXPECT_EQ(-301, check_is_revoked(ca.leaf_der, listed, info));
  EXPECT_EQ(0, check_is_revoked(ca.leaf_der, ca.crl({{{0x12}, when}}), info));
  // Without a certificate: the list's own issuer must have signed it.
  EXPECT_EQ(0, xcert_verify_crl_signer(listed.data(), listed.length()));
  // Names this CA as issuer but is signed with the other CA's key.
  xbuffer forged = ca.crl({{{0x9A, 0x01}, when}}, other.ca_key.key);
  EXPECT_EQ(-100, xcert_verify_crl_signer(forged.data(), forged.length()));
  EXPECT_EQ(-100, xcert_verify_crl_signer(reinterpret_cast<const uint8_t*>("junk"), 4));
}

TEST(CrlRevocation, Sm2ListsAreCheckedWithTheStandardUserId) {
  pki ca("SM2 CA", true);
  pki other("Other SM2 CA", true);
  pki rsa("RSA CA");
  // The default SM2 user ID; the cases below expect lists signed under any other ID to fail.
  const std::string standard = "1234567812345678";
  const time_t when = 1500000000;
  // Holds an SM2 CA, an RSA CA and the issuer, with the issuer last.
  const std::vector<xbuffer> cas = {other.ca_der, rsa.ca_der, ca.ca_der};
  xbuffer listed = ca.sm2_crl({{{0x11}, when}, {{0x9A, 0x01}, when}}, standard);
  ASSERT_GT(listed.length(), 0u);

  xcert_revoked_info info;
  EXPECT_EQ(-301, check_is_revoked(ca.leaf_der, listed, cas, info));
  EXPECT_EQ("00 9A 01 ", info.serial);
  EXPECT_EQ(when, info.revocation_time);
  EXPECT_EQ(0, xcert_verify_crl(listed, ca.leaf_der, cas));

  struct {
    const char* what;
    xbuffer crl;
    int expect;
  } cases[] = {
      {"other serials only", ca.sm2_crl({{{0x12}, when}}, standard), 0},
      {"empty list", ca.sm2_crl({}, standard), 0},
      {"empty user ID", ca.sm2_crl({{{0x9A, 0x01}, when}}, ""), -100},
      {"another user ID", ca.sm2_crl({{{0x9A, 0x01}, when}}, "ALICE123@YAHOO.COM"), -100},
      {"signed with another key", ca.sm2_crl({{{0x9A, 0x01}, when}}, standard, other.ca_key.key), -100},
      {"issued by another CA", other.sm2_crl({{{0x9A, 0x01}, when}}, standard), -100},
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.crl.length(), 0u) << c.what;
    xcert_revoked_info untouched;
    untouched.serial = "kept";
    EXPECT_EQ(c.expect, check_is_revoked(ca.leaf_der, c.crl, cas, untouched)) << c.what;
    EXPECT_EQ("kept", untouched.serial) << c.what;
  }
  // Only the issuer's own certificate vouches for the list, whatever its key type.
  EXPECT_EQ(-100, check_is_revoked(ca.leaf_der, listed, {other.ca_der, rsa.ca_der}, info));
  // RSA lists are checked as before, also next to SM2 CA certificates.
  EXPECT_EQ(-301, check_is_revoked(rsa.leaf_der, rsa.crl({{{0x9A, 0x01}, when}}), cas, info));
}
