#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "fake_hid_device.h"
#include "winport/device.h"
#include "winport/fs.h"
#include "winport/testing.h"

namespace {

using fake_device = fake_hid::device;

winport::hub_entry entry_for(const std::string& id, uint16_t pid, const std::string& sock) {
  winport::hub_entry e;
  e.id = id;
  e.vid = 0x096E, e.pid = pid, e.version = 0x100, e.serial = id;
  e.usb_path = winport::usb_interface_path(e.vid, pid, id);
  e.hid_path = winport::hid_interface_path(e.vid, pid, id);
  e.endpoint = "sock:" + sock;
  return e;
}

std::vector<std::string> list_paths(const GUID& cls) {
  std::vector<std::string> out;
  HDEVINFO set = SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &d)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
      break;
    }
    DWORD need = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &d, nullptr, 0, &need, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<char> buf(need);
    auto* det = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
    det->cbSize = 4;  // not the size of the fixed part
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &d, det, need, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    det->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &d, det, need - 1, nullptr, nullptr));
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &d, det, need, nullptr, nullptr));
    out.push_back(det->DevicePath);
  }
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return out;
}

TEST(DeviceHub, ListsBothInterfacesInInsertionOrder) {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  auto a = entry_for("AAA1", 0x0321, "/nonexistent/a"), b = entry_for("BBB2", 0x0803, "/nonexistent/b");
  ASSERT_TRUE(winport::hub_publish(b));
  ASSERT_TRUE(winport::hub_publish(a));
  auto usb = list_paths(winport::usb_device_interface_guid());
  ASSERT_EQ(usb.size(), 2u);
  EXPECT_EQ(usb[0], "\\\\?\\usb#vid_096e&pid_0803#BBB2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  EXPECT_EQ(usb[1], a.usb_path);
  GUID hid;
  HidD_GetHidGuid(&hid);
  auto hids = list_paths(hid);
  ASSERT_EQ(hids.size(), 2u);
  EXPECT_EQ(hids[0].rfind("\\\\?\\hid#vid_096e&pid_0803#", 0), 0u);
  EXPECT_EQ(hids[0], winport::hid_interface_path(0x096E, 0x0803, "BBB2"));  // the same at every insertion

  // The wide detail has the same text and counts bytes of WCHAR.
  HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  SP_DEVICE_INTERFACE_DATA d{};
  d.cbSize = sizeof d;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 1, &d));
  DWORD need = 0;
  SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &need, nullptr);
  EXPECT_EQ(need, sizeof(DWORD) + (hids[1].size() + 1) * sizeof(WCHAR));
  SetupDiDestroyDeviceInfoList(set);

  ASSERT_TRUE(winport::hub_withdraw(b.name));
  EXPECT_EQ(list_paths(winport::usb_device_interface_guid()), std::vector<std::string>{a.usb_path});
  winport::hub_withdraw(a.name);
  EXPECT_TRUE(list_paths(hid).empty());
  EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_DEVICEINTERFACE), INVALID_HANDLE_VALUE);
}

TEST(DeviceHub, HidHandleCarriesReportsAndFailsAfterRemoval) {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  std::string sock = winport::hub_key_dir("CCC3") + "/hid";
  auto dev = std::make_unique<fake_device>(sock);
  auto e = entry_for("CCC3", 0x0803, sock);
  ASSERT_TRUE(winport::hub_publish(e));
  std::string upper = e.hid_path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  HANDLE h = CreateFileA(upper.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HIDD_ATTRIBUTES a{};
  ASSERT_TRUE(HidD_GetAttributes(h, &a));
  EXPECT_EQ(a.VendorID, 0x096E);
  EXPECT_EQ(a.ProductID, 0x0803);
  PHIDP_PREPARSED_DATA pp = nullptr;
  ASSERT_TRUE(HidD_GetPreparsedData(h, &pp));
  HIDP_CAPS caps{};
  EXPECT_EQ(HidP_GetCaps(pp, &caps), HIDP_STATUS_SUCCESS);
  EXPECT_EQ(caps.FeatureReportByteLength, 65);
  EXPECT_EQ(caps.InputReportByteLength, 65);
  EXPECT_TRUE(HidD_FreePreparsedData(pp));

  uint8_t rep[65] = {0, 1, 2, 3};
  ASSERT_TRUE(HidD_SetFeature(h, rep, sizeof rep));
  uint8_t got[65] = {0};
  ASSERT_TRUE(HidD_GetFeature(h, got, sizeof got));
  EXPECT_EQ(0, std::memcmp(rep, got, 65));
  DWORD done = 0;
  rep[10] = 0x55;
  ASSERT_TRUE(WriteFile(h, rep, 65, &done, nullptr));
  EXPECT_EQ(done, 65u);
  ASSERT_TRUE(ReadFile(h, got, 65, &done, nullptr));
  EXPECT_EQ(got[10], 0x55);
  EXPECT_FALSE(ReadFile(h, got, 64, &done, nullptr));  // shorter than the input report
  ASSERT_TRUE(HidD_FlushQueue(h));

  // A second, read-only handle on the same device; writing through it is refused.
  HANDLE r = CreateFileA(e.hid_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(r, rep, 65, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // Removal: the entry goes, the device stops answering.
  ASSERT_TRUE(winport::hub_withdraw(e.name));
  dev->stop();
  EXPECT_FALSE(HidD_GetFeature(h, got, sizeof got));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_FALSE(HidD_GetAttributes(h, &a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_FALSE(ReadFile(r, got, 65, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(CreateFileA(e.hid_path.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(h);
  CloseHandle(r);
}

HANDLE open_device(const winport::hub_entry& e) {
  return CreateFileA(e.hid_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// The ids the caller lists, in order, each followed by a space.
std::string listed_ids() {
  std::string ids;
  for (const auto& e : winport::hub_list()) ids += e.id + " ";
  return ids;
}

// Whether the caller lists an entry of this id.
bool listed(const std::string& id) {
  for (const auto& e : winport::hub_list())
    if (e.id == id) return true;
  return false;
}

// As nobody. "keydir" (argv[2]: an id, argv[3]: marks folder): makes its key folder of that id
// and leaves its path in argv[3]/<id>. "open" (argv[2]: an id, argv[3]: a socket): 0 when its
// entry of that id, served there, is listed and its open is refused (ERROR_ACCESS_DENIED); the
// entry stays. "point" (argv[2]: root's key's socket): entries of its own that
// name root's socket, under a name of its own (NK1) and under root's key's id (RK1); 0 when it
// lists the first and not the second, and cannot open the first. "serve" (argv[2] id, argv[3] product 0x0500 + n,
// argv[4] marks folder, argv[5] its key folder's mode, octal, or ""): serves a device from its own
// key folder, opens it and writes what came of it ("opened" or "error N") to argv[4]/<id>, and
// ends once the entry is withdrawn.
WINPORT_TEST_CHILD(nobody_hub_entry) {
  if (argc < 3 || !winport_test::become_nobody()) return 20;
  const std::string mode = argv[1];
  if (mode == "keydir") {
    const std::string dir = argc == 4 ? winport::hub_key_dir(argv[2]) : "";
    return !dir.empty() && winport_test::write_new_file(std::string(argv[3]) + "/" + argv[2], dir) ? 0 : 21;
  }
  if (mode == "open") {
    auto pose = entry_for(argv[2], 0x0403, argc == 4 ? argv[3] : "");
    if (!winport::hub_publish(pose)) return 21;
    for (const auto& e : winport::hub_list())
      if (e.id == argv[2]) {
        if (open_device(e) != INVALID_HANDLE_VALUE) return 30;
        return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 31;
      }
    return 32;
  }
  if (mode == "point") {
    auto theirs = entry_for("NK1", 0x0501, argv[2]), roots = entry_for("RK1", 0x0502, argv[2]);
    if (!winport::hub_publish(theirs) || !winport::hub_publish(roots)) return 21;
    if (!listed("NK1")) return 22;
    for (const auto& e : winport::hub_list())
      if (e.pid == roots.pid) return 22;
    if (open_device(theirs) != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return 23;
    return 0;
  }
  if (argc != 6) return 20;
  const std::string id = argv[2], dir = winport::hub_key_dir(id);
  if (dir.empty()) return 22;
  if (*argv[5] && ::chmod(dir.c_str(), mode_t(std::strtoul(argv[5], nullptr, 8))) != 0) return 25;
  fake_device dev(dir + "/hid");
  auto e = entry_for(id, static_cast<uint16_t>(0x0500 + std::atoi(argv[3])), dir + "/hid");
  if (!winport::hub_publish(e)) return 23;
  HANDLE h = open_device(e);
  HIDD_ATTRIBUTES a{};
  const std::string result =
      h != INVALID_HANDLE_VALUE && HidD_GetAttributes(h, &a) ? "opened" : "error " + std::to_string(GetLastError());
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!winport_test::write_new_file(std::string(argv[4]) + "/" + id, result)) return 26;
  bool withdrawn = winport_test::wait_for(
      [&] { return ::access((winport::own_hub_dir() + "/" + e.name).c_str(), F_OK) != 0; }, 30000);
  return withdrawn ? 0 : 24;
}

// argv: marks folder. As nobody: the path of its own hub folder in argv[1]/hub.
WINPORT_TEST_CHILD(nobody_finds_own_hub) {
  if (argc != 2 || !winport_test::become_nobody()) return 20;
  const std::string hub = winport::own_hub_dir();
  return !hub.empty() && winport_test::write_new_file(std::string(argv[1]) + "/hub", hub) ? 0 : 21;
}

// nobody's own hub folder, as nobody finds it; empty when it cannot.
std::string nobody_hub(const winport_test::marks_folder& marks) {
  if (winport_test::run_child("nobody_finds_own_hub", {marks.path()}) != 0) return "";
  return winport_test::read_regular_file(marks.path() + "/hub");
}

// Removes every hub entry file of `uid`'s in `hub`, listed or not.
void remove_entries_of(const std::string& hub, uid_t uid) {
  DIR* d = ::opendir(hub.c_str());
  for (dirent* f; d && (f = ::readdir(d));) {
    struct stat st;
    const std::string path = hub + "/" + f->d_name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid) ::unlink(path.c_str());
  }
  if (d) ::closedir(d);
}

TEST(DeviceHub, EndpointOnlyInTheKeysOwnFolderServedByTheEntrysUser) {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  // Root's key, served from its own folder.
  std::string own = winport::hub_key_dir("RK1") + "/hid";
  fake_device dev(own);
  auto mine = entry_for("RK1", 0x0401, own);
  ASSERT_TRUE(winport::hub_publish(mine));
  HANDLE h = open_device(mine);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Root's folder may let the console user through (an access ACL shows as the group's search
  // bit): still root's key. A folder open to more is not.
  const std::string folder = winport::hub_dir() + "/RK1.key";
  ASSERT_EQ(::chmod(folder.c_str(), 0710), 0);
  h = open_device(mine);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  for (mode_t mode : {0750, 0711}) {
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    EXPECT_EQ(open_device(mine), INVALID_HANDLE_VALUE) << std::oct << mode;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  // An endpoint outside the key's folder is refused, even root's own.
  fake_device outside(winport::runtime_dir() + "/outside.hid");
  auto stray = entry_for("RK2", 0x0402, winport::runtime_dir() + "/outside.hid");
  ASSERT_TRUE(winport::hub_publish(stray));
  EXPECT_EQ(open_device(stray), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  uid_t nobody = winport_test::nobody_uid();
  if (::geteuid() == 0 && nobody != static_cast<uid_t>(-1)) {
    // A socket in another user's key folder, of that user's, whose server is root: not believed by
    // that user, and not even listed for root.
    const winport_test::marks_folder marks("hubowner");
    const std::string theirs = nobody_hub(marks);
    ASSERT_FALSE(theirs.empty());
    ASSERT_EQ(0, winport_test::run_child("nobody_hub_entry", {"keydir", "PK1", marks.path()}));
    const std::string pk = winport_test::read_regular_file(marks.path() + "/PK1");
    ASSERT_EQ(theirs + "/PK1.key", pk);
    fake_device posing(pk + "/hid");
    ASSERT_EQ(0, ::lchown((pk + "/hid").c_str(), nobody, nobody));
    EXPECT_EQ(0, winport_test::run_child("nobody_hub_entry", {"open", "PK1", pk + "/hid"}))
        << "30: nobody opened it, 31: another error, 32: nobody did not list its entry";
    EXPECT_FALSE(listed("PK1"));
    EXPECT_EQ(open_device(entry_for("PK1", 0x0403, "")), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    remove_entries_of(theirs, nobody);

    // Another user's entries may not name root's socket: not under a name of its own, and not under
    // the name of root's key (which is root's alone: that entry is not even listed). Root lists
    // neither.
    EXPECT_EQ(0, winport_test::run_child("nobody_hub_entry", {"point", own}))
        << "22: nobody's listing, 23: nobody's entry opened root's socket";
    for (const auto& e : winport::hub_list()) EXPECT_LT(e.pid, 0x0501) << "root listed nobody's entry " << e.id;
    remove_entries_of(theirs, nobody);
    // A key another user serves from its own folder is that user's own: its programs open it (when
    // its folder lets no one else through), root's neither list nor open it.
    const struct {
      const char *id, *product, *mode, *own_open;
    } served[] = {{"NK2", "3", "", "opened"}, {"NK3", "4", "0710", "error 5"}};
    for (const auto& k : served) {
      SCOPED_TRACE(k.id);
      const pid_t server = winport_test::spawn_child("nobody_hub_entry", {"serve", k.id, k.product, marks.path(), k.mode});
      const std::string result = marks.path() + "/" + k.id;
      ASSERT_TRUE(winport_test::wait_for([&] { return !winport_test::read_regular_file(result).empty(); }, 30000));
      EXPECT_EQ(k.own_open, winport_test::read_regular_file(result)) << "nobody's open of its own key";
      EXPECT_FALSE(listed(k.id)) << "root listed nobody's key";
      const uint16_t product = static_cast<uint16_t>(0x0500 + std::atoi(k.product));
      EXPECT_EQ(open_device(entry_for(k.id, product, "")), INVALID_HANDLE_VALUE) << "root opened nobody's key";
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
      remove_entries_of(theirs, nobody);
      EXPECT_EQ(0, winport_test::wait_child(server));
    }
  }
  for (auto* e : {&mine, &stray}) winport::hub_withdraw(e->name);
}

// A feature report set and read back through a handle: the echoing device answers with it, a
// device without replies does not.
bool echoes(HANDLE h) {
  uint8_t rep[65] = {0, 0x5A, 0xA5}, got[65] = {0};
  return HidD_SetFeature(h, rep, sizeof rep) && HidD_GetFeature(h, got, sizeof got) && got[1] == 0x5A && got[2] == 0xA5;
}

// As nobody: names what root's entry argv[2] names, each way another user might, in its own hub
// folder: a copy of the file under a name that sorts first ("copy"), an entry of its own key
// folder served from there
// under root's HID path ("path"), an entry of its own paths with root's serial ("serial"), and
// devices of its own that name nothing of root's ("own", and one under a name that sorts first).
// Leaves what it lists in argv[1]/ready, then serves (with every report empty) until the entries
// are gone.
WINPORT_TEST_CHILD(nobody_takes_names) {
  if (argc != 3 || !winport_test::become_nobody()) return 20;
  const std::string hub = winport::own_hub_dir();
  const std::string text = winport_test::read_regular_file(winport::hub_dir() + "/" + argv[2]);
  winport::hub_entry root;
  for (const auto& e : winport::hub_list())
    if (e.name == argv[2]) root = e;
  if (text.empty() || root.id.empty()) return 21;
  if (!winport_test::write_new_file(hub + "/00000000000000000000-copy.dev", text)) return 22;
  const std::string dir = winport::hub_key_dir("NT2");
  fake_device server(dir + "/hid", 0x0803, fake_hid::replies::empty);
  auto path = entry_for("NT2", 0x0422, dir + "/hid");
  path.hid_path = root.hid_path;
  auto serial = entry_for("NT3", 0x0423, dir + "/hid");
  serial.serial = root.serial;
  auto own = entry_for("NT4", 0x0424, dir + "/hid"), first = entry_for("NT5", 0x0425, dir + "/hid");
  for (auto* e : {&path, &serial, &own, &first})
    if (!winport::hub_publish(*e)) return 23;
  if (::rename((hub + "/" + first.name).c_str(), (hub + "/00000000000000000000-NT5.dev").c_str()) != 0) return 26;
  if (!winport_test::write_new_file(std::string(argv[1]) + "/ready", listed_ids())) return 24;
  return winport_test::wait_for([&] { return ::access((hub + "/" + own.name).c_str(), F_OK) != 0; }, 30000) ? 0 : 25;
}

// argv: uid, gid, marks folder. As that user: what it lists, in argv[3]/listed.
WINPORT_TEST_CHILD(user_lists_hub) {
  if (argc != 4 || !winport_test::become_user(uid_t(std::atoi(argv[1])), gid_t(std::atoi(argv[2])))) return 20;
  return winport_test::write_new_file(std::string(argv[3]) + "/listed", listed_ids()) ? 0 : 21;
}

// A device is its owner's, and what root's key names is root's: root lists root's entries alone; a
// user lists root's, then its own that name nothing of root's key (its id, serial or paths),
// wherever they sort; no other user lists that user's. The HID path opens root's device.
TEST(DeviceHub, AnotherUsersEntryCannotTakeWhatRootsKeyNames) {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  const uid_t nobody = winport_test::nobody_uid();
  if (::geteuid() != 0 || nobody == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  const winport_test::temporary_user other;
  ASSERT_TRUE(other.ok());
  const std::string own = winport::hub_key_dir("RN1") + "/hid";
  fake_device dev(own, 0x0421);
  auto mine = entry_for("RN1", 0x0421, own);
  ASSERT_TRUE(winport::hub_publish(mine));
  const winport_test::marks_folder marks("hubmarks");
  const std::string nobodys = nobody_hub(marks);
  ASSERT_FALSE(nobodys.empty());
  const pid_t theirs = winport_test::spawn_child("nobody_takes_names", {marks.path(), mine.name});
  ASSERT_TRUE(winport_test::wait_for([&] { return !winport_test::read_regular_file(marks.path() + "/ready").empty(); },
                                     30000));
  EXPECT_EQ("RN1 NT5 NT4 ", winport_test::read_regular_file(marks.path() + "/ready")) << "what nobody lists";
  EXPECT_EQ("RN1 ", listed_ids()) << "what root lists";
  EXPECT_EQ(0, winport_test::run_child("user_lists_hub",
                                       {std::to_string(other.uid()), std::to_string(other.gid()), marks.path()}));
  EXPECT_EQ("RN1 ", winport_test::read_regular_file(marks.path() + "/listed")) << "what another user lists";
  HANDLE h = open_device(mine);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(echoes(h)) << "the HID path of root's key opened another device";
  CloseHandle(h);
  remove_entries_of(nobodys, nobody);
  EXPECT_EQ(0, winport_test::wait_child(theirs));
  winport::hub_withdraw(mine.name);
}

// An entry whose check refuses it does not stand for its path: the open goes on to the next entry
// of the same path. Refused by every one, the open fails as the last one did.
TEST(DeviceHub, AnOpenGoesOnPastAnEntryItsChecksRefuse) {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  auto refused = entry_for("GO1", 0x0431, "/nonexistent/hid");
  ASSERT_TRUE(winport::hub_publish(refused));
  HANDLE h = open_device(refused);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  const std::string sock = winport::hub_key_dir("GO2") + "/hid";
  fake_device dev(sock, 0x0431);
  auto served = entry_for("GO2", 0x0431, sock);
  served.hid_path = refused.hid_path;
  ASSERT_TRUE(winport::hub_publish(served));
  h = open_device(refused);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(echoes(h));
  CloseHandle(h);
  for (auto* e : {&refused, &served}) winport::hub_withdraw(e->name);
}

// argv: none. Reads from a device whose server never answers a read: 0 when the read fails with
// ERROR_TIMEOUT after the bound (5 s) and the handle then reads as not connected.
WINPORT_TEST_CHILD(read_from_silent_device) {
  const std::string sock = winport::hub_key_dir("SL1") + "/hid";
  fake_device dev(sock, 0x0803, fake_hid::replies::none);
  auto e = entry_for("SL1", 0x0803, sock);
  if (!winport::hub_publish(e)) return 20;
  HANDLE h = open_device(e);
  if (h == INVALID_HANDLE_VALUE) return 21;
  uint8_t rep[65];
  DWORD done = 0;
  const auto began = std::chrono::steady_clock::now();
  const bool read = ReadFile(h, rep, sizeof rep, &done, nullptr);
  const DWORD error = GetLastError();
  const auto took = std::chrono::steady_clock::now() - began;
  int code = 0;
  if (read || error != ERROR_TIMEOUT) code = 22;
  else if (took < std::chrono::milliseconds(4500)) code = 23;
  else if (HidD_GetFeature(h, rep, sizeof rep) || GetLastError() != ERROR_DEVICE_NOT_CONNECTED) code = 24;
  CloseHandle(h);
  winport::hub_withdraw(e.name);
  return code;
}

// A device that does not answer is waited for within a bound, then reads as not connected.
TEST(DeviceHub, ADeviceThatDoesNotAnswerIsGivenUpAfterTheBound) {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  EXPECT_EQ(0, winport_test::run_child("read_from_silent_device", {}, {}, 30000))
      << "22: not a time-out, 23: before the bound, 24: still answering afterwards, -1: still waiting at 30 s";
}

// argv: "backlog" or "unread". A device whose server never takes the connection (its backlog
// full), or never reads what is sent to it while it keeps sending answers: 0 when the open, or a
// feature read, fails with ERROR_TIMEOUT instead of waiting for good.
WINPORT_TEST_CHILD(reach_a_device_that_takes_nothing) {
  if (argc != 2) return 20;
  const std::string how = argv[1], sock = winport::hub_key_dir("TN1") + "/hid";
  auto e = entry_for("TN1", 0x0803, sock);
  std::unique_ptr<fake_device> unread;
  if (how == "backlog") {
    const int l = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 0) != 0) return 21;
    // Connections nobody takes, until one more would wait.
    for (int i = 0; i < 64; ++i) {
      const int c = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    }
  } else {
    unread = std::make_unique<fake_device>(sock, 0x0803, fake_hid::replies::flood);
  }
  if (!winport::hub_publish(e)) return 22;
  HANDLE h = open_device(e);
  DWORD error = GetLastError();
  if (h != INVALID_HANDLE_VALUE) {
    uint8_t rep[65] = {};
    for (int i = 0; i < 100000 && HidD_GetFeature(h, rep, sizeof rep); ++i) {
    }
    error = GetLastError();
    CloseHandle(h);
  }
  winport::hub_withdraw(e.name);
  return error == ERROR_TIMEOUT ? 0 : 23;
}

// A server that takes nothing (no connection, or no request while it answers) costs its caller
// the bound, not its thread for good.
TEST(DeviceHub, AServerThatTakesNothingIsGivenUpAfterTheBound) {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  for (const char* how : {"backlog", "unread"})
    EXPECT_EQ(0, winport_test::run_child("reach_a_device_that_takes_nothing", {how}, {}, 30000))
        << how << " (23: another error, -1: still waiting at 30 s)";
}

// As nobody: three entries of its own on one HID path, each served by a server that takes the
// connection and never answers the greeting. 0 when the open fails with ERROR_TIMEOUT after one
// bound (5 s), not one for each entry.
WINPORT_TEST_CHILD(nobody_opens_silent_entries) {
  if (!winport_test::become_nobody()) return 20;
  std::vector<std::unique_ptr<fake_device>> servers;
  std::vector<winport::hub_entry> entries;
  for (const char* id : {"SE1", "SE2", "SE3"}) {
    const std::string dir = winport::hub_key_dir(id);
    if (dir.empty()) return 21;
    servers.push_back(std::make_unique<fake_device>(dir + "/hid", 0x0803, fake_hid::replies::silent));
    auto e = entry_for(id, 0x0803, dir + "/hid");
    e.hid_path = winport::hid_interface_path(0x096E, 0x0803, "SE1");
    if (!winport::hub_publish(e)) return 22;
    entries.push_back(e);
  }
  const auto began = std::chrono::steady_clock::now();
  const HANDLE h = open_device(entries[0]);
  const DWORD error = GetLastError();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  for (const auto& e : entries) winport::hub_withdraw(e.name);
  std::fprintf(stderr, "the open took %lld ms, error %u\n", static_cast<long long>(took.count()), unsigned(error));
  if (h != INVALID_HANDLE_VALUE) return 23;
  if (error != ERROR_TIMEOUT) return 24;
  return took < std::chrono::milliseconds(4500) ? 25 : took >= std::chrono::milliseconds(10000) ? 26 : 0;
}

// Entries of one path that never answer cost the user whose they are one bound in all, and read as
// not answering.
TEST(DeviceHub, SilentEntriesOfOnePathCostOneBound) {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  EXPECT_EQ(0, winport_test::run_child("nobody_opens_silent_entries", {}, {}, 60000))
      << "23: opened, 24: not ERROR_TIMEOUT, 25: before the bound, 26: a bound for each entry";
}

// The hub's mark: unchanged while nothing is published or withdrawn, changed by either, and
// settled only once its change time is far enough behind the clock.
TEST(DeviceHub, MarkChangesWithEveryPublishAndWithdrawal) {
  auto settled = [] {
    winport::hub_mark m;
    EXPECT_TRUE(winport_test::wait_for([&] { return (m = winport::hub_change_mark()).settled; }, 10000));
    return m;
  };
  winport::hub_mark before = settled();
  ASSERT_TRUE(before.known);
  EXPECT_TRUE(winport::hub_unchanged(before, winport::hub_change_mark()));
  auto e = entry_for("MARK1", 0x0321, "/nonexistent/m");
  ASSERT_TRUE(winport::hub_publish(e));
  EXPECT_FALSE(winport::hub_unchanged(before, winport::hub_change_mark()));
  winport::hub_mark published = settled();
  EXPECT_TRUE(winport::hub_unchanged(published, winport::hub_change_mark()));
  ASSERT_TRUE(winport::hub_withdraw(e.name));
  EXPECT_FALSE(winport::hub_unchanged(published, winport::hub_change_mark()));
  // A publication and a withdrawal in a row leave the folder as it was: the mark still moves on.
  winport::hub_mark again = settled();
  ASSERT_TRUE(winport::hub_publish(e));
  ASSERT_TRUE(winport::hub_withdraw(e.name));
  EXPECT_FALSE(winport::hub_unchanged(again, winport::hub_change_mark()));
}

TEST(DeviceHub, ReportLengthsFromDescriptor) {
  // Vendor page, 64-byte input, output and feature reports without report ids.
  const uint8_t d[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,
                       0x91, 0x02, 0xB1, 0x02, 0xC0};
  uint16_t in = 0, out = 0, feat = 0;
  bool ids = true;
  ASSERT_TRUE(winport::hid_report_lengths(d, sizeof d, in, out, feat, ids));
  EXPECT_EQ(in, 65);
  EXPECT_EQ(out, 65);
  EXPECT_EQ(feat, 65);
  EXPECT_FALSE(ids);
  EXPECT_FALSE(winport::hid_report_lengths(d, 4, in, out, feat, ids));  // cut inside an item

  // Reports longer than a length can hold are refused, however size x count or the sum would wrap
  // in 32 bits: 65,536 x 65,536 bits; 65,535 x 8 bits; two items of 2^31 bits.
  const uint8_t wraps[] = {0x77, 0x00, 0x00, 0x01, 0x00, 0x97, 0x00, 0x00, 0x01, 0x00, 0x81, 0x02};
  const uint8_t just_over[] = {0x75, 0x08, 0x96, 0xFF, 0xFF, 0x81, 0x02};
  const uint8_t sum_wraps[] = {0x77, 0x00, 0x00, 0x00, 0x80, 0x95, 0x01, 0x81, 0x02, 0x81, 0x02};
  const struct {
    const uint8_t* desc;
    size_t n;
  } refused[] = {{wraps, sizeof wraps}, {just_over, sizeof just_over}, {sum_wraps, sizeof sum_wraps}};
  for (const auto& r : refused) EXPECT_FALSE(winport::hid_report_lengths(r.desc, r.n, in, out, feat, ids));
  // The longest report that fits: 65,534 bytes and the id byte.
  const uint8_t longest[] = {0x75, 0x08, 0x96, 0xFE, 0xFF, 0xB1, 0x02};
  ASSERT_TRUE(winport::hid_report_lengths(longest, sizeof longest, in, out, feat, ids));
  EXPECT_EQ(feat, 0xFFFF);
}

}  // namespace
