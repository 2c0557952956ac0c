// The result map and the certificate walk, without a SAF library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sof_support.h"
#include "test_ca.h"
#include "velora/xder.h"
#include "vkey_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Each SAF result listed in the table maps to a SOF code; most keep their low bits under the
// 0x0B000000 prefix, and a few go elsewhere (0x02000403 to the not-logged-in code, 0x02000316 to
// 0xFFFFFFFD). Every value outside the table, including negative ones, maps to 0x0B000001.
TEST(SofResultMap, FollowsTheTable) {
  const struct {
    uint32_t saf, sof;
  } cases[] = {
      {0, 0},
      {0x02000002, 0x0B000002},          {0x02000005, 0x0B000005},          {0x02000009, 0x0B000009},
      {0x02000010, 0x0B000010},          {0x02000011, 0x0B000011},          {0x02000012, 0x0B000012},
      {0x02000100, 0x0B000100},          {0x02000101, 0x0B000101},          {0x02000200, 0x0B000200},
      {0x02000201, 0x0B000201},          {0x02000300, 0x0B000300},          {0x02000302, 0x0B000302},
      {0x02000304, 0x0B000304},          {0x02000306, 0x0B000306},          {0x02000308, 0x0B000308},
      {0x02000310, 0x0B000310},          {0x02000311, 0x0B000311},          {0x02000316, 0xFFFFFFFD},
      {0x02000317, 0xFFFFFFFB},          {0x02000318, 0xFFFFFFFE},          {0x02000319, 0xFFFFFFFF},
      {0x02000400, 0x0B000400},          {0x02000401, 0x0B000401},          {0x02000402, 0x0B000402},
      {0x02000403, 0x0B000201},          {0x02000501, 0x0B000310},          {0x02000507, 0x0B000428},
      {0x0200050A, 0x0B000429},          {0x0200050B, 0x0B000500},          {0x0200050C, 0xFFFFFFFC},
      // outside the table: the default
      {0x02000001, 0x0B000001},          {0x02000013, 0x0B000001},          {0x02000301, 0x0B000001},
      {0x02000305, 0x0B000001},          {0x02000307, 0x0B000001},          {0x0200050D, 0x0B000001},
      {0xFFFFFFFF, 0x0B000001},          {uint32_t(-702), 0x0B000001},      {uint32_t(-500), 0x0B000001},
  };
  // The SAF value is printed in hex on failure so a failing row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(sof::map_saf_result(c.saf), c.sof) << std::hex << c.saf;
}

// DER pieces for hand-made certificates.
bytes tlv(uint8_t tag, const bytes& content) {
  // xder_size_tlv gives the whole tag, length and content size, so the buffer is sized exactly
  // before xder_put_tlv writes from pos 0.
  uint32_t size = 0, pos = 0;
  xder_size_tlv(uint32_t(content.size()), &size);
  bytes out(size);
  xder_put_tlv(out.data(), &pos, tag, content.data(), uint32_t(content.size()));
  return out;
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A certificate whose only meaningful part is its subject public key BIT STRING content.
bytes cert_with_key(const bytes& bit_string_content, bool with_version = true) {
  // Optional [0] version, serial 1, then four empty SEQUENCEs where the signature algorithm,
  // issuer, validity and subject sit, then a SubjectPublicKeyInfo whose algorithm OID is the
  // single byte 0x2A.
  bytes tbs = cat({with_version ? tlv(0xA0, tlv(0x02, {2})) : bytes(), tlv(0x02, {1}), tlv(0x30, {}), tlv(0x30, {}),
                   tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, cat({tlv(0x30, tlv(0x06, {0x2A})), tlv(0x03, bit_string_content)}))});
  // Outer certificate: the TBS, an empty algorithm SEQUENCE and a BIT STRING of just the
  // unused-bits byte.
  return tlv(0x30, cat({tlv(0x30, tbs), tlv(0x30, {}), tlv(0x03, {0})}));
}

// The leading {0} is the BIT STRING unused-bits byte; for example, 128 bytes with leading_zero
// gives a 129-byte INTEGER modulus and the exponent 65537.
bytes rsa_key_bits(size_t modulus_len, bool leading_zero) {
  bytes modulus(modulus_len, 0xC3);
  if (leading_zero) modulus.insert(modulus.begin(), 0);
  return cat({{0}, tlv(0x30, cat({tlv(0x02, modulus), tlv(0x02, {1, 0, 1})}))});
}

// The length is clamped to the buffer, so a test can cut a certificate short but never pass more
// than it holds.
int algorithm(const bytes& cert, uint32_t* code, size_t len = SIZE_MAX) {
  return sof::cert_key_algorithm(cert.data(), uint32_t(std::min(len, cert.size())), code);
}

TEST(SofCertWalk, AlgorithmOfTheFixtureCertificates) {
  const struct {
    const char* file;
    uint32_t code;
  } cases[] = {{"rsa1024_sig.der", 0}, {"rsa2048_enc.der", 10}, {"sm2_sig.der", 40}, {"ca_norvale.der", 10}};
  for (const auto& c : cases) {
    bytes der = vkey_fixture::read(c.file);
    ASSERT_FALSE(der.empty()) << c.file;
    // 99 shows whether the call wrote the code; it is only checked when the call returns 0.
    uint32_t code = 99;
    EXPECT_EQ(algorithm(der, &code), 0) << c.file;
    EXPECT_EQ(code, c.code) << c.file;
  }
}

TEST(SofCertWalk, KeyIsTheBitStringContent) {
  bytes der = vkey_fixture::read("sm2_sig.der");
  const uint8_t* key = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(sof::cert_public_key(der.data(), uint32_t(der.size()), &key, &n), 0);
  // The unused-bits byte 0 is dropped, leaving the 65-byte point that starts with 0x04.
  EXPECT_EQ(n, 65u);
  EXPECT_EQ(key[0], 0x04);
  // A first byte other than 0 stays part of the key.
  bytes odd = cert_with_key(bytes(66, 0x04));
  ASSERT_EQ(sof::cert_public_key(odd.data(), uint32_t(odd.size()), &key, &n), 0);
  // All 66 bytes come back, the first one included.
  EXPECT_EQ(n, 66u);
}

TEST(SofCertWalk, HandMadeKeys) {
  const struct {
    const char* what;
    bytes cert;
    int rc;
    uint32_t code;
  } cases[] = {
      {"65-byte key whatever the algorithm says", cert_with_key(cat({{0}, bytes(65, 0x04)})), 0, 40},
      {"129-byte modulus starting with 0", cert_with_key(rsa_key_bits(128, true)), 0, 0},
      {"256-byte modulus", cert_with_key(rsa_key_bits(256, false)), 0, 10},
      {"no version element", cert_with_key(rsa_key_bits(128, false), false), 0, 0},
      {"3072-bit modulus", cert_with_key(rsa_key_bits(384, true)), sof::kKeyLengthUnknown, 0},
      {"key that is no RSAPublicKey", cert_with_key(cat({{0}, tlv(0x04, bytes(10, 1))})), sof::kCertMalformed, 0},
      {"key over 2,048 bytes", cert_with_key(rsa_key_bits(2100, false)), sof::kCertMalformed, 0},
      {"not a certificate", tlv(0x04, bytes(40, 0)), sof::kCertMalformed, 0},
      {"empty", bytes(), sof::kCertMalformed, 0},
  };
  for (const auto& c : cases) {
    uint32_t code = 99;
    EXPECT_EQ(algorithm(c.cert, &code), c.rc) << c.what;
    // The code is compared only on success, because failing rows give no defined code.
    if (c.rc == 0) {
      EXPECT_EQ(code, c.code) << c.what;
    }
  }
}

TEST(SofCertWalk, StaysWithinTheGivenLength) {
  bytes der = vkey_fixture::read("rsa2048_sig.der");
  uint32_t code = 99;
  // Cut anywhere before the key's end: never read past the length.
  for (size_t len : {size_t(0), size_t(1), size_t(4), size_t(40), der.size() / 2, der.size() - 300}) {
    // Every cut ends before the key's end, so each one must be refused as malformed rather than
    // read past len.
    EXPECT_EQ(algorithm(der, &code, len), sof::kCertMalformed) << len;
  }
  EXPECT_EQ(algorithm(der, &code), 0);
  // A certificate whose outer length claims more than is given.
  bytes cut(der.begin(), der.end() - 1);
  // One byte short of what the outer SEQUENCE claims is enough to refuse it.
  EXPECT_EQ(algorithm(cut, &code), sof::kCertMalformed);
  // A null pointer is refused even though it comes with a nonzero length.
  EXPECT_EQ(sof::cert_key_algorithm(nullptr, 100, &code), sof::kCertMalformed);
}

TEST(SofCertWalk, RealThreeThousandBitKeyIsRefused) {
  test_ca::authority ca("SOF Walk Root");
  test_ca::authority::leaf l;
  l.cn = "RSA3072 User";
  l.pub = test_ca::rsa_key(3072);
  std::string der = ca.issue(l);
  // The certificate is already DER in der, so the test frees the key it made once the certificate
  // is issued.
  EVP_PKEY_free(l.pub);
  uint32_t code = 99;
  EXPECT_EQ(sof::cert_key_algorithm(reinterpret_cast<const uint8_t*>(der.data()), uint32_t(der.size()), &code),
            sof::kKeyLengthUnknown);
}

}  // namespace

namespace {

// UTF-8 to the ANSI code page: the size query counts the terminator, a conversion reports the bytes
// without it; a destination one byte short gets -14 and the size needed.
TEST(SofUtf8ToAnsi, SizesAndCodes) {
  int length = 0;
  // A null destination asks only for the size: "abc" needs 4 bytes, terminator included.
  EXPECT_EQ(sof::utf8_to_ansi("abc", nullptr, &length), 0);
  EXPECT_EQ(length, 4);
  char out[8] = {};
  // On input the length is the destination's capacity; on success it comes back as the 3 bytes
  // written.
  length = 4;
  EXPECT_EQ(sof::utf8_to_ansi("abc", out, &length), 0);
  EXPECT_EQ(length, 3);
  EXPECT_STREQ(out, "abc");
  // Two Chinese characters are two bytes each in code page 936.
  length = 4;
  // Two characters need 4 bytes plus the terminator, 5 in all, so a capacity of 4 is one short.
  EXPECT_EQ(sof::utf8_to_ansi("\xE5\xAF\x86\xE7\xA0\x81", out, &length), -14);
  EXPECT_EQ(length, 5);
  length = 5;
  EXPECT_EQ(sof::utf8_to_ansi("\xE5\xAF\x86\xE7\xA0\x81", out, &length), 0);
  EXPECT_EQ(std::string(out, 4), "\xC3\xDC\xC2\xEB");
  // Without a length to read or report, the call returns -6.
  EXPECT_EQ(sof::utf8_to_ansi("abc", out, nullptr), -6);
}

}  // namespace
