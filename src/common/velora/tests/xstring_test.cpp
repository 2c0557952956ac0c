/*
 * Exercises the velora string helpers: in-place trimming and character replacement, substring
 * counting and replacement, key=value lookup and parsing, splitting, printf-style formatting,
 * comparisons and format checks, URL parsing and brace-placeholder expansion in paths. Each case
 * works on its own local buffers or strings. The only outside state they read is the folder roots
 * the path case gets from winport. Most helpers come in narrow and wide forms, and the tests hold
 * both to the same expectations.
 */
#include "velora/xstring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "winport/fs.h"

namespace {

TEST(XString, Trimming) {
  char a[] = "a  ";
  // Trailing spaces are cut by writing a terminator into the buffer, and the same pointer comes
  // back.
  EXPECT_STREQ("a", xstr_trim_right(a));
  char spaces[] = "   ";
  // An all-blank string is returned unchanged rather than emptied.
  EXPECT_STREQ("   ", xstr_trim_right(spaces));
  char both[] = "  ab  ";
  char* t = xstr_trim(both);
  EXPECT_STREQ("ab", t);
  // xstr_trim returns a pointer past the leading blanks inside the same buffer, so those blanks
  // are still in the array.
  EXPECT_EQ(both + 2, t);
  EXPECT_EQ(' ', both[0]);
  char tab[] = "\tx\t ";
  // Only spaces are trimmed; the tabs on both sides survive.
  EXPECT_STREQ("\tx\t", xstr_trim(tab));
  wchar_t w[] = L"  x ";
  EXPECT_STREQ(L"x", xstr_trim_w(w));
  char slashes[] = "a/b//";
  // Returns how many trailing '/' were removed (two here) and shortens the buffer in place.
  EXPECT_EQ(2, xstr_trim_right_char(slashes, '/', 0));
  EXPECT_STREQ("a/b", slashes);
  EXPECT_EQ('b', *xstr_last_char(slashes));
  char empty[] = "";
  // On an empty string the result is the buffer start itself, not a null pointer.
  EXPECT_EQ(empty, xstr_last_char(empty));
  xstr_replace_char(slashes, '/', '\\');
  EXPECT_STREQ("a\\b", slashes);
}

TEST(XString, CountAndReplace) {
  // Matches do not overlap: "aaaa" holds "aa" twice, and an empty needle counts zero.
  EXPECT_EQ(2, xstr_count("aa", "aaaa"));
  EXPECT_EQ(0, xstr_count("", "aaaa"));
  // In "aaaaa" the fifth 'a' is left over, so the count stays 2.
  EXPECT_EQ(2, xstr_count_w(L"aa", L"aaaaa"));
  char dst[16];
  // This overload writes into a caller buffer that must hold the result; 16 bytes is ample for
  // "bb".
  xstr_replace("aaaa", dst, "aa", "b");
  EXPECT_STREQ("bb", dst);
  EXPECT_EQ("bb", xstr_replace(std::string("aaaa"), "aa", "b"));
  EXPECT_EQ("x-y-z", xstr_replace(std::string("x,y,z"), ",", "-"));
  EXPECT_EQ("none", xstr_replace(std::string("none"), "q", "r"));
  EXPECT_EQ(L"a..b", xstr_replace(std::wstring(L"a.b"), L".", L".."));
  // Text a replacement inserted is not searched again.
  EXPECT_EQ("aaaa", xstr_replace(std::string("aa"), std::string("a"), std::string("aa")));
  // Each of the two spaces becomes "%20".
  EXPECT_EQ(L"%20%20", xstr_replace(std::wstring(L"  "), std::wstring(L" "), std::wstring(L"%20")));
}

TEST(XString, KeyValueLookup) {
  // The value starts non-empty so the test can see when a call overwrites it.
  std::wstring value = L"old";
  EXPECT_EQ(0, xstr_get_key_value_w(L"CN=Somebody,C=CN", L"C", value));
  EXPECT_EQ(L"Somebody", value);
  EXPECT_EQ(0, xstr_get_key_value_w(L"CN=Somebody,C=CN", L"CN", value));
  EXPECT_EQ(L"Somebody", value);
  // A missing key returns -16 and clears the wide output string.
  EXPECT_EQ(-16, xstr_get_key_value_w(L"CN=Somebody,C=CN", L"X", value));
  EXPECT_EQ(L"", value);
  // Segments split on ';' and on ':' and carry spaces around them, and the key L is still found.
  EXPECT_EQ(0, xstr_get_key_value_w(L"OU=Unit; O=Org : L=Town", L"L", value));
  EXPECT_EQ(L"Town", value);

  char buf[32] = "untouched";
  EXPECT_EQ(-16, xstr_get_key_value("a=1;b=2", ";", "c", buf));
  // Unlike the wide string form, the buffer form leaves the output untouched on a miss.
  EXPECT_STREQ("untouched", buf);
  // Empty segments are skipped, and the value loses its leading blanks but keeps the trailing one,
  // so "  2 " gives "2 ".
  EXPECT_EQ(0, xstr_get_key_value("a=1;;b=  2 ", ";", "b", buf));
  EXPECT_STREQ("2 ", buf);
  std::string s;
  EXPECT_EQ(0, xstr_get_key_value(std::string("x|k=v"), "k", s, "|"));
  EXPECT_EQ("v", s);
  // A segment with no '=' never matches; the call returns -16 and clears s.
  EXPECT_EQ(-16, xstr_get_key_value(std::string("k"), "k", s, "|"));
  EXPECT_EQ("", s);
}

TEST(XString, ParseKeyValues) {
  std::unordered_map<std::string, std::string> m;
  // Keys and values are trimmed, and the bare "c" with no '=' adds no entry, which leaves two.
  xstr_parse_key_values(" a = 1; b=2 ;c", m, ";");
  EXPECT_EQ(2u, m.size());
  EXPECT_EQ("1", m["a"]);
  EXPECT_EQ("2", m["b"]);
  xstr_parse_key_values("a=1;a=2;d=", m, ";");
  // After the second call "a" still maps to "1", so a repeated key does not replace the stored
  // value.
  EXPECT_EQ("1", m["a"]);
  // "d=" is stored with an empty value; at() would throw if it had been skipped.
  EXPECT_EQ("", m.at("d"));
  std::unordered_map<std::wstring, std::wstring> w;
  xstr_parse_key_values_w(L"k = v , j=u", w, L",");
  EXPECT_EQ(L"v", w[L"k"]);
  EXPECT_EQ(L"u", w[L"j"]);
}

TEST(XString, Split) {
  char text[] = "a,,b,";
  auto items = xstr_split(text, ",");
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), items);
  // The char* overload writes terminators into its argument, so the buffer now reads only up to
  // the first separator.
  EXPECT_STREQ("a", text);  // cut up in place
  const char* constant = "x;y";
  std::vector<std::string> more{"first"};
  char copy[] = "x;y";
  // The overload that takes an output vector appends after what it holds.
  xstr_split(copy, ";", more);
  EXPECT_EQ((std::vector<std::string>{"first", "x", "y"}), more);
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), xstr_split(constant, ";"));
  // The separators at the start and end yield no empty items.
  EXPECT_EQ((std::vector<std::wstring>{L"1", L"2"}), xstr_split_w(static_cast<const wchar_t*>(L" 1 2 "), L" "));
}

TEST(XString, FormatCompareAndChecks) {
  // %lld carries a value beyond 32 bits through intact.
  EXPECT_EQ("7-ab-9000000000", xstr_format("%d-%s-%lld", 7, "ab", 9000000000LL));
  std::string out;
  // 2.25 is exact in binary and comes out as 2.2, zero-padded to width 5.
  xstr_format(out, "%05.1f", 2.25);
  EXPECT_EQ("002.2", out);
  std::string big(3000, 'q');
  // A 3000-character argument checks that long output is returned whole, not cut short.
  EXPECT_EQ(big + "!", xstr_format("%s!", big.c_str()));
  EXPECT_EQ(L"\u4e2d=1 " + std::wstring(1000, L'w'),
            xstr_format_w(L"%ls=%d %ls", L"\u4e2d", 1, std::wstring(1000, L'w').c_str()));

  EXPECT_EQ(0, xstr_icmp("ABC", "abc"));
  // The comparison ignores case, so "a" sorts before "B" and the result is negative.
  EXPECT_GT(0, xstr_icmp_w(L"a", L"B"));
  // The empty string counts as all digits.
  EXPECT_TRUE(xstr_is_digits(""));
  EXPECT_TRUE(xstr_is_digits("0123"));
  EXPECT_FALSE(xstr_is_digits("12a"));
  EXPECT_FALSE(xstr_is_digits_w(L"1 2"));

  struct {
    const char *a, *b;
    int expected;
  } versions[] = {{"1.2.3", "1.2.10", 7}, {"1.3", "1.2.9", -1}, {"1.0", "1.0.0", -1}, {"1.0", "1.0", 0},
                  {"1.0a", "1.0", -2},    {"1.0", "1.0-b", -2}, {"1..2", "1.0.3", 1}, {"2", "", -1}};
  // Results are not limited to -1, 0 and 1: the table expects 7, 1 and -2 as well, and callers
  // must compare against these exact values.
  for (const auto& v : versions) EXPECT_EQ(v.expected, xstr_compare_version(v.a, v.b)) << v.a << " " << v.b;

  for (const char* ok : {"192.168.1.1", "0001.2.3.4", "0.0.0.0", "255.255.255.255"})
    EXPECT_EQ(0, xstr_is_ipv4(ok)) << ok;
  for (const char* bad :
       {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "", "1.2.3.4.", "a.b.c.d", "01234.1.1.1", " 1.2.3.4"})
    EXPECT_EQ(-1, xstr_is_ipv4(bad)) << bad;
}

TEST(XString, ParseUrl) {
  // path starts as "kept" so a call that finds no path can be seen to leave it alone.
  std::string host, path = "kept";
  uint16_t port = 0;
  // The port comes from the digits after the host's colon, and the path keeps its query string.
  xstr_parse_url("http://server.example:8080/a/b?c=1", host, port, path);
  EXPECT_EQ("server.example", host);
  EXPECT_EQ(8080, port);
  EXPECT_EQ("/a/b?c=1", path);
  path = "kept";
  xstr_parse_url("bare-host", host, port, path);
  EXPECT_EQ("bare-host", host);
  // With no colon the port defaults to 80.
  EXPECT_EQ(80, port);
  EXPECT_EQ("kept", path);
  xstr_parse_url("https://h/x", host, port, path);  // only http:// is a prefix
  EXPECT_EQ("https", host);                         // the colon starts an empty port
  EXPECT_EQ(0, port);
  EXPECT_EQ("//h/x", path);
  std::wstring whost, wpath;
  xstr_parse_url_w(L"see http://w:99", whost, port, wpath);
  EXPECT_EQ(L"w", whost);
  EXPECT_EQ(99, port);
}

TEST(XString, RealPathPlaceholders) {
  // Expectations come from the same winport folder lookups that the expansion uses.
  const std::string common = winport::special_folder(CSIDL_COMMON_APPDATA);
  const std::string local = winport::special_folder(CSIDL_LOCAL_APPDATA);
  const std::string temp = winport::root() + "/Temp";
  ASSERT_FALSE(common.empty());
  ASSERT_NE(std::string::npos, local.rfind("/Local"));
  // LocalLow is derived by replacing the last "/Local" segment of the local folder with
  // "/LocalLow".
  const std::string local_low = local.substr(0, local.rfind("/Local")) + "/LocalLow";
  struct {
    const char* src;
    std::string expected;
  } cases[] = {
      {"{commonappdata}\\TAVI\\config\\tavi_api_adapter.ini", common + "\\TAVI\\config\\tavi_api_adapter.ini"},
      {"{tmp}/a.log", temp + "/a.log"},
      {"{tmp}/x/{commonappdata}", "{tmp}/x/" + common},
      {"{locallow}/TAVI/tavi_ua.log", local_low + "/TAVI/tavi_ua.log"},
      {"{tmp}|{tmp}", temp + "|" + temp},
      {"/plain/file.log", "/plain/file.log"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The buffer is prefilled so the test checks that the result overwrites it.
    char dst[1024] = "junk";
    EXPECT_EQ(0, xstr_get_real_path(c.src, dst)) << c.src;
    EXPECT_EQ(c.expected, dst);
    EXPECT_EQ(c.expected, xstr_get_real_path(c.src));
    // The wide source and expectation are widened one character at a time from the narrow ones.
    std::wstring wsrc(c.src, c.src + std::strlen(c.src));
    std::wstring wexpected(c.expected.begin(), c.expected.end());
    wchar_t wdst[1024];
    EXPECT_EQ(0, xstr_get_real_path(wsrc.c_str(), wdst));
    EXPECT_EQ(wexpected, wdst);
    std::wstring wout = L"junk";
    // The std::wstring output starts as "junk" and must be replaced, not appended to.
    xstr_get_real_path(wsrc.c_str(), wout);
    EXPECT_EQ(wexpected, wout);
  }
  // Longer than MAX_PATH: the string forms keep the whole text.
  std::string long_tail(400, 'p');
  EXPECT_EQ(temp + "/" + long_tail, xstr_get_real_path(("{tmp}/" + long_tail).c_str()));
}

}  // namespace
