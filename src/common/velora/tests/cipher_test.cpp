/*
 * Checks the xcrypt 3DES-ECB and AES-128-CBC routines for their length rules and return codes, for
 * agreement with OpenSSL and with published vectors, and for the log lines they write on a wrong
 * length. Each call takes the input, its length, an output buffer and an out-parameter for the
 * bytes written. The 3DES decrypt uses its built-in key when the caller passes none.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velora/x3des.h"
#include "velora/xlog.h"
#include "winport/testing.h"

namespace {
// Decodes two hex digits at a time. The loop stops when fewer than two characters remain, so a
// trailing odd digit is dropped.
std::vector<uint8_t> from_hex(const char* h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return out;
}
}  // namespace

// A zero length succeeds and writes zero bytes. 12 is not a multiple of the 8-byte block, so the
// call returns -30 and leaves n at its sentinel 77.
TEST(Cipher3des, LengthRules) {
  uint8_t in[16] = {0}, out[16];
  uint32_t n = 77;
  EXPECT_EQ(0, xcrypt_3des3_ecb_decrypt(in, 0, out, &n));
  EXPECT_EQ(0u, n);
  n = 77;
  EXPECT_EQ(-30, xcrypt_3des3_ecb_decrypt(in, 12, out, &n));
  EXPECT_EQ(77u, n);
}

TEST(Cipher3des, EcbUnderTheBuiltInKeyMatchesOpenSsl) {
  uint8_t in[16];
  // Both 8-byte blocks hold 0x03, 0x13, ... 0x73, so under ECB their decryptions must match byte
  // for byte.
  for (int i = 0; i < 8; ++i) in[i] = in[i + 8] = static_cast<uint8_t>(0x10 * i + 3);
  uint8_t out[16];
  uint32_t n = 0;
  ASSERT_EQ(0, xcrypt_3des3_ecb_decrypt(in, 16, out, &n));
  EXPECT_EQ(16u, n);
  EXPECT_EQ(0, std::memcmp(out, out + 8, 8));  // ECB: equal blocks stay equal
  // Known answer from an independent implementation with the same key.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, kXcrypt3desDefaultKey, nullptr);
  // Padding is off so OpenSSL treats the 16 bytes as two raw blocks, as the xcrypt call does. With
  // padding on, DecryptUpdate would hold back the last block and got would be 8.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  uint8_t expect[16];
  int got = 0;
  EVP_DecryptUpdate(ctx, expect, &got, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  ASSERT_EQ(16, got);
  EXPECT_EQ(0, std::memcmp(expect, out, 16));
  // Pins the built-in key and IV bytes, so a change to either fails here and not only in the
  // comparison above.
  EXPECT_EQ(0, std::memcmp("q7wr2x9kt4pz8ymc3vb6hn5d", kXcrypt3desDefaultKey, 24));
  EXPECT_EQ(0, std::memcmp("45207713", kXcrypt3desDefaultIv, 8));
}

TEST(Cipher3des, KeyFromTheCaller) {
  // NIST SP 800-67 style: with K1=K2=K3 triple DES is single DES (FIPS 81 vector).
  auto key = from_hex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
  auto cipher = from_hex("3FA40E8A984D4815");
  uint8_t iv[8] = {0}, out[8];
  uint32_t n = 0;
  // The IV is passed, but ECB does no chaining, so the result depends only on the key.
  ASSERT_EQ(0, xcrypt_3des3_ecb_decrypt(cipher.data(), 8, out, &n, key.data(), iv));
  EXPECT_EQ(0, std::memcmp("Now is t", out, 8));
}

TEST(CipherAes, KnownAnswerAndRoundTrip) {
  // NIST SP 800-38A F.2.1 CBC-AES128.
  auto key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
  auto plain = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  auto cipher = from_hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  uint8_t out[32], back[32];
  uint32_t n = 0;
  // The 32-byte vector is two AES blocks, and n reports the bytes written.
  ASSERT_EQ(0, xcrypt_aes128_cbc_encrypt(plain.data(), 32, out, &n, key.data(), iv.data()));
  EXPECT_EQ(32u, n);
  EXPECT_EQ(0, std::memcmp(cipher.data(), out, 32));
  ASSERT_EQ(0, xcrypt_aes128_cbc_decrypt(out, 32, back, &n, key.data(), iv.data()));
  EXPECT_EQ(32u, n);
  EXPECT_EQ(0, std::memcmp(plain.data(), back, 32));
  // CBC: the same block twice encrypts to two different blocks.
  uint8_t twice[32];
  std::memcpy(twice, plain.data(), 16);
  std::memcpy(twice + 16, plain.data(), 16);
  // Each call starts again from the given IV. The second block differs because it is chained to
  // the first ciphertext.
  ASSERT_EQ(0, xcrypt_aes128_cbc_encrypt(twice, 32, out, &n, key.data(), iv.data()));
  EXPECT_NE(0, std::memcmp(out, out + 16, 16));
  // Encrypting only the first 16 bytes gives one block, which decrypts back to the first copy.
  ASSERT_EQ(0, xcrypt_aes128_cbc_encrypt(twice, 16, out, &n, key.data(), iv.data()));
  EXPECT_EQ(16u, n);
  ASSERT_EQ(0, xcrypt_aes128_cbc_decrypt(out, 16, back, &n, key.data(), iv.data()));
  EXPECT_EQ(16u, n);
  EXPECT_EQ(0, std::memcmp(twice, back, 16));
  // 17 is not a multiple of 16, so both directions refuse with -30.
  EXPECT_EQ(-30, xcrypt_aes128_cbc_encrypt(twice, 17, out, &n, key.data(), iv.data()));
  EXPECT_EQ(-30, xcrypt_aes128_cbc_decrypt(twice, 17, out, &n, key.data(), iv.data()));
}

TEST(CipherLog, WrongLengthIsLogged) {
  // Closes any log target left by an earlier test and removes the old file, so the search below
  // sees only this test's lines.
  xlog_close();
  const std::string path = winport_test::test_root() + "/Temp/cipher.log";
  std::remove(path.c_str());
  xlog_set_file(0, path.c_str());
  uint8_t in[16] = {0}, out[16];
  uint32_t n = 0;
  EXPECT_EQ(-30, xcrypt_3des3_ecb_decrypt(in, 12, out, &n));
  EXPECT_EQ(-30, xcrypt_aes128_cbc_decrypt(in, 15, out, &n, in, in));
  // Closing again flushes the file before it is read.
  xlog_close();
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Each line names the function and puts the rejected length in brackets.
  EXPECT_NE(std::string::npos, text.find("xcrypt_3des3_ecb_decrypt: Wrong length of input data[12]\n")) << text;
  EXPECT_NE(std::string::npos, text.find("xcrypt_aes128_cbc_encrypt: Wrong length of input data[15]\n")) << text;
}
