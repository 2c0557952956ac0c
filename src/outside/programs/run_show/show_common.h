// Pieces the show programs share: the PIN from standard input, files, hex and OpenSSL's own check of
// a signature against a certificate.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace run_show {

using bytes = std::vector<uint8_t>;

// One line of standard input without its line end; the caller wipes it.
std::string read_pin();
// Overwrites the text's bytes before it is released.
void wipe(std::string& secret);

bool read_file(const std::string& path, bytes& out);
std::string hex(const bytes& b, size_t at_most = 16);

// The certificate's subject as one line of UTF-8 ("C = CN, ..., CN = ..."), empty when it is not a
// certificate.
std::string subject_of(const bytes& cert);

// OpenSSL's check of `sig` over `data` with the certificate's public key: RSA PKCS#1 v1.5 with
// SHA-256, or SM2 with SM3 and the standard user ID (the signature in DER).
bool openssl_verifies(const bytes& cert, const bytes& data, const bytes& sig);

}  // namespace run_show
