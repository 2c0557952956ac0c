/*
 * Tests the INI-backed store from xconfig_create_ini. Each test gets a fresh store and its own
 * file under the test root's Temp folder, removed before the test so set_path starts from a
 * missing file. The tests check that set_path creates the file, that typed getters parse values
 * and match names whatever their case, that setters and write-back rewrite the whole file, and
 * that a store that was never loaded leaves its file alone.
 */
#include <gtest/gtest.h>


#include "log_capture.h"
#include "velora/xconfig_ini.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using winport_test::read_file;
using winport_test::write_file;

class IniStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The file name comes from the test name, so tests never share a file. Removing it first is
    // what lets MissingFileIsCreatedEmptyAndGivesDefaults see set_path create it.
    path = winport_test::test_root() + "/Temp/" + info->name() + ".ini";
    std::remove(path.c_str());
    ini = xconfig_create_ini();
  }
  // Writes the file and loads it.
  void load(const std::string& text) {
    write_file(path, text);
    ASSERT_TRUE(ini->set_path(winport::utf8_to_wide(path)));
    ASSERT_TRUE(ini->load());
  }
  std::string path;
  std::shared_ptr<xconfig> ini;
};

}  // namespace

TEST_F(IniStore, MissingFileIsCreatedEmptyAndGivesDefaults) {
  ASSERT_TRUE(ini->set_path(winport::utf8_to_wide(path).c_str()));
  EXPECT_EQ("", read_file(path));
  ASSERT_TRUE(ini->load());
  // With the last argument false, nothing is written back, so the file is still empty afterwards.
  EXPECT_EQ(7, ini->get_int("main", "log_level", nullptr, 7, false));
  EXPECT_EQ(-5, ini->get_int64("main", "x", nullptr, -5, false));
  EXPECT_TRUE(ini->get_bool("main", "b", nullptr, true, false));
  EXPECT_DOUBLE_EQ(2.5, ini->get_double("main", "d", nullptr, 2.5, false));
  EXPECT_STREQ("dflt", ini->get_string("main", "s", nullptr, "dflt", false));
  EXPECT_EQ("", read_file(path));
}

TEST_F(IniStore, NarrowPathWritesTheDefaultText) {
  // The narrow form's second argument is the text written when the file is missing.
  ASSERT_TRUE(ini->set_path(path, "[main]\nlog_level = 4\n"));
  ASSERT_TRUE(ini->load());
  EXPECT_EQ(4, ini->get_int("main", "log_level", nullptr, 0, false));
  // An existing file is kept as it is.
  ASSERT_TRUE(xconfig_create_ini()->set_path(path, "other"));
  EXPECT_EQ("[main]\nlog_level = 4\n", read_file(path));
}

TEST_F(IniStore, TypedGetters) {
  load(
      "; comment\n[Main]\nhex = 0x10\noct = 010\nmixed = 12abc\nbig = 5000000000\n"
      "allbits = 0xFFFFFFFF\nsmall = -5000000000\nyes = yes\nno = no\nmaybe = maybe\nT = True\nd = 3.25\ns = some text\n");
  // Numbers are read with a base prefix: "0x10" gives 16 and "010" is octal 8. "12abc" stops at
  // the first non-digit and gives 12; "MAIN" and "MIXED" still find "[Main]" and "mixed".
  EXPECT_EQ(16, ini->get_int("main", "hex", nullptr, 0, false));
  EXPECT_EQ(8, ini->get_int("main", "oct", nullptr, 0, false));
  EXPECT_EQ(12, ini->get_int("MAIN", "MIXED", nullptr, 0, false));
  EXPECT_EQ(5000000000LL, ini->get_int64("main", "big", nullptr, 0, false));
  // Out of the int range: saturated as by a 32-bit strtol, never wrapped.
  EXPECT_EQ(2147483647, ini->get_int("main", "big", nullptr, 0, false));
  // 0xFFFFFFFF is 4294967295, above INT_MAX, so it saturates to 2147483647.
  EXPECT_EQ(2147483647, ini->get_int("main", "allbits", nullptr, 0, false));
  EXPECT_EQ(-2147483647 - 1, ini->get_int("main", "small", nullptr, 0, false));
  EXPECT_TRUE(ini->get_bool("main", "yes", nullptr, false, false));
  EXPECT_FALSE(ini->get_bool("main", "no", nullptr, true, false));
  // "maybe" is neither true nor false, so the caller's default comes back, whichever it is.
  EXPECT_TRUE(ini->get_bool("main", "maybe", nullptr, true, false));
  EXPECT_FALSE(ini->get_bool("main", "maybe", nullptr, false, false));
  // "t" finds key "T", and "True" reads as true.
  EXPECT_TRUE(ini->get_bool("main", "t", nullptr, false, false));
  EXPECT_DOUBLE_EQ(3.25, ini->get_double("main", "d", nullptr, 0, false));
  EXPECT_STREQ("some text", ini->get_string("main", "s", nullptr, "", false));
}

TEST_F(IniStore, SettersAndWriteBackRewriteTheFile) {
  load("; dropped comment\n[main]\nlog_level = 3\n");
  EXPECT_TRUE(ini->set_double("main", "ratio", nullptr, 1.5));
  // With write-back, "wb" is stored with three decimals ("1.500"), while set_double writes six
  // ("1.500000"); both appear in the file checked below.
  EXPECT_DOUBLE_EQ(1.5, ini->get_double("main", "wb", nullptr, 1.5, true));
  EXPECT_TRUE(ini->set_int64("main", "big", nullptr, 5000000000LL));
  EXPECT_TRUE(ini->set_bool("main", "on", nullptr, true));
  EXPECT_TRUE(ini->set_string("main", "Name", nullptr, "v"));
  EXPECT_EQ(9, ini->get_int("main", "n", nullptr, 9, true));
  std::string text = read_file(path);
  // Rewriting the file drops the comments it held.
  EXPECT_EQ(std::string::npos, text.find("dropped"));
  for (const char* line : {"[main]\n", "log_level", "ratio", "1.500000\n", "wb", "1.500\n", "5000000000\n",
                           "true\n", "name", "= v\n", "= 9\n"})
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;

  // The file reads back with the same values.
  auto again = xconfig_create_ini();
  ASSERT_TRUE(again->set_path(path, ""));
  ASSERT_TRUE(again->load());
  EXPECT_EQ(5000000000LL, again->get_int64("main", "big", nullptr, 0, false));
  EXPECT_STREQ("v", again->get_string("main", "name", nullptr, "", false));
  EXPECT_EQ(3, again->get_int("main", "log_level", nullptr, 0, false));
}

TEST_F(IniStore, EntryOfAMissingSectionStaysInMemory) {
  load("[main]\na = 1\n");
  // A section absent from the file takes the value in memory only; the file gets no "b = 2".
  EXPECT_TRUE(ini->set_int("other", "b", nullptr, 2));
  EXPECT_EQ(2, ini->get_int("other", "b", nullptr, 0, false));
  EXPECT_EQ(std::string::npos, read_file(path).find("b = 2"));
}

TEST_F(IniStore, NeverLoadedStoreDoesNotTouchTheFile) {
  write_file(path, "[main]\nkeep = 1\n");
  ASSERT_TRUE(ini->set_path(winport::utf8_to_wide(path)));
  // Before any load, save and set fail, and a write-back get only returns its default; the file
  // keeps its bytes.
  EXPECT_FALSE(ini->save());
  EXPECT_FALSE(ini->set_int("main", "x", nullptr, 1));
  EXPECT_EQ(5, ini->get_int("main", "y", nullptr, 5, true));
  EXPECT_EQ("[main]\nkeep = 1\n", read_file(path));
}

TEST_F(IniStore, LoadFailures) {
  velora_test::log_capture log;
  EXPECT_FALSE(ini->load());  // no path
  // A folder that does not exist makes set_path fail, and load still has no file.
  EXPECT_FALSE(ini->set_path(winport::utf8_to_wide(winport_test::test_root() + "/no/such/folder/x.ini")));
  EXPECT_FALSE(ini->load());
  EXPECT_TRUE(log.contains("ini_config::load->iniparser_load ["));
}
