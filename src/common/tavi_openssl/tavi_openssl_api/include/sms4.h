// SM4 (GB/T 32907): the block cipher and its ECB and CBC modes with PKCS#7 padding.
// Part of the crypto wrapper (tavi_openssl_api.h); results are 0 or a negative code.
#pragma once
#include <stdint.h>

#ifndef TAVI_OA_API
#include "tavi_openssl_api.h"
#endif

#define SMS4_OK 0
#define SMS4_ERR_ARGS (-501)         // a missing argument, or CBC without an IV
#define SMS4_ERR_MEMORY (-105)       // no memory for the context
#define SMS4_ERR_LENGTH (-160)       // final: wrong number of pending bytes
#define SMS4_ERR_MODE (-163)         // a mode other than ECB or CBC
#define SMS4_ERR_PAD (-164)          // decryption: pad length outside 1..16

#define SMS4_MODE_ECB 1
#define SMS4_MODE_CBC 2

#define SMS4_MARKER1 0x932765F1u
#define SMS4_MARKER2 0xF90EB6A8u

// One SM4 mode operation in progress. The wrapper's markers tell it from an EVP context.
typedef struct SMS4Context {
  uint32_t marker1;         // SMS4_MARKER1 (set by TAVI_Openssl_SymmAcquireContext)
  uint32_t marker2;         // SMS4_MARKER2
  unsigned char key[16];    // the key as given
  unsigned char chain[16];  // CBC: the IV, then the last ciphertext block
  uint32_t mode;            // SMS4_MODE_ECB or SMS4_MODE_CBC
  unsigned char pending[16];
  uint32_t pending_count;   // 0 to 16
  uint32_t rk_enc[32];      // round keys, derived once from the key
  uint32_t rk_dec[32];
} SMS4Context;

// Makes a zero-filled context; CBC copies the 16-byte IV.
TAVI_OA_API int SMS4AcquireContext(const unsigned char* key, const unsigned char* iv, int mode, SMS4Context** ctx);
// Wipes and frees a context; null is accepted.
TAVI_OA_API void SMS4ReleaseContext(SMS4Context* ctx);
// Encrypts the whole blocks of pending + input; 0 to 15 bytes stay pending. *out_len gets the
// bytes written (at most pending + len rounded down to the block).
TAVI_OA_API int SMS4EncryptUpdate(SMS4Context* ctx, const unsigned char* in, unsigned int len, unsigned char* out,
                                  unsigned int* out_len);
// Pads the pending bytes (PKCS#7; a whole block when none) and writes the last 16 bytes.
TAVI_OA_API int SMS4EncryptFinal(SMS4Context* ctx, unsigned char* out, unsigned int* out_len);
// Decrypts all but the last block of pending + input (1 to 16 bytes stay pending).
TAVI_OA_API int SMS4DecryptUpdate(SMS4Context* ctx, const unsigned char* in, unsigned int len, unsigned char* out,
                                  unsigned int* out_len);
// Decrypts the 16 pending bytes and writes them without the padding.
TAVI_OA_API int SMS4DecryptFinal(SMS4Context* ctx, unsigned char* out, unsigned int* out_len);

// One block with a 16-byte key; each call derives the round keys.
TAVI_OA_API void SMS4ExpandKey(const unsigned char key[16], uint32_t round_keys[32]);
TAVI_OA_API void SMS4EncryptBlock(const unsigned char in[16], unsigned char out[16], const unsigned char key[16]);
TAVI_OA_API void SMS4DecryptBlock(const unsigned char in[16], unsigned char out[16], const unsigned char key[16]);
