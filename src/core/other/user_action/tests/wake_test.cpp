// Waking the poster from tavi_ua: start it when none runs, signal the one that waits.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tavi_ua.h"
#include "ua_fixture.h"

using namespace ua_test;

namespace {

class Wake : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_layout();
    winport::make_dirs(local_low() + "/TAVI");
  }
};

const unsigned char kBytes[] = {1, 2, 3};

// Whether the process list shows `pid` under the poster's program name.
bool listed_as_poster(DWORD pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &e); ok && !found; ok = Process32NextW(snap, &e))
    found = e.th32ProcessID == pid && std::wstring(e.szExeFile) == L"tavi_ua_post.exe";
  CloseHandle(snap);
  return found;
}

WINPORT_TEST_CHILD(sign_once) {
  return 100 + tvua_add_sign_action(-1, "CryptSignHash", "cert", 1, 32772, kBytes, 3, kBytes, 3, 0, nullptr);
}

WINPORT_TEST_CHILD(key_data_wake) { return 100 + tvua_add_write_key_data(-1, 1, 2, "kd", 1, 2, 3, 0, nullptr, 1); }

}  // namespace

TEST_F(Wake, PosterIsStartedWhenNoneRunsAndHandsTheRecordsOn) {
  set_poster_folder(installed_poster_folder());
  ASSERT_EQ(100, winport_test::run_child("sign_once"));
  ASSERT_TRUE(winport_test::wait_for([] { return line_count(calls()) == 1; }, 30000)) << read_file(calls());
  auto rows = record_fields(uploaded());
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("CryptSignHash", rows[0][5]);
  EXPECT_EQ("cert", rows[0][6]);
  EXPECT_EQ("", records_in(records()));
  EXPECT_EQ("", read_file(log_file()));
}

TEST_F(Wake, WaitingPosterIsSignalled) {
  // A new poster would come from the installed folder: the posts must come from the waiting one.
  set_poster_folder(installed_poster_folder());
  started_process poster(poster_double_dir() + "tavi_ua_post", {"-postpone"},
                         {"TVUA_TEST_HOUR=9", "TVUA_TEST_RANDOM=1000", "TVUA_TEST_MINUTE_MS=600000"});
  ASSERT_TRUE(poster.ok);
  ASSERT_TRUE(winport_test::wait_for([] { return last_delay() == 41; }));
  const std::string pid = std::to_string(poster.pi.dwProcessId);

  ASSERT_EQ(100, winport_test::run_child("sign_once"));
  ASSERT_TRUE(winport_test::wait_for([] { return line_count(calls()) == 1; }, 30000));
  ASSERT_EQ(100, winport_test::run_child("key_data_wake"));
  ASSERT_TRUE(winport_test::wait_for([] { return line_count(calls()) == 2; }, 30000));
  EXPECT_EQ((std::vector<std::string>{pid, pid}), posting_pids());
  EXPECT_EQ(2u, line_count(uploaded()));
  EXPECT_TRUE(poster.running());
  EXPECT_EQ("", read_file(log_file()));
}

TEST_F(Wake, PosterWithoutItsEventIsNotSignalled) {
  // Something named tavi_ua_post that never made the event.
  std::string fake = winport_test::test_root() + "/Temp/fake/tavi_ua_post";
  ASSERT_TRUE(winport::make_dirs(winport_test::test_root() + "/Temp/fake"));
  std::filesystem::copy_file("/bin/sleep", fake, std::filesystem::copy_options::overwrite_existing);
  started_process sleeper(fake, {"60"});
  ASSERT_TRUE(sleeper.ok);
  ASSERT_TRUE(winport_test::wait_for([&] { return listed_as_poster(sleeper.pi.dwProcessId); }));

  ASSERT_EQ(100, winport_test::run_child("sign_once"));
  // The event made for the wake went with the reporting process; nobody was started or signalled.
  EXPECT_EQ(nullptr, OpenEventW(EVENT_MODIFY_STATE, FALSE, L"tavi_ua_post"));
  EXPECT_EQ(1u, line_count(records()));
  EXPECT_EQ("", read_file(log_file()));
  EXPECT_EQ("", read_file(calls()));
}

namespace {

// As nobody: the program argv[1] run under the name tavi_ua_post for 60 s.
WINPORT_TEST_CHILD(nobody_runs_as_poster) {
  if (!winport_test::become_nobody()) return 20;
  char name[] = "tavi_ua_post", seconds[] = "60";
  char* args[] = {name, seconds, nullptr};
  ::execv(argv[1], args);
  return 21;
}

}  // namespace

// Another user's process of the poster's name (any program) stands for no poster: root's report
// starts one, and its record is uploaded in its normal time.
TEST_F(Wake, AnotherUsersProcessNamedAsThePosterIsNoPoster) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  const std::string folder = winport_test::test_root() + "/Temp/nobody-fake";
  ASSERT_TRUE(winport::make_dirs(folder));
  const std::string fake = folder + "/tavi_ua_post";
  std::filesystem::copy_file("/bin/sleep", fake, std::filesystem::copy_options::overwrite_existing);
  struct stat temp {};
  ::stat((winport_test::test_root() + "/Temp").c_str(), &temp);
  for (const std::string& f : {winport_test::test_root(), winport_test::test_root() + "/Temp", folder})
    ::chmod(f.c_str(), 0755);
  ::chmod(fake.c_str(), 0755);
  const pid_t sleeper = winport_test::spawn_child("nobody_runs_as_poster", {fake});
  ASSERT_TRUE(winport_test::wait_for([&] { return listed_as_poster(static_cast<DWORD>(sleeper)); }));

  set_poster_folder(installed_poster_folder());
  EXPECT_EQ(100, winport_test::run_child("sign_once"));
  EXPECT_TRUE(winport_test::wait_for([] { return line_count(calls()) == 1; }, 30000)) << read_file(calls());
  EXPECT_EQ(1u, line_count(uploaded()));
  ::kill(sleeper, SIGKILL);
  winport_test::wait_child(sleeper);
  ::chmod((winport_test::test_root() + "/Temp").c_str(), temp.st_mode & 07777);
  ::chmod(winport_test::test_root().c_str(), 0700);
  std::filesystem::remove_all(folder);
}
