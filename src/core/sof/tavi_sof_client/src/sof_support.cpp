/*
 * Maps SAF result codes to SOF codes through a table of code runs, and walks DER certificates and
 * CMS signed messages with the xder reader. cert_public_key finds the subject public key inside
 * the caller's buffer, so the pointer it returns is valid only while that certificate is.
 * cert_key_algorithm builds on it, reading the key length or the RSA modulus.
 * signed_attributes_present walks a signed message down to its first signer. The UTF-8 conversion
 * is handed straight to xencoding.
 */
#include "sof_support.h"

#include <initializer_list>

#include "velora/xder.h"
#include "velora/xencoding.h"

namespace sof {

namespace {

// A run of SAF codes and the SOF code of its first; the others follow in step.
struct MapRow {
  uint32_t first, last, to;
};

// Rows are searched in order and their runs do not overlap. Different SAF codes may share one SOF
// code: 0x02000201 and 0x02000403 both give 0x0B000201.
constexpr MapRow kMap[] = {
    {0x02000002, 0x02000009, 0x0B000002},
    {0x02000010, 0x02000012, 0x0B000010},
    {0x02000100, 0x02000101, 0x0B000100},
    {0x02000200, 0x02000200, 0x0B000200},
    {0x02000201, 0x02000201, 0x0B000201},
    {0x02000300, 0x02000300, 0x0B000300},
    {0x02000302, 0x02000304, 0x0B000302},
    {0x02000306, 0x02000306, 0x0B000306},
    {0x02000308, 0x02000308, 0x0B000308},
    {0x02000310, 0x02000310, 0x0B000310},
    {0x02000311, 0x02000311, 0x0B000311},
    {0x02000316, 0x02000316, 0xFFFFFFFD},  // revoked: -3
    {0x02000317, 0x02000317, 0xFFFFFFFB},  // not yet valid: -5
    {0x02000318, 0x02000318, 0xFFFFFFFE},  // expired: -2
    {0x02000319, 0x02000319, 0xFFFFFFFF},  // not trusted: -1
    {0x02000400, 0x02000402, 0x0B000400},
    {0x02000403, 0x02000403, 0x0B000201},
    {0x02000501, 0x02000501, 0x0B000310},
    {0x02000507, 0x02000507, 0x0B000428},
    {0x0200050A, 0x0200050A, 0x0B000429},
    {0x0200050B, 0x0200050B, 0x0B000500},
    {0x0200050C, 0x0200050C, 0xFFFFFFFC},  // black list: -4
};

constexpr uint32_t kMapDefault = 0x0B000001;

}  // namespace

uint32_t map_saf_result(uint32_t saf) {
  // Success passes through before the table is searched.
  if (saf == 0) return 0;
  // The offset within a run is kept: 0x02000005 lies in the first row and gives 0x0B000002 + 3 =
  // 0x0B000005. A one-code row gives its `to` unchanged.
  for (const MapRow& r : kMap)
    if (saf >= r.first && saf <= r.last) return r.to + (saf - r.first);
  // Codes that fall in a gap between runs, such as 0x0200000A, get this default.
  return kMapDefault;
}

int cert_public_key(const uint8_t* cert, uint32_t len, const uint8_t** key, uint32_t* key_len) {
  if (!cert) return kCertMalformed;
  uint32_t pos = 0, body = 0;
  if (xder_enter_sequence(cert, len, &pos, &body)) return kCertMalformed;  // Certificate
  // Later reads are bounded by the end of the outer SEQUENCE rather than by `len`, so any bytes
  // after the certificate are ignored.
  const uint32_t end = pos + body;                                          // the walk stays inside it
  if (xder_enter_sequence(cert, end, &pos)) return kCertMalformed;          // TBSCertificate
  bool version = false;
  // The version field [0] is optional and is skipped only when that tag is found.
  xder_is_tag(cert, end, pos, XDER_CONTEXT_CONSTRUCTED, &version);
  if (version && xder_skip(cert, end, &pos, XDER_CONTEXT_CONSTRUCTED)) return kCertMalformed;
  // serialNumber, signature, issuer, validity, subject
  for (uint8_t tag : {XDER_INTEGER, XDER_SEQUENCE, XDER_SEQUENCE, XDER_SEQUENCE, XDER_SEQUENCE})
    if (xder_skip(cert, end, &pos, tag)) return kCertMalformed;
  // The walk enters subjectPublicKeyInfo and skips its AlgorithmIdentifier to reach the BIT
  // STRING.
  if (xder_enter_sequence(cert, end, &pos)) return kCertMalformed;  // subjectPublicKeyInfo
  if (xder_skip(cert, end, &pos, XDER_SEQUENCE)) return kCertMalformed;
  uint32_t n = 0;
  if (xder_read_tag(cert, end, &pos, XDER_BIT_STRING) || xder_get_length(cert, end, &pos, &n)) return kCertMalformed;
  const uint8_t* bits = cert + pos;
  // A leading 0 unused-bits byte is dropped. For example, 66 content bytes starting with 0 give a
  // 65-byte key.
  if (n > 0 && bits[0] == 0) ++bits, --n;
  // The size limit is checked after that byte is dropped.
  if (n > kMaxPublicKey) return kCertMalformed;
  *key = bits;
  *key_len = n;
  return 0;
}

int cert_key_algorithm(const uint8_t* cert, uint32_t len, uint32_t* code) {
  const uint8_t* key = nullptr;
  uint32_t n = 0;
  int rc = cert_public_key(cert, len, &key, &n);
  if (rc) return rc;
  // A 65-byte key is classed as SM2 without any further parsing.
  if (n == 65) {
    *code = 40;
    return 0;
  }
  // Any other key is read as a SEQUENCE whose first INTEGER is the RSA modulus.
  uint32_t pos = 0, modulus = 0;
  if (xder_enter_sequence(key, n, &pos) || xder_read_tag(key, n, &pos, XDER_INTEGER) ||
      xder_get_length(key, n, &pos, &modulus))
    return kCertMalformed;
  // A leading 0 sign byte is not counted. A 129-byte modulus starting with 0 counts as 128 and
  // gives code 0; a 257-byte one counts as 256 and gives code 10.
  if (modulus > 0 && key[pos] == 0) --modulus;
  if (modulus == 128) *code = 0;
  else if (modulus == 256) *code = 10;
  else return kKeyLengthUnknown;
  return 0;
}

int utf8_to_ansi(const char* utf8, char* destination, int* length) {
  return xencoding_utf8_to_ansi(utf8, destination, length);
}

int signed_attributes_present(const uint8_t* msg, uint32_t len, bool* present) {
  if (!msg || !present) return kCertMalformed;
  uint32_t pos = 0, end = len, n = 0;
  // Enters the element at pos (of `tag`): the walk then stays inside it.
  auto enter = [&](uint8_t tag) {
    if (xder_read_tag(msg, end, &pos, tag) || xder_get_length(msg, end, &pos, &n)) return false;
    // Narrowing `end` keeps every later step inside the element just entered.
    end = pos + n;
    return true;
  };
  auto is = [&](uint8_t tag) {
    bool yes = false;
    // A reader error counts as "not this tag", the same as a mismatch.
    return xder_is_tag(msg, end, pos, tag, &yes) == XDER_OK && yes;
  };
  if (!enter(XDER_SEQUENCE) || xder_skip(msg, end, &pos, XDER_OID) || !enter(XDER_CONTEXT_CONSTRUCTED) ||
      !enter(XDER_SEQUENCE))  // ContentInfo, contentType, [0], SignedData
    return kCertMalformed;
  // version, digestAlgorithms, encapContentInfo, then certificates [0] and crls [1] when present
  for (uint8_t tag : {XDER_INTEGER, XDER_SET, XDER_SEQUENCE})
    if (xder_skip(msg, end, &pos, tag)) return kCertMalformed;
  // The optional certificates [0] and crls [1] are skipped only when they are present.
  for (uint8_t tag : {uint8_t(XDER_CONTEXT_CONSTRUCTED), uint8_t(XDER_CONTEXT_CONSTRUCTED | 1)})
    if (is(tag) && xder_skip(msg, end, &pos, tag)) return kCertMalformed;
  if (!enter(XDER_SET) || !enter(XDER_SEQUENCE) || xder_skip(msg, end, &pos, XDER_INTEGER))  // signerInfos, first
    return kCertMalformed;
  // sid: issuerAndSerialNumber, or subjectKeyIdentifier [0]
  const uint8_t sid = is(XDER_SEQUENCE) ? XDER_SEQUENCE : XDER_CONTEXT;
  // After the sid and digestAlgorithm, the optional signedAttrs [0] comes next.
  if (xder_skip(msg, end, &pos, sid) || xder_skip(msg, end, &pos, XDER_SEQUENCE)) return kCertMalformed;
  *present = is(XDER_CONTEXT_CONSTRUCTED);  // signedAttrs [0]
  return 0;
}

}  // namespace sof
