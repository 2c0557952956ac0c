// The SM4 cipher provider: algorithm contexts and key objects over the crypto wrapper's SM4, behind
// the BCrypt cipher interface table that GetCipherInterface hands out for "SM4".
#pragma once
#include <cstdint>

#include "ph_object.h"
#include "winport/cng.h"

namespace tavi_cng {

constexpr uint32_t kSymmAlgSm4 = 1024;
constexpr uint32_t kSymmChainNone = 0, kSymmChainEcb = 1, kSymmChainCbc = 2;

// The algorithm handle (zero-filled heap memory).
struct symm_alg_context_t {
  ph_object_header_t header;  // PH_SYMM_ALG
  uint32_t alg_id;            // kSymmAlgSm4
  uint32_t block_length;      // 16
  uint32_t chaining_mode;     // kSymmChain*
  wchar_t alg_name[256];      // "SM4"
};

// A key, built in the caller's key-object buffer ("ObjectLength" bytes); the IV and key copies
// are the key's own and freed by DestroyKey. The algorithm context must outlive its keys (the
// router sees to that).
struct symm_key_object_t {
  ph_object_header_t header;  // PH_SYMM_KEY
  symm_alg_context_t* alg;
  unsigned char* iv;          // block_length bytes
  uint32_t iv_length;         // 0 until an IV is set
  unsigned char* key;         // block_length bytes
  uint32_t key_length;
};

extern BCRYPT_CIPHER_FUNCTION_TABLE symm_cipher_table;

}  // namespace tavi_cng
