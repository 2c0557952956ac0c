// The provider core's entry points where no key is needed: verify contexts and their flags, hash
// and MAC objects against OpenSSL, keys derived from hash values and their parameters, the
// container record's stored form, certificate lengths and the PIN refusal texts.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "evp_oracle.h"
#include "realcsp/devkeyfull.h"
#include "realcsp/keylib.h"
#include "test_bytes.h"

namespace {

using bytes = std::vector<uint8_t>;

// Reference digest computed by OpenSSL, with the algorithm looked up by name ("MD5", "SHA1",
// "SHA256"). The buffer is sized to EVP_MAX_MD_SIZE and then cut to the length written.
bytes digest(const char* name, const bytes& data) {
  bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
  out.resize(n);
  return out;
}

// The bytes of a C string without its terminator, so text("abc") is 3 bytes long.
bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

// Each test gets a fresh verify context with no container name. TearDown expects the release to
// succeed, so a test must not release prov_ itself.
class Provider : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DevKeyFullCPAcquireContext(&prov_, nullptr, CRYPT_VERIFYCONTEXT, nullptr)); }
  void TearDown() override { EXPECT_TRUE(DevKeyFullCPReleaseContext(prov_, 0)); }

  // Creates a hash of `alg`, keyed by `key` when it is a CALG_MAC. Each part goes in its own
  // HashData call, so split inputs exercise incremental hashing. The caller destroys the returned
  // handle.
  HCRYPTHASH hash_of(ALG_ID alg, const std::vector<bytes>& parts, HCRYPTKEY key = 0) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(DevKeyFullCPCreateHash(prov_, alg, key, 0, &h));
    for (const auto& p : parts) EXPECT_TRUE(DevKeyFullCPHashData(prov_, h, p.data(), DWORD(p.size()), 0));
    return h;
  }
  // Uses the two-call length protocol: a null buffer yields the size in n, then a second call
  // reads the value. Reading the value finishes the hash, so no more data can be added afterwards.
  bytes value(HCRYPTHASH h) {
    DWORD n = 0;
    EXPECT_TRUE(DevKeyFullCPGetHashParam(prov_, h, HP_HASHVAL, nullptr, &n, 0));
    bytes v(n);
    EXPECT_TRUE(DevKeyFullCPGetHashParam(prov_, h, HP_HASHVAL, v.data(), &n, 0));
    return v;
  }
  // Starts at 0xFFFFFFFF so that a failed read shows up as a mismatch rather than a believable
  // zero.
  uint32_t key_u32(HCRYPTKEY k, DWORD param) {
    uint32_t v = 0xFFFFFFFF;
    DWORD n = sizeof v;
    EXPECT_TRUE(DevKeyFullCPGetKeyParam(prov_, k, param, reinterpret_cast<BYTE*>(&v), &n, 0)) << param;
    return v;
  }
  // A session key derived from the hash of `seed`.
  HCRYPTKEY derived(ALG_ID alg, ALG_ID hash_alg, const bytes& seed, DWORD flags = 0) {
    // The hash is destroyed as soon as the key exists. The tests go on to use the key, so a
    // derived key must not depend on its hash object.
    HCRYPTHASH h = hash_of(hash_alg, {seed});
    HCRYPTKEY k = 0;
    EXPECT_TRUE(DevKeyFullCPDeriveKey(prov_, alg, h, flags, &k));
    EXPECT_TRUE(DevKeyFullCPDestroyHash(prov_, h));
    return k;
  }
  HCRYPTPROV prov_ = 0;
};

}  // namespace

TEST_F(Provider, VerifyContextNeedsNoKeyAndFlagsAreChecked) {
  // 0x1234 is a sentinel: a failed acquire must reset the handle to 0.
  HCRYPTPROV p = 0x1234;
  // Asking to create and to delete a key set in the same call is refused with NTE_BAD_FLAGS.
  EXPECT_FALSE(DevKeyFullCPAcquireContext(&p, "A", CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, nullptr));
  EXPECT_EQ(DWORD(NTE_BAD_FLAGS), GetLastError());
  EXPECT_EQ(0u, p);
  // Names up to 63 characters; the mobile mode follows the name even when it is refused.
  const std::string name63(63, 'n'), name64 = std::string(50, 'm') + "_MOBILE" + std::string(7, 'x');
  ASSERT_EQ(64u, name64.size());
  p = 0x1234;
  EXPECT_FALSE(DevKeyFullCPAcquireContext(&p, name64.c_str(), CRYPT_VERIFYCONTEXT, nullptr));
  EXPECT_EQ(DWORD(NTE_BAD_FLAGS), GetLastError());
  EXPECT_EQ(0u, p);
  // The mode is 1 even though the acquire failed, so the name is examined before its length is
  // refused.
  EXPECT_EQ(1, CSP_GetMobileMode());
  ASSERT_TRUE(DevKeyFullCPAcquireContext(&p, name63.c_str(), CRYPT_VERIFYCONTEXT | CRYPT_SILENT, nullptr));
  EXPECT_EQ(0, CSP_GetMobileMode());
  // The provider handle is a pointer to CSP_ProvContext, so its fields can be read directly.
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(p);
  EXPECT_EQ(name63, ctx->szContainer);
  EXPECT_STREQ(CSP_PROVIDER_NAME, ctx->szProvName);
  EXPECT_EQ(1u, ctx->verifyContext);
  EXPECT_EQ(1u, ctx->silent);
  EXPECT_EQ(0x100u, ctx->version);
  // The verify context reports version 0x100, 11 algorithms and no container flags.
  EXPECT_EQ(11u, ctx->algCount);
  EXPECT_EQ(0u, ctx->container.dwFlags);
  EXPECT_TRUE(DevKeyFullCPReleaseContext(p, 0));
  // A call without a name leaves the mode alone.
  ASSERT_TRUE(DevKeyFullCPAcquireContext(&p, "X_MOBILE", CRYPT_VERIFYCONTEXT, nullptr));
  EXPECT_TRUE(DevKeyFullCPReleaseContext(p, 0));
  // "X_MOBILE" has just set the mode to 1. An acquire with a null name keeps that mode and stores
  // an empty container name.
  ASSERT_TRUE(DevKeyFullCPAcquireContext(&p, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
  EXPECT_EQ(1, CSP_GetMobileMode());
  EXPECT_STREQ("", reinterpret_cast<CSP_ProvContext*>(p)->szContainer);
  EXPECT_TRUE(DevKeyFullCPReleaseContext(p, 0));
  // The mobile mode is state shared through CSP_GetMobileMode rather than kept per context. It is
  // put back to 0 here so that later tests start from 0.
  CSP_SetMobileMode(0);

  // The wide form is not supported and leaves the last error alone.
  SetLastError(77);
  // Sentinel again: the wide-character acquire must also zero the handle.
  p = 0x1234;
  EXPECT_FALSE(DevKeyFullCPAcquireContextW(&p, L"A", 0, nullptr));
  EXPECT_EQ(0u, p);
  EXPECT_EQ(77u, GetLastError());
  // Releasing handle 0 succeeds.
  EXPECT_TRUE(DevKeyFullCPReleaseContext(0, 0));
  // Keys of the container need one: none in a verify context.
  HCRYPTKEY k = 0;
  // A verify context has no container pairs, so AT_SIGNATURE gives NTE_NO_KEY. Key spec 3 gives
  // NTE_FAIL instead.
  EXPECT_FALSE(DevKeyFullCPGetUserKey(prov_, AT_SIGNATURE, &k));
  EXPECT_EQ(DWORD(NTE_NO_KEY), GetLastError());
  EXPECT_FALSE(DevKeyFullCPGetUserKey(prov_, 3, &k));
  EXPECT_EQ(DWORD(NTE_FAIL), GetLastError());
  // Generating a signature pair is NTE_PERM in a verify context. CALG_AES_128 is not among the
  // session algorithms, so it gives NTE_BAD_ALGID.
  EXPECT_FALSE(DevKeyFullCPGenKey(prov_, AT_SIGNATURE, 0, &k));
  EXPECT_EQ(DWORD(NTE_PERM), GetLastError());
  EXPECT_FALSE(DevKeyFullCPGenKey(prov_, CALG_AES_128, 0, &k));
  EXPECT_EQ(DWORD(NTE_BAD_ALGID), GetLastError());
  // Session key lengths are checked before the key is asked for random bytes.
  k = 0x55;
  // The key length sits in the upper 16 bits of the flags. 39 bits is below the RC2 range (40 is
  // accepted in DerivedKeysAndTheirParameters), and 1025 is above RC4's. The 0x55 sentinel must
  // come back as 0.
  EXPECT_FALSE(DevKeyFullCPGenKey(prov_, CALG_RC2, 39u << 16, &k));
  EXPECT_EQ(DWORD(NTE_BAD_FLAGS), GetLastError());
  EXPECT_EQ(0u, k);
  EXPECT_FALSE(DevKeyFullCPGenKey(prov_, CALG_RC4, 1025u << 16, &k));
  EXPECT_EQ(DWORD(NTE_BAD_FLAGS), GetLastError());
  // A PIN as a provider parameter: 1 to 1,024 characters, else refused before the key is called.
  auto* verify = reinterpret_cast<CSP_ProvContext*>(prov_);
  const std::string too_long(1025, '1');
  // Both the empty PIN and the 1025-character PIN give NTE_FAIL. too_long outlives the loop, so
  // its c_str() pointer stays valid.
  for (const char* pin : {"", too_long.c_str()}) {
    SetLastError(0);
    EXPECT_FALSE(CSP_SetPinParam(verify, reinterpret_cast<const uint8_t*>(pin)));
    EXPECT_EQ(DWORD(NTE_FAIL), GetLastError());
  }
  // A null PIN is refused as well; the error code is not checked here.
  EXPECT_FALSE(CSP_SetPinParam(verify, nullptr));
}

TEST_F(Provider, NullHandles) {
  HCRYPTKEY k = 0;
  HCRYPTHASH h = 0;
  BYTE b[8] = {0};
  DWORD n = sizeof b;
  const HCRYPTPROV p = prov_;
  // Each row passes 0 for one handle. A zero provider, a missing hash for DeriveKey, and a MAC
  // without a key give NTE_BAD_UID. A zero hash or key on a valid provider gives NTE_BAD_KEY. The
  // lambdas capture k, h, b and n by reference.
  struct call_case {
    const char* what;
    std::function<BOOL()> call;
    HRESULT error;
  } cases[] = {
      {"GenKey", [&] { return DevKeyFullCPGenKey(0, CALG_DES, 0, &k); }, NTE_BAD_UID},
      {"CreateHash", [&] { return DevKeyFullCPCreateHash(0, CALG_MD5, 0, 0, &h); }, NTE_BAD_UID},
      {"HashData", [&] { return DevKeyFullCPHashData(p, 0, b, 1, 0); }, NTE_BAD_KEY},
      {"GetHashParam", [&] { return DevKeyFullCPGetHashParam(p, 0, HP_ALGID, b, &n, 0); }, NTE_BAD_KEY},
      {"DestroyHash", [&] { return DevKeyFullCPDestroyHash(p, 0); }, NTE_BAD_KEY},
      {"DuplicateHash", [&] { return DevKeyFullCPDuplicateHash(p, 0, nullptr, 0, &h); }, NTE_BAD_KEY},
      {"DestroyKey", [&] { return DevKeyFullCPDestroyKey(p, 0); }, NTE_BAD_KEY},
      {"DuplicateKey", [&] { return DevKeyFullCPDuplicateKey(p, 0, nullptr, 0, &k); }, NTE_BAD_KEY},
      {"GetKeyParam", [&] { return DevKeyFullCPGetKeyParam(p, 0, KP_ALGID, b, &n, 0); }, NTE_BAD_KEY},
      {"SetKeyParam", [&] { return DevKeyFullCPSetKeyParam(0, 1, KP_IV, b, 0); }, NTE_BAD_UID},
      {"GetUserKey", [&] { return DevKeyFullCPGetUserKey(0, AT_SIGNATURE, &k); }, NTE_BAD_UID},
      {"DeriveKey without a hash", [&] { return DevKeyFullCPDeriveKey(p, CALG_DES, 0, 0, &k); }, NTE_BAD_UID},
      {"MAC without a key", [&] { return DevKeyFullCPCreateHash(p, CALG_MAC, 0, 0, &h); }, NTE_BAD_UID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared first so that the error checked is the one this call set.
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(DWORD(c.error), GetLastError());
  }
  // h is still 0 after the failed CreateHash and DuplicateHash calls, so neither wrote a handle.
  EXPECT_EQ(0u, h);
  // Hashing a session key is not supported, and sets no error.
  SetLastError(0);
  // Returns FALSE but leaves the last error at 0.
  EXPECT_FALSE(DevKeyFullCPHashSessionKey(prov_, 1, 1, 0));
  EXPECT_EQ(0u, GetLastError());
}

TEST_F(Provider, HashValuesMatchOpenSSL) {
  const bytes data = test_bytes::filler(1000, 7);
  // The 1000 bytes are split at 333, so the first part does not end on a 64-byte block boundary.
  const bytes first(data.begin(), data.begin() + 333), rest(data.begin() + 333, data.end());
  struct hash_case {
    ALG_ID alg;
    const char* name;
    uint32_t size;
  } cases[] = {{CALG_MD5, "MD5", 16}, {CALG_SHA1, "SHA1", 20}, {CALG_SHA_256, "SHA256", 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HCRYPTHASH h = hash_of(c.alg, {first});
    // A copy taken while running goes on by itself.
    HCRYPTHASH copy = 0;
    // The copy is taken mid-stream. Both objects then get the rest, and both must equal the digest
    // of all 1000 bytes, so the copy's state is independent of the original.
    ASSERT_TRUE(DevKeyFullCPDuplicateHash(prov_, h, nullptr, 0, &copy));
    ASSERT_TRUE(DevKeyFullCPHashData(prov_, h, rest.data(), DWORD(rest.size()), 0));
    ASSERT_TRUE(DevKeyFullCPHashData(prov_, copy, rest.data(), DWORD(rest.size()), 0));
    EXPECT_EQ(digest(c.name, data), value(h));
    EXPECT_EQ(digest(c.name, data), value(copy));
    // Finished: no more data; the value stays readable.
    EXPECT_FALSE(DevKeyFullCPHashData(prov_, h, data.data(), 1, 0));
    // Once the value has been read, the hash is finished and takes no more data. Its value stays
    // readable and unchanged.
    EXPECT_EQ(DWORD(NTE_BAD_HASH_STATE), GetLastError());
    EXPECT_EQ(digest(c.name, data), value(h));
    uint32_t v = 0;
    DWORD n = sizeof v;
    // n stays at sizeof v, 4 bytes, for both the HP_HASHSIZE and the HP_ALGID reads.
    ASSERT_TRUE(DevKeyFullCPGetHashParam(prov_, h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&v), &n, 0));
    EXPECT_EQ(c.size, v);
    ASSERT_TRUE(DevKeyFullCPGetHashParam(prov_, h, HP_ALGID, reinterpret_cast<BYTE*>(&v), &n, 0));
    EXPECT_EQ(c.alg, v);
    // A hash that got no data is the hash of nothing.
    HCRYPTHASH empty = hash_of(c.alg, {});
    // With no HashData calls at all, the value equals the digest of zero bytes.
    EXPECT_EQ(digest(c.name, {}), value(empty));
    for (HCRYPTHASH x : {h, copy, empty}) EXPECT_TRUE(DevKeyFullCPDestroyHash(prov_, x));
  }
}

TEST_F(Provider, HashObjectEdges) {
  HCRYPTHASH h = 0x99;
  // SHA-512 is not supported; the 0x99 sentinel must come back as 0.
  EXPECT_FALSE(DevKeyFullCPCreateHash(prov_, CALG_SHA_512, 0, 0, &h));
  EXPECT_EQ(DWORD(NTE_BAD_ALGID), GetLastError());
  EXPECT_EQ(0u, h);
  // The length protocol: a null buffer gives the length without finishing, a short one
  // ERROR_MORE_DATA.
  h = hash_of(CALG_SHA1, {text("a")});
  // An 8-byte buffer is shorter than a 20-byte SHA-1 value.
  BYTE small[8] = {0};
  DWORD n = 0;
  // The null-buffer query returns 20 and does not finish the hash. "bc" can still be added
  // afterwards, and the result is SHA-1 of "abc".
  ASSERT_TRUE(DevKeyFullCPGetHashParam(prov_, h, HP_HASHVAL, nullptr, &n, 0));
  EXPECT_EQ(20u, n);
  n = sizeof small;
  // The short buffer gives ERROR_MORE_DATA and sets n to the 20 bytes needed.
  EXPECT_FALSE(DevKeyFullCPGetHashParam(prov_, h, HP_HASHVAL, small, &n, 0));
  EXPECT_EQ(DWORD(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(20u, n);
  EXPECT_TRUE(DevKeyFullCPHashData(prov_, h, reinterpret_cast<const BYTE*>("bc"), 2, 0));
  EXPECT_EQ(digest("SHA1", text("abc")), value(h));
  // Parameter id 3 is not a readable hash parameter, so it gives NTE_BAD_TYPE.
  EXPECT_FALSE(DevKeyFullCPGetHashParam(prov_, h, 3, small, &n, 0));
  EXPECT_EQ(DWORD(NTE_BAD_TYPE), GetLastError());
  EXPECT_TRUE(DevKeyFullCPDestroyHash(prov_, h));
  // MD2 objects exist but cannot hash.
  h = 0;
  // An MD2 object can be created, but any HashData on it fails with NTE_FAIL.
  ASSERT_TRUE(DevKeyFullCPCreateHash(prov_, CALG_MD2, 0, 0, &h));
  EXPECT_FALSE(DevKeyFullCPHashData(prov_, h, small, 1, 0));
  EXPECT_EQ(DWORD(NTE_FAIL), GetLastError());
  EXPECT_TRUE(DevKeyFullCPDestroyHash(prov_, h));
  // SSL3_SHAMD5 takes its 36 bytes through HP_HASHVAL only.
  ASSERT_TRUE(DevKeyFullCPCreateHash(prov_, CALG_SSL3_SHAMD5, 0, 0, &h));
  // Data is refused with NTE_BAD_UID. The 36-byte value is then set through HP_HASHVAL and lands
  // in the value field of the CSP_HashContext that the handle points to. After that the object is
  // finished and refuses data with NTE_BAD_HASH_STATE.
  EXPECT_FALSE(DevKeyFullCPHashData(prov_, h, small, 1, 0));
  EXPECT_EQ(DWORD(NTE_BAD_UID), GetLastError());
  const bytes v36 = test_bytes::filler(36, 3);
  ASSERT_TRUE(DevKeyFullCPSetHashParam(prov_, h, HP_HASHVAL, v36.data(), 0));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<CSP_HashContext*>(h)->value, v36.data(), 36));
  EXPECT_FALSE(DevKeyFullCPHashData(prov_, h, small, 1, 0));
  EXPECT_EQ(DWORD(NTE_BAD_HASH_STATE), GetLastError());
  // HP_ALGID cannot be set; only HP_HASHVAL is accepted.
  EXPECT_FALSE(DevKeyFullCPSetHashParam(prov_, h, HP_ALGID, v36.data(), 0));
  EXPECT_EQ(DWORD(NTE_BAD_TYPE), GetLastError());
  EXPECT_TRUE(DevKeyFullCPDestroyHash(prov_, h));
  // A value set on a SHA-1 object ends its data.
  h = hash_of(CALG_SHA1, {text("x")});
  // The 36 bytes are given to a SHA-1 object that already took "x". Its value becomes the first 20
  // of them, replacing the digest.
  ASSERT_TRUE(DevKeyFullCPSetHashParam(prov_, h, HP_HASHVAL, v36.data(), 0));
  EXPECT_EQ(bytes(v36.begin(), v36.begin() + 20), value(h));
  EXPECT_TRUE(DevKeyFullCPDestroyHash(prov_, h));
}

// CBC-MACs of derived DES and two-key triple DES keys, checked with OpenSSL's ciphers.
TEST_F(Provider, MacsOfDerivedKeys) {
  const bytes seed = text("mac key seed");
  const bytes md5 = digest("MD5", seed), sha1 = digest("SHA1", seed);
  const bytes data = text("abc");
  bytes padded = data;
  // "abc" is padded to one 8-byte block with five bytes of value 5, the number of bytes added.
  padded.resize(8, 5);

  HCRYPTKEY des = derived(CALG_DES, CALG_MD5, seed);
  // The DES key is the first 8 bytes of MD5(seed).
  const bytes des_key(md5.begin(), md5.begin() + 8);
  // For a single block, CBC with a zero IV equals ECB, so one ECB block gives the MAC block. The
  // MAC is its first 4 bytes.
  bytes expected = evp_oracle::crypt("DES-ECB", true, des_key, {}, padded, false);
  HCRYPTHASH mac = hash_of(CALG_MAC, {data}, des);
  EXPECT_EQ(bytes(expected.begin(), expected.begin() + 4), value(mac));
  // Three one-byte updates give the same MAC; its size is 4.
  HCRYPTHASH bytewise = hash_of(CALG_MAC, {text("a"), text("b"), text("c")}, des);
  EXPECT_EQ(bytes(expected.begin(), expected.begin() + 4), value(bytewise));
  uint32_t size = 0;
  DWORD n = sizeof size;
  ASSERT_TRUE(DevKeyFullCPGetHashParam(prov_, mac, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &n, 0));
  EXPECT_EQ(4u, size);

  // Triple DES of a SHA-1 value: H[0..15] then H[0..7]; a MAC over two blocks and the padding.
  HCRYPTKEY tdes = derived(CALG_3DES, CALG_SHA1, seed);
  // A 24-byte key is built from the 20-byte SHA-1 value: bytes 0 to 15, then bytes 0 to 7 again.
  bytes tdes_key(24);
  std::memcpy(tdes_key.data(), sha1.data(), 16);
  std::memcpy(tdes_key.data() + 16, sha1.data(), 8);
  const bytes long_data = test_bytes::filler(16, 9);
  bytes long_padded = long_data;
  // The 16 bytes are already block-aligned, so padding adds a whole block of 8s, giving 24 bytes.
  long_padded.resize(24, 8);
  bytes cbc = evp_oracle::crypt("DES-EDE3-CBC", true, tdes_key, bytes(8, 0), long_padded, false);
  HCRYPTHASH mac3 = hash_of(CALG_MAC, {long_data}, tdes);
  // The MAC is the first 4 bytes of the last CBC block, from end − 8 to end − 4.
  EXPECT_EQ(bytes(cbc.end() - 8, cbc.end() - 4), value(mac3));
  // The key reports 192 bits, although only 128 distinct key bits were taken from the hash.
  EXPECT_EQ(192u, key_u32(tdes, KP_KEYLEN));
  // A MAC that got no data is the MAC of the empty message (one block of eights).
  HCRYPTHASH none = hash_of(CALG_MAC, {}, des);
  // The empty message pads to one block of eight 8s, encrypted once.
  bytes eights = evp_oracle::crypt("DES-ECB", true, des_key, {}, bytes(8, 8), false);
  EXPECT_EQ(bytes(eights.begin(), eights.begin() + 4), value(none));

  // Keys of other families make no MAC.
  HCRYPTKEY rc4 = derived(CALG_RC4, CALG_MD5, seed);
  HCRYPTHASH refused = 0;
  // An RC4 key cannot key a CBC-MAC and is refused with NTE_BAD_UID.
  EXPECT_FALSE(DevKeyFullCPCreateHash(prov_, CALG_MAC, rc4, 0, &refused));
  EXPECT_EQ(DWORD(NTE_BAD_UID), GetLastError());
  for (HCRYPTHASH h : {mac, bytewise, mac3, none}) EXPECT_TRUE(DevKeyFullCPDestroyHash(prov_, h));
  for (HCRYPTKEY k : {des, tdes, rc4}) EXPECT_TRUE(DevKeyFullCPDestroyKey(prov_, k));
}

TEST_F(Provider, DerivedKeysAndTheirParameters) {
  const bytes seed = text("derive");
  // Every key comes from MD5(seed). RC2 with 40u << 16 reports a key length of 40 while its
  // effective length stays 128. RC4 reports a block length of 1 but still an 8-byte IV. Every key
  // starts in CBC mode with a zero IV.
  struct key_case {
    ALG_ID alg;
    DWORD flags;
    uint32_t key_len, block_len, effective;
    size_t iv_bytes;
  } cases[] = {
      {CALG_DES, 0, 64, 64, 0, 8},           {CALG_3DES_112, 0, 128, 64, 0, 8},
      {CALG_3DES, 0, 192, 64, 0, 8},         {CALG_RC2, 0, 128, 64, 128, 8},
      {CALG_RC2, 40u << 16, 40, 64, 128, 8}, {CALG_RC4, 0, 128, 1, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    HCRYPTKEY k = derived(c.alg, CALG_MD5, seed, c.flags);
    ASSERT_NE(0u, k);
    EXPECT_EQ(c.alg, key_u32(k, KP_ALGID));
    EXPECT_EQ(c.key_len, key_u32(k, KP_KEYLEN));
    EXPECT_EQ(c.block_len, key_u32(k, KP_BLOCKLEN));
    EXPECT_EQ(c.effective, key_u32(k, KP_EFFECTIVE_KEYLEN));
    EXPECT_EQ(uint32_t(CRYPT_MODE_CBC), key_u32(k, KP_MODE));
    BYTE iv[16];
    DWORD n = sizeof iv;
    // n goes in as 16 and must come back as the IV's real length.
    ASSERT_TRUE(DevKeyFullCPGetKeyParam(prov_, k, KP_IV, iv, &n, 0));
    EXPECT_EQ(c.iv_bytes, n);
    EXPECT_EQ(bytes(n, 0), bytes(iv, iv + n));
    // Parameters round-trip; a copy carries them.
    const BYTE new_iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A new IV and ECB mode are set before duplicating, to show that the copy carries both.
    ASSERT_TRUE(DevKeyFullCPSetKeyParam(prov_, k, KP_IV, new_iv, 0));
    const uint32_t ecb = CRYPT_MODE_ECB;
    ASSERT_TRUE(DevKeyFullCPSetKeyParam(prov_, k, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0));
    HCRYPTKEY copy = 0;
    ASSERT_TRUE(DevKeyFullCPDuplicateKey(prov_, k, nullptr, 0, &copy));
    EXPECT_EQ(uint32_t(CRYPT_MODE_ECB), key_u32(copy, KP_MODE));
    n = sizeof iv;
    ASSERT_TRUE(DevKeyFullCPGetKeyParam(prov_, copy, KP_IV, iv, &n, 0));
    // Compares the n = 8 bytes returned for the copy's IV.
    EXPECT_EQ(0, std::memcmp(iv, new_iv, n));
    EXPECT_TRUE(DevKeyFullCPDestroyKey(prov_, copy));
    EXPECT_TRUE(DevKeyFullCPDestroyKey(prov_, k));
  }
  // Refusals: a key longer than the hash, a hash that is a MAC, parameters of other keys.
  HCRYPTHASH md5 = hash_of(CALG_MD5, {seed});
  HCRYPTKEY k = 0x55;
  // 256 bits is more than MD5's 128 bits, so the request is refused with NTE_BAD_FLAGS and k is
  // zeroed.
  EXPECT_FALSE(DevKeyFullCPDeriveKey(prov_, CALG_RC2, md5, 256u << 16, &k));
  EXPECT_EQ(DWORD(NTE_BAD_FLAGS), GetLastError());
  EXPECT_EQ(0u, k);
  EXPECT_FALSE(DevKeyFullCPDeriveKey(prov_, CALG_AES_128, md5, 0, &k));
  EXPECT_EQ(DWORD(NTE_BAD_ALGID), GetLastError());
  // A DES key from SHA-256 keys a MAC object. Deriving from that MAC handle is refused with
  // NTE_BAD_UID.
  HCRYPTKEY des = derived(CALG_DES, CALG_SHA_256, seed);
  HCRYPTHASH mac = hash_of(CALG_MAC, {seed}, des);
  EXPECT_FALSE(DevKeyFullCPDeriveKey(prov_, CALG_DES, mac, 0, &k));
  EXPECT_EQ(DWORD(NTE_BAD_UID), GetLastError());
  const BYTE salt[8] = {0};
  struct param_case {
    DWORD param;
    HRESULT error;
  } refusals[] = {{KP_SALT, NTE_FAIL}, {KP_SALT_EX, NTE_BAD_TYPE}, {KP_SIGNATURE_PIN, NTE_BAD_TYPE}, {99, NTE_BAD_TYPE}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.param);
    EXPECT_FALSE(DevKeyFullCPSetKeyParam(prov_, des, r.param, salt, 0));
    EXPECT_EQ(DWORD(r.error), GetLastError());
  }
  BYTE out[8];
  DWORD n = sizeof out;
  EXPECT_FALSE(DevKeyFullCPGetKeyParam(prov_, des, 99, out, &n, 0));
  EXPECT_EQ(DWORD(NTE_BAD_TYPE), GetLastError());
  // 2 bytes is too short for the 4-byte KP_KEYLEN, so the call gives ERROR_MORE_DATA and sets n to
  // 4.
  n = 2;
  EXPECT_FALSE(DevKeyFullCPGetKeyParam(prov_, des, KP_KEYLEN, out, &n, 0));
  EXPECT_EQ(DWORD(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(4u, n);
  // A certificate needs the container's pair.
  n = sizeof out;
  // A session key has no certificate, so NTE_FAIL.
  EXPECT_FALSE(DevKeyFullCPGetKeyParam(prov_, des, KP_CERTIFICATE, out, &n, 0));
  EXPECT_EQ(DWORD(NTE_FAIL), GetLastError());
  const uint32_t bits = 64;
  // The effective key length can be set on a DES key and reads back as 64.
  ASSERT_TRUE(DevKeyFullCPSetKeyParam(prov_, des, KP_EFFECTIVE_KEYLEN, reinterpret_cast<const BYTE*>(&bits), 0));
  EXPECT_EQ(64u, key_u32(des, KP_EFFECTIVE_KEYLEN));
  EXPECT_TRUE(DevKeyFullCPDestroyHash(prov_, md5));
  EXPECT_TRUE(DevKeyFullCPDestroyHash(prov_, mac));
  EXPECT_TRUE(DevKeyFullCPDestroyKey(prov_, des));
}

TEST(ProviderRecords, StoredFormRoundTripsAndRefusesBadLengths) {
  // Zero-initialised so that padding bytes match after the round trip in the whole-struct memcmp.
  CSP_ContainerInfo r{};
  r.dwFlags = CSP_SIGN_PAIR | CSP_SIGN_CERT;
  r.dwContainerLen = 16;
  std::memcpy(r.szContainer, "LAB_USERCERT_SIG", 16);
  r.sign = {0x00020000, 0, 2048, 65537, 0x12, 0x13, 7};
  r.exch = {0, 0, 1024, 65537, 0x21, 0x22, 9};
  uint8_t stored[64 + CSP_MAX_CONTAINER_NAME];
  // 80 = 8 header bytes (flags, name length) + the 16-byte name + 56 bytes for the two blocks. The
  // packed size follows the name's actual length, not the buffer size.
  ASSERT_EQ(80u, CSP_PackContainer(&r, stored));
  // Little-endian: flags, length, name, then the blocks.
  EXPECT_EQ(0x02, stored[0]);
  EXPECT_EQ(0x01, stored[1]);
  EXPECT_EQ(16, stored[4]);
  EXPECT_EQ(0, std::memcmp(stored + 8, "LAB_USERCERT_SIG", 16));
  // The sign block starts at offset 24, right after the name. Its first field, 0x00020000 stored
  // little-endian, puts 0x02 at offset 26.
  EXPECT_EQ(0x00, stored[24]);
  EXPECT_EQ(0x02, stored[26]);
  CSP_ContainerInfo back{};
  ASSERT_EQ(0, CSP_UnpackContainer(stored, 80, &back));
  // Unpacking restores every byte of the struct, and the name comes back NUL-terminated.
  EXPECT_EQ(0, std::memcmp(&r, &back, sizeof r));
  EXPECT_STREQ("LAB_USERCERT_SIG", back.szContainer);
  // Too short for its name, a name longer than a record holds.
  EXPECT_EQ(-1, CSP_UnpackContainer(stored, 79, &back));
  // 79 bytes ends one byte short of the record, and 7 bytes is shorter than the 8-byte header;
  // both give -1.
  EXPECT_EQ(-1, CSP_UnpackContainer(stored, 7, &back));
  // With a name length of 64 or 200 in the header, unpacking gives -2 even though all 80 bytes are
  // present. This is distinct from the -1 for short input.
  stored[4] = 64;
  EXPECT_EQ(-2, CSP_UnpackContainer(stored, 80, &back));
  stored[4] = 200;
  EXPECT_EQ(-2, CSP_UnpackContainer(stored, 80, &back));
}

// Certificates give their length in the short and the long DER form; at most 3,984 bytes.
TEST(ProviderRecords, CertificateLengths) {
  // Each head is the certificate's opening bytes. The total is the header plus the content length.
  struct length_case {
    std::vector<uint8_t> head;
    int result;
    uint32_t total;
  } cases[] = {
      {{0x30, 0x05, 0, 0, 0, 0}, 0, 7},
      {{0x30, 0x7F, 0, 0, 0, 0}, 0, 129},
      {{0x30, 0x81, 0x80, 0, 0, 0}, 0, 131},
      {{0x30, 0x82, 0x0F, 0x8C, 0, 0}, 0, 3984},
      {{0x30, 0x82, 0x0F, 0x8D, 0, 0}, -1, 0},
      {{0x30, 0x80, 0, 0, 0, 0}, -1, 0},
      {{0x30, 0x85, 0, 0, 0, 1, 0}, -1, 0},
      {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, -1, 0},
  };
  // Worked totals: 0x05 gives 2 + 5 = 7; 0x7F gives 129; 0x81 0x80 gives 3 + 128 = 131; 0x82 0x0F
  // 0x8C gives 4 + 3980 = 3984, the limit. 0x8D gives 3985 and is refused. The indefinite 0x80,
  // five length bytes (0x85) and 0x84 with FFFFFFFF are all refused, and total stays 0 on every
  // refusal.
  for (const auto& c : cases) {
    uint32_t total = 0;
    EXPECT_EQ(c.result, CSP_DerLength(c.head.data(), CSP_MAX_CERTIFICATE, &total)) << int(c.head[1]);
    EXPECT_EQ(c.total, total);
  }
}

TEST(ProviderPin, RefusalTexts) {
  struct text_case {
    int result;
    const wchar_t* zh;
    const wchar_t* en;
  } cases[] = {
      {3, L"检查密码错，还有 3 次重试机会", L"Password Error, You can retry only 3 times"},
      {-1, L"检查密码错，还有0次重试机会，密码已锁定！", L"Password Error, You can not retry again, The key is locked!"},
      {-2, L"检查密码错，还有0次重试机会，密码已锁定！", L"Password Error, You can not retry again, The key is locked!"},
      {-5, L"检查密码错（未知错误）", L"Password Error (Unknown error)"},
  };
  wchar_t out[128];
  for (const auto& c : cases) {
    // A second argument of 1 picks the Chinese text and 0 the English. A positive result shows the
    // retry count; -1 and -2 share the locked text, and -5 gives the unknown-error text.
    CSP_PinRefusalText(c.result, 1, out, 128);
    EXPECT_EQ(std::wstring(c.zh), out) << c.result;
    CSP_PinRefusalText(c.result, 0, out, 128);
    EXPECT_EQ(std::wstring(c.en), out) << c.result;
  }
  // The cancel text carries no count in either language.
  EXPECT_EQ(std::wstring(L"检查密码错"), CSP_PinCancelText(1));
  EXPECT_EQ(std::wstring(L"Password Error"), CSP_PinCancelText(0));
}

TEST(ProviderTables, AlgorithmRowsAndNames) {
  // Each stored name length counts the terminating NUL, so it is strlen + 1.
  for (const auto& r : g_cspAlgs) EXPECT_EQ(std::strlen(r.szName) + 1, r.dwNameLen) << r.szName;
  for (const auto& r : g_cspAlgsEx) {
    EXPECT_EQ(std::strlen(r.szName) + 1, r.dwNameLen) << r.szName;
    EXPECT_EQ(std::strlen(r.szLongName) + 1, r.dwLongNameLen) << r.szLongName;
  }
  EXPECT_STREQ("CALG_RC5", CSP_AlgName(CALG_RC5));
  // The lookup works by numeric id, and an id missing from the tables gives nullptr.
  EXPECT_STREQ("CALG_HUGHES_MD5", CSP_AlgName(0xA003));
  EXPECT_EQ(nullptr, CSP_AlgName(CALG_SHA_512));
}
