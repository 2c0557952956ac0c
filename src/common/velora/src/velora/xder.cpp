/*
 * Encodes and decodes DER tag-length-value items in caller buffers, with the reading or writing
 * position passed by pointer. The size helpers compute how many bytes an item takes, so the caller
 * can allocate before the put functions, which write without bounds checks. The get functions read
 * through read_header, which checks that the declared content fits the input, and they move the
 * position only on success. Object identifiers map to kXderOidTable, where no function shown
 * accepts or returns row 0. Times are handled as UTCTime and GeneralizedTime text, with parsers,
 * formatters and converters between the two.
 */
#include "velora/xder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Short form below 0x80; otherwise a 0x81-0x84 prefix followed by 1-4 length bytes. Example: 300
// gives 3 bytes (82 01 2C).
uint32_t length_field_size(uint32_t n) {
  if (n < 0x80) return 1;
  if (n <= 0xFF) return 2;
  if (n <= 0xFFFF) return 3;
  if (n <= 0xFFFFFF) return 4;
  return 5;
}

// Counts the minimal big-endian bytes for v, then adds a leading zero when the top bit is set so
// the value stays positive. Example: 0x80 gives 2 (00 80), and 0xFFFFFFFF gives 5.
uint32_t integer_content_size(uint32_t v) {
  uint32_t n = 1;
  while (n < 4 && (v >> (8 * n)) != 0) ++n;
  if ((v >> (8 * n - 1)) & 1) ++n;  // top bit set: leading 0x00
  return n;
}

const oid_entry* row_of(uint32_t oid_tag) {
  if (oid_tag == 0 || oid_tag >= kXderOidRows) return nullptr;
  return &kXderOidTable[oid_tag];
}

// Reads a tag and its length; the content must lie within the input.
int read_header(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t* tag, uint32_t* length) {
  // Works on a local copy p, so *pos moves only when the length field is also valid.
  if (*pos >= len) return XDER_E_LENGTH;
  uint32_t p = *pos;
  *tag = buf[p++];
  int rc = xder_get_length(buf, len, &p, length);
  if (rc) return rc;
  *pos = p;
  return XDER_OK;
}

// A null out only reports the size. A short buffer gets XDER_E_ROOM with the needed size in
// *out_len.
int copy_out(const uint8_t* src, uint32_t n, uint8_t* out, uint32_t* out_len) {
  if (out && *out_len < n) {
    *out_len = n;
    return XDER_E_ROOM;
  }
  if (out && n) std::memcpy(out, src, n);
  *out_len = n;
  return XDER_OK;
}

int get_time(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t want, char* out, uint32_t* out_len) {
  uint32_t p = *pos;
  uint8_t tag = 0;
  uint32_t n = 0;
  int rc = read_header(buf, len, &p, &tag, &n);
  if (rc) return rc;
  if (tag != want) return XDER_E_OTHER_TAG;
  // The extra byte is the terminator added after the time text.
  if (out && *out_len < n + 1) {
    *out_len = n + 1;
    return XDER_E_ROOM;
  }
  if (out) {
    if (n) std::memcpy(out, buf + p, n);
    out[n] = 0;
  }
  *out_len = n + 1;
  *pos = p + n;
  return XDER_OK;
}

// One field of a time text: up to `width` characters read as "%d", never past the terminator.
void read_field(const char* text, size_t text_len, size_t at, int width, int* value) {
  if (at >= text_len) return;
  char part[5] = {0};
  std::memcpy(part, text + at, std::min<size_t>(width, text_len - at));
  int v = 0;
  if (std::sscanf(part, "%d", &v) == 1) *value = v;
}

int parse_time(const char* text, int year_digits, int* year, int* month, int* day, int* hour, int* minute,
               int* second) {
  *year = *month = *day = *hour = *minute = *second = 0;
  if (!text) return XDER_E_TIME;
  size_t n = std::strlen(text);
  size_t at = 0;
  read_field(text, n, at, year_digits, year);
  // Two-digit years 00-50 map to 2000-2050, and 51-99 to 1951-1999. Example: "49..." gives 2049.
  if (year_digits == 2) *year += *year <= 50 ? 2000 : 1900;
  at += year_digits;
  read_field(text, n, at, 2, month);
  at += 2;
  if (*month < 1 || *month > 12) return XDER_E_TIME;
  read_field(text, n, at, 2, day);
  at += 2;
  if (*day < 1 || *day > 31) return XDER_E_TIME;
  int* rest[3] = {hour, minute, second};
  const int limits[3] = {23, 59, 59};
  for (int i = 0; i < 3; ++i) {
    // A 'Z' ends the text early and leaves the remaining fields at 0. Example: "2401150930Z" gives
    // 2024-01-15 09:30:00.
    if (at < n && text[at] == 'Z') return XDER_OK;
    read_field(text, n, at, 2, rest[i]);
    at += 2;
    if (*rest[i] < 0 || *rest[i] > limits[i]) return XDER_E_TIME;
  }
  return XDER_OK;
}

}  // namespace

// ---- sizes

int xder_size_integer(uint32_t value, uint32_t* size) {
  *size = 2 + integer_content_size(value);
  return XDER_OK;
}

// One tag byte, the length field and n content bytes. Example: n = 200 gives 1 + 2 + 200 = 203.
int xder_size_tlv(uint32_t n, uint32_t* size) {
  *size = 1 + length_field_size(n) + n;
  return XDER_OK;
}

// The counted form adds one content byte for the unused-bits count.
int xder_size_bit_string(uint32_t n, bool counted, uint32_t* size) { return xder_size_tlv(counted ? n + 1 : n, size); }

int xder_size_bit_string_counted(uint32_t n, uint32_t* size) { return xder_size_tlv(n + 1, size); }

int xder_size_oid(uint32_t oid_tag, uint32_t* size) {
  const oid_entry* row = row_of(oid_tag);
  if (!row) return XDER_E_OID;
  return xder_size_tlv(row->length, size);
}

int xder_size_header(uint32_t length, uint32_t b, uint32_t c, uint32_t* size) {
  *size = b + c + length_field_size(length);
  return XDER_OK;
}

// ---- encoders

int xder_put_tag(uint8_t* buf, uint32_t* pos, uint8_t tag) {
  // No bounds check; the buffer must have been sized with the size functions.
  buf[(*pos)++] = tag;
  return XDER_OK;
}

int xder_put_length(uint8_t* buf, uint32_t* pos, uint32_t length) {
  uint32_t size = length_field_size(length);
  if (size == 1) {
    buf[(*pos)++] = static_cast<uint8_t>(length);
    return XDER_OK;
  }
  // Long form: 0x80 plus the number of length bytes, then the length in big-endian order. Example:
  // 300 gives 82 01 2C.
  buf[(*pos)++] = static_cast<uint8_t>(0x80 + size - 1);
  for (uint32_t i = size - 1; i > 0; --i) buf[(*pos)++] = static_cast<uint8_t>(length >> (8 * (i - 1)));
  return XDER_OK;
}

int xder_put_tag_length(uint8_t* buf, uint32_t* pos, uint8_t tag, uint32_t length) {
  xder_put_tag(buf, pos, tag);
  return xder_put_length(buf, pos, length);
}

int xder_put_context_tag(uint8_t* buf, uint32_t* pos, uint8_t n) {
  // This overload always uses the constructed context class.
  return xder_put_tag(buf, pos, static_cast<uint8_t>(XDER_CONTEXT_CONSTRUCTED + n));
}

int xder_put_context_tag(uint8_t* buf, uint32_t* pos, uint8_t n, bool constructed) {
  return xder_put_tag(buf, pos, static_cast<uint8_t>((constructed ? XDER_CONTEXT_CONSTRUCTED : XDER_CONTEXT) + n));
}

int xder_put_integer(uint8_t* buf, uint32_t* pos, uint32_t value) {
  uint32_t n = integer_content_size(value);
  xder_put_tag_length(buf, pos, XDER_INTEGER, n);
  // When n is 5, the top byte is the zero pad; it is written as 0 directly, because shifting a
  // uint32_t by 32 is undefined.
  for (uint32_t i = n; i > 0; --i) buf[(*pos)++] = i > 4 ? 0 : static_cast<uint8_t>(value >> (8 * (i - 1)));
  return XDER_OK;
}

int xder_put_tlv(uint8_t* buf, uint32_t* pos, uint8_t tag, const uint8_t* content, uint32_t n) {
  xder_put_tag_length(buf, pos, tag, n);
  if (n) std::memcpy(buf + *pos, content, n);
  *pos += n;
  return XDER_OK;
}

int xder_put_oid_bytes(uint8_t* buf, uint32_t* pos, const uint8_t* oid, uint32_t n) {
  return xder_put_tlv(buf, pos, XDER_OID, oid, n);
}

int xder_put_oid(uint8_t* buf, uint32_t* pos, uint32_t oid_tag) {
  const oid_entry* row = row_of(oid_tag);
  if (!row) return XDER_E_OID;
  return xder_put_tlv(buf, pos, XDER_OID, row->bytes, row->length);
}

// ---- decoders

int xder_expect_tag(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t tag) {
  if (*pos >= len) return XDER_E_LENGTH;
  if (buf[*pos] != tag) return XDER_E_TAG;
  // Only the tag byte is consumed; the length is not read.
  ++*pos;
  return XDER_OK;
}

int xder_read_tag(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t tag) {
  int rc = xder_expect_tag(buf, len, pos, tag);
  // Same as xder_expect_tag, except that a mismatch reports XDER_E_OTHER_TAG instead of
  // XDER_E_TAG.
  return rc == XDER_E_TAG ? XDER_E_OTHER_TAG : rc;
}

int xder_expect_context_tag(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t n) {
  return xder_expect_tag(buf, len, pos, static_cast<uint8_t>(XDER_CONTEXT_CONSTRUCTED + n));
}

int xder_expect_context_tag(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t n, bool* constructed) {
  if (*pos >= len) return XDER_E_LENGTH;
  uint8_t tag = buf[*pos];
  // Only the low four bits are compared, so n matches modulo 16. The high nibble decides
  // constructed.
  if ((tag & 0x0F) != (n & 0x0F)) return XDER_E_TAG;
  *constructed = (tag & 0xF0) == XDER_CONTEXT_CONSTRUCTED;
  ++*pos;
  return XDER_OK;
}

int xder_is_tag(const uint8_t* buf, uint32_t len, uint32_t pos, uint8_t tag, bool* yes) {
  *yes = pos < len && buf[pos] == tag;
  return XDER_OK;
}

int xder_is_context_tag(const uint8_t* buf, uint32_t len, uint32_t pos, uint8_t n, bool* yes) {
  return xder_is_tag(buf, len, pos, static_cast<uint8_t>(XDER_CONTEXT_CONSTRUCTED + n), yes);
}

int xder_is_context_tag(const uint8_t* buf, uint32_t len, uint32_t pos, uint8_t n, bool constructed, bool* yes) {
  return xder_is_tag(buf, len, pos, static_cast<uint8_t>((constructed ? XDER_CONTEXT_CONSTRUCTED : XDER_CONTEXT) + n),
                     yes);
}

int xder_get_length(const uint8_t* buf, uint32_t len, uint32_t* pos, uint32_t* length) {
  uint32_t p = *pos;
  if (p >= len) return XDER_E_LENGTH;
  uint8_t first = buf[p++];
  uint32_t n = first;
  if (first & 0x80) {
    uint32_t count = first & 0x7F;
    // Accepts 1-4 length bytes, which must all lie in the input; the lone 0x80 byte and counts
    // above four are rejected.
    if (count < 1 || count > 4 || len - p < count) return XDER_E_LENGTH;
    n = 0;
    for (uint32_t i = 0; i < count; ++i) n = (n << 8) | buf[p++];
  }
  // Compared against the bytes remaining, written as len - p, which cannot wrap because p <= len
  // here. Example: 82 01 2C needs at least 300 bytes after it.
  if (n > len - p) return XDER_E_LENGTH;
  *length = n;
  *pos = p;
  return XDER_OK;
}

int xder_skip(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t tag) {
  uint32_t p = *pos;
  uint8_t found = 0;
  uint32_t n = 0;
  int rc = read_header(buf, len, &p, &found, &n);
  if (rc) return rc;
  if (found != tag) return XDER_E_OTHER_TAG;
  *pos = p + n;
  return XDER_OK;
}

int xder_enter_sequence(const uint8_t* buf, uint32_t len, uint32_t* pos, uint32_t* content_length) {
  uint32_t p = *pos;
  uint8_t found = 0;
  uint32_t n = 0;
  int rc = read_header(buf, len, &p, &found, &n);
  if (rc) return rc;
  if (found != XDER_SEQUENCE) return XDER_E_OTHER_TAG;
  // content_length is optional. The position is left at the start of the content, so the members
  // can be read next.
  if (content_length) *content_length = n;
  *pos = p;
  return XDER_OK;
}

// Copies the whole item, header included. A tag of 0 accepts any tag.
int xder_get_tlv(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t tag, uint8_t* out, uint32_t* out_len) {
  uint32_t start = *pos, p = *pos;
  uint8_t found = 0;
  uint32_t n = 0;
  int rc = read_header(buf, len, &p, &found, &n);
  if (rc) return rc;
  if (tag != 0 && found != tag) return XDER_E_OTHER_TAG;
  uint32_t total = p + n - start;
  rc = copy_out(buf + start, total, out, out_len);
  if (rc) return rc;
  *pos = start + total;
  return XDER_OK;
}

int xder_get_integer(const uint8_t* buf, uint32_t len, uint32_t* pos, uint32_t* value) {
  uint32_t p = *pos;
  uint8_t found = 0;
  uint32_t n = 0;
  int rc = read_header(buf, len, &p, &found, &n);
  if (rc) return rc;
  // Up to five content bytes are accepted so that a leading zero pad fits; v keeps the low 32
  // bits.
  if (found != XDER_INTEGER || n > 5) return XDER_E_TAG;
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | buf[p + i];
  *value = v;
  *pos = p + n;
  return XDER_OK;
}

int xder_get_integer_bytes(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t* out, uint32_t* out_len) {
  uint32_t p = *pos;
  uint8_t found = 0;
  uint32_t n = 0;
  int rc = read_header(buf, len, &p, &found, &n);
  if (rc) return rc;
  if (found != XDER_INTEGER) return XDER_E_OTHER_TAG;
  // One leading 0x00 is dropped so out holds only the magnitude bytes. Example: 02 02 00 80 gives
  // {0x80}.
  uint32_t skip = (n > 0 && buf[p] == 0) ? 1 : 0;
  rc = copy_out(buf + p + skip, n - skip, out, out_len);
  if (rc) return rc;
  *pos = p + n;
  return XDER_OK;
}

int xder_get_string(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t* tag, uint8_t* out, uint32_t* out_len) {
  uint32_t p = *pos;
  uint8_t found = 0;
  uint32_t n = 0;
  int rc = read_header(buf, len, &p, &found, &n);
  if (rc) return rc;
  if (*tag != 0 && found != *tag) return XDER_E_OTHER_TAG;
  // A leading zero byte is stripped from any tag except INTEGER and BMP strings. A *tag of 0
  // accepts any tag and reports the one found.
  uint32_t skip = (found != XDER_INTEGER && found != XDER_BMP_STRING && n > 0 && buf[p] == 0) ? 1 : 0;
  rc = copy_out(buf + p + skip, n - skip, out, out_len);
  if (rc) return rc;
  *tag = found;
  *pos = p + n;
  return XDER_OK;
}

int xder_get_bit_string(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t* out, uint32_t* out_len) {
  uint32_t p = *pos;
  uint8_t found = 0;
  uint32_t n = 0;
  int rc = read_header(buf, len, &p, &found, &n);
  if (rc) return rc;
  if (found != XDER_BIT_STRING) return XDER_E_OTHER_TAG;
  // The first content byte is the unused-bits count, which must be 0-7; it is not copied out.
  if (n < 1 || buf[p] >= 8) return XDER_E_LENGTH;
  rc = copy_out(buf + p + 1, n - 1, out, out_len);
  if (rc) return rc;
  *pos = p + n;
  return XDER_OK;
}

int xder_get_boolean(const uint8_t* buf, uint32_t len, uint32_t* pos, bool* value) {
  uint32_t p = *pos;
  uint8_t found = 0;
  uint32_t n = 0;
  int rc = read_header(buf, len, &p, &found, &n);
  if (rc) return rc;
  if (found != XDER_BOOLEAN) return XDER_E_OTHER_TAG;
  if (n != 1) return XDER_E_LENGTH;
  *value = buf[p] != 0;
  *pos = p + 1;
  return XDER_OK;
}

int xder_get_oid_bytes(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t* out, uint32_t* out_len) {
  uint32_t p = *pos;
  uint8_t found = 0;
  uint32_t n = 0;
  int rc = read_header(buf, len, &p, &found, &n);
  if (rc) return rc;
  if (found != XDER_OID) return XDER_E_OTHER_TAG;
  rc = copy_out(buf + p, n, out, out_len);
  if (rc) return rc;
  *pos = p + n;
  return XDER_OK;
}

int xder_get_oid(const uint8_t* buf, uint32_t len, uint32_t* pos, uint32_t* oid_tag) {
  uint32_t p = *pos;
  uint8_t found = 0;
  uint32_t n = 0;
  int rc = read_header(buf, len, &p, &found, &n);
  if (rc) return rc;
  if (found != XDER_OID) return XDER_E_OTHER_TAG;
  // An identifier missing from the table gives XDER_E_OID and leaves *pos unchanged.
  rc = xder_oid_tag(buf + p, n, oid_tag);
  if (rc) return rc;
  *pos = p + n;
  return XDER_OK;
}

int xder_get_utc_time(const uint8_t* buf, uint32_t len, uint32_t* pos, char* out, uint32_t* out_len) {
  return get_time(buf, len, pos, XDER_UTC_TIME, out, out_len);
}

int xder_get_generalized_time(const uint8_t* buf, uint32_t len, uint32_t* pos, char* out, uint32_t* out_len) {
  return get_time(buf, len, pos, XDER_GENERALIZED_TIME, out, out_len);
}

// ---- OID table

int xder_oid_bytes(uint32_t oid_tag, uint8_t* out, uint32_t* length) {
  const oid_entry* row = row_of(oid_tag);
  if (!row) return XDER_E_OID;
  if (out) std::memcpy(out, row->bytes, row->length);
  *length = row->length;
  return XDER_OK;
}

int xder_oid_length(uint32_t oid_tag, uint32_t* length) {
  const oid_entry* row = row_of(oid_tag);
  if (!row) return XDER_E_OID;
  *length = row->length;
  return XDER_OK;
}

int xder_oid_tag(const uint8_t* oid, uint32_t n, uint32_t* oid_tag) {
  // Linear search starting at row 1; the first row matching both length and bytes wins.
  for (uint32_t i = 1; i < kXderOidRows; ++i) {
    const oid_entry& row = kXderOidTable[i];
    if (row.length == n && std::memcmp(row.bytes, oid, n) == 0) {
      *oid_tag = row.tag;
      return XDER_OK;
    }
  }
  return XDER_E_OID;
}

// ---- texts

int xder_oid_to_text(const uint8_t* oid, uint32_t n, char* out, uint32_t out_size) {
  // At most 255 bytes are accepted, so at most 255 arcs can be written, and text is sized from
  // that count.
  if (n > 255) return XDER_E_OID_LONG;
  char text[255 * 21 + 8];
  int used = 0;
  bool first = true;
  unsigned long v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Each arc is base-128; a set high bit means more bytes follow.
    v = (v << 7) | (oid[i] & 0x7F);
    if (oid[i] & 0x80) continue;
    if (first) {
      // The first value packs two arcs as 40*a + b, with a capped at 2. Example: 0x2A (42) gives
      // "1.2", and 0x55 (85) gives "2.5".
      int arc = static_cast<int>(v / 40 > 2 ? 2 : v / 40);
      used += std::snprintf(text + used, sizeof(text) - used, "%d.%lu", arc, v - 40ul * arc);
      first = false;
    } else {
      used += std::snprintf(text + used, sizeof(text) - used, ".%lu", v);
    }
    v = 0;
  }
  if (out) {
    // out gets no terminator. The return value is the character count, and a null out only
    // measures.
    if (out_size < static_cast<uint32_t>(used)) return XDER_E_ROOM;
    std::memcpy(out, text, used);
  }
  return used;
}

int xder_parse_utc_time(const char* text, int* year, int* month, int* day, int* hour, int* minute, int* second) {
  return parse_time(text, 2, year, month, day, hour, minute, second);
}

int xder_parse_generalized_time(const char* text, int* year, int* month, int* day, int* hour, int* minute,
                                int* second) {
  return parse_time(text, 4, year, month, day, hour, minute, second);
}

int xder_format_utc_time(char* out, unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                         unsigned second) {
  // Years from 2000 subtract 2000, and others subtract 1900. out needs 14 bytes. Example:
  // 2024-01-15 09:30:00 gives "240115093000Z".
  unsigned yy = year >= 2000 ? year - 2000 : year - 1900;
  std::snprintf(out, 14, "%02u%02u%02u%02u%02u%02uZ", yy % 100, month % 100, day % 100, hour % 100, minute % 100,
                second % 100);
  return XDER_OK;
}

int xder_format_generalized_time(char* out, unsigned year, unsigned month, unsigned day, unsigned hour,
                                 unsigned minute, unsigned second) {
  // out needs 16 bytes for the 15 characters and the terminator.
  std::snprintf(out, 16, "%04u%02u%02u%02u%02u%02uZ", year % 10000, month % 100, day % 100, hour % 100,
                minute % 100, second % 100);
  return XDER_OK;
}

int xder_utc_to_generalized(const char* utc, char* out) {
  // At most 12 characters are copied, so a trailing 'Z' is dropped, and the century comes from the
  // same 50 rule. Example: "240115093000Z" gives "20240115093000". out needs 15 bytes.
  size_t n = strnlen(utc, 12);
  int yy = 0;
  char two[3] = {0};
  std::memcpy(two, utc, n < 2 ? n : 2);
  std::sscanf(two, "%d", &yy);
  std::memcpy(out, yy <= 50 ? "20" : "19", 2);
  std::memcpy(out + 2, utc, n);
  out[2 + n] = 0;
  return XDER_OK;
}

int xder_generalized_to_utc(const char* generalized, char* out) {
  size_t n = strnlen(generalized, 14);
  // Drops the two century digits, keeps up to 12 characters and appends 'Z'. Example:
  // "20240115093000" gives "240115093000Z".
  size_t body = n > 2 ? n - 2 : 0;
  std::memcpy(out, generalized + (n - body), body);
  out[body] = 'Z';
  out[body + 1] = 0;
  return XDER_OK;
}

int xder_copy_time(const char* text, char* out) {
  // Copies up to 14 characters, so out needs 15 bytes.
  size_t n = strnlen(text, 14);
  std::memcpy(out, text, n);
  out[n] = 0;
  return XDER_OK;
}

int xder_append_z(const char* text, char* out) {
  // Copies up to 14 characters and appends 'Z', so out needs up to 16 bytes.
  size_t n = strnlen(text, 14);
  std::memcpy(out, text, n);
  out[n] = 'Z';
  out[n + 1] = 0;
  return XDER_OK;
}
