/*
 * Tests the base64 helpers across std::string, raw-pointer, xbuffer, shared_ptr<xbuffer> and COM
 * BSTR inputs and outputs. Encoding pads to groups of four characters. Decoding skips characters
 * outside the alphabet and tolerates missing padding; when nothing decodes it returns false and
 * leaves the target's length unchanged. The size helpers give the buffer sizes that the raw
 * encoder and decoder fill.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "velora/xbase64.h"
#include "winport/com.h"

namespace {

// Copies exactly length() bytes, so embedded NULs in decoded data survive the comparison.
std::string decoded(const xbuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.length()); }

}  // namespace

TEST(XBase64, EncodesWithPadding) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"hello world", "aGVsbG8gd29ybGQ="}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.out, xbase64_encode(std::string(c.in))) << c.in;
    // Preset so the test shows that the output overload replaces the string rather than appending
    // to it.
    std::string out = "old";
    xbase64_encode(c.in, static_cast<uint32_t>(std::strlen(c.in)), out);
    EXPECT_EQ(c.out, out);
  }
}

TEST(XBase64, RawEncoderFillsSizedBuffer) {
  // The size includes a terminating NUL: 0 bytes need 1, and 3 bytes need 4 + 1 = 5.
  EXPECT_EQ(1u, xbase64_encode_size(0));
  EXPECT_EQ(5u, xbase64_encode_size(3));
  // 57 bytes make 76 characters: room for one line break pair.
  EXPECT_EQ(76u + 2u + 1u, xbase64_encode_size(57));
  char* out = nullptr;
  // Allocates the encoded size, here 5 for 2 input bytes; the caller releases it with std::free.
  uint32_t size = xbase64_encode_alloc(2, &out);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(5u, size);
  EXPECT_EQ(0, xbase64_encode(2, "ab", out));
  EXPECT_STREQ("YWI=", out);
  std::free(out);
}

TEST(XBase64, RoundTripsAllByteValues) {
  xbuffer bytes(256);
  // Descending values, so every byte value from 0 to 255 appears once.
  for (int i = 0; i < 256; ++i) bytes.data()[i] = static_cast<uint8_t>(255 - i);
  for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
    // Each pass encodes only the first n bytes of the same data.
    bytes.set_length(n);
    std::string text = xbase64_encode(bytes);
    // Padded length is 4 * ceil(n/3); for example, n = 5 gives 8.
    EXPECT_EQ(4 * ((n + 2) / 3), text.size());
    xbuffer back;
    // An empty string decodes to nothing and returns false, so n = 0 skips the content checks.
    EXPECT_EQ(n > 0, xbase64_decode(text, back));
    if (n == 0) continue;
    ASSERT_EQ(n, back.length());
    EXPECT_EQ(0, std::memcmp(bytes.data(), back.data(), n));
    // The size estimate may exceed the decoded length but is never below it.
    EXPECT_LE(n, xbase64_decode_size(text.c_str()));
  }
}

TEST(XBase64, DecodeSkipsLineBreaksAndOtherCharacters) {
  std::string plain(100, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
  std::string text = xbase64_encode(plain);
  std::string wrapped;
  // Wraps the text every 76 characters with CRLF, which the decoder must ignore.
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  xbuffer a, b;
  ASSERT_TRUE(xbase64_decode(text, a));
  ASSERT_TRUE(xbase64_decode(wrapped, b));
  EXPECT_EQ(plain, decoded(a));
  EXPECT_EQ(plain, decoded(b));
  xbuffer c;
  // Spaces and '!' are not base64 characters, so the decoder skips them.
  ASSERT_TRUE(xbase64_decode(" Y W J j !", c));
  EXPECT_EQ("abc", decoded(c));
}

TEST(XBase64, DecodeIntoBufferSetsLengthAndGrowsCapacity) {
  xbuffer target;
  ASSERT_TRUE(xbase64_decode("YWI=", target));
  EXPECT_EQ(2u, target.length());
  // Capacity grows to the input's character count, 4, not to the 2 decoded bytes.
  EXPECT_EQ(4u, target.capacity());
  EXPECT_EQ("ab", decoded(target));
  // A large enough buffer is reused.
  xbuffer big(64);
  // A buffer that is already large enough keeps its storage, which the unchanged data pointer
  // confirms.
  uint8_t* area = big.data();
  ASSERT_TRUE(xbase64_decode(std::string("YWJj"), big));
  EXPECT_EQ(area, big.data());
  EXPECT_EQ("abc", decoded(big));
  auto shared = std::make_shared<xbuffer>();
  ASSERT_TRUE(xbase64_decode("YQ==", shared));
  EXPECT_EQ("a", decoded(*shared));
  EXPECT_EQ("abc", decoded(xbase64_decode(std::string("YWJj"))));
  xbuffer text("YWJj");
  xbuffer out;
  ASSERT_TRUE(xbase64_decode(text, out));
  EXPECT_EQ("abc", decoded(out));
}

TEST(XBase64, DecodeSizes) {
  // Three bytes per four characters, minus one for each trailing '='; for example, 8 characters
  // ending in "==" give 6 - 2 = 4.
  EXPECT_EQ(4u, xbase64_decode_size("YWJjYQ=="));
  EXPECT_EQ(5u, xbase64_decode_size("YWJjYWI="));
  EXPECT_EQ(3u, xbase64_decode_size("YWJj"));
  EXPECT_EQ(0u, xbase64_decode_size(""));
  // Never below what the decoder writes, nor negative for a lone '='.
  EXPECT_EQ(2u, xbase64_decode_size("YWI"));
  EXPECT_EQ(0u, xbase64_decode_size("="));
  EXPECT_EQ(3u, xbase64_decode_size("YWJj="));
  uint8_t* out = nullptr;
  // Returns 5 here, one more than decode_size's 4; the raw decoder reports the 4 bytes it actually
  // wrote through len.
  EXPECT_EQ(5u, xbase64_decode_alloc("YWJjYQ==", &out));
  ASSERT_NE(nullptr, out);
  uint32_t len = 0;
  EXPECT_TRUE(xbase64_decode("YWJjYQ==", out, &len));
  EXPECT_EQ(4u, len);
  EXPECT_EQ(0, std::memcmp(out, "abca", 4));
  std::free(out);
}

TEST(XBase64, MalformedInputStopsAtTheEnd) {
  struct {
    const char* in;
    const char* out;  // null: nothing decodes
  } cases[] = {
      {"YWI", "ab"},    // unpadded final group of three
      {"YQ", "a"},      // of two
      {"YQ=", "a"},     // truncated padding
      {"YWJjY", "abc"}, // a single leftover character is dropped
      {"Y", nullptr},
      {"", nullptr},
      {"!!!\n", nullptr},
      {"====", "\xf7"},  // '=' before the last two positions counts as 61
  };
  for (const auto& c : cases) {
    uint8_t out[16];
    // Filled with 0xAA so any write past the reported length shows up.
    std::memset(out, 0xAA, sizeof out);
    // Sentinel value: on failure, len must stay untouched.
    uint32_t len = 77;
    bool ok = xbase64_decode(c.in, out, &len);
    if (!c.out) {
      EXPECT_FALSE(ok) << c.in;
      EXPECT_EQ(77u, len) << c.in;
      continue;
    }
    ASSERT_TRUE(ok) << c.in;
    ASSERT_EQ(std::strlen(c.out), len) << c.in;
    EXPECT_EQ(0, std::memcmp(out, c.out, len)) << c.in;
    EXPECT_EQ(0xAA, out[len]) << c.in;  // nothing written past the bytes
    EXPECT_LE(len, xbase64_decode_size(c.in)) << c.in;
  }
}

TEST(XBase64, FailedDecodeLeavesBufferLength) {
  xbuffer target("xyz");
  // The input is only line breaks, so nothing decodes and target keeps its 3 bytes.
  EXPECT_FALSE(xbase64_decode("\r\n", target));
  EXPECT_EQ(3u, target.length());
  EXPECT_EQ("xyz", decoded(target));
}

TEST(XBase64, DecodesComStrings) {
  xbuffer target;
  ASSERT_TRUE(xbase64_decode(_bstr_t(L"YWI="), target));
  EXPECT_EQ("ab", decoded(target));
  EXPECT_EQ(4u, target.capacity());  // the character count
  // Characters outside ASCII count for the capacity and are skipped; the text ends at its NUL.
  xbuffer wide;
  ASSERT_TRUE(xbase64_decode(_bstr_t(L"中YW\U0001F600Jj\r\n"), wide));
  EXPECT_EQ("abc", decoded(wide));
  EXPECT_EQ(9u, wide.capacity());  // UTF-16 units: the emoji counts 2
  // Passing false makes _bstr_t take ownership of the BSTR. Its length is 9, but decoding stops at
  // the embedded NUL, so only "YQ==" contributes.
  _bstr_t with_nul(SysAllocStringLen(L"YQ==\0YWJj", 9), false);
  auto shared = std::make_shared<xbuffer>();
  ASSERT_TRUE(xbase64_decode(with_nul, shared));
  EXPECT_EQ("a", decoded(*shared));
  // Nothing decoded: false, and the length stays.
  xbuffer kept("xyz");
  EXPECT_FALSE(xbase64_decode(_bstr_t(L"\u4e2d!"), kept));
  // A default _bstr_t holds a null BSTR, and decoding it returns false as well.
  EXPECT_FALSE(xbase64_decode(_bstr_t(), kept));
  EXPECT_EQ("xyz", decoded(kept));
  // A null shared_ptr target also gives false.
  EXPECT_FALSE(xbase64_decode(_bstr_t(L"YQ=="), std::shared_ptr<xbuffer>()));
}
