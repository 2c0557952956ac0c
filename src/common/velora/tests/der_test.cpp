/*
 * Tests the xder DER codec: size calculators, writers that append at a position and advance it,
 * and readers that consume one element and advance. It also tests the OID table with its tag
 * lookup and dotted text, time parsing and formatting, and tvcert_get_pubkey's walk of a
 * certificate. Readers share a cursor that a test passes from call to call, so it reads a
 * structure in order. Output buffers take an in-out length that reports the size needed, and
 * OpenSSL serves as the independent reference.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <cstring>
#include <string>
#include <vector>

#include "cert_maker.h"
#include "velora/tavi/tvcert_pubkey.h"
#include "velora/xder.h"

namespace {
// Builds a byte vector from int literals, so tables can write bytes({0x04, 0x7F}).
std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }
}  // namespace

// Each expected size is tag plus length field plus content. 127 fits the one-octet short form
// (1+1+127=129), 128 needs 0x81 and one octet (1+2+128=131), 256 needs two octets (260), and
// 0x1000000 needs 0x84 and four octets (+6).
TEST(XderSizes, LengthFieldsAndIntegers) {
  struct {
    uint32_t n, size;
  } tlv[] = {{0, 2}, {127, 129}, {128, 131}, {255, 258}, {256, 260}, {0xFFFF, 0xFFFF + 4},
             {0x10000, 0x10000 + 5}, {0x1000000, 0x1000000 + 6}};
  for (const auto& c : tlv) {
    uint32_t size = 0;
    EXPECT_EQ(0, xder_size_tlv(c.n, &size));
    EXPECT_EQ(c.size, size) << c.n;
  }
  struct {
    uint32_t v, size;
  } ints[] = {{0, 3}, {0x7F, 3}, {0x80, 4}, {0x7FFF, 4}, {0x8000, 5}, {0x7FFFFFFF, 6}, {0xFFFFFFFF, 7}};
  for (const auto& c : ints) {
    uint32_t size = 0;
    xder_size_integer(c.v, &size);
    EXPECT_EQ(c.size, size) << c.v;
  }
  uint32_t size = 0;
  // The true flag adds one content octet: 10 + 1 + 2 header bytes = 13, against 12 without it.
  xder_size_bit_string(10, true, &size);
  EXPECT_EQ(13u, size);
  xder_size_bit_string(10, false, &size);
  EXPECT_EQ(12u, size);
  // 127 data octets plus the unused-bits octet make 128, which needs the long length form: 1 + 2 +
  // 128 = 131.
  xder_size_bit_string_counted(127, &size);
  EXPECT_EQ(131u, size);
  xder_size_header(300, 1, 2, &size);
  EXPECT_EQ(6u, size);
  // Row 4 is SHA-1, with five content octets plus tag and length, giving 7. Row 0, the unknown
  // entry, and 277, past the pinned rows, both give -700.
  EXPECT_EQ(0, xder_size_oid(4, &size));
  EXPECT_EQ(7u, size);
  EXPECT_EQ(-700, xder_size_oid(277, &size));
  EXPECT_EQ(-700, xder_size_oid(0, &size));
}

TEST(XderEncode, HeadersAndIntegers) {
  uint8_t buf[16];
  struct {
    uint32_t n;
    std::vector<uint8_t> header;
  } headers[] = {{127, bytes({0x04, 0x7F})}, {128, bytes({0x04, 0x81, 0x80})}, {256, bytes({0x04, 0x82, 0x01, 0x00})},
                 {0x123456, bytes({0x04, 0x83, 0x12, 0x34, 0x56})},
                 {0x1000000, bytes({0x04, 0x84, 0x01, 0x00, 0x00, 0x00})}};
  // Lengths of 128 and up take the long form: 0x80 plus the count of length octets, then the
  // length big-endian with no leading zero.
  for (const auto& c : headers) {
    uint32_t pos = 0;
    xder_put_tag_length(buf, &pos, 0x04, c.n);
    EXPECT_EQ(c.header, std::vector<uint8_t>(buf, buf + pos)) << c.n;
  }
  struct {
    uint32_t v;
    std::vector<uint8_t> der;
  } ints[] = {{0x80, bytes({0x02, 0x02, 0x00, 0x80})},
              {0x7F, bytes({0x02, 0x01, 0x7F})},
              {0, bytes({0x02, 0x01, 0x00})},
              {0xFFFFFFFF, bytes({0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})},
              {0x12345678, bytes({0x02, 0x04, 0x12, 0x34, 0x56, 0x78})}};
  // Each encoded integer must read back to the same value, with the read cursor ending exactly
  // where the writer stopped.
  for (const auto& c : ints) {
    uint32_t pos = 0;
    xder_put_integer(buf, &pos, c.v);
    EXPECT_EQ(c.der, std::vector<uint8_t>(buf, buf + pos));
    // back starts at 1 so that a reader which leaves it alone fails the 0 case.
    uint32_t rpos = 0, back = 1;
    EXPECT_EQ(0, xder_get_integer(buf, pos, &rpos, &back));
    EXPECT_EQ(c.v, back);
    EXPECT_EQ(pos, rpos);
  }
  uint32_t pos = 0;
  // The default is constructed, giving 0xA0 plus the number. false gives the primitive 0x80 plus
  // the number.
  xder_put_context_tag(buf, &pos, 1);
  xder_put_context_tag(buf, &pos, 2, false);
  xder_put_context_tag(buf, &pos, 3, true);
  EXPECT_EQ(bytes({0xA1, 0x82, 0xA3}), std::vector<uint8_t>(buf, buf + pos));
  pos = 0;
  // 300 is no row of the table, so the writer refuses.
  EXPECT_EQ(-700, xder_put_oid(buf, &pos, 300));
}

TEST(XderCodec, StructureRoundTrip) {
  // SEQUENCE { INTEGER 300, OID sha-1, BOOLEAN TRUE, BIT STRING, [0] { UTCTime }, GeneralizedTime, BMPString }
  const uint8_t bits[] = {0xDE, 0xAD};
  const uint8_t bmp[] = {0x00, 0x41, 0x00, 0x42};
  // inner is built by hand with room to spare, and ip counts its bytes. The SEQUENCE wraps it
  // afterwards, so the length is known before the header is written.
  std::vector<uint8_t> inner(128);
  uint32_t ip = 0;
  xder_put_integer(inner.data(), &ip, 300);
  xder_put_oid(inner.data(), &ip, 4);
  const uint8_t yes = 0xFF;
  xder_put_tlv(inner.data(), &ip, XDER_BOOLEAN, &yes, 1);
  // Length 3 is the unused-bits octet 0 followed by the two data bytes.
  xder_put_tag_length(inner.data(), &ip, XDER_BIT_STRING, 3);
  inner[ip++] = 0;
  std::memcpy(&inner[ip], bits, 2);
  ip += 2;
  xder_put_context_tag(inner.data(), &ip, 0);
  // 15 is the whole UTCTime element inside: tag, length and 13 characters.
  xder_put_length(inner.data(), &ip, 15);
  xder_put_tlv(inner.data(), &ip, XDER_UTC_TIME, reinterpret_cast<const uint8_t*>("190101000000Z"), 13);
  xder_put_tlv(inner.data(), &ip, XDER_GENERALIZED_TIME, reinterpret_cast<const uint8_t*>("20190101000000Z"), 15);
  xder_put_tlv(inner.data(), &ip, XDER_BMP_STRING, bmp, 4);
  // Eight extra bytes leave room for the SEQUENCE tag and its length field.
  std::vector<uint8_t> der(ip + 8);
  uint32_t pos = 0;
  xder_put_tlv(der.data(), &pos, XDER_SEQUENCE, inner.data(), ip);
  const uint32_t len = pos;

  uint32_t p = 0, n = 0, v = 0, tag = 0;
  // Entering the sequence moves p to its first element and reports the content length, which must
  // equal ip.
  ASSERT_EQ(0, xder_enter_sequence(der.data(), len, &p, &n));
  EXPECT_EQ(ip, n);
  ASSERT_EQ(0, xder_get_integer(der.data(), len, &p, &v));
  EXPECT_EQ(300u, v);
  ASSERT_EQ(0, xder_get_oid(der.data(), len, &p, &tag));
  EXPECT_EQ(4u, tag);
  bool flag = false;
  ASSERT_EQ(0, xder_get_boolean(der.data(), len, &p, &flag));
  EXPECT_TRUE(flag);
  uint8_t out[32];
  uint32_t out_len = sizeof(out);
  // The reader drops the unused-bits octet and returns only the two data bytes.
  ASSERT_EQ(0, xder_get_bit_string(der.data(), len, &p, out, &out_len));
  EXPECT_EQ(2u, out_len);
  EXPECT_EQ(0, std::memcmp(bits, out, 2));
  bool constructed = false;
  // xder_is_context_tag only looks at position p. xder_expect_context_tag then consumes the tag
  // and reports it constructed, and xder_get_length reads the length after it as a separate step.
  xder_is_context_tag(der.data(), len, p, 0, &flag);
  EXPECT_TRUE(flag);
  ASSERT_EQ(0, xder_expect_context_tag(der.data(), len, &p, 0, &constructed));
  EXPECT_TRUE(constructed);
  ASSERT_EQ(0, xder_get_length(der.data(), len, &p, &n));
  EXPECT_EQ(15u, n);
  char text[32];
  out_len = sizeof(text);
  ASSERT_EQ(0, xder_get_utc_time(der.data(), len, &p, text, &out_len));
  EXPECT_STREQ("190101000000Z", text);
  out_len = 10;
  uint32_t keep = p;
  // 15 characters need 16 bytes with the terminator. A short buffer gets -14, with the needed size
  // in out_len and p unmoved, so the same call can be retried with a larger buffer.
  EXPECT_EQ(-14, xder_get_generalized_time(der.data(), len, &p, text, &out_len));
  EXPECT_EQ(16u, out_len);
  EXPECT_EQ(keep, p);
  out_len = sizeof(text);
  ASSERT_EQ(0, xder_get_generalized_time(der.data(), len, &p, text, &out_len));
  EXPECT_STREQ("20190101000000Z", text);
  uint8_t found = 0;
  out_len = sizeof(out);
  // With found at 0, the reader accepts the BMPString and reports its tag. Afterwards p must stand
  // at len, the end of the encoding.
  ASSERT_EQ(0, xder_get_string(der.data(), len, &p, &found, out, &out_len));
  EXPECT_EQ(XDER_BMP_STRING, found);
  EXPECT_EQ(4u, out_len);  // BMPString keeps its leading zero octet
  EXPECT_EQ(len, p);

  // Whole TLV copy and skipping.
  p = 0;
  out_len = 0;
  // A null buffer with out_len 0 asks for the size of the whole element, header included, which
  // here is the full encoding.
  ASSERT_EQ(0, xder_get_tlv(der.data(), len, &p, 0, nullptr, &out_len));
  EXPECT_EQ(len, out_len);
  p = 0;
  // A mismatched tag returns -702 and leaves p at 0, so the next skip starts from the same element
  // and lands at the end.
  EXPECT_EQ(-702, xder_skip(der.data(), len, &p, XDER_INTEGER));
  ASSERT_EQ(0, xder_skip(der.data(), len, &p, XDER_SEQUENCE));
  EXPECT_EQ(len, p);
}

TEST(XderCodec, StringAndIntegerBytesDropOneLeadingZero) {
  const uint8_t der[] = {0x02, 0x03, 0x00, 0x80, 0x01, 0x04, 0x03, 0x00, 0x00, 0x07};
  uint8_t out[8];
  uint32_t p = 0, n = sizeof(out);
  // The reader drops the single zero octet that keeps 0x80 positive, giving 80 01.
  ASSERT_EQ(0, xder_get_integer_bytes(der, sizeof(der), &p, out, &n));
  EXPECT_EQ(bytes({0x80, 0x01}), std::vector<uint8_t>(out, out + n));
  uint8_t tag = XDER_OCTET_STRING;
  n = sizeof(out);
  // tag goes in as OCTET STRING. Of the content 00 00 07 only one leading zero goes, leaving 00
  // 07.
  ASSERT_EQ(0, xder_get_string(der, sizeof(der), &p, &tag, out, &n));
  EXPECT_EQ(bytes({0x00, 0x07}), std::vector<uint8_t>(out, out + n));
  p = 0;
  tag = XDER_INTEGER;
  n = sizeof(out);
  // Read again from the start through the string reader, the INTEGER keeps all three octets.
  ASSERT_EQ(0, xder_get_string(der, sizeof(der), &p, &tag, out, &n));
  EXPECT_EQ(3u, n);  // INTEGER keeps it
}

TEST(XderCodec, MalformedInputIsRejected) {
  struct {
    const char* what;
    std::vector<uint8_t> der;
    // Each row pairs its bytes with a reader lambda, so one loop checks a different reader per
    // case. The length each lambda passes equals the vector's size, so any overrun comes from the
    // encoded lengths.
    int (*read)(const std::vector<uint8_t>&);
    int code;
  } cases[] = {
      {"empty", {}, [](const std::vector<uint8_t>& d) { uint32_t p = 0, v; return xder_get_integer(d.data(), 0, &p, &v); }, -704},
      {"length past end", bytes({0x04, 0x05, 1, 2}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0, n = 8; uint8_t t = 0, o[8]; return xder_get_string(d.data(), 4, &p, &t, o, &n); }, -704},
      {"long length truncated", bytes({0x30, 0x82, 0x01}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0; return xder_enter_sequence(d.data(), 3, &p); }, -704},
      {"indefinite length", bytes({0x30, 0x80, 0x00, 0x00}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0; return xder_enter_sequence(d.data(), 4, &p); }, -704},
      {"five length octets", bytes({0x30, 0x85, 0, 0, 0, 0, 1, 0}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0; return xder_enter_sequence(d.data(), 8, &p); }, -704},
      {"huge length", bytes({0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 0}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0; return xder_skip(d.data(), 7, &p, 0x04); }, -704},
      {"bit string count 8", bytes({0x03, 0x02, 0x08, 0xFF}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0, n = 8; uint8_t o[8]; return xder_get_bit_string(d.data(), 4, &p, o, &n); }, -704},
      {"bit string empty", bytes({0x03, 0x00}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0, n = 8; uint8_t o[8]; return xder_get_bit_string(d.data(), 2, &p, o, &n); }, -704},
      {"boolean of two octets", bytes({0x01, 0x02, 0x00, 0x01}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0; bool b; return xder_get_boolean(d.data(), 4, &p, &b); }, -704},
      {"integer of six octets", bytes({0x02, 0x06, 1, 2, 3, 4, 5, 6}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0, v; return xder_get_integer(d.data(), 8, &p, &v); }, -10},
      {"integer reader, other tag", bytes({0x04, 0x01, 0x00}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0, v; return xder_get_integer(d.data(), 3, &p, &v); }, -10},
      {"oid reader, other tag", bytes({0x04, 0x01, 0x00}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0, t; return xder_get_oid(d.data(), 3, &p, &t); }, -702},
      {"oid not in table", bytes({0x06, 0x03, 0x2A, 0x03, 0x04}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0, t; return xder_get_oid(d.data(), 5, &p, &t); }, -700},
      {"expect tag", bytes({0x31, 0x00}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0; return xder_expect_tag(d.data(), 2, &p, 0x30); }, -10},
      {"read tag", bytes({0x31, 0x00}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0; return xder_read_tag(d.data(), 2, &p, 0x30); }, -702},
      {"expect context tag", bytes({0xA1, 0x00}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0; return xder_expect_context_tag(d.data(), 2, &p, 0); }, -10},
      {"utc time other tag", bytes({0x18, 0x00}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0, n = 4; char o[4]; return xder_get_utc_time(d.data(), 2, &p, o, &n); }, -702},
      {"tlv past end", bytes({0x30, 0x03, 0x02, 0x01}),
       [](const std::vector<uint8_t>& d) { uint32_t p = 0, n = 8; uint8_t o[8]; return xder_get_tlv(d.data(), 4, &p, 0, o, &n); }, -704},
  };
  // Structural faults give -704, while a wrong tag gives -10 or -702 depending on the reader. The
  // case name prints on failure.
  for (const auto& c : cases) EXPECT_EQ(c.code, c.read(c.der)) << c.what;
  bool yes = true;
  // A null buffer of length 0 is not an error: the call returns 0 and sets the flag false.
  EXPECT_EQ(0, xder_is_tag(nullptr, 0, 0, 0x30, &yes));
  EXPECT_FALSE(yes);
}

TEST(XderOidTable, EveryRowBothWays) {
  // Row 0 is the unknown entry with no octets, so the walk starts at row 1.
  ASSERT_STREQ("Unknown OID", kXderOidTable[0].description);
  EXPECT_EQ(0u, kXderOidTable[0].length);
  for (uint32_t row = 1; row < kXderOidRows; ++row) {
    const oid_entry& e = kXderOidTable[row];
    ASSERT_EQ(row, e.tag);
    uint8_t content[32];
    uint32_t n = 0;
    // Each row's octets must map back to the same row through xder_oid_tag.
    ASSERT_EQ(0, xder_oid_bytes(row, content, &n));
    ASSERT_EQ(0, std::memcmp(content, e.bytes, n));
    uint32_t found = 0;
    ASSERT_EQ(0, xder_oid_tag(content, n, &found));
    // The first row with these octets wins; no two rows hold the same identifier.
    EXPECT_EQ(row, found) << e.description;
    // Dotted text agrees with OpenSSL's.
    std::vector<uint8_t> der(n + 2);
    // Wraps the content in an OID tag and a one-octet length. One octet is enough because the
    // content fits in 32 bytes.
    der[0] = 0x06;
    der[1] = static_cast<uint8_t>(n);
    std::memcpy(&der[2], content, n);
    const unsigned char* p = der.data();
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, obj) << row;
    char expect[128];
    // The last argument 1 makes OpenSSL print the numeric dotted form, not a name.
    OBJ_obj2txt(expect, sizeof(expect), obj, 1);
    ASN1_OBJECT_free(obj);
    char text[128];
    // The text is compared by the length the call returns.
    int len = xder_oid_to_text(content, n, text, sizeof(text));
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(expect), std::string(text, static_cast<size_t>(len))) << row;
  }
  struct {
    uint32_t row;
    const char* description;
    const char* dotted;
    int ext_class;
  } pinned[] = {{4, "SHA-1", "1.3.14.3.2.26", 0},
                {60, "Netscape says this cert is OK", "2.16.840.11370.1.1", 1},
                {85, "Certificate Basic Constraints", "2.5.29.19", 2},
                {122, "PKCS #12 RSA Encryption with Triple DES", "1.2.840.113549.1.12.5.2.3", 0},
                {123, "PKCS #12 RSA Encryption with Triple DES", "1.2.840.113549.1.12.5.3.1", 0},
                {160, "PKCS #12 Safe Contents ID", "1.2.840.113549.1.12.3.4", 0},
                {161, "PKCS #12 Safe Contents ID", "1.2.840.113549.1.12.3.5", 0},
                {173, "PKCS 12 Key Usage", "0.2.5.29.15", 0},
                {178, "Certificate Scope-of-Use Extension", "2.16.840.1.113730.1.17", 2},
                {191, "SHA-256", "2.16.840.1.101.3.4.2.1", 0},
                {261, "X520 Title", "2.5.4.4", 0},
                {264, "X520 Title", "2.5.4.12", 0},
                {273, "SSF33", "1.2.840.113549.3.51", 0},
                {275, "SM2", "1.2.840.113549.3.53", 0},
                {276, "SM3", "1.2.840.113549.2.6", 0}};
  // The pinned rows fix the description, extension class and dotted text of particular rows.
  for (const auto& c : pinned) {
    const oid_entry& e = kXderOidTable[c.row];
    EXPECT_STREQ(c.description, e.description);
    EXPECT_EQ(c.ext_class, e.ext_class) << c.row;
    char text[64];
    int len = xder_oid_to_text(e.bytes, e.length, text, sizeof(text));
    EXPECT_EQ(c.dotted, std::string(text, static_cast<size_t>(len)));
  }
  uint32_t n = 0, found = 0;
  // A row past the last one and row 0 are both refused.
  EXPECT_EQ(-700, xder_oid_length(277, &n));
  EXPECT_EQ(-700, xder_oid_bytes(0, nullptr, &n));
  const uint8_t absent[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75};  // SM2 signature with SM3
  // Octets absent from the table return -700 rather than mapping to the unknown row 0.
  EXPECT_EQ(-700, xder_oid_tag(absent, sizeof(absent), &found));
}

TEST(XderText, OidToText) {
  const uint8_t rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D};
  char text[32];
  // A null buffer asks for the length: 14 characters for 1.2.840.113549.
  EXPECT_EQ(14, xder_oid_to_text(rsa, sizeof(rsa), nullptr, 0));
  EXPECT_EQ(14, xder_oid_to_text(rsa, sizeof(rsa), text, sizeof(text)));
  EXPECT_EQ("1.2.840.113549", std::string(text, 14));
  // Five bytes are too few, so the call returns -14.
  EXPECT_EQ(-14, xder_oid_to_text(rsa, sizeof(rsa), text, 5));
  const uint8_t joint[] = {0x88, 0x37, 0x03};  // first subidentifier 1079: 2.999
  // 0x88 0x37 is one subidentifier, (0x08 << 7) | 0x37 = 1079. Values of 80 and up put the first
  // arc at 2 and the second at 1079 - 80 = 999.
  EXPECT_EQ(7, xder_oid_to_text(joint, sizeof(joint), text, sizeof(text)));
  EXPECT_EQ("2.999.3", std::string(text, 7));
  std::vector<uint8_t> longer(256, 0x01);
  // A 256-octet content returns -500, a code apart from the short-buffer -14.
  EXPECT_EQ(-500, xder_oid_to_text(longer.data(), 256, text, sizeof(text)));
}

TEST(XderText, TimesParseAndFormat) {
  struct {
    const char* text;
    bool generalized;
    int rc;
    int f[6];
  } cases[] = {
      {"500101000000Z", false, 0, {2050, 1, 1, 0, 0, 0}},
      {"510101000000Z", false, 0, {1951, 1, 1, 0, 0, 0}},
      {"191231235959Z", false, 0, {2019, 12, 31, 23, 59, 59}},
      {"1901011200Z", false, 0, {2019, 1, 1, 12, 0, 0}},
      {"190101Z", false, 0, {2019, 1, 1, 0, 0, 0}},
      {"191301000000Z", false, -705, {}},
      {"190100000000Z", false, -705, {}},
      {"190101240000Z", false, -705, {}},
      {"190101006000Z", false, -705, {}},
      {"190101000060Z", false, -705, {}},
      {"20190101000000Z", true, 0, {2019, 1, 1, 0, 0, 0}},
      {"99991231235959Z", true, 0, {9999, 12, 31, 23, 59, 59}},
      {"20190001000000Z", true, -705, {}},
  };
  for (const auto& c : cases) {
    // Fields start at -1, so a parser that skips a field shows up in the compare.
    int f[6] = {-1, -1, -1, -1, -1, -1};
    int rc = c.generalized ? xder_parse_generalized_time(c.text, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5])
                           : xder_parse_utc_time(c.text, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    EXPECT_EQ(c.rc, rc) << c.text;
    if (rc == 0) {
      for (int i = 0; i < 6; ++i) EXPECT_EQ(c.f[i], f[i]) << c.text << " field " << i;
    }
  }
  char out[16];
  // UTC formatting keeps the last two digits of the year, so 1999 gives 99.
  xder_format_utc_time(out, 2019, 1, 2, 3, 4, 5);
  EXPECT_STREQ("190102030405Z", out);
  xder_format_utc_time(out, 1999, 12, 31, 23, 59, 59);
  EXPECT_STREQ("991231235959Z", out);
  xder_format_generalized_time(out, 2019, 1, 2, 3, 4, 5);
  EXPECT_STREQ("20190102030405Z", out);
  // Converting UTC to generalized expands the year by the same 50/51 rule and drops the Z. The
  // reverse conversion adds the Z back.
  xder_utc_to_generalized("500101000000Z", out);
  EXPECT_STREQ("20500101000000", out);
  xder_utc_to_generalized("510101000000Z", out);
  EXPECT_STREQ("19510101000000", out);
  xder_generalized_to_utc("20500101000000", out);
  EXPECT_STREQ("500101000000Z", out);
  // xder_copy_time copies the 14 digits and stops before the Z and anything after it.
  xder_copy_time("20500101000000Zxyz", out);
  EXPECT_STREQ("20500101000000", out);
  // xder_append_z adds a Z whatever the length of the text.
  xder_append_z("500101000000", out);
  EXPECT_STREQ("500101000000Z", out);
  xder_append_z("20500101000000", out);
  EXPECT_STREQ("20500101000000Z", out);
}

TEST(TvcertPubkey, WalksV1AndV3Certificates) {
  // One 1024-bit key signs both certificates. The v1 certificate has no extensions and the v3 one
  // has two, so both layouts are walked.
  EVP_PKEY* key = cert_maker::rsa_key(1024);
  ASSERT_NE(nullptr, key);
  for (bool v1 : {false, true}) {
    cert_maker::cert_spec spec;
    spec.subject = {"CN", "Org", "Unit", "Holder"};
    spec.v1 = v1;
    if (!v1) spec.extensions = {{"basicConstraints", "critical,CA:FALSE"}, {"keyUsage", "digitalSignature"}};
    velora::xbuffer der = cert_maker::make_cert(spec, key);
    X509* x = nullptr;
    const unsigned char* p = der.data();
    x = d2i_X509(nullptr, &p, der.length());
    ASSERT_NE(nullptr, x);
    // OpenSSL's subjectPublicKey bit string is the reference. Its data holds the key bytes without
    // the unused-bits octet, and tvcert_get_pubkey must return exactly those.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    uint8_t out[1024];
    uint32_t n = sizeof(out);
    ASSERT_EQ(0, tvcert_get_pubkey(der.data(), der.length(), out, &n)) << v1;
    EXPECT_EQ(static_cast<uint32_t>(bits->length), n);
    EXPECT_EQ(0, std::memcmp(bits->data, out, n));
    uint32_t need = 0;
    // A null output buffer reports the needed size. Ten bytes are too few and give -14.
    EXPECT_EQ(0, tvcert_get_pubkey(der.data(), der.length(), nullptr, &need));
    EXPECT_EQ(n, need);
    need = 10;
    EXPECT_EQ(-14, tvcert_get_pubkey(der.data(), der.length(), out, &need));
    // Every truncation of the certificate fails cleanly.
    for (uint32_t cut = 0; cut < der.length(); cut += 7) {
      n = sizeof(out);
      EXPECT_EQ(-41, tvcert_get_pubkey(der.data(), cut, out, &n)) << cut;
    }
    X509_free(x);
  }
  // A SET rather than a SEQUENCE at the top is refused with the same code.
  const uint8_t other[] = {0x31, 0x03, 0x02, 0x01, 0x00};
  uint8_t out[8];
  uint32_t n = sizeof(out);
  EXPECT_EQ(-41, tvcert_get_pubkey(other, sizeof(other), out, &n));
  EVP_PKEY_free(key);
}
