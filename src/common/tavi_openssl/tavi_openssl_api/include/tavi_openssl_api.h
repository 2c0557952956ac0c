// Crypto wrapper: symmetric ciphers by numeric codes (OpenSSL's EVP ciphers and our own SM4), the
// raw RSA public-key operation on the wrapper's RSA record, SM3 and SM2 over OpenSSL.
// Every call returns 0 on success or a negative code (TAVI_OA_ERR_*); failures are appended to
// "c:\tavi_openssl_api.log".
#pragma once
#include <stdint.h>

// The shared library exports the wrapper; a module that compiles it in (TAVI_OA_STATIC) keeps it
// to itself.
#ifdef TAVI_OA_STATIC
#define TAVI_OA_EXPORT __attribute__((visibility("hidden")))
#else
#define TAVI_OA_EXPORT __attribute__((visibility("default")))
#endif
#ifdef __cplusplus
#define TAVI_OA_EXTERN_C extern "C"
#else
#define TAVI_OA_EXTERN_C
#endif
#define TAVI_OA_API TAVI_OA_EXTERN_C TAVI_OA_EXPORT

// Result codes.
#define TAVI_OA_OK 0
#define TAVI_OA_ERR_ARGS (-501)        // missing argument, bad flag or length, mode needs an IV
#define TAVI_OA_ERR_MEMORY (-502)      // no memory for an OpenSSL object
#define TAVI_OA_ERR_ALGORITHM (-510)   // unknown algorithm, mode or hash code
#define TAVI_OA_ERR_CIPHER_INIT (-55)  // cipher initialisation failed
#define TAVI_OA_ERR_ENCRYPT (-56)      // encryption update or final failed
#define TAVI_OA_ERR_DECRYPT (-57)      // decryption failed (bad padding or length)
#define TAVI_OA_ERR_RSA_LOAD (-12)     // the RSA record could not be loaded
#define TAVI_OA_ERR_RSA_OP (-14)       // the RSA public-key operation failed
#define TAVI_OA_ERR_KEY (-503)         // a key or point that is not valid on the curve
#define TAVI_OA_ERR_SIGN (-504)        // the signature operation failed

// Symmetric algorithm codes and their mode codes.
#define TAVI_OA_ALG_DES 100   // 8-byte key; modes 1 ECB, 2 CBC, 3 CFB (64-bit), 4 OFB
#define TAVI_OA_ALG_3DES 101  // three-key EDE, 24-byte key; modes 1 to 4
#define TAVI_OA_ALG_RC2 104   // 16-byte key, 128 effective bits; modes 1 to 4
#define TAVI_OA_ALG_RC4 105   // 16-byte key; any mode code
#define TAVI_OA_ALG_AES128 107
#define TAVI_OA_ALG_SM4 108   // 16-byte key
#define TAVI_OA_MODE_ECB 1
#define TAVI_OA_MODE_CBC 2
#define TAVI_OA_MODE_CFB 3
#define TAVI_OA_MODE_OFB 4
#define TAVI_OA_MODE_AES_ECB 1071
#define TAVI_OA_MODE_AES_CBC 1072
#define TAVI_OA_MODE_SM4_ECB 1081
#define TAVI_OA_MODE_SM4_CBC 1082

// Hash codes.
#define TAVI_OA_HASH_SM3 4

// RSA public-key record: modulus and exponent big-endian and right-aligned in their fields. Only
// the last bits/8 bytes of the modulus and the last 4 bytes of the exponent are used.
typedef struct tvoa_rsa_public_key {
  uint32_t reserved;
  uint32_t bits;
  unsigned char modulus[256];
  unsigned char exponent[256];
} tvoa_rsa_public_key;

// SM2 signature record: r and s big-endian in the first 32 bytes of their 64-byte fields.
typedef struct TAVI_SM2_SIGNATURE {
  unsigned char r[64];
  unsigned char s[64];
} TAVI_SM2_SIGNATURE;

// OpenSSL's RSA object.
typedef struct rsa_st RSA;

// Makes a context for one whole encryption (encrypt 1) or decryption (encrypt 0). The key length
// argument is not used: each cipher takes its own fixed key length from `key`. CBC, CFB and OFB
// need `iv`.
TAVI_OA_API int TAVI_Openssl_SymmAcquireContext(void** ctx, int algorithm, int encrypt, const unsigned char* key,
                                                int key_len, const unsigned char* iv, int mode);
// Encrypts the whole input with padding (block ciphers); `out` must hold in_len rounded up to the
// block plus one block. The written length goes to *out_len.
TAVI_OA_API int TAVI_Openssl_Encrypt(void* ctx, const unsigned char* in, int in_len, unsigned char* out,
                                     int* out_len);
// Decrypts the whole input and removes the padding; `out` must hold in_len bytes.
TAVI_OA_API int TAVI_Openssl_Decrypt(void* ctx, const unsigned char* in, int in_len, unsigned char* out,
                                     int* out_len);
// Frees (and wipes) a context made by TAVI_Openssl_SymmAcquireContext; null is accepted.
TAVI_OA_API int TAVI_Openssl_SymmReleaseCtx(void* ctx);

// Loads the record's modulus and exponent into `rsa`.
TAVI_OA_API int TAVI_Openssl_SetRSAPublicKey(const tvoa_rsa_public_key* key, RSA* rsa);
// input^e mod n without padding removal. `in_len` must be the modulus length; *out_len holds the
// room at `out` on entry and the modulus length on return.
TAVI_OA_API int TAVI_Openssl_RSAPublicDecrypt(const tvoa_rsa_public_key* key, const unsigned char* in, int in_len,
                                              unsigned char* out, int* out_len);

// Digest of `msg` with the hash code; `out` holds 32 bytes for SM3.
TAVI_OA_API int TAVI_Openssl_Hash(int algorithm, const unsigned char* msg, int msg_len, unsigned char* out,
                                  int* out_len);
// SM2 signer value Z (32 bytes) of a public key (x || y, 64 bytes, or 0x04 || x || y) and an
// identifier of at most 8,191 bytes.
TAVI_OA_API int TAVI_Openssl_CalculateZA(const unsigned char* pub_key, int pub_key_len, const unsigned char* id,
                                         int id_len, unsigned char* z, int* z_len);
// SM2 signature of a digest (the caller has already hashed Z and the message) with a 32-byte
// private key.
TAVI_OA_API int TAVI_Openssl_SM2_SignData(const unsigned char* pri_key, const unsigned char* digest,
                                          int digest_len, TAVI_SM2_SIGNATURE* sig);

#include "sms4.h"
