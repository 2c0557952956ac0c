#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "devprobe/devprobe.h"
#include "fake_hid_device.h"
#include "installer/installer.h"
#include "transport.h"
#include "vkey/store.h"
#include "winport/device.h"
#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/sync.h"
#include "winport/testing.h"

namespace {

const char kTable[] = "SOFTWARE\\TAVI\\trustPLX";

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("WINPORT_HIDRAW", "0", 1);
    vkey::set_daemon_path(winport_test::build_bin_dir() + "/vkeyd");
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kTable);
    tavi::installer::context ctx{tavi::installer::options{}};
    ASSERT_TRUE(tavi::installer::install_device_table(ctx)) << ctx.error();
    devprobe::reload_mac_keys();
  }
  void TearDown() override {
    for (auto& k : vkey::list_keys()) {
      if (k.present) vkey::remove_key(k.id);
      vkey::delete_key(k.id);
    }
  }
  void add_key(const std::string& id, uint16_t pid, uint32_t probe = 0x00740000) {
    vkey::key_info k;
    k.id = id, k.serial = id, k.pid = pid, k.probe_value = probe;
    ASSERT_EQ(vkey::create_key(k), vkey::ok);
    ASSERT_EQ(vkey::insert_key(id), vkey::ok);
  }
  static void set_dword(const std::string& entry, const char* name, DWORD v) {
    HKEY h;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kTable) + "\\" + entry).c_str(), 0, KEY_ALL_ACCESS, &h), 0);
    RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(h);
  }
  static void set_string(const std::string& entry, const char* name, const std::string& v) {
    HKEY h;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kTable) + "\\" + entry).c_str(), 0, KEY_ALL_ACCESS, &h), 0);
    RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), DWORD(v.size() + 1));
    RegCloseKey(h);
  }
  static void delete_value(const std::string& entry, const char* name) {
    HKEY h;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kTable) + "\\" + entry).c_str(), 0, KEY_ALL_ACCESS, &h), 0);
    RegDeleteValueA(h, name);
    RegCloseKey(h);
  }
  static int query(DeviceRecord& r) {
    std::memset(&r, 0, sizeof r);
    return GetLastDeviceInfo(&r);
  }
  static int count_all() {
    int n = -99;
    int r = GetAllDeviceInfo(nullptr, &n);
    return r == 0 ? n : r;
  }
};

TEST_F(Probe, NoKey) {
  DeviceRecord r;
  EXPECT_EQ(query(r), -1);
  EXPECT_EQ(count_all(), 0);
  DeviceRecord recs[4];
  int n = -1;
  EXPECT_EQ(GetAllDeviceInfo(recs, &n), 0);
  EXPECT_EQ(n, 0);
  char name[256] = "x";
  EXPECT_EQ(GetLastDevice(name), -1);
  EXPECT_EQ(GetLastDeviceInfo(nullptr), -11);
  EXPECT_EQ(GetLastDeviceEx(), 0);
}

TEST_F(Probe, ListedKeyInBothReportModes) {
  for (uint16_t pid : {0x0803, 0x0321}) {
    std::string id = pid == 0x0803 ? "FEAT01" : "INTR01";
    add_key(id, pid);
    DeviceRecord r;
    ASSERT_EQ(query(r), 0) << id;
    EXPECT_EQ(devprobe::hid_mode(), pid == 0x0803 ? 1 : 2);
    char want[64];
    std::snprintf(want, sizeof want, "usb#vid_096e&pid_%04x#%s", pid, id.c_str());
    for (char& c : want) c = char(std::tolower((unsigned char)c));
    EXPECT_STREQ(r.DevicePath, want);
    EXPECT_STREQ(r.DeviceName, pid == 0x0803 ? "TAVI USB Key SM2" : "TAVI USB Key");
    EXPECT_EQ(r.DeviceType, 16);
    EXPECT_EQ(r.Vid, 0x096E);
    EXPECT_EQ(r.Pid, pid);
    EXPECT_EQ(r.TaviCSP, 1);
    EXPECT_NE(r.QueryTime.dwHighDateTime, 0u);
    EXPECT_EQ(std::memcmp(&r.QueryTime, &r.SeenTime, sizeof(FILETIME)), 0);
    EXPECT_EQ(r.Reserved, 0);
    char name[256] = {0};
    EXPECT_EQ(GetLastDevice(name), 16);
    EXPECT_STREQ(name, r.DeviceName);
    EXPECT_EQ(GetLastDevice(nullptr), 16);
    char file[256] = {0};
    EXPECT_EQ(GetConfigFile(&r, file), 0);
    EXPECT_STREQ(file, "reh_hwj_shzme.cli");
    EXPECT_EQ(count_all(), 1);
    EXPECT_EQ(devprobe::hid_open_count(), 0);
    ASSERT_EQ(vkey::remove_key(id), vkey::ok);
    EXPECT_EQ(query(r), -1);
  }
}

TEST_F(Probe, SwitchedOffEntryEndsTheSearch) {
  add_key("OFF01", 0x0321);
  add_key("TWO02", 0x0702);
  DeviceRecord recs[4];
  int n = 0;
  ASSERT_EQ(GetAllDeviceInfo(recs, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(recs[0].Pid, 0x0321);  // in the table's order
  EXPECT_EQ(recs[1].Pid, 0x0702);
  set_dword("Vid_096e&Pid_0321", "Invalid", 1);
  DeviceRecord r;
  EXPECT_EQ(query(r), -1);
  EXPECT_EQ(r.Pid, 0x0321);  // the match stays in the record
  EXPECT_STREQ(r.DevicePath, "usb#vid_096e&pid_0321#off01");
  EXPECT_EQ(count_all(), 2);  // counting does not look at Invalid
  ASSERT_EQ(GetAllDeviceInfo(recs, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(recs[0].Pid, 0x0702);
  set_dword("Vid_096e&Pid_0321", "Invalid", 0);
  EXPECT_EQ(query(r), 0);
}

TEST_F(Probe, TypeSixteenAcceptedAndRefused) {
  struct tc {
    uint32_t value;
    int want;
  } cases[] = {{0x00740000, 0}, {0x00390000, -1}, {0x00110000, -1}};
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "P" + std::to_string(i++);
    add_key(id, 0x0803, c.value);
    DeviceRecord r;
    EXPECT_EQ(query(r), c.want) << std::hex << c.value;
    EXPECT_EQ(r.Pid, 0x0803);
    EXPECT_EQ(count_all(), 1);
    DeviceRecord recs[2];
    int n = -1;
    ASSERT_EQ(GetAllDeviceInfo(recs, &n), 0);
    EXPECT_EQ(n, c.want == 0 ? 1 : 0);
    vkey::remove_key(id);
  }
  // Type 15 is reported as 16 and probed; other types are not probed.
  set_dword("Vid_096e&Pid_0803", "DeviceType", 15);
  add_key("P15", 0x0803, 0x00390000);
  DeviceRecord r;
  EXPECT_EQ(query(r), -1);
  EXPECT_EQ(r.DeviceType, 16);
  set_dword("Vid_096e&Pid_0803", "DeviceType", 7);
  EXPECT_EQ(query(r), 0);
  EXPECT_EQ(r.DeviceType, 7);
}

TEST_F(Probe, KeyRemovedMidQuery) {
  for (uint16_t pid : {0x0803, 0x0321}) {
    std::string id = "MID" + std::to_string(pid);
    add_key(id, pid);
    ASSERT_EQ(vkey::add_fault(id, 0xFC, {vkey::fault::hang, 0}, -1), vkey::ok);
    const pid_t prober = winport_test::this_thread_id();
    std::thread remover([&] {
      winport_test::wait_for_blocked(prober, {});  // the query waits for the hung key
      vkey::remove_key(id);
    });
    DeviceRecord r;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(query(r), -1);
    remover.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // removal or the reply's bound
    EXPECT_EQ(devprobe::hid_open_count(), 0);
  }
}

// argv: the product id (hex). Serves a key of that model that never has a reply (every report
// empty) from this process and sends it the type probe's command: 0 when the transmit gives up
// with kNoAnswer after the bound (5 s of nothing).
WINPORT_TEST_CHILD(transmit_to_silent_key) {
  if (argc != 2) return 20;
  const uint16_t pid = uint16_t(std::strtoul(argv[1], nullptr, 16));
  const std::string id = "NA" + std::string(argv[1]), sock = winport::hub_key_dir(id) + "/hid";
  fake_hid::device key(sock, pid, fake_hid::replies::empty);
  winport::hub_entry e;
  e.id = e.serial = id;
  e.vid = 0x096E, e.pid = pid;
  e.usb_path = winport::usb_interface_path(e.vid, pid, id);
  e.hid_path = winport::hid_interface_path(e.vid, pid, id);
  e.endpoint = "sock:" + sock;
  if (!winport::hub_publish(e)) return 21;
  if (devprobe::hid_open() != 0) return 22;
  uint8_t cmd[5] = {0x80, 0xFC, 0x02, 0x00, 0x04}, reply[64];
  size_t len = 0;
  const auto began = std::chrono::steady_clock::now();
  const int r = devprobe::hid_transmit(sizeof cmd, cmd, &len, reply, sizeof reply);
  const auto took = std::chrono::steady_clock::now() - began;
  devprobe::hid_close();
  winport::hub_withdraw(e.name);
  if (r != devprobe::kNoAnswer) return 23;
  return took < std::chrono::milliseconds(4500) ? 24 : 0;
}

// A key (or another user's server) that answers every poll with an empty report is polled for a
// bounded time, then reads as not answering, in both report modes.
TEST_F(Probe, AKeyWithoutAReplyReadsAsNotAnswering) {
  for (const char* pid : {"0803", "0321"})
    EXPECT_EQ(0, winport_test::run_child("transmit_to_silent_key", {pid}, {}, 30000))
        << pid << " (23: another result, 24: before the bound, -1: still polling at 30 s)";
}

// A thread of this process that holds the device mutex until it is let go.
struct mutex_holder : winport_test::mutex_holder {
  mutex_holder() : winport_test::mutex_holder(L"Global\\USBKEY_MUTEX_VARIABLE_LOCK") {}
};

// Every user may take the device mutex: a query waits for it within a bound, then answers -1 with
// ERROR_TIMEOUT (the key's type unknown yet), and checks the key as before once it is let go.
TEST_F(Probe, TheDeviceMutexIsWaitedForWithinABound) {
  add_key("MTX01", 0x0803);
  mutex_holder holder;
  ASSERT_TRUE(holder.held());
  std::atomic<bool> done{false};
  int r = 0;
  DWORD error = 0;
  std::chrono::steady_clock::duration took{};
  std::thread asker([&] {
    DeviceRecord rec;
    const auto began = std::chrono::steady_clock::now();
    r = query(rec);
    error = GetLastError();
    took = std::chrono::steady_clock::now() - began;
    done = true;
  });
  const bool ended = winport_test::wait_for([&] { return done.load(); }, 20000);
  holder.let_go();
  asker.join();
  EXPECT_TRUE(ended) << "the query was still waiting for the device mutex after 20 s";
  EXPECT_EQ(r, -1);
  EXPECT_EQ(error, DWORD(ERROR_TIMEOUT));
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_EQ(devprobe::hid_open_count(), 0);
  DeviceRecord rec;
  EXPECT_EQ(query(rec), 0);
  EXPECT_EQ(rec.DeviceType, 16);
  // A query that finds no key says so with another error.
  ASSERT_EQ(vkey::remove_key("MTX01"), vkey::ok);
  EXPECT_EQ(query(rec), -1);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
}

// A close that finds the device mutex held elsewhere touches nothing (the holder may be another
// thread of this process in an exchange); the next holder in this process closes what it left, so
// nothing stays open.
TEST_F(Probe, ACloseWithoutTheDeviceMutexLeavesTheConnectionToItsNextHolder) {
  const std::string sock = winport::hub_key_dir("CLS01") + "/hid";
  fake_hid::device key(sock, 0x0803);
  winport::hub_entry e;
  e.id = e.serial = "CLS01";
  e.vid = 0x096E, e.pid = 0x0803;
  e.usb_path = winport::usb_interface_path(e.vid, e.pid, e.id);
  e.hid_path = winport::hid_interface_path(e.vid, e.pid, e.id);
  e.endpoint = "sock:" + sock;
  ASSERT_TRUE(winport::hub_publish(e));
  // The connections the key saw ended, all counted once it has greeted one made after them.
  const auto ended = [&] {
    HANDLE h = CreateFileA(e.hid_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    const long n = key.ended();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return n;
  };
  ASSERT_EQ(devprobe::hid_open(), 0);
  mutex_holder holder;
  ASSERT_TRUE(holder.held());
  devprobe::hid_close();
  const long while_held = ended();
  holder.let_go();
  EXPECT_EQ(while_held, 0) << "the close ended the device's connections while the mutex was held elsewhere";
  ASSERT_EQ(devprobe::hid_open(), 0);
  devprobe::hid_close();
  EXPECT_EQ(devprobe::hid_open_count(), 0);
  const long after = ended();
  EXPECT_EQ(after, key.connections() - 1) << "a connection stayed open after the next holder's close";
  winport::hub_withdraw(e.name);
}

TEST_F(Probe, RegistryFailures) {
  add_key("REG01", 0x0A02);  // type 20: no probe
  DeviceRecord r;
  ASSERT_EQ(query(r), 0);
  EXPECT_EQ(r.DeviceType, 20);
  // DeviceName falls back to DeviceName0; without both the read fails.
  delete_value("Vid_096e&Pid_0a02", "DeviceName");
  set_string("Vid_096e&Pid_0a02", "DeviceName0", "Fallback Name");
  ASSERT_EQ(query(r), 0);
  EXPECT_STREQ(r.DeviceName, "Fallback Name");
  // A name of 256 bytes does not fit the record: a registry failure; 255 bytes fit.
  set_string("Vid_096e&Pid_0a02", "DeviceName0", std::string(256, 'n'));
  EXPECT_EQ(query(r), -2);
  set_string("Vid_096e&Pid_0a02", "DeviceName0", std::string(255, 'n'));
  EXPECT_EQ(query(r), 0);
  EXPECT_EQ(std::strlen(r.DeviceName), 255u);
  delete_value("Vid_096e&Pid_0a02", "DeviceType");
  EXPECT_EQ(query(r), -2);
  int n = 77;
  DeviceRecord recs[2];
  EXPECT_EQ(GetAllDeviceInfo(recs, &n), -2);
  EXPECT_EQ(n, 77);  // count not written
  char name[256];
  EXPECT_EQ(GetLastDevice(name), -2);
  // No table at all.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kTable);
  EXPECT_EQ(query(r), -2);
  EXPECT_EQ(GetAllDeviceInfo(nullptr, &n), -2);
  char file[256] = "unchanged";
  r.Vid = 0x096E, r.Pid = 0x0A02;
  EXPECT_EQ(GetConfigFile(&r, file), -2);
  EXPECT_STREQ(file, "unchanged");
  // The failures are in devprobe's log.
  std::ifstream log(winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI_x64/devprobe.log");
  std::stringstream ss;
  ss << log.rdbuf();
  EXPECT_NE(ss.str().find("][LastKeyType]["), std::string::npos);
  EXPECT_NE(ss.str().find("GetLastDeviceInfo->RegOpenKeyEx(HKEY_LOCAL_MACHINE, REG_TAVI_PLX, 0, KEY_READ, &hUSBNode) ErrCode:2\n"),
            std::string::npos);
  EXPECT_EQ(ss.str().rfind("[ERR][", 0), 0u);
}

TEST_F(Probe, ConfigFileAndTableNames) {
  set_string("Vid_096e&Pid_0803", "ConfigFile", "own.cli");
  DeviceRecord r{};
  r.Vid = 0x096E, r.Pid = 0x0803;
  char file[256] = {0};
  EXPECT_EQ(GetConfigFile(&r, file), 0);
  EXPECT_STREQ(file, "own.cli");
  // A subkey not of the table's shape matches nothing.
  HKEY h;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TAVI\\trustPLX\\Vid096e-Pid0803", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &h, nullptr),
            0);
  RegCloseKey(h);
  add_key("NAME01", 0x0803);
  EXPECT_EQ(count_all(), 1);
  // A present path of 256 characters or more is passed over.
  ASSERT_EQ(vkey::remove_key("NAME01"), vkey::ok);
  winport::hub_entry e;
  e.id = "LONG";
  e.vid = 0x096E, e.pid = 0x0803;
  e.usb_path = winport::usb_interface_path(0x096E, 0x0803, std::string(220, 'x'));
  e.endpoint = "sock:/nonexistent";
  ASSERT_TRUE(winport::hub_publish(e));
  EXPECT_EQ(query(r), -1);
  EXPECT_EQ(count_all(), 0);
  winport::hub_withdraw(e.name);
}

TEST_F(Probe, TransportFollowUpsAndOpenCount) {
  add_key("TRF01", 0x0803);
  ASSERT_EQ(devprobe::hid_open(), 0);
  ASSERT_EQ(devprobe::hid_open(), 0);
  EXPECT_EQ(devprobe::hid_open_count(), 2);
  uint8_t reply[4096];
  size_t len = 0;
  // 61 04 in feature mode: one GET RESPONSE with P3 = 04.
  ASSERT_EQ(vkey::add_fault("TRF01", 0xFC, {vkey::fault::pend, 0}, 1), vkey::ok);
  uint8_t cmd[5] = {0x80, 0xFC, 0x02, 0x00, 0x04};
  ASSERT_EQ(devprobe::hid_transmit(5, cmd, &len, reply, sizeof reply), 0);
  ASSERT_EQ(len, 6u);
  EXPECT_EQ(reply[1], 0x74);
  // A second 61 xx reply is returned as it is.
  ASSERT_EQ(vkey::add_fault("TRF01", -1, {vkey::fault::status, 0x6104}, 2), vkey::ok);
  uint8_t cmd2[5] = {0x80, 0xFC, 0x02, 0x00, 0x04};
  ASSERT_EQ(devprobe::hid_transmit(5, cmd2, &len, reply, sizeof reply), 0);
  ASSERT_EQ(len, 2u);
  EXPECT_EQ(reply[0], 0x61);
  EXPECT_EQ(cmd2[1], 0xC0);
  // 6C xx: P3 is corrected and the command sent again.
  uint8_t cmd3[5] = {0x80, 0xFC, 0x02, 0x00, 0x09};
  ASSERT_EQ(devprobe::hid_transmit(5, cmd3, &len, reply, sizeof reply), 0);
  EXPECT_EQ(len, 6u);
  // A reply larger than the caller's buffer is refused.
  uint8_t small[4];
  uint8_t cmd4[5] = {0x80, 0xFC, 0x02, 0x00, 0x04};
  EXPECT_EQ(devprobe::hid_transmit(5, cmd4, &len, small, sizeof small), devprobe::kReplyRefused);
  devprobe::hid_close();
  EXPECT_EQ(devprobe::hid_open_count(), 1);
  devprobe::hid_close();
  EXPECT_EQ(devprobe::hid_open_count(), 0);
}

TEST_F(Probe, InterruptRetriesOn6A81) {
  add_key("RTY01", 0x0321);
  ASSERT_EQ(devprobe::hid_open(), 0);
  uint8_t reply[4096];
  size_t len = 0;
  ASSERT_EQ(vkey::add_fault("RTY01", 0xFC, {vkey::fault::status, 0x6A81}, 4), vkey::ok);
  uint8_t cmd[5] = {0x80, 0xFC, 0x02, 0x00, 0x04};
  ASSERT_EQ(devprobe::hid_transmit(5, cmd, &len, reply, sizeof reply), 0);
  EXPECT_EQ(len, 6u);
  ASSERT_EQ(vkey::add_fault("RTY01", 0xFC, {vkey::fault::status, 0x6A81}, 5), vkey::ok);
  ASSERT_EQ(devprobe::hid_transmit(5, cmd, &len, reply, sizeof reply), 0);
  ASSERT_EQ(len, 2u);
  EXPECT_EQ(reply[0], 0x6A);
  EXPECT_EQ(reply[1], 0x81);
  devprobe::hid_close();
}

TEST_F(Probe, RetryAfter6A81SendsTheCommandEncryptedOnce) {
  // Short-form F4 data whose first ciphertext byte, read as a length, would fit the command again.
  const auto& key = devprobe::mac().keys.data;
  uint8_t block[8] = {5, 'a', 'b', 'c', 'd', 0, 0x80, 0}, out[8];
  for (int v = 0; v < 256; ++v) {
    block[5] = uint8_t(v);
    devprobe::tdes_block(key.data(), block, out, true);
    if (out[0] < 8) break;
  }
  ASSERT_LT(out[0], 8);
  add_key("F4R01", 0x0321);
  ASSERT_EQ(devprobe::hid_open(), 0);
  ASSERT_EQ(vkey::add_fault("F4R01", 0xF4, {vkey::fault::status, 0x6A81}, 1), vkey::ok);
  uint8_t cmd[17] = {0x80, 0xF4, 0x00, 0x00, 12, 5, 'a', 'b', 'c', 'd', block[5], 0, 0, 0, 0, 0, 0};
  uint8_t reply[64];
  size_t len = 0;
  ASSERT_EQ(devprobe::hid_transmit(sizeof cmd, cmd, &len, reply, sizeof reply), 0);
  ASSERT_EQ(len, 2u);
  EXPECT_EQ(reply[0], 0x90);
  EXPECT_EQ(reply[1], 0x00);
  // The buffer holds what the retry sent: the data encrypted once (the key accepts a second
  // encryption too, as other data).
  uint8_t plain[8];
  devprobe::tdes_block(key.data(), cmd + 5, plain, false);
  EXPECT_EQ(std::memcmp(plain, block, 8), 0);
  devprobe::hid_close();
}

TEST_F(Probe, UnsupportedProductIsNotTaken) {
  add_key("FT0319", 0x0319);
  EXPECT_EQ(devprobe::hid_open(), -11);
  EXPECT_EQ(devprobe::hid_open_count(), 0);
}

TEST_F(Probe, MacKeysComeFromTheSetting) {
  // Both sides read the installed setting: a changed MAC key still agrees.
  std::string ini = devprobe::keys_setting_path();
  {
    std::ofstream f(ini, std::ios::trunc);
    f << "[transport]\nMacKey=00112233445566778899AABBCCDDEEFF\n";
  }
  devprobe::reload_mac_keys();
  EXPECT_EQ(devprobe::mac().keys.mac[1], 0x11);
  add_key("SET01", 0x0803);
  ASSERT_EQ(devprobe::hid_open(), 0);
  uint8_t reply[64];
  size_t len = 0;
  uint8_t get_challenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
  ASSERT_EQ(devprobe::hid_transmit(5, get_challenge, &len, reply, sizeof reply), 0);
  ASSERT_EQ(len, 10u);
  EXPECT_EQ(std::memcmp(devprobe::mac().chain.data(), reply, 8), 0);
  uint8_t cmd[9] = {0x80, 0xE4, 0x00, 0x00, 0x04, 0, 0, 0, 0};
  ASSERT_EQ(devprobe::hid_transmit(9, cmd, &len, reply, sizeof reply), 0);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(reply[0], 0x90);
  // A library with other keys is refused by the key.
  devprobe::mac().keys.mac[0] ^= 0x02;  // bit 0 of a DES key byte is parity
  uint8_t cmd2[9] = {0x80, 0xE4, 0x00, 0x00, 0x04, 0, 0, 0, 0};
  ASSERT_EQ(devprobe::hid_transmit(9, cmd2, &len, reply, sizeof reply), 0);
  EXPECT_EQ(reply[0], 0x69);
  devprobe::hid_close();
  devprobe::reload_mac_keys();
}

}  // namespace
