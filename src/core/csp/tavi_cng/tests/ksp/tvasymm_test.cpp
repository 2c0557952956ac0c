// The public-key helpers: the key's algorithm code from its bytes, and the wrapper's RSA record.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "provider/tvasymm.h"
#include "velora/tavi/tvcert_pubkey.h"
#include "vkey_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// A DER RSAPublicKey with a modulus of `modulus_bytes` content bytes (first byte `first`).
bytes rsa_der(size_t modulus_bytes, uint8_t first) {
  // Every modulus byte is 0x5A except the first, which sets the leading bit or a leading zero.
  bytes modulus(modulus_bytes, 0x5A);
  modulus[0] = first;
  // The INTEGER uses the long form with a two-byte length, for example 256 bytes gives 02 82 01
  // 00; this holds only up to 65,535 bytes.
  bytes integer = {0x02, 0x82, uint8_t(modulus_bytes >> 8), uint8_t(modulus_bytes)};
  integer.insert(integer.end(), modulus.begin(), modulus.end());
  // The exponent 65537 as a three-byte INTEGER.
  const bytes exponent = {0x02, 0x03, 0x01, 0x00, 0x01};
  const size_t content = integer.size() + exponent.size();
  // The SEQUENCE wraps 4 + n + 5 bytes; for n = 256 that is 265 = 0x0109, giving 30 82 01 09.
  bytes der = {0x30, 0x82, uint8_t(content >> 8), uint8_t(content)};
  der.insert(der.end(), integer.begin(), integer.end());
  der.insert(der.end(), exponent.begin(), exponent.end());
  return der;
}

// Reads a fixture certificate and extracts its public key into a 1,024-byte buffer, then shrinks
// the buffer to the length returned in n.
bytes cert_key(const std::string& cert) {
  const bytes der = vkey_fixture::read(cert);
  bytes key(1024);
  uint32_t n = uint32_t(key.size());
  EXPECT_EQ(0, tvcert_get_pubkey(der.data(), uint32_t(der.size()), key.data(), &n)) << cert;
  key.resize(n);
  return key;
}

// A 65-byte key gives code 40 without being parsed. A 128-byte modulus gives code 0, a 256-byte
// one gives 10, and 192 bytes gives -22. Malformed DER gives -41.
TEST(Tvasymm, AlgorithmCodeOfAKey) {
  struct {
    const char* what;
    bytes key;
    int result;
    uint32_t code;
  } cases[] = {
      {"65 bytes, never looked at", bytes(65, 0xFF), 0, 40},
      {"1,024 bits", rsa_der(128, 0xC1), 0, 0},
      {"2,048 bits", rsa_der(256, 0xC1), 0, 10},
      {"leading zero: 129 bytes count as 128", rsa_der(129, 0x00), 0, 0},
      {"1,536 bits", rsa_der(192, 0xC1), -22, 0},
      {"not a SEQUENCE", bytes{0x31, 0x03, 0x02, 0x01, 0x00}, -41, 0},
      {"no INTEGER", bytes{0x30, 0x03, 0x04, 0x01, 0x00}, -41, 0},
      {"length past the end", bytes{0x30, 0x10, 0x02, 0x0E, 0x00}, -41, 0},
      {"empty", bytes(), -41, 0},
  };
  for (const auto& c : cases) {
    // The code is preset to 99 and compared only when the call returns 0.
    uint32_t code = 99;
    EXPECT_EQ(c.result, tavi_cng::tvasymm_get_pubkey_alg_type(c.key.data(), uint32_t(c.key.size()), &code)) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(c.code, code) << c.what;
    }
  }
  // The fixture certificates' keys.
  for (const auto& c : {std::make_pair("rsa1024_sig.der", 0u), std::make_pair("rsa2048_sig.der", 10u),
                        std::make_pair("sm2_sig.der", 40u)}) {
    // Real certificate keys must map to the same codes as the built keys.
    const bytes key = cert_key(c.first);
    uint32_t code = 99;
    EXPECT_EQ(0, tavi_cng::tvasymm_get_pubkey_alg_type(key.data(), uint32_t(key.size()), &code)) << c.first;
    EXPECT_EQ(c.second, code) << c.first;
  }
}

TEST(Tvasymm, RsaKeyIntoTheWrappersRecord) {
  const bytes key = cert_key("rsa2048_sig.der");
  tvoa_rsa_public_key r;
  // The record is filled with 0xEE, so any field the conversion leaves unwritten shows up.
  std::memset(&r, 0xEE, sizeof r);
  ASSERT_EQ(0, tavi_cng::tvasymm_pubkey_convert_der2tvoa(key.data(), uint32_t(key.size()), &r));
  EXPECT_EQ(0u, r.reserved);
  EXPECT_EQ(2048u, r.bits);
  EXPECT_NE(0, r.modulus[0] & 0x80);  // the modulus fills the whole field
  const uint8_t e65537[] = {0x01, 0x00, 0x01};
  // The exponent sits at the right end of its field, with zeros before it.
  EXPECT_EQ(0, std::memcmp(r.exponent + sizeof r.exponent - 3, e65537, 3));
  EXPECT_EQ(bytes(sizeof r.exponent - 3, 0), bytes(r.exponent, r.exponent + sizeof r.exponent - 3));

  const bytes small = cert_key("rsa1024_sig.der");
  ASSERT_EQ(0, tavi_cng::tvasymm_pubkey_convert_der2tvoa(small.data(), uint32_t(small.size()), &r));
  EXPECT_EQ(1024u, r.bits);
  // A 1,024-bit modulus is right-aligned: 128 zero bytes come before it in the field that a
  // 2,048-bit modulus fills.
  EXPECT_EQ(bytes(128, 0), bytes(r.modulus, r.modulus + 128));  // right-aligned

  // A 65-byte key, a modulus of 300 bytes and an empty input all give -1.
  for (const bytes& bad : {bytes(65, 0x04), rsa_der(300, 0xC1), bytes()})
    EXPECT_EQ(-1, tavi_cng::tvasymm_pubkey_convert_der2tvoa(bad.data(), uint32_t(bad.size()), &r));
}

}  // namespace
