// Certificate walks over the utility library's DER reader, bounded by the certificate's length,
// and the rebuilding of card devices' exchange certificates.
#include "realcsp/certparse.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "velora/xder.h"

namespace {

// A part of the certificate: its offset and length.
struct span {
  uint32_t pos = 0, len = 0;
};

// One element's header at `pos`: its tag, content offset and content length, all within `len`.
struct element {
  uint8_t tag = 0;
  uint32_t start = 0, content = 0, length = 0;
  uint32_t end() const { return content + length; }
};

// The element at pos, its tag checked first (0 takes any): -702 for another tag, -704 when a
// length runs past the bytes given.
int read_element(const uint8_t* d, uint32_t len, uint32_t pos, uint8_t tag, element& e) {
  if (pos >= len) return CERT_E_LENGTH;
  if (tag && d[pos] != tag) return CERT_E_TAG;
  e.tag = d[pos], e.start = pos;
  uint32_t p = pos + 1, n = 0;
  if (xder_get_length(d, len, &p, &n) != XDER_OK) return CERT_E_LENGTH;
  e.content = p, e.length = n;
  return 0;
}

// pos moves past the element.
int skip(const uint8_t* d, uint32_t len, uint32_t& pos, uint8_t tag) {
  element e;
  int r = read_element(d, len, pos, tag, e);
  if (r == 0) pos = e.end();
  return r;
}

// pos moves into the element's content.
int enter(const uint8_t* d, uint32_t len, uint32_t& pos, uint8_t tag, element* out = nullptr) {
  element e;
  int r = read_element(d, len, pos, tag, e);
  if (r) return r;
  pos = e.content;
  if (out) *out = e;
  return 0;
}

// The walk to the element after the serial number: pos at the tbsCertificate's first element
// after the version; tbs = the tbsCertificate.
int to_serial(const uint8_t* d, uint32_t len, uint32_t& pos, element* cert = nullptr, element* tbs = nullptr) {
  pos = 0;
  int r = enter(d, len, pos, XDER_SEQUENCE, cert);
  if (r == 0) r = enter(d, len, pos, XDER_SEQUENCE, tbs);
  if (r == 0 && pos < len && d[pos] == XDER_CONTEXT_CONSTRUCTED) r = skip(d, len, pos, 0);
  return r;
}

int find_serial(const uint8_t* d, uint32_t len, span& out) {
  uint32_t pos = 0;
  int r = to_serial(d, len, pos);
  if (r) return r;
  if (pos >= len || d[pos] != XDER_INTEGER) return CERT_E_STRUCTURE;
  element e;
  r = read_element(d, len, pos, XDER_INTEGER, e);
  if (r) return r;
  out = {e.start, e.end() - e.start};
  return 0;
}

// From the byte after the element's tag to its end: its length octets and content.
span after_tag(const element& e) { return {e.start + 1, e.end() - e.start - 1}; }

// The subjectPublicKeyInfo element; tbs = the tbsCertificate.
int find_spki_element(const uint8_t* d, uint32_t len, element& spki, element* tbs = nullptr) {
  uint32_t pos = 0;
  if (to_serial(d, len, pos, nullptr, tbs) || skip(d, len, pos, XDER_INTEGER)) return CERT_E_TAG;
  for (int i = 0; i < 4; ++i)  // signature, issuer, validity, subject
    if (skip(d, len, pos, XDER_SEQUENCE)) return CERT_E_TAG;
  return read_element(d, len, pos, XDER_SEQUENCE, spki) ? CERT_E_TAG : 0;
}

int find_signature(const uint8_t* d, uint32_t len, span& out, element* cert = nullptr) {
  uint32_t pos = 0;
  element e;
  if (enter(d, len, pos, XDER_SEQUENCE, cert) || skip(d, len, pos, XDER_SEQUENCE) ||
      skip(d, len, pos, XDER_SEQUENCE) || read_element(d, len, pos, XDER_BIT_STRING, e))
    return CERT_E_TAG;
  out = after_tag(e);
  return 0;
}

// The value of the occurrence-th extension named `oid`: the span of the extnValue's content as it
// is copied (a leading zero byte is dropped unless the value is an INTEGER or a BMPString).
int find_extension(const uint8_t* d, uint32_t len, const char* oid, uint32_t oid_len, uint32_t occurrence,
                   span& out) {
  element spki, tbs;
  int r = find_spki_element(d, len, spki, &tbs);
  if (r) return r;
  uint32_t pos = spki.end();
  // issuerUniqueID and subjectUniqueID may stand before the extensions.
  for (int i = 0; i < 2 && pos < tbs.end() && d[pos] != 0xA3; ++i)
    if (skip(d, len, pos, 0)) return CERT_E_TAG;
  if (pos >= tbs.end()) return CERT_E_NO_EXTENSION;
  element list;
  if (enter(d, len, pos, 0xA3) || enter(d, len, pos, XDER_SEQUENCE, &list)) return CERT_E_TAG;
  if (list.length == 1) return CERT_E_NO_EXTENSION;
  bool found = false;
  uint32_t matches = 0;
  while (int64_t(pos) - int64_t(list.content) < int64_t(list.length) - 1) {
    element ext;
    if (enter(d, len, pos, XDER_SEQUENCE, &ext)) return CERT_E_TAG;
    uint8_t id[256];
    uint32_t id_len = sizeof id;
    r = xder_get_oid_bytes(d, ext.end(), &pos, id, &id_len);
    if (r == XDER_E_OTHER_TAG || r == XDER_E_ROOM) return CERT_E_STRUCTURE;
    if (r) return CERT_E_LENGTH;
    if (pos < ext.end() && d[pos] == XDER_BOOLEAN && skip(d, ext.end(), pos, XDER_BOOLEAN)) return CERT_E_LENGTH;
    char text[255 * 21 + 8];
    int text_len = xder_oid_to_text(id, id_len, text, sizeof text);
    if (text_len < 0) return CERT_E_STRUCTURE;
    if (uint32_t(text_len) == oid_len && std::memcmp(text, oid, oid_len) == 0) {
      if (pos < ext.end() && d[pos] == XDER_BIT_STRING) return CERT_E_BIT_STRING;
      element value;
      if (read_element(d, ext.end(), pos, 0, value)) return CERT_E_LENGTH;
      bool drop = value.tag != XDER_INTEGER && value.tag != XDER_BMP_STRING && value.length && d[value.content] == 0;
      if (matches++ == occurrence) {
        out = {value.content + (drop ? 1 : 0), value.length - (drop ? 1 : 0)};
        found = out.len > 0;
      }
    }
    pos = ext.end();
  }
  return found ? 0 : CERT_E_NO_EXTENSION;
}

int copy(const uint8_t* d, const span& s, uint32_t* position, uint8_t* out, uint32_t* out_len) {
  if (position) *position = s.pos;
  if (out) std::memcpy(out, d + s.pos, s.len);
  if (out_len) *out_len = s.len;
  return 0;
}

// One time of the validity SEQUENCE as "YYYYMMDDhhmmss".
int read_time(const uint8_t* d, uint32_t len, uint32_t& pos, uint8_t tag, char* out) {
  char text[64];
  uint32_t room = sizeof text;
  int r = tag == XDER_UTC_TIME ? xder_get_utc_time(d, len, &pos, text, &room)
                               : xder_get_generalized_time(d, len, &pos, text, &room);
  if (r == XDER_E_OTHER_TAG) return CERT_E_STRUCTURE;
  if (r) return CERT_E_LENGTH;
  if (tag == XDER_UTC_TIME) xder_utc_to_generalized(text, out);
  else xder_copy_time(text, out);
  return 0;
}

// "YYYYMMDDhhmmss" as seconds since 1970, the text read as UTC.
bool utc_seconds(const char* text, time_t& out) {
  struct tm t = {};
  if (std::sscanf(text, "%04d%02d%02d%02d%02d%02d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec) != 6)
    return false;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  out = timegm(&t);
  return true;
}

using buffer = std::unique_ptr<uint8_t[]>;
buffer work(uint64_t n) { return buffer(new (std::nothrow) uint8_t[n]); }

}  // namespace

int Do_GetCertSerialNumber(const uint8_t* cert, uint32_t certLength, uint32_t* position, uint8_t* out,
                           uint32_t* outLength) {
  span s;
  int r = cert ? find_serial(cert, certLength, s) : CERT_E_LENGTH;
  return r ? r : copy(cert, s, position, out, outLength);
}

int Do_GetCertPublicKeyInfo(const uint8_t* cert, uint32_t certLength, uint32_t* position, uint8_t* out,
                            uint32_t* outLength) {
  element e;
  int r = cert ? find_spki_element(cert, certLength, e) : CERT_E_TAG;
  return r ? r : copy(cert, after_tag(e), position, out, outLength);
}

int Do_GetCertSignatureValue(const uint8_t* cert, uint32_t certLength, uint32_t* position, uint8_t* out,
                             uint32_t* outLength) {
  span s;
  int r = cert ? find_signature(cert, certLength, s) : CERT_E_TAG;
  return r ? r : copy(cert, s, position, out, outLength);
}

int Do_GetCertExtension(const uint8_t* cert, uint32_t certLength, uint32_t, const char* oidText,
                        uint32_t oidTextLength, uint32_t occurrence, uint32_t* position, uint8_t* out,
                        uint32_t* outLength) {
  span s;
  int r = cert && oidText ? find_extension(cert, certLength, oidText, oidTextLength, occurrence, s) : CERT_E_TAG;
  return r ? r : copy(cert, s, position, out, outLength);
}

int Do_GetCertValidity(const uint8_t* cert, uint32_t certLength, char* notBefore, char* notAfter) {
  if (!cert || !notBefore || !notAfter) return CERT_E_TAG;
  uint32_t pos = 0;
  int r = to_serial(cert, certLength, pos);
  if (r) return r;
  if (skip(cert, certLength, pos, XDER_INTEGER)) return CERT_E_TAG;
  if (pos >= certLength || cert[pos] != XDER_SEQUENCE) return CERT_E_STRUCTURE;
  if (skip(cert, certLength, pos, XDER_SEQUENCE) || skip(cert, certLength, pos, XDER_SEQUENCE)) return CERT_E_TAG;
  element validity;
  if (enter(cert, certLength, pos, XDER_SEQUENCE, &validity)) return CERT_E_STRUCTURE;
  uint8_t kind = pos < validity.end() ? cert[pos] : 0;
  if (kind != XDER_UTC_TIME && kind != XDER_GENERALIZED_TIME) return CERT_E_STRUCTURE;
  r = read_time(cert, validity.end(), pos, kind, notBefore);
  return r ? r : read_time(cert, validity.end(), pos, kind, notAfter);
}

int Do_VerifyCertValidityAt(const uint8_t* cert, uint32_t certLength, time_t now) {
  char nb[16], na[16];
  int r = Do_GetCertValidity(cert, certLength, nb, na);
  if (r) return r;
  time_t from = 0, to = 0;
  if (!utc_seconds(nb, from) || !utc_seconds(na, to)) return CERT_E_STRUCTURE;
  return now < from || to < now ? CERT_E_TIME : 0;
}

int Do_VerifyCertValidity(const uint8_t* cert, uint32_t certLength) {
  return Do_VerifyCertValidityAt(cert, certLength, std::time(nullptr));
}

int Do_MakeCardCertFields(const uint8_t* cert, uint32_t certLength, uint8_t* out, uint32_t* outLength) {
  if (!out || !outLength) return CERT_E_SIZE;
  buffer w = work(uint64_t(certLength) + 4096);
  if (!w) return CERT_E_MEMORY;
  uint32_t pos = 0, n = 0, at = 0;
  int r = Do_GetCertSerialNumber(cert, certLength, &at, w.get(), &n);
  if (r) return r;
  xder_put_tlv(out, &pos, 'N', w.get(), n);
  if ((r = Do_GetCertPublicKeyInfo(cert, certLength, &at, w.get(), &n))) return r;
  xder_put_tlv(out, &pos, 'P', w.get(), n);
  if ((r = Do_GetCertSignatureValue(cert, certLength, &at, w.get(), &n))) return r;
  xder_put_tlv(out, &pos, 'S', w.get(), n);
  if ((r = Do_GetCertExtension(cert, certLength, 0, "2.5.29.14", 9, 0, &at, w.get(), &n))) return r;
  xder_put_tlv(out, &pos, 'I', w.get(), n);
  if ((r = Do_GetCertExtension(cert, certLength, 0, "2.5.29.15", 9, 0, &at, w.get(), &n))) return r;
  xder_put_tlv(out, &pos, 'U', w.get(), n);
  *outLength = pos;
  return 0;
}

int Do_ReBuildCertFromFields(const uint8_t* templ, uint32_t templateLength, const uint8_t* fields,
                             uint32_t fieldsLength, uint8_t* out, uint32_t* outLength) {
  if (!fields) return CERT_E_LENGTH;
  const char kOrder[] = "NPSIU";
  const uint8_t* value[5];
  uint32_t size[5];
  uint32_t pos = 0;
  for (int i = 0; i < 5; ++i) {
    if (xder_expect_tag(fields, fieldsLength, &pos, uint8_t(kOrder[i])) != XDER_OK) {
      return pos < fieldsLength ? CERT_E_FIELD_TAG : CERT_E_LENGTH;
    }
    if (xder_get_length(fields, fieldsLength, &pos, &size[i]) != XDER_OK) return CERT_E_LENGTH;
    value[i] = fields + pos;
    pos += size[i];
  }
  return Do_ReBuildCert(templ, templateLength, value[0], size[0], value[1], size[1], value[2], size[2], value[3],
                        size[3], value[4], size[4], out, outLength);
}

int Do_ReBuildCert(const uint8_t* templ, uint32_t templateLength, const uint8_t* n, uint32_t nLength,
                   const uint8_t* p, uint32_t pLength, const uint8_t* s, uint32_t sLength, const uint8_t* i,
                   uint32_t iLength, const uint8_t* u, uint32_t uLength, uint8_t* out, uint32_t* outLength) {
  if (!templ || templateLength < 64 ||
      uint64_t(nLength) + pLength + sLength + iLength + uLength > 2048)
    return CERT_E_SIZE;
  if (!out || !outLength || (nLength && !n) || (pLength && !p) || (sLength && !s) || (iLength && !i) ||
      (uLength && !u))
    return CERT_E_SIZE;
  const uint64_t room = uint64_t(templateLength) + 4096;
  buffer w = work(room);
  if (!w) return CERT_E_MEMORY;
  // The template's parts: the public-key info and signature value from their length octets on,
  // the Certificate and the tbsCertificate.
  element spki, tbs, cert;
  span sig;
  if (find_spki_element(templ, templateLength, spki, &tbs) || find_signature(templ, templateLength, sig, &cert))
    return CERT_E_TAG;
  const span pk = after_tag(spki);
  if (pk.pos + pk.len > tbs.end() || sig.pos < tbs.end()) return CERT_E_TAG;
  // New lengths: the tbsCertificate with P in place of the old public-key info, the Certificate
  // with the new tbsCertificate header, P and S.
  const uint64_t tbs_before = pk.pos - tbs.content;            // up to and including the public-key info's tag
  const uint64_t tbs_after = tbs.end() - (pk.pos + pk.len);    // the rest of the tbsCertificate
  const uint64_t new_tbs = tbs_before + pLength + tbs_after;
  uint32_t tbs_header = 0;
  xder_size_tlv(uint32_t(new_tbs), &tbs_header);
  tbs_header -= uint32_t(new_tbs);
  const uint64_t between = sig.pos - (pk.pos + pk.len);        // the rest of the tbs, the algorithm, the BIT STRING tag
  const uint64_t new_cert = tbs_header + tbs_before + pLength + between + sLength;
  uint32_t total = 0;
  xder_size_tlv(uint32_t(new_cert), &total);
  if (new_cert > 0xFFFFFFF || total > room) return CERT_E_SIZE;
  uint8_t* c = w.get();
  uint32_t at = 0;
  xder_put_tag_length(c, &at, XDER_SEQUENCE, uint32_t(new_cert));
  xder_put_tag_length(c, &at, XDER_SEQUENCE, uint32_t(new_tbs));
  std::memcpy(c + at, templ + tbs.content, tbs_before), at += uint32_t(tbs_before);
  std::memcpy(c + at, p, pLength), at += pLength;
  std::memcpy(c + at, templ + pk.pos + pk.len, between), at += uint32_t(between);
  std::memcpy(c + at, s, sLength), at += sLength;
  // The serial number, subject key identifier and key usage are found in the new certificate and
  // overwritten in place; each replacement has the length of what it replaces.
  span where;
  if (find_serial(c, total, where) || where.len != nLength) return CERT_E_SIZE;
  std::memcpy(c + where.pos, n, nLength);
  if (find_extension(c, total, "2.5.29.14", 9, 0, where) || where.len != iLength) return CERT_E_SIZE;
  std::memcpy(c + where.pos, i, iLength);
  if (find_extension(c, total, "2.5.29.15", 9, 0, where) || where.len != uLength) return CERT_E_SIZE;
  std::memcpy(c + where.pos, u, uLength);
  std::memcpy(out, c, total);
  *outLength = total;
  return 0;
}
