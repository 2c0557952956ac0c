// Position-based ASN.1 DER codec and the object identifier table.
// Encoders write at *pos into a buffer the caller has sized with the size operations and advance *pos.
// Decoders read at *pos from an input of `len` bytes, check every header and length against the bytes
// left (-704 on overrun) and advance *pos. Copying decoders take the room of their output in *out_len
// and store the size written; a null output only stores the size, a short one gives -14 with the size.
#pragma once
#include <cstdint>

// Result codes.
enum : int {
  XDER_OK = 0,
  XDER_E_TAG = -10,
  XDER_E_ROOM = -14,
  XDER_E_PUBKEY = -41,
  XDER_E_OID_LONG = -500,
  XDER_E_OID = -700,
  XDER_E_OTHER_TAG = -702,
  XDER_E_LENGTH = -704,
  XDER_E_TIME = -705,
};

// Tags used by name.
enum : uint8_t {
  XDER_BOOLEAN = 0x01,
  XDER_INTEGER = 0x02,
  XDER_BIT_STRING = 0x03,
  XDER_OCTET_STRING = 0x04,
  XDER_OID = 0x06,
  XDER_UTC_TIME = 0x17,
  XDER_GENERALIZED_TIME = 0x18,
  XDER_BMP_STRING = 0x1E,
  XDER_SEQUENCE = 0x30,
  XDER_SET = 0x31,
  XDER_CONTEXT = 0x80,
  XDER_CONTEXT_CONSTRUCTED = 0xA0,
};

// One row of the OID table.
struct oid_entry {
  const uint8_t* bytes;     // DER content octets (no tag, no length)
  uint32_t length;          // content length
  uint32_t tag;             // oid_tag: the row number
  const char* description;  // text naming the identifier
  int ext_class;            // 0, 1 or 2
};

constexpr uint32_t kXderOidRows = 277;
extern const oid_entry kXderOidTable[kXderOidRows];

// Sizes.
int xder_size_integer(uint32_t value, uint32_t* size);
int xder_size_tlv(uint32_t content_length, uint32_t* size);
int xder_size_bit_string(uint32_t content_length, bool counted, uint32_t* size);
int xder_size_bit_string_counted(uint32_t content_length, uint32_t* size);
int xder_size_oid(uint32_t oid_tag, uint32_t* size);
int xder_size_header(uint32_t length, uint32_t b, uint32_t c, uint32_t* size);

// Encoders.
int xder_put_tag(uint8_t* buf, uint32_t* pos, uint8_t tag);
int xder_put_tag_length(uint8_t* buf, uint32_t* pos, uint8_t tag, uint32_t length);
int xder_put_length(uint8_t* buf, uint32_t* pos, uint32_t length);
int xder_put_context_tag(uint8_t* buf, uint32_t* pos, uint8_t n);
int xder_put_context_tag(uint8_t* buf, uint32_t* pos, uint8_t n, bool constructed);
int xder_put_integer(uint8_t* buf, uint32_t* pos, uint32_t value);
int xder_put_oid_bytes(uint8_t* buf, uint32_t* pos, const uint8_t* oid, uint32_t n);
int xder_put_oid(uint8_t* buf, uint32_t* pos, uint32_t oid_tag);
int xder_put_tlv(uint8_t* buf, uint32_t* pos, uint8_t tag, const uint8_t* content, uint32_t n);

// Decoders.
int xder_expect_tag(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t tag);  // -10
int xder_read_tag(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t tag);    // -702
int xder_expect_context_tag(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t n);
// Checks the tag number (low four bits) only and tells whether the tag is constructed.
int xder_expect_context_tag(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t n, bool* constructed);
// Tests the octet at pos without moving; false past the end.
int xder_is_tag(const uint8_t* buf, uint32_t len, uint32_t pos, uint8_t tag, bool* yes);
int xder_is_context_tag(const uint8_t* buf, uint32_t len, uint32_t pos, uint8_t n, bool* yes);
int xder_is_context_tag(const uint8_t* buf, uint32_t len, uint32_t pos, uint8_t n, bool constructed, bool* yes);
int xder_get_length(const uint8_t* buf, uint32_t len, uint32_t* pos, uint32_t* length);
int xder_skip(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t tag);
int xder_enter_sequence(const uint8_t* buf, uint32_t len, uint32_t* pos, uint32_t* content_length = nullptr);
int xder_get_tlv(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t tag, uint8_t* out, uint32_t* out_len);
int xder_get_integer(const uint8_t* buf, uint32_t len, uint32_t* pos, uint32_t* value);
int xder_get_integer_bytes(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t* out, uint32_t* out_len);
// *tag in: the tag wanted (0 any); out: the tag found.
int xder_get_string(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t* tag, uint8_t* out, uint32_t* out_len);
int xder_get_bit_string(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t* out, uint32_t* out_len);
int xder_get_boolean(const uint8_t* buf, uint32_t len, uint32_t* pos, bool* value);
int xder_get_oid_bytes(const uint8_t* buf, uint32_t len, uint32_t* pos, uint8_t* out, uint32_t* out_len);
int xder_get_oid(const uint8_t* buf, uint32_t len, uint32_t* pos, uint32_t* oid_tag);
// The time's text, zero-terminated; *out_len is the room including the terminator.
int xder_get_utc_time(const uint8_t* buf, uint32_t len, uint32_t* pos, char* out, uint32_t* out_len);
int xder_get_generalized_time(const uint8_t* buf, uint32_t len, uint32_t* pos, char* out, uint32_t* out_len);

// OID table lookups.
int xder_oid_bytes(uint32_t oid_tag, uint8_t* out, uint32_t* length);
int xder_oid_length(uint32_t oid_tag, uint32_t* length);
int xder_oid_tag(const uint8_t* oid, uint32_t n, uint32_t* oid_tag);

// Texts. xder_oid_to_text returns the dotted text's length (or -500, or -14 when out_size is short);
// the text is copied without a terminator when `out` is given.
int xder_oid_to_text(const uint8_t* oid, uint32_t n, char* out, uint32_t out_size);
int xder_parse_utc_time(const char* text, int* year, int* month, int* day, int* hour, int* minute, int* second);
int xder_parse_generalized_time(const char* text, int* year, int* month, int* day, int* hour, int* minute,
                                int* second);
// out: 14 bytes for UTCTime, 16 for GeneralizedTime.
int xder_format_utc_time(char* out, unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                         unsigned second);
int xder_format_generalized_time(char* out, unsigned year, unsigned month, unsigned day, unsigned hour,
                                 unsigned minute, unsigned second);
// out: 15 bytes.
int xder_utc_to_generalized(const char* utc, char* out);
int xder_generalized_to_utc(const char* generalized, char* out);
int xder_copy_time(const char* text, char* out);
// Copies up to 14 characters (a GeneralizedTime without its "Z") and appends "Z"; out: 16 bytes.
int xder_append_z(const char* text, char* out);
