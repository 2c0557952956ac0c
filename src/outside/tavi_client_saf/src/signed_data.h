// Signed messages of PKCS#7 and GM/T 0010 (the same SignedData with other content types), digested
// data, and the rewrite of a signed message's content types. Written by hand without signed
// attributes; read from any producer, attributes included.
#pragma once
#include <vector>

#include "der.h"

namespace tavi_saf {

// What the writer puts in a message; the signature is made by the caller over the hash this
// describes.
struct signed_message {
  bool gm = false;          // GM/T 0010 content types, SM2 signature algorithm
  bool sm2 = false;         // the signer's key
  SAF_UINT digest_alg = 0;  // SAF hash identifier
  bool attached = true;     // the content is carried
  const uint8_t* content = nullptr;
  size_t content_len = 0;
  std::vector<bytes> certs;  // the signer's certificate first, then any extras
  bytes signer_id;           // the signer's IssuerAndSerialNumber
};
bytes write_signed(const signed_message& m, const bytes& signature);

// A message's parts, seen in the caller's bytes.
struct signed_parts {
  bool gm = false;
  bool has_content = false;
  der::span content;
  SAF_UINT digest_alg = 0;  // of the (first) signer
  der::span cert;           // the signer's certificate; empty when the message does not carry it
  der::span signature;
  bool has_attrs = false;
  der::span attrs;           // the signed attributes' content octets
  der::span message_digest;  // the messageDigest attribute's octets; empty when absent
};
// SAR_IndataErr for anything but one whole, well-formed signed message; SAR_NotSupportYetErr for a
// digest algorithm without a SAF identifier.
SAF_UINT read_signed(const uint8_t* p, size_t n, signed_parts& out);

// DigestedData of PKCS#7 over the content with its digest.
bytes write_digested(SAF_UINT digest_alg, const uint8_t* content, size_t n, const bytes& digest);

// The signed message re-encoded with its two content types (outside and of the content) of the
// other family: to GM/T 0010 when `to_gm`, else to PKCS#7. SAR_IndataErr for anything else.
SAF_UINT replace_content_types(const uint8_t* p, size_t n, bool to_gm, bytes& out);

}  // namespace tavi_saf
