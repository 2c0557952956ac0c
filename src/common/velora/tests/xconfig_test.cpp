/*
 * Tests the JSON store from xconfig_create, whose values are reached by one to three nested keys.
 * Each test works in its own folder named after the test, with c.json inside. open_with writes a
 * document and loads it. The store saves in the styled form checked with styled(). config_error
 * turns a velora::exception into "function: message" after checking its category and code. The
 * tests cover path rules (creation, the 255-character limit, an embedded NUL, narrow paths in code
 * page 936), write-back of missing keys, type checks, use from several threads, failed saves and
 * the JSON text helpers.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velora/exception.h"
#include "velora/xconfig.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using winport_test::read_file;
using winport_test::write_file;

class XConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per test name keeps the files of different tests apart.
    dir_ = winport_test::test_root() + "/xconfig_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(winport::make_dirs(dir_));
    file_ = dir_ + "/c.json";
    cfg_ = xconfig_create();
  }

  // A store over `file_` holding `json`.
  void open_with(const std::string& json) {
    write_file(file_, json);
    ASSERT_TRUE(cfg_->set_path(winport::utf8_to_wide(file_)));
    ASSERT_TRUE(cfg_->load());
  }

  // The styled form on disk: tab indents, CR LF line ends.
  static std::string styled(const std::string& lf_text) {
    // styled inserts '\r' before each '\n', so "{\n}" becomes "{\r\n}"; the tabs must already be
    // in the argument.
    std::string out;
    for (char c : lf_text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }

  template <class F>
  static std::string config_error(F&& f) {
    // Only velora::exception is caught; any other exception leaves the helper. A call that returns
    // normally yields "no exception", so a case that should throw fails its comparison.
    try {
      f();
    } catch (const velora::exception& e) {
      EXPECT_EQ(velora::xcat_config, e.category);
      EXPECT_EQ(0, e.code());
      return e.function + ": " + e.message;
    }
    return "no exception";
  }

  std::string dir_;
  std::string file_;
  std::shared_ptr<xconfig> cfg_;
};

// Texts handed out stay readable after the key is set again; a failed load leaves no document.
TEST_F(XConfig, TextsOutliveLaterSetsAndFailedLoadsEmptyTheDocument) {
  open_with("{\"a\": {\"s\": \"first\"}}");
  const char* first = cfg_->get_string("a", "s", nullptr, "", false);
  ASSERT_TRUE(cfg_->set_string("a", "s", nullptr, "second"));
  // The pointer handed out before the set still reads the old text.
  EXPECT_STREQ("first", first);
  EXPECT_STREQ("second", cfg_->get_string("a", "s", nullptr, "", false));
  // A missing key without write-back returns the default pointer itself, not a copy.
  EXPECT_EQ(first, cfg_->get_string("a", "t", nullptr, first, false));
  write_file(file_, "{\"b\": {\"s\": ");
  // The truncated document fails to load, and the old document is gone too, so the next reads get
  // their defaults.
  EXPECT_FALSE(cfg_->load());
  EXPECT_STREQ("none", cfg_->get_string("a", "s", nullptr, "none", false));
  EXPECT_EQ(7, cfg_->get_int("b", "s", nullptr, 7, false));
}

// One store used by four threads at once: every value set is in the file afterwards, and a text
// read meanwhile is one whole value.
TEST_F(XConfig, ServesSeveralThreads) {
  open_with("{}");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      // Each thread sets its own key to 0..99 and overwrites "shared" with a run of one letter, 50
      // to 56 long. A read that held a mix of letters or fewer than 50 would show a torn value.
      std::string key = "k" + std::to_string(t);
      for (int i = 0; i < 100; ++i) {
        cfg_->set_int("s", key.c_str(), nullptr, i);
        cfg_->set_string("s", "shared", nullptr, std::string(50 + i % 7, char('a' + t)).c_str());
        std::string copy = cfg_->get_string("s", "shared", nullptr, "", false);
        EXPECT_GE(copy.size(), 50u);
        EXPECT_EQ(copy.find_first_not_of(copy[0]), std::string::npos);
        // Write-back of "counter" makes the threads save the file at the same time as they set
        // values.
        cfg_->get_int("s", "counter", nullptr, 0, true);
      }
    });
  for (auto& th : threads) th.join();
  auto again = xconfig_create();
  ASSERT_TRUE(again->set_path(winport::utf8_to_wide(file_)));
  ASSERT_TRUE(again->load());
  // A fresh store reads the file, so the last value of each thread, 99, must have reached the
  // disk.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(99, again->get_int("s", ("k" + std::to_string(t)).c_str(), nullptr, -1, false));
}

}  // namespace

TEST_F(XConfig, SetPathCreatesMissingFile) {
  const std::wstring wide = winport::utf8_to_wide(file_);
  EXPECT_TRUE(cfg_->set_path(wide.c_str()));
  // The wide form creates a missing file holding "{}".
  EXPECT_EQ("{}", read_file(file_));
  EXPECT_TRUE(cfg_->load());
  EXPECT_EQ(7, cfg_->get_int("a", nullptr, nullptr, 7, false));

  // An existing file is kept.
  write_file(file_, "{\"a\": 1}");
  EXPECT_TRUE(cfg_->set_path(wide));
  EXPECT_EQ("{\"a\": 1}", read_file(file_));
  EXPECT_TRUE(cfg_->load());
  EXPECT_EQ(1, cfg_->get_int("a", nullptr, nullptr, 7, false));

  // The narrow form creates the file with the caller's text.
  const std::string narrow = dir_ + "/n.json";
  auto n = xconfig_create();
  EXPECT_TRUE(n->set_path(narrow, "{\"x\": \"y\"}\n"));
  // The narrow form writes the caller's text with LF turned into CR LF.
  EXPECT_EQ("{\"x\": \"y\"}\r\n", read_file(narrow));
  ASSERT_TRUE(n->load());
  EXPECT_STREQ("y", n->get_string("x", nullptr, nullptr, "d", false));

  EXPECT_FALSE(xconfig_create()->set_path(winport::utf8_to_wide(dir_ + "/no/such/c.json")));
}

TEST_F(XConfig, NarrowPathIsCodePage936) {
  // "配置" in code page 936.
  const std::string narrow = winport::utf8_to_acp(dir_ + "/") + "\xc5\xe4\xd6\xc3.json";
  EXPECT_TRUE(cfg_->set_path(narrow, "{}"));
  // The file must exist under its UTF-16 name; below it is read through its UTF-8 name.
  EXPECT_TRUE(PathFileExistsW((winport::utf8_to_wide(dir_) + L"/\u914d\u7f6e.json").c_str()));
  ASSERT_TRUE(cfg_->load());
  EXPECT_TRUE(cfg_->set_int("k", nullptr, nullptr, 3));
  EXPECT_NE(std::string::npos, read_file(dir_ + "/\xe9\x85\x8d\xe7\xbd\xae.json").find("\"k\" : 3"));
  // The process locale is never touched.
  EXPECT_STREQ("C", std::setlocale(LC_ALL, nullptr));
}

TEST_F(XConfig, OverlongPathsAreRefused) {
  open_with("{\"a\": 1}");
  // Wide: 256 characters leave the store without a path; nothing is created.
  std::wstring long_wide = winport::utf8_to_wide(dir_ + "/");
  // The path is padded to 256 wide characters in all.
  long_wide.append(256 - long_wide.size(), L'w');
  EXPECT_FALSE(cfg_->set_path(long_wide));
  EXPECT_FALSE(PathFileExistsW(long_wide.c_str()));
  // After the refusal the store has no path at all, so load and save both fail.
  EXPECT_FALSE(cfg_->load());
  EXPECT_FALSE(cfg_->save());

  // Narrow: the same, also when a good path was set before.
  open_with("{\"a\": 1}");
  std::string long_narrow = dir_ + "/";
  long_narrow.append(256 - long_narrow.size(), 'n');
  // The narrow form is refused too, even though a good path was set just before; the set fails and
  // the file keeps its old bytes.
  EXPECT_FALSE(cfg_->set_path(long_narrow, "{}"));
  EXPECT_FALSE(PathFileExistsA(long_narrow.c_str()));
  EXPECT_FALSE(cfg_->load());
  EXPECT_FALSE(cfg_->set_int("a", nullptr, nullptr, 2));
  EXPECT_EQ("{\"a\": 1}", read_file(file_));

  // 255 characters still fit.
  std::wstring fits = long_wide.substr(0, 255);
  EXPECT_TRUE(cfg_->set_path(fits.c_str()));
  EXPECT_TRUE(cfg_->load());
}

TEST_F(XConfig, WidePathEndsAtEmbeddedNul) {
  // The characters after a NUL are not part of the stored path, for load and save alike.
  std::wstring wide = winport::utf8_to_wide(file_);
  // Only the part before the NUL is used, so load and save both work on file_.
  wide.push_back(L'\0');
  wide += L"ignored";
  ASSERT_TRUE(cfg_->set_path(wide));
  ASSERT_TRUE(cfg_->load());
  EXPECT_TRUE(cfg_->set_int("a", nullptr, nullptr, 4));
  EXPECT_EQ(styled("{\n\t\"a\" : 4\n}\n"), read_file(file_));
}

TEST_F(XConfig, MissingKeysAreWrittenBack) {
  open_with("{}");
  EXPECT_EQ(5, cfg_->get_int("a", "b", nullptr, 5, false));
  EXPECT_EQ("{}", read_file(file_));

  // Write-back creates the missing object "a" and saves the file in the styled form.
  EXPECT_EQ(5, cfg_->get_int("a", "b", nullptr, 5, true));
  EXPECT_EQ(styled("{\n\t\"a\" : \n\t{\n\t\t\"b\" : 5\n\t}\n}\n"), read_file(file_));

  EXPECT_TRUE(cfg_->get_bool("a", "on", nullptr, true, true));
  // Three keys build nested objects, here p.q.r; "big" is added beside "r" in the same object.
  EXPECT_STREQ("/tmp", cfg_->get_string("p", "q", "r", "/tmp", true));
  EXPECT_EQ(1.5, cfg_->get_double("top", nullptr, nullptr, 1.5, true));
  EXPECT_EQ(5000000000LL, cfg_->get_int64("p", "q", "big", 5000000000LL, true));
  EXPECT_EQ(9, cfg_->get_int("p", "s", "t", 9, true));

  // Everything written back is found by a fresh store.
  auto again = xconfig_create();
  ASSERT_TRUE(again->set_path(winport::utf8_to_wide(file_)));
  ASSERT_TRUE(again->load());
  EXPECT_EQ(5, again->get_int("a", "b", nullptr, 0, false));
  EXPECT_TRUE(again->get_bool("a", "on", nullptr, false, false));
  EXPECT_STREQ("/tmp", again->get_string("p", "q", "r", "", false));
  EXPECT_EQ(1.5, again->get_double("top", nullptr, nullptr, 0, false));
  EXPECT_EQ(5000000000LL, again->get_int64("p", "q", "big", 0, false));
  EXPECT_EQ(9, again->get_int("p", "s", "t", 0, false));
}

TEST_F(XConfig, GettersReturnStoredValues) {
  open_with(
      "// settings\n{\"log_level\": 2, \"n\": null, \"a\": {\"b\": 2.0, \"s\": \"text\", \"r\": 2.5,"
      " \"big\": 5000000000, \"t\": true, \"c\": {\"d\": 4}}}");
  EXPECT_EQ(2, cfg_->get_int("log_level", nullptr, nullptr, 0, false));
  // One key: no type test, the library converts; null gives 0 or false.
  EXPECT_EQ(0, cfg_->get_int("n", nullptr, nullptr, 9, false));
  EXPECT_FALSE(cfg_->get_bool("n", nullptr, nullptr, true, false));
  EXPECT_EQ(2.0, cfg_->get_double("log_level", nullptr, nullptr, 0, false));
  // Two keys: a real without fraction passes the integer test.
  EXPECT_EQ(2, cfg_->get_int("a", "b", nullptr, 0, false));
  EXPECT_EQ(2.5, cfg_->get_double("a", "r", nullptr, 0, false));
  // 5000000000 read as a double, divided by 2500000000.0, gives exactly 2.0.
  EXPECT_EQ(2.0, cfg_->get_double("a", "big", nullptr, 0, false) / 2500000000.0);
  EXPECT_EQ(5000000000LL, cfg_->get_int64("a", "big", nullptr, 0, false));
  EXPECT_TRUE(cfg_->get_bool("a", "t", nullptr, false, false));
  EXPECT_STREQ("text", cfg_->get_string("a", "s", nullptr, "", false));
  EXPECT_EQ(4, cfg_->get_int("a", "c", "d", 0, false));
  // A missing key without write-back returns the caller's very pointer.
  const char* def = "default";
  EXPECT_EQ(def, cfg_->get_string("a", "missing", nullptr, def, false));
  EXPECT_EQ(def, cfg_->get_string("zz", nullptr, nullptr, def, false));
  // Saving keeps the leading comment after a line break.
  ASSERT_TRUE(cfg_->save());
  EXPECT_EQ(0u, read_file(file_).find("\r\n// settings\r\n{"));
}

TEST_F(XConfig, KeyAndTypeErrors) {
  open_with("{\"a\": 3, \"o\": {\"b\": \"text\", \"r\": 2.5, \"big\": 5000000000, \"c\": {\"c\": true}, \"n\": 1}}");
  const std::string before = read_file(file_);
  struct {
    const char* k1;
    const char* k2;
    const char* k3;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, "jsoncpp_config::getVal: key1 is null"},
      {"", "b", nullptr, "jsoncpp_config::getVal: key1 is empty"},
      {"a", "b", nullptr, "jsoncpp_config::getVal: key1 [a] is not object"},
      {"a", "b", "c", "jsoncpp_config::getVal: key1 [a] is not object"},
      {"o", "b", nullptr, "jsoncpp_config::getVal: key2 [b] type is wrong"},
      {"o", "r", nullptr, "jsoncpp_config::getVal: key2 [r] type is wrong"},
      {"o", "big", nullptr, "jsoncpp_config::getVal: key2 [big] type is wrong"},
      {"o", "n", "x", "jsoncpp_config::getVal: key2 [n] type is wrong"},
      {"o", "c", "c", "jsoncpp_config::getVal: key3 [c] type is wrong"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, config_error([&] { cfg_->get_int(c.k1, c.k2, c.k3, 5, true); })) << c.expected;
  EXPECT_EQ("jsoncpp_config::getVal: key2 [b] type is wrong",
            config_error([&] { cfg_->get_bool("o", "b", nullptr, false, true); }));
  EXPECT_EQ("jsoncpp_config::getVal: key3 [c] type is wrong",
            config_error([&] { cfg_->get_string("o", "c", "c", "", true); }));
  // One key: the JSON library's own error, not a library exception.
  EXPECT_THROW(cfg_->get_int("o", nullptr, nullptr, 0, false), std::exception);
  EXPECT_THROW(cfg_->get_string("a", nullptr, nullptr, "", false), std::exception);
  EXPECT_EQ(before, read_file(file_));
}

TEST_F(XConfig, Setters) {
  open_with("{\"a\": 1, \"o\": {\"b\": 1, \"c\": {\"d\": 1}}}");
  // One key replaces whatever was stored.
  EXPECT_TRUE(cfg_->set_string("a", nullptr, nullptr, "now text"));
  EXPECT_STREQ("now text", cfg_->get_string("a", nullptr, nullptr, "", false));
  const std::string saved = read_file(file_);
  EXPECT_NE(std::string::npos, saved.find("\"a\" : \"now text\""));

  // Two and three keys keep the stored type.
  EXPECT_EQ("jsoncpp_config::setVal: key2 [b] type is wrong",
            config_error([&] { cfg_->set_string("o", "b", nullptr, "x"); }));
  EXPECT_EQ("jsoncpp_config::setVal: key3 [d] type is wrong",
            config_error([&] { cfg_->set_bool("o", "c", "d", true); }));
  EXPECT_EQ("jsoncpp_config::setVal: key1 [a] is not object",
            config_error([&] { cfg_->set_int("a", "b", nullptr, 1); }));
  EXPECT_EQ("jsoncpp_config::setVal: key2 [b] type is wrong", config_error([&] { cfg_->set_int("o", "b", "x", 1); }));
  EXPECT_EQ("jsoncpp_config::setVal: key1 is null", config_error([&] { cfg_->set_int(nullptr, nullptr, nullptr, 1); }));
  EXPECT_EQ("jsoncpp_config::setVal: key1 is empty", config_error([&] { cfg_->set_int("", nullptr, nullptr, 1); }));
  EXPECT_EQ(saved, read_file(file_));
  EXPECT_EQ(1, cfg_->get_int("o", "b", nullptr, 0, false));

  EXPECT_TRUE(cfg_->set_int("o", "b", nullptr, 7));
  // 0.25 may replace the integer d because both are numbers.
  EXPECT_TRUE(cfg_->set_double("o", "c", "d", 0.25));  // an integer is a number
  // Missing paths are created: new.x.y, "e" inside the existing o.c, the new object o.z, and m.n.
  EXPECT_TRUE(cfg_->set_int64("new", "x", "y", -5000000000LL));
  EXPECT_TRUE(cfg_->set_bool("o", "flag", nullptr, true));
  EXPECT_TRUE(cfg_->set_int("o", "c", "e", 3));
  EXPECT_TRUE(cfg_->set_int("o", "z", "e", 4));
  EXPECT_TRUE(cfg_->set_int("m", "n", nullptr, 5));

  auto again = xconfig_create();
  ASSERT_TRUE(again->set_path(winport::utf8_to_wide(file_)));
  ASSERT_TRUE(again->load());
  EXPECT_EQ(7, again->get_int("o", "b", nullptr, 0, false));
  EXPECT_EQ(0.25, again->get_double("o", "c", "d", 0, false));
  EXPECT_EQ(-5000000000LL, again->get_int64("new", "x", "y", 0, false));
  EXPECT_TRUE(again->get_bool("o", "flag", nullptr, false, false));
  EXPECT_EQ(3, again->get_int("o", "c", "e", 0, false));
  EXPECT_EQ(4, again->get_int("o", "z", "e", 0, false));
  EXPECT_EQ(5, again->get_int("m", "n", nullptr, 0, false));
}

TEST_F(XConfig, FailedSaveKeepsTheValueInMemory) {
  // A folder in place of the file: it exists, but cannot be written.
  const std::string folder = dir_ + "/folder.json";
  ASSERT_TRUE(winport::make_dirs(folder));
  // set_path accepts the folder because it exists, but load cannot read it.
  ASSERT_TRUE(cfg_->set_path(winport::utf8_to_wide(folder)));
  EXPECT_FALSE(cfg_->load());
  // The save fails, so set_int returns false, yet the value stays in memory for the get below.
  EXPECT_FALSE(cfg_->set_int("a", nullptr, nullptr, 1));
  EXPECT_EQ(1, cfg_->get_int("a", nullptr, nullptr, 0, false));
  // The write-back cannot be saved either, but the value is kept in memory, as the next line
  // shows.
  EXPECT_EQ(2, cfg_->get_int("b", "c", nullptr, 2, true));
  EXPECT_EQ(2, cfg_->get_int("b", "c", nullptr, 0, false));
  EXPECT_FALSE(cfg_->save());
}

TEST_F(XConfig, LoadFailures) {
  // No path, a missing file, an empty file and a broken document.
  EXPECT_FALSE(cfg_->load());
  // An empty file fails to load, as does the broken document after it.
  write_file(file_, "");
  ASSERT_TRUE(cfg_->set_path(winport::utf8_to_wide(file_)));
  EXPECT_FALSE(cfg_->load());
  write_file(file_, "{\"a\": ");
  EXPECT_FALSE(cfg_->load());
  // After the failed load there is no document, so the default comes back.
  EXPECT_EQ(3, cfg_->get_int("x", nullptr, nullptr, 3, false));
  // CR LF documents load like LF ones.
  write_file(file_, "{\r\n\t\"a\" : 1\r\n}\r\n");
  EXPECT_TRUE(cfg_->load());
  EXPECT_EQ(1, cfg_->get_int("a", nullptr, nullptr, 0, false));
}

TEST_F(XConfig, JsonTextHelpers) {
  std::string out = "unchanged";
  // Broken or null input returns false and leaves out unchanged.
  EXPECT_FALSE(xjson_to_styled("{broken", out));
  EXPECT_FALSE(xjson_to_compact(nullptr, out));
  EXPECT_EQ("unchanged", out);
  EXPECT_TRUE(xjson_to_styled("{\"a\":[1,2]}", out));
  // The styled form uses tab indents, puts an opening bracket on its own line and ends with a
  // newline. The compact form below also ends with a newline.
  EXPECT_EQ("{\n\t\"a\" : \n\t[\n\t\t1,\n\t\t2\n\t]\n}\n", out);
  EXPECT_TRUE(xjson_to_compact("{ \"a\" : [ 1, 2 ] }", out));
  EXPECT_EQ("{\"a\":[1,2]}\n", out);
}
