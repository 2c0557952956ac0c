/*
 * Checks conversion between wide strings and code-page bytes through MultiByteToWideChar and
 * WideCharToMultiByte, for the ANSI code page (which these tests expect to be 936) and for UTF-8,
 * along with the winport helper functions built on them. The table-driven tests first call each
 * function with a null buffer to get the size, then convert into exactly that many units and
 * compare the text. Refusals are checked through GetLastError after clearing it with
 * SetLastError(0). The last test runs the helpers from eight threads at once and checks that every
 * result matches.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "winport/error.h"
#include "winport/text.h"

namespace {
// "中文" in CP936 and UTF-8.
const char kGbk[] = "\xD6\xD0\xCE\xC4";
const char kUtf8[] = "\xE4\xB8\xAD\xE6\x96\x87";
}  // namespace

// With -1 the terminator is converted too. Two wide characters plus the null give 3. The 936 form
// takes four bytes plus the null, giving 5. UTF-8 takes six bytes plus the null, giving 7. Both
// buffers have room for 8.
TEST(Text, AcpIs936BothWays) {
  wchar_t w[8] = {};
  ASSERT_EQ(3, MultiByteToWideChar(CP_ACP, 0, kGbk, -1, w, 8));
  EXPECT_EQ(std::wstring(L"\u4e2d\u6587"), w);
  char back[8] = {};
  ASSERT_EQ(5, WideCharToMultiByte(936, 0, w, -1, back, 8, nullptr, nullptr));
  EXPECT_STREQ(kGbk, back);
  ASSERT_EQ(7, WideCharToMultiByte(CP_UTF8, 0, w, -1, back, 8, nullptr, nullptr));
  EXPECT_STREQ(kUtf8, back);
}

TEST(Text, SizeQueryAndShortBuffer) {
  // -1 counts the terminator; a size of 0 asks for the size; an explicit length does not add one.
  EXPECT_EQ(3, MultiByteToWideChar(CP_ACP, 0, kGbk, -1, nullptr, 0));
  EXPECT_EQ(2, MultiByteToWideChar(CP_ACP, 0, kGbk, 4, nullptr, 0));
  wchar_t w[2];
  SetLastError(0);
  // Three units are needed, two characters plus the terminator, but only 2 fit, so the call
  // returns 0 instead of a truncated count.
  EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, kGbk, -1, w, 2));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(5, WideCharToMultiByte(CP_ACP, 0, L"\u4e2d\u6587", -1, nullptr, 0, nullptr, nullptr));
  char s[3];
  EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, L"\u4e2d\u6587", -1, s, 3, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

// Code page to wide: replaced without MB_ERR_INVALID_CHARS, refused with it.
TEST(Text, MultiByteReplacesUnlessAskedToFail) {
  // Each case gives a code page, flags and input bytes, with want as the expected wide text.
  struct {
    UINT cp;
    DWORD flags;
    const char* bytes;
    const wchar_t* want;  // null: refused with `error`
    DWORD error;
  } cases[] = {
      {CP_UTF8, 0, "\xC3\x28", L"\uFFFD(", 0},
      {CP_UTF8, 0, "\xE4\xB8", L"\uFFFD", 0},                     // cut short: one replacement
      {CP_UTF8, 0, "a\xED\xA0\x80z", L"a\uFFFD\uFFFD\uFFFDz", 0},  // an encoded surrogate
      {CP_UTF8, 0, "\xF0\x9F\x98", L"\uFFFD", 0},
      {CP_UTF8, 0, "\xC0\xAF", L"\uFFFD\uFFFD", 0},  // overlong
      {CP_ACP, 0, "\xD6", L"\u30FB", 0},                // a lead byte alone
      {CP_ACP, 0, "\xD6\xD0\x81\x20z", L"\u4e2d\u30FBz", 0},  // a lead byte takes the next byte along
      {CP_ACP, 0, "a\xFF", L"a\u30FB", 0},
      {CP_ACP, 0, "\x80", L"\u20AC", 0},
      {CP_ACP, MB_PRECOMPOSED, "\xD6\xD0", L"\u4e2d", 0},
      {CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3\x28", nullptr, ERROR_NO_UNICODE_TRANSLATION},
      {CP_UTF8, MB_ERR_INVALID_CHARS, "\xE4\xB8", nullptr, ERROR_NO_UNICODE_TRANSLATION},
      {CP_ACP, MB_ERR_INVALID_CHARS, "\xD6", nullptr, ERROR_NO_UNICODE_TRANSLATION},
      {CP_ACP, MB_ERR_INVALID_CHARS | MB_PRECOMPOSED, "a\xFF", nullptr, ERROR_NO_UNICODE_TRANSLATION},
      {CP_UTF8, MB_PRECOMPOSED, "a", nullptr, ERROR_INVALID_FLAGS},
      {CP_ACP, MB_PRECOMPOSED | MB_COMPOSITE, "a", nullptr, ERROR_INVALID_FLAGS},
      {12345, 0, "a", nullptr, ERROR_INVALID_PARAMETER},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cp << " " << c.flags << " " << testing::PrintToString(std::string(c.bytes)));
    // The length is passed explicitly, so no terminator is converted and need counts only the
    // text's own characters.
    int len = static_cast<int>(std::strlen(c.bytes));
    SetLastError(0);
    int need = MultiByteToWideChar(c.cp, c.flags, c.bytes, len, nullptr, 0);
    if (!c.want) {
      EXPECT_EQ(0, need);
      EXPECT_EQ(c.error, GetLastError());
      continue;
    }
    std::vector<wchar_t> w(static_cast<size_t>(need) + 1, L'#');
    // Checking the size query against the expected text first means a wrong count fails here,
    // before the real conversion runs.
    ASSERT_EQ(static_cast<int>(std::wcslen(c.want)), need);
    // The call is given exactly need units, so it must fit the output into the size it reported.
    ASSERT_EQ(need, MultiByteToWideChar(c.cp, c.flags, c.bytes, len, w.data(), need));
    EXPECT_EQ(std::wstring(c.want), std::wstring(w.data(), static_cast<size_t>(need)));
  }
  // A source length of 0 is refused with ERROR_INVALID_PARAMETER instead of giving an empty
  // result.
  EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "a", 0, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// Wide to code page: the default character (and *used_default) without WC_ERR_INVALID_CHARS.
TEST(Text, WideCharWritesTheDefaultCharacter) {
  // ask_used decides whether a BOOL pointer is passed at all, and used is the value expected in it
  // when one is.
  struct {
    UINT cp;
    DWORD flags;
    const wchar_t* text;
    const char* default_char;
    bool ask_used;
    const char* want;  // null: refused with `error`
    BOOL used;
    DWORD error;
  } cases[] = {
      {936, 0, L"a\u2022b", nullptr, true, "a?b", TRUE, 0},  // the bullet is not in 936
      {CP_ACP, 0, L"\uAC00\u4e2d", nullptr, true, "?\xD6\xD0", TRUE, 0},
      {CP_ACP, 0, L"\uAC00", "*", true, "*", TRUE, 0},
      {CP_ACP, 0, L"x\uAC00", "\xA1\xA4", true, "x\xA1\xA4", TRUE, 0},  // a two-byte default character
      {CP_ACP, 0, L"\u4e2d\u00b7", nullptr, true, "\xD6\xD0\xA1\xA4", FALSE, 0},
      {CP_ACP, WC_NO_BEST_FIT_CHARS, L"\u2022", nullptr, true, "?", TRUE, 0},
      {CP_ACP, 0, L"\u2022", nullptr, false, "?", FALSE, 0},
      {CP_ACP, 0, L"a\xD800", nullptr, true, "a?", TRUE, 0},  // a lone surrogate
      {CP_UTF8, 0, L"a\xD800" L"b", nullptr, false, "a\xEF\xBF\xBD" "b", FALSE, 0},
      {CP_UTF8, 0, L"\x110000", nullptr, false, "\xEF\xBF\xBD", FALSE, 0},
      {CP_UTF8, WC_ERR_INVALID_CHARS, L"a\xD800" L"b", nullptr, false, nullptr, FALSE, ERROR_NO_UNICODE_TRANSLATION},
      {CP_UTF8, WC_ERR_INVALID_CHARS, L"\u4e2d", nullptr, false, "\xE4\xB8\xAD", FALSE, 0},
      {CP_UTF8, 0, L"a", nullptr, true, nullptr, FALSE, ERROR_INVALID_PARAMETER},  // UTF-8 has no default
      {CP_UTF8, 0, L"a", "?", false, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {CP_UTF8, WC_NO_BEST_FIT_CHARS, L"a", nullptr, false, nullptr, FALSE, ERROR_INVALID_FLAGS},
      {CP_ACP, WC_ERR_INVALID_CHARS, L"a", nullptr, true, nullptr, FALSE, ERROR_INVALID_FLAGS},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cp << " " << c.flags << " " << winport::wide_to_utf8(c.text));
    int len = static_cast<int>(std::wcslen(c.text));
    // 7 is neither TRUE nor FALSE, so the later check shows that the call actually wrote the flag.
    BOOL used = 7;
    SetLastError(0);
    int need = WideCharToMultiByte(c.cp, c.flags, c.text, len, nullptr, 0, c.default_char, c.ask_used ? &used : nullptr);
    if (!c.want) {
      EXPECT_EQ(0, need);
      EXPECT_EQ(c.error, GetLastError());
      continue;
    }
    ASSERT_EQ(static_cast<int>(std::strlen(c.want)), need);
    std::string out(static_cast<size_t>(need), '#');
    // The flag is reset before the second call, so the value checked comes from the real
    // conversion and not from the size query.
    used = 7;
    ASSERT_EQ(need, WideCharToMultiByte(c.cp, c.flags, c.text, len, &out[0], need, c.default_char,
                                        c.ask_used ? &used : nullptr));
    EXPECT_EQ(std::string(c.want), out);
    if (c.ask_used) {
      // The flag is only checked when the pointer was passed. The case with ask_used false and
      // want "?" shows the default character is still written without a pointer.
      EXPECT_EQ(c.used, used);
    }
  }
}

TEST(Text, HelpersReplaceStrictFormsRefuse) {
  // The convenience forms keep the text, as the calls with flags 0 do; the bool forms refuse.
  EXPECT_EQ("x?", winport::wide_to_acp(L"x\u2022"));
  EXPECT_EQ(std::wstring(L"\u30FB"), winport::acp_to_wide("\xD6"));
  EXPECT_EQ("a\xEF\xBF\xBD", winport::wide_to_utf8(L"a\xDC00"));
  EXPECT_EQ(std::wstring(L"\uFFFD"), winport::utf8_to_wide("\xFF"));
  std::string s = "kept";
  std::wstring w = L"kept";
  // On refusal, the bool forms clear the output string instead of leaving its old contents.
  EXPECT_FALSE(winport::from_wide(CP_ACP, L"x\u2022", s));
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(winport::to_wide(CP_UTF8, "\xFF", w));
  EXPECT_TRUE(w.empty());
}

TEST(Text, Utf16LeBoundary) {
  // The string holds one ASCII code point, one in the basic plane and one above it, so UTF-16
  // needs 1 + 1 + 2 = 4 units.
  std::wstring w = L"A\u4e2d\U0001F600";
  std::u16string u = winport::to_utf16le(w);
  ASSERT_EQ(4u, u.size());  // the emoji takes a surrogate pair
  // Converting back must rebuild the original wide string, including the character that was split
  // into a surrogate pair.
  EXPECT_EQ(w, winport::from_utf16le(u.data(), u.size()));
}

TEST(Text, ConcurrentConversionsAgree) {
  std::vector<std::thread> threads;
  // Counts the iterations where either direction disagreed. The threads only add to it, and it is
  // read after every thread has been joined.
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::wstring w = winport::acp_to_wide(kGbk);
        // Each iteration round-trips through the ANSI code page in both directions, so a failure
        // in either conversion is counted.
        if (w != L"\u4e2d\u6587" || winport::wide_to_acp(w) != kGbk) ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, bad.load());
}
