// PFX reading of the provider core: one fixed PKCS #12 layout walked by position (the shrouded key
// bag first, in a data ContentInfo; the certificate bags second, in an encryptedData ContentInfo;
// then the MAC), the PKCS #12 key derivation, HMAC-MD5/SHA-1 and the SHA-1 PBE schemes (RC4,
// triple DES, RC2). Every walk stays inside the bytes given; lengths are DER's one-byte, 0x81 and
// 0x82 forms only.
#pragma once
#include <stdint.h>

#define PFX12_HASH_MD5 2
#define PFX12_HASH_SHA1 3

#define PFX12_ID_KEY 1
#define PFX12_ID_IV 2
#define PFX12_ID_MAC 3

// Results beyond 1.
#define PFX12_E_ALGORITHM -1   // digest or PBE algorithm not in the tables
#define PFX12_E_KEY -5         // key derivation refused or failed (MD2 MACs)
#define PFX12_E_IV -10         // IV derivation failed
#define PFX12_E_MD5_MAC -30    // the HMAC-MD5 differs (or the stored digest is not 16 bytes)
#define PFX12_E_SHA1_MAC -40   // the HMAC-SHA-1 differs (or the stored digest is not 20 bytes)
#define PFX12_E_FORMAT -50     // the bytes do not hold the layout
#define PFX12_E_ROOM -60       // the result is longer than the caller's room
#define PFX12_E_CIPHER -70     // the cipher failed

// Most hash rounds one derivation may run (iterations times output blocks): a file's iteration
// count above it is refused, not run.
#define PFX12_MAX_HASHES 10000000u

// A position inside the bytes being walked.
typedef struct Pfx12_Cursor {
  const uint8_t* at;
  const uint8_t* end;
} Pfx12_Cursor;

// The length at the cursor (which points past a tag), the cursor moved past it: 0, or -1 when the
// length form is not read or the content would run past the end.
int Pfx12_read_length(Pfx12_Cursor* cursor, uint32_t* length);
// Moves past the element whose tag the cursor points at: 0 or -1.
int Pfx12_skip(Pfx12_Cursor* cursor);
// Moves into the element whose tag is `tag` (the cursor then spans its content): 0 or -1.
int Pfx12_enter(Pfx12_Cursor* cursor, uint8_t tag);

// RFC 7292 appendix B with v = 64 (hash PFX12_HASH_MD5 or PFX12_HASH_SHA1; -1 for another):
// `length` bytes into out. The password is ANSI text, made a BMP string with its terminator. -1
// also when the rounds would pass PFX12_MAX_HASHES.
int Pfx12_key_gen(int hash, const char* password, uint32_t passwordLength, const uint8_t* salt, uint32_t saltLength,
                  int id, uint32_t iterations, uint32_t length, uint8_t* out);
// HMAC over a 64-byte block (out 16 / 20 bytes); 1, or -1 when the key is above 64 bytes.
int Pfx12_hmac_md5(const uint8_t* data, uint32_t dataLength, const uint8_t* key, uint32_t keyLength, uint8_t* out);
int Pfx12_hmac_sha1(const uint8_t* data, uint32_t dataLength, const uint8_t* key, uint32_t keyLength, uint8_t* out);

// 1 when the stored MAC (exactly 16 bytes for MD5, 20 for SHA-1) equals the HMAC of the authSafe
// content; -1, -5, -30, -40 or -50.
int Pfx12_verify_mac(const char* password, uint32_t passwordLength, const uint8_t* pfx, uint32_t pfxLength);
// The decrypted PrivateKeyInfo of the first bag (*outLength: on entry the room of out). 1, or -1,
// -5, -10, -50, -60, -70.
int Pfx12_get_keypair(const char* password, uint32_t passwordLength, const uint8_t* pfx, uint32_t pfxLength,
                      uint8_t* out, uint32_t* outLength);
// The decrypted SafeContents with the certificate bags; codes as for the key.
int Pfx12_get_certificate(const char* password, uint32_t passwordLength, const uint8_t* pfx, uint32_t pfxLength,
                          uint8_t* out, uint32_t* outLength);
