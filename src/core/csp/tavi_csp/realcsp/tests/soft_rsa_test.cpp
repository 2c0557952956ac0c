// Software RSA against OpenSSL: the raw operations against the modular exponentiation itself, the
// PKCS #1 paddings against OpenSSL's own operations with the same key.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "realcsp/soft_rsa.h"
#include "test_bytes.h"

namespace {

using bytes = std::vector<uint8_t>;
using bn_ptr = std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using test_bytes::filler;

// Fetches the named big-number parameter of an OpenSSL key, owned and freed with BN_free; if the
// key has no such parameter the pointer stays null and nothing is freed.
bn_ptr param(EVP_PKEY* k, const char* name) {
  BIGNUM* v = nullptr;
  EVP_PKEY_get_bn_param(k, name, &v);
  return bn_ptr(v, BN_free);
}

// Writes v as an unsigned big-endian number filling exactly size bytes, with leading zeros, so a
// short value ends up right-aligned in the record's fixed field; the return value is not checked.
void put(const BIGNUM* v, uint8_t* field, size_t size) { BN_bn2binpad(v, field, int(size)); }

// A key made by OpenSSL and its two records.
struct key_pair {
  pkey_ptr key{nullptr, EVP_PKEY_free};
  SCrypt_RsaPublicKey pub = {};
  SCrypt_RsaPrivateKey priv = {};
  // Generates the key with OpenSSL's defaults, then copies n and e into both records; only the
  // private record gets d and the CRT values.
  explicit key_pair(unsigned bits) {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    pub.bits = priv.bits = bits;
    put(param(key.get(), OSSL_PKEY_PARAM_RSA_N).get(), pub.modulus, sizeof pub.modulus);
    put(param(key.get(), OSSL_PKEY_PARAM_RSA_E).get(), pub.exponent, sizeof pub.exponent);
    std::memcpy(priv.modulus, pub.modulus, sizeof pub.modulus);
    std::memcpy(priv.publicExponent, pub.exponent, sizeof pub.exponent);
    put(param(key.get(), OSSL_PKEY_PARAM_RSA_D).get(), priv.exponent, sizeof priv.exponent);
    // Each prime, prime exponent and the coefficient is written at the coefficient field's width,
    // so all CRT fields are taken to share that width.
    const size_t half = sizeof priv.coefficient;
    put(param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1).get(), priv.prime[0], half);
    put(param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2).get(), priv.prime[1], half);
    put(param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1).get(), priv.primeExponent[0], half);
    put(param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2).get(), priv.primeExponent[1], half);
    put(param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1).get(), priv.coefficient, half);
  }
};

// One 1024-bit key, made on first use and shared by every test, so the slow generation runs once
// per test binary.
key_pair& key1024() {
  static key_pair k(1024);
  return k;
}

// in^exp mod n, the oracle of the raw operations.
bytes mod_exp(const bytes& in, EVP_PKEY* k, const char* exp_name) {
  // Reads the input as an unsigned big-endian integer and pads the result to the modulus size (128
  // bytes for 1024 bits), so it compares byte for byte with the full-length output of the raw
  // functions.
  bn_ptr x(BN_bin2bn(in.data(), int(in.size()), nullptr), BN_free), r(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  BN_mod_exp(r.get(), x.get(), param(k, exp_name).get(), param(k, OSSL_PKEY_PARAM_RSA_N).get(), ctx.get());
  bytes out(size_t(EVP_PKEY_get_size(k)));
  BN_bn2binpad(r.get(), out.data(), int(out.size()));
  return out;
}

// OpenSSL's operation with the key and padding.
bytes openssl(EVP_PKEY* k, int padding, const bytes& in, int which) {
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> c(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
  bytes out(size_t(EVP_PKEY_get_size(k)));
  size_t n = out.size();
  int ok = 0;
  // which picks the operation: 0 decrypts, 1 encrypts, 2 signs. Signing with PKCS #1 padding and
  // no digest set pads the input as given, with block type 1.
  if (which == 0) ok = EVP_PKEY_decrypt_init(c.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(c.get(), padding) == 1 &&
                       EVP_PKEY_decrypt(c.get(), out.data(), &n, in.data(), in.size()) == 1;
  if (which == 1) ok = EVP_PKEY_encrypt_init(c.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(c.get(), padding) == 1 &&
                       EVP_PKEY_encrypt(c.get(), out.data(), &n, in.data(), in.size()) == 1;
  if (which == 2) ok = EVP_PKEY_sign_init(c.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(c.get(), padding) == 1 &&
                       EVP_PKEY_sign(c.get(), out.data(), &n, in.data(), in.size()) == 1;
  EXPECT_TRUE(ok);
  // On failure the test is marked failed and an empty vector comes back, so the caller's
  // comparison fails too; on success out is cut to the real output length.
  out.resize(ok ? n : 0);
  return out;
}

}  // namespace

TEST(SoftRsa, RawOperationsAreTheModularExponentiation) {
  key_pair& k = key1024();
  bytes in = filler(128, 1);
  // A 1024-bit modulus has its top bit set, so a leading byte of 0x2A keeps the 128-byte input
  // below any such modulus.
  in[0] = 0x2A;  // below the modulus
  bytes out(128);
  uint32_t n = 0;
  ASSERT_EQ(SCrypt_RsaPublicKeyRaw(&k.pub, in.data(), 128, out.data(), &n), 0);
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(out, mod_exp(in, k.key.get(), OSSL_PKEY_PARAM_RSA_E));
  ASSERT_EQ(SCrypt_RsaPrivateKeyRaw(&k.priv, in.data(), 128, out.data(), &n), 0);
  EXPECT_EQ(out, mod_exp(in, k.key.get(), OSSL_PKEY_PARAM_RSA_D));
  // Only the length with out NULL; the input length must be the modulus size.
  n = 0;
  // The length query succeeds even with 12 bytes in, so it is answered before the input length is
  // checked.
  EXPECT_EQ(SCrypt_RsaPrivateKeyRaw(&k.priv, in.data(), 12, nullptr, &n), 0);
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(SCrypt_RsaPublicKeyRaw(&k.pub, in.data(), 127, out.data(), &n), SCRYPT_E_LENGTH);
  EXPECT_EQ(SCrypt_RsaPrivateKeyRaw(&k.priv, in.data(), 129, out.data(), &n), SCRYPT_E_LENGTH);
  // A value not below the modulus is refused.
  bytes big(128, 0xFF);
  // 128 bytes of 0xFF exceed every 1024-bit modulus; each direction reports this with its own
  // error code.
  EXPECT_EQ(SCrypt_RsaPublicKeyRaw(&k.pub, big.data(), 128, out.data(), &n), SCRYPT_E_PUBLIC_OP);
  EXPECT_EQ(SCrypt_RsaPrivateKeyRaw(&k.priv, big.data(), 128, out.data(), &n), SCRYPT_E_PRIVATE_OP);
}

TEST(SoftRsa, PublicKeyEncryptionOpensWithOpenSsl) {
  key_pair& k = key1024();
  bytes data = filler(117, 3), out(128);
  uint32_t n = 0;
  // 117 = 128 - 11, the largest PKCS #1 v1.5 payload: three marker bytes plus at least eight
  // padding bytes. The 2 selects block type 2.
  ASSERT_EQ(SCrypt_RsaPublicKeyEnc(&k.pub, 2, data.data(), 117, out.data(), &n), 0);
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(openssl(k.key.get(), RSA_PKCS1_PADDING, out, 0), data);
  EXPECT_EQ(SCrypt_RsaPublicKeyEnc(&k.pub, 2, data.data(), 118, out.data(), &n), SCRYPT_E_PUBLIC_OP);
  n = 0;
  // The same 118 bytes refused above pass when only the length is asked for, so the size check
  // runs only when out is given.
  EXPECT_EQ(SCrypt_RsaPublicKeyEnc(&k.pub, 2, data.data(), 118, nullptr, &n), 0);
  EXPECT_EQ(n, 128u);
  // The private record opens it as well.
  bytes opened(128);
  // n comes back as the recovered payload length, 117, and opened is cut to it before the
  // comparison.
  ASSERT_EQ(SCrypt_RsaPrivateKeyDec(&k.priv, out.data(), 128, opened.data(), &n), 0);
  opened.resize(n);
  EXPECT_EQ(opened, data);
}

TEST(SoftRsa, SignatureBlocksMatchOpenSsl) {
  key_pair& k = key1024();
  // 35 bytes is the size of a SHA-1 DigestInfo; the content is filler, because the padding does
  // not parse it.
  bytes digest_info = filler(35, 7);
  bytes signature = openssl(k.key.get(), RSA_PKCS1_PADDING, digest_info, 2);
  bytes out(128);
  uint32_t n = 0;
  // Removing block type 1 gives the signed bytes; with out NULL the length of them.
  ASSERT_EQ(SCrypt_RsaPublicKeyDec(&k.pub, signature.data(), 128, out.data(), &n), 0);
  EXPECT_EQ(bytes(out.begin(), out.begin() + n), digest_info);
  n = 0;
  ASSERT_EQ(SCrypt_RsaPublicKeyDec(&k.pub, signature.data(), 128, nullptr, &n), 0);
  EXPECT_EQ(n, 35u);
  // A signature one byte short of the modulus is refused with a length error before any
  // arithmetic.
  EXPECT_EQ(SCrypt_RsaPublicKeyDec(&k.pub, signature.data(), 127, out.data(), &n), SCRYPT_E_LENGTH);
  // A block that is not of type 1.
  bytes wrong = openssl(k.key.get(), RSA_PKCS1_PADDING, digest_info, 1);
  // OpenSSL's encryption uses block type 2, so the public-side decryption, which expects type 1,
  // refuses it.
  EXPECT_EQ(SCrypt_RsaPublicKeyDec(&k.pub, wrong.data(), 128, out.data(), &n), SCRYPT_E_PUBLIC_OP);
  // Adding block type 1 with the private record is OpenSSL's signature.
  ASSERT_EQ(SCrypt_RsaPrivateKeyEnc(&k.priv, digest_info.data(), 35, out.data(), &n), 0);
  // Type 1 padding is all 0xFF and deterministic, so the whole signature must match OpenSSL's byte
  // for byte, unlike a random type 2 block.
  EXPECT_EQ(out, signature);
  // Private decryption expects block type 2, so a type 1 signature block is refused.
  EXPECT_EQ(SCrypt_RsaPrivateKeyDec(&k.priv, signature.data(), 128, out.data(), &n), SCRYPT_E_PRIVATE_OP);
}

TEST(SoftRsa, ExponentFieldWithLeadingZerosAndKeysWithoutFactors) {
  key_pair& k = key1024();
  // The record without its CRT factors still makes the key from n, e and d.
  SCrypt_RsaPrivateKey bare = k.priv;
  // Zeroing the primes, prime exponents and coefficient leaves only n, e and d in the record.
  std::memset(bare.prime, 0, sizeof bare.prime);
  std::memset(bare.primeExponent, 0, sizeof bare.primeExponent);
  std::memset(bare.coefficient, 0, sizeof bare.coefficient);
  bytes in = filler(128, 4), a(128), b(128);
  in[0] = 0x11;
  uint32_t n = 0;
  ASSERT_EQ(SCrypt_RsaPrivateKeyRaw(&k.priv, in.data(), 128, a.data(), &n), 0);
  ASSERT_EQ(SCrypt_RsaPrivateKeyRaw(&bare, in.data(), 128, b.data(), &n), 0);
  EXPECT_EQ(a, b);
  // A record of no size makes no key.
  SCrypt_RsaPublicKey none = {};
  // A zeroed record has bits 0, and it fails as a bad key rather than as a length error.
  EXPECT_EQ(SCrypt_RsaPublicKeyRaw(&none, in.data(), 128, a.data(), &n), SCRYPT_E_PUBLIC_KEY);
}

TEST(SoftRsa, GenerateKeyPair) {
  SCrypt_RsaPublicKey pub;
  SCrypt_RsaPrivateKey priv;
  // 507 and 4097 bits are both refused as sizes. Exponent 17 is refused, while 3 and 65537 are
  // both accepted below.
  EXPECT_EQ(SCrypt_RsaGenKeyPair(507, 65537, &pub, &priv), SCRYPT_E_BITS);
  EXPECT_EQ(SCrypt_RsaGenKeyPair(4097, 65537, &pub, &priv), SCRYPT_E_BITS);
  EXPECT_EQ(SCrypt_RsaGenKeyPair(1024, 17, &pub, &priv), SCRYPT_E_EXPONENT);
  for (uint32_t e : {3u, 65537u}) {
    ASSERT_EQ(SCrypt_RsaGenKeyPair(1024, e, &pub, &priv), 0);
    EXPECT_EQ(pub.bits, 1024u);
    EXPECT_EQ(priv.bits, 1024u);
    EXPECT_EQ(std::memcmp(pub.modulus, priv.modulus, sizeof pub.modulus), 0);
    // The exponent is right-aligned in its field: 3 is the single byte 03, and 65537 = 0x010001 is
    // the bytes 01 00 01.
    bytes expected_e = e == 3 ? bytes{3} : bytes{1, 0, 1};
    EXPECT_EQ(bytes(pub.exponent + sizeof pub.exponent - expected_e.size(), pub.exponent + sizeof pub.exponent),
              expected_e);
    bytes in = filler(128, 5), sealed(128), opened(128);
    // A leading byte of 0x01 keeps the input below the new 1024-bit modulus, so the raw round trip
    // must give it back unchanged.
    in[0] = 0x01;
    uint32_t n = 0;
    ASSERT_EQ(SCrypt_RsaPublicKeyRaw(&pub, in.data(), 128, sealed.data(), &n), 0);
    ASSERT_EQ(SCrypt_RsaPrivateKeyRaw(&priv, sealed.data(), 128, opened.data(), &n), 0);
    EXPECT_EQ(opened, in);
  }
}
