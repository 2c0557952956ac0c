// The key at the console against another local user, end to end with real processes: root's
// services started as boot starts them, root's device-type-16 key (its check probes the key over
// HID under the device mutex), two users of the test's own at the console in turn, and nobody,
// never at the console, working against both. What nobody holds (the device mutex, which every
// user may take) never holds back the block's following of the console, and nobody's hub entries
// (in its own hub folder, the one it can write) never stand for root's key: neither a copy of
// root's entry nor a server of nobody's own under root's key's path.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "desktop_fixture.h"
#include "fake_hid_device.h"
#include "service_stop.h"
#include "vkey_fixture.h"
#include "winport/device.h"

using namespace console_fixture;
using namespace desktop_fixture;

namespace {

constexpr const char* kKey = "CS1";
constexpr const char* kProfile = "rsa2048";  // device type 16, interrupt reports
constexpr int kType = 16;
// A name that sorts before every entry root publishes (they start with the insertion time).
constexpr const char* kFirstName = "00000000000000000000-";

// The block as root reads it: number, type and status; type -99 when it could not be read.
struct block_state {
  int no = 0, type = -99, status = 0;
};
block_state root_block() {
  const program_run r = read_block({0, 0, "root"}, 1);
  block_state s;
  const size_t at = r.out.find("device number ");
  if (at == std::string::npos ||
      std::sscanf(r.out.c_str() + at, "device number %d, type %d, status %d", &s.no, &s.type, &s.status) != 3)
    s.type = -99;
  return s;
}

// The hub entry file of root's key (its name in the hub folder), as root lists it.
std::string root_entry_name() {
  for (const auto& e : winport::hub_list())
    if (e.id == kKey) return e.name;
  return "";
}

// Replaces the value of `field` in an entry file's text ("name=value" lines).
std::string with_field(std::string text, const std::string& field, const std::string& value) {
  text.insert(0, "\n");
  const size_t at = text.find("\n" + field + "="), end = text.find('\n', at + 1);
  if (at != std::string::npos) text.replace(at + 1, end - at - 1, field + "=" + value);
  return text.substr(1);
}

// As nobody: opens the device mutex root made, takes it, marks argv[1]/held and holds it until
// killed.
WINPORT_TEST_CHILD(nobody_takes_device_mutex) {
  if (argc != 2 || !winport_test::become_nobody()) return 20;
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, kDeviceMutex);
  if (!m || WaitForSingleObject(m, 30000) != WAIT_OBJECT_0) return 21;
  if (!winport_test::write_new_file(std::string(argv[1]) + "/held", "x")) return 22;
  for (;;) ::pause();
}

// As nobody: a copy of root's entry file argv[1] under a name that sorts first, in the hub folder
// it writes; its path in argv[2]/copied.
WINPORT_TEST_CHILD(nobody_copies_entry) {
  if (argc != 3 || !winport_test::become_nobody()) return 20;
  const std::string text = winport_test::read_regular_file(winport::hub_dir() + "/" + argv[1]);
  const std::string copy = winport::own_hub_dir() + "/" + kFirstName + kKey + ".dev";
  if (text.empty()) return 22;
  if (!winport_test::write_new_file(copy, text)) return 23;
  return winport_test::write_new_file(std::string(argv[2]) + "/copied", copy) ? 0 : 24;
}

// As nobody: a key server of nobody's own, in a key folder of its own ("NB1"), of root's key's
// model (root's entry file argv[2]) and published with a name that sorts first: under root's key's
// HID path and serial (argv[3] "roots"), or under names of its own ("own"). It answers as a key
// that never has a reply (every report empty) and counts the connections it takes and the
// requests it gets in argv[1]/count ("N connections, M requests"), until killed; argv[1]/serving
// holds its entry file's path once it is published.
WINPORT_TEST_CHILD(nobody_serves_roots_path) {
  if (argc != 4 || !winport_test::become_nobody()) return 20;
  const std::string marks = argv[1], hub = winport::own_hub_dir(), dir = winport::hub_key_dir("NB1");
  const std::string text = winport_test::read_regular_file(winport::hub_dir() + "/" + argv[2]);
  if (dir.empty() || text.empty()) return 21;
  fake_hid::device server(dir + "/hid", 0x0702, fake_hid::replies::empty);  // root's key's model
  if (!server.listening()) return 22;
  std::string entry = with_field(with_field(text, "id", "NB1"), "endpoint", "sock:" + dir + "/hid");
  if (std::strcmp(argv[3], "own") == 0) {
    entry = with_field(entry, "serial", "NB1");
    entry = with_field(entry, "usb_path", winport::usb_interface_path(0x096E, 0x0702, "NB1"));
    entry = with_field(entry, "hid_path", winport::hid_interface_path(0x096E, 0x0702, "NB1"));
    entry = with_field(with_field(entry, "usb_instance", "NB1-usb"), "hid_instance", "NB1-hid");
  }
  const std::string file = hub + "/" + kFirstName + "NB1.dev";
  if (!winport_test::write_new_file(file, entry)) return 23;
  if (!winport_test::write_new_file(marks + "/serving", file)) return 24;
  for (long seen = 0;;) {
    seen = server.wait_past(seen);
    winport_test::write_file(marks + "/count", std::to_string(server.connections()) + " connections, " +
                                                   std::to_string(server.requests()) + " requests");
  }
}

class ConsoleStall : public scenario {
 protected:
  ConsoleStall() : scenario(kKey) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(scenario::SetUp());
    if (IsSkipped()) return;
    ASSERT_FALSE(marks_.path().empty());
    // The first user logs on; the device-watch starts as boot starts it; root inserts its key.
    scenario_setup how;
    how.profile = kProfile;
    how.suite = false;
    how.services = {L"TAVIFrameworkV2"};
    ASSERT_NO_FATAL_FAILURE(start(how));
    const program_run r = read_block(root_, 1, {"--expect-type", std::to_string(kType), "--expect-status", "3"});
    ASSERT_EQ(0, r.code) << "root's device-watch did not publish the key: " << r.out << logs();
    entry_ = root_entry_name();
    ASSERT_FALSE(entry_.empty());
  }
  void TearDown() override {
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      winport_test::wait_child(child);
    }
    holders_.clear();
    scenario::TearDown();
    // What nobody left in its hub folder, and the devices root put in.
    remove_nobodys_entries();
    for (const auto& name : arrivals_) winport::hub_withdraw(name);
  }
  // The entry files nobody's children left, and their marks.
  void remove_nobodys_entries() {
    for (const char* mark : {"/copied", "/serving"}) {
      const std::string file = winport_test::read_regular_file(marks_.path() + mark);
      if (!file.empty()) ::unlink(file.c_str());
      ::unlink((marks_.path() + mark).c_str());
    }
  }

  // A child of nobody's that runs until the test ends it, once it has left the mark `mark`.
  void start_nobody(const std::string& child, const std::vector<std::string>& args, const std::string& mark) {
    children_.push_back(winport_test::spawn_child(child, args));
    const std::string file = marks_.path() + "/" + mark;
    ASSERT_TRUE(winport_test::wait_for([&] { return !winport_test::read_regular_file(file).empty(); }, 30000))
        << "nobody's " << child << " did not start";
  }
  // A device arrives (one of root's, of a model no row of the device table names), and the
  // device-watch checks the key at that arrival.
  void device_arrives(const std::string& id) {
    winport::hub_entry e;
    e.id = e.serial = id;
    e.vid = 0x1234, e.pid = 0x0001;
    e.usb_path = winport::usb_interface_path(e.vid, e.pid, e.serial);
    ASSERT_TRUE(winport::hub_publish(e));
    arrivals_.push_back(e.name);
  }
  // The block root reads once the check at an arrival has ended (its number grown), or as it is
  // after 20 s.
  block_state check_at_an_arrival(const std::string& id) {
    const block_state before = root_block();
    device_arrives(id);
    block_state now;
    winport_test::wait_for([&] { return (now = root_block()).no > before.no || now.type != kType; }, 20000);
    return now;
  }
  // devprobe's key check as `who`, within 20 s: its exit code (0: a key; -1: still running at the
  // bound) and output.
  program_run key_check(const user& who, DWORD session) {
    return run_program(who.uid, who.gid, session, {bin("devprobe_show")}, {}, "", 20000);
  }
  void expect_key_check_finds_roots_key(const user& who, DWORD session, const std::string& when) {
    const auto began = std::chrono::steady_clock::now();
    const program_run r = key_check(who, session);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_TRUE(r.code == 0 && r.out.find("DeviceType: 16") != std::string::npos)
        << who.role << "'s key check " << when << " (exit code " << r.code << " after " << took.count()
        << " ms):\n"
        << r.out;
  }

  winport_test::marks_folder marks_{"stallmarks"};
  std::vector<pid_t> children_;
  std::vector<std::unique_ptr<holder>> holders_;
  std::string entry_;                  // root's key's hub entry file
  std::vector<std::string> arrivals_;  // the entries of the devices root put in
};

// nobody holds the device mutex and a device arrives: the device-watch's key check of root's
// type-16 key waits for the mutex. The first user logs off and the second logs on all the
// same: the block is taken back from the first at once (a program it left running keeps only its
// own copy), handed to the second at once, and the worker goes on (a removal is seen) while nobody
// still holds the mutex; once nobody lets go, the key is checked as before.
TEST_F(ConsoleStall, NothingNobodyHoldsKeepsTheBlockFromFollowingTheConsole) {
  holders_.push_back(std::make_unique<holder>(first_, 1));
  holder& left = *holders_.back();
  ASSERT_TRUE(left.held()) << "a program of the console user did not open the key block";

  ASSERT_NO_FATAL_FAILURE(start_nobody("nobody_takes_device_mutex", {marks_.path()}, "held"));
  ASSERT_NO_FATAL_FAILURE(device_arrives("RADEV"));
  // The check that the arrival started waits for the mutex (status 2: a check under way).
  const program_run checking = read_block(root_, 1, {"--expect-status", "2"});
  ASSERT_EQ(0, checking.code) << "the device-watch did not check the key at the arrival: " << checking.out;

  {
    SCOPED_TRACE("the first user logs off");
    const auto began = std::chrono::steady_clock::now();
    log_off_console(0);
    const bool refused = winport_test::wait_for([&] { return block_refused(read_block(first_, 1)); }, 10000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_TRUE(refused) << "the user who logged off still opens the key block " << took.count()
                         << " ms after its logoff";
    // Before root writes anything itself (a write of root's hands the block over too).
    ASSERT_TRUE(left.write());
    const std::string roots = state_of(read_block(root_, 1));
    EXPECT_EQ(std::string::npos, roots.find(kLeftBehind))
        << "what a program of the user who logged off wrote reached root's block: " << roots;
    EXPECT_EQ(std::string::npos, roots.find("type 777")) << roots;
    const std::string written = root_writes("AFTERLOGOFF");
    EXPECT_EQ(kLeftBehind, left.serial()) << "a program of the user who logged off read what root wrote after it left";
    EXPECT_EQ(written, state_of(read_block(root_, 1)));
  }
  {
    SCOPED_TRACE("the second user logs on");
    const auto began = std::chrono::steady_clock::now();
    agents_.push_back(log_on(2, second_.uid));
    ASSERT_TRUE(winport_test::agent_logged_on(agents_.back(), 2, second_.uid));
    const bool served = winport_test::wait_for([&] { return !block_refused(read_block(second_, 2)); }, 10000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_TRUE(served) << "the new console user was refused the key block " << took.count() << " ms after its logon";
    const program_run theirs = read_block(second_, 2);
    EXPECT_EQ(state_of(read_block(root_, 1)), state_of(theirs))
        << "the new console user reads another block than root's, or what the user who logged off wrote";
    EXPECT_EQ(std::string::npos, theirs.out.find(kLeftBehind)) << theirs.out;
  }
  {
    SCOPED_TRACE("the worker goes on while nobody holds the mutex");
    ASSERT_TRUE(vkey_fixture::remove(kKey));
    const program_run gone = read_block(root_, 1, {"--expect-type", "-1", "--expect-status", "1"});
    EXPECT_EQ(0, gone.code) << "the key's removal did not reach the block while nobody held the device mutex: "
                            << gone.out;
  }
  {
    SCOPED_TRACE("nobody lets go");
    ::kill(children_.back(), SIGKILL);
    winport_test::wait_child(children_.back());
    children_.pop_back();
    ASSERT_TRUE(vkey_fixture::insert(kKey));
    const program_run back = read_block(root_, 1, {"--expect-type", std::to_string(kType), "--expect-status", "3"});
    EXPECT_EQ(0, back.code) << back.out;
  }
}

// nobody copies root's key's hub entry under a name that sorts first: root's key stays root's on
// the HID face. Root's and the console user's key checks find it, and the device-watch's check at
// the next arrival publishes it.
TEST_F(ConsoleStall, ACopyOfRootsEntryHidesNothingOfRootsKey) {
  expect_key_check_finds_roots_key(root_, 1, "before the copy");
  ASSERT_EQ(0, winport_test::run_child("nobody_copies_entry", {entry_, marks_.path()}));
  const block_state after = check_at_an_arrival("RADEV");
  EXPECT_TRUE(after.type == kType && after.status == 3)
      << "the device-watch's check after nobody's copy read type " << after.type << ", status " << after.status;
  expect_key_check_finds_roots_key(root_, 1, "with nobody's copy of its entry first");
  expect_key_check_finds_roots_key(first_, 1, "with nobody's copy of root's entry first");
}

// nobody serves a key of root's key's model from a key folder of its own, under a name that sorts
// first, and answers every report empty: under root's key's HID path, or as a device of its own.
// Every key check ends with root's key found, and root's processes never connect to nobody's
// server for root's key.
TEST_F(ConsoleStall, AnotherUsersServerNeverStandsForRootsKey) {
  for (const char* names : {"roots", "own"}) {
    SCOPED_TRACE(std::string("nobody's server under names: ") + names);
    ASSERT_NO_FATAL_FAILURE(start_nobody("nobody_serves_roots_path", {marks_.path(), entry_, names}, "serving"));
    const block_state after = check_at_an_arrival(std::string("RADEV-") + names);
    EXPECT_TRUE(after.type == kType && after.status == 3)
        << "the device-watch's check with nobody's server read type " << after.type << ", status " << after.status;
    expect_key_check_finds_roots_key(root_, 1, "with nobody's server first");
    expect_key_check_finds_roots_key(first_, 1, "with nobody's server first");
    const std::string count = winport_test::read_regular_file(marks_.path() + "/count");
    EXPECT_TRUE(count.empty()) << "nobody's server was reached for root's key: " << count;
    ::kill(children_.back(), SIGKILL);
    winport_test::wait_child(children_.back());
    children_.pop_back();
    remove_nobodys_entries();
    ::unlink((marks_.path() + "/count").c_str());
  }
}

}  // namespace
