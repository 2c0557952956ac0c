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
  EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, kGbk, -1, w, 2));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(5, WideCharToMultiByte(CP_ACP, 0, L"\u4e2d\u6587", -1, nullptr, 0, nullptr, nullptr));
  char s[3];
  EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, L"\u4e2d\u6587", -1, s, 3, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(Text, InvalidInputFails) {
  struct {
    UINT cp;
    const char* bytes;
  } cases[] = {{CP_UTF8, "\xC3\x28"}, {CP_UTF8, "\xE4\xB8"}, {CP_ACP, "\xD6"}, {12345, "a"}};
  for (auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(c.cp, 0, c.bytes, -1, nullptr, 0)) << c.cp;
    EXPECT_NE(0u, GetLastError());
  }
  EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "a", 0, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(Text, Utf16LeBoundary) {
  std::wstring w = L"A\u4e2d\U0001F600";
  std::u16string u = winport::to_utf16le(w);
  ASSERT_EQ(4u, u.size());  // the emoji takes a surrogate pair
  EXPECT_EQ(w, winport::from_utf16le(u.data(), u.size()));
}

TEST(Text, ConcurrentConversionsAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::wstring w = winport::acp_to_wide(kGbk);
        if (w != L"\u4e2d\u6587" || winport::wide_to_acp(w) != kGbk) ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, bad.load());
}
