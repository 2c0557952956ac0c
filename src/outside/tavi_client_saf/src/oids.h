// The object identifiers of the library's messages and envelopes: PKCS#7 and GM/T 0010 content
// types, digests, public-key and symmetric algorithms, one table and lookups both ways.
#pragma once
#include "der.h"

namespace tavi_saf {

enum class oid {
  p7_data,
  p7_signed,
  p7_enveloped,
  p7_digested,
  gm_data,
  gm_signed,
  gm_enveloped,
  sm3,
  sm2_sign,
  sm2_encrypt,
  sm2_with_sm3,
  sm4_ecb,
  sm4_cbc,
  rsa,
  sha1,
  sha256,
  md5,
  des_ede3_cbc,
  message_digest,  // the messageDigest attribute of signed attributes
  none,
};

// The whole OBJECT IDENTIFIER element (tag, length, content).
const bytes& oid_der(oid id);
// The row whose content octets these are; oid::none for any other.
oid oid_of(der::span content);

// AlgorithmIdentifier { id, NULL }.
bytes algorithm(oid id);
// AlgorithmIdentifier { id, params }; empty params are left out.
bytes algorithm(oid id, const bytes& params);

// The digest of a SAF hash identifier (1, 2, 4, 64) and back; oid::none / 0 when there is none.
oid digest_oid(SAF_UINT alg);
SAF_UINT digest_code(oid id);

}  // namespace tavi_saf

namespace tavi_saf {

// ContentInfo { contentType, [0] EXPLICIT content } around one SEQUENCE: the writer, and the
// reader that gives the type and that SEQUENCE's content. The reader wants exactly one ContentInfo.
bytes write_content_info(oid type, const bytes& sequence);
bool read_content_info(const uint8_t* p, size_t n, oid& type, der::reader& content);

}  // namespace tavi_saf
