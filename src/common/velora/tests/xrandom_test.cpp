/*
 * Checks the random helpers against the C library generator they draw from: byte buffers, 32-bit
 * values, texts over a default or given alphabet, and GUID texts. Reseeding with srand reproduces
 * every result, so one test can rebuild a value from raw rand() calls. The buffer and text
 * functions come in two forms: one returns a new object, the other fills an object the caller
 * passes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwctype>
#include <set>

#include "velora/xrandom.h"

TEST(XRandom, BytesNeverReach255) {
  srand(7);
  xbuffer b = xrand_bytes(20000);
  ASSERT_EQ(20000u, b.length());
  std::set<int> seen;
  for (uint32_t i = 0; i < b.length(); ++i) seen.insert(b.data()[i]);
  EXPECT_EQ(0u, seen.count(255));
  // With 20000 draws over 255 values, each value is expected about 78 times, so a missing value
  // points to a narrower range rather than chance.
  EXPECT_EQ(255u, seen.size());  // every value 0..254 appears
}

TEST(XRandom, BufferForms) {
  xbuffer whole(16);
  xrand_bytes(whole);
  EXPECT_EQ(16u, whole.length());

  xbuffer grown(4);
  // A buffer smaller than the request is grown to exactly the request. A larger buffer keeps its
  // capacity, and only its length changes.
  xrand_bytes(32, grown);
  EXPECT_EQ(32u, grown.capacity());
  EXPECT_EQ(32u, grown.length());
  xbuffer kept(64);
  xrand_bytes(8, kept);
  EXPECT_EQ(64u, kept.capacity());
  EXPECT_EQ(8u, kept.length());

  xbuffer none = xrand_bytes(0);
  EXPECT_EQ(0u, none.length());
}

TEST(XRandom, SameSeedSameValues) {
  srand(42);
  uint32_t a = xrand_uint32();
  std::string s = xrand_string(12, nullptr);
  srand(42);
  EXPECT_EQ(a, xrand_uint32());
  EXPECT_EQ(s, xrand_string(12, nullptr));
  srand(42);
  uint32_t d1 = (uint32_t)rand(), d2 = (uint32_t)rand(), d3 = (uint32_t)rand();
  // xrand_uint32 consumes three rand() calls. The first gives bits 12..23, the low byte of the
  // second gives bits 24..31, and the third gives bits 0..11, so all 32 bits are covered.
  EXPECT_EQ((d1 & 0xFFF) << 12 | (d2 & 0xFF) << 24 | (d3 & 0xFFF), a);
}

TEST(XRandom, Texts) {
  EXPECT_EQ("", xrand_string(0, nullptr));
  EXPECT_EQ("xxxxx", xrand_string(5, "x"));
  EXPECT_EQ(L"yyy", xrand_string_w(3, L"y"));
  std::string narrow = xrand_string(5000, nullptr);
  ASSERT_EQ(5000u, narrow.size());
  // The narrow default alphabet is checked as ' ' to '}'. The wide one is checked as ' ' to '~',
  // and the tilde must occur somewhere in 5000 draws.
  for (char c : narrow) ASSERT_TRUE(c >= ' ' && c <= '}') << (int)c;
  std::wstring wide = xrand_string_w(5000, nullptr);
  bool tilde = false;
  for (wchar_t c : wide) {
    ASSERT_TRUE(c >= L' ' && c <= L'~');
    tilde |= c == L'~';
  }
  EXPECT_TRUE(tilde);
  std::string ab = xrand_string(200, "ab");
  EXPECT_EQ(std::string::npos, ab.find_first_not_of("ab"));
}

TEST(XRandom, EmptyAlphabetIsRefused) {
  char buf[8] = "zzzzzzz";
  // An empty alphabet gives -1, but a NUL is still written at the start of the buffer.
  EXPECT_EQ(-1, xrand_string(buf, 7, ""));
  EXPECT_STREQ("", buf);
  wchar_t wbuf[8] = L"zzzzzzz";
  EXPECT_EQ(-1, xrand_string_w(wbuf, 7, L""));
  EXPECT_EQ(L'\0', wbuf[0]);
  EXPECT_EQ("", xrand_string(4, ""));
  EXPECT_EQ(0, xrand_string(buf, 3, "q"));
  EXPECT_STREQ("qqq", buf);
}

TEST(XRandom, GuidTexts) {
  std::string a = xguid_string(), b = xguid_string();
  ASSERT_EQ(36u, a.size());
  EXPECT_NE(a, b);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ('-', a[i]);
    else EXPECT_TRUE(isdigit((unsigned char)a[i]) || (a[i] >= 'A' && a[i] <= 'F')) << a;
  }
  std::wstring w = xguid_string_w();
  ASSERT_EQ(36u, w.size());
  EXPECT_EQ(std::wstring::npos, w.find_first_not_of(L"0123456789ABCDEF-"));
}
