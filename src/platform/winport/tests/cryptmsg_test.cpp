// PKCS #7 messages over certificates bound to a software provider's keys: an attached signature
// that OpenSSL and the verifier accept, an envelope opened through a store, and the refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "rsa_blob.h"
#include "winport/cryptmsg.h"
#include "winport/registry.h"
#include "winport/testing.h"

namespace {

// This name must match the registry subkey that SetUp writes, or acquiring the context by name
// will not find the registered provider image.
const wchar_t kProvider[] = L"Message Test Provider";
const wchar_t kContainer[] = L"msg_test";
using bytes = std::vector<BYTE>;

// The provider's public key as an OpenSSL key (PUBLICKEYBLOB: header, RSAPUBKEY, modulus LE).
EVP_PKEY* public_key(HCRYPTKEY key) {
  // Uses the usual two calls: the first, with a null buffer, only reports the blob size in n, and
  // the second fills a buffer of that size. Either failure yields nullptr.
  DWORD n = 0;
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &n)) return nullptr;
  bytes blob(n);
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &n)) return nullptr;
  return rsa_blob::public_key(blob.data(), n);
}

// A certificate for the container's key of `spec`, issued by a throwaway key.
bytes make_cert(HCRYPTPROV prov, DWORD spec, long serial) {
  HCRYPTKEY key = 0;
  // Reuses the container's existing key of `spec` and generates one only when none exists; the
  // upper 16 bits of the flags carry the modulus length, here 2048. If both calls fail, the empty
  // result becomes a null context in Bound, which SetUp asserts against.
  if (!CryptGetUserKey(prov, spec, &key) && !CryptGenKey(prov, spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX,
                                                         (2048u << 16) | CRYPT_EXPORTABLE, &key))
    return {};
  EVP_PKEY* subject = public_key(key);
  CryptDestroyKey(key);
  // The signing key differs from the subject's key, so no chain check can succeed; the signature
  // test passes PKCS7_NOVERIFY for this reason.
  EVP_PKEY* issuer = EVP_RSA_gen(2048);
  X509* x = X509_new();
  // The version is zero-based, so 2 means an X.509 v3 certificate.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("msg test"), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // The certificate is valid from now for 86400 seconds, which is one day.
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, subject);
  X509_sign(x, issuer, EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  bytes out(der, der + len);
  OPENSSL_free(der);
  X509_NAME_free(name);
  X509_free(x);
  EVP_PKEY_free(issuer);
  EVP_PKEY_free(subject);
  return out;
}

class CryptMsg : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider is registered with its image path and type before the first
    // CryptAcquireContextW, which looks it up under this key.
    std::string key = std::string(winport::kCryptProvidersKey) + "\\Message Test Provider";
    HKEY h;
    ASSERT_EQ(0, RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr));
    std::string image = winport_test::build_lib_dir() + "/libtavi_soft_csp.so";
    DWORD type = PROV_RSA_FULL;
    RegSetValueExA(h, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()), DWORD(image.size() + 1));
    RegSetValueExA(h, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
    RegCloseKey(h);
    HCRYPTPROV prov = 0;
    // The first call opens an existing container, and CRYPT_NEWKEYSET creates one when that fails,
    // as on the first run.
    ASSERT_TRUE(CryptAcquireContextW(&prov, kContainer, kProvider, PROV_RSA_FULL, 0) ||
                CryptAcquireContextW(&prov, kContainer, kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    store_ = CertOpenSystemStoreW(0, L"MY");
    ASSERT_NE(store_, nullptr);
    // Each certificate has its own serial, 1 or 2, and its own key spec: a signature key for
    // signing and an exchange key for enveloping.
    sig_ = Bound(make_cert(prov, AT_SIGNATURE, 1), AT_SIGNATURE);
    enc_ = Bound(make_cert(prov, AT_KEYEXCHANGE, 2), AT_KEYEXCHANGE);
    // The context is released before the assertions below, so a failed assertion does not leave it
    // acquired. The certificates later reach the keys by container name.
    CryptReleaseContext(prov, 0);
    ASSERT_NE(sig_, nullptr);
    ASSERT_NE(enc_, nullptr);
  }
  void TearDown() override {
    if (sig_) CertFreeCertificateContext(sig_);
    if (enc_) CertFreeCertificateContext(enc_);
    if (store_) CertCloseStore(store_, 0);
  }
  // The certificate in "MY", bound to the container's key of `spec`.
  PCCERT_CONTEXT Bound(const bytes& der, DWORD spec) {
    PCCERT_CONTEXT ctx = nullptr;
    // REPLACE_EXISTING lets a rerun overwrite the copy a previous run left in the persistent "MY"
    // store.
    if (der.empty() || !CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                                                         CERT_STORE_ADD_REPLACE_EXISTING, &ctx))
      return nullptr;
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(kContainer);
    info.pwszProvName = const_cast<LPWSTR>(kProvider);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = spec;
    // This property ties the certificate to the container and key spec. Without it, signing fails
    // with CRYPT_E_NO_KEY_PROPERTY, as SigningNeedsTheKeyProperty checks.
    CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    return ctx;
  }
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT sig_ = nullptr;
  PCCERT_CONTEXT enc_ = nullptr;
};

// The array holds 15 bytes with its terminator, but each message carries only the 14 characters.
const BYTE kData[] = "TAVI_TEST_DATA";

// Returns an empty vector on failure and leaves GetLastError for the caller to check. The signer's
// certificate is embedded so a verifier can find the signer from the message alone.
bytes Sign(PCCERT_CONTEXT signer, const char* hash_oid, BOOL detached = FALSE) {
  CRYPT_SIGN_MESSAGE_PARA p{};
  p.cbSize = sizeof p;
  p.dwMsgEncodingType = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
  p.pSigningCert = signer;
  p.HashAlgorithm.pszObjId = const_cast<LPSTR>(hash_oid);
  p.cMsgCert = 1;
  // This points at the local parameter, which stays valid only for the two calls below.
  p.rgpMsgCert = &signer;
  const BYTE* parts[] = {kData};
  DWORD sizes[] = {14};
  DWORD n = 0;
  if (!CryptSignMessage(&p, detached, 1, parts, sizes, nullptr, &n)) return {};
  bytes out(n);
  if (!CryptSignMessage(&p, detached, 1, parts, sizes, out.data(), &n)) return {};
  out.resize(n);
  return out;
}

TEST_F(CryptMsg, SignedMessageVerifiesHereAndWithOpenSsl) {
  // These are the OIDs for SHA-1 with RSA and for SHA-256.
  for (const char* oid : {"1.2.840.113549.1.1.5", "2.16.840.1.101.3.4.2.1"}) {
    SCOPED_TRACE(oid);
    bytes msg = Sign(sig_, oid);
    ASSERT_FALSE(msg.empty());
    const unsigned char* p = msg.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, long(msg.size()));
    ASSERT_NE(p7, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    // OpenSSL checks the signature over the content and writes the content into the memory BIO,
    // skipping only the certificate verification.
    EXPECT_EQ(PKCS7_verify(p7, nullptr, nullptr, nullptr, out, PKCS7_NOVERIFY), 1);
    BIO_free(out);
    PKCS7_free(p7);

    CRYPT_VERIFY_MESSAGE_PARA v{};
    v.cbSize = sizeof v;
    v.dwMsgAndCertEncodingType = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
    DWORD n = 0;
    // A null buffer asks only for the content size, which is 14.
    ASSERT_TRUE(CryptVerifyMessageSignature(&v, 0, msg.data(), DWORD(msg.size()), nullptr, &n, nullptr));
    EXPECT_EQ(n, 14u);
    BYTE small[4];
    n = sizeof small;
    // A buffer too small must fail with ERROR_MORE_DATA and still report the size needed.
    EXPECT_FALSE(CryptVerifyMessageSignature(&v, 0, msg.data(), DWORD(msg.size()), small, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(n, 14u);
    bytes content(n);
    PCCERT_CONTEXT signer = nullptr;
    ASSERT_TRUE(CryptVerifyMessageSignature(&v, 0, msg.data(), DWORD(msg.size()), content.data(), &n, &signer));
    EXPECT_EQ(std::memcmp(content.data(), kData, 14), 0);
    ASSERT_NE(signer, nullptr);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, signer->pCertInfo, sig_->pCertInfo));
    CertFreeCertificateContext(signer);

    msg[msg.size() - 20] ^= 1;  // inside the signature value
    n = 0;
    // With one bit flipped, verification must fail even when only the size is asked for.
    EXPECT_FALSE(CryptVerifyMessageSignature(&v, 0, msg.data(), DWORD(msg.size()), nullptr, &n, nullptr));
  }
}

TEST_F(CryptMsg, EnvelopeOpensThroughTheStoreOnly) {
  CRYPT_ENCRYPT_MESSAGE_PARA e{};
  e.cbSize = sizeof e;
  e.dwMsgEncodingType = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
  e.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>("1.2.840.113549.3.7");
  PCCERT_CONTEXT to[] = {enc_};
  DWORD n = 0;
  ASSERT_TRUE(CryptEncryptMessage(&e, 1, to, kData, 14, nullptr, &n));
  bytes env(n);
  ASSERT_TRUE(CryptEncryptMessage(&e, 1, to, kData, 14, env.data(), &n));
  env.resize(n);

  CRYPT_DECRYPT_MESSAGE_PARA d{};
  d.cbSize = sizeof d;
  d.dwMsgAndCertEncodingType = e.dwMsgEncodingType;
  d.cCertStore = 1;
  // The recipient's private key is found through this store, where enc_ carries the key property.
  d.rghCertStore = &store_;
  n = 0;
  ASSERT_TRUE(CryptDecryptMessage(&d, env.data(), DWORD(env.size()), nullptr, &n, nullptr));
  bytes plain(n);
  PCCERT_CONTEXT used = nullptr;
  ASSERT_TRUE(CryptDecryptMessage(&d, env.data(), DWORD(env.size()), plain.data(), &n, &used));
  ASSERT_EQ(n, 14u);
  EXPECT_EQ(std::memcmp(plain.data(), kData, 14), 0);
  ASSERT_NE(used, nullptr);
  EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, used->pCertInfo, enc_->pCertInfo));
  CertFreeCertificateContext(used);

  // A store without the recipient's certificate, another content algorithm, a signed message.
  HCERTSTORE empty = CertOpenSystemStoreW(0, L"CA");
  // The "CA" store lacks enc_, so no recipient certificate matches and the call fails with
  // CRYPT_E_NO_DECRYPT_CERT.
  d.rghCertStore = &empty;
  n = 0;
  EXPECT_FALSE(CryptDecryptMessage(&d, env.data(), DWORD(env.size()), nullptr, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NO_DECRYPT_CERT));
  CertCloseStore(empty, 0);
  e.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>("1.2.840.113549.3.2");
  EXPECT_FALSE(CryptEncryptMessage(&e, 1, to, kData, 14, nullptr, &n));
  EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_UNKNOWN_ALGO));
  // A signed message, here using the SHA-1 OID, is a valid PKCS #7 message of the wrong type for
  // decryption.
  bytes msg = Sign(sig_, "1.3.14.3.2.26");
  d.rghCertStore = &store_;
  EXPECT_FALSE(CryptDecryptMessage(&d, msg.data(), DWORD(msg.size()), nullptr, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_UNEXPECTED_MSG_TYPE));
}

TEST_F(CryptMsg, SigningNeedsTheKeyProperty) {
  HCERTSTORE other = CertOpenSystemStoreW(0, L"CA");
  PCCERT_CONTEXT bare = nullptr;
  // This copy, in another store, has the same encoding but none of the properties that Bound set.
  ASSERT_TRUE(CertAddEncodedCertificateToStore(other, X509_ASN_ENCODING, sig_->pbCertEncoded, sig_->cbCertEncoded,
                                               CERT_STORE_ADD_REPLACE_EXISTING, &bare));
  EXPECT_TRUE(Sign(bare, "1.2.840.113549.1.1.5").empty());
  EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_NO_KEY_PROPERTY));
  // An unknown hash OID is refused before any key is used.
  EXPECT_TRUE(Sign(sig_, "1.2.3.4").empty());
  EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_UNKNOWN_ALGO));
  CertFreeCertificateContext(bare);
  CertCloseStore(other, 0);
}

}  // namespace
