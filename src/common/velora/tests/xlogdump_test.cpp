/*
 * Tests the dump helpers, which write "name = value" text at verbose level through the logger, and
 * the file variants, which append CRLF-ended lines to a named file and return an error code.
 * log_capture collects what passes the level it is given. At error level the dumps write nothing,
 * so the other tests capture at verbose. Each dump writes a one-line value, or a name line
 * followed by one line per entry for containers, JSON, XML and long hex.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "log_capture.h"
#include "velora/xconfig.h"
#include "velora/xlogdump.h"
#include "winport/timing.h"
#include "winport/testing.h"

using velora_test::log_capture;

namespace {

using winport_test::read_file;

// The file dumps write Windows text lines.
std::string crlf_to_lf(std::string s) {
  // The search restarts at the front after each erase, which is enough because erasing a CR never
  // creates a new CRLF.
  for (size_t p; (p = s.find("\r\n")) != std::string::npos;) s.erase(p, 1);
  return s;
}

}  // namespace

TEST(XLogDump, NothingAtTheDefaultLevel) {
  log_capture log(XLOG_LEVEL_ERROR);
  // The dumps log at verbose level, so an error-level capture gets an empty text.
  xlog_dump_int("n", 5);
  xlog_dump_hex("h", "ab", 2, 0, 0);
  xlog_dump_json("j", "{}");
  EXPECT_EQ("", log.text());
}

TEST(XLogDump, TwoLineDumpsWritePlainFileLines) {
  log_capture log(XLOG_LEVEL_VERBOSE);
  xlog_dump_char("c", 'x');
  // String dumps add their length in a second bracket. A null string shows as [NULL][0], floating
  // values use seven decimals, and bool prints true or false.
  xlog_dump_str("s", "abc");
  xlog_dump_str("nul", (const char*)nullptr);
  xlog_dump_str_w("w", L"wide");
  xlog_dump_int("i", -3);
  xlog_dump_ulong("ul", 4294967295u);
  xlog_dump_long("l", -7);
  xlog_dump_double("d", 1.5);
  xlog_dump_float("f", 0.25f);
  xlog_dump_int64("i64", -5000000000LL);
  xlog_dump_uint64("u64", 18446744073709551615ull);
  xlog_dump_bool("b", true);
  xlog_dump_pair("p", POINT{1, 2});
  xlog_dump_rect("r", RECT{1, 2, 3, 4});
  EXPECT_EQ(
      "c = [x]\ns = [abc][3]\nnul = [NULL][0]\nw = [wide][4]\ni = -3\nul = 4294967295\nl = -7\nd = 1.5000000\n"
      "f = 0.2500000\ni64 = -5000000000\nu64 = 18446744073709551615\nb = true\np = (1, 2)\nr = (1, 2, 3, 4)\n",
      log.text());
}

TEST(XLogDump, OneLineDumps) {
  log_capture log(XLOG_LEVEL_VERBOSE);
  // The date keeps month and day unpadded, pads time fields to two digits, and prints milliseconds
  // as given: ".42".
  xlog_dump_datetime("t", xtime_fields{2024, 3, 9, 7, 5, 1, 42});
  xlog_dump_null("p", nullptr);
  xlog_dump_null("q", &log);
  // Containers print the name line, then each entry on its own line with its index. An empty map
  // leaves only "e = ".
  xlog_dump_map("m", std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}});
  xlog_dump_map("e", std::map<std::string, std::string>{});
  xlog_dump_vector("v", {"x", "y"});
  xlog_dump_vector_w("vw", {L"z"});
  xlog_dump_map_w("mw", std::map<std::wstring, std::wstring>{{L"k", L"v"}});
  EXPECT_EQ(
      "t = 2024-3-9 07:05:01.42\np = NULL\nm = \n[0] a = 1\n[1] b = 2\ne = \nv = \n[0] x\n[1] y\nvw = \n[0] z\n"
      "mw = \n[0] k = v\n",
      log.text());
}

TEST(XLogDump, FiletimeShowsHalvesAndLocalTime) {
  log_capture log(XLOG_LEVEL_VERBOSE);
  FILETIME ft{0x12345678u, 0x01D00000u};
  FILETIME local;
  SYSTEMTIME st;
  FileTimeToLocalFileTime(&ft, &local);
  FileTimeToSystemTime(&local, &st);
  xlog_dump_filetime("ft", ft);
  char expect[128];
  // The expected text is built with the same local-time conversion, so the test holds in any time
  // zone. The two halves print low, then high.
  snprintf(expect, sizeof(expect), "ft = (%u, %u) %u-%u-%u %02d:%02d:%02d.%d\n", 0x12345678u, 0x01D00000u,
           st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  EXPECT_EQ(expect, log.text());
}

TEST(XLogDump, Sizes) {
  struct row {
    uint64_t count;
    const char* text;
  } rows[] = {{1023, "s = 1023.000\n"},
              {1024, "s = 1.000K\n"},
              {1536, "s = 1.500K\n"},
              {3ull << 20, "s = 3.000M\n"},
              {1ull << 30, "s = 1.000G\n"},
              {5ull << 40, "s = 5.000T\n"},
              {(1ull << 60) - (1ull << 50), "s = 1023.000P\n"},
              {1ull << 60, "s = 1152921504606846976.000\n"}};
  for (const auto& r : rows) {
    log_capture log(XLOG_LEVEL_VERBOSE);
    xlog_dump_size("s", r.count);
    EXPECT_EQ(r.text, log.text());
  }
}

TEST(XLogDump, HexLayout) {
  uint8_t bytes[32];
  for (int i = 0; i < 32; ++i) bytes[i] = (uint8_t)(i * 9);
  {
    log_capture log(XLOG_LEVEL_VERBOSE);
    xlog_dump_hex("h", bytes, 0, 16, 0);
    xlog_dump_hex("n", nullptr, 4, 16, 0);
    // Zero bytes print "[0]" and a null pointer prints "NULL". A per-line count of 0 keeps
    // everything on one line, and the last argument, 77, is shown as a second bracket.
    xlog_dump_hex("x", bytes, 3, 0, 77);
    EXPECT_EQ("h = [0]\nn = NULL\nx = 00 09 12 [3][77]\n", log.text());
  }
  log_capture log(XLOG_LEVEL_VERBOSE);
  xlog_dump_hex("b", bytes, 32, 16, 0);
  std::string text = log.text();
  EXPECT_EQ(0u, text.find("b = \n00 09 12 "));
  // Thirty-two bytes at 16 per line give the name line plus two rows, so 3 newlines in all.
  EXPECT_EQ(3u, (size_t)std::count(text.begin(), text.end(), '\n'));
  EXPECT_NE(std::string::npos, text.find("[32]\n"));
}

TEST(XLogDump, LongHexIsWrittenInPiecesThatJoinUp) {
  std::vector<uint8_t> bytes(2000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (uint8_t)(i * 31);
  log_capture log(XLOG_LEVEL_VERBOSE);
  // The 2000 bytes are written in pieces, but the captured text must equal one unbroken row of "XX
  // " cells followed by "[2000]".
  xlog_dump_hex("big", bytes.data(), 2000, 0, 0);
  std::string expect = "big = ";
  char cell[4];
  for (uint8_t b : bytes) {
    snprintf(cell, sizeof(cell), "%02X ", b);
    expect += cell;
  }
  expect += "[2000]\n";
  EXPECT_EQ(expect, log.text());
}

TEST(XLogDump, JsonAndXml) {
  log_capture log(XLOG_LEVEL_VERBOSE);
  xlog_dump_json("j", "{\"a\":1}");
  xlog_dump_json("bad", "{oops");
  xlog_dump_xml("x", "<a><b>t</b></a>", XLOG_ATTR_ESC_VERBOSE, true);
  xlog_dump_xml("y", "<a", XLOG_ATTR_ESC_VERBOSE, false);
  std::string text = log.text();
  std::string styled;
  ASSERT_TRUE(xjson_to_styled("{\"a\":1}", styled));
  // Valid JSON is printed styled between bracket lines, with the styled length. Invalid JSON
  // prints an empty body with [0], like the unclosed "<a" XML.
  EXPECT_NE(std::string::npos, text.find("j = [\n" + styled + "\n][" + std::to_string(styled.size()) + "]\n"));
  EXPECT_NE(std::string::npos, text.find("bad = [\n\n][0]\n"));
  EXPECT_NE(std::string::npos, text.find("x = [\n<a><b>t</b></a>\n][15]\n")) << text;
  EXPECT_NE(std::string::npos, text.find("y = [\n\n][0]\n"));
}

TEST(XLogDump, FileDumps) {
  std::string path = winport_test::test_root() + "/Temp/dump.txt";
  std::remove(path.c_str());
  const char* p = path.c_str();
  EXPECT_EQ(0, xlog_file_dump_str(p, "s", "ab"));
  EXPECT_EQ(0, xlog_file_dump_str(p, "n", nullptr));
  EXPECT_EQ(0, xlog_file_dump_str_w(p, "w", L"wi"));
  EXPECT_EQ(0, xlog_file_dump_ushort(p, "us", 65535));
  EXPECT_EQ(0, xlog_file_dump_int(p, "i", -1));
  EXPECT_EQ(0, xlog_file_dump_uint(p, "u", 7));
  EXPECT_EQ(0, xlog_file_dump_ulong(p, "ul", 4294967295u));
  EXPECT_EQ(0, xlog_file_dump_long(p, "l", -2));
  EXPECT_EQ(0, xlog_file_dump_double(p, "d", 0.5));
  EXPECT_EQ(0, xlog_file_dump_float(p, "f", 2.0f));
  EXPECT_EQ(0, xlog_file_dump_int64(p, "i64", -1));
  EXPECT_EQ(0, xlog_file_dump_uint64(p, "u64", 5000000000ull));
  // The file hex dump puts one byte per line here, and a null buffer writes "NULL" with no line
  // end.
  EXPECT_EQ(0, xlog_file_dump_hex(p, "h", "\x01\xAB", 2, 1));
  EXPECT_EQ(0, xlog_file_dump_hex(p, "hn", nullptr, 2, 1));
  EXPECT_EQ(
      "s = [ab][2]\nn = [NULL][0]\nw = [wi]\nus = [65535]\ni = [-1]\nu = [7]\nul = [4294967295]\nl = [-2]\n"
      "d = 0.5000000\nf = 2.0000000\ni64 = [-1]\nu64 = [5000000000]\nh = \n01 \nAB [2]\nhn = NULL",
      crlf_to_lf(read_file(path)));
  EXPECT_NE(std::string::npos, read_file(path).find("h = \r\n01 \r\nAB [2]\r\n"));
  // A null path returns -4 and a file that cannot be opened returns -23, for both the integer and
  // the hex forms.
  EXPECT_EQ(-4, xlog_file_dump_int(nullptr, "i", 1));
  EXPECT_EQ(-4, xlog_file_dump_hex(nullptr, "h", "a", 1, 0));
  std::string bad = winport_test::test_root() + "/no/such/dir/x.txt";
  EXPECT_EQ(-23, xlog_file_dump_int(bad.c_str(), "i", 1));
  EXPECT_EQ(-23, xlog_file_dump_hex(bad.c_str(), "h", "a", 1, 0));
}
