// The key as the device library sees it: RSA key pairs made on the key (also at ids it already
// holds), the public modulus, the raw private-key operation, and the field set in which card
// devices keep their exchange certificate. Files, labels, the global file, PINs and random
// numbers are the key's common operations (vkey/key.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "vkey/key.h"

namespace vkey {

// Largest modulus the key makes or uses, in bits.
constexpr int max_rsa_bits = 4096;

// A new RSA pair (e = 65537) of `bits` (1,024 to 4,096, a multiple of 8: else k_bad_data) under
// new ids. Needs the user login unless the key's behaviour says otherwise.
int dal_generate_rsa(key& k, int bits, keypair_info& out);
// Replaces the RSA pair held at (pub_id, priv_id) with a fresh pair of `bits`; k_unknown_pair when
// the key holds no RSA pair at those ids. Login as for dal_generate_rsa.
int dal_regenerate_rsa(key& k, uint32_t pub_id, uint32_t priv_id, int bits);
// Stores the RSA pair `evp_pkey` (an EVP_PKEY of 1,024 to 4,096 bits): with `replace` over the RSA
// pair held at (pub_id, priv_id) (k_unknown_pair when there is none), otherwise under new ids,
// which are returned in pub_id and priv_id. Login as for dal_generate_rsa.
int dal_import_rsa(key& k, bool replace, uint32_t& pub_id, uint32_t& priv_id, const void* evp_pkey);
// The modulus of the RSA pair whose public id is `pub_id`, big-endian, bits / 8 bytes.
int dal_modulus(key& k, uint32_t pub_id, bytes& modulus, int& bits);
// in^d mod n with the private key `priv_id`: `n` must equal the modulus length and the value must
// lie below the modulus (k_bad_data). Login as above; presence is checked again before answering.
int dal_rsa_raw(key& k, uint32_t priv_id, const uint8_t* in, size_t n, bytes& out);

// The field set of a certificate: five elements N, P, S, I, U, each a tag byte, a minimal DER
// length and the value: the serialNumber INTEGER element; the subjectPublicKeyInfo and the
// signatureValue without their tag bytes; the extnValue contents of the subject key identifier and
// of the key usage. k_bad_data when the bytes are not a certificate with both extensions.
int card_field_set(const bytes& der, bytes& out);

}  // namespace vkey
