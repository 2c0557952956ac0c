/*
 * Tests the CryptoAPI layer against providers registered in the emulated registry. Before the
 * suite runs, four providers are registered: a soft provider under two names and two types, one
 * whose library is broken and one whose library does not exist. The soft provider is also made the
 * default for PROV_RSA_FULL. The tests then check the error each acquire path reports, how
 * containers are created, opened and deleted, hashing, signing and checking signatures through an
 * exported public key, and session keys wrapped with an exchange key and used to encrypt and
 * decrypt. Handles are also checked after they are released or destroyed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "winport/crypt.h"
#include "winport/registry.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

// Registered under PROV_RSA_FULL and made the default for that type, so a context acquired with no
// name reaches this provider.
const char* const kSoft = "Test Soft Provider";

// Writes one provider key under the providers key, holding the library path and the provider type;
// string values are stored with their terminating NUL, hence size + 1.
void reg_provider(const std::string& name, const std::string& image, DWORD type) {
  std::string key = std::string(winport::kCryptProvidersKey) + "\\" + name;
  HKEY h;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                                           nullptr));
  RegSetValueExA(h, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                 static_cast<DWORD>(image.size() + 1));
  RegSetValueExA(h, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
  RegCloseKey(h);
}

// The type key's name is the type number padded to three digits, so type 5 gives "Type 005"; its
// Name value picks the default provider for that type.
void reg_default(DWORD type, const std::string& name) {
  char key[200];
  std::snprintf(key, sizeof key, "%s\\Type %03u", winport::kCryptProviderTypesKey, type);
  HKEY h;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr));
  RegSetValueExA(h, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()), static_cast<DWORD>(name.size() + 1));
  RegCloseKey(h);
}

class Crypt : public ::testing::Test {
 protected:
  // Runs once for the suite, so each test sees the same registrations.
  static void SetUpTestSuite() {
    std::string lib = winport_test::build_lib_dir();
    reg_provider(kSoft, lib + "/libtavi_soft_csp.so", PROV_RSA_FULL);
    // The same library under a second name and the AES type, so name and type can be checked
    // apart.
    reg_provider("Test AES Provider", lib + "/libtavi_soft_csp.so", PROV_RSA_AES);
    reg_provider("Broken Provider", lib + "/libtavi_broken_csp.so", PROV_RSA_FULL);
    reg_provider("Missing Provider", lib + "/libno_such_csp.so", PROV_RSA_FULL);
    reg_default(PROV_RSA_FULL, kSoft);
  }
};

// The handle starts at 1 so that the check after a failure proves the call set it to 0; the last
// error is cleared first so that a stale value cannot pass. Success returns 0, which equals S_OK
// in the table below, and releases the context it got.
DWORD acquire_error(const char* container, const char* name, DWORD type, DWORD flags) {
  HCRYPTPROV p = 1;
  SetLastError(0);
  BOOL ok = CryptAcquireContextA(&p, container, name, type, flags);
  if (ok) {
    if (p) CryptReleaseContext(p, 0);
    return 0;
  }
  EXPECT_EQ(0u, p);
  return GetLastError();
}

std::string hash_value(HCRYPTHASH h) {
  DWORD n = 0;
  // The first call passes no buffer to get the size; the second fills a string of that size.
  EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &n, 0));
  std::string v(n, '\0');
  EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, reinterpret_cast<BYTE*>(&v[0]), &n, 0));
  return v;
}

}  // namespace

TEST_F(Crypt, AcquireErrors) {
  struct Case {
    const char* container;
    const char* name;
    DWORD type;
    DWORD flags;
    // Held as HRESULT and cast to DWORD, because the NTE codes are HRESULTs while GetLastError
    // returns a DWORD.
    HRESULT error;
  } cases[] = {
      {nullptr, kSoft, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, S_OK},
      {nullptr, kSoft, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, S_OK},
      {nullptr, "Nobody's Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_KEYSET_NOT_DEF},
      {nullptr, kSoft, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NO_MATCH},
      {nullptr, "Broken Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_PROVIDER_DLL_FAIL},
      {nullptr, "Missing Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_PROVIDER_DLL_FAIL},
      {nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NOT_DEF},
      // The provider's own error passes through.
      {"no such container", kSoft, PROV_RSA_FULL, 0, NTE_BAD_KEYSET},
      {"c", kSoft, PROV_RSA_FULL, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS},
  };
  for (const auto& k : cases)
    EXPECT_EQ(static_cast<DWORD>(k.error), acquire_error(k.container, k.name, k.type, k.flags))
        << (k.name ? k.name : "<default>") << " " << k.flags;
  // The wide form finds the same registrations.
  HCRYPTPROV p = 0;
  EXPECT_FALSE(CryptAcquireContextW(&p, nullptr, L"Nobody's Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(static_cast<DWORD>(NTE_KEYSET_NOT_DEF), GetLastError());
  ASSERT_TRUE(CryptAcquireContextW(&p, nullptr, L"Test Soft Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_TRUE(CryptReleaseContext(p, 0));
  // A released context handle is no longer valid, so a second release fails with NTE_BAD_UID.
  EXPECT_FALSE(CryptReleaseContext(p, 0));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());
}

TEST_F(Crypt, ContainersAreMadeOpenedAndDeleted) {
  const char* name = "LAB_USERCERT_SIG";
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), acquire_error(name, kSoft, PROV_RSA_FULL, 0));
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContextA(&p, name, kSoft, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  char buf[64];
  DWORD n = sizeof buf;
  ASSERT_TRUE(CryptGetProvParam(p, PP_CONTAINER, reinterpret_cast<BYTE*>(buf), &n, 0));
  EXPECT_STREQ(name, buf);
  HCRYPTKEY k = 0;
  // A new container has no signature key yet.
  EXPECT_FALSE(CryptGetUserKey(p, AT_SIGNATURE, &k));
  EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
  // The key length goes in the upper 16 bits of the flags, so 1024u << 16 asks for a 1024-bit key.
  ASSERT_TRUE(CryptGenKey(p, AT_SIGNATURE, 1024u << 16, &k));
  CryptDestroyKey(k);
  // A key handle stays usable after its context is released.
  ASSERT_TRUE(CryptGetUserKey(p, AT_SIGNATURE, &k));
  CryptReleaseContext(p, 0);
  DWORD bits = 0;
  n = sizeof bits;
  EXPECT_TRUE(CryptGetKeyParam(k, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0));
  EXPECT_EQ(1024u, bits);
  EXPECT_TRUE(CryptDestroyKey(k));
  EXPECT_FALSE(CryptDestroyKey(k));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());

  // Creating a container that already exists fails.
  EXPECT_EQ(static_cast<DWORD>(NTE_EXISTS), acquire_error(name, kSoft, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  p = 1;
  ASSERT_TRUE(CryptAcquireContextA(&p, name, kSoft, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  // Deleting a key set succeeds without keeping a context and sets the handle to 0.
  EXPECT_EQ(0u, p);
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), acquire_error(name, kSoft, PROV_RSA_FULL, 0));
}

TEST_F(Crypt, HashesSignaturesAndPublicKeyBlobs) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContextA(&p, "signer", kSoft, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(p, CALG_RSA_SIGN, 1024u << 16, &k));

  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(p, CALG_SHA1, 0, 0, &h));
  ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("abc"), 3, 0));
  HCRYPTHASH copy = 0;
  // Duplicated before the value is read, so the copy still holds the same data and must give the
  // same value.
  ASSERT_TRUE(CryptDuplicateHash(h, nullptr, 0, &copy));
  // The hash of "abc" must equal this fixed 20-byte value.
  EXPECT_EQ(std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d", 20),
            hash_value(h));
  EXPECT_EQ(hash_value(h), hash_value(copy));
  // Reading the value finishes the hash, so any later hashing of data fails.
  EXPECT_FALSE(CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH_STATE), GetLastError());

  DWORD len = 0;
  // A null signature buffer asks only for the length.
  ASSERT_TRUE(CryptSignHashW(h, AT_SIGNATURE, nullptr, 0, nullptr, &len));
  std::vector<BYTE> sig(len);
  DWORD small = len - 1;
  // A buffer one byte short fails with ERROR_MORE_DATA instead of writing a cut-off signature.
  EXPECT_FALSE(CryptSignHashW(h, AT_SIGNATURE, nullptr, 0, sig.data(), &small));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  ASSERT_TRUE(CryptSignHashW(h, AT_SIGNATURE, nullptr, 0, sig.data(), &len));

  // The public key travels as a PUBLICKEYBLOB into a verify context.
  DWORD blob_len = 0;
  ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &blob_len));
  // An 8-byte BLOBHEADER, then RSAPUBKEY, then 1024 / 8 = 128 bytes of modulus.
  EXPECT_EQ(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + 128, blob_len);
  std::vector<BYTE> blob(blob_len);
  ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob.data(), &blob_len));
  EXPECT_EQ(PUBLICKEYBLOB, blob[0]);
  // The RSAPUBKEY right after the header starts with the "RSA1" magic.
  EXPECT_EQ(0, std::memcmp(blob.data() + sizeof(BLOBHEADER), "RSA1", 4));
  HCRYPTPROV v = 0;
  // No container and no name: the verify context reaches the default for PROV_RSA_FULL, the soft
  // provider, which holds only the imported public key.
  ASSERT_TRUE(CryptAcquireContextA(&v, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  HCRYPTKEY pub = 0;
  ASSERT_TRUE(CryptImportKey(v, blob.data(), blob_len, 0, 0, &pub));
  HCRYPTHASH vh = 0;
  ASSERT_TRUE(CryptCreateHash(v, CALG_SHA1, 0, 0, &vh));
  ASSERT_TRUE(CryptHashData(vh, reinterpret_cast<const BYTE*>("abc"), 3, 0));
  EXPECT_TRUE(CryptVerifySignatureA(vh, sig.data(), len, pub, nullptr, 0));
  // Flipping one bit of the signature must make the same check fail with NTE_BAD_SIGNATURE.
  sig[0] ^= 1;
  EXPECT_FALSE(CryptVerifySignatureA(vh, sig.data(), len, pub, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), GetLastError());

  // A hash handle is not a key handle.
  EXPECT_FALSE(CryptDestroyKey(static_cast<HCRYPTKEY>(h)));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
  for (HCRYPTHASH x : {h, copy, vh}) EXPECT_TRUE(CryptDestroyHash(x));
  CryptDestroyKey(pub);
  CryptDestroyKey(k);
  CryptReleaseContext(v, 0);
  CryptReleaseContext(p, 0);
}

TEST_F(Crypt, SessionKeysWrapAndEncrypt) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContextA(&p, "exchanger", kSoft, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY kx = 0;
  ASSERT_TRUE(CryptGenKey(p, AT_KEYEXCHANGE, 1024u << 16, &kx));
  // Three block ciphers and one stream cipher run through the same wrap, encrypt and decrypt path.
  for (ALG_ID alg : {static_cast<ALG_ID>(CALG_DES), static_cast<ALG_ID>(CALG_3DES), static_cast<ALG_ID>(CALG_AES_128),
                     static_cast<ALG_ID>(CALG_RC4)}) {
    HCRYPTKEY s = 0;
    // CRYPT_EXPORTABLE is needed, or the SIMPLEBLOB export below would be refused.
    ASSERT_TRUE(CryptGenKey(p, alg, CRYPT_EXPORTABLE, &s));
    DWORD n = 0;
    ASSERT_TRUE(CryptExportKey(s, kx, SIMPLEBLOB, 0, nullptr, &n));
    // 12 bytes of header and algorithm id, then the session key wrapped to the exchange key's size
    // of 1024 / 8 = 128 bytes, 140 in all.
    EXPECT_EQ(1024u / 8 + 12, n);
    std::vector<BYTE> wrapped(n);
    ASSERT_TRUE(CryptExportKey(s, kx, SIMPLEBLOB, 0, wrapped.data(), &n));
    HCRYPTKEY s2 = 0;
    // The wrapped key is unwrapped with the exchange key in the same container, giving a second
    // handle to the same session key.
    ASSERT_TRUE(CryptImportKey(p, wrapped.data(), n, 0, 0, &s2));

    std::string plain = "seventeen bytes!!";
    // The 64-byte buffer leaves room past the 17 plaintext bytes for any padding the block ciphers
    // add; len is updated in place to the ciphertext length.
    std::vector<BYTE> buf(64, 0);
    std::memcpy(buf.data(), plain.data(), plain.size());
    DWORD len = static_cast<DWORD>(plain.size());
    ASSERT_TRUE(CryptEncrypt(s, 0, TRUE, 0, buf.data(), &len, static_cast<DWORD>(buf.size()))) << alg;
    EXPECT_NE(plain, std::string(reinterpret_cast<char*>(buf.data()), len));
    // Decrypting with the imported copy must give back exactly the 17 bytes, with any padding
    // removed.
    ASSERT_TRUE(CryptDecrypt(s2, 0, TRUE, 0, buf.data(), &len));
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(buf.data()), len));
    CryptDestroyKey(s);
    CryptDestroyKey(s2);
  }
  BYTE random[32] = {};
  ASSERT_TRUE(CryptGenRandom(p, sizeof random, random));
  // An all-zero result would mean the buffer was left untouched.
  EXPECT_NE(std::string(32, '\0'), std::string(reinterpret_cast<char*>(random), sizeof random));
  CryptDestroyKey(kx);
  CryptReleaseContext(p, 0);
}
