// Certificate information and validation against the configured roots, CAs and revocation lists.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "fixture_crl.h"
#include "saf_fixture.h"

namespace {

using namespace saf_test;

// SafCert wraps the SAF certificate calls so a test names a fixture certificate by base name; each
// helper reads "<name>.der" and passes it with the fixture's application handle app_, so open()
// must have run first.
class SafCert : public SafTest {
 protected:
  // Types 17 to 28 go to SAF_GetExtTypeInfo and every other type to SAF_GetCertificateInfo, with
  // an 8192-byte buffer. The raw code is returned so tests can assert failures. An OID is passed
  // only when given; otherwise the call gets a null pointer and length 0.
  SAF_UINT info(const std::string& cert, SAF_UINT type, std::string& out, const char* oid = nullptr) {
    bytes der = vkey_fixture::read(cert + ".der"), buf(8192);
    SAF_UINT n = SAF_UINT(buf.size());
    SAF_UINT rv = type >= 17 && type <= 28
                      ? SAF_GetExtTypeInfo(app_, der.data(), SAF_UINT(der.size()), type, oid ? u8(oid) : nullptr,
                                           oid ? ulen(oid) : 0, buf.data(), &n)
                      : SAF_GetCertificateInfo(app_, der.data(), SAF_UINT(der.size()), type, buf.data(), &n);
    // On failure n is not a count of written bytes, so out is left empty instead of taking stale
    // buffer contents.
    out.assign(reinterpret_cast<char*>(buf.data()), rv == SAR_OK ? n : 0);
    return rv;
  }
  // Success-path form: a code other than SAR_OK records a test failure that names the certificate
  // and type, and the text that came back is still returned.
  std::string info(const std::string& cert, SAF_UINT type, const char* oid = nullptr) {
    std::string out;
    EXPECT_EQ(info(cert, type, out, oid), SAR_OK) << cert << " type " << type;
    return out;
  }
  // Checks against the roots, CAs and any revocation list of the configuration in force when
  // open() ran; the library's code comes back unchanged.
  SAF_UINT verify(const std::string& cert) {
    bytes der = vkey_fixture::read(cert + ".der");
    return SAF_VerifyCertificate(app_, der.data(), SAF_UINT(der.size()));
  }
  // Like verify, but the revocation list is raw bytes from the caller instead of the configured
  // file.
  SAF_UINT verify_by(const std::string& cert, const bytes& crl) {
    bytes der = vkey_fixture::read(cert + ".der");
    return SAF_VerifyCertificateByCrl(app_, der.data(), SAF_UINT(der.size()), crl.data(), SAF_UINT(crl.size()));
  }
};

using fixture_crl::make_crl;
using fixture_crl::x509_of;

TEST_F(SafCert, InformationTypes) {
  open();
  EXPECT_EQ(info("rsa2048_sig", 1), "3");
  EXPECT_EQ(info("rsa2048_sig", 2), "1003");
  EXPECT_EQ(info("rsa2048_sig", 5), "CN=TAVI Public CA1,O=TAVI Test,C=CN");
  EXPECT_EQ(info("rsa2048_sig", 7), "CN=RSA2048 Test User,O=TAVI Test,L=Shenzhen,ST=Guangdong,C=CN");
  // Type 6 joins both validity bounds with " - ".
  EXPECT_EQ(info("rsa2048_sig", 6), "2020-01-01 00:00:00 - 2049-12-31 23:59:59");
  EXPECT_EQ(info("rsa2048_sig", 0x21), "TAVI Public CA1");
  EXPECT_EQ(info("rsa2048_sig", 0x31), "RSA2048 Test User");
  EXPECT_EQ(info("rsa2048_sig", 0x32), "TAVI Test");
  // Texts are code page 936.
  EXPECT_EQ(info("sm2_sig", 0x31), acp("测试用户"));
  EXPECT_EQ(info("sm2_sig", 7), acp("CN=测试用户,O=TAVI Test,L=Shenzhen,ST=Guangdong,C=CN"));
  // Type 8 is the key SAF_Hash and the verifiers take: 65 bytes for SM2, RSAPublicKey DER for RSA.
  std::string pk = info("sm2_sig", 8);
  // An SM2 point in uncompressed form is 0x04 followed by 32 bytes of X and 32 of Y, 1 + 64 = 65.
  ASSERT_EQ(pk.size(), 65u);
  EXPECT_EQ(pk[0], '\x04');
  // These are RSAPublicKey DER lengths. For 2048 bits: 4 bytes of SEQUENCE header, 5 of INTEGER
  // header plus 256 modulus bytes, and 5 for the exponent, 270 in all. For 1024 bits: 3 + 4 + 128
  // + 5 = 140.
  EXPECT_EQ(info("rsa2048_sig", 8).size(), 270u);
  EXPECT_EQ(info("rsa1024_sig", 8).size(), 140u);
  // Type 9 is the extensions' DER.
  std::string exts = info("rsa2048_sig", 9);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(exts.data());
  // d2i advances p, so exts must outlive the parse. Matching the count with OpenSSL's own parse of
  // the certificate shows type 9 carries every extension.
  STACK_OF(X509_EXTENSION)* sk = d2i_X509_EXTENSIONS(nullptr, &p, long(exts.size()));
  ASSERT_NE(sk, nullptr);
  X509* x = x509_of(vkey_fixture::read("rsa2048_sig.der"));
  EXPECT_EQ(sk_X509_EXTENSION_num(sk), X509_get_ext_count(x));
  // pop_free releases the stack and each extension in it.
  sk_X509_EXTENSION_pop_free(sk, X509_EXTENSION_free);
  X509_free(x);

  EXPECT_EQ(info("rsa2048_sig", 19), "Digital Signature, Non Repudiation");
  EXPECT_EQ(info("rsa2048_enc", 19), "Key Encipherment, Data Encipherment");
  EXPECT_EQ(info("rsa2048_sig", 23), "CA:FALSE");
  EXPECT_EQ(info("rsa2048_sig", 21), "Policy: 1.2.86.21.2.1");
  EXPECT_EQ(info("rsa2048_sig", 25), "TLS Web Client Authentication, E-mail Protection");
  EXPECT_EQ(info("rsa2048_sig", 26), "Full Name: URI:http://crl.tavi.test/crl/TAVI_Public_CA1.crl");
  // The authority key identifier names the issuer's subject key identifier.
  EXPECT_EQ(info("rsa2048_sig", 17), info("ca_public1", 18));
  EXPECT_EQ(info("ca_public1", 18).size(), 59u);
  EXPECT_EQ(info("rsa2048_sig", 28, "1.2.86.21.1.1"), "TV0000004099");
  EXPECT_EQ(info("rsa2048_sig", 28, "1.2.86.21.1.3"), "SF4400001003");
  // A value that is not a string comes as its DER: keyUsage digitalSignature, nonRepudiation.
  EXPECT_EQ(info("rsa2048_sig", 28, "2.5.29.15"), std::string("\x03\x02\x06\xC0", 4));

  std::string out;
  for (SAF_UINT absent : {0x23u, 0x33u, 0x34u, 20u, 22u, 24u, 27u, 16u, 0u, 0x40u})
    EXPECT_EQ(info("rsa2048_sig", absent, out), SAR_NotSupportYetErr) << absent;
  // A certificate without the requested private extension gets the same code as an unknown type,
  // not an input error.
  EXPECT_EQ(info("rsa2048_sig_no13", 28, out, "1.2.86.21.1.3"), SAR_NotSupportYetErr);
  EXPECT_EQ(info("rsa2048_sig", 28, out), SAR_NotSupportYetErr);  // no OID given
  // A malformed OID is an input error, unlike a well-formed OID that is only absent.
  EXPECT_EQ(info("rsa2048_sig", 28, out, "not.an.oid"), SAR_IndataErr);
  EXPECT_EQ(info("undecodable", 7, out), SAR_IndataErr);
  bytes der = vkey_fixture::read("rsa2048_sig.der");
  // One trailing byte is enough for SAR_IndataErr, so the certificate must fill the input exactly.
  der.push_back(0);  // bytes after the certificate
  SAF_UINT n = 100;
  uint8_t buf[100];
  EXPECT_EQ(SAF_GetCertificateInfo(app_, der.data(), SAF_UINT(der.size()), 1, buf, &n), SAR_IndataErr);
}

TEST_F(SafCert, ValidationAgainstTheConfiguredRoots) {
  open();
  const struct {
    const char* cert;
    SAF_UINT rv;
  } rows[] = {
      {"rsa1024_sig", SAR_OK},
      {"rsa2048_enc", SAR_OK},
      {"sm2_sig", SAR_OK},
      {"rsa_by_sm2ca_sig", SAR_OK},
      {"rsa2048_sig_expired", SAR_CertHasExpiredErr},
      {"sm2_sig_expired", SAR_CertHasExpiredErr},
      {"rsa2048_sig_notyet", SAR_CertNotYetValidErr},
      {"undecodable", SAR_IndataErr},
  };
  // Each row is checked against the default configuration; undecodable input yields SAR_IndataErr
  // rather than a trust result.
  for (const auto& r : rows) EXPECT_EQ(verify(r.cert), r.rv) << r.cert;
  // The application is released before the configuration is rewritten, so the next open() starts
  // from the new one.
  SAF_Finalize(app_);
  // Only roots anchor a chain; a configured CA alone does not.
  config_spec spec;
  spec.roots = {"ca_norvale"};
  spec.cas = {"ca_public1"};
  write_config(spec);
  open();
  // Only rsa1024_sig still passes; the others fail because no configured root anchors them.
  EXPECT_EQ(verify("rsa1024_sig"), SAR_OK);
  EXPECT_EQ(verify("rsa2048_sig"), SAR_CertNotTrustedErr);
  EXPECT_EQ(verify("sm2_sig"), SAR_CertNotTrustedErr);
  EXPECT_EQ(verify("rsa2048_sig_expired"), SAR_CertHasExpiredErr);  // time is checked first
}

TEST_F(SafCert, RevocationListOfTheConfiguration) {
  config_spec spec;
  spec.crl = "tavi.crl";
  write_config(spec);
  // The folder is made before the list file is written into it.
  winport::make_dirs(config_dir());
  // make_crl builds a list issued by the named CA that revokes the named certificates.
  bytes crl = make_crl("ca_public1", {"rsa2048_sig"});
  winport_test::write_file(config_dir() + "/tavi.crl", std::string(crl.begin(), crl.end()));
  open();
  EXPECT_EQ(verify("rsa2048_sig"), SAR_CertRevokedErr);
  EXPECT_EQ(verify("rsa2048_enc"), SAR_OK);
  EXPECT_EQ(verify("rsa1024_sig"), SAR_OK);  // another issuer: the list does not speak for it
  // The file is read at each check; PEM does as well. A list with a broken signature is not used.
  bytes pem = make_crl("ca_public1", {"rsa2048_enc"}, true);
  winport_test::write_file(config_dir() + "/tavi.crl", std::string(pem.begin(), pem.end()));
  EXPECT_EQ(verify("rsa2048_sig"), SAR_OK);
  EXPECT_EQ(verify("rsa2048_enc"), SAR_CertRevokedErr);
  // The last byte of a DER list lies in its signature. A configured list that fails its check is
  // ignored, so the certificate passes; a caller-given list in the same state gives SAR_VerifyErr
  // instead.
  crl.back() ^= 0x01;
  winport_test::write_file(config_dir() + "/tavi.crl", std::string(crl.begin(), crl.end()));
  EXPECT_EQ(verify("rsa2048_sig"), SAR_OK);
}

TEST_F(SafCert, RevocationListGivenByTheCaller) {
  open();
  bytes sm2 = make_crl("ca_certora", {"sm2_sig"});
  EXPECT_EQ(verify_by("sm2_sig", sm2), SAR_CertRevokedErr);
  EXPECT_EQ(verify_by("sm2_enc", sm2), SAR_OK);
  // A caller-given list from another issuer is rejected as input rather than ignored as the
  // configured one is.
  EXPECT_EQ(verify_by("rsa2048_sig", sm2), SAR_IndataErr);  // not the certificate's issuer
  bytes broken = sm2;
  broken.back() ^= 0x01;
  EXPECT_EQ(verify_by("sm2_enc", broken), SAR_VerifyErr);
  EXPECT_EQ(verify_by("sm2_enc", of("not a list")), SAR_IndataErr);
  // With a list of the right issuer, expiry is still reported as expiry.
  EXPECT_EQ(verify_by("sm2_sig_expired", sm2), SAR_CertHasExpiredErr);
  bytes rsa = make_crl("ca_public1", {"rsa2048_sig", "rsa2048_enc"});
  EXPECT_EQ(verify_by("rsa2048_enc", rsa), SAR_CertRevokedErr);
}

}  // namespace
