// SM4 block cipher engines: the reference form (the standard's S-box table and the linear map),
// the table form (S-box and linear map combined in four tables, one block at a time) and the
// vector form (several blocks at once, the S-box through the AES instructions). The modes pick
// the vector form at run time when the processor has it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tavi_sm4 {

constexpr size_t kBlock = 16;
constexpr int kRounds = 32;

// vector: 128-bit registers (SSSE3 and AES-NI); wide_vector: 256-bit registers (AVX2 and VAES).
enum class engine { reference, table, vector, wide_vector };

// Round keys of a 16-byte key; decryption uses them in reverse order.
void expand_key(const uint8_t key[16], uint32_t rk[kRounds]);
void reverse_keys(const uint32_t rk[kRounds], uint32_t reversed[kRounds]);

// The engine the modes use on this processor: the widest vector engine it has, else table.
engine best_engine();
bool available(engine e);

// n whole blocks, each alone (ECB); `rk` decides encryption or decryption. in == out is allowed.
void ecb(engine e, const uint32_t rk[kRounds], const uint8_t* in, uint8_t* out, size_t n);
// CBC over n whole blocks; `chain` holds the IV and receives the last ciphertext block.
void cbc_encrypt(const uint32_t rk[kRounds], uint8_t chain[16], const uint8_t* in, uint8_t* out, size_t n);
void cbc_decrypt(engine e, const uint32_t rk_dec[kRounds], uint8_t chain[16], const uint8_t* in, uint8_t* out,
                 size_t n);

// The vector engines (sm4_vector_sse.cpp, sm4_vector_avx2.cpp): whole blocks, any count; only
// where available() says so.
void vector_ecb(const uint32_t rk[kRounds], const uint8_t* in, uint8_t* out, size_t n);
void vector_cbc_decrypt(const uint32_t rk_dec[kRounds], uint8_t chain[16], const uint8_t* in, uint8_t* out,
                        size_t n);
void wide_vector_ecb(const uint32_t rk[kRounds], const uint8_t* in, uint8_t* out, size_t n);
void wide_vector_cbc_decrypt(const uint32_t rk_dec[kRounds], uint8_t chain[16], const uint8_t* in, uint8_t* out,
                             size_t n);

}  // namespace tavi_sm4
