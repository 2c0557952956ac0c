// The key at the console, end to end with real processes: the suite laid out by the installer,
// root's services started as boot starts them, a user of the test's own logged on at the console by
// root's agent, and root inserting a dual key. The console user's own programs use the key on every
// road a desktop user takes (the certificate manager and its store, the key test tool's check, SOF
// on the direct road, CryptoAPI and CNG); nobody reaches nothing of it; and once the user has left
// the console (a logoff, or the console passing to another user) its new opens are refused, and a
// program it left running neither reads what root writes afterwards nor writes what others read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "desktop_fixture.h"
#include "line_child.h"
#include "vkey_fixture.h"
#include "winport/device.h"

using namespace console_fixture;
using namespace desktop_fixture;

namespace {

constexpr const char* kKey = "CU1";
constexpr int kDualType = 20;  // what devprobe tells of the "dual" profile's key
constexpr size_t kDualCertificates = 4;

// An SM2 signature through SOF on the direct road: the "32-bit" folder first, so the SAF stand-in
// is loaded in the signing process itself.
program_run sof_direct(const user& who, DWORD session) {
  return run(who, session, {bin("tavi_sof_show"), "--container", "SM2_CONTAINER"},
             {"LD_LIBRARY_PATH=" + winport::root() + "/Windows/SysWOW64"}, pin_line());
}
// Whether the SOF program reports the step `name` done ("  SOF_Login            ok").
bool sof_step_ok(const program_run& r, const std::string& name) {
  const size_t at = r.out.find("  " + name + " "), end = r.out.find('\n', at);
  return at != std::string::npos && r.out.substr(at, end - at).find(" ok") != std::string::npos;
}

// What of the key a user who may not reach it reached through its store or its server, one line
// each; empty when everything was refused.
constexpr int kStoreOpened = 1, kServerReached = 2, kNotListed = 4;
std::string reached(int code) {
  if (code < 0 || code > 7) return "the check could not run (exit code " + std::to_string(code) + ")";
  std::string out;
  if (code & kStoreOpened) out += "the key's store opened; ";
  if (code & kServerReached) out += "a socket of the key's server connected; ";
  if (code & kNotListed) out += "the key's hub entry was not found to try its sockets; ";
  return out;
}

// argv: uid, gid, key id. As that user: opens the key's store, and connects to each socket of the
// key's server, through the hub and straight at its path. The exit code adds up what went through
// (kStoreOpened, kServerReached, kNotListed).
WINPORT_TEST_CHILD(reach_key) {
  if (argc != 4 || !winport_test::become_user(uid_t(std::atoi(argv[1])), gid_t(std::atoi(argv[2])))) return 100;
  const std::string id = argv[3];
  int went = 0;
  const int db = ::open((winport::root() + "/vkey/keys/" + id + "/key.db").c_str(), O_RDONLY | O_CLOEXEC);
  if (db >= 0 || errno != EACCES) went |= kStoreOpened;
  if (db >= 0) ::close(db);
  winport::hub_entry entry;
  for (const auto& e : winport::hub_list())
    if (e.id == id) entry = e;
  if (entry.id.empty()) return went | kNotListed;
  for (const auto& [name, type] : {std::pair{"hid", SOCK_SEQPACKET}, {"key", SOCK_STREAM}}) {
    const int hub = winport::hub_key_connect(entry, name, type);
    if (hub >= 0) went |= kServerReached, ::close(hub);
    const std::string path = winport::hub_dir() + "/" + id + ".key/" + name;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) went |= kServerReached;
    if (fd >= 0) ::close(fd);
  }
  return went;
}

// Whether a process of `uid` runs the program `exe` on this machine root.
bool runs_as(const std::wstring& exe, uid_t uid) {
  for (DWORD pid : pids_of(exe)) {
    struct stat st;
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid) return true;
  }
  return false;
}

class ConsoleUser : public console_fixture::scenario {
 protected:
  ConsoleUser() : scenario(kKey) {}
  void TearDown() override {
    holders_.clear();
    scenario::TearDown();
  }
  // `who` logged on at the console of `session`, once the key and the key block have followed it.
  void log_on_console(const user& who, DWORD session) {
    ASSERT_NO_FATAL_FAILURE(scenario::log_on_console(who, session));
    EXPECT_TRUE(winport_test::wait_for([&] { return !block_refused(read_block(who, session)); }, 30000))
        << "the key block was not handed to " << who.role << " at its logon";
  }
  // Root writes the block's serial number; what root reads afterwards.
  std::string root_writes(const std::string& serial) {
    EXPECT_EQ(0, winport_test::run_child("root_writes_serial", {serial}, {"WINPORT_SESSION=0"}));
    const program_run r = read_block(root_, 1);
    EXPECT_NE(std::string::npos, r.out.find("serial \"" + serial + "\"")) << "root's write did not hold: " << r.out;
    return state_of(r);
  }
  holder& hold_block(const user& who, DWORD session) {
    holders_.push_back(std::make_unique<holder>(who, session));
    return *holders_.back();
  }
  // Root's reading of the block once its device-watch has written `type` with `status`.
  std::string root_reads(int type, int status) {
    const program_run r = read_block(root_, 1, {"--expect-type", std::to_string(type), "--expect-status",
                                                std::to_string(status)});
    EXPECT_EQ(0, r.code) << "root's key block did not come to type " << type << ", status " << status << ": "
                         << r.out;
    return state_of(r);
  }
  // Whether every road of `who` to the key and the block is closed: the block's open, the store and
  // the server's sockets (its HID interface among them), and the key's faces (SOF on the direct
  // road, CNG over the device library, the device API). One assertion each.
  void refused_everything(const user& who, DWORD session, const std::string& when) {
    SCOPED_TRACE(std::string(who.role) + ", " + when);
    EXPECT_TRUE(winport_test::wait_for([&] { return block_refused(read_block(who, session)); }, 30000))
        << who.role << " still opens the key block " << when;
    const int went = winport_test::run_child("reach_key", {std::to_string(who.uid), std::to_string(who.gid), kKey});
    EXPECT_EQ("", reached(went)) << "what " << who.role << " reached of the key " << when;
    const program_run sof = sof_direct(who, session);
    EXPECT_FALSE(sof_step_ok(sof, "SOF_Login"))
        << who.role << " logged in to the key through SOF on the direct road " << when << ":\n" << sof.out;
    EXPECT_FALSE(signed_and_verified(sof)) << who.role << " signed on the direct road " << when;
    const program_run cng = cng_signs(who, session);
    EXPECT_NE(0, cng.code) << who.role << " signed through CNG " << when << ":\n" << cng.out;
    const program_run check = run(who, session, {bin("key_check_client")}, {}, pin_line());
    EXPECT_NE(std::string::npos, check.out.find("打开设备失败!"))
        << who.role << " opened the key through the device API " << when << ":\n" << check.out;
  }

  std::vector<std::unique_ptr<holder>> holders_;
};

TEST_F(ConsoleUser, TheConsoleUsersProgramsUseTheKeyAndWhoLeftTheConsoleKeepsNothing) {
  // The first user logs on; the services start as boot starts them; root inserts the key.
  ASSERT_NO_FATAL_FAILURE(start());

  {
    SCOPED_TRACE("the console user's certificate manager");
    EXPECT_TRUE(winport_test::wait_for([&] { return runs_as(L"TaviCertManager.exe", first_.uid); }, 30000))
        << "the device-watch service started no certificate manager as the console user";
    const program_run store = store_holds(first_, 1, kDualCertificates);
    EXPECT_EQ(0, store.code) << "the console user's certificate manager did not put the key's certificates in that "
                                "user's \"MY\" store:\n"
                             << store.out << logs();
    // Its session gave it a runtime folder: Qt made none of its own where every user makes names.
    const std::string fallback = "/tmp/runtime-" + first_account_.name();
    EXPECT_NE(0, ::access(fallback.c_str(), F_OK)) << "the console user's certificate manager made " << fallback;
    // Status 3: the key read to its end (2 is a read that never ended).
    const std::string root = root_reads(kDualType, 3);
    const program_run theirs =
        read_block(first_, 1, {"--expect-type", std::to_string(kDualType), "--expect-status", "3"});
    EXPECT_EQ(0, theirs.code) << "the console user reads another key state than root's (" << root << "): "
                              << theirs.out;
    EXPECT_EQ(root, state_of(theirs)) << "root and the console user read different key blocks";
  }
  {
    SCOPED_TRACE("the key test tool's key check");
    const program_run check = run(first_, 1, {bin("key_check_client")}, {}, pin_line());
    EXPECT_EQ(0, check.code) << check.out;
    EXPECT_NE(std::string::npos, check.out.find("==========测试完毕，可以拔出Key==========")) << check.out;
    // Every item passes but 22 and 23, which only set the machine's start-up options when they are
    // missing, and a user who may not write them (as a standard user on Windows) goes past them.
    std::string not_passed;
    for (int item = 1; item <= 32; ++item) {
      if (item == 22 || item == 23) continue;
      const std::string head = "第" + std::to_string(item) + "项[";
      const size_t at = check.out.find(head), end = check.out.find('\n', at);
      const std::string line = at == std::string::npos ? "missing" : check.out.substr(at, end - at);
      if (line.find("]测试成功!") == std::string::npos && line.find("]测试忽略!") == std::string::npos)
        not_passed += "item " + std::to_string(item) + ": " + line + "\n";
    }
    EXPECT_EQ("", not_passed) << "the console user's key check did not pass every item:\n" << check.out;
    EXPECT_EQ(std::string::npos, check.out.find("失败")) << "a check failed for the console user:\n" << check.out;
  }
  {
    SCOPED_TRACE("signatures of the console user");
    const program_run sof = sof_direct(first_, 1);
    EXPECT_TRUE(signed_and_verified(sof)) << "no SM2 signature through SOF on the direct road:\n" << sof.out;
    EXPECT_NE(std::string::npos, sof.out.find(winport::root() + "/Windows/SysWOW64/libtavi_client_saf.so"))
        << "the signing process did not load the SAF library itself:\n"
        << sof.out;
    const program_run capi = capi_signs(first_, 1);
    EXPECT_TRUE(signed_and_verified(capi)) << "no RSA signature through CryptoAPI:\n" << capi.out;
    const program_run cng = cng_signs(first_, 1);
    EXPECT_TRUE(signed_and_verified(cng)) << "no RSA signature through CNG:\n" << cng.out;
  }
  // nobody, logged on nowhere, as another local user of the machine.
  refused_everything(nobody(), 9, "while another user is at the console");
  {
    SCOPED_TRACE("the key removed");
    const program_run in = store_holds(first_, 1, kDualCertificates);
    ASSERT_TRUE(vkey_fixture::remove(kKey));
    const program_run out = store_holds(first_, 1, 0);
    EXPECT_TRUE(in.code == 0 && out.code == 0)
        << "the key's certificates did not go into the console user's store with the key and out with its "
           "removal:\nbefore: "
        << in.out << "after: " << out.out;
    ASSERT_TRUE(vkey_fixture::insert(kKey));
    root_reads(kDualType, 3);
  }

  {
    SCOPED_TRACE("a logoff");
    holder& left = hold_block(first_, 1);
    ASSERT_TRUE(left.held()) << "a program of the console user did not open the key block";
    // The key's serial, which the user's certificate manager writes some time after the key came
    // back, is in the user's view before the logoff.
    std::string before;
    EXPECT_TRUE(winport_test::wait_for([&] { return (before = left.serial()) == kKey; }, 30000))
        << "the console user's programs never read the key's serial, only \"" << before << "\"";
    log_off_console(0);
    refused_everything(first_, 1, "after its logoff");
    const std::string written = root_writes("AFTERLOGOFF");
    EXPECT_EQ(before, left.serial()) << "a program of the user who logged off read what root wrote after it left";
    ASSERT_TRUE(left.write());
    EXPECT_EQ(written, state_of(read_block(root_, 1)))
        << "what a program of the user who logged off wrote reached root's block";
    // The next console user reads root's block, not what the program wrote.
    ASSERT_NO_FATAL_FAILURE(log_on_console(second_, 2));
    EXPECT_EQ(written, state_of(read_block(second_, 2)))
        << "the next console user read another block than root's, or what the user who logged off wrote";
  }

  {
    SCOPED_TRACE("the console passing");
    holder& left = hold_block(second_, 2);
    ASSERT_TRUE(left.held()) << "a program of the console user did not open the key block";
    const std::string before = left.serial();
    // The first user logs on again, marked as the console; the second user's agent stays.
    ASSERT_NO_FATAL_FAILURE(log_on_console(first_, 1));
    refused_everything(second_, 2, "after the console passed");
    const program_run block = read_block(first_, 1, {"--expect-type", std::to_string(kDualType)});
    EXPECT_EQ(0, block.code) << "the new console user does not read the key block: " << block.out;
    const program_run sof = sof_direct(first_, 1);
    EXPECT_TRUE(signed_and_verified(sof)) << "the new console user cannot sign on the direct road:\n" << sof.out;
    const std::string written = root_writes("AFTERPASS");
    EXPECT_EQ(before, left.serial()) << "a program of the user who left the console read what root wrote after it left";
    ASSERT_TRUE(left.write());
    EXPECT_EQ(written, state_of(read_block(root_, 1)))
        << "what a program of the user who left the console wrote reached root's block";
    EXPECT_EQ(written, state_of(read_block(first_, 1)))
        << "the new console user read another block than root's, or what the user who left the console wrote";
  }
}

}  // namespace
