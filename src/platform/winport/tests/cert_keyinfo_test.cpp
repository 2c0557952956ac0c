// Key usage and public-key length of certificates.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <string>

#include "test_ca.h"
#include "test_certs.h"
#include "winport/cert.h"

namespace {

// Wraps DER bytes in a context that the caller must free with CertFreeCertificateContext.
PCCERT_CONTEXT ctx_of(const std::string& der) {
  return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                      static_cast<DWORD>(der.size()));
}

}  // namespace

TEST(CertKeyInfo, KeyUsageBitsAndAbsence) {
  test_ca::authority ca("Key Info Root");
  EVP_PKEY* k = test_ca::rsa_key(1024);
  // Usage bits run from the high bit of the first byte: digitalSignature 0x80 plus nonRepudiation
  // 0x40 give 0xC0, keyEncipherment 0x20 plus dataEncipherment 0x10 give 0x30, and decipherOnly,
  // the ninth bit, becomes 0x80 in the second byte. An empty usage string leaves the extension
  // out, so the call returns FALSE.
  struct Case {
    const char* usage;
    BOOL present;
    BYTE first, second;
  } cases[] = {
      {"digitalSignature,nonRepudiation", TRUE, 0xC0, 0},
      {"keyEncipherment,dataEncipherment", TRUE, 0x30, 0},
      {"decipherOnly", TRUE, 0, 0x80},
      {"", FALSE, 0, 0},
  };
  for (const auto& c : cases) {
    test_ca::authority::leaf l;
    l.cn = "x";
    l.pub = k;
    l.key_usage = c.usage;
    PCCERT_CONTEXT ctx = ctx_of(ca.issue(l));
    ASSERT_TRUE(ctx);
    // Prefilling with 0xAA and a nonzero last error shows that both bytes are overwritten, with
    // zeros when there is no extension, and that the error is cleared to 0.
    BYTE bits[2] = {0xAA, 0xAA};
    SetLastError(5);
    EXPECT_EQ(c.present, CertGetIntendedKeyUsage(X509_ASN_ENCODING, ctx->pCertInfo, bits, 2)) << c.usage;
    EXPECT_EQ(0u, GetLastError());
    EXPECT_EQ(c.first, bits[0]) << c.usage;
    EXPECT_EQ(c.second, bits[1]) << c.usage;
    CertFreeCertificateContext(ctx);
  }
  EVP_PKEY_free(k);
  EXPECT_FALSE(CertGetIntendedKeyUsage(X509_ASN_ENCODING, nullptr, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(CertKeyInfo, PublicKeyLengthOfRsaAndEcKeys) {
  test_ca::authority ca("Key Info Root");
  // The reported length is the modulus size in bits, the same number the key was generated with.
  for (int bits : {1024, 2048}) {
    EVP_PKEY* k = test_ca::rsa_key(bits);
    test_ca::authority::leaf l;
    l.cn = "rsa";
    l.pub = k;
    PCCERT_CONTEXT ctx = ctx_of(ca.issue(l));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(static_cast<DWORD>(bits), CertGetPublicKeyLength(X509_ASN_ENCODING, &ctx->pCertInfo->SubjectPublicKeyInfo));
    CertFreeCertificateContext(ctx);
    EVP_PKEY_free(k);
  }
  PCCERT_CONTEXT ec = ctx_of(test_certs::make_cn("ec", 1));  // P-256
  ASSERT_TRUE(ec);
  EXPECT_EQ(256u, CertGetPublicKeyLength(X509_ASN_ENCODING, &ec->pCertInfo->SubjectPublicKeyInfo));
  // A copy of the key info with its key blob cut to 3 bytes cannot be parsed, so the length is 0,
  // as for a null pointer.
  CERT_PUBLIC_KEY_INFO broken = ec->pCertInfo->SubjectPublicKeyInfo;
  broken.PublicKey.cbData = 3;
  EXPECT_EQ(0u, CertGetPublicKeyLength(X509_ASN_ENCODING, &broken));
  EXPECT_EQ(0u, CertGetPublicKeyLength(X509_ASN_ENCODING, nullptr));
  CertFreeCertificateContext(ec);
}
