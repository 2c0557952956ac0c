// A device is its owner's, end to end with real processes: root's services started as boot starts
// them, a user of the test's own at the console with its certificate manager and the key's
// certificates in its store, and nobody, never at the console, serving devices of its own under
// models the device table lists before root's key's model and after it, with root's key in and
// with none. Whatever nobody serves, root's key check, the key block and the console user's store
// read as without it, and no process of root's or of the console user's connects to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "desktop_fixture.h"
#include "fake_hid_device.h"
#include "vkey/core.h"
#include "vkey_fixture.h"
#include "winport/device.h"

using namespace console_fixture;
using namespace desktop_fixture;

namespace {

constexpr const char* kKey = "OD1";  // root's key: the "dual" profile, 096E:0A02
constexpr const char* kKeyType = "20";

// A card that answers the commands it is sent in feature reports as the simulated key does: the
// key-type probe included.
fake_hid::card simulated_card() {
  struct state {
    vkey::command_assembler in;
    vkey::engine card{{0x00740000}, vkey::load_devprobe_keys()};
  };
  auto s = std::make_shared<state>();
  return [s](const std::vector<uint8_t>& report) {
    std::vector<std::vector<uint8_t>> out;
    vkey::report r{};
    std::copy_n(report.begin(), std::min(report.size(), r.size()), r.begin());
    const auto fed = s->in.feed(r);
    if (fed == vkey::command_assembler::more) return out;
    const vkey::bytes reply = fed == vkey::command_assembler::done ? s->card.process(s->in.message()) : vkey::sw(0x6700);
    s->in.reset();
    for (const auto& part : vkey::split_reply(reply)) out.emplace_back(part.begin(), part.end());
    return out;
  };
}

// argv: marks folder, id, product (hex), "silent", "empty" or "card". As nobody: a device of its
// own under names of its own (the id), served from its own key folder: one that never answers
// the greeting, one whose every report is empty, or a card that answers the key-type probe.
// Leaves argv[1]/serving with its entry file's path once published, and argv[1]/foreign with the
// number of connections of other users each time it has served more, until killed.
WINPORT_TEST_CHILD(nobody_serves_device) {
  if (argc != 5 || !winport_test::become_nobody()) return 20;
  const std::string marks = argv[1], id = argv[2], kind = argv[4], dir = winport::hub_key_dir(id);
  const uint16_t pid = uint16_t(std::strtoul(argv[3], nullptr, 16));
  if (dir.empty()) return 21;
  const fake_hid::replies replies = kind == "silent" ? fake_hid::replies::silent : fake_hid::replies::empty;
  fake_hid::device server(dir + "/hid", pid, replies, kind == "card" ? simulated_card() : nullptr);
  if (!server.listening()) return 22;
  winport::hub_entry e;
  e.id = e.serial = id;
  e.vid = 0x096E, e.pid = pid;
  e.usb_path = winport::usb_interface_path(e.vid, pid, id);
  e.hid_path = winport::hid_interface_path(e.vid, pid, id);
  e.endpoint = "sock:" + dir + "/hid";
  if (!winport::hub_publish(e)) return 23;
  if (!winport_test::write_new_file(marks + "/serving", winport::own_hub_dir() + "/" + e.name)) return 24;
  for (long seen = 0;;) {
    seen = server.wait_past(seen);
    winport_test::write_file(marks + "/foreign", std::to_string(server.foreign()));
  }
}

// What one user reads of the key: the block's type and serial, devprobe's record (without its
// time) and, for the console user, the key's certificates in its store.
struct reading {
  std::string block, check, store;
  bool operator==(const reading& o) const { return block == o.block && check == o.check && store == o.store; }
};
std::ostream& operator<<(std::ostream& os, const reading& r) {
  return os << "block: " << r.block << "\nkey check:\n" << r.check << "store: " << r.store;
}

class OthersDevices : public scenario {
 protected:
  OthersDevices() : scenario(kKey) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(scenario::SetUp());
    if (IsSkipped()) return;
    ASSERT_FALSE(marks_.path().empty());
    ASSERT_NO_FATAL_FAILURE(start());
  }
  void TearDown() override {
    stop_nobody();
    for (const auto& name : arrivals_) winport::hub_withdraw(name);
    scenario::TearDown();
  }

  // What `who` reads: the block's type and serial, once it shows the key's type (or after 30 s; its
  // number moves on at every check, and its status with every read the certificate manager makes);
  // devprobe's record; the console user's store.
  reading read_as(const user& who, DWORD session, bool key_in, bool store) {
    reading r;
    const std::string block = state_of(read_block(who, session, {"--expect-type", key_in ? kKeyType : "-1"}));
    const size_t type = block.find("type "), status = block.find(", status "), serial = block.find(", serial ");
    r.block = type == std::string::npos || status == std::string::npos || serial == std::string::npos
                  ? block
                  : block.substr(type, status - type) + block.substr(serial);
    std::istringstream lines(run(who, session, {bin("devprobe_show")}).out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("QueryTime") == std::string::npos) r.check += line + "\n";
    if (store) {
      const std::string out = run(who, session, {bin("tavi_run_show"), "store"}).out;
      const size_t at = out.find("user store");
      r.store = out.substr(at == std::string::npos ? 0 : at, out.find('\n', at) - at);
    }
    return r;
  }
  // What root and the console user read once the device-watch has checked the key at an arrival
  // (a device of root's, of a model no row of the device table names): the check sets the change
  // event when it finds a key and resets it when it finds none, so the event is turned the other
  // way first.
  std::vector<reading> read_after_a_check(bool key_in) {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kChangeEvent);
    EXPECT_NE(nullptr, event);
    if (event) key_in ? ResetEvent(event) : SetEvent(event);
    winport::hub_entry e;
    e.id = e.serial = "ODARR" + std::to_string(arrivals_.size());
    e.vid = 0x1234, e.pid = 0x0001;
    e.usb_path = winport::usb_interface_path(e.vid, e.pid, e.serial);
    EXPECT_TRUE(winport::hub_publish(e));
    arrivals_.push_back(e.name);
    EXPECT_TRUE(winport_test::wait_for([&] { return change_event_state() == (key_in ? 1 : 0); }, 20000))
        << "the device-watch's check at a device's arrival did not find " << (key_in ? "the key" : "no key")
        << logs();
    if (event) CloseHandle(event);
    return {read_as(root_, 1, key_in, false), read_as(first_, 1, key_in, true)};
  }
  void start_nobody(const std::string& product, const std::string& kind) {
    nobody_ = winport_test::spawn_child("nobody_serves_device", {marks_.path(), "NOD" + product, product, kind});
    ASSERT_TRUE(winport_test::wait_for([&] { return !winport_test::read_regular_file(serving()).empty(); }, 30000))
        << "nobody's server did not start";
  }
  void stop_nobody() {
    if (nobody_ <= 0) return;
    ::kill(nobody_, SIGKILL);
    winport_test::wait_child(nobody_);
    nobody_ = -1;
    const std::string entry = winport_test::read_regular_file(serving());
    if (!entry.empty()) ::unlink(entry.c_str());
    for (const char* mark : {"/serving", "/foreign"}) ::unlink((marks_.path() + mark).c_str());
  }
  std::string serving() const { return marks_.path() + "/serving"; }

  winport_test::marks_folder marks_{"othersdevices"};
  pid_t nobody_ = -1;
  std::vector<std::string> arrivals_;
};

TEST_F(OthersDevices, NobodysDevicesNeverStandForTheMachinesKeyNorHideIt) {
  // nobody's devices: a model the table lists after the key's (0A03), and models it lists before
  // (0321, type 16, probed; 0A01, a card, type 1001; 0A02, the key's own model; 0803, type 16,
  // served by a card that answers the probe).
  const struct {
    bool roots_key_in;
    const char *product, *kind;
  } cases[] = {
      {true, "0a03", "empty"},  {true, "0321", "silent"}, {true, "0a01", "empty"},
      {false, "0a02", "empty"}, {false, "0803", "card"},
  };
  std::vector<reading> without;
  bool key_in = false;
  for (const auto& c : cases) {
    if (without.empty() || c.roots_key_in != key_in) {
      key_in = c.roots_key_in;
      if (!key_in) {
        ASSERT_TRUE(vkey_fixture::remove(kKey));
      }
      // Without nobody's devices: the key and its 4 certificates in the console user's store, or
      // no key and none.
      EXPECT_EQ(0, run(first_, 1, {bin("tavi_run_show"), "store", "--expect", key_in ? "4" : "0", "--wait-ms", "60000"})
                       .code)
          << "the console user's store did not come to the key's certificates" << logs();
      without = read_after_a_check(key_in);
    }
    SCOPED_TRACE(std::string("nobody serves 096E:") + c.product + " (" + c.kind + "), root's key " +
                 (key_in ? "in" : "out"));
    ASSERT_NO_FATAL_FAILURE(start_nobody(c.product, c.kind));
    const std::vector<reading> with = read_after_a_check(key_in);
    EXPECT_EQ(without[0], with[0]) << "root read the key otherwise with nobody's device";
    EXPECT_EQ(without[1], with[1]) << "the console user read the key otherwise with nobody's device";
    const std::string foreign = winport_test::read_regular_file(marks_.path() + "/foreign");
    EXPECT_TRUE(foreign.empty() || foreign == "0") << foreign << " connections of other users reached nobody's server";
    stop_nobody();
  }
}

}  // namespace
