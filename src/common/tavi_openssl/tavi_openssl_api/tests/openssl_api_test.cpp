/*
 * Exercises the C wrapper end to end: symmetric contexts, the raw RSA public operation, SM3
 * hashing and SM2 Z calculation and signing, each checked against a published value or against
 * OpenSSL's own result. Every symmetric case goes through run_cipher, which acquires a fresh
 * context, runs one whole operation and releases it, so no context is reused between cases.
 * Failure cases check both the returned code and the line the wrapper writes to its log file.
 * read_log returns the whole file, so those checks search it for the line anywhere.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "evp_oracle.h"
#include "oa_test_util.h"
#include "sm2_check.h"
#include "tavi_openssl_api.h"

namespace {

using oa_test::bytes;
using oa_test::from_hex;
using oa_test::read_log;

// One whole operation through a fresh context.
int run_cipher(int encrypt, const bytes& key, const bytes& iv, const bytes& in, bytes& out, int mode = 1072,
               int alg = 107) {
  // The defaults 107 and 1072 are the AES-128-CBC pair of the table test below. key_len is always
  // passed as 16; the wrapper ignores it, so the DES and 3DES rows still work with 8- and 24-byte
  // keys. An empty iv becomes null, so ECB and RC4 can run without one.
  void* ctx = nullptr;
  int rv = TAVI_Openssl_SymmAcquireContext(&ctx, alg, encrypt, key.data(), 16, iv.empty() ? nullptr : iv.data(), mode);
  if (rv != 0) return rv;
  // One block of headroom for the padding that Final adds.
  out.assign(in.size() + 16, 0);
  int n = 0;
  rv = encrypt ? TAVI_Openssl_Encrypt(ctx, in.data(), static_cast<int>(in.size()), out.data(), &n)
               : TAVI_Openssl_Decrypt(ctx, in.data(), static_cast<int>(in.size()), out.data(), &n);
  // The context is released whatever the outcome; on failure out is emptied, so a caller cannot
  // compare stale bytes.
  TAVI_Openssl_SymmReleaseCtx(ctx);
  out.resize(rv == 0 ? static_cast<size_t>(n) : 0);
  return rv;
}

const bytes kKey = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const bytes kIv = from_hex("000102030405060708090a0b0c0d0e0f");

TEST(SymmetricContext, Aes128CbcMatchesTheStandardVectorAndRoundTrips) {
  // The first block of the AES-128-CBC example of NIST SP 800-38A; padding adds one block.
  const bytes plain = from_hex("6bc1bee22e409f96e93d7e117393172a");
  bytes cipher, back;
  ASSERT_EQ(0, run_cipher(1, kKey, kIv, plain, cipher));
  // A whole 16-byte block still gets a full padding block: 16 + 16 = 32.
  ASSERT_EQ(32u, cipher.size());
  // Only the first block is compared with the published ciphertext; the second block is the
  // encrypted padding.
  EXPECT_EQ(from_hex("7649abac8119b246cee98e9b12e9197d"), bytes(cipher.begin(), cipher.begin() + 16));
  ASSERT_EQ(0, run_cipher(0, kKey, kIv, cipher, back));
  EXPECT_EQ(plain, back);

  // A 32-byte key enciphers to 48 bytes, as the signing function's private key is stored.
  bytes key32(32, 0x5a), c48, p32;
  // 32 bytes are two whole blocks, so padding adds a third: 48 bytes.
  ASSERT_EQ(0, run_cipher(1, kKey, kIv, key32, c48));
  EXPECT_EQ(48u, c48.size());
  ASSERT_EQ(0, run_cipher(0, kKey, kIv, c48, p32));
  EXPECT_EQ(key32, p32);
}

TEST(SymmetricContext, EcbNeedsNoIv) {
  bytes cipher, back;
  const bytes plain(20, 0x11);
  // Mode 1071 is the ECB row. 20 bytes pad to the next multiple of 16 that leaves at least one pad
  // byte: 32.
  ASSERT_EQ(0, run_cipher(1, kKey, {}, plain, cipher, 1071));
  EXPECT_EQ(32u, cipher.size());
  ASSERT_EQ(0, run_cipher(0, kKey, {}, cipher, back, 1071));
  EXPECT_EQ(plain, back);
}

TEST(SymmetricContext, AcquireRefusesBadArguments) {
  struct row {
    int alg, encrypt, mode;
    bool key, iv;
    int rv;
  } rows[] = {
      {107, 0, 1072, false, true, -501},  // no key
      {107, 2, 1072, true, true, -501},   // encrypt flag other than 0/1
      {107, 0, 1072, true, false, -501},  // CBC without an IV
      {100, 0, 2, true, false, -501},     // mode code 2 without an IV
      {999, 0, 1072, true, true, -510},   // unknown algorithm
      {107, 0, 1, true, true, -510},      // a mode not in AES's row
      {108, 0, 1, true, true, -510},      // a mode not in SM4's row
      {108, 0, 1082, true, false, -501},  // SM4-CBC without an IV
  };
  for (const auto& r : rows) {
    // ctx starts out non-null, so the check below proves that each failure clears it.
    void* ctx = reinterpret_cast<void*>(1);
    EXPECT_EQ(r.rv, TAVI_Openssl_SymmAcquireContext(&ctx, r.alg, r.encrypt, r.key ? kKey.data() : nullptr, 16,
                                                    r.iv ? kIv.data() : nullptr, r.mode))
        << r.alg << "/" << r.mode;
    EXPECT_EQ(nullptr, ctx);
  }
  // Releasing null is accepted and returns 0.
  EXPECT_EQ(0, TAVI_Openssl_SymmReleaseCtx(nullptr));
}

TEST(SymmetricContext, DecryptFailuresAndTheirLogLines) {
  bytes cipher, out;
  ASSERT_EQ(0, run_cipher(1, kKey, kIv, bytes(32, 0x42), cipher));
  // A length that is not whole blocks, and a ciphertext cut by a block: padding cannot be removed.
  EXPECT_EQ(-57, run_cipher(0, kKey, kIv, bytes(cipher.begin(), cipher.begin() + 47), out));
  bytes wrong_key = kKey;
  wrong_key[0] ^= 1;
  // Flipping one key bit garbles the last block, so its padding check fails and the same -57 comes
  // back.
  EXPECT_EQ(-57, run_cipher(0, wrong_key, kIv, cipher, out));

  void* ctx = nullptr;
  ASSERT_EQ(0, TAVI_Openssl_SymmAcquireContext(&ctx, 107, 0, kKey.data(), 16, kIv.data(), 1072));
  int n = 0;
  // A null output and a null context are both argument errors (-501), caught before any
  // decryption.
  EXPECT_EQ(-501, TAVI_Openssl_Decrypt(ctx, cipher.data(), 48, nullptr, &n));
  EXPECT_EQ(-501, TAVI_Openssl_Decrypt(nullptr, cipher.data(), 48, out.data(), &n));
  // A decryption context does not encrypt.
  out.assign(64, 0);
  EXPECT_EQ(-56, TAVI_Openssl_Encrypt(ctx, cipher.data(), 48, out.data(), &n));
  TAVI_Openssl_SymmReleaseCtx(ctx);

  const std::string log = read_log();
  EXPECT_NE(std::string::npos, log.find("; Line "));
  EXPECT_NE(std::string::npos, log.find("File symm.cpp; Line "));
  // Log lines carry the code in decimal and as 32-bit hex: -57 is written 0xFFFFFFC7.
  EXPECT_NE(std::string::npos, log.find(" # ******>TAVI_Openssl_Decrypt, rv = -57:0xFFFFFFC7\n"));
  EXPECT_NE(std::string::npos, log.find(" # ******>TAVI_Openssl_Decrypt, rv = -501:0xFFFFFE0B\n"));
}

TEST(SymmetricContext, EveryCipherOfTheTableMatchesOpenSsl) {
  struct row {
    int alg, mode;
    const char* name;
    size_t key_len;
  } rows[] = {
      {100, 1, "DES-ECB", 8},       {100, 2, "DES-CBC", 8},       {100, 3, "DES-CFB", 8},
      {100, 4, "DES-OFB", 8},       {101, 1, "DES-EDE3-ECB", 24}, {101, 2, "DES-EDE3-CBC", 24},
      {101, 3, "DES-EDE3-CFB", 24}, {101, 4, "DES-EDE3-OFB", 24}, {104, 1, "RC2-ECB", 16},
      {104, 2, "RC2-CBC", 16},      {104, 3, "RC2-CFB", 16},      {104, 4, "RC2-OFB", 16},
      {105, 1, "RC4", 16},          {105, 77, "RC4", 16},         {107, 1071, "AES-128-ECB", 16},
      {107, 1072, "AES-128-CBC", 16}, {108, 1081, "SM4-ECB", 16}, {108, 1082, "SM4-CBC", 16},
  };
  const bytes key = oa_test::pattern(24, 7), iv = oa_test::pattern(16, 8);
  for (const auto& r : rows) {
    for (size_t len : {0u, 1u, 15u, 16u, 37u}) {
      const bytes plain = oa_test::pattern(len, static_cast<unsigned>(len));
      // Each row takes the first key_len bytes of one 24-byte key.
      const bytes k(key.begin(), key.begin() + static_cast<long>(r.key_len));
      bytes cipher, back;
      ASSERT_EQ(0, run_cipher(1, k, iv, plain, cipher, r.mode, r.alg)) << r.name;
      // evp_oracle gives OpenSSL's result for the same cipher name, key and IV. The rows with
      // algorithm 105 and modes 1 and 77 show that any mode code selects RC4.
      EXPECT_EQ(evp_oracle::crypt(r.name, true, k, iv, plain), cipher) << r.name << " " << len;
      ASSERT_EQ(0, run_cipher(0, k, iv, cipher, back, r.mode, r.alg)) << r.name;
      EXPECT_EQ(plain, back) << r.name << " " << len;
    }
  }
  // The key length argument is not looked at: each cipher takes its own length from the key.
  void* ctx = nullptr;
  // 3DES with key_len 3 still succeeds, because the cipher reads its 24 bytes straight from key.
  ASSERT_EQ(0, TAVI_Openssl_SymmAcquireContext(&ctx, 101, 1, key.data(), 3, iv.data(), 2));
  TAVI_Openssl_SymmReleaseCtx(ctx);
  // Chaining modes need an IV.
  EXPECT_EQ(-501, TAVI_Openssl_SymmAcquireContext(&ctx, 104, 1, key.data(), 16, nullptr, 4));
}

TEST(RsaPublicKey, RawOperationMatchesTheModulusAndRefusesWrongLengths) {
  for (int bits : {1024, 2048}) {
    EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
    ASSERT_NE(nullptr, pkey);
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    // Modulus and exponent go into the record big-endian, left-padded with zeros to each field's
    // full size.
    tvoa_rsa_public_key rec{};
    rec.bits = static_cast<uint32_t>(bits);
    BN_bn2binpad(n, rec.modulus, sizeof rec.modulus);
    BN_bn2binpad(e, rec.exponent, sizeof rec.exponent);
    // A PKCS#1 type 1 block signed raw with the private key comes back unchanged.
    const size_t len = static_cast<size_t>(bits / 8);
    // Builds a PKCS#1 type 1 block: 00 01, 0xFF filler, a 00 separator and 20 trailing bytes. For
    // 1024 bits, len is 128 and the separator sits at index 107.
    bytes block(len, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[len - 21] = 0x00;
    for (size_t i = len - 20; i < len; ++i) block[i] = static_cast<unsigned char>(i);
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(pkey, nullptr);
    ASSERT_EQ(1, EVP_PKEY_sign_init(sctx));
    // With no padding, the sign step is a bare private-key operation, so the wrapper's public
    // operation must return the block byte for byte.
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(sctx, RSA_NO_PADDING));
    bytes sig(len);
    size_t sig_len = len;
    ASSERT_EQ(1, EVP_PKEY_sign(sctx, sig.data(), &sig_len, block.data(), len));
    EVP_PKEY_CTX_free(sctx);
    bytes out(256);
    int out_len = 256;
    ASSERT_EQ(0, TAVI_Openssl_RSAPublicDecrypt(&rec, sig.data(), static_cast<int>(len), out.data(), &out_len));
    ASSERT_EQ(static_cast<int>(len), out_len);
    EXPECT_EQ(block, bytes(out.begin(), out.begin() + out_len));

    out_len = 256;
    // Input one byte shorter than the modulus is refused.
    EXPECT_EQ(-501, TAVI_Openssl_RSAPublicDecrypt(&rec, sig.data(), static_cast<int>(len) - 1, out.data(), &out_len));
    out_len = static_cast<int>(len) - 1;  // no room for the result
    EXPECT_EQ(-501, TAVI_Openssl_RSAPublicDecrypt(&rec, sig.data(), static_cast<int>(len), out.data(), &out_len));
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(pkey);
  }
  // A 4096-bit record is refused both by the raw operation and by key setting, and the failure
  // reaches the log.
  tvoa_rsa_public_key too_long{};
  too_long.bits = 4096;
  bytes in(512), out(512);
  int out_len = 512;
  EXPECT_EQ(-501, TAVI_Openssl_RSAPublicDecrypt(&too_long, in.data(), 512, out.data(), &out_len));
  EXPECT_EQ(-501, TAVI_Openssl_SetRSAPublicKey(&too_long, nullptr));
  EXPECT_NE(std::string::npos, read_log().find("******>TAVI_Openssl_RSAPublicDecrypt, rv = -501:0xFFFFFE0B\n"));
}

TEST(Sm3Hash, StandardVectorAndCodes) {
  unsigned char out[32];
  int n = 0;
  // Code 4 selects SM3; "abc" is the standard's first example.
  ASSERT_EQ(0, TAVI_Openssl_Hash(4, reinterpret_cast<const unsigned char*>("abc"), 3, out, &n));
  ASSERT_EQ(32, n);
  EXPECT_EQ(from_hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"), bytes(out, out + 32));
  // Null input with length 0 hashes the empty message. Null input with a non-zero length is an
  // argument error, and code 3 is an unknown algorithm.
  EXPECT_EQ(0, TAVI_Openssl_Hash(4, nullptr, 0, out, &n));
  EXPECT_EQ(32, n);
  EXPECT_EQ(-510, TAVI_Openssl_Hash(3, out, 1, out, &n));
  EXPECT_EQ(-501, TAVI_Openssl_Hash(4, nullptr, 5, out, &n));
}

// An SM2 key pair made by OpenSSL: the raw private key and the 64-byte public key.
struct sm2_pair {
  EVP_PKEY* pkey = nullptr;
  bytes priv, pub;
  sm2_pair() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    priv.assign(32, 0);
    // The private scalar is padded big-endian to 32 bytes, and BN_clear_free wipes the temporary
    // copy.
    BN_bn2binpad(d, priv.data(), 32);
    BN_clear_free(d);
    unsigned char oct[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct, &n);
    // The encoded point is 65 bytes, 0x04 followed by X and Y; dropping the first byte leaves the
    // 64-byte form the wrapper takes.
    pub.assign(oct + 1, oct + 65);
  }
  ~sm2_pair() { EVP_PKEY_free(pkey); }
};

// DER encoding of r and s, the form OpenSSL's verify expects.
bytes der_of(const TAVI_SM2_SIGNATURE& s) { return sm2_check::der_of(s.r, s.s); }

// Verifies over the message with OpenSSL's own Z (identifier set explicitly).
bool verify_with_z(EVP_PKEY* pkey, const bytes& msg, const TAVI_SM2_SIGNATURE& s) {
  return sm2_check::verify_with_z(pkey, msg, s.r, s.s);
}

TEST(Sm2, SignatureOverZAndMessageVerifiesWithOpenSsl) {
  sm2_pair k;
  ASSERT_NE(nullptr, k.pkey);
  const bytes msg{'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  unsigned char z[32];
  int zn = 0;
  // Z is computed from the public key and the 16-byte identifier.
  ASSERT_EQ(0, TAVI_Openssl_CalculateZA(k.pub.data(), 64, reinterpret_cast<const unsigned char*>("1234567812345678"),
                                        16, z, &zn));
  ASSERT_EQ(32, zn);
  // The 65-byte form gives the same Z.
  bytes pub65{0x04};
  pub65.insert(pub65.end(), k.pub.begin(), k.pub.end());
  unsigned char z2[32];
  ASSERT_EQ(0, TAVI_Openssl_CalculateZA(pub65.data(), 65, reinterpret_cast<const unsigned char*>("1234567812345678"),
                                        16, z2, &zn));
  EXPECT_EQ(0, std::memcmp(z, z2, 32));

  // e = SM3(Z || message), the digest that SM2 signs.
  bytes m(z, z + 32);
  m.insert(m.end(), msg.begin(), msg.end());
  unsigned char e[32];
  int en = 0;
  ASSERT_EQ(0, TAVI_Openssl_Hash(4, m.data(), static_cast<int>(m.size()), e, &en));
  TAVI_SM2_SIGNATURE sig;
  ASSERT_EQ(0, TAVI_Openssl_SM2_SignData(k.priv.data(), e, en, &sig));
  // r and s fill only the first 32 bytes of their 64-byte fields; the rest stays zero.
  EXPECT_EQ(bytes(32, 0), bytes(sig.r + 32, sig.r + 64));
  EXPECT_EQ(bytes(32, 0), bytes(sig.s + 32, sig.s + 64));
  EXPECT_TRUE(verify_with_z(k.pkey, msg, sig));
  bytes other = msg;
  other[0] ^= 1;
  // A message with one bit changed must fail verification.
  EXPECT_FALSE(verify_with_z(k.pkey, other, sig));
}

TEST(Sm2, SignatureOfAPlainDigestVerifiesAsADigest) {
  sm2_pair k;
  const bytes msg{1, 2, 3};
  unsigned char e[32];
  int en = 0;
  ASSERT_EQ(0, TAVI_Openssl_Hash(4, msg.data(), 3, e, &en));
  TAVI_SM2_SIGNATURE sig;
  ASSERT_EQ(0, TAVI_Openssl_SM2_SignData(k.priv.data(), e, en, &sig));
  // No Z went into e, so the signature verifies only when e is handed to OpenSSL as a ready
  // digest, not through verify_with_z.
  bytes der = der_of(sig);
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(k.pkey, nullptr);
  ASSERT_EQ(1, EVP_PKEY_verify_init(v));
  EXPECT_EQ(1, EVP_PKEY_verify(v, der.data(), der.size(), e, 32));
  EVP_PKEY_CTX_free(v);
  EXPECT_FALSE(verify_with_z(k.pkey, msg, sig));
}

TEST(Sm2, RefusesKeysOffTheCurveOrOutOfRange) {
  unsigned char z[32], e[32] = {1};
  int zn = 0;
  const unsigned char* id = reinterpret_cast<const unsigned char*>("1234567812345678");
  bytes bad_pub(64, 0x01);
  // 64 bytes of 0x01 is not a curve point (-503); a 63-byte key and a null identifier are argument
  // errors.
  EXPECT_EQ(-503, TAVI_Openssl_CalculateZA(bad_pub.data(), 64, id, 16, z, &zn));
  EXPECT_EQ(-501, TAVI_Openssl_CalculateZA(bad_pub.data(), 63, id, 16, z, &zn));
  EXPECT_EQ(-501, TAVI_Openssl_CalculateZA(bad_pub.data(), 64, nullptr, 16, z, &zn));

  TAVI_SM2_SIGNATURE sig;
  bytes zero(32, 0), all_ff(32, 0xff);
  // Private keys of zero and all-ones fall outside the valid range; a zero-length digest is an
  // argument error.
  EXPECT_EQ(-503, TAVI_Openssl_SM2_SignData(zero.data(), e, 32, &sig));
  EXPECT_EQ(-503, TAVI_Openssl_SM2_SignData(all_ff.data(), e, 32, &sig));
  EXPECT_EQ(-501, TAVI_Openssl_SM2_SignData(zero.data(), e, 0, &sig));
  EXPECT_NE(std::string::npos, read_log().find("******>TAVI_Openssl_SM2_SignData, rv = -503:0xFFFFFE09\n"));
}

}  // namespace
