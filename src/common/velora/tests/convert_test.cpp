/*
 * Exercises velora's conversion helpers. It covers bin2hex and hex2bin in narrow, wide and string
 * forms, the size query and row layout of xstr_hex_dump, and half-width and full-width text in
 * both directions. It also covers capital-numeral money text and the return codes and digest of
 * file_md5.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "velora/exception.h"
#include "velora/xconvert.h"
#include "velora/xstring_hex.h"
#include "winport/fs.h"

using namespace velora;

// Narrow bin2hex writes two upper-case digits per byte. The spaced forms follow each byte with a
// space, so the trailing space is part of the result. The narrow string-returning overloads
// default to the spaced layout and the wide ones to the unspaced one.
TEST(ConvHex, NarrowAndWideForms) {
  const uint8_t data[] = {0x01, 0xAB};
  char out[8];
  EXPECT_STREQ("01AB", conv::bin2hex(data, 2, out));
  EXPECT_STREQ("01 AB ", conv::bin2hex_spaced(data, 2, out));
  wchar_t wout[8];
  EXPECT_STREQ(L"01AB", conv::bin2hex(data, 2, wout, false));
  EXPECT_STREQ(L"01 AB ", conv::bin2hex(data, 2, wout, true));
  xbuffer buf;
  buf.assign(data, 2);
  EXPECT_EQ("01 AB ", conv::bin2hex(buf));
  EXPECT_EQ("01 AB ", conv::bin2hex(data, 2));
  std::string s;
  conv::bin2hex(data, 2, s);
  EXPECT_EQ("01 AB ", s);
  EXPECT_EQ(L"01AB", conv::bin2hex_w(buf));
  EXPECT_EQ(L"01AB", conv::bin2hex_w(data, 2));
  std::wstring ws;
  conv::bin2hex_w(data, 2, ws, true);
  EXPECT_EQ(L"01 AB ", ws);
  conv::bin2hex_w(data, 2, ws, false);
  EXPECT_EQ(L"01AB", ws);
}

TEST(ConvHex, ZeroLengthWritesNothing) {
  const uint8_t data[] = {0x01};
  // The buffer is pre-filled and checked as "xyz". A zero length must therefore leave it
  // untouched, not even writing a terminator at the front.
  char out[4] = {'x', 'y', 'z', 0};
  conv::bin2hex(data, 0, out);
  conv::bin2hex_spaced(data, 0, out);
  EXPECT_STREQ("xyz", out);
  EXPECT_EQ("", conv::bin2hex(data, 0));
  EXPECT_EQ(L"", conv::bin2hex_w(data, 0));
}

TEST(ConvHex, Decoders) {
  uint8_t out[4] = {0};
  // hex2bin returns the byte count. An odd digit count returns 0 before writing anything, so
  // out[0] keeps 0x55.
  EXPECT_EQ(2u, conv::hex2bin("01ab", out));
  EXPECT_EQ(0x01, out[0]);
  EXPECT_EQ(0xAB, out[1]);
  out[0] = 0x55;
  EXPECT_EQ(0u, conv::hex2bin("1ab", out));
  EXPECT_EQ(0x55, out[0]);
  EXPECT_EQ(2u, conv::hex2bin(L"FF0a", out));
  EXPECT_EQ(0xFF, out[0]);
  EXPECT_EQ(0x0A, out[1]);
  // Upper- and lower-case digits decode alike.
  EXPECT_EQ(0x4F, conv::hex2byte("4F"));
  EXPECT_EQ(0x4F, conv::hex2byte("4f"));
}

TEST(XstrHexDump, SizesAndLineBreaks) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  uint32_t size = 0;
  // Passing nullptr asks for the size. Five bytes as "NN " make 15 characters, plus a newline
  // before each row of four (two rows) and the terminator, giving 18.
  EXPECT_EQ(0, xstr_hex_dump(data, 5, 4, nullptr, &size));
  EXPECT_EQ(18u, size);
  char small[10];
  size = sizeof(small);
  // A 10-byte buffer is refused with -14, and size reports the 18 needed.
  EXPECT_EQ(-14, xstr_hex_dump(data, 5, 4, small, &size));
  EXPECT_EQ(18u, size);
  char out[18];
  size = sizeof(out);
  EXPECT_EQ(0, xstr_hex_dump(data, 5, 4, out, &size));
  EXPECT_STREQ("\n01 02 03 04 \n05 ", out);
  size = sizeof(out);
  // A row width of 0 writes no line breaks: 15 characters plus the terminator make 16, which size
  // reports.
  EXPECT_EQ(0, xstr_hex_dump(data, 5, 0, out, &size));
  EXPECT_STREQ("01 02 03 04 05 ", out);
  EXPECT_EQ(16u, size);
}

TEST(ConvWidth, HalfAndFullNarrow) {
  // The narrow forms work on byte strings. Each half-width character becomes a two-byte code, and
  // full2half maps the codes back.
  const std::string full = conv::half2full("A b", 3);
  EXPECT_EQ(std::string("\xA3\xC1\xA1\xA1\xA3\xE2"), full);
  EXPECT_EQ("A b", conv::full2half(full.data(), static_cast<uint32_t>(full.size())));
  // Ideographic comma and full stop, and double-byte characters, pass through both ways.
  const std::string mixed("\xA1\xA2\xA1\xA3\xB0\xA1", 6);
  // Bytes that are already double-byte are copied unchanged in both directions.
  EXPECT_EQ(mixed, conv::half2full(mixed.data(), 6));
  EXPECT_EQ(mixed, conv::full2half(mixed.data(), 6));
  // A null input or a zero length yields an empty string.
  EXPECT_EQ("", conv::half2full(static_cast<const char*>(nullptr), 3));
  EXPECT_EQ("", conv::full2half("abc", 0));
}

TEST(ConvWidth, WideFormsGoThrough936) {
  EXPECT_EQ(L"Ａ　ｂ", conv::half2full(L"A b", 3));
  EXPECT_EQ(L"A b", conv::full2half(L"Ａ　ｂ", 3));
  std::wstring out = L"x";
  // A null input clears the output string rather than leaving its old contents.
  conv::half2full(static_cast<const wchar_t*>(nullptr), 0, out);
  EXPECT_EQ(L"", out);
}

TEST(ConvMoney, CapitalNumerals) {
  struct {
    double amount;
    const wchar_t* text;
  } cases[] = {
      {10001.0, L"壹万零壹元整"},
      {100000000.0, L"壹亿万元整"},
      {0.0, L"元整"},
      {10.0, L"壹拾元整"},
      {1234.75, L"壹仟贰佰叁拾肆元柒角伍分"},
      {105.25, L"壹佰零伍元贰角伍分"},
      {1234.56, L"壹仟贰佰叁拾肆元伍角伍分"},  // truncation of the stored value
      {105.07, L"壹佰零伍元陆分"},
      {5.01, L"伍元整"},  // the stored fraction is just below 0.01
      {2147483647.0, L"贰拾壹亿肆仟柒佰肆拾捌万叁仟陆佰肆拾柒元整"},
      {30.5, L"叁拾元伍角"},
  };
  // Each amount is printed on failure, since several cases differ only in the fraction.
  for (const auto& c : cases) EXPECT_EQ(std::wstring(c.text), conv::money2caps(c.amount)) << c.amount;
}

TEST(ConvMoney, NegativeAmountThrows) {
  // The thrown exception carries a category, code, function name and message, and all four are
  // checked.
  try {
    conv::money2caps(-1.0);
    FAIL() << "no exception";
  } catch (const velora::exception& e) {
    EXPECT_EQ(30, e.category);
    EXPECT_EQ(0, e.code());
    EXPECT_EQ("velora::conv::money2caps", e.function);
    EXPECT_STREQ("not digit", e.message);
  }
}

TEST(ConvFileMd5, CodesAndDigest) {
  char out[33];
  // Each error has its own code: a null path, a zero block size and a missing file.
  EXPECT_EQ(-29, conv::file_md5(nullptr, 16, out));
  EXPECT_EQ(-30, conv::file_md5("x", 0, out));
  std::string dir = winport::root();
  EXPECT_EQ(-23, conv::file_md5((dir + "/missing.bin").c_str(), 16, out));
  std::string path = dir + "/abc.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  std::fputs("abc", f);
  std::fclose(f);
  // The digest must not depend on the read block size, including blocks smaller than the file. The
  // 33 bytes of out hold 32 hex digits and a terminator, and the value is the well-known MD5 of
  // "abc".
  for (uint32_t block : {1u, 2u, 1024u}) {
    EXPECT_EQ(0, conv::file_md5(path.c_str(), block, out));
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", out);
  }
}
