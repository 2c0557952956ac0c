// Test certificate authorities and the fixture set: CA keys and certificates, leaf certificates
// of RSA-1024, RSA-2048 and SM2 keys with or without the authority's private extensions
// (1.2.86.21.1.1 and 1.2.86.21.1.3), expired and not-yet-valid ones, the twin certificates of a
// card device (card_sig, card_enc), and an undecodable blob.
// Files: "<prefix>.der" (certificate) and "<prefix>.key.pem" (key, mode 0600, test use only).
#pragma once
#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "vkey/key.h"

namespace vkey {

struct leaf_spec {
  std::string alg = "rsa2048";  // rsa1024, rsa2048, sm2
  bool signing = true;          // key usage: signature, else encryption
  std::string c = "CN", st = "Guangdong", l = "Shenzhen", o = "TAVI Test", cn = "Test User";
  std::string ext11, ext13;     // values (at most 31 bytes); empty leaves the extension out
  // UTCTime texts "YYMMDDhhmmssZ" (years 1950-2049).
  std::string not_before = "200101000000Z", not_after = "491231235959Z";
  uint64_t serial = 0x1001;
};

// A new key: rsa1024, rsa2048 or sm2 (null for another name); the caller frees it.
EVP_PKEY* make_test_key(const std::string& alg);

// A CA with an RSA-2048 (sha256WithRSAEncryption) or SM2 (SM2-with-SM3) key; 0 or a key_code.
int ca_init(const std::string& prefix, const std::string& common_name, const std::string& alg);
// Issues a leaf: `key_file` reuses that key, otherwise a new one of spec.alg is made and written.
int ca_issue(const std::string& ca_prefix, const leaf_spec& spec, const std::string& out_prefix,
             const std::string& key_file = "");
// In memory: the certificate of `subject_key` (an EVP_PKEY) issued by the CA at `ca_prefix`.
int ca_issue_der(const std::string& ca_prefix, const leaf_spec& spec, const void* subject_key, bytes& der);

// The whole fixture set in `dir`, with "fixtures.txt" listing each certificate: name, issuing CA
// (or "-"), expected item-8 length (0 for the undecodable blob).
int make_fixtures(const std::string& dir);

}  // namespace vkey
