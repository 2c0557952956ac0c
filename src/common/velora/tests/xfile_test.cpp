/*
 * Tests the xfile C functions and the velora::file wrappers on files in a folder of their own for
 * each test. It checks status codes and size in-out parameters, terminators in text reads,
 * text-mode writes that turn LF into CRLF, wide formats stored in code page 936, thrown exceptions
 * with their categories and messages, logging of failed opens, and share rules, with another
 * holder of the file played by flock. Files are written and read back with the winport_test
 * helpers, so each check sees the bytes on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "log_capture.h"
#include "velora/exception.h"
#include "velora/xfile.h"
#include "winport/error.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using winport_test::read_file;
using winport_test::write_file;

class XFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per test name under test_root keeps tests from sharing files; make_dirs must
    // succeed before any test body runs.
    dir_ = winport_test::test_root() + "/xfile_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(winport::make_dirs(dir_));
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  // The wide path is the UTF-8 path converted, so both forms name the same file.
  std::wstring wpath(const char* name) const { return winport::utf8_to_wide(path(name)); }


  std::string dir_;
};

}  // namespace

// A null data pointer only asks for the size. With data, size in is the capacity: 9 for a 10-byte
// file returns xfile_buffer_small and leaves size at 9 rather than the needed 10.
TEST_F(XFile, ReadBinSizesAndCapacity) {
  const std::string p = path("ten.bin");
  write_file(p, "0123456789");
  uint32_t size = 0;
  EXPECT_EQ(xfile_ok, xfile_read_bin(&size, p.c_str(), nullptr));
  EXPECT_EQ(10u, size);

  char data[16] = {};
  size = 9;
  EXPECT_EQ(xfile_buffer_small, xfile_read_bin(&size, p.c_str(), data));
  EXPECT_EQ(9u, size);
  size = 10;
  EXPECT_EQ(xfile_ok, xfile_read_bin(&size, p.c_str(), data));
  EXPECT_EQ(0, std::memcmp(data, "0123456789", 10));

  // The 99 is overwritten with the file size.
  size = 99;
  EXPECT_EQ(xfile_ok, xfile_get_size(p.c_str(), &size));
  EXPECT_EQ(10u, size);
  EXPECT_EQ(xfile_ok, xfile_get_size_w(wpath("ten.bin").c_str(), &size));
  EXPECT_EQ(xfile_null_argument, xfile_get_size(p.c_str(), nullptr));
  EXPECT_EQ(xfile_null_argument, xfile_read_bin(nullptr, p.c_str(), data));
  EXPECT_EQ(xfile_open_failed, xfile_read_bin(&size, path("missing").c_str(), data));
  // Opening a folder counts as a failed open.
  EXPECT_EQ(xfile_open_failed, xfile_read_bin(&size, dir_.c_str(), data));  // a folder
  EXPECT_EQ(xfile_open_failed, xfile_get_size_w(wpath("missing").c_str(), &size));

  write_file(path("empty"), "");
  // An empty file reads fine and sets size 0.
  size = 5;
  EXPECT_EQ(xfile_ok, xfile_read_bin(&size, path("empty").c_str(), data));
  EXPECT_EQ(0u, size);
}

TEST_F(XFile, ReadTextTerminates) {
  write_file(path("t"), "abcde");
  char text[8];
  std::memset(text, 'x', sizeof text);
  // Capacity 7 for a 5-byte file; a terminator is written after the text.
  uint32_t size = 7;
  ASSERT_EQ(xfile_ok, xfile_read_text(&size, path("t").c_str(), text));
  EXPECT_STREQ("abcde", text);

  // Eight bytes are two wide characters; the terminator follows them.
  std::wstring wide = L"hi";
  write_file(path("w"), std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t)));
  wchar_t wbuf[4];
  std::wmemset(wbuf, L'x', 4);
  // Capacity of three wide characters for a file of two; size becomes the byte count read, and
  // wbuf[3] left at 'x' shows that only one terminator was written.
  size = 3 * sizeof(wchar_t);
  ASSERT_EQ(xfile_ok, xfile_read_text_w(&size, wpath("w").c_str(), wbuf));
  EXPECT_EQ(2 * sizeof(wchar_t), size);
  EXPECT_STREQ(L"hi", wbuf);
  EXPECT_EQ(L'x', wbuf[3]);

  // An odd byte count: the partial character is zero-filled, then a whole terminator.
  write_file(path("odd"), "abcde");
  std::wmemset(wbuf, L'x', 4);
  size = 5;
  ASSERT_EQ(xfile_ok, xfile_read_text_w(&size, wpath("odd").c_str(), wbuf));
  EXPECT_EQ(0, std::memcmp(wbuf, "abcde\0\0\0", 8));
  EXPECT_EQ(0, wbuf[2]);
  EXPECT_EQ(L'x', wbuf[3]);
}

// count in is the most bytes to read and count out the bytes read: asking 16 from a 10-byte file
// gives 10.
TEST_F(XFile, ReadPart) {
  write_file(path("p"), "0123456789");
  char data[16] = {};
  uint32_t count = 4;
  EXPECT_EQ(xfile_ok, xfile_read_part(path("p").c_str(), &count, data));
  EXPECT_EQ(4u, count);
  EXPECT_EQ(0, std::memcmp(data, "0123", 4));
  count = 16;
  EXPECT_EQ(xfile_ok, xfile_read_part_w(wpath("p").c_str(), &count, data));
  EXPECT_EQ(10u, count);

  // With count 0 the forms differ: the narrow one returns xfile_no_path, while the wide one
  // succeeds and reads nothing.
  count = 0;
  EXPECT_EQ(xfile_no_path, xfile_read_part(path("p").c_str(), &count, data));
  EXPECT_EQ(xfile_ok, xfile_read_part_w(wpath("p").c_str(), &count, data));
  EXPECT_EQ(0u, count);
  count = 4;
  EXPECT_EQ(xfile_null_argument, xfile_read_part(nullptr, &count, data));
  EXPECT_EQ(xfile_null_argument, xfile_read_part(path("p").c_str(), nullptr, data));
  EXPECT_EQ(xfile_null_argument, xfile_read_part_w(wpath("p").c_str(), &count, nullptr));
  EXPECT_EQ(xfile_open_failed, xfile_read_part(path("missing").c_str(), &count, data));

  // read_head returns xfile_not_supported for an existing file, while a missing file gives
  // xfile_open_failed.
  EXPECT_EQ(xfile_not_supported, xfile_read_head(path("p").c_str(), 4));
  EXPECT_EQ(xfile_open_failed, xfile_read_head_w(wpath("missing").c_str(), 4));
}

TEST_F(XFile, WritersAndModes) {
  const std::string p = path("w.bin");
  // Modes are passed on: "wb" replaces, "a+b" appends, and the wide mode "w" opens in text mode,
  // so "\n" is written as "\r\n".
  EXPECT_EQ(xfile_ok, xfile_write_bin(p.c_str(), "a\nb", 3, "wb"));
  EXPECT_EQ(xfile_ok, xfile_write_bin(p.c_str(), "c", 1, "a+b"));
  EXPECT_EQ("a\nbc", read_file(p));
  EXPECT_EQ(xfile_ok, xfile_write_bin_w(wpath("w.bin").c_str(), "x\ny", 3, L"w"));
  EXPECT_EQ("x\r\ny", read_file(p));
  // A path under a missing folder cannot be opened.
  EXPECT_EQ(xfile_open_failed, xfile_write_bin(path("no/such/dir").c_str(), "x", 1, "wb"));

  // create truncates an existing file to empty.
  EXPECT_EQ(xfile_ok, xfile_create(p.c_str()));
  EXPECT_EQ("", read_file(p));
  EXPECT_EQ(xfile_ok, xfile_create_w(wpath("new").c_str()));
  EXPECT_TRUE(PathFileExistsA(path("new").c_str()));
  EXPECT_EQ(xfile_open_failed, xfile_create(path("no/such").c_str()));

  // write_text writes in text mode, so each LF becomes CRLF.
  EXPECT_EQ(xfile_ok, xfile_write_text(p.c_str(), "line1\nline2\n"));
  EXPECT_EQ("line1\r\nline2\r\n", read_file(p));

  // The longer earlier content is replaced, leaving only "{}".
  write_file(p, "{\"a\": 1, \"long\": \"text\"}");
  EXPECT_EQ(xfile_ok, xfile_write_empty_json_w(wpath("w.bin").c_str()));
  EXPECT_EQ("{}", read_file(p));
}

TEST_F(XFile, AppendFormat) {
  const std::string p = path("log.txt");
  // A null path returns xfile_no_path; each successful call appends its formatted text, written in
  // text mode.
  EXPECT_EQ(xfile_no_path, xfile_append_format(nullptr, "x"));
  EXPECT_EQ(xfile_ok, xfile_append_format(p.c_str(), "%s=%d\n", "a", 1));
  EXPECT_EQ(xfile_ok, xfile_append_format(p.c_str(), "%s=%d\n", "b", 2));
  EXPECT_EQ("a=1\r\nb=2\r\n", read_file(p));
  // Wide text is stored in code page 936.
  EXPECT_EQ(xfile_ok, xfile_append_format_w(wpath("log.txt").c_str(), L"%ls:%d\n", L"\u4e2d", 3));
  EXPECT_EQ("a=1\r\nb=2\r\n\xd6\xd0:3\r\n", read_file(p));
  EXPECT_EQ(xfile_open_failed, xfile_append_format(path("no/such").c_str(), "x"));
  EXPECT_EQ(xfile_no_path, xfile_append_format_w(nullptr, L"x"));
}

TEST_F(XFile, WriteLinesPutsSeparatorAfterEveryItem) {
  const std::wstring p = wpath("lines");
  // The separator follows every item, the last one included. The flag true appended "c\r\n" to
  // "a;b;", while false truncates, so an empty list leaves an empty file.
  EXPECT_TRUE(xfile_write_lines_w(p.c_str(), {"a", "b"}, ";", false));
  EXPECT_EQ("a;b;", read_file(path("lines")));
  EXPECT_TRUE(xfile_write_lines_w(p.c_str(), {"c"}, "\r\n", true));
  EXPECT_EQ("a;b;c\r\n", read_file(path("lines")));
  EXPECT_TRUE(xfile_write_lines_w(p.c_str(), {}, ";", false));
  EXPECT_EQ("", read_file(path("lines")));
  EXPECT_FALSE(xfile_write_lines_w(wpath("no/such").c_str(), {"a"}, ";", false));
}

// Reading replaces the old contents of the buffer: length follows the file (10), and capacity is
// 14 here.
TEST_F(XFile, ReadIntoBuffer) {
  write_file(path("ten"), "0123456789");
  xbuffer b("old contents");
  ASSERT_TRUE(velora::file::read(path("ten").c_str(), b));
  EXPECT_EQ(10u, b.length());
  EXPECT_EQ(14u, b.capacity());
  EXPECT_EQ(0, std::memcmp(b.data(), "0123456789", 10));

  xbuffer w = velora::file::read(wpath("ten").c_str());
  EXPECT_EQ(10u, w.length());

  write_file(path("empty"), "");
  xbuffer e = velora::file::read(path("empty").c_str());
  EXPECT_EQ(0u, e.length());
  // An empty file gives length 0 with capacity 4.
  EXPECT_EQ(4u, e.capacity());

  // A failed open is logged with the error number and leaves the buffer as it was.
  velora_test::log_capture log;
  xbuffer keep("keep");
  EXPECT_FALSE(velora::file::read(path("missing").c_str(), keep));
  // The log line names the call chain and the path, followed by error number 2 for the missing
  // file.
  EXPECT_TRUE(log.contains("file::read->fopen_s [" + path("missing") + "] 2\n"));
  EXPECT_FALSE(velora::file::read(wpath("missing").c_str(), keep));
  EXPECT_TRUE(log.contains("file::read->_wfopen_s [" + path("missing") + "] 2\n"));
  // The failed read left "keep" intact.
  EXPECT_EQ(4u, keep.length());
  // The form that returns a buffer gives an empty one on failure instead of throwing.
  EXPECT_EQ(0u, velora::file::read(path("missing").c_str()).length());
}

// A failed binary write throws with category xcat_file_write and code 0, and the message holds
// path, size and mode. The wide pointer-and-size form leaves the mode out of its message, while
// the xbuffer form puts it in.
TEST_F(XFile, BinaryWriteThrowsCategory32) {
  const std::string bad = path("no/such/file");
  try {
    velora::file::write(bad, "abc", 3, "wb");
    FAIL() << "no exception";
  } catch (const velora::exception& e) {
    EXPECT_EQ(velora::xcat_file_write, e.category);
    EXPECT_EQ(0, e.code());
    EXPECT_EQ("velora::file::write", e.function);
    EXPECT_EQ("file::write->xfile_write_bin [" + bad + "][3][wb]", e.message);
  }
  const std::wstring wbad = winport::utf8_to_wide(bad);
  try {
    velora::file::write(wbad, "abc", 3, L"wb");
    FAIL() << "no exception";
  } catch (const velora::exceptionw& e) {
    EXPECT_EQ(velora::xcat_file_write, e.category);
    EXPECT_EQ(L"velora::file::write", e.function);
    EXPECT_EQ(L"file::write->xfile_write_bin_w [" + wbad + L"][3]", std::wstring(e.message));
  }
  xbuffer data("xy");
  try {
    velora::file::write(wbad, data, L"a+b");
    FAIL() << "no exception";
  } catch (const velora::exceptionw& e) {
    EXPECT_EQ(L"file::write->xfile_write_bin_w [" + wbad + L"][2][a+b]", std::wstring(e.message));
  }

  // These succeed: "wb" writes "xy", then "a+b" appends "z".
  velora::file::write(path("ok"), data, "wb");
  velora::file::write(wpath("ok").c_str(), "z", 1, L"a+b");
  EXPECT_EQ("xyz", read_file(path("ok")));
}

TEST_F(XFile, StreamWritesCrLfAndReadTextGivesLf) {
  // Count 0 writes the whole text, as the CRLF result shows, while count 3 below writes only
  // "abc".
  velora::file::write(path("s.txt"), "one\ntwo\n", 0);
  EXPECT_EQ("one\r\ntwo\r\n", read_file(path("s.txt")));
  EXPECT_EQ("one\ntwo\n", velora::file::read_text(path("s.txt").c_str()));
  EXPECT_EQ("one\ntwo\n", velora::file::read_text(wpath("s.txt").c_str()));
  velora::file::write(wpath("s.txt"), "abcdef", 3);
  EXPECT_EQ("abc", read_file(path("s.txt")));
  velora::file::write(path("s.txt"), std::string("x\ny"));
  EXPECT_EQ("x\r\ny", read_file(path("s.txt")));
  // An empty string truncates the file.
  velora::file::write(wpath("s.txt"), std::string("", 0));
  EXPECT_EQ("", read_file(path("s.txt")));

  // Readers accept both line ends; a lone CR stays.
  write_file(path("mixed"), "a\r\nb\nc\rd");
  std::string out;
  velora::file::read_text(path("mixed").c_str(), out);
  EXPECT_EQ("a\nb\nc\rd", out);
  // A missing file reads as an empty string.
  EXPECT_EQ("", velora::file::read_text(path("missing").c_str()));

  // try_write returns false and logs the path instead of throwing.
  EXPECT_TRUE(velora::file::try_write(wpath("t.json"), "{\n}\n"));
  EXPECT_EQ("{\r\n}\r\n", read_file(path("t.json")));
  velora_test::log_capture log;
  EXPECT_FALSE(velora::file::try_write(wpath("no/such/t.json"), "{}"));
  EXPECT_TRUE(log.contains("ofstream open: [" + path("no/such/t.json") + "]\n"));
}

// A failed stream write throws with category xcat_stream and the message "ofstream [path]" in both
// text forms.
TEST_F(XFile, StreamWriteThrowsCategory27) {
  const std::string bad = path("no/such/s.txt");
  try {
    velora::file::write(bad, std::string("x"));
    FAIL() << "no exception";
  } catch (const velora::exception& e) {
    EXPECT_EQ(velora::xcat_stream, e.category);
    EXPECT_EQ("ofstream [" + bad + "]", e.message);
  }
  try {
    velora::file::write(winport::utf8_to_wide(bad), "x", 1);
    FAIL() << "no exception";
  } catch (const velora::exceptionw& e) {
    EXPECT_EQ(velora::xcat_stream, e.category);
    EXPECT_EQ(L"ofstream [" + winport::utf8_to_wide(bad) + L"]", std::wstring(e.message));
  }
}

TEST_F(XFile, RemoveReportsSystemError) {
  velora_test::log_capture log;
  write_file(path("gone"), "x");
  EXPECT_TRUE(velora::file::remove(path("gone")));
  EXPECT_FALSE(PathFileExistsA(path("gone").c_str()));
  // Removing again fails, sets the last error to ERROR_FILE_NOT_FOUND and logs the call and path
  // with 2.
  EXPECT_FALSE(velora::file::remove(path("gone")));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_TRUE(log.contains("file::remove->DeleteFileA[" + path("gone") + "] 2\n"));
  EXPECT_FALSE(velora::file::remove(wpath("gone")));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_TRUE(log.contains("file::remove->DeleteFileW[" + path("gone") + "] 2\n"));
}

TEST_F(XFile, SecureOpensDoNotShareWrites) {
  const std::string p = path("shared");
  write_file(p, "data");
  // Another writer holding the file through a secure open: every open is refused.
  int fd = ::open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // An exclusive flock stands for a secure writer; every open below is refused, and read logs
  // error number 13.
  ASSERT_EQ(0, ::flock(fd, LOCK_EX));
  xbuffer b;
  velora_test::log_capture log;
  EXPECT_FALSE(velora::file::read(p.c_str(), b));
  EXPECT_TRUE(log.contains("file::read->fopen_s [" + p + "] 13\n"));
  uint32_t size = 0;
  EXPECT_EQ(xfile_open_failed, xfile_read_bin(&size, p.c_str(), nullptr));
  EXPECT_EQ(xfile_open_failed, xfile_create(p.c_str()));
  // The refused create did not truncate the file.
  EXPECT_EQ("data", read_file(p));
  // A reader: other readers and plain writers may open it, a secure writer may not.
  ASSERT_EQ(0, ::flock(fd, LOCK_SH));
  EXPECT_TRUE(velora::file::read(p.c_str(), b));
  EXPECT_EQ(xfile_open_failed, xfile_create(p.c_str()));
  EXPECT_EQ(xfile_open_failed, xfile_append_format(p.c_str(), "x"));
  EXPECT_EQ("data", read_file(p));
  EXPECT_EQ(xfile_ok, xfile_write_bin(p.c_str(), "new", 3, "wb"));
  ::close(fd);
  // With the lock released, create succeeds and truncates the file written above to empty.
  EXPECT_EQ(xfile_ok, xfile_create(p.c_str()));
  EXPECT_EQ("", read_file(p));
}
