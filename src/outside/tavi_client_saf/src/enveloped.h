// Envelopes: EnvelopedData for one recipient in three forms, written by hand, and the reader and
// opener that serve all of them (and other producers' key-transport envelopes).
//   pkcs7: PKCS#7 types, version 0, recipient by issuer and serial number (RSA recipients);
//   gm:    GM/T 0010 types, version 0, recipient by issuer and serial number (SM2 recipients);
//   cms:   PKCS#7 types, version 2, recipient by subject key identifier (RSA or SM2).
#pragma once
#include <vector>

#include "container_key.h"
#include "symmetric.h"

namespace tavi_saf {

enum class envelope_form { pkcs7, gm, cms };

// The envelope of the data for the recipient's certificate with the cipher. With `dry` nothing is
// encrypted: the envelope has its longest size (the length a caller must offer).
SAF_UINT write_envelope(envelope_form form, X509* recipient, const cipher_def& c, const uint8_t* data, size_t n,
                        bool dry, bytes& out);

struct envelope_recipient {
  uint8_t rid_tag = 0;  // SEQUENCE: issuer and serial number; [0]: subject key identifier
  der::span rid_content, rid_whole;
  oid key_alg = oid::none;
  der::span encrypted_key;
};

struct envelope_parts {
  oid type = oid::none;  // p7_enveloped or gm_enveloped
  unsigned version = 0;
  std::vector<envelope_recipient> recipients;  // key-transport recipients only
  const cipher_def* cipher = nullptr;
  der::span iv, ciphertext;
};
// SAR_IndataErr for anything but one whole, well-formed envelope; SAR_NotSupportYetErr for a
// content cipher outside the library's table.
SAF_UINT read_envelope(const uint8_t* p, size_t n, envelope_parts& out);

// Opens the envelope with the container's pair: the recipient is the one that names the
// certificate the key holds for the pair. SAR_DecryptErr when no recipient names it or the
// session key or padding is wrong.
SAF_UINT open_envelope(vkey::key& k, const container_key& pair, const envelope_parts& e, bytes& plain);

// The envelope files: "TAVIENV1" and the cms form of the whole file.
extern const char kEnvelopeFileMagic[8];

}  // namespace tavi_saf
