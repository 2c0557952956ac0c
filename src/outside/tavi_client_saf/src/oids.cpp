/*
 * Holds one table of dotted object identifiers indexed by the oid enum, encodes it to DER through
 * OpenSSL once on first use, and answers lookups by enum, by content octets, and between SAF hash
 * codes and digest identifiers. It also writes and reads the ContentInfo wrapper that the signed
 * and digested messages sit in.
 */
#include "oids.h"

#include <openssl/objects.h>

#include <cstring>
#include <vector>

namespace tavi_saf {

namespace {

struct oid_row {
  oid id;
  const char* dotted;
};

const oid_row kOids[] = {
    {oid::p7_data, "1.2.840.113549.1.7.1"},
    {oid::p7_signed, "1.2.840.113549.1.7.2"},
    {oid::p7_enveloped, "1.2.840.113549.1.7.3"},
    {oid::p7_digested, "1.2.840.113549.1.7.5"},
    {oid::gm_data, "1.2.156.10197.6.1.4.2.1"},
    {oid::gm_signed, "1.2.156.10197.6.1.4.2.2"},
    {oid::gm_enveloped, "1.2.156.10197.6.1.4.2.3"},
    {oid::sm3, "1.2.156.10197.1.401"},
    {oid::sm2_sign, "1.2.156.10197.1.301.1"},
    {oid::sm2_encrypt, "1.2.156.10197.1.301.3"},
    {oid::sm2_with_sm3, "1.2.156.10197.1.501"},
    {oid::sm4_ecb, "1.2.156.10197.1.104.1"},
    {oid::sm4_cbc, "1.2.156.10197.1.104.2"},
    {oid::rsa, "1.2.840.113549.1.1.1"},
    {oid::sha1, "1.3.14.3.2.26"},
    {oid::sha256, "2.16.840.1.101.3.4.2.1"},
    {oid::md5, "1.2.840.113549.2.5"},
    {oid::des_ede3_cbc, "1.2.840.113549.3.7"},
    {oid::message_digest, "1.2.840.113549.1.9.4"},
};
constexpr size_t kRows = sizeof kOids / sizeof kOids[0];
// The assert checks only the row count; the rows are stored by their own id, so their order in
// kOids does not matter.
static_assert(kRows == size_t(oid::none), "one row for every identifier");

// The encoded rows, made once from the dotted texts.
const std::vector<bytes>& encoded() {
  static const std::vector<bytes> table = [] {
    std::vector<bytes> t(kRows);
    for (const auto& row : kOids) {
      // The 1 makes OpenSSL take only numeric dotted text. A row that fails to encode stays empty,
      // so oid_der gives it as empty and oid_of can never match it.
      ASN1_OBJECT* o = OBJ_txt2obj(row.dotted, 1);
      unsigned char* p = nullptr;
      int n = o ? i2d_ASN1_OBJECT(o, &p) : 0;
      if (n > 0) t[size_t(row.id)].assign(p, p + n);
      OPENSSL_free(p);
      ASN1_OBJECT_free(o);
    }
    return t;
  }();
  return table;
}

struct digest_row {
  SAF_UINT alg;
  oid id;
};
const digest_row kDigests[] = {{kHashSm3, oid::sm3}, {kHashSha1, oid::sha1}, {kHashSha256, oid::sha256}, {kHashMd5, oid::md5}};

}  // namespace

const bytes& oid_der(oid id) {
  static const bytes empty;
  return id == oid::none ? empty : encoded()[size_t(id)];
}

oid oid_of(der::span content) {
  const auto& t = encoded();
  // The first two bytes of each stored element are skipped as tag and one-byte length, which holds
  // because every listed identifier has fewer than 128 content octets. Example: 1.3.14.3.2.26
  // encodes as 06 05 2B 0E 03 02 1A, a 7-byte entry that matches 5 content octets.
  for (size_t i = 0; i < kRows; ++i)
    if (t[i].size() == content.n + 2 && std::memcmp(t[i].data() + 2, content.p, content.n) == 0) return oid(i);
  return oid::none;
}

// This gives the identifier followed by a DER NULL, the form used for digests and rsaEncryption.
bytes algorithm(oid id) { return algorithm(id, der::null_value()); }

bytes algorithm(oid id, const bytes& params) { return der::wrap(der::kSequence, {&oid_der(id), &params}); }

oid digest_oid(SAF_UINT alg) {
  for (const auto& d : kDigests)
    if (d.alg == alg) return d.id;
  return oid::none;
}

// Returns 0 for an identifier outside the four digests; read_signed turns that into
// SAR_NotSupportYetErr.
SAF_UINT digest_code(oid id) {
  for (const auto& d : kDigests)
    if (d.id == id) return d.alg;
  return 0;
}

}  // namespace tavi_saf

namespace tavi_saf {

bytes write_content_info(oid type, const bytes& sequence) {
  // The caller's SEQUENCE is wrapped whole in a constructed [0], the EXPLICIT tagging of
  // ContentInfo's content.
  bytes explicit0 = der::tlv(der::kContext0Cons, sequence);
  return der::wrap(der::kSequence, {&oid_der(type), &explicit0});
}

bool read_content_info(const uint8_t* p, size_t n, oid& type, der::reader& content) {
  der::reader top(p, n), info, explicit0;
  der::span t;
  // Each level must be used up exactly, so trailing bytes after the ContentInfo, its [0] or the
  // inner SEQUENCE are refused. A null pointer is refused too. An unknown type still succeeds as
  // oid::none, which callers must check.
  if (!p || !top.enter(der::kSequence, info) || !top.empty() || !info.next(der::kOid, t) ||
      !info.enter(der::kContext0Cons, explicit0) || !info.empty() || !explicit0.enter(der::kSequence, content) ||
      !explicit0.empty())
    return false;
  type = oid_of(t);
  return true;
}

}  // namespace tavi_saf
