// Software RSA of the provider core: two fixed-size key records and the operations on them, with
// OpenSSL's RSA. Every number is big-endian and right-aligned in its field (leading zero bytes);
// moduli up to 4,096 bits. With out NULL the operations that produce a modulus-size block only set
// outLength to bits / 8; the decryptions with out NULL run and set outLength to the length of the
// decrypted data. Outputs hold bits / 8 bytes.
#pragma once
#include <stdint.h>

#define SCRYPT_RSA_MAX_BYTES 512

typedef struct SCrypt_RsaPublicKey {
  uint32_t bits;  // 8 x the modulus length in bytes
  uint8_t modulus[SCRYPT_RSA_MAX_BYTES];
  uint8_t exponent[SCRYPT_RSA_MAX_BYTES];
} SCrypt_RsaPublicKey;

typedef struct SCrypt_RsaPrivateKey {
  uint32_t bits;
  uint8_t modulus[SCRYPT_RSA_MAX_BYTES];
  uint8_t publicExponent[SCRYPT_RSA_MAX_BYTES];
  uint8_t exponent[SCRYPT_RSA_MAX_BYTES];  // d
  uint8_t prime[2][SCRYPT_RSA_MAX_BYTES / 2];  // p, q
  uint8_t primeExponent[2][SCRYPT_RSA_MAX_BYTES / 2];  // d mod (p - 1), d mod (q - 1)
  uint8_t coefficient[SCRYPT_RSA_MAX_BYTES / 2];  // q^-1 mod p
} SCrypt_RsaPrivateKey;

// Result codes beyond 0.
#define SCRYPT_E_LENGTH -3       // input length differs from bits / 8
#define SCRYPT_E_BITS -100       // bits outside 508 to 4,096
#define SCRYPT_E_EXPONENT -101   // e neither 3 nor 65537
#define SCRYPT_E_GENERATE -102
#define SCRYPT_E_PUBLIC_OUT -103
#define SCRYPT_E_PRIVATE_OUT -104
#define SCRYPT_E_PUBLIC_KEY -105   // the record does not make a key
#define SCRYPT_E_PRIVATE_KEY -106
#define SCRYPT_E_PUBLIC_OP -109    // OpenSSL refused (input too long, bad padding)
#define SCRYPT_E_PRIVATE_OP -110

// PKCS #1 v1.5 encryption (block type 2); `reserved` is not used.
int SCrypt_RsaPublicKeyEnc(const SCrypt_RsaPublicKey* key, uint32_t reserved, const uint8_t* in, uint32_t inLength,
                           uint8_t* out, uint32_t* outLength);
// Removes PKCS #1 v1.5 block type 1 (signature check).
int SCrypt_RsaPublicKeyDec(const SCrypt_RsaPublicKey* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                           uint32_t* outLength);
// e 3 or 65537; both records are written.
int SCrypt_RsaGenKeyPair(uint32_t bits, uint32_t e, SCrypt_RsaPublicKey* publicKey, SCrypt_RsaPrivateKey* privateKey);
int SCrypt_RsaPublicKeyRaw(const SCrypt_RsaPublicKey* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                           uint32_t* outLength);
int SCrypt_RsaPrivateKeyRaw(const SCrypt_RsaPrivateKey* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                            uint32_t* outLength);
// Adds PKCS #1 v1.5 block type 1.
int SCrypt_RsaPrivateKeyEnc(const SCrypt_RsaPrivateKey* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                            uint32_t* outLength);
// Removes PKCS #1 v1.5 block type 2.
int SCrypt_RsaPrivateKeyDec(const SCrypt_RsaPrivateKey* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                            uint32_t* outLength);
