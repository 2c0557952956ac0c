// SM4: the standard's examples, the three engines against one another and against OpenSSL, and the
// mode functions' padding, pieces and failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "evp_oracle.h"
#include "oa_test_util.h"
#include "sm4_core.h"
#include "sms4.h"

namespace {

using oa_test::bytes;
using oa_test::from_hex;
using oa_test::pattern;
using tavi_sm4::engine;

// Serves as both key and plaintext in the standard's example, and as a fixed key in the tests
// below.
const bytes kExample = from_hex("0123456789abcdeffedcba9876543210");

TEST(Sm4Block, StandardExamples) {
  // GB/T 32907: key and plaintext 0123456789abcdeffedcba9876543210.
  unsigned char out[16], back[16];
  // The argument order is input, output, key.
  SMS4EncryptBlock(kExample.data(), out, kExample.data());
  EXPECT_EQ(from_hex("681edf34d206965e86b3e94f536e4246"), bytes(out, out + 16));
  SMS4DecryptBlock(out, back, kExample.data());
  EXPECT_EQ(kExample, bytes(back, back + 16));

  // The same block encrypted 1,000,000 times with the same key, in the table form.
  uint32_t rk[32];
  SMS4ExpandKey(kExample.data(), rk);
  bytes x = kExample;
  // Each pass encrypts x in place as one block with the table engine, using the key schedule
  // expanded once above.
  for (int i = 0; i < 1000000; ++i) tavi_sm4::ecb(engine::table, rk, x.data(), x.data(), 1);
  EXPECT_EQ(from_hex("595298c7c6fd271f0402f804c33d3f66"), x);
}

// n blocks through one engine.
bytes run_ecb(engine e, const uint32_t* rk, const bytes& in) {
  // Only whole blocks are processed: the count is in.size() / 16, so a trailing partial block
  // would stay zero in out.
  bytes out(in.size());
  tavi_sm4::ecb(e, rk, in.data(), out.data(), in.size() / 16);
  return out;
}

// chain starts as the IV; the call leaves it holding the last ciphertext block, which chain_out
// reports.
bytes run_cbc_decrypt(engine e, const uint32_t* rk_dec, const bytes& iv, const bytes& in, bytes* chain_out = nullptr) {
  bytes out(in.size()), chain = iv;
  tavi_sm4::cbc_decrypt(e, rk_dec, chain.data(), in.data(), out.data(), in.size() / 16);
  if (chain_out) *chain_out = chain;
  return out;
}

TEST(Sm4Engines, TableAndVectorAgreeWithTheReference) {
  // Only engines that available() reports are compared; if neither vector engine is available, the
  // test is skipped.
  std::vector<engine> vectors;
  for (engine e : {engine::vector, engine::wide_vector})
    if (tavi_sm4::available(e)) vectors.push_back(e);
  if (vectors.empty()) GTEST_SKIP() << "no AES instructions: the table form is the only fast form";
  const bytes key = pattern(16, 3), iv = pattern(16, 4);
  uint32_t rk[32], rk_dec[32];
  tavi_sm4::expand_key(key.data(), rk);
  // rk_dec is the decryption schedule derived from rk. ECB runs with both schedules, so every
  // engine is checked in both directions.
  tavi_sm4::reverse_keys(rk, rk_dec);
  // Every count of blocks around the vector widths (4 and 8), and a long run.
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 15u, 16u, 17u, 33u, 4099u}) {
    const bytes in = pattern(n * 16, static_cast<unsigned>(n));
    for (const uint32_t* k : {rk, rk_dec}) {
      const bytes ref = run_ecb(engine::reference, k, in);
      EXPECT_EQ(ref, run_ecb(engine::table, k, in)) << n;
      for (engine e : vectors) EXPECT_EQ(ref, run_ecb(e, k, in)) << n << " engine " << int(e);
    }
    bytes chain_ref;
    const bytes ref = run_cbc_decrypt(engine::reference, rk_dec, iv, in, &chain_ref);
    // After CBC decryption the chain must equal the last ciphertext block, ready for a following
    // call.
    EXPECT_EQ(bytes(in.end() - 16, in.end()), chain_ref);
    EXPECT_EQ(ref, run_cbc_decrypt(engine::table, rk_dec, iv, in)) << n;
    for (engine e : vectors) {
      bytes chain_vec;
      EXPECT_EQ(ref, run_cbc_decrypt(e, rk_dec, iv, in, &chain_vec)) << n << " engine " << int(e);
      EXPECT_EQ(chain_ref, chain_vec) << n << " engine " << int(e);
      // In place.
      bytes same = in;
      // Input and output at the same address must give the same bytes as separate buffers.
      tavi_sm4::ecb(e, rk, same.data(), same.data(), n);
      EXPECT_EQ(run_ecb(engine::reference, rk, in), same);
      same = in;
      bytes chain = iv;
      tavi_sm4::cbc_decrypt(e, rk_dec, chain.data(), same.data(), same.data(), n);
      EXPECT_EQ(ref, same);
    }
  }
  // Every byte value through the S-box in every position: 256 blocks of one repeated byte.
  bytes all(256 * 16);
  // Block i is sixteen copies of byte i, so every byte value reaches the S-box in every position.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i / 16);
  for (engine e : vectors) EXPECT_EQ(run_ecb(engine::reference, rk, all), run_ecb(e, rk, all));
}

// One whole encryption or decryption through the mode functions.
int run_modes(bool encrypt, int mode, const bytes& key, const bytes& iv, const bytes& in, bytes& out) {
  SMS4Context* c = nullptr;
  int rv = SMS4AcquireContext(key.data(), iv.data(), mode, &c);
  if (rv != 0) return rv;
  // One block of room for padding. Final runs only if Update succeeded, and a failure leaves out
  // empty.
  out.assign(in.size() + 16, 0);
  unsigned int n = 0, tail = 0;
  rv = encrypt ? SMS4EncryptUpdate(c, in.data(), static_cast<unsigned>(in.size()), out.data(), &n)
               : SMS4DecryptUpdate(c, in.data(), static_cast<unsigned>(in.size()), out.data(), &n);
  if (rv == 0) rv = encrypt ? SMS4EncryptFinal(c, out.data() + n, &tail) : SMS4DecryptFinal(c, out.data() + n, &tail);
  SMS4ReleaseContext(c);
  out.resize(rv == 0 ? n + tail : 0);
  return rv;
}

TEST(Sm4Modes, MatchOpenSslAcrossLengths) {
  const bytes key = pattern(16, 11), iv = pattern(16, 12);
  for (int mode : {SMS4_MODE_ECB, SMS4_MODE_CBC}) {
    const char* name = mode == SMS4_MODE_ECB ? "SM4-ECB" : "SM4-CBC";
    // Lengths on either side of several multiples of 16, plus two long runs.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 70001u}) {
      const bytes plain = pattern(len, static_cast<unsigned>(len) + 1);
      bytes cipher, back;
      ASSERT_EQ(0, run_modes(true, mode, key, iv, plain, cipher));
      // Padding always adds between 1 and 16 bytes: 0 gives 16, 15 gives 16, 16 gives 32, 17 gives
      // 32.
      EXPECT_EQ((len / 16 + 1) * 16, cipher.size());
      EXPECT_EQ(evp_oracle::crypt(name, true, key, iv, plain), cipher) << name << " " << len;
      ASSERT_EQ(0, run_modes(false, mode, key, iv, cipher, back));
      EXPECT_EQ(plain, back) << name << " " << len;
    }
  }
}

TEST(Sm4Modes, PaddingAndBlockEdges) {
  const bytes key = kExample, iv = pattern(16, 5);
  bytes out;
  // Nothing to encrypt gives one block: sixteen 0x10 bytes encrypted.
  ASSERT_EQ(0, run_modes(true, SMS4_MODE_ECB, key, iv, {}, out));
  unsigned char pad_block[16];
  // The third argument is the key, so this is the padding block encrypted under kExample.
  SMS4EncryptBlock(bytes(16, 0x10).data(), pad_block, key.data());
  EXPECT_EQ(bytes(pad_block, pad_block + 16), out);
  ASSERT_EQ(0, run_modes(true, SMS4_MODE_ECB, key, iv, bytes(16, 1), out));
  EXPECT_EQ(32u, out.size());
  // 17 bytes are one whole block plus one byte, padded with 15 bytes to 32.
  ASSERT_EQ(0, run_modes(true, SMS4_MODE_ECB, key, iv, bytes(17, 1), out));
  EXPECT_EQ(32u, out.size());

  // Equal blocks: equal in ECB, different in CBC, and CBC comes back with the same IV.
  const bytes twice(32, 0x5A);
  ASSERT_EQ(0, run_modes(true, SMS4_MODE_ECB, key, iv, twice, out));
  // ECB turns equal plaintext blocks into equal ciphertext blocks; CBC chains them, so the two
  // differ.
  EXPECT_EQ(0, std::memcmp(out.data(), out.data() + 16, 16));
  ASSERT_EQ(0, run_modes(true, SMS4_MODE_CBC, key, iv, twice, out));
  EXPECT_NE(0, std::memcmp(out.data(), out.data() + 16, 16));
  bytes back;
  ASSERT_EQ(0, run_modes(false, SMS4_MODE_CBC, key, iv, out, back));
  EXPECT_EQ(twice, back);

  // A last plaintext byte of 0 or 17 is not a pad length; 15 or 31 bytes are not whole blocks.
  for (unsigned char last : {0, 17}) {
    bytes block(16, 3);
    block[15] = last;
    unsigned char c[16];
    SMS4EncryptBlock(block.data(), c, key.data());
    // -164 is the error for a bad pad length.
    EXPECT_EQ(-164, run_modes(false, SMS4_MODE_ECB, key, iv, bytes(c, c + 16), back)) << int(last);
  }
  // -160 is the error for an input length that is not a multiple of 16.
  EXPECT_EQ(-160, run_modes(false, SMS4_MODE_ECB, key, iv, bytes(15, 1), back));
  EXPECT_EQ(-160, run_modes(false, SMS4_MODE_ECB, key, iv, bytes(31, 1), back));
  // Only the last byte is the pad length: the bytes before it are not checked.
  bytes loose(16, 0xEE);
  loose[15] = 2;
  unsigned char c[16];
  SMS4EncryptBlock(loose.data(), c, key.data());
  ASSERT_EQ(0, run_modes(false, SMS4_MODE_ECB, key, iv, bytes(c, c + 16), back));
  // Pad length 2 removes the last two bytes, so 16 - 2 = 14 bytes come back.
  EXPECT_EQ(bytes(14, 0xEE), back);
}

TEST(Sm4Modes, PiecesGiveTheSameResultAsOneCall) {
  const bytes key = pattern(16, 21), iv = pattern(16, 22), plain = pattern(1000, 23);
  for (int mode : {SMS4_MODE_ECB, SMS4_MODE_CBC}) {
    bytes whole_cipher, whole_plain;
    ASSERT_EQ(0, run_modes(true, mode, key, iv, plain, whole_cipher));
    // Steps below, at and above one block, including sizes that leave a partial block between
    // calls.
    for (unsigned step : {1u, 5u, 16u, 17u, 100u, 333u}) {
      for (bool encrypt : {true, false}) {
        const bytes& in = encrypt ? plain : whole_cipher;
        SMS4Context* c = nullptr;
        ASSERT_EQ(0, SMS4AcquireContext(key.data(), iv.data(), mode, &c));
        bytes out(in.size() + 32);
        unsigned int total = 0;
        for (size_t at = 0; at < in.size(); at += step) {
          const unsigned len = static_cast<unsigned>(std::min<size_t>(step, in.size() - at));
          unsigned int n = 0;
          ASSERT_EQ(0, encrypt ? SMS4EncryptUpdate(c, in.data() + at, len, out.data() + total, &n)
                               : SMS4DecryptUpdate(c, in.data() + at, len, out.data() + total, &n));
          // Each update releases whole blocks only; partial input waits in the context for the
          // next call or for Final.
          EXPECT_EQ(0u, n % 16);
          total += n;
        }
        unsigned int n = 0;
        ASSERT_EQ(0,
                  encrypt ? SMS4EncryptFinal(c, out.data() + total, &n) : SMS4DecryptFinal(c, out.data() + total, &n));
        out.resize(total + n);
        SMS4ReleaseContext(c);
        EXPECT_EQ(encrypt ? whole_cipher : plain, out) << mode << " " << step << " " << encrypt;
      }
    }
  }
}

TEST(Sm4Modes, UnknownModesAndTheirLogLines) {
  const bytes key = kExample;
  SMS4Context* c = nullptr;
  // Mode 3 is accepted when the context is made, but each operation refuses it with -163.
  ASSERT_EQ(0, SMS4AcquireContext(key.data(), nullptr, 3, &c));
  unsigned char out[64];
  unsigned int n = 0;
  // Logged failures are also announced on standard output, which is captured here so they can be
  // counted.
  testing::internal::CaptureStdout();
  EXPECT_EQ(-163, SMS4EncryptUpdate(c, key.data(), 16, out, &n));
  EXPECT_EQ(-163, SMS4EncryptFinal(c, out, &n));
  EXPECT_EQ(-163, SMS4DecryptUpdate(c, key.data(), 16, out, &n));
  EXPECT_EQ(-163, SMS4DecryptFinal(c, out, &n));
  const std::string printed = testing::internal::GetCapturedStdout();
  SMS4ReleaseContext(c);
  // Three logged failures, each announced on standard output; the encryption update is silent.
  size_t announced = 0;
  // Counts the announcements by their debugFile= marker.
  for (size_t at = printed.find("debugFile="); at != std::string::npos; at = printed.find("debugFile=", at + 1))
    ++announced;
  EXPECT_EQ(3u, announced);
  EXPECT_NE(std::string::npos, printed.find("tavi_openssl_api.log\n"));
  const std::string log = oa_test::read_log();
  EXPECT_NE(std::string::npos, log.find("File sm4_modes.cpp; Line "));
  EXPECT_NE(std::string::npos, log.find(" #  ======>mode donnot support\n"));
  EXPECT_NE(std::string::npos, log.find(" #  ======> mode donnot support\n"));
  EXPECT_NE(std::string::npos, log.find(" #  ======> mode not support\n"));

  // CBC without an IV is refused at acquisition and leaves c null.
  EXPECT_EQ(-501, SMS4AcquireContext(key.data(), nullptr, SMS4_MODE_CBC, &c));
  EXPECT_EQ(nullptr, c);
}

TEST(Sm4Modes, WrapperLogsTheFailingStep) {
  void* ctx = nullptr;
  // Algorithm 108 with mode 1081 is the SM4-ECB row of the table test, so no IV is needed.
  ASSERT_EQ(0, TAVI_Openssl_SymmAcquireContext(&ctx, 108, 0, kExample.data(), 16, nullptr, 1081));
  bytes out(32);
  int n = 0;
  testing::internal::CaptureStdout();
  // The 15 bytes get through Update and fail at Final with -160. Both the SM4 code's own line and
  // the wrapper's DecFinal line are logged.
  EXPECT_EQ(-160, TAVI_Openssl_Decrypt(ctx, bytes(15, 1).data(), 15, out.data(), &n));
  testing::internal::GetCapturedStdout();
  TAVI_Openssl_SymmReleaseCtx(ctx);
  const std::string log = oa_test::read_log();
  EXPECT_NE(std::string::npos, log.find(" #  ======> indata length error\n"));
  EXPECT_NE(std::string::npos, log.find(" #  ======> TAVI_DAL_SSF33DecFinal error, rv = -160:0xFFFFFF60\n"));
}

}  // namespace
