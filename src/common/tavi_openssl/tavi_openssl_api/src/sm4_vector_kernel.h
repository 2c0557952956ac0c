// The vector engine of SM4, written once over a register type and compiled by one source file
// per instruction set (sm4_vector_sse.cpp, sm4_vector_avx2.cpp), each under its own target
// pragma; everything here has internal linkage, so each file gets its own copy.
//
// SM4's S-box is an affine map, the inverse in GF(2^8) modulo x^8+x^7+x^6+x^5+x^4+x^2+1 and the
// same affine map again; AES's SubBytes is the inverse modulo x^8+x^4+x^3+x+1 followed by its own
// affine map. The two fields are isomorphic (0x23 is a root of SM4's polynomial in AES's field),
// so S(x) = M2 * SubBytes(M1 * x + c1) + c2 for fixed 8x8 bit matrices M1, M2 and bytes c1, c2.
// Each affine map is applied as two 16-entry nibble lookups (PSHUFB), the low-nibble table
// carrying the constant. AESENCLAST with a zero round key is SubBytes followed by ShiftRows, so
// its input first goes through the inverse of ShiftRows.
//
// Blocks are taken four per 128-bit lane: a group is four registers, transposed so that register
// j holds word j of every block; two groups are in flight to keep the pipelines busy.
#pragma once
#include <cstring>

#include "sm4_core.h"

namespace tavi_sm4 {
namespace {

// M1 * x + c1 by nibble: low table (with c1), high table.
alignas(16) const uint8_t kPreLow[16] = {0x3e, 0xb2, 0x0e, 0x82, 0xbb, 0x37, 0x8b, 0x07,
                                         0xa1, 0x2d, 0x91, 0x1d, 0x24, 0xa8, 0x14, 0x98};
alignas(16) const uint8_t kPreHigh[16] = {0x00, 0xdc, 0x2e, 0xf2, 0xc5, 0x19, 0xeb, 0x37,
                                          0x08, 0xd4, 0x26, 0xfa, 0xcd, 0x11, 0xe3, 0x3f};
// M2 * y + c2 by nibble.
alignas(16) const uint8_t kPostLow[16] = {0x6c, 0xd4, 0xa6, 0x1e, 0x52, 0xea, 0x98, 0x20,
                                          0x0b, 0xb3, 0xc1, 0x79, 0x35, 0x8d, 0xff, 0x47};
alignas(16) const uint8_t kPostHigh[16] = {0x00, 0xe0, 0x50, 0xb0, 0x9d, 0x7d, 0xcd, 0x2d,
                                           0xc0, 0x20, 0x90, 0x70, 0x5d, 0xbd, 0x0d, 0xed};
// Byte moves within each 128-bit lane: inverse ShiftRows; rotations of each 32-bit word left by
// 8, 16 and 24 bits; the byte order of each word (blocks are big-endian words).
alignas(16) const uint8_t kInvShiftRows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};
alignas(16) const uint8_t kRol8[16] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
alignas(16) const uint8_t kRol16[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) const uint8_t kRol24[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
alignas(16) const uint8_t kByteSwap[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};

// O supplies the register type `reg` and its operations (see the two source files).
template <class O>
struct kernel {
  using reg = typename O::reg;
  static constexpr size_t kLanes = sizeof(reg) / kBlock;  // 128-bit lanes per register
  static constexpr size_t kGroup = 4 * kLanes;              // blocks per group

  struct consts {
    reg pre_lo, pre_hi, post_lo, post_hi, inv_sr, rol8, rol16, rol24, bswap, nibble;
  };

  static consts load() {
    return {O::broadcast(kPreLow), O::broadcast(kPreHigh), O::broadcast(kPostLow), O::broadcast(kPostHigh),
            O::broadcast(kInvShiftRows), O::broadcast(kRol8), O::broadcast(kRol16), O::broadcast(kRol24),
            O::broadcast(kByteSwap), O::set1_8(0x0F)};
  }

  static reg affine(reg x, reg lo_table, reg hi_table, reg nibble) {
    reg lo = O::and_(x, nibble);
    reg hi = O::and_(O::srli32(x, 4), nibble);
    return O::xor_(O::shuffle(lo_table, lo), O::shuffle(hi_table, hi));
  }

  // x0 ^ lin(tau(x1 ^ x2 ^ x3 ^ key)) on every word.
  static reg step(reg x0, reg x1, reg x2, reg x3, reg key, const consts& k) {
    reg x = O::xor_(O::xor_(x1, x2), O::xor_(x3, key));
    x = affine(x, k.pre_lo, k.pre_hi, k.nibble);
    x = O::shuffle(x, k.inv_sr);
    x = O::aesenclast_zero(x);
    x = affine(x, k.post_lo, k.post_hi, k.nibble);
    // lin(b) = b ^ rol(b, 24) ^ rol(b ^ rol(b, 8) ^ rol(b, 16), 2)
    reg t = O::xor_(O::xor_(x, O::shuffle(x, k.rol8)), O::shuffle(x, k.rol16));
    t = O::or_(O::slli32(t, 2), O::srli32(t, 30));
    return O::xor_(O::xor_(x0, O::xor_(x, O::shuffle(x, k.rol24))), t);
  }

  // Blocks in b[0..3] (per lane) become the state words in b[0..3], and back.
  static void transpose(reg b[4]) {
    reg t0 = O::unpacklo32(b[0], b[1]), t1 = O::unpacklo32(b[2], b[3]);
    reg t2 = O::unpackhi32(b[0], b[1]), t3 = O::unpackhi32(b[2], b[3]);
    b[0] = O::unpacklo64(t0, t1);
    b[1] = O::unpackhi64(t0, t1);
    b[2] = O::unpacklo64(t2, t3);
    b[3] = O::unpackhi64(t2, t3);
  }

  // G groups through the 32 rounds, in place: loaded blocks in, output blocks out.
  template <int G>
  static void crypt(const uint32_t rk[kRounds], reg (&x)[G][4], const consts& k) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      for (int j = 0; j < 4; ++j) x[g][j] = O::shuffle(x[g][j], k.bswap);
      transpose(x[g]);
    }
    for (int i = 0; i < kRounds; i += 4) {
      const reg k0 = O::set1_32(rk[i]), k1 = O::set1_32(rk[i + 1]);
      const reg k2 = O::set1_32(rk[i + 2]), k3 = O::set1_32(rk[i + 3]);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) x[g][0] = step(x[g][0], x[g][1], x[g][2], x[g][3], k0, k);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) x[g][1] = step(x[g][1], x[g][2], x[g][3], x[g][0], k1, k);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) x[g][2] = step(x[g][2], x[g][3], x[g][0], x[g][1], k2, k);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) x[g][3] = step(x[g][3], x[g][0], x[g][1], x[g][2], k3, k);
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      reg out[4] = {x[g][3], x[g][2], x[g][1], x[g][0]};
      transpose(out);
      for (int j = 0; j < 4; ++j) x[g][j] = O::shuffle(out[j], k.bswap);
    }
  }

  template <int G>
  static void load_groups(reg (&x)[G][4], const uint8_t* in) {
    for (int g = 0; g < G; ++g)
      for (int j = 0; j < 4; ++j) x[g][j] = O::loadu(in + (4 * g + j) * sizeof(reg));
  }

  template <int G>
  static void store_groups(uint8_t* out, reg (&x)[G][4]) {
    for (int g = 0; g < G; ++g)
      for (int j = 0; j < 4; ++j) O::storeu(out + (4 * g + j) * sizeof(reg), x[g][j]);
  }

  template <int G>
  static void ecb_groups(const uint32_t rk[kRounds], const uint8_t* in, uint8_t* out, const consts& k) {
    reg x[G][4];
    load_groups<G>(x, in);
    crypt<G>(rk, x, k);
    store_groups<G>(out, x);
  }

  static void ecb(const uint32_t rk[kRounds], const uint8_t* in, uint8_t* out, size_t n) {
    const consts k = load();
    for (; n >= 2 * kGroup; n -= 2 * kGroup, in += 2 * kGroup * kBlock, out += 2 * kGroup * kBlock)
      ecb_groups<2>(rk, in, out, k);
    // The rest (fewer than two groups) through a zero-filled buffer of two groups.
    if (n > 0) {
      alignas(32) uint8_t buf[2 * kGroup * kBlock] = {};
      std::memcpy(buf, in, n * kBlock);
      if (n > kGroup)
        ecb_groups<2>(rk, buf, buf, k);
      else
        ecb_groups<1>(rk, buf, buf, k);
      std::memcpy(out, buf, n * kBlock);
    }
  }

  // CBC decryption of m blocks of G groups read from `in` (whole groups readable). Every
  // ciphertext block is loaded before any output is stored, so in == out works. `prev` holds the
  // block before the first in its last lane; returns the register holding the last block read.
  template <int G>
  static reg cbc_groups(const uint32_t rk_dec[kRounds], const uint8_t* in, uint8_t* out, size_t m, reg prev,
                        const consts& k) {
    reg c[G][4], x[G][4];
    load_groups<G>(c, in);
    for (int g = 0; g < G; ++g)
      for (int j = 0; j < 4; ++j) x[g][j] = c[g][j];
    crypt<G>(rk_dec, x, k);
    const size_t regs = (m + kLanes - 1) / kLanes;
    alignas(32) uint8_t tail[sizeof(reg)];
    for (size_t r = 0; r < regs; ++r) {
      const reg& cur = c[r / 4][r % 4];
      const reg p = O::xor_(x[r / 4][r % 4], O::previous_blocks(prev, cur));
      const size_t blocks = m - r * kLanes < kLanes ? m - r * kLanes : kLanes;
      if (blocks == kLanes) {
        O::storeu(out + r * sizeof(reg), p);
      } else {
        O::storeu(tail, p);
        std::memcpy(out + r * sizeof(reg), tail, blocks * kBlock);
      }
      prev = cur;
    }
    return prev;
  }

  static void cbc_decrypt(const uint32_t rk_dec[kRounds], uint8_t chain[16], const uint8_t* in, uint8_t* out,
                          size_t n) {
    const consts k = load();
    reg prev = O::with_last_block(chain);
    for (; n >= 2 * kGroup; n -= 2 * kGroup, in += 2 * kGroup * kBlock, out += 2 * kGroup * kBlock)
      prev = cbc_groups<2>(rk_dec, in, out, 2 * kGroup, prev, k);
    size_t last_lane = kLanes - 1;
    if (n > 0) {
      alignas(32) uint8_t buf[2 * kGroup * kBlock] = {};
      std::memcpy(buf, in, n * kBlock);
      prev = n > kGroup ? cbc_groups<2>(rk_dec, buf, out, n, prev, k) : cbc_groups<1>(rk_dec, buf, out, n, prev, k);
      last_lane = (n - 1) % kLanes;
    }
    O::store_lane(chain, prev, last_lane);
  }
};

}  // namespace
}  // namespace tavi_sm4
