#define NUBIT_LOG_TEMPLATE "{commonappdata}/TAVI/log/tavi_common_test.log"
#include "nubit/basic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "handshake.h"
#include "tavi_common.h"
#include "winport/object_server.h"
#include "winport/session.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/window.h"

namespace {

// A view of the block opened by name, to check its layout and contents as stored.
struct raw_block {
  xshare_memory m{};
  int rv;
  raw_block() { rv = xshare_memory_open("Global\\tvsm_ukey_share", &m); }
  ~raw_block() {
    if (m.view) UnmapViewOfFile(m.view);
    if (m.handle) CloseHandle(m.handle);
  }
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(m.view); }
  int32_t word(size_t offset) const {
    int32_t v;
    std::memcpy(&v, bytes() + offset, 4);
    return v;
  }
  int32_t in_use(int slot) const { return word(32 + 68 * slot); }
  // The slot's title as UTF-16LE code units up to its NUL.
  std::u16string title(int slot) const {
    std::u16string t;
    const unsigned char* p = bytes() + 36 + 68 * slot;
    for (int i = 0; i < 32; ++i) {
      char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
      if (!c) break;
      t += c;
    }
    return t;
  }
};

class UkeyShared : public ::testing::Test {
 protected:
  void TearDown() override { tvc_ukey_shared_release(); }
};

TEST_F(UkeyShared, EveryCallBeforeInitReturnsMinusOne) {
  int v = 0;
  char sn[16];
  std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"increase_dev_no", [] { return tvc_ukey_shared_increase_dev_no(); }},
      {"set_dev_type", [] { return tvc_ukey_shared_set_dev_type(1); }},
      {"set_dev_status", [] { return tvc_ukey_shared_set_dev_status(1); }},
      {"set_dev_sn", [] { return tvc_ukey_shared_set_dev_sn("x"); }},
      {"get_dev_no", [&] { return tvc_ukey_shared_get_dev_no(&v); }},
      {"get_dev_type", [&] { return tvc_ukey_shared_get_dev_type(&v); }},
      {"get_dev_status", [&] { return tvc_ukey_shared_get_dev_status(&v); }},
      {"get_dev_sn", [&] { return tvc_ukey_shared_get_dev_sn(sn); }},
      {"register_window", [] { return tvc_ukey_shared_register_window(L"w"); }},
      {"unregister_window", [] { return tvc_ukey_shared_unregister_window(L"w"); }},
      {"notify", [] { return tvc_ukey_shared_notify(WM_USER, 0, 0); }},
      {"share", [] { return tvc_ukey_shared_share(); }},
  };
  for (auto& c : calls) EXPECT_EQ(-1, c.second()) << c.first;
  EXPECT_EQ(0, tvc_ukey_shared_release());
  // After the creator's release the calls fail again.
  ASSERT_EQ(0, tvc_ukey_shared_init());
  EXPECT_EQ(0, tvc_ukey_shared_get_dev_no(&v));
  EXPECT_EQ(0, tvc_ukey_shared_release());
  for (auto& c : calls) EXPECT_EQ(-1, c.second()) << c.first;
}

// A second opening in the process (a program's own, beside its worker's writes) keeps the view the
// writers use: no write of another thread fails meanwhile.
TEST_F(UkeyShared, OpeningAgainLeavesTheWritesOfAnotherThreadWhole) {
  ASSERT_EQ(0, tvc_ukey_shared_init());
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i, ++writes)
      if (tvc_ukey_shared_set_dev_status(i % 4) != 0 || tvc_ukey_shared_increase_dev_no() != 0) ++failed;
  });
  ASSERT_TRUE(winport_test::wait_for([&] { return writes.load() > 0; }));
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(0, tvc_ukey_shared_init());
  stop = true;
  writer.join();
  EXPECT_EQ(0, failed.load()) << "of " << writes.load() << " writes";
}

// Creates the block, checks the initial image, publishes values and holds the block until the
// test has read them; then releases it and checks that its own calls fail.
WINPORT_TEST_CHILD(ukey_creator) {
  if (tvc_ukey_shared_init() != 0) return 10;
  int v = 0;
  char sn[16] = "junk";
  if (tvc_ukey_shared_get_dev_type(&v) != 0 || v != -1) return 11;
  if (tvc_ukey_shared_get_dev_no(&v) != 0 || v != 0) return 12;
  if (tvc_ukey_shared_get_dev_status(&v) != 0 || v != 0) return 13;
  if (tvc_ukey_shared_get_dev_sn(sn) != 0 || sn[0] != 0) return 14;
  tvc_ukey_shared_increase_dev_no();
  tvc_ukey_shared_increase_dev_no();
  tvc_ukey_shared_set_dev_type(5);
  tvc_ukey_shared_set_dev_status(3);
  tvc_ukey_shared_set_dev_sn("TV0123456789");
  tc_test::raise("creator_ready");
  if (!tc_test::await("opener_done")) return 15;
  // The opener wrote the status.
  if (tvc_ukey_shared_get_dev_status(&v) != 0 || v != 1) return 16;
  tvc_ukey_shared_release();
  if (tvc_ukey_shared_get_dev_status(&v) != -1 || tvc_ukey_shared_set_dev_type(1) != -1) return 17;
  return 0;
}

TEST_F(UkeyShared, FirstCreatorInitialisesAndLaterOpenersShareTheValues) {
  pid_t creator = winport_test::spawn_child("ukey_creator");
  ASSERT_TRUE(tc_test::await("creator_ready"));
  ASSERT_EQ(0, tvc_ukey_shared_init());  // opens the existing block, leaves it as it is
  int v = 0;
  char sn[16];
  EXPECT_EQ(0, tvc_ukey_shared_get_dev_no(&v));
  EXPECT_EQ(2, v);
  EXPECT_EQ(0, tvc_ukey_shared_get_dev_type(&v));
  EXPECT_EQ(5, v);
  EXPECT_EQ(0, tvc_ukey_shared_get_dev_status(&v));
  EXPECT_EQ(3, v);
  EXPECT_EQ(0, tvc_ukey_shared_get_dev_sn(sn));
  EXPECT_STREQ("TV0123456789", sn);
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_status(1));
  // A release by a process that did not create the block keeps its view.
  EXPECT_EQ(0, tvc_ukey_shared_release());
  EXPECT_EQ(0, tvc_ukey_shared_get_dev_type(&v));
  EXPECT_EQ(5, v);
  tc_test::raise("opener_done");
  EXPECT_EQ(0, winport_test::wait_child(creator));
  // The block lives on in this process after the creator has gone.
  EXPECT_EQ(0, tvc_ukey_shared_increase_dev_no());
  EXPECT_EQ(0, tvc_ukey_shared_get_dev_no(&v));
  EXPECT_EQ(3, v);
  raw_block raw;
  ASSERT_EQ(0, raw.rv);
  EXPECT_EQ(3, raw.word(0));
  EXPECT_EQ(5, raw.word(4));
  EXPECT_EQ(1, raw.word(8));
  EXPECT_EQ(0, raw.word(12));
  EXPECT_EQ(0, std::memcmp(raw.bytes() + 16, "TV0123456789\0\0\0\0", 16));
}

TEST_F(UkeyShared, SerialNumbersAreCutTo15Bytes) {
  ASSERT_EQ(0, tvc_ukey_shared_init());
  char sn[16];
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_sn("0123456789ABCDEFGHIJ"));
  EXPECT_EQ(0, tvc_ukey_shared_get_dev_sn(sn));
  EXPECT_STREQ("0123456789ABCDE", sn);
  raw_block raw;
  EXPECT_EQ(0, raw.word(32));  // the first slot behind the serial is untouched
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_sn(""));
  EXPECT_EQ(0, tvc_ukey_shared_get_dev_sn(sn));
  EXPECT_STREQ("", sn);
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_sn(nullptr));
}

TEST_F(UkeyShared, RegistrationsFillSixteenSlots) {
  ASSERT_EQ(0, tvc_ukey_shared_init());
  raw_block raw;
  ASSERT_EQ(0, raw.rv);
  for (int i = 0; i < 16; ++i) {
    std::wstring title = L"窗口 " + std::to_wstring(i);
    ASSERT_EQ(0, tvc_ukey_shared_register_window(title.c_str()));
    EXPECT_EQ(1, raw.in_use(i));
    EXPECT_EQ(winport::to_utf16le(title), raw.title(i));
  }
  // The seventeenth is ignored.
  EXPECT_EQ(0, tvc_ukey_shared_register_window(L"seventeenth"));
  for (int i = 0; i < 16; ++i) EXPECT_NE(u"seventeenth", raw.title(i));
  // A freed slot is reused first.
  EXPECT_EQ(0, tvc_ukey_shared_unregister_window(L"窗口 3"));
  EXPECT_EQ(0, raw.in_use(3));
  EXPECT_EQ(0, tvc_ukey_shared_register_window(L"again"));
  EXPECT_EQ(1, raw.in_use(3));
  EXPECT_EQ(u"again", raw.title(3));
}

TEST_F(UkeyShared, DuplicateTitlesTakeTwoSlots) {
  ASSERT_EQ(0, tvc_ukey_shared_init());
  raw_block raw;
  ASSERT_EQ(0, tvc_ukey_shared_register_window(L"watcher"));
  ASSERT_EQ(0, tvc_ukey_shared_register_window(L"watcher"));
  EXPECT_EQ(1, raw.in_use(0));
  EXPECT_EQ(1, raw.in_use(1));
  EXPECT_EQ(0, tvc_ukey_shared_unregister_window(L"watcher"));
  EXPECT_EQ(0, raw.in_use(0));
  EXPECT_EQ(1, raw.in_use(1));
  // The freed first slot still holds the title, so it is the one found again.
  EXPECT_EQ(0, tvc_ukey_shared_unregister_window(L"watcher"));
  EXPECT_EQ(0, raw.in_use(0));
  EXPECT_EQ(1, raw.in_use(1));
  EXPECT_EQ(0, tvc_ukey_shared_unregister_window(L"not there"));
}

TEST_F(UkeyShared, LongTitlesAreStoredCutAndComparedInThatForm) {
  ASSERT_EQ(0, tvc_ukey_shared_init());
  raw_block raw;
  const std::wstring long_title(40, L'T');
  ASSERT_EQ(0, tvc_ukey_shared_register_window(long_title.c_str()));
  EXPECT_EQ(std::u16string(31, u'T'), raw.title(0));
  EXPECT_EQ(0, raw.bytes()[36 + 62]);
  EXPECT_EQ(0, raw.bytes()[36 + 63]);
  EXPECT_EQ(0, raw.in_use(1));
  // The 31-character form and any longer title with the same start name the same slot.
  EXPECT_EQ(0, tvc_ukey_shared_unregister_window(std::wstring(31, L'T').c_str()));
  EXPECT_EQ(0, raw.in_use(0));
  ASSERT_EQ(0, tvc_ukey_shared_register_window(long_title.c_str()));
  EXPECT_EQ(0, tvc_ukey_shared_unregister_window(std::wstring(35, L'T').c_str()));
  EXPECT_EQ(0, raw.in_use(0));
  EXPECT_EQ(0, tvc_ukey_shared_unregister_window(std::wstring(30, L'T').c_str()));

  // A character outside the BMP takes two units and is never split.
  std::wstring astral(30, L'a');
  astral += L'\U0001F511';
  ASSERT_EQ(0, tvc_ukey_shared_register_window(astral.c_str()));
  EXPECT_EQ(std::u16string(30, u'a'), raw.title(0));
}

// A window with the given title that records every message it receives, one line each, until it
// gets WM_CLOSE.
WINPORT_TEST_CHILD(ukey_window) {
  static std::string log;
  WNDCLASSW wc{};
  wc.lpszClassName = L"UkeyWatcher";
  wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg >= WM_USER || msg == WM_CLOSE) {
      char line[96];
      std::snprintf(line, sizeof line, "%#x %llu %lld\n", msg, static_cast<unsigned long long>(wp),
                    static_cast<long long>(lp));
      log += line;
    }
    if (msg == WM_CLOSE) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  };
  if (!RegisterClassW(&wc)) return 10;
  const std::wstring title = winport::utf8_to_wide(argv[1]);
  HWND w = CreateWindowExW(0, L"UkeyWatcher", title.c_str(), 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (!w) return 11;
  tc_test::raise("window_ready");
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  tc_test::raise("window_log", log);
  return 0;
}

TEST_F(UkeyShared, RegisteredWindowInAnotherProcessGetsEachNotice) {
  pid_t child = winport_test::spawn_child("ukey_window", {"钥匙 watcher"});
  ASSERT_TRUE(tc_test::await("window_ready"));
  ASSERT_EQ(0, tvc_ukey_shared_init());
  ASSERT_EQ(0, tvc_ukey_shared_register_window(L"nobody has this title"));
  ASSERT_EQ(0, tvc_ukey_shared_register_window(L"钥匙 watcher"));

  EXPECT_EQ(0, tvc_ukey_shared_increase_dev_no());   // posts
  EXPECT_EQ(0, tvc_ukey_shared_increase_dev_no());   // posts again
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_type(-1));    // unchanged: nothing
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_type(7));     // posts
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_type(7));     // nothing
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_status(2));   // posts
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_status(2));   // nothing
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_sn("SN-1"));  // posts
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_sn("SN-1"));  // nothing
  // The stored form is compared: the same first 15 bytes change nothing.
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_sn("ABCDEFGHIJKLMNOP"));  // posts
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_sn("ABCDEFGHIJKLMNOQ"));  // nothing
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_sn(""));                  // posts
  EXPECT_EQ(0, tvc_ukey_shared_notify(WM_USER + 77, 12345, -6789));
  EXPECT_EQ(0, tvc_ukey_shared_notify(WM_CLOSE, 0, 0));
  ASSERT_EQ(0, winport_test::wait_child(child));
  EXPECT_EQ(
      "0x41e 0 0\n"
      "0x41e 0 0\n"
      "0x41f 0 0\n"
      "0x420 0 0\n"
      "0x421 0 0\n"
      "0x421 0 0\n"
      "0x421 0 0\n"
      "0x44d 12345 -6789\n"
      "0x10 0 0\n",
      tc_test::content("window_log"));
  char sn[16];
  EXPECT_EQ(0, tvc_ukey_shared_get_dev_sn(sn));
  EXPECT_STREQ("", sn);
}

TEST_F(UkeyShared, UnregisteredWindowGetsNothing) {
  pid_t child = winport_test::spawn_child("ukey_window", {"quiet"});
  ASSERT_TRUE(tc_test::await("window_ready"));
  ASSERT_EQ(0, tvc_ukey_shared_init());
  ASSERT_EQ(0, tvc_ukey_shared_register_window(L"quiet"));
  ASSERT_EQ(0, tvc_ukey_shared_unregister_window(L"quiet"));
  EXPECT_EQ(0, tvc_ukey_shared_increase_dev_no());
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_type(3));
  // Close it directly: only this message arrives.
  HWND w = FindWindowW(nullptr, L"quiet");
  ASSERT_NE(nullptr, w);
  ASSERT_TRUE(PostMessageW(w, WM_CLOSE, 0, 0));
  ASSERT_EQ(0, winport_test::wait_child(child));
  EXPECT_EQ("0x10 0 0\n", tc_test::content("window_log"));
}

}  // namespace

// A second local user tries to make the block first, with its own key state, as it once could;
// root's object server refuses it a machine-wide mapping. argv[1]: a folder both may write, for the
// mark "tried"; with argv[2] "claim" it first tries to make session 1 its own (3 when that works).
WINPORT_TEST_CHILD(nobody_forges_block) {
  if (!winport_test::become_nobody()) return 20;
  if (argc > 2 && std::string(argv[2]) == "claim" && winport::session_register(1, winport_test::nobody_uid(), true))
    return 3;
  xshare_memory m{};
  m.size = 1120;
  m.protect = PAGE_READWRITE;
  m.access = FILE_MAP_ALL_ACCESS;
  m.global = 1;  // open to every user, as it once was
  int rv = xshare_memory_create("tvsm_ukey_share", &m);
  std::ofstream(std::string(argv[1]) + "/tried") << "x";
  return rv != 0 && !m.view ? 0 : 1;
}

WINPORT_TEST_CHILD(nobody_opens_block) {
  if (!winport_test::become_nobody()) return 20;
  xshare_memory m{};
  return xshare_memory_open("Global\\tvsm_ukey_share", &m) == 0 ? 1 : 0;
}

TEST_F(UkeyShared, AnotherUserCannotMakeTheBlockAndRootsIsNotOpenToIt) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  const winport_test::marks_folder folder("ukeymarks");
  const std::string& marks = folder.path();
  ASSERT_FALSE(marks.empty());
  ::chmod(winport::root().c_str(), 0755);  // nobody's programs find the machine root
  std::filesystem::create_directories(winport::root() + "/ProgramData/TAVI/log");
  ASSERT_TRUE(winport::start_object_server());
  // Nobody cannot make the block first: root's is the one made.
  EXPECT_EQ(0, winport_test::run_child("nobody_forges_block", {marks}));
  int type = 0;

  // Root's own block: shown to root, closed to the other user.
  ASSERT_EQ(0, tvc_ukey_shared_init());
  EXPECT_EQ(0, tvc_ukey_shared_set_dev_type(5));
  EXPECT_EQ(0, tvc_ukey_shared_get_dev_type(&type));
  EXPECT_EQ(5, type);
  EXPECT_EQ(0, winport_test::run_child("nobody_opens_block"));
}

// The console user holds session 1: nobody can take neither the session nor the console, nor make
// the block root's programs read; root's block is made for that user and closed to nobody.
TEST_F(UkeyShared, TheConsoleUsersBlockIsRootsAndNotAnotherUsers) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  constexpr uint32_t kConsoleUid = 64123;
  const winport_test::marks_folder folder("ukeyclaim");
  const std::string& marks = folder.path();
  ASSERT_FALSE(marks.empty());
  ::chmod(winport::root().c_str(), 0755);
  std::filesystem::create_directories(winport::root() + "/ProgramData/TAVI/log");
  ASSERT_TRUE(winport::start_object_server());
  ASSERT_TRUE(winport::session_register(1, kConsoleUid, true));
  EXPECT_EQ(0, winport_test::run_child("nobody_forges_block", {marks, "claim"}));
  EXPECT_EQ(1u, WTSGetActiveConsoleSessionId());
  uint32_t holder = 0;
  EXPECT_TRUE(winport::session_uid(1, holder));
  EXPECT_EQ(kConsoleUid, holder);
  // Root's block, made for the console user; nothing of nobody's is in it.
  ASSERT_EQ(0, tvc_ukey_shared_init());
  char sn[16] = "x";
  EXPECT_EQ(0, tvc_ukey_shared_get_dev_sn(sn));
  EXPECT_EQ(std::string(""), std::string(sn));
  EXPECT_EQ(0, winport_test::run_child("nobody_opens_block"));
  winport::session_unregister(1);
}

// Root's agent of session 1 for nobody (its logged-on user) until the mark argv[1] appears.
WINPORT_TEST_CHILD(nobody_session_agent) {
  if (!winport::session_register(1, winport_test::nobody_uid())) return 1;
  const std::string done = argv[1];
  if (!winport_test::write_new_file(done + ".ready", "x")) return 3;
  bool marked = winport_test::wait_for([&] { return std::filesystem::exists(done); }, 60000);
  winport::session_unregister(1);
  return marked ? 0 : 2;
}

// As nobody: the key type root published, read through its own view of the block.
WINPORT_TEST_CHILD(nobody_reads_key_type) {
  if (!winport_test::become_nobody()) return 20;
  int type = 0;
  if (tvc_ukey_shared_init() != 0) return 1;
  if (tvc_ukey_shared_get_dev_type(&type) != 0) return 2;
  return type == 7 ? 0 : 3;
}

// Root made the block before the session's user logged on: its next write, or a hand-over alone,
// gives the block to that user, who then reads it; no one else may, nor anyone once the user has
// logged off.
TEST_F(UkeyShared, RootsBlockGoesToTheUserWhoLogsOn) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  const winport_test::marks_folder folder("ukeysession");
  ASSERT_FALSE(folder.path().empty());
  ::chmod(winport::root().c_str(), 0755);
  ASSERT_EQ(0, tvc_ukey_shared_init());
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "a write" : "a hand-over alone");
    const std::string done = folder.path() + (write ? "/write" : "/share");
    // Nobody is logged on: the block is root's alone.
    EXPECT_EQ(0, tvc_ukey_shared_share());
    EXPECT_NE(0, winport_test::run_child("nobody_reads_key_type"));
    pid_t agent = winport_test::spawn_child("nobody_session_agent", {done});
    ASSERT_TRUE(winport_test::wait_for_file(done + ".ready"));
    EXPECT_EQ(0, write ? tvc_ukey_shared_set_dev_type(7) : tvc_ukey_shared_share());
    EXPECT_EQ(0, winport_test::run_child("nobody_reads_key_type"));
    int type = 0;
    EXPECT_EQ(0, tvc_ukey_shared_get_dev_type(&type));
    EXPECT_EQ(7, type);
    EXPECT_TRUE(winport_test::write_new_file(done, "x"));
    EXPECT_EQ(0, winport_test::wait_child(agent));
  }
}
