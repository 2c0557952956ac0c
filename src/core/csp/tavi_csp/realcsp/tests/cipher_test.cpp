// The operation sets against OpenSSL's own modes and padding (EVP, with the legacy provider), for
// every algorithm, mode and padding case, and the MAC against a CBC encryption with a zero IV.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "evp_oracle.h"
#include "realcsp/cipher.h"
#include "test_bytes.h"
#include "winport/crypt.h"

namespace {

using bytes = std::vector<uint8_t>;

using test_bytes::filler;

// OpenSSL's whole operation: `name` with the key, IV, padding and RC2 effective bits (0: none).
bytes evp(const char* name, const bytes& key, const bytes& iv, const bytes& in, bool enc, bool pad,
          size_t rc2_bits = 0) {
  bytes out = evp_oracle::crypt(name, enc, key, iv, in, pad, int(rc2_bits));
  EXPECT_TRUE(!out.empty() || (!pad && in.empty())) << name;
  return out;
}

struct cipher_case {
  ALG_ID alg;
  uint32_t key_bits;
  uint32_t mode;
  uint32_t effective;  // RC2
  const char* oracle;
  size_t oracle_key;   // key bytes OpenSSL gets
  size_t oracle_rc2;   // effective bits OpenSSL gets
};

const cipher_case kCiphers[] = {
    {CALG_DES, 64, CSP_MODE_CBC, 0, "DES-CBC", 8, 0},
    {CALG_DES, 64, CSP_MODE_ECB, 0, "DES-ECB", 8, 0},
    {CALG_3DES_112, 128, CSP_MODE_CBC, 0, "DES-EDE-CBC", 16, 0},
    {CALG_3DES_112, 128, CSP_MODE_ECB, 0, "DES-EDE-ECB", 16, 0},
    {CALG_3DES, 192, CSP_MODE_CBC, 0, "DES-EDE3-CBC", 24, 0},
    {CALG_3DES, 192, CSP_MODE_ECB, 0, "DES-EDE3-ECB", 24, 0},
    {CALG_RC2, 128, CSP_MODE_CBC, 128, "RC2-CBC", 16, 128},
    {CALG_RC2, 40, CSP_MODE_CBC, 40, "RC2-CBC", 5, 40},
    {CALG_RC2, 128, CSP_MODE_ECB, 128, "RC2-ECB", 16, 128},
    // An effective length of 0 runs with 1,024 bits.
    {CALG_RC2, 64, CSP_MODE_CBC, 0, "RC2-CBC", 8, 1024},
};

const size_t kLengths[] = {0, 1, 7, 8, 9, 16, 23, 100};

struct ctx_holder {
  const csp_cipher_set* set;
  void* c = nullptr;
  ~ctx_holder() { set->C_ReleaseContext(c); }
};

bytes run_final(const csp_cipher_set* set, bool enc, const cipher_case& k, const bytes& key, const bytes& iv,
                const bytes& in, int* code = nullptr) {
  ctx_holder h{set};
  int r = (enc ? set->C_AcquireEncContext : set->C_AcquireDecContext)(key.data(), k.key_bits, iv.data(), k.mode,
                                                                       0, k.effective, 0, &h.c);
  EXPECT_EQ(r, 0);
  bytes out(in.size() + 8);
  uint32_t n = 0;
  r = (enc ? set->C_EncFinal : set->C_DecFinal)(h.c, in.data(), uint32_t(in.size()), out.data(), &n);
  if (code) *code = r;
  out.resize(r == 0 ? n : 0);
  return out;
}

}  // namespace

// Every algorithm, mode and length: the final encryption with its padding is OpenSSL's, decryption
// gives the data back, and whole blocks through the update then the rest through the final give
// the same bytes.
TEST(Cipher, KnownAnswersMatchOpenSsl) {
  for (const auto& k : kCiphers) {
    const csp_cipher_set* set = csp_cipher_set_of(k.alg);
    ASSERT_NE(set, nullptr);
    bytes key = filler(24, uint8_t(k.alg)), iv = filler(8, 0x5A);
    bytes oracle_key(key.begin(), key.begin() + long(k.oracle_key));
    bytes oracle_iv = k.mode == CSP_MODE_CBC ? iv : bytes();
    for (size_t len : kLengths) {
      SCOPED_TRACE(std::string(k.oracle) + " key bits " + std::to_string(k.key_bits) + " length " +
                   std::to_string(len));
      bytes data = filler(len, 3);
      bytes expected = evp(k.oracle, oracle_key, oracle_iv, data, true, true, k.oracle_rc2);
      EXPECT_EQ(run_final(set, true, k, key, iv, data), expected);
      EXPECT_EQ(run_final(set, false, k, key, iv, expected), data);
      // Streaming: the whole blocks through the update, the rest through the final.
      ctx_holder h{set};
      ASSERT_EQ(set->C_AcquireEncContext(key.data(), k.key_bits, iv.data(), k.mode, 0, k.effective, 0, &h.c), 0);
      size_t whole = len - len % 8;
      bytes out(len + 8);
      uint32_t n1 = 0, n2 = 0;
      ASSERT_EQ(set->C_EncUpdate(h.c, data.data(), uint32_t(whole), out.data(), &n1), 0);
      ASSERT_EQ(set->C_EncFinal(h.c, data.data() + whole, uint32_t(len - whole), out.data() + whole, &n2), 0);
      EXPECT_EQ(n1 + n2, expected.size());
      out.resize(n1 + n2);
      EXPECT_EQ(out, expected);
      // Decryption in place, all but the last block through the update.
      ctx_holder d{set};
      ASSERT_EQ(set->C_AcquireDecContext(key.data(), k.key_bits, iv.data(), k.mode, 0, k.effective, 0, &d.c), 0);
      bytes buf = expected;
      uint32_t m1 = 0, m2 = 0;
      uint32_t head = uint32_t(buf.size() - 8);
      ASSERT_EQ(set->C_DecUpdate(d.c, buf.data(), head, buf.data(), &m1), 0);
      ASSERT_EQ(set->C_DecFinal(d.c, buf.data() + head, 8, buf.data() + head, &m2), 0);
      buf.resize(m1 + m2);
      EXPECT_EQ(buf, data);
    }
  }
}

TEST(Cipher, PaddingEdges) {
  const csp_cipher_set* des = csp_cipher_set_of(CALG_3DES);
  cipher_case ecb{CALG_3DES, 192, CSP_MODE_ECB, 0, "DES-EDE3-ECB", 24, 0};
  bytes key = filler(24, 9);
  // 16 bytes give 24: the last block is eight bytes of 8, encrypted.
  bytes data = filler(16, 1), padded = data;
  padded.insert(padded.end(), 8, 8);
  EXPECT_EQ(run_final(des, true, ecb, key, {}, data), evp("DES-EDE3-ECB", key, {}, padded, true, false));
  // A decrypted last byte of 0 removes nothing; 9 or more fails.
  bytes block = filler(8, 4);
  block[7] = 0;
  EXPECT_EQ(run_final(des, false, ecb, key, {}, evp("DES-EDE3-ECB", key, {}, block, true, false)), block);
  block[7] = 9;
  int code = 0;
  run_final(des, false, ecb, key, {}, evp("DES-EDE3-ECB", key, {}, block, true, false), &code);
  EXPECT_EQ(code, -2);
  // The other padding bytes are not compared.
  block[7] = 3;
  bytes opened = run_final(des, false, ecb, key, {}, evp("DES-EDE3-ECB", key, {}, block, true, false));
  EXPECT_EQ(opened, bytes(block.begin(), block.begin() + 5));
  // Finals over nothing or a partial block are refused.
  run_final(des, false, ecb, key, {}, bytes(7, 1), &code);
  EXPECT_EQ(code, -2);
  run_final(des, false, ecb, key, {}, bytes(), &code);
  EXPECT_EQ(code, -2);
}

// Two-key triple DES equals three-key triple DES whose third key is the first.
TEST(Cipher, TwoKeyTripleDesIsThreeKeyWithKeyOneTwice) {
  const csp_cipher_set* des = csp_cipher_set_of(CALG_3DES);
  bytes key16 = filler(16, 7), key24 = key16, iv = filler(8, 1), data = filler(40, 2);
  key24.insert(key24.end(), key16.begin(), key16.begin() + 8);
  cipher_case two{CALG_3DES_112, 128, CSP_MODE_CBC, 0, "", 0, 0}, three{CALG_3DES, 192, CSP_MODE_CBC, 0, "", 0, 0};
  EXPECT_EQ(run_final(des, true, two, key16, iv, data), run_final(des, true, three, key24, iv, data));
}

TEST(Cipher, ModesOtherThanEcbAndCbcAreRefused) {
  for (ALG_ID alg : {CALG_DES, CALG_RC2}) {
    const csp_cipher_set* set = csp_cipher_set_of(alg);
    ctx_holder h{set};
    bytes key = filler(16, 1), iv(8, 0), in(16, 1), out(24);
    ASSERT_EQ(set->C_AcquireEncContext(key.data(), 64, iv.data(), 3, 0, 64, 0, &h.c), 0);
    uint32_t n = 0;
    EXPECT_EQ(set->C_EncUpdate(h.c, in.data(), 16, out.data(), &n), -5);
    EXPECT_EQ(set->C_EncFinal(h.c, in.data(), 16, out.data(), &n), -5);
    EXPECT_EQ(set->C_DecUpdate(h.c, in.data(), 16, out.data(), &n), -5);
    EXPECT_EQ(set->C_DecFinal(h.c, in.data(), 16, out.data(), &n), -5);
  }
}

// A copy made in the middle of a CBC stream goes on like the original.
TEST(Cipher, DuplicateContinuesTheChain) {
  for (ALG_ID alg : {CALG_3DES, CALG_RC2, CALG_RC4}) {
    const csp_cipher_set* set = csp_cipher_set_of(alg);
    ctx_holder a{set}, b{set};
    bytes key = filler(24, 5), iv = filler(8, 6), data = filler(32, 7), out1(32), out2(32);
    ASSERT_EQ(set->C_AcquireEncContext(key.data(), 128, iv.data(), CSP_MODE_CBC, 0, 128, 0, &a.c), 0);
    uint32_t n = 0;
    ASSERT_EQ(set->C_EncUpdate(a.c, data.data(), 16, out1.data(), &n), 0);
    ASSERT_EQ(set->C_DuplicateContext(a.c, &b.c), 0);
    ASSERT_EQ(set->C_EncUpdate(a.c, data.data() + 16, 16, out1.data() + 16, &n), 0);
    ASSERT_EQ(set->C_EncUpdate(b.c, data.data() + 16, 16, out2.data() + 16, &n), 0);
    EXPECT_EQ(bytes(out1.begin() + 16, out1.end()), bytes(out2.begin() + 16, out2.end())) << alg;
  }
}

// The block families' two extra operations return 0 and leave the stream as it was; RC4 has none.
TEST(Cipher, ExtraOperationsOfTheBlockFamiliesDoNothing) {
  for (ALG_ID alg : {CALG_DES, CALG_3DES, CALG_RC2}) {
    const csp_cipher_set* set = csp_cipher_set_of(alg);
    ctx_holder a{set}, b{set};
    bytes key = filler(24, 5), iv = filler(8, 6), data = filler(16, 7), out1(16), out2(16);
    ASSERT_EQ(set->C_AcquireEncContext(key.data(), 128, iv.data(), CSP_MODE_CBC, 0, 128, 0, &a.c), 0);
    ASSERT_EQ(set->C_AcquireEncContext(key.data(), 128, iv.data(), CSP_MODE_CBC, 0, 128, 0, &b.c), 0);
    ASSERT_NE(set->C_Reserved1, nullptr);
    ASSERT_NE(set->C_Reserved2, nullptr);
    EXPECT_EQ(set->C_Reserved1(a.c), 0);
    EXPECT_EQ(set->C_Reserved2(a.c), 0);
    uint32_t n = 0;
    ASSERT_EQ(set->C_EncUpdate(a.c, data.data(), 16, out1.data(), &n), 0);
    ASSERT_EQ(set->C_EncUpdate(b.c, data.data(), 16, out2.data(), &n), 0);
    EXPECT_EQ(out1, out2) << alg;
  }
  EXPECT_EQ(csp_cipher_set_of(CALG_RC4)->C_Reserved1, nullptr);
}

// RC4: one operation for both directions, OpenSSL's stream; with out NULL only the length.
TEST(Cipher, Rc4MatchesOpenSsl) {
  const csp_cipher_set* rc4 = csp_cipher_set_of(CALG_RC4);
  for (uint32_t key_bits : {40u, 128u}) {
    bytes key = filler(key_bits / 8, 11), data = filler(77, 12);
    cipher_case k{CALG_RC4, key_bits, 0, 0, "RC4", 0, 0};
    bytes expected = evp("RC4", key, {}, data, true, false);
    ctx_holder h{rc4};
    ASSERT_EQ(rc4->C_AcquireEncContext(key.data(), key_bits, nullptr, 0, 0, 0, 0, &h.c), 0);
    bytes out(77);
    uint32_t n = 0;
    ASSERT_EQ(rc4->C_EncUpdate(h.c, data.data(), 30, out.data(), &n), 0);
    ASSERT_EQ(rc4->C_EncFinal(h.c, data.data() + 30, 47, out.data() + 30, &n), 0);
    EXPECT_EQ(out, expected) << key_bits;
    EXPECT_EQ(run_final(rc4, false, k, key, {}, expected), data);
    ASSERT_EQ(rc4->C_DecUpdate(h.c, data.data(), 5, nullptr, &n), 0);
    EXPECT_EQ(n, 5u);
  }
  EXPECT_EQ(csp_mac_set_of(CALG_RC4), nullptr);
}

// CBC-MAC with a zero start value and PKCS#5 padding; the first 4 bytes of the last block.
TEST(Cipher, MacMatchesCbcOverThePaddedData) {
  struct mac_case {
    ALG_ID alg;
    uint32_t key_bits, effective;
    const char* oracle;
    size_t oracle_key, oracle_rc2;
  } cases[] = {{CALG_DES, 64, 0, "DES-CBC", 8, 0},
               {CALG_3DES_112, 128, 0, "DES-EDE-CBC", 16, 0},
               {CALG_3DES, 192, 0, "DES-EDE3-CBC", 24, 0},
               {CALG_RC2, 128, 128, "RC2-CBC", 16, 128}};
  for (const auto& k : cases) {
    const csp_mac_set* mac = csp_mac_set_of(k.alg);
    ASSERT_NE(mac, nullptr);
    bytes key = filler(24, 21), iv = filler(8, 99);
    bytes oracle_key(key.begin(), key.begin() + long(k.oracle_key));
    for (size_t len : {0, 3, 8, 20}) {
      bytes data = len == 3 ? bytes{'a', 'b', 'c'} : filler(len, 4);
      bytes padded = data;
      padded.insert(padded.end(), 8 - len % 8, uint8_t(8 - len % 8));
      bytes cbc = evp(k.oracle, oracle_key, bytes(8, 0), padded, true, false, k.oracle_rc2);
      bytes expected(cbc.end() - 8, cbc.end() - 4);
      void* c = nullptr;
      ASSERT_EQ(mac->Mac_AcquireMacContext(key.data(), k.key_bits, iv.data(), CSP_MODE_CBC, 0, k.effective, 0, &c), 0);
      // Fed one byte at a time.
      for (uint8_t b : data) ASSERT_EQ(mac->Mac_Update(c, &b, 1), 0);
      uint32_t n = 99;
      ASSERT_EQ(mac->Mac_Final(c, nullptr, &n), 0);
      EXPECT_EQ(n, 4u);
      bytes out(4);
      ASSERT_EQ(mac->Mac_Final(c, out.data(), &n), 0);
      EXPECT_EQ(out, expected) << k.oracle << " " << len;
      // A copy and a second final give the same MAC: the final leaves the context as it was.
      void* copy = nullptr;
      ASSERT_EQ(mac->C_DuplicateContext(c, &copy), 0);
      bytes again(4);
      ASSERT_EQ(mac->Mac_Final(copy, again.data(), &n), 0);
      EXPECT_EQ(again, expected);
      mac->C_ReleaseContext(copy);
      mac->C_ReleaseContext(c);
    }
  }
}

TEST(Hash, KnownAnswersMatchOpenSsl) {
  struct hash_case {
    ALG_ID alg;
    const char* oracle;
    uint32_t size;
  } cases[] = {{CALG_MD5, "MD5", 16}, {CALG_SHA1, "SHA1", 20}, {CALG_SHA_256, "SHA256", 32}};
  for (const auto& k : cases) {
    const csp_hash_set* h = csp_hash_set_of(k.alg);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->digest_size, k.size);
    for (size_t len : {0, 3, 64, 1000}) {
      bytes data = filler(len, 8), expected(k.size), got(k.size), copied(k.size), once(k.size);
      unsigned int n = 0;
      ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected.data(), &n, EVP_get_digestbyname(k.oracle), nullptr), 1);
      void* c = nullptr;
      void* d = nullptr;
      ASSERT_EQ(h->Hash_AcquireContext(&c), 0);
      ASSERT_EQ(h->Hash_Update(c, data.data(), uint32_t(len / 2)), 0);
      ASSERT_EQ(h->Hash_DuplicateContext(c, &d), 0);
      ASSERT_EQ(h->Hash_Update(c, data.data() + len / 2, uint32_t(len - len / 2)), 0);
      ASSERT_EQ(h->Hash_Update(d, data.data() + len / 2, uint32_t(len - len / 2)), 0);
      ASSERT_EQ(h->Hash_Final(c, got.data()), 0);
      ASSERT_EQ(h->Hash_Final(d, copied.data()), 0);
      ASSERT_EQ(h->Hash_Digest(data.data(), uint32_t(len), once.data()), 0);
      EXPECT_EQ(got, expected) << k.oracle << " " << len;
      EXPECT_EQ(copied, expected);
      EXPECT_EQ(once, expected);
      h->Hash_ReleaseContext(c);
      h->Hash_ReleaseContext(d);
    }
  }
}

TEST(Hash, Md2FailsEveryOperation) {
  const csp_hash_set* md2 = csp_hash_set_of(CALG_MD2);
  ASSERT_NE(md2, nullptr);
  void* c = nullptr;
  uint8_t digest[16], data[1] = {0};
  EXPECT_EQ(md2->Hash_AcquireContext(&c), -1);
  EXPECT_EQ(md2->Hash_Update(c, data, 1), -1);
  EXPECT_EQ(md2->Hash_Final(c, digest), -1);
  EXPECT_EQ(md2->Hash_DuplicateContext(c, &c), -1);
  EXPECT_EQ(md2->Hash_ReleaseContext(c), -1);
  EXPECT_EQ(md2->Hash_Digest(data, 1, digest), -1);
  EXPECT_EQ(csp_hash_set_of(CALG_DES), nullptr);
  EXPECT_EQ(csp_cipher_set_of(CALG_SHA1), nullptr);
}
