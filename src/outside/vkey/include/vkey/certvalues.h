// Values every face derives from a certificate's DER bytes, by one function each.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vkey/key.h"

namespace vkey {

// The subjectPublicKey BIT STRING's content without its unused-bits byte: 65 bytes (04 || X || Y)
// for SM2, the RSAPublicKey DER for RSA. k_bad_data when the bytes are not a certificate.
int cert_public_key(const uint8_t* der, size_t n, bytes& out);
// Item 3: the subject's X.500 text ("C=.., S=.., L=.., O=.., CN=..") in code page 936.
// Item 8: the upper-case hex of the public-key bytes (130 characters for SM2, 280 for RSA-1024).
// Other items: k_unsupported.
int cert_item(const uint8_t* der, size_t n, int item, std::string& out);
// The string value (UTF8String, PrintableString or IA5String) of the extension `oid` (dotted
// text); k_no_extension when the certificate has none, k_bad_data for undecodable input.
int cert_extension_text(const uint8_t* der, size_t n, const std::string& oid, bytes& out);

}  // namespace vkey
