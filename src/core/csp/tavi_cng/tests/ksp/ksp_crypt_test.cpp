// Decryption and key import through the CryptoAPI provider of the suite's name (its container
// "LAB_USERCERT_ENC"), and the public key and signature check from the key's certificates.

#include <algorithm>

#include "ksp_fixture.h"
#include "rsa_blob.h"
#include "winport/registry.h"

namespace {

using namespace ksp_test;

// The provider registered under the suite's name: its "Image Path" is set for a test and restored.
std::string suite_image(const std::string* set = nullptr) {
  // The registry key of the CryptoAPI provider with the main name; RegCreateKeyExA opens it, or
  // creates it if it is missing.
  const std::string key = std::string(winport::kCryptProvidersKey) + "\\TAVI USB Key RSA Full Cryptographic Provider v1.0";
  HKEY h = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) !=
      ERROR_SUCCESS)
    return "";
  // The size given is one less than the buffer, so a value stored without a terminator still ends
  // in zero; if the query fails the buffer stays empty and "" comes back.
  char value[1024] = {};
  DWORD size = sizeof value - 1, type = 0;
  // Read before any write, so the return is the previous image path, which TearDown writes back.
  RegQueryValueExA(h, "Image Path", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  if (set)
    RegSetValueExA(h, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(set->c_str()), DWORD(set->size() + 1));
  RegCloseKey(h);
  return value;
}

// The exchange pair of "LAB_USERCERT_ENC" in the CryptoAPI provider of the suite's name, made once;
// its public key as OpenSSL takes it (the caller frees it). The provider core's image does not
// decrypt, export or import yet, so the software provider answers under that name here: the key
// storage provider only speaks CryptoAPI to whatever is registered.
class KspCryptTest : public KspTest {
 protected:
  // The container and its exchange key persist between tests: each is opened if present and
  // created only when opening fails.
  void SetUp() override {
    KspTest::SetUp();
    const std::string soft = winport::special_folder(CSIDL_SYSTEM) + "/libtavi_soft_csp.so";
    registered_ = suite_image(&soft);
    ASSERT_FALSE(registered_.empty());
    if (!CryptAcquireContextW(&csp_, L"LAB_USERCERT_ENC", kMainName, PROV_RSA_FULL, 0)) {
      ASSERT_TRUE(CryptAcquireContextW(&csp_, L"LAB_USERCERT_ENC", kMainName, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    }
    if (!CryptGetUserKey(csp_, AT_KEYEXCHANGE, &exchange_)) {
      // The upper 16 bits of the flags carry the key size, here 2,048 bits; CRYPT_EXPORTABLE lets
      // the session key tests wrap to it.
      ASSERT_TRUE(CryptGenKey(csp_, AT_KEYEXCHANGE, (2048u << 16) | CRYPT_EXPORTABLE, &exchange_));
    }
  }
  void TearDown() override {
    // Handles are released before the image path is restored, while the software provider they
    // belong to is still the registered one.
    if (exchange_) CryptDestroyKey(exchange_);
    if (csp_) CryptReleaseContext(csp_, 0);
    // Restores only when SetUp read a value; an empty string means nothing was changed.
    if (!registered_.empty()) suite_image(&registered_);
    KspTest::TearDown();
  }

  EVP_PKEY* exchange_public() const {
    BYTE blob[1024];
    DWORD n = sizeof blob;
    // The exchange key's PUBLICKEYBLOB, converted by rsa_blob into an OpenSSL key; a failed export
    // gives nullptr.
    if (!CryptExportKey(exchange_, 0, PUBLICKEYBLOB, 0, blob, &n)) return nullptr;
    return rsa_blob::public_key(blob, n);
  }

  // PKCS#1 v1.5 encryption by OpenSSL, most significant byte first.
  bytes openssl_encrypt(const std::string& plain) const {
    EVP_PKEY* key = exchange_public();
    EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    // Room for any modulus up to 4,096 bits; n gets the real ciphertext size, and on failure the
    // result is emptied so the caller's size check fails.
    bytes out(512);
    size_t n = out.size();
    const bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, out.data(), &n, reinterpret_cast<const uint8_t*>(plain.data()),
                                     plain.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    out.resize(ok ? n : 0);
    return out;
  }

  std::string registered_;
  HCRYPTPROV csp_ = 0;
  HCRYPTKEY exchange_ = 0;
};

TEST_F(KspCryptTest, DecryptsAnOpenSslRsaCiphertext) {
  const std::string plain = "session secret 0123456789";
  bytes cipher = openssl_encrypt(plain);
  // 256 bytes is the ciphertext length for the 2,048-bit exchange key made in SetUp.
  ASSERT_EQ(256u, cipher.size());
  NCRYPT_PROV_HANDLE p = provider();
  NCRYPT_KEY_HANDLE k = open_key(p, L"LAB_USERCERT_ENC", AT_KEYEXCHANGE);
  ASSERT_NE(0u, k);

  // Without an output buffer: the plaintext's length.
  DWORD n = 0;
  ASSERT_EQ(ERROR_SUCCESS, NCryptDecrypt(k, cipher.data(), DWORD(cipher.size()), nullptr, nullptr, 0, &n, 0));
  EXPECT_EQ(plain.size(), n);
  // A short output: NTE_BUFFER_TOO_SMALL with the length, nothing written.
  bytes out(plain.size() - 1, 0xAA);
  n = 0;
  EXPECT_EQ(NTE_BUFFER_TOO_SMALL,
            NCryptDecrypt(k, cipher.data(), DWORD(cipher.size()), nullptr, out.data(), DWORD(out.size()), &n, 0));
  EXPECT_EQ(plain.size(), n);
  EXPECT_EQ(bytes(plain.size() - 1, 0xAA), out);
  // Larger than the plaintext; n is reset by the call to the plaintext's length.
  out.assign(300, 0);
  ASSERT_EQ(ERROR_SUCCESS,
            NCryptDecrypt(k, cipher.data(), DWORD(cipher.size()), nullptr, out.data(), DWORD(out.size()), &n, 0));
  EXPECT_EQ(plain, std::string(out.begin(), out.begin() + n));
  // The ciphertext is logged by its length only.
  EXPECT_NE(std::string::npos, cng_test::read_log().find("TAVI_KSP_Decrypt hKey["));
}

// The call goes to CryptDecrypt in the provider's CryptoAPI image, and a CryptoAPI failure comes
// back as NTE_INTERNAL_ERROR with the CryptoAPI error code logged.
TEST_F(KspCryptTest, DecryptNeedsACryptoApiKey) {
  bytes cipher = openssl_encrypt("x");
  NCRYPT_PROV_HANDLE p = provider();
  NCRYPT_KEY_HANDLE sig = open_key(p, L"LAB_USERCERT_SIG", AT_SIGNATURE);
  DWORD n = 0;
  EXPECT_EQ(NTE_INTERNAL_ERROR, NCryptDecrypt(sig, cipher.data(), DWORD(cipher.size()), nullptr, nullptr, 0, &n, 0));
  EXPECT_NE(std::string::npos, cng_test::read_log().find("TAVI_KSP_Decrypt->CryptDecrypt[0x"));
  // A ciphertext of the wrong length for the exchange key.
  NCRYPT_KEY_HANDLE k = open_key(p, L"LAB_USERCERT_ENC", AT_KEYEXCHANGE);
  // One byte short of the modulus size, so the RSA decryption fails.
  EXPECT_EQ(NTE_INTERNAL_ERROR, NCryptDecrypt(k, cipher.data(), DWORD(cipher.size() - 1), nullptr, nullptr, 0, &n, 0));
  // A null result-length pointer is refused as a parameter error.
  EXPECT_EQ(NTE_INVALID_PARAMETER, NCryptDecrypt(k, cipher.data(), DWORD(cipher.size()), nullptr, nullptr, 0, nullptr, 0));
}

TEST_F(KspCryptTest, ImportsASessionKeyWrappedToTheExchangeKey) {
  HCRYPTKEY session = 0;
  // A 3DES session key, exported below as a SIMPLEBLOB wrapped to the exchange key.
  ASSERT_TRUE(CryptGenKey(csp_, CALG_3DES, CRYPT_EXPORTABLE, &session));
  BYTE blob[512];
  DWORD blob_len = sizeof blob;
  ASSERT_TRUE(CryptExportKey(session, exchange_, SIMPLEBLOB, 0, blob, &blob_len));
  const std::string plain = "data under the session key";
  BYTE cipher[64] = {};
  std::memcpy(cipher, plain.data(), plain.size());
  DWORD cipher_len = DWORD(plain.size());
  // With Final set, the 26 bytes are padded to the next 8-byte block, 32 bytes, which fits the
  // 64-byte buffer.
  ASSERT_TRUE(CryptEncrypt(session, 0, TRUE, 0, cipher, &cipher_len, sizeof cipher));
  // Destroyed so that only the imported copy can decrypt the data.
  CryptDestroyKey(session);

  NCRYPT_PROV_HANDLE p = provider();
  NCRYPT_KEY_HANDLE imported = 0;
  ASSERT_EQ(ERROR_SUCCESS, NCryptImportKey(p, 0, L"SIMPLEBLOB", nullptr, &imported, blob, blob_len, 0));
  // Kept in the fixture's list so TearDown frees it.
  keys_.push_back(imported);
  BYTE out[64];
  DWORD n = 0;
  ASSERT_EQ(ERROR_SUCCESS, NCryptDecrypt(imported, cipher, cipher_len, nullptr, out, sizeof out, &n, 0));
  EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(out), n));

  // Each row gives the blob, its length, the flags and the status expected; a refused import must
  // leave the key handle at zero.
  struct {
    PBYTE data;
    DWORD length;
    DWORD flags;
    SECURITY_STATUS status;
  } refusals[] = {
      {blob, blob_len, NCRYPT_MACHINE_KEY_FLAG, NTE_NOT_SUPPORTED},
      {blob, blob_len, NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG, NTE_NOT_SUPPORTED},
      {blob, blob_len, 0x1, NTE_BAD_FLAGS},
      {blob, 0, 0, NTE_INVALID_PARAMETER},
      {nullptr, 16, 0, NTE_INVALID_PARAMETER},
      {blob, 8, NCRYPT_SILENT_FLAG, NTE_INTERNAL_ERROR},  // not a blob the provider takes
  };
  for (const auto& r : refusals) {
    NCRYPT_KEY_HANDLE k = 0;
    EXPECT_EQ(r.status, NCryptImportKey(p, 0, L"SIMPLEBLOB", nullptr, &k, r.data, r.length, r.flags)) << r.flags;
    EXPECT_EQ(0u, k);
  }
  EXPECT_NE(std::string::npos, cng_test::read_log().find("TAVI_KSP_ImportKey->CryptImportKey[0x"));
}

// A plain KspTest: the fixture key "dual" answers, with no software provider swapped in.
TEST_F(KspTest, ExportsTheCertificatesPublicKey) {
  key("dual");
  NCRYPT_PROV_HANDLE p = provider();
  NCRYPT_KEY_HANDLE sig = open_key(p, L"LAB_USERCERT_SIG", AT_SIGNATURE);
  NCRYPT_KEY_HANDLE enc = 0;
  ASSERT_EQ(ERROR_SUCCESS, NCryptCreatePersistedKey(p, &enc, L"RSA", L"LAB_USERCERT_ENC", AT_KEYEXCHANGE, 0));
  keys_.push_back(enc);

  // The subjectPublicKey of the list's entry: 1 for a signature key, 0 for an exchange key.
  auto expected = [](const std::string& cert) {
    EVP_PKEY* k = fixture_key(cert);
    unsigned char* der = nullptr;
    // i2d_PublicKey writes an RSA key as a DER RSAPublicKey, the form PUBLICBLOB is expected to
    // return byte for byte.
    const int n = i2d_PublicKey(k, &der);
    bytes out(der, der + n);
    OPENSSL_free(der);
    EVP_PKEY_free(k);
    return out;
  };
  for (const auto& c : {std::make_pair(sig, "rsa2048_sig.der"), std::make_pair(enc, "rsa2048_enc.der")}) {
    DWORD n = 0;
    ASSERT_EQ(ERROR_SUCCESS, NCryptExportKey(c.first, 0, L"PUBLICBLOB", nullptr, nullptr, 0, &n, 0));
    const bytes want = expected(c.second);
    EXPECT_EQ(want.size(), n);
    bytes out(n);
    // One byte short of the reported length is refused and n still reports the full length.
    EXPECT_EQ(NTE_BUFFER_TOO_SMALL, NCryptExportKey(c.first, 0, L"PUBLICBLOB", nullptr, out.data(), n - 1, &n, 0));
    ASSERT_EQ(ERROR_SUCCESS, NCryptExportKey(c.first, 0, L"PUBLICBLOB", nullptr, out.data(), n, &n, 0));
    EXPECT_EQ(want, out) << c.second;
  }
  struct {
    const wchar_t* type;
    DWORD flags;
    SECURITY_STATUS status;
  } cases[] = {
      {L"KeyDataBlob", 0, NTE_INTERNAL_ERROR},
      {L"RSAPRIVATEBLOB", 0, NTE_NOT_SUPPORTED},
      {L"PUBLICBLOB", NCRYPT_EXPORT_LEGACY_FLAG, NTE_NOT_SUPPORTED},
      {L"PUBLICBLOB", 0x1, NTE_BAD_FLAGS},
  };
  // Each case asks only for the length, so the refusal must come from the blob type or flags
  // alone.
  for (const auto& c : cases) {
    DWORD n = 0;
    EXPECT_EQ(c.status, NCryptExportKey(sig, 0, c.type, nullptr, nullptr, 0, &n, c.flags))
        << winport::wide_to_utf8(c.type);
  }
}

TEST_F(KspTest, VerifiesRsaSignaturesOfTheSignatureCertificate) {
  key("dual");
  NCRYPT_PROV_HANDLE p = provider();
  NCRYPT_KEY_HANDLE k = open_key(p);
  bytes hash = digest(EVP_sha256(), "verify me");
  bytes sig;
  ASSERT_EQ(ERROR_SUCCESS, sign(k, hash, sig));
  auto verify = [&](bytes h, bytes s) {
    return NCryptVerifySignature(k, nullptr, h.data(), DWORD(h.size()), s.data(), DWORD(s.size()),
                                 NCRYPT_PAD_PKCS1_FLAG);
  };
  EXPECT_EQ(ERROR_SUCCESS, verify(hash, sig));
  bytes other = hash;
  // One flipped bit of the hash; the signature then fails the comparison and the log names it.
  other[0] ^= 1;
  EXPECT_EQ(NTE_INTERNAL_ERROR, verify(other, sig));
  EXPECT_NE(std::string::npos, cng_test::read_log().find("TAVI_KSP_VerifySignature:hash not equal\n"));
  // A signature one byte short fails at the public-key decryption step rather than at the
  // comparison.
  EXPECT_EQ(NTE_INTERNAL_ERROR, verify(hash, bytes(sig.begin(), sig.end() - 1)));
  EXPECT_NE(std::string::npos, cng_test::read_log().find("TAVI_KSP_VerifySignature->TAVI_Openssl_RSAPublicDecrypt"));
  // A SHA-1 signature by a 2,048-bit key: the check expects SHA-256's DigestInfo.
  const bytes sha1 = digest(EVP_sha1(), "verify me");
  ASSERT_EQ(ERROR_SUCCESS, sign(k, sha1, sig));
  EXPECT_TRUE(openssl_verifies("rsa2048_sig.der", EVP_sha1(), sha1, sig));
  EXPECT_EQ(NTE_INTERNAL_ERROR, verify(sha1, sig));
  // Arguments.
  EXPECT_EQ(NTE_INVALID_PARAMETER, verify(bytes(), sig));
  EXPECT_EQ(NTE_INVALID_PARAMETER, verify(hash, bytes()));
  // 32 bytes is the SHA-256 length; the unknown flag 0x1 is refused before any checking.
  EXPECT_EQ(NTE_BAD_FLAGS, NCryptVerifySignature(k, nullptr, hash.data(), 32, sig.data(), DWORD(sig.size()), 0x1));
}

TEST_F(KspTest, Sm2SignaturesAreNotCheckedHere) {
  key("dual");
  NCRYPT_PROV_HANDLE p = provider();
  NCRYPT_KEY_HANDLE k = open_key(p);
  // The SM2 container is selected after the key handle is opened; the signing below goes through
  // it.
  ASSERT_EQ(ERROR_SUCCESS, select(p, "SM2_CONTAINER"));
  const bytes hash = digest(EVP_sha256(), "sm2");
  bytes sig;
  ASSERT_EQ(ERROR_SUCCESS, sign(k, hash, sig));
  // Refused rather than passed unchecked, a good signature as well as a bad one.
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptVerifySignature(k, nullptr, const_cast<PBYTE>(hash.data()), 32, sig.data(),
                                                     DWORD(sig.size()), 0));
  // One corrupted byte; the status stays NTE_NOT_SUPPORTED, so the refusal does not depend on the
  // signature.
  sig[5] ^= 1;
  EXPECT_EQ(NTE_NOT_SUPPORTED, NCryptVerifySignature(k, nullptr, const_cast<PBYTE>(hash.data()), 32, sig.data(),
                                                     DWORD(sig.size()), 0));
}

}  // namespace
