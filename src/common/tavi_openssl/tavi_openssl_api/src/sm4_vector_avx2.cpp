// The vector engine on 256-bit registers: AVX2 byte shuffles and the vector AES instructions, two
// blocks per register in each step.
#include <immintrin.h>

#include <cstring>

#include "sm4_core.h"

// Only the kernel is compiled for these instructions: library headers stay above, so no shared
// inline function is ever emitted with them.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,aes,vaes"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,aes,vaes")
#endif
#include "sm4_vector_kernel.h"

namespace tavi_sm4 {
namespace {

struct ops256 {
  using reg = __m256i;
  static reg broadcast(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static reg loadu(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const reg*>(p)); }
  static void storeu(uint8_t* p, reg x) { _mm256_storeu_si256(reinterpret_cast<reg*>(p), x); }
  static reg set1_8(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  static reg set1_32(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static reg and_(reg a, reg b) { return _mm256_and_si256(a, b); }
  static reg or_(reg a, reg b) { return _mm256_or_si256(a, b); }
  static reg xor_(reg a, reg b) { return _mm256_xor_si256(a, b); }
  static reg srli32(reg a, int n) { return _mm256_srli_epi32(a, n); }
  static reg slli32(reg a, int n) { return _mm256_slli_epi32(a, n); }
  static reg shuffle(reg table, reg index) { return _mm256_shuffle_epi8(table, index); }
  static reg aesenclast_zero(reg a) { return _mm256_aesenclast_epi128(a, _mm256_setzero_si256()); }
  static reg unpacklo32(reg a, reg b) { return _mm256_unpacklo_epi32(a, b); }
  static reg unpackhi32(reg a, reg b) { return _mm256_unpackhi_epi32(a, b); }
  static reg unpacklo64(reg a, reg b) { return _mm256_unpacklo_epi64(a, b); }
  static reg unpackhi64(reg a, reg b) { return _mm256_unpackhi_epi64(a, b); }
  // Two blocks per register: the blocks before cur's are prev's high block and cur's low block.
  static reg previous_blocks(reg prev, reg cur) { return _mm256_permute2x128_si256(prev, cur, 0x21); }
  static reg with_last_block(const uint8_t* block) {
    return _mm256_inserti128_si256(_mm256_setzero_si256(), _mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), 1);
  }
  static void store_lane(uint8_t* p, reg x, size_t lane) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), lane ? _mm256_extracti128_si256(x, 1) : _mm256_castsi256_si128(x));
  }
};

}  // namespace

void wide_vector_ecb(const uint32_t rk[kRounds], const uint8_t* in, uint8_t* out, size_t n) {
  kernel<ops256>::ecb(rk, in, out, n);
}

void wide_vector_cbc_decrypt(const uint32_t rk_dec[kRounds], uint8_t chain[16], const uint8_t* in, uint8_t* out,
                             size_t n) {
  kernel<ops256>::cbc_decrypt(rk_dec, chain, in, out, n);
}

}  // namespace tavi_sm4

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
