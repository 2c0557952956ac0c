// Another user's flood of device entries, end to end with real processes: root's services started
// as boot starts them with root's device-type-16 key in, a user of the test's own at the console
// with its certificate manager, and nobody, never at the console, filling the hub folder it can
// write with empty entry files and making and removing one more every half second. Root's key
// check, root's open of its own key and the device-watch (its CPU, a removal, the key put back)
// go as without the flood, and so does the console user's key check; nobody's own device still
// opens, however long nobody's own listing takes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "console_fixture.h"
#include "desktop_fixture.h"
#include "fake_hid_device.h"
#include "vkey_fixture.h"
#include "winport/device.h"
#include "winport/process.h"
#include "winport/text.h"

using namespace console_fixture;
using namespace desktop_fixture;

namespace {

constexpr const char* kKey = "DF1";
constexpr const char* kProfile = "rsa2048";  // device type 16: the key check probes it over HID
constexpr int kType = 16;
constexpr long kFloodFiles = 600000;
// Half-second steps of nobody's churn over which the device-watch's CPU is measured.
constexpr long kWindowSteps = 20;

// The number in a mark file, 0 while there is none.
long mark_number(const std::string& file) { return std::atol(winport_test::read_regular_file(file).c_str()); }

// argv: marks folder, files. As nobody, in the hub folder it can write: leaves the folder's path
// in argv[1]/folder, makes and removes one more entry every half second (the count of those in
// argv[1]/churn); once argv[1]/flood is there, makes `files` empty entry files (argv[1]/flooded
// once they are all there), and goes on making and removing one until killed.
WINPORT_TEST_CHILD(nobody_floods_hub) {
  if (argc != 3 || !winport_test::become_nobody()) return 20;
  const std::string marks = argv[1], folder = winport::own_hub_dir();
  const long files = std::atol(argv[2]);
  const int dir = folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || !winport_test::write_new_file(marks + "/folder", folder)) return 21;
  long steps = 0;
  auto churn = [&] {
    const int fd = ::openat(dir, "99999999999999999999-churn.dev", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::close(fd) != 0 || ::unlinkat(dir, "99999999999999999999-churn.dev", 0) != 0) return false;
    winport_test::write_file(marks + "/churn", std::to_string(++steps));
    const timespec half{0, 500000000};
    ::nanosleep(&half, nullptr);
    return true;
  };
  while (winport_test::read_regular_file(marks + "/flood").empty())
    if (!churn()) return 22;
  char name[64];
  for (long i = 0; i < files; ++i) {
    std::snprintf(name, sizeof name, "%020ld-flood.dev", i);
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::close(fd) != 0) return 23;
  }
  if (!winport_test::write_new_file(marks + "/flooded", std::to_string(files))) return 24;
  for (;;)
    if (!churn()) return 25;
}

// As nobody: a device of its own, served from its own key folder, opened by its HID path: 0 when
// the open and a feature report through it work, whatever nobody's own listing costs.
WINPORT_TEST_CHILD(nobody_opens_own_device) {
  if (!winport_test::become_nobody()) return 20;
  const std::string dir = winport::hub_key_dir("NFOWN");
  if (dir.empty()) return 21;
  fake_hid::device server(dir + "/hid", 0x0803);
  if (!server.listening()) return 22;
  winport::hub_entry e;
  e.id = e.serial = "NFOWN";
  e.vid = 0x096E, e.pid = 0x0803;
  e.usb_path = winport::usb_interface_path(e.vid, e.pid, e.serial);
  e.hid_path = winport::hid_interface_path(e.vid, e.pid, e.serial);
  e.endpoint = "sock:" + dir + "/hid";
  if (!winport::hub_publish(e)) return 23;
  const auto began = std::chrono::steady_clock::now();
  const HANDLE h = CreateFileW(winport::utf8_to_wide(e.hid_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD error = GetLastError();
  std::fprintf(stderr, "nobody's open of its own device: %lld ms, error %u\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - began)
                                          .count()),
               unsigned(error));
  uint8_t report[65] = {0, 0x5A}, back[65] = {};
  const bool served = h != INVALID_HANDLE_VALUE && HidD_SetFeature(h, report, sizeof report) &&
                      HidD_GetFeature(h, back, sizeof back) && back[1] == 0x5A;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  winport::hub_withdraw(e.name);
  return h == INVALID_HANDLE_VALUE ? (error == ERROR_TIMEOUT ? 24 : 25) : served ? 0 : 26;
}

// Removes every name in `folder` (nobody's flood); nothing when it is empty or not a folder.
void empty_folder(const std::string& folder) {
  const int dir = folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = dir < 0 ? nullptr : ::fdopendir(dir);
  if (!d) {
    if (dir >= 0) ::close(dir);
    return;
  }
  while (dirent* f = ::readdir(d))
    if (f->d_type == DT_REG) ::unlinkat(dir, f->d_name, 0);
  ::closedir(d);
}

class DeviceFlood : public scenario {
 protected:
  DeviceFlood() : scenario(kKey) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(scenario::SetUp());
    if (IsSkipped()) return;
    ASSERT_FALSE(marks_.path().empty());
    scenario_setup how;
    how.profile = kProfile;
    ASSERT_NO_FATAL_FAILURE(start(how));
    ASSERT_TRUE(block_shows(kType, 3, 30000)) << "root's device-watch did not publish the key" << logs();
    for (const auto& e : winport::hub_list())
      if (e.id == kKey) hid_path_ = e.hid_path;
    ASSERT_FALSE(hid_path_.empty());
    watcher_ = service_stop::process_of(services_.services[0]);
    ASSERT_GT(watcher_, 0);
  }
  void TearDown() override {
    if (flooder_ > 0) {
      ::kill(flooder_, SIGKILL);
      winport_test::wait_child(flooder_);
    }
    empty_folder(winport_test::read_regular_file(marks_.path() + "/folder"));
    scenario::TearDown();
  }

  // Whether root reads the block with this type and status within `ms`; how long it took in `took`.
  bool block_shows(int type, int status, int ms, long long* took = nullptr) {
    const auto began = std::chrono::steady_clock::now();
    const bool shows = run(root_, 1,
                           {bin("tavi_run_show"), "key", "--expect-type", std::to_string(type), "--expect-status",
                            std::to_string(status), "--wait-ms", std::to_string(ms)})
                           .code == 0;
    if (took)
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    return shows;
  }
  // The key taken out and put back: how long the block took to show each, -1 for one it did not
  // show within its bound.
  std::pair<long long, long long> out_and_back(int out_ms, int back_ms) {
    long long out = -1, back = -1;
    if (!vkey_fixture::remove(kKey) || !block_shows(-1, 1, out_ms, &out)) out = -1;
    if (!vkey_fixture::insert(kKey) || !block_shows(kType, 3, back_ms, &back)) back = -1;
    return {out, back};
  }
  long churn() const { return mark_number(marks_.path() + "/churn"); }
  // The device-watch's share of one core while nobody's churn takes kWindowSteps more steps.
  double watcher_cpu() {
    const auto before = winport::read_proc_stat(uint32_t(watcher_));
    const auto began = std::chrono::steady_clock::now();
    const long from = churn();
    EXPECT_TRUE(winport_test::wait_for([&] { return churn() >= from + kWindowSteps; }, 120000))
        << "nobody's churn stopped";
    const auto after = winport::read_proc_stat(uint32_t(watcher_));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!before || !after) return 99;
    const double ticks = double(after->utime + after->stime - before->utime - before->stime);
    return ticks / double(::sysconf(_SC_CLK_TCK)) / seconds;
  }
  // devprobe's key check as `who`, within 20 s: whether it found root's key; how long it took in
  // `took`, its output in `out`.
  bool key_check_finds_the_key(const user& who, long long& took, std::string& out) {
    const auto began = std::chrono::steady_clock::now();
    const program_run r = run_program(who.uid, who.gid, 1, {bin("devprobe_show")}, {}, "", 20000);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    out = r.out;
    return r.code == 0 && r.out.find("DeviceType: " + std::to_string(kType)) != std::string::npos;
  }
  // Root's open of its own key's HID path: whether it opened; how long it took in `took`.
  bool root_opens_its_key(long long& took, DWORD& error) {
    const auto began = std::chrono::steady_clock::now();
    const HANDLE h = CreateFileW(winport::utf8_to_wide(hid_path_).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    error = GetLastError();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }

  winport_test::marks_folder marks_{"devflood"};
  std::string hid_path_;  // root's key's
  pid_t watcher_ = 0;     // the device-watch service's process
  pid_t flooder_ = -1;
};

TEST_F(DeviceFlood, NobodysFloodCostsRootAndTheConsoleUserNothing) {
  flooder_ = winport_test::spawn_child("nobody_floods_hub", {marks_.path(), std::to_string(kFloodFiles)});
  ASSERT_TRUE(winport_test::wait_for([&] { return churn() >= 1; }, 30000)) << "nobody's churn did not start";
  long long took = 0;
  std::string out;
  DWORD error = 0;
  // Without the flood: what the checks below compare with, for the record.
  const double idle_cpu = watcher_cpu();
  EXPECT_TRUE(key_check_finds_the_key(root_, took, out)) << out;
  const auto idle_turn = out_and_back(60000, 60000);
  ASSERT_GE(idle_turn.second, 0) << "the key put back did not reach the block without the flood" << logs();
  std::fprintf(stderr,
               "without the flood: device-watch %.1f %% of a core, root's key check %lld ms, the key out %lld ms, "
               "back %lld ms\n",
               idle_cpu * 100, took, idle_turn.first, idle_turn.second);

  ASSERT_TRUE(winport_test::write_new_file(marks_.path() + "/flood", "go"));
  ASSERT_TRUE(winport_test::wait_for([&] { return mark_number(marks_.path() + "/flooded") == kFloodFiles; }, 600000))
      << "nobody did not make its " << kFloodFiles << " files";
  {
    SCOPED_TRACE("the device-watch's CPU with the flood");
    const double cpu = watcher_cpu();
    std::fprintf(stderr, "with the flood: device-watch %.1f %% of a core\n", cpu * 100);
    EXPECT_LT(cpu, 0.25) << "the device-watch spent " << cpu * 100 << " % of a core while nobody's churn went on"
                         << " (" << idle_cpu * 100 << " % without the flood)";
  }
  {
    SCOPED_TRACE("root's key check with the flood");
    EXPECT_TRUE(key_check_finds_the_key(root_, took, out)) << "after " << took << " ms:\n" << out;
  }
  {
    SCOPED_TRACE("root opens its own key with the flood");
    EXPECT_TRUE(root_opens_its_key(took, error)) << "error " << error << " after " << took << " ms";
  }
  {
    SCOPED_TRACE("the console user's key check with the flood");
    EXPECT_TRUE(key_check_finds_the_key(first_, took, out)) << "after " << took << " ms:\n" << out;
  }
  {
    // A check at the removal may wait out another exchange's device mutex (5 s) and the replies of
    // a key gone meanwhile (10 s): 20 s is a bound only a fault reaches.
    SCOPED_TRACE("the key taken out and put back with the flood");
    const auto turn = out_and_back(20000, 20000);
    std::fprintf(stderr, "with the flood: the key out %lld ms, back %lld ms\n", turn.first, turn.second);
    EXPECT_GE(turn.first, 0) << "the removal did not reach the block within 20 s (" << idle_turn.first
                             << " ms without the flood)" << logs();
    EXPECT_GE(turn.second, 0) << "the key put back did not reach the block within 20 s (" << idle_turn.second
                              << " ms without the flood)" << logs();
  }
  {
    SCOPED_TRACE("nobody's own device with its own flood");
    EXPECT_EQ(0, winport_test::run_child("nobody_opens_own_device", {}, {}, 300000))
        << "24: ERROR_TIMEOUT, 25: another error, 26: opened but not served, -1: still running at 300 s";
  }
}

}  // namespace
