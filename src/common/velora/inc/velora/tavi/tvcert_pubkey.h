// Public key of a DER certificate, found by walking its structure with the DER codec.
#pragma once
#include <cstdint>

// Copies the subjectPublicKey content (without a leading 0x00 count octet) to `out`.
// *out_len in: the room of `out`; out: the key's length. A null `out` only stores the length.
// Returns 0, -41 when the walk fails or leaves the input, -14 when `out` is too small.
int tvcert_get_pubkey(const uint8_t* der, uint32_t der_len, uint8_t* out, uint32_t* out_len);
