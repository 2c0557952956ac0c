/*
 * Exercises the registered CryptoAPI providers end to end through the Crypt* functions, after the
 * suite has installed them once. One test acquires each listed provider name and each default
 * type, and checks the name the provider reports. Another creates a key pair in a named container
 * through one Microsoft provider, signs with it through a second provider, and verifies through
 * the first, so the two must see the same containers. A third feeds block and stream session keys
 * in several parts and checks that padding appears only at the final part.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "winport/crypt.h"
#include "winport/fs.h"
#include "winport/text.h"

namespace {

class Providers : public ::testing::Test {
 protected:
  // Runs once for the whole suite before any test. An ASSERT failure here only returns from this
  // function and prints the installer's error text.
  static void SetUpTestSuite() {
    tavi::installer::context ctx{tavi::installer::options()};
    ASSERT_TRUE(tavi::installer::install_crypt_providers(ctx)) << ctx.error();
  }
};

// Asks for the length first with a null buffer, then fills a string of that length.
std::string prov_name(HCRYPTPROV p) {
  DWORD n = 0;
  if (!CryptGetProvParam(p, PP_NAME, nullptr, &n, 0)) return "<error>";
  std::string s(n, '\0');
  CryptGetProvParam(p, PP_NAME, reinterpret_cast<BYTE*>(&s[0]), &n, 0);
  // PP_NAME's length includes the terminating zero. Going through c_str() cuts the string at that
  // zero, so the result compares equal to the plain name.
  return s.c_str();
}

}  // namespace

TEST_F(Providers, EveryRegisteredNameAcquires) {
  struct Case {
    const char* name;
    DWORD type;
  } cases[] = {
      {"NETCA CRYPTO RSA Cryptographic Provider", PROV_RSA_FULL},
      {"REVENUE Cryptographic Provider EnterSafe ePass3003 CSP v1.0", PROV_RSA_FULL},
      {"EnterSafe ePass3003 CSP For SZCA v1.0", PROV_RSA_FULL},
      {"EnterSafe ePass3000GM CSP For SZCA v1.0", PROV_RSA_FULL},
      {"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL},
      {"Microsoft Base Smart Card Crypto Provider", PROV_RSA_FULL},
      {"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL},
      {"Microsoft Strong Cryptographic Provider", PROV_RSA_FULL},
      {"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES},
      {"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", PROV_RSA_AES},
  };
  for (const auto& k : cases) {
    HCRYPTPROV p = 0;
    // CRYPT_VERIFYCONTEXT needs no key container, so the container name is null.
    ASSERT_TRUE(CryptAcquireContextA(&p, nullptr, k.name, k.type, CRYPT_VERIFYCONTEXT)) << k.name;
    EXPECT_EQ(k.name, prov_name(p));
    EXPECT_TRUE(CryptReleaseContext(p, 0));
  }
  // The defaults of types 1 and 24.
  for (DWORD type : {PROV_RSA_FULL, PROV_RSA_AES}) {
    HCRYPTPROV p = 0;
    // A null provider name makes the system pick the default provider of the type. The expected
    // names are the defaults for types 1 and 24.
    ASSERT_TRUE(CryptAcquireContextW(&p, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT)) << type;
    EXPECT_EQ(type == PROV_RSA_FULL ? "Microsoft Strong Cryptographic Provider"
                                    : "Microsoft Enhanced RSA and AES Cryptographic Provider",
              prov_name(p));
    CryptReleaseContext(p, 0);
  }
}

TEST_F(Providers, MicrosoftProvidersShareKeyContainers) {
  const char* rsa = "Microsoft Enhanced Cryptographic Provider v1.0";
  const char* aes = "Microsoft Enhanced RSA and AES Cryptographic Provider";
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContextA(&p, "shared", rsa, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0;
  // The upper 16 bits of the CryptGenKey flags carry the key length in bits, here 1024.
  ASSERT_TRUE(CryptGenKey(p, AT_SIGNATURE, (1024u << 16), &k));
  CryptDestroyKey(k);
  CryptReleaseContext(p, 0);

  // A SHA-256 signature through the AES provider, checked through the other one.
  HCRYPTPROV q = 0;
  // The same container is opened with flags 0, so it must already exist from the acquire above.
  ASSERT_TRUE(CryptAcquireContextA(&q, "shared", aes, PROV_RSA_AES, 0));
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(q, CALG_SHA_256, 0, 0, &h));
  ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("abc"), 3, 0));
  DWORD len = 0;
  // A null signature buffer asks only for the length. 1024 bits gives 128 bytes.
  ASSERT_TRUE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, nullptr, &len));
  EXPECT_EQ(128u, len);
  std::vector<BYTE> sig(len);
  ASSERT_TRUE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig.data(), &len));
  CryptDestroyHash(h);

  // `p` was released above and is acquired again here, against the same container, by the other
  // provider.
  ASSERT_TRUE(CryptAcquireContextA(&p, "shared", rsa, PROV_RSA_FULL, 0));
  ASSERT_TRUE(CryptGetUserKey(p, AT_SIGNATURE, &k));
  ASSERT_TRUE(CryptCreateHash(p, CALG_SHA_256, 0, 0, &h));
  ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("abc"), 3, 0));
  EXPECT_TRUE(CryptVerifySignatureA(h, sig.data(), len, k, nullptr, 0));
  CryptDestroyHash(h);
  CryptDestroyKey(k);
  CryptReleaseContext(p, 0);
  CryptReleaseContext(q, 0);
}

TEST_F(Providers, SessionKeysPadOnlyAtTheFinalPart) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContextA(&p, nullptr, "Microsoft Strong Cryptographic Provider", PROV_RSA_FULL,
                                   CRYPT_VERIFYCONTEXT));
  for (ALG_ID alg : {static_cast<ALG_ID>(CALG_AES_128), static_cast<ALG_ID>(CALG_3DES), static_cast<ALG_ID>(CALG_RC4)}) {
    SCOPED_TRACE(alg);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(p, alg, CRYPT_EXPORTABLE, &k));
    // Only the first byte of the IV is 9; the other 15 are zero.
    BYTE iv[16] = {9};
    // A stream cipher takes no IV, and setting one is no error.
    ASSERT_TRUE(CryptSetKeyParam(k, KP_IV, iv, 0));
    std::vector<BYTE> plain(48);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i);
    // Two middle parts and an empty final part.
    std::vector<BYTE> enc(80);
    std::memcpy(enc.data(), plain.data(), 48);
    DWORD a = 32, b = 16, c = 0;
    // The last argument is the room left in `enc` from the point written to: 80, then 80 − 32 =
    // 48, then 48 − 16 = 32.
    ASSERT_TRUE(CryptEncrypt(k, 0, FALSE, 0, enc.data(), &a, 80));
    ASSERT_TRUE(CryptEncrypt(k, 0, FALSE, 0, enc.data() + a, &b, 48));
    ASSERT_TRUE(CryptEncrypt(k, 0, TRUE, 0, enc.data() + a + b, &c, 32));
    EXPECT_EQ(32u, a);
    EXPECT_EQ(16u, b);
    // The 48 plain bytes are a whole number of blocks, so the final part adds one full padding
    // block: 16 bytes for AES, 8 for 3DES, and nothing for RC4.
    EXPECT_EQ(alg == CALG_RC4 ? 0u : (alg == CALG_AES_128 ? 16u : 8u), c);
    enc.resize(a + b + c);
    // Decryption of a middle part gives back all of its blocks; the final part drops the padding.
    ASSERT_TRUE(CryptSetKeyParam(k, KP_IV, iv, 0));
    std::vector<BYTE> dec(enc);
    // The rest is 64 − 16 = 48 bytes for AES, 56 − 16 = 40 for 3DES, and 48 − 16 = 32 for RC4.
    // After the padding is dropped each gives 32.
    DWORD first = 16, rest = static_cast<DWORD>(enc.size() - 16);
    ASSERT_TRUE(CryptDecrypt(k, 0, FALSE, 0, dec.data(), &first));
    EXPECT_EQ(16u, first);
    ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, 0, dec.data() + 16, &rest));
    EXPECT_EQ(32u, rest);
    // Trims the padding bytes that still sit in the buffer past the returned length.
    dec.resize(48);
    EXPECT_EQ(plain, dec);
    if (alg != CALG_RC4) {
      // A middle part of a broken block, and a final part with bad padding, are refused.
      DWORD odd = 5;
      // Five bytes is not a whole block for either block cipher.
      EXPECT_FALSE(CryptDecrypt(k, 0, FALSE, 0, dec.data(), &odd));
      // A block of zero bytes, decrypted as the final part, ends in a zero: not a padding.
      ASSERT_TRUE(CryptSetKeyParam(k, KP_IV, iv, 0));
      std::vector<BYTE> zeros(16, 0);
      DWORD n = 16;
      ASSERT_TRUE(CryptEncrypt(k, 0, FALSE, 0, zeros.data(), &n, 16));
      ASSERT_TRUE(CryptSetKeyParam(k, KP_IV, iv, 0));
      // Decrypting with the same IV gives the zero bytes back, so the last byte of the final block
      // is 0, which no padding can end with.
      EXPECT_FALSE(CryptDecrypt(k, 0, TRUE, 0, zeros.data(), &n));
    }
    CryptDestroyKey(k);
  }
  CryptReleaseContext(p, 0);
}
