// Whole-buffer ciphers without padding: triple DES (three keys) ECB decryption, AES-128-CBC.
#pragma once
#include <cstdint>

// Built-in key and IV of the triple-DES decryption, the defaults of the product's setting.
extern const uint8_t kXcrypt3desDefaultKey[24];
extern const uint8_t kXcrypt3desDefaultIv[8];

// Results: 0; -30 input length not a whole number of blocks (output length untouched); -1 a cipher step
// failed; the mbed TLS error when the cipher context cannot be set up. *out_len counts the bytes written.
int xcrypt_3des3_ecb_decrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len);
// The same under a given 24-byte key and 8-byte IV.
int xcrypt_3des3_ecb_decrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                             const uint8_t* key, const uint8_t* iv);
int xcrypt_aes128_cbc_encrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                              const uint8_t* key, const uint8_t* iv);
int xcrypt_aes128_cbc_decrypt(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                              const uint8_t* key, const uint8_t* iv);
