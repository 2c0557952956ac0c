// The device library's face as the provider core calls it: the export that fills the function
// table, the table's size and the entries the core uses with their arguments. Every entry returns a
// 32-bit signed result, 0 for success; ids, lengths and offsets are 32-bit.
#pragma once
#include <stdint.h>

#define TAVI_DAL_ENTRIES 136
// The table the library fills: pointer-sized entries, in the order of the indexes below.
typedef void* TAVI_DAL_FUNCTION_LIST[TAVI_DAL_ENTRIES];

// The library's one named export: fills the table and returns 0.
#define TAVI_DAL_GET_FUNCTION_LIST_NAME "TAVI_DAL_GetFunctionList"
typedef int32_t (*TAVI_DAL_GetFunctionList_t)(TAVI_DAL_FUNCTION_LIST* list);

enum tavi_dal_index {
  TAVI_DAL_IDX_Release = 1,
  TAVI_DAL_IDX_Login = 4,
  TAVI_DAL_IDX_Logout = 5,
  TAVI_DAL_IDX_IsLogin = 6,
  TAVI_DAL_IDX_ReadGlobalInfoFile = 10,
  TAVI_DAL_IDX_WriteGlobalInfoFile = 11,
  TAVI_DAL_IDX_CreateUsrDataFile = 12,
  TAVI_DAL_IDX_ReadUsrDataFile = 13,
  TAVI_DAL_IDX_WriteUsrDataFile = 14,
  TAVI_DAL_IDX_GenRsaKeyPair = 16,
  TAVI_DAL_IDX_GetPublicKey = 17,
  TAVI_DAL_IDX_GenRsaKeyPairAt = 18,
  TAVI_DAL_IDX_RsaPrivateKeyRaw = 19,
  TAVI_DAL_IDX_ImportRsaKeyPair = 20,
  TAVI_DAL_IDX_GenRand = 61,
};

// PIN type of the user.
#define TAVI_DAL_PIN_USER 2

typedef int32_t (*TAVI_DAL_Release_t)(void);
// Login: 0; n > 0 tries left; -1 locked by this try; -2 locked before; below -2 a device failure.
typedef int32_t (*TAVI_DAL_Login_t)(int32_t pin_type, const char* pin, uint32_t pin_len);
typedef int32_t (*TAVI_DAL_Logout_t)(int32_t pin_type);
// state: non-zero when logged in.
typedef int32_t (*TAVI_DAL_IsLogin_t)(int32_t pin_type, int32_t* state);
typedef int32_t (*TAVI_DAL_ReadGlobalInfoFile_t)(uint32_t offset, uint32_t length, uint8_t* buffer);
typedef int32_t (*TAVI_DAL_WriteGlobalInfoFile_t)(uint32_t offset, uint32_t length, const uint8_t* buffer);
// A new zero-filled file of `size` bytes; the core passes (class, id, size, 0, 1).
typedef int32_t (*TAVI_DAL_CreateUsrDataFile_t)(uint32_t file_class, uint32_t file_id, uint32_t size, uint32_t a,
                                                uint32_t b);
typedef int32_t (*TAVI_DAL_ReadUsrDataFile_t)(uint32_t file_class, uint32_t file_id, uint32_t offset,
                                              uint32_t length, uint8_t* buffer);
typedef int32_t (*TAVI_DAL_WriteUsrDataFile_t)(uint32_t file_class, uint32_t file_id, uint32_t offset,
                                               uint32_t length, const uint8_t* buffer);
typedef int32_t (*TAVI_DAL_GenRsaKeyPair_t)(uint32_t bits, uint32_t* pub_key_id, uint32_t* priv_key_id);
// Writes the modulus big-endian, bits / 8 bytes (the buffer holds 512); value receives the bits.
typedef int32_t (*TAVI_DAL_GetPublicKey_t)(uint32_t pub_key_id, uint8_t* modulus, uint32_t* value);
// Replaces the pair at those ids with a fresh pair of `bits`.
typedef int32_t (*TAVI_DAL_GenRsaKeyPairAt_t)(uint32_t bits, uint32_t pub_key_id, uint32_t priv_key_id);
// Raw RSA on a modulus-size block; out holds the modulus size.
typedef int32_t (*TAVI_DAL_RsaPrivateKeyRaw_t)(uint32_t priv_key_id, const uint8_t* in, uint32_t in_len, uint8_t* out,
                                               uint32_t* out_len);
// Sizes of the key parts of an imported RSA pair: big-endian, right-aligned (leading zeros).
#define TAVI_DAL_RSA_N_BYTES 256
#define TAVI_DAL_RSA_E_BYTES 4
#define TAVI_DAL_RSA_HALF_BYTES 128
// Puts an RSA pair given by its parts (n and d of TAVI_DAL_RSA_N_BYTES, e of TAVI_DAL_RSA_E_BYTES,
// p, q, dp, dq and qinv of TAVI_DAL_RSA_HALF_BYTES): with `replace` 1 over the pair the key holds at
// *pub_key_id and *priv_key_id, with 0 under new ids, which it writes there.
typedef int32_t (*TAVI_DAL_ImportRsaKeyPair_t)(uint32_t replace, uint32_t* pub_key_id, uint32_t* priv_key_id,
                                               const uint8_t* n, const uint8_t* e, const uint8_t* d,
                                               const uint8_t* p, const uint8_t* q, const uint8_t* dp,
                                               const uint8_t* dq, const uint8_t* qinv);
typedef int32_t (*TAVI_DAL_GenRand_t)(uint32_t length, uint8_t* buffer);
