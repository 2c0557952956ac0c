/*
 * Tests the logger, which has numbered channels, each with outputs (file, console, network), a
 * level, header flags, a roll mode and keep-open and lock settings. Channels are set up through
 * the xlog_set_* calls and written through xlog_printf, its wide form and the XLOG_* macros. The
 * fixture closes the logger and frees the console before each test, and removes a log file named
 * after the test, so each test starts from the defaults. Console tests point standard output at a
 * raw pseudo-terminal or a pipe to see the exact bytes written, colour sequences included. Other
 * tests cover rolled and kept-open files, per-user line budgets, narrowing of wide text, and whole
 * lines under concurrent writers.
 */
#include "velora/xlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velora/xencoding.h"
#include "winport/shared_file.h"
#include "winport/testing.h"
#include "winport/timing.h"

namespace {

using winport_test::read_file;

// F_OK only asks whether the path exists, so a file without read rights still counts.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Standard output redirected to a raw pseudo-terminal for the life of the object.
class pty_stdout {
 public:
  // Flushing first sends any buffered output to the old standard output before fd 1 is swapped.
  pty_stdout() {
    std::fflush(stdout);
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    termios t;
    tcgetattr(slave, &t);
    // Raw mode stops the terminal from echoing or turning "\n" into "\r\n", so finish() returns
    // exactly the bytes written.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    // The duplicate of the original fd 1 is kept so that finish() can put standard output back.
    saved_ = dup(1);
    dup2(slave, 1);
    // fd 1 now holds the slave side, so the extra descriptor can be closed.
    close(slave);
  }
  // Restores standard output and returns what the terminal received.
  std::string finish() {
    // Flushing before the restore makes pending stdio bytes reach the terminal and not the
    // restored output.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    // Reading stops after 100 ms with no data, or when read returns nothing or an error. The
    // terminal has no end of file to wait for.
    while (poll(&p, 1, 100) > 0) {
      ssize_t n = read(master_, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, (size_t)n);
    }
    close(master_);
    return out;
  }

 private:
  // master_ is the side read back in finish(), and saved_ is the copy of the original standard
  // output. Both start at -1 until the constructor opens them.
  int master_ = -1;
  int saved_ = -1;
};

class XLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Closing the logger and freeing the console resets every channel, so settings from an earlier
    // test cannot leak into this one.
    xlog_close();
    xconsole_free();
    dir_ = winport_test::test_root() + "/Temp/";
    path_ = dir_ + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(path_.c_str());
  }
  void TearDown() override { xlog_close(); }
  std::string dir_, path_;
};

TEST_F(XLog, DefaultLevelKeepsErrorsOnlyWithDefaultHeader) {
  xlog_set_file(0, path_.c_str());
  XLOG_VERBOSE("verbose\n");
  XLOG_WARNING("warning\n");
  // Filtered lines must not even create the file. So at the default level, verbose and warning
  // lines are dropped before any file access.
  EXPECT_FALSE(exists(path_)) << "a filtered line must not touch the file";
  XLOG_ERROR("boom %d\n", 7);
  // Fatal passes too. The header takes the file name and line given here ("a.cpp", 9) and not the
  // caller's own.
  xlog_printf(xlog_make_attr(XLOG_LEVEL_FATAL, 0, XLOG_OUT_FILE), "", "a.cpp", 9, "", "fatal\n");
  std::regex line(R"(\[ERR\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[xlog_test\.cpp\]\[\d+\]boom 7\n)"
                  R"(\[FAT\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[a\.cpp\]\[9\]fatal\n)");
  EXPECT_TRUE(std::regex_match(read_file(path_), line)) << read_file(path_);
  // Level 0 lets verbose lines through, and they carry the VEB tag.
  xlog_set_level(0);
  XLOG_VERBOSE("now %s\n", "shown");
  EXPECT_NE(std::string::npos, read_file(path_).find("[VEB]"));
}

TEST_F(XLog, HeaderFields) {
  xlog_set_file(0, path_.c_str());
  struct {
    uint16_t flags;
    const char* file;
    const char* pattern;
  } cases[] = {
      {0, "x.cpp", "msg"},
      {0x006, "x.cpp", R"(\[\d{14}\]msg)"},
      {0x200, "plain.cpp", R"(\[plain\.cpp\]msg)"},
      {0x300, "..\\Common\\InfoSystem\\InfoSystemService.cpp",
       R"(\[\.\.\\Common\\InfoSystem\\InfoSystemService\.cpp\]\[InfoSystemService\.cpp\]msg)"},
      {0x7F7, "..\\Common\\InfoSystem\\InfoSystemService.cpp",
       R"(\[ERR\]\[\d{14}\]\[127\.0\.0\.1\](\[[^\]]+\])?\[\d+\]\[\d+\])"
       R"(\[\.\.\\Common\\InfoSystem\\InfoSystemService\.cpp\]\[InfoSystemService\.cpp\]\[26\]msg)"},
  };
  for (const auto& c : cases) {
    // The file is removed before each case so the regex sees only that case's single line. The
    // flag values themselves are taken as given.
    std::remove(path_.c_str());
    xlog_set_header_flags(0, c.flags);
    xlog_printf(XLOG_ATTR_ERROR, "", c.file, 26, "", "msg");
    std::string got = read_file(path_);
    EXPECT_TRUE(std::regex_match(got, std::regex(c.pattern))) << std::hex << c.flags << ": " << got;
  }
}

TEST_F(XLog, TextsBeforeAndAfterTheHeader) {
  xlog_set_file(0, path_.c_str());
  xlog_set_header_flags(0, XLOG_HDR_LEVEL | XLOG_HDR_LINE);
  // The text before the header comes first, then the header, then the text after it, then the
  // message: "`0C[ERR][3]>a|1\n".
  xlog_printf(XLOG_ATTR_ESC_ERROR, "`0C", "f.cpp", 3, ">", "%s|%d\n", "a", 1);
  EXPECT_EQ("`0C[ERR][3]>a|1\n", read_file(path_));
}

TEST_F(XLog, FrontPartOverItsBufferIsCut) {
  xlog_set_file(0, path_.c_str());
  xlog_set_header_flags(0, XLOG_HDR_LINE);
  std::string before(600, 'a');
  xlog_printf(XLOG_ATTR_ERROR, before.c_str(), "f.cpp", 12, "after", "M");
  // A 600-character front text keeps 511 characters. That line then holds only the front text and
  // the message, without the line header or the after text.
  EXPECT_EQ(std::string(511, 'a') + "M", read_file(path_));

  std::remove(path_.c_str());
  std::wstring wbefore(300, L'b');
  // The wide form keeps 255 of 300 characters.
  xlog_printf_w(XLOG_ATTR_ERROR, wbefore.c_str(), L"f.cpp", 12, L"after", L"M");
  EXPECT_EQ(std::string(255, 'b') + "M", read_file(path_));

  std::remove(path_.c_str());
  std::string long_message(5000, 'z');
  // The message itself is not cut: all 5000 characters follow the header.
  xlog_printf(XLOG_ATTR_ERROR, "", "f.cpp", 12, "", "%s", long_message.c_str());
  EXPECT_EQ("[12]" + long_message, read_file(path_));
}

TEST_F(XLog, DroppedLines) {
  // Before any channel is set up the line goes nowhere, and no file appears.
  xlog_printf(XLOG_ATTR_ERROR, "", "f", 1, "", "before any configuration\n");  // no channels: dropped
  xlog_set_file(0, path_.c_str());
  // Channels 3 and 15 are out of range, because the checks below show channel 2 exists and channel
  // 3 does not.
  xlog_printf(xlog_make_attr(XLOG_LEVEL_ERROR, 3, 0xF), "", "f", 1, "", "channel 3\n");
  xlog_printf(xlog_make_attr(XLOG_LEVEL_ERROR, 15, 0xF), "", "f", 1, "", "channel 15\n");
  // Channel 1 has no outputs set, the next line asks only for the console, and the last is below
  // the error level. None of them reaches the file.
  xlog_raw_printf(xlog_make_attr(XLOG_LEVEL_ERROR, 1, 0xF), "channel 1 has no outputs\n");
  xlog_raw_printf(xlog_make_attr(XLOG_LEVEL_ERROR, 0, XLOG_OUT_CONSOLE), "console only\n");
  xlog_raw_printf(xlog_make_attr(XLOG_LEVEL_INFO, 0, 0xF), "below the level\n");
  EXPECT_FALSE(exists(path_));
  xlog_close();
  // After xlog_close the channel's file setting is gone, so the line is dropped.
  xlog_printf(XLOG_ATTR_ERROR, "", "f", 1, "", "after close\n");
  EXPECT_FALSE(exists(path_));
  EXPECT_EQ(nullptr, xlog_get_channel(3));
  EXPECT_FALSE(xlog_is_channel(3));
  EXPECT_TRUE(xlog_is_channel(2));
}

TEST_F(XLog, RolledFileNames) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char y[8], ym[16], ymd[16];
  std::snprintf(y, sizeof(y), "%d", t.wYear);
  std::snprintf(ym, sizeof(ym), "%d%02d", t.wYear, t.wMonth);
  std::snprintf(ymd, sizeof(ymd), "%d%02d%02d", t.wYear, t.wMonth, t.wDay);
  struct {
    int mode;
    const char* file;
    std::string expected;
  } cases[] = {
      {1, "y.log", "y_" + std::string(y) + ".log"},
      {2, "m.log", "m_" + std::string(ym) + ".log"},
      {3, "d.txt", "d_" + std::string(ymd) + ".txt"},
      {3, "noext", "noext_" + std::string(ymd)},
      {0, "plain.log", "plain.log"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The cases cycle through channels 0–2, so the same channel is reused after three cases and
    // must take the new file and roll mode.
    int ch = index++ % 3;
    std::string path = dir_ + c.file;
    std::remove((dir_ + c.expected).c_str());
    // Mode 1 adds the year, mode 2 adds year and month, and mode 3 adds the full date before the
    // extension, or at the end when there is none. For example, "d.txt" in mode 3 becomes
    // "d_YYYYMMDD.txt", and mode 0 keeps the name.
    xlog_set_file(ch, path.c_str());
    xlog_set_roll_mode(ch, c.mode);
    xlog_set_header_flags(ch, 0);
    xlog_raw_printf(xlog_make_attr(XLOG_LEVEL_ERROR, ch, XLOG_OUT_FILE), "line %d\n", c.mode);
    EXPECT_EQ("line " + std::to_string(c.mode) + "\n", read_file(dir_ + c.expected)) << c.expected;
    // The channel's file_path then holds the rolled name, not the configured one.
    EXPECT_EQ(dir_ + c.expected, xlog_get_channel(ch)->file_path);
    // A second line goes to the same rolled file, not to a name rolled twice.
    xlog_raw_printf(xlog_make_attr(XLOG_LEVEL_ERROR, ch, XLOG_OUT_FILE), "again\n");
    EXPECT_EQ("line " + std::to_string(c.mode) + "\nagain\n", read_file(dir_ + c.expected));
  }
}

TEST_F(XLog, RollModeAfterKeepOpenWritesPerLine) {
  xlog_set_file(0, path_.c_str());
  xlog_set_header_flags(0, 0);
  xlog_set_keep_open(0, true);
  xlog_set_roll_mode(0, 0);
  // Setting a roll mode clears keep_open, even mode 0. The file is then opened and closed for each
  // line.
  EXPECT_FALSE(xlog_get_channel(0)->keep_open);
  xlog_init();
  XLOG_ERROR("one\n");
  std::remove(path_.c_str());  // the file is closed between lines: the next line makes a new one
  XLOG_ERROR("two\n");
  EXPECT_EQ("two\n", read_file(path_));
}

TEST_F(XLog, KeepOpenUsesTheFileOpenedByOpen) {
  xlog_set_file(0, path_.c_str());
  xlog_set_header_flags(0, 0);
  xlog_set_keep_open(0, true);
  // With keep_open set, nothing is written until xlog_init opens the file. The line before init is
  // lost.
  XLOG_ERROR("not open yet\n");
  EXPECT_FALSE(exists(path_));
  xlog_init();
  XLOG_ERROR("one\n");
  XLOG_ERROR("two\n");
  EXPECT_EQ("one\ntwo\n", read_file(path_));
}

// Lines written for another user's doing: 3 per user and cause a minute, whatever the number of
// calls; the process's own lines all; a line the channel's level drops counts nothing.
TEST_F(XLog, LinesForAnotherUsersDoingStayWithinItsBudget) {
  xlog_set_file(0, path_.c_str());
  xlog_set_header_flags(0, 0);
  // Ten calls for user 65534 and the same cause write 3 lines. User 65533 has its own budget of 3.
  // The process's own effective user writes all 4 of its lines.
  for (int i = 0; i < 10; ++i) XLOG_ERROR_FOR(65534, "tested refusals", "nobody %d\n", i);
  for (int i = 0; i < 4; ++i) XLOG_ERROR_FOR(65533, "tested refusals", "another %d\n", i);
  for (int i = 0; i < 4; ++i) XLOG_ERROR_FOR(static_cast<uint32_t>(::geteuid()), "tested refusals", "own %d\n", i);
  // At the default level these warnings are dropped and use up none of the budget. So after the
  // level is lowered, the first three "warned" lines still appear.
  for (int i = 0; i < 5; ++i) XLOG_WARNING_FOR(65534, "tested warnings", "dropped %d\n", i);
  xlog_set_level(XLOG_LEVEL_WARNING);
  for (int i = 0; i < 4; ++i) XLOG_WARNING_FOR(65534, "tested warnings", "warned %d\n", i);
  EXPECT_EQ("nobody 0\nnobody 1\nnobody 2\nanother 0\nanother 1\nanother 2\nown 0\nown 1\nown 2\nown 3\n"
            "warned 0\nwarned 1\nwarned 2\n",
            read_file(path_));
}

// A log kept open is set aside once it has reached its bound, and the next line begins a new one.
TEST_F(XLog, AKeptOpenLogPastItsBoundIsSetAside) {
  xlog_set_file(0, path_.c_str());
  xlog_set_header_flags(0, 0);
  xlog_set_keep_open(0, true);
  xlog_init();
  XLOG_ERROR("first\n");
  {
    std::ofstream more(path_, std::ios::app);
    // Writing the bound's worth of bytes behind the logger's back puts the open file past its
    // bound without a logged line.
    more << std::string(static_cast<size_t>(winport::kLogBound), '.') << "\n";
  }
  XLOG_ERROR("second\n");
  EXPECT_EQ("second\n", read_file(path_));
  // The old file, holding "first", is moved to the name with ".1", and "second" starts the new
  // file.
  EXPECT_EQ(0u, read_file(path_ + ".1").find("first\n"));
}

TEST_F(XLog, FilePathPlaceholdersAndWideLimits) {
  // "{tmp}" expands to the test root's Temp directory. Setting a file also turns on the channel's
  // file output.
  xlog_set_file(1, "{tmp}/placeholder.log");
  EXPECT_EQ(dir_ + "placeholder.log", xlog_get_channel(1)->file_path);
  EXPECT_TRUE(xlog_get_channel(1)->outputs & XLOG_OUT_FILE);

  std::wstring wide(dir_.begin(), dir_.end());
  xlog_set_file_w((wide + L"w.log").c_str());
  EXPECT_EQ(dir_ + "w.log", xlog_get_channel(0)->file_path);
  std::wstring too_long = wide + std::wstring(260, L'x') + L".log";
  // A wide path that is too long is ignored, and channel 0 keeps its previous path.
  xlog_set_file_w(too_long.c_str());
  EXPECT_EQ(dir_ + "w.log", xlog_get_channel(0)->file_path);

  xlog_set_flags(2, 0);
  std::string narrow_long = dir_ + std::string(300, 'n') + ".log";
  // A narrow path that is too long leaves channel 2 with an empty path and no outputs.
  xlog_set_file(2, narrow_long.c_str());
  EXPECT_STREQ("", xlog_get_channel(2)->file_path);
  EXPECT_EQ(0, xlog_get_channel(2)->outputs);
}

TEST_F(XLog, WideLinesReachTheFileIn936) {
  xlog_set_file(0, path_.c_str());
  xlog_set_header_flags(0, XLOG_HDR_SOURCE_NAME);
  // Wide text is converted to code page 936 before writing. The source-name header shows only the
  // part after the last backslash, and %lld formats a 64-bit value.
  xlog_printf_w(XLOG_ATTR_ERROR, L"", L"src\\\u4e2d.cpp", 1, L"", L"%ls=%d %lld\n", L"\u4e2d\u6587", 5, 9000000000LL);
  EXPECT_EQ("[\xD6\xD0.cpp]\xD6\xD0\xCE\xC4=5 9000000000\n", read_file(path_));
  std::remove(path_.c_str());
  // A character with no 936 form is written as "?".
  xlog_raw_printf_w(XLOG_ATTR_ERROR, L"%ls", L"a\U0001F600b");  // no 936 form: replaced
  EXPECT_EQ("a?b", read_file(path_));
}

TEST_F(XLog, EscapeLineReachesTheFileWhole) {
  xlog_set_file(0, path_.c_str());
  xlog_set_level(0);
  // Backquote colour codes pass to the file unchanged. Only console output interprets them.
  xlog_raw_printf(XLOG_ATTR_ESC_VERBOSE, "%s", "`0Fname = `0A[value]\n");
  EXPECT_EQ("`0Fname = `0A[value]\n", read_file(path_));
}

TEST_F(XLog, ConsoleTitleSwitchesConsoleOutput) {
  // The first title sets console as the only output on all three channels. After xlog_close the
  // wide form sets it only on channel 2.
  xlog_set_console_title(2, "narrow title");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(XLOG_OUT_CONSOLE, xlog_get_channel(i)->outputs) << i;
  EXPECT_STREQ("narrow title", xlog_get_channel(2)->console_title);
  xlog_close();
  xlog_set_console_title_w(2, L"\u4e2d");
  EXPECT_EQ(0, xlog_get_channel(0)->outputs);
  EXPECT_EQ(0, xlog_get_channel(1)->outputs);
  EXPECT_EQ(XLOG_OUT_CONSOLE, xlog_get_channel(2)->outputs);
  EXPECT_STREQ("\xD6\xD0", xlog_get_channel(2)->console_title);
  // A 64-character title does not fit, so the earlier one stays.
  xlog_set_console_title_w(2, std::wstring(64, L'x').c_str());  // does not fit: kept
  EXPECT_STREQ("\xD6\xD0", xlog_get_channel(2)->console_title);
}

TEST_F(XLog, ChannelDefaultsAndCopies) {
  xlog_channel* c = xlog_get_channel(1);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0, c->outputs);
  // These are the defaults of an unconfigured channel, read from channel 1 after the fixture
  // reset.
  EXPECT_EQ(3, c->level);
  EXPECT_EQ(0x605, c->header_flags);
  EXPECT_EQ(10, c->console_foreground);
  EXPECT_STREQ("127.0.0.1", c->net_address);
  EXPECT_EQ(1777, c->net_port);
  EXPECT_STREQ("Console", c->console_title);
  EXPECT_FALSE(c->use_lock);

  xlog_channel mine;
  xlog_channel_reset(&mine);
  std::string path = dir_ + "copied.log";
  std::snprintf(mine.file_path, sizeof(mine.file_path), "%s", path.c_str());
  mine.outputs = XLOG_OUT_FILE;
  mine.roll_mode = 1;
  mine.header_flags = 0;
  // xlog_set_channel rejects index 3 and a null channel. An accepted copy gets its own runtime
  // object, not the one in mine.
  EXPECT_FALSE(xlog_set_channel(&mine, 3));
  EXPECT_FALSE(xlog_set_channel(nullptr, 0));
  ASSERT_TRUE(xlog_set_channel(&mine, 1));
  EXPECT_NE(mine.runtime.get(), xlog_get_channel(1)->runtime.get());
  SYSTEMTIME t;
  GetLocalTime(&t);
  const std::string rolled = dir_ + "copied_" + std::to_string(t.wYear) + ".log";
  std::remove(rolled.c_str());
  // The copied roll mode 1 applies, so the line lands in the file named with the year.
  xlog_raw_printf(xlog_make_attr(XLOG_LEVEL_ERROR, 1, XLOG_OUT_FILE), "x");
  EXPECT_EQ("x", read_file(rolled));

  xlog_set_net_protocol(0, 0);
  xlog_set_net_value2(1, 5);
  xlog_set_net_address_w(0, L"10.1.2.3");
  // The network setters turn on the network output bit within mask 0xC for channel 0.
  EXPECT_EQ(XLOG_OUT_NET, xlog_get_channel(0)->outputs & 0xC);
  EXPECT_STREQ("10.1.2.3", xlog_get_channel(0)->net_address);
  // Loading a config from "x" fails with -1.
  EXPECT_EQ(-1, xlog_load_config_w(L"x"));
}

TEST_F(XLog, ConsoleEscapesAndColoursOnATerminal) {
  int fg0 = 0, bg0 = 0;
  // The colours are saved before writing so the test can check that the writes below leave them as
  // they were.
  xconsole_get_colors(&fg0, &bg0);
  pty_stdout term;
  // On a terminal each backquote code becomes a foreground/background sequence. Text before the
  // first code is plain, and a reset follows the coloured text.
  xconsole_write_escaped("`0Fname = `0A[value]");
  xconsole_write_escaped("abc`0Fdef");
  xconsole_write_colored("red", 12);
  // The text is written as is, so format characters stay literal. The empty escaped write adds
  // nothing.
  xconsole_write_colored("%s %d", 7);
  xconsole_write_escaped("");
  std::string got = term.finish();
  EXPECT_EQ(
      "\033[97;40mname = \033[92;40m[value]\033[0m"
      "abc"
      "\033[91;40mred\033[0m"
      "\033[37;40m%s %d\033[0m",
      got);
  int fg = 0, bg = 0;
  xconsole_get_colors(&fg, &bg);
  EXPECT_EQ(fg0, fg);
  EXPECT_EQ(bg0, bg);
}

TEST_F(XLog, ConsoleLinesThroughTheLogger) {
  xlog_set_console_title(0, "tool");
  xlog_set_header_flags(0, 0);
  pty_stdout term;
  // xlog_init sends the channel's colours and then the window-title sequence with "tool".
  xlog_init();  // opens the console with the channel's colours: 10 on 0
  // The "%20b%d" inside the argument is printed literally. Each line is wrapped in the line's
  // colour and then the channel's colour again.
  xlog_printf(XLOG_ATTR_ERROR, "", "f", 1, "", "%s", "http://h/a%20b%d\n");
  // Wide text reaches the terminal as UTF-8, and xlog_close adds the final reset.
  xlog_printf_w(XLOG_ATTR_ESC_ERROR, L"`0C", L"f", 1, L"", L"%ls", L"\u4e2d\n");
  xlog_close();
  std::string got = term.finish();
  EXPECT_EQ(
      "\033[92;40m\033]0;tool\007"
      "\033[91;40mhttp://h/a%20b%d\n\033[92;40m"
      "\033[91;40m\xE4\xB8\xAD\n\033[92;40m"
      "\033[0m",
      got);
}

TEST_F(XLog, ConsoleOutputIsPlainWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::fflush(stdout);
  int saved = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);
  // With a pipe in place of a terminal, the backquote codes are removed and no colour sequences
  // are written.
  xconsole_write_escaped("`0Fname = `0A[value]\n");
  // Code-page-936 bytes given to the coloured write come out as UTF-8.
  xconsole_write_colored("\xD6\xD0\n", 12);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof(buf));
  close(fds[0]);
  EXPECT_EQ("name = [value]\n\xE4\xB8\xAD\n", std::string(buf, n > 0 ? (size_t)n : 0));
}

TEST_F(XLog, LockedChannelKeepsLinesWholeWhileOthersConvert) {
  xlog_set_file(0, path_.c_str());
  xlog_set_header_flags(0, XLOG_HDR_LEVEL | XLOG_HDR_THREAD);
  // Channel 0 is locked and kept open, and the header adds the thread id, so both writers share
  // one open file.
  xlog_set_locked(0, true);
  xlog_set_keep_open(0, true);
  xlog_init();
  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};
  const std::wstring wide = L"\u8bc1\u4e66\u7ba1\u7406";  // four characters
  const std::string gbk = "\xD6\xA4\xCA\xE9\xB9\xDC\xC0\xED";
  std::vector<std::thread> workers;
  // Eight threads keep converting between encodings while the two loggers run. Any wrong round
  // trip sets failed.
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&] {
      while (!stop.load()) {
        xstr_a2w a(gbk.c_str());
        xstr_w2a w(wide);
        if (wide != a.c_str() || gbk != w.c_str() || xencoding_unicode_to_gbk(wide) != gbk ||
            xencoding_utf8_to_unicode(xencoding_ansi_to_utf8(gbk)) != wide)
          failed = true;
      }
    });
  const int kLines = 2000;
  std::thread logger([&] {
    for (int i = 0; i < kLines; ++i) xlog_printf_w(XLOG_ATTR_ERROR, L"", L"f", 1, L"", L"%d %ls\n", i, wide.c_str());
  });
  std::thread second([&] {
    for (int i = 0; i < kLines; ++i) XLOG_ERROR("%d second\n", i);
  });
  logger.join();
  second.join();
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_FALSE(failed.load());
  std::istringstream in(read_file(path_));
  std::string line;
  int first_lines = 0, second_lines = 0;
  // Every line must match one of the two whole forms. A line with text from both writers counts as
  // torn.
  std::regex first(R"(\[ERR\]\[\d+\]\d+ )" + gbk), other(R"(\[ERR\]\[\d+\]\d+ second)");
  while (std::getline(in, line)) {
    if (std::regex_match(line, first))
      ++first_lines;
    else if (std::regex_match(line, other))
      ++second_lines;
    else
      ADD_FAILURE() << "torn line: " << line;
  }
  EXPECT_EQ(kLines, first_lines);
  EXPECT_EQ(kLines, second_lines);
}

}  // namespace
