// The vector engine on 128-bit registers: SSSE3 byte shuffles and AES-NI.
#include <immintrin.h>

#include <cstring>

#include "sm4_core.h"

// Only the kernel is compiled for these instructions: library headers stay above, so no shared
// inline function is ever emitted with them.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3,aes"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3,aes")
#endif
#include "sm4_vector_kernel.h"

namespace tavi_sm4 {
namespace {

struct ops128 {
  using reg = __m128i;
  static reg broadcast(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const reg*>(p)); }
  static reg loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const reg*>(p)); }
  static void storeu(uint8_t* p, reg x) { _mm_storeu_si128(reinterpret_cast<reg*>(p), x); }
  static reg set1_8(int v) { return _mm_set1_epi8(static_cast<char>(v)); }
  static reg set1_32(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
  static reg and_(reg a, reg b) { return _mm_and_si128(a, b); }
  static reg or_(reg a, reg b) { return _mm_or_si128(a, b); }
  static reg xor_(reg a, reg b) { return _mm_xor_si128(a, b); }
  static reg srli32(reg a, int n) { return _mm_srli_epi32(a, n); }
  static reg slli32(reg a, int n) { return _mm_slli_epi32(a, n); }
  static reg shuffle(reg table, reg index) { return _mm_shuffle_epi8(table, index); }
  static reg aesenclast_zero(reg a) { return _mm_aesenclast_si128(a, _mm_setzero_si128()); }
  static reg unpacklo32(reg a, reg b) { return _mm_unpacklo_epi32(a, b); }
  static reg unpackhi32(reg a, reg b) { return _mm_unpackhi_epi32(a, b); }
  static reg unpacklo64(reg a, reg b) { return _mm_unpacklo_epi64(a, b); }
  static reg unpackhi64(reg a, reg b) { return _mm_unpackhi_epi64(a, b); }
  // One block per register: the block before `cur` is the whole previous register.
  static reg previous_blocks(reg prev, reg) { return prev; }
  static reg with_last_block(const uint8_t* block) { return loadu(block); }
  static void store_lane(uint8_t* p, reg x, size_t) { storeu(p, x); }
};

}  // namespace

void vector_ecb(const uint32_t rk[kRounds], const uint8_t* in, uint8_t* out, size_t n) {
  kernel<ops128>::ecb(rk, in, out, n);
}

void vector_cbc_decrypt(const uint32_t rk_dec[kRounds], uint8_t chain[16], const uint8_t* in, uint8_t* out,
                        size_t n) {
  kernel<ops128>::cbc_decrypt(rk_dec, chain, in, out, n);
}

}  // namespace tavi_sm4

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
