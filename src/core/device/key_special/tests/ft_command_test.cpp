// The FT command library against simulated keys: one as the card of the vpcd reader (through a
// private pcscd), one as a HID token.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ft_internal.h"
#include "key_special/ft_command.h"
#include "keywire/cmdmac.h"
#include "pcsc_env.h"
#include "vkey/store.h"
#include "winport/device.h"
#include "winport/fs.h"
#include "winport/testing.h"

namespace {

// The virtual reader's two slots; only the first receives a card.
const char kReader0[] = "FT USB TOKEN 3000GM 00 00";
const char kReader1[] = "FT USB TOKEN 3000GM 00 01";

using bytes = std::vector<unsigned char>;

// `len_on_entry` is what *reply_length holds on entry (not used by the library).
int command(int h, bytes cmd, bytes& reply, unsigned short len_on_entry = 0) {
  // The buffer is prefilled with 16384 bytes of 0xEE so it is always large enough, and shrunk to
  // the reply length only on 0x9000.
  reply.assign(16384, 0xEE);
  unsigned short len = len_on_entry;
  int rc = FT_IccCommand(h, int(cmd.size()), cmd.data(), &len, reply.data());
  if (rc == 0x9000) reply.resize(len);
  return rc;
}
// GET CHALLENGE for 8 bytes; a successful one sets the chain for the next MAC.
const bytes kChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};
// INS 16 with four data bytes and room for the MAC.
const bytes kMacCommand = {0x00, 0x16, 0x00, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};

class FtCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("WINPORT_HIDRAW", "0", 1);
    vkey::set_daemon_path(winport_test::build_bin_dir() + "/vkeyd");
  }
  void TearDown() override {
    // Removes and deletes every simulated key so each test starts with no devices.
    for (auto& k : vkey::list_keys()) {
      if (k.present) vkey::remove_key(k.id);
      vkey::delete_key(k.id);
    }
  }
  // feature sets the simulated report length, and hid_open accepts only 65.
  static void add_key(const std::string& id, uint16_t pid, const std::string& pcsc = "", uint16_t feature = 65) {
    vkey::key_info k;
    k.id = id, k.serial = id, k.pid = pid, k.feature_len = feature;
    ASSERT_EQ(vkey::create_key(k), vkey::ok);
    ASSERT_EQ(vkey::insert_key(id, pcsc), vkey::ok);
  }
  // Starts pcscd and puts a key (not an FT HID model) in the reader's first slot.
  void reader_key(const std::string& id) {
    if (!pcsc_test::env().up) {
      GTEST_SKIP() << pcsc_test::env().why;
    }
    // hid_list does not accept this product, so the key is visible only through the reader.
    add_key(id, 0x0803, std::to_string(pcsc_test::env().port));
  }
  // pcscd polls its readers: opens once the card is seen (30 s at most).
  static int open_reader() {
    // 600 tries at 50 ms each give the 30 s limit.
    for (int i = 0; i < 600; ++i) {
      int h = FT_OpenDevice(kReader0);
      if (h != -1) return h;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  static std::string hid_path(const std::string& id, uint16_t pid) {
    return winport::hid_interface_path(0x096E, pid, id);
  }
  // GET CHALLENGE, then a command whose MAC the key checks, then reset and close.
  static void exchange_and_close(int h) {
    bytes r;
    ASSERT_EQ(command(h, kChallenge, r), 0x9000);
    EXPECT_EQ(r.size(), 8u);
    EXPECT_EQ(command(h, kMacCommand, r), 0x9000);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(FT_IccReset(h), 0);
    EXPECT_EQ(FT_CloseDevice(h), 0);
    // After close the handle is unknown: command returns -1, and FT_IccReset passes that -1
    // through.
    EXPECT_EQ(command(h, kChallenge, r), -1);
    EXPECT_EQ(FT_IccReset(h), -1);
  }
};

TEST_F(FtCommand, EnumeratesOpensAndExchangesOverReaderAndHid) {
  reader_key("pcsckey");
  if (IsSkipped() || HasFatalFailure()) return;
  add_key("hidkey", 0x0319);
  add_key("otherkey", 0x0702);  // not an FT HID model
  int h = open_reader();
  // Opening the reader first ensures pcscd has seen the card before the listing.
  ASSERT_GT(h, 0);
  ASSERT_EQ(FT_CloseDevice(h), 0);

  FtDeviceEntry e[8];
  int count = -1;
  ASSERT_EQ(FT_EnumDevice(&count, e), 0);
  // Two reader slots (the second is listed though it has no card) plus the one FT HID key;
  // otherkey's product is filtered out.
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(e[0].name, kReader0);
  EXPECT_EQ(e[0].transport, FT_TRANSPORT_PCSC);
  EXPECT_STREQ(e[1].name, kReader1);
  EXPECT_EQ(e[1].transport, FT_TRANSPORT_PCSC);
  EXPECT_EQ(e[2].name, hid_path("hidkey", 0x0319));
  EXPECT_EQ(e[2].transport, FT_TRANSPORT_HID);

  int reader = FT_OpenDevice(e[0].name), hid = FT_OpenDevice(e[2].name);
  ASSERT_GT(reader, 0);
  ASSERT_GT(hid, 0);
  EXPECT_NE(reader, hid);
  exchange_and_close(reader);
  exchange_and_close(hid);
  EXPECT_EQ(FT_OpenDevice(kReader1), -1);  // the second slot holds no card
}

TEST_F(FtCommand, WrongHandlesAndNames) {
  bytes r;
  // An unknown handle gives -1 from command and reset, but 0 from close.
  EXPECT_EQ(command(999, kChallenge, r), -1);
  EXPECT_EQ(FT_IccReset(999), -1);
  EXPECT_EQ(FT_CloseDevice(999), 0);
  EXPECT_EQ(FT_OpenDevice("FT USB TOKEN 3000"), -1);  // 17 characters of the prefix
  EXPECT_EQ(FT_OpenDevice("Other Reader 00 00"), -1);
  // A HID-style path with no device behind it fails in hid_open.
  EXPECT_EQ(FT_OpenDevice("\\\\?\\hid#vid_096e&pid_0319#none"), -1);
  EXPECT_EQ(FT_OpenDevice(nullptr), -1);
  add_key("short", 0x0321, "", 64);  // report lengths not 65
  // A feature length of 64 fails the 65-byte report check.
  EXPECT_EQ(FT_OpenDevice(hid_path("short", 0x0321).c_str()), -1);
  unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(FT_SetTranscode(key), 0);
}

TEST_F(FtCommand, KeyRemovedBetweenTwoCommands) {
  reader_key("pcsckey");
  if (IsSkipped() || HasFatalFailure()) return;
  add_key("hidkey", 0x0321);
  int reader = open_reader(), hid = FT_OpenDevice(hid_path("hidkey", 0x0321).c_str());
  ASSERT_GT(reader, 0);
  ASSERT_GT(hid, 0);
  bytes r;
  ASSERT_EQ(command(reader, kChallenge, r), 0x9000);
  ASSERT_EQ(command(hid, kChallenge, r), 0x9000);
  ASSERT_EQ(vkey::remove_key("pcsckey"), vkey::ok);
  ASSERT_EQ(vkey::remove_key("hidkey"), vkey::ok);
  for (int h : {reader, hid}) {
    // After removal the exchange fails with 0xFFFF, and the reply buffer starts with FF FF.
    EXPECT_EQ(command(h, kChallenge, r), 0xFFFF);
    EXPECT_EQ(r[0], 0xFF);
    EXPECT_EQ(r[1], 0xFF);
    int rc = FT_CloseDevice(h);
    // The reader side may return 242 when disconnect or context release fails after removal.
    EXPECT_TRUE(rc == 0 || rc == 242) << rc;
    // The handle is gone whether or not close reported an error.
    EXPECT_EQ(command(h, kChallenge, r), -1);
  }
}

TEST_F(FtCommand, ReplyLengthOnEntryIsNotUsed) {
  add_key("hidkey", 0x0319);
  int h = FT_OpenDevice(hid_path("hidkey", 0x0319).c_str());
  ASSERT_GT(h, 0);
  bytes r;
  // Values of 1, 7 and 0xFFFF give the same result, because the reply buffer is assumed large
  // enough.
  for (unsigned short on_entry : {1, 7, 0xFFFF}) {
    EXPECT_EQ(command(h, kChallenge, r, on_entry), 0x9000) << on_entry;
    EXPECT_EQ(r.size(), 8u);
  }
  EXPECT_EQ(FT_CloseDevice(h), 0);
}

TEST_F(FtCommand, ResetRefusesAnAnswerLargerThanItsBuffer) {
  add_key("hidkey", 0x0319);
  int h = FT_OpenDevice(hid_path("hidkey", 0x0319).c_str());
  ASSERT_GT(h, 0);
  // The reset's SELECT answer (without its status word) goes into 64 bytes.
  ASSERT_EQ(vkey::add_fault("hidkey", 0xA4, {vkey::fault::data, 64}, 1), vkey::ok);
  EXPECT_EQ(FT_IccReset(h), 0);
  ASSERT_EQ(vkey::add_fault("hidkey", 0xA4, {vkey::fault::data, 65}, 1), vkey::ok);
  // One byte more is refused before anything is copied.
  EXPECT_EQ(FT_IccReset(h), 0xFFFF);
  EXPECT_EQ(FT_IccReset(h), 0);  // the card answers normally again
  EXPECT_EQ(FT_CloseDevice(h), 0);
}

TEST_F(FtCommand, HidFollowUpsAndRetries) {
  add_key("hidkey", 0x0319);
  int h = FT_OpenDevice(hid_path("hidkey", 0x0319).c_str());
  ASSERT_GT(h, 0);
  // Each case scripts count answers for INS 84. Five 6A 81 answers use up hid_exchange's retries,
  // and the pend fault makes the key answer 61 08, which the library follows with GET RESPONSE.
  struct {
    vkey::fault f;
    int count, rc;
    size_t len;
  } cases[] = {
      {{vkey::fault::status, 0x6A81}, 4, 0x9000, 8},  // four 6A 81, then the answer
      {{vkey::fault::status, 0x6A81}, 5, 0x6A81, 0},  // five: 6A 81 is the result
      {{vkey::fault::pend, 0}, 1, 0x9000, 8},         // 61 08, then GET RESPONSE
      {{vkey::fault::status, 0x6982}, 1, 0x6982, 0},
  };
  // Cases ending in a status other than 0x9000 leave the chain alone, so the last successful
  // challenge decides the MAC checked afterwards.
  for (auto& c : cases) {
    ASSERT_EQ(vkey::add_fault("hidkey", 0x84, c.f, c.count), vkey::ok);
    bytes r;
    EXPECT_EQ(command(h, kChallenge, r), c.rc);
    if (c.rc == 0x9000) {
      EXPECT_EQ(r.size(), c.len);
    }
  }
  bytes r;
  EXPECT_EQ(command(h, kMacCommand, r), 0x9000);  // the chain follows the GET RESPONSE's challenge
  EXPECT_EQ(FT_CloseDevice(h), 0);
}

TEST_F(FtCommand, MacOverMoreThan255BytesIsNotSent) {
  add_key("hidkey", 0x0319);
  int h = FT_OpenDevice(hid_path("hidkey", 0x0319).c_str());
  ASSERT_GT(h, 0);
  ASSERT_EQ(vkey::add_fault("hidkey", 0x16, {vkey::fault::status, 0x6A82}, 1), vkey::ok);
  bytes big(260, 0);
  // Lc is 0xFF with 255 bytes after the header, one byte longer than the 259-byte command that
  // passes below, so the MAC is refused and nothing reaches the key.
  big[1] = 0x16, big[4] = 0xFF;
  bytes r;
  EXPECT_EQ(command(h, big, r), 0xFFFF);
  EXPECT_EQ(command(h, kMacCommand, r), 0x6A82);  // the scripted answer was still waiting
  big.resize(259);                                 // 255 bytes under the MAC
  EXPECT_EQ(command(h, big, r), 0x9000);           // sent, and its MAC verifies
  EXPECT_EQ(FT_CloseDevice(h), 0);
}

TEST(FtMac, ChallengeChangesTheNextMacAndDefaultsMatchTheKey) {
  auto k = ft::builtin_keys();
  auto v = vkey::builtin_ft_keys();
  EXPECT_EQ(k.mac, v.mac);
  EXPECT_EQ(k.chain0, v.chain0);
  bytes a = kMacCommand, b = kMacCommand;
  // The same command MAC'd under the built-in chain and under another chain must end in different
  // last four bytes.
  ASSERT_EQ(keywire::protect_ft_command(k.mac.data(), k.chain0.data(), a.data(), a.size()), 0u);
  uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(keywire::protect_ft_command(k.mac.data(), challenge, b.data(), b.size()), 0u);
  EXPECT_NE(a, b);
  // The key's own retail MAC over everything but the last four bytes must equal what the library
  // wrote there.
  auto m = vkey::retail_mac(v.mac.data(), challenge, b.data(), b.size() - 4);
  EXPECT_TRUE(std::equal(m.begin(), m.end(), b.end() - 4));
  bytes c = {0x00, 0xC0, 0x00, 0x00, 0x08, 9, 9, 9, 9}, d = c;
  keywire::protect_ft_command(k.mac.data(), challenge, c.data(), c.size());
  EXPECT_EQ(c, d);  // GET RESPONSE travels unchanged
}

// Runs in a child process so state() loads the setting written here on first use, instead of a
// value cached by another test.
WINPORT_TEST_CHILD(ft_other_mac_key) {
  // A MAC key that differs from the key's: the MAC'd command is refused, GET CHALLENGE is not.
  std::string path = ft::keys_setting_path();
  winport::make_dirs(path.substr(0, path.rfind('/')));
  std::ofstream(path) << "[transport]\nMacKey = 00112233445566778899AABBCCDDEEFF\n";
  // Only MacKey is written, so InitialChain must keep its built-in value.
  if (ft::state().keys.mac[1] != 0x11 || ft::state().keys.chain0 != ft::builtin_keys().chain0) return 1;
  int h = FT_OpenDevice(argv[1]);
  bytes r;
  if (h <= 0 || command(h, kChallenge, r) != 0x9000) return 2;
  // The key cannot verify a MAC made under the other key, and answers with this status.
  if (command(h, kMacCommand, r) != 0x6988) return 3;
  FT_CloseDevice(h);
  return 0;
}

TEST_F(FtCommand, MacKeyComesFromTheSetting) {
  add_key("hidkey", 0x0319);
  EXPECT_EQ(winport_test::run_child("ft_other_mac_key", {hid_path("hidkey", 0x0319)}), 0);
  // Removing the setting lets later child processes load the built-in keys.
  std::remove(ft::keys_setting_path().c_str());
}

WINPORT_TEST_CHILD(ft_no_pcsc_service) {
  FtDeviceEntry e[4];
  int count = 0;
  int rc = FT_EnumDevice(&count, e);
  return rc == 0 && count == 1 && e[0].transport == FT_TRANSPORT_HID ? 0 : 1;
}

TEST_F(FtCommand, NoPcscServiceButOneHidToken) {
  add_key("hidkey", 0x0319);
  // The socket name points nowhere, so reader listing fails while HID listing succeeds, and
  // FT_EnumDevice still returns 0 with one HID entry.
  EXPECT_EQ(winport_test::run_child("ft_no_pcsc_service", {}, {"PCSCLITE_CSOCK_NAME=/nonexistent/pcscd.comm"}), 0);
}

TEST(FtLog, LineFormatAndLevelFromFourBits) {
  std::string path = ft::log_path();
  EXPECT_EQ(path, winport::special_folder(0x0023) + "/TAVI/tavi_ft_command_sm2.log");
  winport::make_dirs(path.substr(0, path.rfind('/')));
  std::remove(path.c_str());
  ft::log_line(3, 42, "HID_EnumDevice->SetupDiGetClassDevs %u\n", 5u);
  ft::log_line(0x11, 7, "x\n");
  ft::log_line(0x14, 8, "y\n");
  std::ifstream f(path);
  std::string l1, l2, l3;
  std::getline(f, l1), std::getline(f, l2), std::getline(f, l3);
  EXPECT_EQ(l1.substr(0, 6), "[ERR][");
  EXPECT_NE(l1.find("][FTDevice][42] HID_EnumDevice->SetupDiGetClassDevs 5"), std::string::npos) << l1;
  // Comparing the length with a sample line checks the zero-padded timestamp fields and the
  // four-digit year.
  EXPECT_EQ(l1.size(), std::string("[ERR][2024-01-01 00:00:00][FTDevice][42] HID_EnumDevice->SetupDiGetClassDevs 5").size());
  EXPECT_EQ(l2.substr(0, 5), "[IFO]");
  EXPECT_EQ(l3.substr(0, 5), "[VER]");
}

TEST(FtExports, TheLibraryExportsItsSixFunctions) {
  void* lib = dlopen((winport_test::build_lib_dir() + "/libtavi_ft_command_sm2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"FT_EnumDevice", "FT_OpenDevice", "FT_IccCommand", "FT_IccReset", "FT_CloseDevice",
                           "FT_SetTranscode"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // Internal helpers such as hid_exchange must stay unexported.
  EXPECT_EQ(dlsym(lib, "hid_exchange"), nullptr);
  dlclose(lib);
}

}  // namespace
