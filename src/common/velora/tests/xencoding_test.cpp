/*
 * Tests text conversion between code page 936, UTF-8 and wide text. It covers holder types that
 * own a converted buffer, conversion into fixed caller buffers, the size in-out protocol of the
 * xencoding_ functions, replacement of input that does not convert, the std::string forms, and
 * encoding names. It also checks that detection throws.
 */
#include "velora/xencoding.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "velora/exception.h"

namespace {

const char kGbk[] = "\xD6\xD0\xCE\xC4";           // two Chinese characters in code page 936
const char kUtf8[] = "\xE4\xB8\xAD\xE6\x96\x87";  // the same in UTF-8
const wchar_t kWide[] = L"\u4e2d\u6587";
const char kBadGbk[] = "\xD6";       // a lead byte alone
const char kBadUtf8[] = "\xE4\xB8";  // a truncated sequence

// Each holder owns a converted buffer; for the 4-byte 936 input, length is 4 and capacity 5.
TEST(XEncoding, Holders) {
  xstr_a2w a(kGbk);
  EXPECT_EQ(4u, a.length);
  EXPECT_EQ(5u, a.capacity);
  EXPECT_STREQ(kWide, a.c_str());
  // The explicit length 3 converts only "abc".
  xstr_a2w part("abcdef", 3);
  EXPECT_STREQ(L"abc", part);
  // A null source leaves buffer null, while a lone lead byte gives an allocated empty string.
  xstr_a2w none(nullptr);
  EXPECT_EQ(nullptr, none.buffer);
  xstr_a2w bad(kBadGbk);
  ASSERT_NE(nullptr, bad.buffer);
  EXPECT_STREQ(L"", bad.buffer);

  xstr_w2a w(kWide, 2);
  EXPECT_EQ(6u, w.capacity);
  EXPECT_EQ(4u, w.length);
  EXPECT_STREQ(kGbk, w.c_str());
  xstr_w2a ws(std::wstring(L"x") + kWide);
  EXPECT_EQ(std::string("x") + kGbk, ws.c_str());
  // A character 936 cannot hold gives an empty result of length 0, unlike the xencoding_ functions
  // below, which put '?'.
  xstr_w2a unmappable(L"\U0001F600", 1);
  EXPECT_STREQ("", unmappable.buffer);
  EXPECT_EQ(0u, unmappable.length);
  // clear frees the buffer and resets capacity to 0.
  w.clear();
  EXPECT_EQ(nullptr, w.buffer);
  EXPECT_EQ(0u, w.capacity);

  xstr_a2a c("copy");
  EXPECT_STREQ("copy", c);
  EXPECT_EQ(4u, c.length);
  EXPECT_EQ(5u, c.capacity);
  xstr_w2w d(kWide);
  EXPECT_STREQ(kWide, d);
  EXPECT_EQ(2u, d.length);
}

TEST(XEncoding, SmallBufferConversions) {
  char narrow[5] = "old";
  // The two characters take 4 bytes plus a terminator, 5 in all; with room for 4 the old text is
  // left unchanged.
  xstr_wcs_to_mbs(kWide, narrow, 4);  // needs 5 bytes with the terminator
  EXPECT_STREQ("old", narrow);
  xstr_wcs_to_mbs(kWide, narrow, 5);
  EXPECT_STREQ(kGbk, narrow);
  // An unmappable character also leaves the buffer as it was.
  xstr_wcs_to_mbs(L"\U0001F600", narrow, 5);
  EXPECT_STREQ(kGbk, narrow);

  wchar_t wide[3] = L"zz";
  // Room for two wide units is one short of the two characters plus terminator, so it fails and
  // leaves the buffer untouched.
  EXPECT_FALSE(xstr_mbs_to_wcs(kGbk, wide, 2 * sizeof(wchar_t)));
  EXPECT_STREQ(L"zz", wide);
  // Bad input fails even with enough room.
  EXPECT_FALSE(xstr_mbs_to_wcs(kBadGbk, wide, sizeof(wide)));
  EXPECT_TRUE(xstr_mbs_to_wcs(kGbk, wide, sizeof(wide)));
  EXPECT_STREQ(kWide, wide);
  EXPECT_TRUE(xstr_mbs_to_wcs("", wide, sizeof(wchar_t)));  // room for the terminator alone
  EXPECT_EQ(L'\0', wide[0]);
  // One byte short of a terminator is refused even for empty input.
  EXPECT_FALSE(xstr_mbs_to_wcs("", wide, sizeof(wchar_t) - 1));

  char joined[16] = "A";
  // Appends to the existing text; a failed append leaves it as it was.
  EXPECT_TRUE(xstr_append_w2a(kWide, joined));
  EXPECT_EQ(std::string("A") + kGbk, joined);
  EXPECT_FALSE(xstr_append_w2a(L"\U0001F600", joined));
  EXPECT_EQ(std::string("A") + kGbk, joined);
  // The process locale is still "C" after these conversions.
  EXPECT_STREQ("C", std::setlocale(LC_ALL, nullptr));
}

// A null output asks for the size with terminator: 7 for the 6 UTF-8 bytes. A buffer too small
// returns -14 and sets the needed size, and success sets size to the bytes written without
// terminator.
TEST(XEncoding, SizeProtocol) {
  int size = 0;
  EXPECT_EQ(0, xencoding_ansi_to_utf8(kGbk, nullptr, &size));
  EXPECT_EQ(7, size);
  char small[6];
  size = sizeof(small);
  EXPECT_EQ(-14, xencoding_ansi_to_utf8(kGbk, small, &size));
  EXPECT_EQ(7, size);
  char utf8[7];
  size = sizeof(utf8);
  EXPECT_EQ(0, xencoding_ansi_to_utf8(kGbk, utf8, &size));
  EXPECT_EQ(6, size);
  EXPECT_STREQ(kUtf8, utf8);

  char gbk[8];
  size = sizeof(gbk);
  EXPECT_EQ(0, xencoding_utf8_to_ansi(kUtf8, gbk, &size));
  EXPECT_EQ(4, size);
  EXPECT_STREQ(kGbk, gbk);
  // Room for 4 bytes leaves none for the terminator, so the call returns -14 and asks for 5.
  size = 4;
  EXPECT_EQ(-14, xencoding_utf8_to_ansi(kUtf8, gbk, &size));
  EXPECT_EQ(5, size);

  size = 0;
  // This function takes the output before the input; size 0 with a null output only measures.
  EXPECT_EQ(0, xencoding_unicode_to_gbk(nullptr, kWide, &size));
  EXPECT_EQ(5, size);
  size = 4;
  EXPECT_EQ(-14, xencoding_unicode_to_gbk(gbk, kWide, &size));
  EXPECT_EQ(5, size);
  // The size 5 set by the failed call is reused as the capacity.
  EXPECT_EQ(0, xencoding_unicode_to_gbk(gbk, kWide, &size));
  EXPECT_EQ(4, size);
  EXPECT_STREQ(kGbk, gbk);

  wchar_t wide[4];
  size = 0;
  // A 3-byte sequence is one wide character, so 2 with the terminator.
  EXPECT_EQ(0, xencoding_utf8_to_unicode(nullptr, "\xE4\xB8\xAD", &size));
  EXPECT_EQ(2, size);
  size = 1;
  EXPECT_EQ(-14, xencoding_utf8_to_unicode(wide, "\xE4\xB8\xAD", &size));
  EXPECT_EQ(2, size);
  EXPECT_EQ(0, xencoding_utf8_to_unicode(wide, "\xE4\xB8\xAD", &size));
  EXPECT_EQ(2, size);  // the character and the terminator
  EXPECT_STREQ(L"\u4e2d", wide);
}

TEST(XEncoding, InvalidInputAndNulls) {
  int size = 16;
  char out[16];
  wchar_t wout[16];
  // A null input or a null size pointer returns -6.
  EXPECT_EQ(-6, xencoding_ansi_to_utf8(nullptr, out, &size));
  EXPECT_EQ(-6, xencoding_ansi_to_utf8(kGbk, out, nullptr));
  EXPECT_EQ(-6, xencoding_unicode_to_gbk(out, nullptr, &size));
  EXPECT_EQ(-6, xencoding_utf8_to_unicode(wout, nullptr, &size));
  // The conversions run with flags 0: what does not convert is replaced as Windows does (U+30FB
  // for a 936 lead byte alone, U+FFFD for bad UTF-8, '?' for a character 936 cannot hold).
  EXPECT_EQ(0, xencoding_ansi_to_utf8(kBadGbk, out, &size));
  EXPECT_STREQ("\xE3\x83\xBB", out);
  // Size is reset before each call because success overwrites it with the written length.
  size = 16;
  EXPECT_EQ(0, xencoding_utf8_to_ansi(kBadUtf8, out, &size));
  EXPECT_STREQ("?", out);
  size = 16;
  EXPECT_EQ(0, xencoding_utf8_to_ansi("a\xF0\x9F\x98\x80", out, &size));  // no 936 form
  EXPECT_STREQ("a?", out);
  size = 16;
  // Both characters come out as '?' here.
  EXPECT_EQ(0, xencoding_unicode_to_gbk(out, L"\u2022\U0001F600", &size));
  EXPECT_STREQ("??", out);
  size = 16;
  EXPECT_EQ(0, xencoding_utf8_to_unicode(wout, kBadUtf8, &size));
  EXPECT_STREQ(L"\uFFFD", wout);
  // Here the size counts the replacement character and the terminator.
  EXPECT_EQ(2, size);

  // The string form replaces the stale content instead of appending to it.
  std::string s = "stale";
  EXPECT_EQ(0, xencoding_utf8_to_ansi(std::string(kBadUtf8), s));
  EXPECT_EQ("?", s);
  EXPECT_EQ("\xE3\x83\xBB", xencoding_ansi_to_utf8(std::string(kBadGbk)));
  EXPECT_EQ(L"\uFFFD", xencoding_utf8_to_unicode(std::string(kBadUtf8)));
  EXPECT_EQ("x?", xencoding_unicode_to_gbk(std::wstring(L"x\U0001F600")));
  // Both of these conversions return -31.
  EXPECT_EQ(-31, xencoding_gb18030_to_utf8(kGbk, out, &size));
  EXPECT_EQ(-31, xencoding_cp1252_to_unicode(wout, "x", &size));
}

// Round trip with ASCII around the Chinese text in every form; empty input returns 0 and an empty
// result.
TEST(XEncoding, StringFormsBothWays) {
  std::string gbk = std::string("ab ") + kGbk + " cd";
  std::string utf8 = xencoding_ansi_to_utf8(gbk);
  EXPECT_EQ(std::string("ab ") + kUtf8 + " cd", utf8);
  EXPECT_EQ(gbk, xencoding_utf8_to_ansi(utf8));
  std::string out;
  EXPECT_EQ(0, xencoding_ansi_to_utf8(std::string(), out));
  EXPECT_EQ("", out);
  std::wstring wide;
  xencoding_utf8_to_unicode(utf8, wide);
  EXPECT_EQ(std::wstring(L"ab ") + kWide + L" cd", wide);
  xencoding_unicode_to_gbk(wide, out);
  EXPECT_EQ(gbk, out);
}

// Indexes 1 to 6 have names; 0, 7 and -1 give an empty string. detect throws a velora::exception
// naming xencoding_detect, with category 1 and code 0, so a caller must catch it.
TEST(XEncoding, NamesAndDetection) {
  const char* names[] = {"", "UTF-8", "UTF-16", "GB18030", "BIG-5", "ASCII", "CP1252", ""};
  for (int i = 0; i <= 7; ++i) EXPECT_STREQ(names[i], xencoding_name(i)) << i;
  EXPECT_STREQ("", xencoding_name(-1));
  try {
    velora::encoding::detect("abc", 3);
    FAIL() << "detect returned";
  } catch (const velora::exception& e) {
    EXPECT_STREQ("xencoding_detect", e.message);
    EXPECT_EQ(1, e.category);
    EXPECT_EQ(0, e.code());
  }
}

}  // namespace
