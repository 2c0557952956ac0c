// SM4 key schedule, the reference and table forms of the block cipher, and the engine choice.
#include "sm4_core.h"

#include <cpuid.h>
#include <openssl/crypto.h>

#include <cstring>

namespace tavi_sm4 {
namespace {

// The S-box of GB/T 32907.
constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

// Whitened into the four big-endian key words before the schedule runs; each constant is used
// once, for k[0] to k[3].
constexpr uint32_t kFk[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

// Callers pass n from 2 to 24 only, so the right shift by 32 - n stays within 1 to 31 and is well
// defined.
constexpr uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The non-linear step: the S-box on each byte.
constexpr uint32_t tau(uint32_t a) {
  return static_cast<uint32_t>(kSbox[a >> 24]) << 24 | static_cast<uint32_t>(kSbox[(a >> 16) & 0xFF]) << 16 |
         static_cast<uint32_t>(kSbox[(a >> 8) & 0xFF]) << 8 | kSbox[a & 0xFF];
}
// The linear maps of the rounds and of the key schedule.
constexpr uint32_t lin(uint32_t b) { return b ^ rol(b, 2) ^ rol(b, 10) ^ rol(b, 18) ^ rol(b, 24); }
// Used only by expand_key; the cipher rounds use lin.
constexpr uint32_t lin_key(uint32_t b) { return b ^ rol(b, 13) ^ rol(b, 23); }

// The table form: tau and lin of one byte in each position, so that a round is four lookups. lin
// commutes with rotation, so the tables are rotations of one another.
struct round_tables {
  // t[p][x] is what byte value x at byte position p (0 is the most significant) adds to
  // lin(tau(a)).
  uint32_t t[4][256];
};
// Computed at compile time. t[3] is lin of the S-box output in the low byte, and t[2], t[1] and
// t[0] rotate it left by 8, 16 and 24 bits for a byte that much higher. This works because lin is
// only XORs of rotations.
constexpr round_tables make_tables() {
  round_tables r{};
  for (int x = 0; x < 256; ++x) {
    const uint32_t v = lin(kSbox[x]);
    r.t[0][x] = rol(v, 24);
    r.t[1][x] = rol(v, 16);
    r.t[2][x] = rol(v, 8);
    r.t[3][x] = v;
  }
  return r;
}
constexpr round_tables kTables = make_tables();

// memcpy allows an unaligned pointer. The swap turns a little-endian host load into SM4's
// big-endian word, so bytes 01 02 03 04 read as 0x01020304.
inline uint32_t load_be(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline void store_be(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// Keeps all 36 state words; each round reads the three words after the one it builds on. The
// output is x[35], x[34], x[33], x[32], in that order.
void block_reference(const uint32_t rk[kRounds], const uint8_t in[16], uint8_t out[16]) {
  uint32_t x[kRounds + 4];
  for (int i = 0; i < 4; ++i) x[i] = load_be(in + 4 * i);
  for (int i = 0; i < kRounds; ++i) x[i + 4] = x[i] ^ lin(tau(x[i + 1] ^ x[i + 2] ^ x[i + 3] ^ rk[i]));
  for (int i = 0; i < 4; ++i) store_be(out + 4 * i, x[kRounds + 3 - i]);
  // The state words derive from key and plaintext, so they are wiped before returning.
  OPENSSL_cleanse(x, sizeof x);
}

// Equals lin(tau(a)) with one lookup per byte. tau acts bytewise and lin distributes over XOR, so
// the whole word's result is the XOR of each byte's entry.
inline uint32_t table_round(uint32_t a) {
  return kTables.t[0][a >> 24] ^ kTables.t[1][(a >> 16) & 0xFF] ^ kTables.t[2][(a >> 8) & 0xFF] ^
         kTables.t[3][a & 0xFF];
}

// Keeps four words and rotates their roles instead of shifting an array. Each line of a pass
// overwrites the oldest word, so after eight passes (32 rounds) x0 to x3 hold the last four words.
// They are stored reversed, giving the same output as block_reference.
inline void block_table(const uint32_t rk[kRounds], const uint8_t in[16], uint8_t out[16]) {
  uint32_t x0 = load_be(in), x1 = load_be(in + 4), x2 = load_be(in + 8), x3 = load_be(in + 12);
  for (int i = 0; i < kRounds; i += 4) {
    x0 ^= table_round(x1 ^ x2 ^ x3 ^ rk[i]);
    x1 ^= table_round(x2 ^ x3 ^ x0 ^ rk[i + 1]);
    x2 ^= table_round(x3 ^ x0 ^ x1 ^ rk[i + 2]);
    x3 ^= table_round(x0 ^ x1 ^ x2 ^ rk[i + 3]);
  }
  store_be(out, x3);
  store_be(out + 4, x2);
  store_be(out + 8, x1);
  store_be(out + 12, x0);
}

// The inputs are copied in before dst is written, so dst may alias a or b and none needs
// alignment.
inline void xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  uint64_t x[2], y[2];
  std::memcpy(x, a, 16);
  std::memcpy(y, b, 16);
  x[0] ^= y[0];
  x[1] ^= y[1];
  std::memcpy(dst, x, 16);
}

}  // namespace

// Runs the same recurrence as block_reference, with lin_key and a generated constant in place of
// the round key; round key i is k[i + 4].
void expand_key(const uint8_t key[16], uint32_t rk[kRounds]) {
  uint32_t k[kRounds + 4];
  for (int i = 0; i < 4; ++i) k[i] = load_be(key + 4 * i) ^ kFk[i];
  for (int i = 0; i < kRounds; ++i) {
    uint32_t ck = 0;
    // Byte j of round i's constant is (4i + j) * 7, with the cast dropping everything above 255.
    // Round 0 gives 0x00070E15. Round 9 gives 252, 259 to 3, 266 to 10 and 273 to 17, i.e.
    // 0xFC030A11.
    for (int j = 0; j < 4; ++j) ck = ck << 8 | static_cast<uint8_t>((4 * i + j) * 7);
    k[i + 4] = k[i] ^ lin_key(tau(k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ ck));
    rk[i] = k[i + 4];
  }
  OPENSSL_cleanse(k, sizeof k);
}

// Decryption is the same block function with the keys reversed, so reversed[0] is rk[31]. rk and
// reversed must be distinct arrays, since later reads would see slots already overwritten.
void reverse_keys(const uint32_t rk[kRounds], uint32_t reversed[kRounds]) {
  for (int i = 0; i < kRounds; ++i) reversed[i] = rk[kRounds - 1 - i];
}

// VAES is CPUID leaf 7, ECX bit 9 (not every compiler names it for __builtin_cpu_supports); the
// AVX2 check covers the operating system's saving of the wide registers.
bool has_vaes() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid_count returns 0 when leaf 7 is above the processor's highest leaf, which makes the
  // result false.
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (c & (1u << 9));
}

bool available(engine e) {
  // Function-local statics probe once, on the first call. vector needs AES-NI and SSSE3 (for
  // PSHUFB); wide also needs AVX2 and VAES, so wide implies vector. reference and table report
  // true.
  static const bool aes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
  static const bool wide = aes && __builtin_cpu_supports("avx2") && has_vaes();
  switch (e) {
    case engine::vector: return aes;
    case engine::wide_vector: return wide;
    default: return true;
  }
}

// Cached after the first call; reference is not among the choices, so it runs only when named.
engine best_engine() {
  static const engine best = available(engine::wide_vector) ? engine::wide_vector
                             : available(engine::vector)    ? engine::vector
                                                            : engine::table;
  return best;
}

// An unavailable engine falls back to table instead of failing. The scalar path reads each block
// fully before writing it, so in == out works there.
void ecb(engine e, const uint32_t rk[kRounds], const uint8_t* in, uint8_t* out, size_t n) {
  if (!available(e)) e = engine::table;
  if (e == engine::wide_vector) return wide_vector_ecb(rk, in, out, n);
  if (e == engine::vector) return vector_ecb(rk, in, out, n);
  for (size_t i = 0; i < n; ++i) {
    if (e == engine::reference)
      block_reference(rk, in + i * kBlock, out + i * kBlock);
    else
      block_table(rk, in + i * kBlock, out + i * kBlock);
  }
}

// chain is both the running IV and each cipher call's output, so it ends as the last ciphertext
// block. in == out works because each input block is read into x before its output slot is
// written.
void cbc_encrypt(const uint32_t rk[kRounds], uint8_t chain[16], const uint8_t* in, uint8_t* out, size_t n) {
  // Each block needs the one before: one block at a time, in the table form.
  for (size_t i = 0; i < n; ++i) {
    uint8_t x[16];
    xor16(x, in + i * kBlock, chain);
    block_table(rk, x, chain);
    std::memcpy(out + i * kBlock, chain, kBlock);
  }
}

// Decryptions of different blocks are independent here, so the vector engines take the whole run
// at once.
void cbc_decrypt(engine e, const uint32_t rk_dec[kRounds], uint8_t chain[16], const uint8_t* in, uint8_t* out,
                 size_t n) {
  if (!available(e)) e = engine::table;
  if (e == engine::wide_vector) return wide_vector_cbc_decrypt(rk_dec, chain, in, out, n);
  if (e == engine::vector) return vector_cbc_decrypt(rk_dec, chain, in, out, n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t c[16], p[16];
    std::memcpy(c, in + i * kBlock, kBlock);  // in == out: keep the ciphertext for the chain
    if (e == engine::reference)
      block_reference(rk_dec, c, p);
    else
      block_table(rk_dec, c, p);
    // The plaintext takes the old chain before chain becomes this ciphertext, read from the copy c
    // because out may already have overwritten in.
    xor16(out + i * kBlock, p, chain);
    std::memcpy(chain, c, kBlock);
  }
}

}  // namespace tavi_sm4
