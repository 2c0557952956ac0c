// The pure pieces of the SOF library, shared with its tests and fuzzer: the SAF-to-SOF result map
// and the certificate walk that finds a subject public key and its algorithm.
#pragma once
#include <cstdint>

namespace sof {

// The SOF result of a SAF result by the fixed table (0 stays 0; unknown codes, 0xFFFFFFFF and the
// negative certificate-decoder codes give 0x0B000001).
uint32_t map_saf_result(uint32_t saf);

constexpr int kCertMalformed = -702;   // not a certificate, or a walk past the given length
constexpr int kKeyLengthUnknown = -500;  // an RSA modulus neither 1,024 nor 2,048 bits
constexpr uint32_t kMaxPublicKey = 2048;  // the largest subject public key the library takes

// The subject public key of a DER certificate of `len` bytes: the BIT STRING's content, without
// its first byte when that is 0. `key` points into `cert`. 0 or kCertMalformed (also for a key over
// kMaxPublicKey bytes).
int cert_public_key(const uint8_t* cert, uint32_t len, const uint8_t** key, uint32_t* key_len);

// The key algorithm code of a certificate: 40 for a 65-byte key (SM2), else 0 or 10 by the RSA
// modulus length. 0, kKeyLengthUnknown or kCertMalformed.
int cert_key_algorithm(const uint8_t* cert, uint32_t len, uint32_t* code);

// A NUL-terminated UTF-8 text in the ANSI code page (through UTF-16). Without a destination the
// size needed (terminator included) goes to `length`; with one, -14 and that size when `length` is
// smaller, else the bytes written without the terminator. 0, -6 (no length), -5 (no memory), -14,
// or -1 (the text does not convert).
int utf8_to_ansi(const char* utf8, char* destination, int* length);

// Whether the first signer of a DER CMS/PKCS#7 signed message (RSA or SM2) carries signed
// attributes: 0 with *present set, or kCertMalformed when the walk does not reach that signer.
int signed_attributes_present(const uint8_t* msg, uint32_t len, bool* present);

}  // namespace sof
