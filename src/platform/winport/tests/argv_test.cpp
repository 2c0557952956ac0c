/*
 * Checks that CommandLineToArgvW splits lines by the Windows quoting and backslash rules. It also
 * checks that the result array ends in null and is freed by LocalFree, that an empty line yields
 * the running module's path, and that a null count pointer is rejected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "winport/module.h"
#include "winport/shell.h"

namespace {

// Copies the n arguments out; n starts at -1 so an unset count is visible, and LocalFree returning
// null means the block was released.
std::vector<std::wstring> args_of(const wchar_t* line) {
  int n = -1;
  LPWSTR* argv = CommandLineToArgvW(line, &n);
  EXPECT_NE(argv, nullptr);
  std::vector<std::wstring> out;
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.push_back(argv[i]);
  EXPECT_EQ(argv[n], nullptr);
  EXPECT_EQ(LocalFree(argv), nullptr);
  return out;
}

TEST(CommandLineToArgv, SplitsByTheWindowsRules) {
  // Backslashes stay literal unless a quote follows; two before a quote give one and the quote
  // still toggles quoting; a doubled quote inside quotes gives one quote.
  const struct {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"prog.exe a b", {L"prog.exe", L"a", L"b"}},
      {L"\"C:\\Program Files\\x.exe\" -q", {L"C:\\Program Files\\x.exe", L"-q"}},
      {L"p \"a b\" c\\\\\"d e\"", {L"p", L"a b", L"c\\d e"}},
      {L"p a\\\\b \\\"q\\\"", {L"p", L"a\\\\b", L"\"q\""}},
      {L"p \"say \"\"hi\"\"\"", {L"p", L"say \"hi\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(args_of(c.line), c.args);
}

TEST(CommandLineToArgv, EmptyLineGivesTheProgramAndCountIsRequired) {
  wchar_t self[4096];
  DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(args_of(L""), std::vector<std::wstring>{self});
  EXPECT_EQ(CommandLineToArgvW(L"a b", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
