// Session-key ciphers, MACs and hashes of the provider core, done in software with OpenSSL's
// primitives. Each family is a set of operations that the provider keeps in its key or hash
// context; a table gives the sets of each ALG_ID. Contexts come from the core's allocator and are
// cleared before they are freed. All operations return 0 for success.
#pragma once
#include <stdint.h>

#include "winport/types.h"

// Mode codes inside the sets; any other mode makes updates and finals return -5.
#define CSP_MODE_ECB 1
#define CSP_MODE_CBC 2

// Session-key ciphers (DES family, RC2, RC4).
typedef struct csp_cipher_set {
  // Make a context (-1 when no memory). The key holds keyBits / 8 bytes: for the DES family 8
  // (keyBits up to 64), 16 (up to 128: key 3 = key 1) or 24; the IV 8 bytes (RC4: none).
  // effectiveKeyBits is RC2's effective key length (below 1 or above 1,024 means 1,024).
  int (*C_AcquireEncContext)(const uint8_t* key, uint32_t keyBits, const uint8_t* iv, uint32_t mode,
                             uint32_t modeBits, uint32_t effectiveKeyBits, uint32_t padding, void** context);
  int (*C_AcquireDecContext)(const uint8_t* key, uint32_t keyBits, const uint8_t* iv, uint32_t mode,
                             uint32_t modeBits, uint32_t effectiveKeyBits, uint32_t padding, void** context);
  // Clears and frees; NULL is ignored.
  int (*C_ReleaseContext)(void* context);
  // A copy of the context (-2 when no memory).
  int (*C_DuplicateContext)(void* context, void** copy);
  // outLength = inLength; ECB takes whole blocks (the bytes after them are ignored), CBC advances
  // the context's chaining value. With out NULL only outLength is set. out may equal in.
  int (*C_EncUpdate)(void* context, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength);
  // PKCS#5 padding is always added: outLength = inLength - inLength % 8 + 8.
  int (*C_EncFinal)(void* context, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength);
  int (*C_DecUpdate)(void* context, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength);
  // inLength a positive multiple of 8 and out given (else -2). The last decrypted byte p is the
  // padding length: 9 or more gives -2; otherwise outLength = inLength - p (the other padding
  // bytes are not compared).
  int (*C_DecFinal)(void* context, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength);
  // Two more operations of the DES and RC2 families that do nothing and return 0 (RC4: NULL).
  // Nothing in the core calls them.
  int (*C_Reserved1)(void* context);
  int (*C_Reserved2)(void* context);
} csp_cipher_set;

// CBC-MAC with a zero start value over the DES family or RC2 (CALG_MAC with a key of those).
typedef struct csp_mac_set {
  // As the cipher acquire; the IV is kept but the MAC starts from a zero chaining value.
  int (*Mac_AcquireMacContext)(const uint8_t* key, uint32_t keyBits, const uint8_t* iv, uint32_t mode,
                               uint32_t modeBits, uint32_t effectiveKeyBits, uint32_t padding, void** context);
  int (*C_ReleaseContext)(void* context);
  int (*C_DuplicateContext)(void* context, void** copy);
  int (*Mac_Update)(void* context, const uint8_t* data, uint32_t length);
  // With out NULL only length = 4; otherwise the 4 MAC bytes (PKCS#5-padded last block), length
  // left as it is. The context does not change.
  int (*Mac_Final)(void* context, uint8_t* out, uint32_t* length);
} csp_mac_set;

// Hashes (MD2 fails every operation with -1).
typedef struct csp_hash_set {
  uint32_t digest_size;
  // -2 when no memory, -1 when the hash does not start.
  int (*Hash_AcquireContext)(void** context);
  int (*Hash_ReleaseContext)(void* context);
  int (*Hash_DuplicateContext)(void* context, void** copy);
  int (*Hash_Update)(void* context, const uint8_t* data, uint32_t length);
  // Writes the whole digest.
  int (*Hash_Final)(void* context, uint8_t* digest);
  // One-shot digest of data.
  int (*Hash_Digest)(const uint8_t* data, uint32_t length, uint8_t* digest);
} csp_hash_set;

// The sets of an ALG_ID; NULL when the family has no such set.
const csp_cipher_set* csp_cipher_set_of(ALG_ID alg);
const csp_mac_set* csp_mac_set_of(ALG_ID alg);
const csp_hash_set* csp_hash_set_of(ALG_ID alg);
