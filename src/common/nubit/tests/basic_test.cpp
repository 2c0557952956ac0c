// Tests for the placeholder replacement, path expansion and log writer from nubit/basic.h. The log
// template is defined before the include because basic.h takes the log path from it. The tests
// check return codes (count, 0 or -1), that the destination is emptied when a result does not fit,
// and the exact text of log lines. One test runs a child process under a machine root with an
// overlong temporary folder.
#define NUBIT_LOG_TEMPLATE "{commonappdata}/TAVI/log/nubit_test.log"
#include "nubit/basic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "winport/testing.h"

namespace {

using winport_test::read_file;

std::string common_appdata() { return winport::special_folder(CSIDL_COMMON_APPDATA); }

// Checks that expansion succeeded and returns the result; on failure the returned string is
// whatever the expander left in `out`.
std::string expand(const char* tmpl) {
  char out[XLOG_PATH_SIZE];
  EXPECT_EQ(0, xstr_get_real_path(tmpl, out, sizeof out)) << tmpl;
  return out;
}

// Each row gives the number of replacements expected. An empty value deletes the placeholder. A
// value equal to the placeholder ("{x}" for "{x}") still counts 2 and yields "{x}{x}", so replaced
// text is not scanned again.
TEST(XstrReplace, ReplacesEveryOccurrenceAndCounts) {
  struct row {
    const char* tmpl;
    const char* ph;
    const char* value;
    int count;
    const char* out;
  } rows[] = {
      {"no placeholder", "{x}", "v", 0, "no placeholder"},
      {"{x}/a/{x}", "{x}", "VAL", 2, "VAL/a/VAL"},
      {"a{x}b", "{x}", "", 1, "ab"},
      {"{x}{x}", "{x}", "{x}", 2, "{x}{x}"},
  };
  for (const auto& r : rows) {
    char out[64];
    EXPECT_EQ(r.count, xstr_replace(out, sizeof out, r.tmpl, r.ph, r.value)) << r.tmpl;
    EXPECT_STREQ(r.out, out);
  }
}

TEST(XstrReplace, ResultThatDoesNotFitFails) {
  char out[8];
  // With an 8-byte buffer, "a" plus "bcdefg" is 7 characters plus the NUL and fits. "bcdefgh"
  // needs 9 bytes, so it returns -1 and leaves an empty string.
  EXPECT_EQ(1, xstr_replace(out, sizeof out, "a{x}", "{x}", "bcdefg"));  // 7 characters and the NUL
  EXPECT_STREQ("abcdefg", out);
  EXPECT_EQ(-1, xstr_replace(out, sizeof out, "a{x}", "{x}", "bcdefgh"));
  EXPECT_STREQ("", out);
  // A template that is already too long fails even when it holds no placeholder.
  EXPECT_EQ(-1, xstr_replace(out, sizeof out, "abcdefgh", "{x}", "v"));
}

TEST(XstrGetRealPath, ExpandsTheFirstPlaceholderThatApplies) {
  const std::string cad = common_appdata();
  const std::string local = winport::special_folder(CSIDL_LOCAL_APPDATA);
  ASSERT_NE(std::string::npos, local.find("Local"));
  // LocalLow is derived from the local folder by cutting at "Local": ".../AppData/Local" becomes
  // ".../AppData/LocalLow".
  const std::string locallow = local.substr(0, local.find("Local")) + "LocalLow";
  std::string tmp = winport::root() + "/Temp";

  EXPECT_EQ("/plain/path.log", expand("/plain/path.log"));
  // Both {commonappdata} occurrences are replaced. In the next row the {tmp} that follows a
  // different placeholder kind stays literal.
  EXPECT_EQ(cad + "/TAVI/" + cad + ".log", expand("{commonappdata}/TAVI/{commonappdata}.log"));
  EXPECT_EQ(cad + "/x/{tmp}", expand("{commonappdata}/x/{tmp}"));
  EXPECT_EQ(locallow + "/TAVI/a.log", expand("{locallow}/TAVI/a.log"));
  EXPECT_EQ(tmp + "/a.log", expand("{tmp}/a.log"));
}

TEST(XstrGetRealPath, ExpansionThatDoesNotFitFails) {
  char out[XLOG_PATH_SIZE];
  std::string tmpl = "{commonappdata}/" + std::string(XLOG_PATH_SIZE, 'x');
  EXPECT_EQ(-1, xstr_get_real_path(tmpl.c_str(), out, sizeof out));
  EXPECT_STREQ("", out);
  // Exactly full: the expansion and its NUL take the whole buffer.
  const std::string cad = common_appdata();
  // The result is cad, then "/", then SIZE - cad - 2 letters, which is SIZE - 1 characters. For
  // SIZE 260 and a 20-character cad that is 20 + 1 + 238 = 259, and the NUL fills the last byte.
  tmpl = "{commonappdata}/" + std::string(XLOG_PATH_SIZE - cad.size() - 2, 'y');
  EXPECT_EQ(0, xstr_get_real_path(tmpl.c_str(), out, sizeof out));
  EXPECT_EQ(XLOG_PATH_SIZE - 1, std::strlen(out));
}

// Runs on a machine root whose temporary folder is longer than the path buffer.
WINPORT_TEST_CHILD(long_temp_folder) {
  char folder[XLOG_PATH_SIZE];
  // The distinct exit codes show which check failed. Code 10 means the machine root did not give a
  // temporary folder as long as the buffer.
  if (GetTempPathA(XLOG_PATH_SIZE, folder) < XLOG_PATH_SIZE) return 10;
  // The buffer starts non-empty so that the expander emptying it on failure can be observed.
  char out[XLOG_PATH_SIZE] = "junk";
  if (xstr_get_real_path("{tmp}/a.log", out, sizeof out) != -1) return 11;
  return out[0] == 0 ? 0 : 12;
}

TEST(XstrGetRealPath, TemporaryFolderThatDoesNotFitFails) {
  // The root is more than 300 characters deep, so its Temp folder is longer than the path buffer.
  // The child sees it through WINPORT_ROOT.
  const std::string root = winport_test::test_root() + "/" + std::string(200, 'r') + "/" + std::string(100, 't');
  ASSERT_TRUE(winport::make_dirs(root));
  EXPECT_EQ(0, winport_test::run_child("long_temp_folder", {}, {"WINPORT_ROOT=" + root}));
}

TEST(XlogWrite, LinesCarryLevelTimeSourceAndLine) {
  const std::string folder = common_appdata() + "/TAVI/log";
  ASSERT_TRUE(winport::make_dirs(folder));
  // The old log is removed so that regex_match, which must match the whole file, sees only these
  // five lines.
  std::filesystem::remove(folder + "/nubit_test.log");
  // Levels map as the regex shows: 3 is ERR, 0x10 is VER, 1 is IFO and 6 is WAR. A backslash
  // source path is cut to its base name. A null source drops the source and line brackets.
  xlog_write(3, 42, "c:\\src\\nubit\\module.cpp", "first %d\n", 1);
  xlog_write(0x10, 7, "ukey_shared", "level word with low bits 0\n");
  xlog_write(1, 8, nullptr, "no source %s\n", "here");
  xlog_write(6, 9, "nubit/basic", "warning\n");
  XLOG_ERR("cryptology", "macro %s\n", "line");
  const std::string log = read_file(folder + "/nubit_test.log");
  const std::string ts = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])";
  const std::regex expected("\\[ERR\\]" + ts + R"(\[module.cpp\]\[42\] first 1\n)" + "\\[VER\\]" + ts +
                            R"(\[ukey_shared\]\[7\] level word with low bits 0\n)" + "\\[IFO\\]" + ts +
                            R"( no source here\n)" + "\\[WAR\\]" + ts + R"(\[nubit/basic\]\[9\] warning\n)" +
                            "\\[ERR\\]" + ts + R"(\[cryptology\]\[\d+\] macro line\n)");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST(XlogWrite, MissingFolderLosesTheLineSilently) {
  std::filesystem::remove_all(common_appdata() + "/TAVI/log");
  // xlog_write does not create the missing folder, so the line is dropped with no error and no
  // file appears.
  xlog_write(3, 1, nullptr, "lost\n");
  std::ifstream f(common_appdata() + "/TAVI/log/nubit_test.log");
  EXPECT_FALSE(f.good());
}

}  // namespace
