// The device library layer and the files on the key, end to end: simulated keys found by devprobe,
// tavi_device.ini and the device library laid out by the installer stand-in, call faults of the
// key. Each scenario runs in a child process (the layer's state is the process's); the parent
// makes the keys and reads their journals and the core's log.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dal_journal.h"
#include "installer/installer.h"
#include "realcsp/keyfiles.h"
#include "realcsp/keylib.h"
#include "test_bytes.h"
#include "vkey/key.h"
#include "vkey/store.h"
#include "vkey_fixture.h"
#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/testing.h"

namespace {

using bytes = std::vector<uint8_t>;
using test_bytes::filler;

std::string core_log() { return winport::drive_path(CSP_LOG_PATH); }
std::string temp(const std::string& name) { return winport::root() + "/Temp/" + name; }

void save(const std::string& name, const uint8_t* p, size_t n) {
  winport_test::write_file(temp(name), std::string(reinterpret_cast<const char*>(p), n));
}
bytes load(const std::string& name) {
  std::string s = winport_test::read_file(temp(name));
  return bytes(s.begin(), s.end());
}

// A failed requirement in a child: reported on standard error, the line as exit code.
#define REQUIRE(cond)                                                        \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "child: %s failed at line %d\n", #cond, __LINE__); \
      return __LINE__ % 200 + 1;                                             \
    }                                                                        \
  } while (0)

uint32_t arg(char** argv, int i) { return uint32_t(std::strtoul(argv[i], nullptr, 0)); }

using dal_journal::calls;

vkey::call_rule dal_fault(const std::string& op, int code, int count, int from = 1, bool only = false) {
  vkey::call_rule r;
  r.face = "dal", r.op = op, r.count = count, r.from = from, r.only = only;
  r.fault.action = vkey::call_fault::fail, r.fault.arg = code;
  return r;
}

void add_fault(const std::string& id, const vkey::call_rule& r) {
  vkey::store s;
  ASSERT_EQ(s.open(id), vkey::ok);
  ASSERT_EQ(s.add_call_fault(r), vkey::ok);
}

// The label number of the live label (text, kind).
uint32_t label_id(const std::string& id, const std::string& text, int kind) {
  vkey::key k;
  vkey::label_record r;
  if (k.bind(id, 0) != vkey::k_ok || k.find_label(text, kind, r) != vkey::k_ok) return 0xFFFF;
  return r.number;
}

void set_quelby(const std::string& folder) {
  HKEY h;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quelby", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                            nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(h, "InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()), DWORD(folder.size() + 1));
  RegCloseKey(h);
}

}  // namespace

// ---- children

// Two operations on the same key: the library is loaded once.
WINPORT_TEST_CHILD(two_reads) {
  uint32_t n = 99;
  REQUIRE(TAVIIC_GetContainerNum(&n) == 0 && n == 0);
  REQUIRE(TAVIIC_GetContainerNum(&n) == 0);
  REQUIRE(TAVIIC_GetCurrentDeviceType() == 16);
  return 0;
}

// A container record written and read back; the read's result goes to "read_result".
WINPORT_TEST_CHILD(container_roundtrip) {
  bytes rec = filler(70, 1), back(512);
  REQUIRE(TAVIIC_NewContainerInfo(3, rec.data(), 70) == 0);
  uint32_t len = uint32_t(back.size());
  int32_t r = TAVIIC_ReadContainerInfo(3, back.data(), &len);
  save("read_result", reinterpret_cast<const uint8_t*>(&r), sizeof r);
  if (r == 0) REQUIRE(len == 70 && bytes(back.begin(), back.begin() + 70) == rec);
  return 0;
}

// Every operation returns -1000 while the library does not load.
WINPORT_TEST_CHILD(three_failing_ops) {
  uint32_t n = 0, flag = 0;
  uint8_t b[8];
  REQUIRE(TAVIIC_GetContainerNum(&n) == TAVIIC_E_INIT);
  REQUIRE(TAVIIC_IsThereNewTaviKey(&flag, &n) == TAVIIC_E_INIT);
  REQUIRE(TAVIIC_GenRandData(b, sizeof b) == TAVIIC_E_INIT);
  REQUIRE(TAVIIC_GetCurrentDeviceType() == -1);
  return 0;
}

// One operation; its result in the file "op_result".
WINPORT_TEST_CHILD(one_op) {
  if (argc > 1 && std::strcmp(argv[1], "mobile") == 0) CSP_SetMobileMode(1);
  uint32_t n = 0;
  int32_t r = TAVIIC_GetContainerNum(&n);
  save("op_result", reinterpret_cast<const uint8_t*>(&r), sizeof r);
  return 0;
}

// argv[1]: the PIN; the result in "pin_result".
WINPORT_TEST_CHILD(check_pin) {
  int32_t r = TAVIIC_ChkUsrPIN(argv[1]);
  save("pin_result", reinterpret_cast<const uint8_t*>(&r), sizeof r);
  return 0;
}

// Mobile mode: type 12 whatever devprobe reports; each private-key operation reloads the library.
// argv[1]: the private key id; the two raw results go to "mobile_raw".
WINPORT_TEST_CHILD(mobile_raw) {
  CSP_SetMobileMode(1);
  uint32_t n = 0;
  REQUIRE(TAVIIC_GetContainerNum(&n) == 0);
  REQUIRE(TAVIIC_GetCurrentDeviceType() == 12);
  bytes in = filler(256, 3), out(256);
  in[0] = 0x01;
  uint32_t len = 0;
  int32_t first = TAVIIC_RsaKeyPrivateKeyRaw(arg(argv, 1), in.data(), 256, out.data(), &len);
  save("mobile_raw", out.data(), first == 0 ? len : 0);
  int32_t second = TAVIIC_RsaKeyPrivateKeyRaw(arg(argv, 1), in.data(), 256, out.data(), &len);
  int32_t results[2] = {first, second};
  save("mobile_results", reinterpret_cast<const uint8_t*>(results), sizeof results);
  return 0;
}

// The table is read again after a failed read: argv[1] is the list to write after the first try.
WINPORT_TEST_CHILD(ini_late) {
  CSP_SetMobileMode(1);
  uint32_t n = 0;
  REQUIRE(TAVIIC_GetContainerNum(&n) == TAVIIC_E_INIT);
  winport_test::write_file(std::string(argv[1]) + "/tavi_device.ini", argv[2]);
  REQUIRE(TAVIIC_GetContainerNum(&n) == 0);
  return 0;
}

// The files on a key of type 16 through the layer. argv: the CA label's number, the signing
// certificate label's number.
WINPORT_TEST_CHILD(files) {
  uint32_t id = 99, n = 99;
  REQUIRE(TAVIIC_GetNextContainerId(&id) == 0 && id == 0);
  REQUIRE(TAVIIC_GetNextContainerId(&id) == 0 && id == 1);
  REQUIRE(TAVIIC_GetContainerNum(&n) == 0 && n == 2);
  REQUIRE(TAVIIC_GetNextFileId(&id) == 0 && id == 0);
  // Container records: written, modified in place (the length word stays), deleted.
  bytes rec = filler(70, 2), shorter = filler(60, 9), longer = filler(80, 4), back(512);
  REQUIRE(TAVIIC_NewContainerInfo(0, rec.data(), 70) == 0);
  REQUIRE(TAVIIC_NewContainerInfo(0, rec.data(), 70) == -208);  // the file exists
  REQUIRE(TAVIIC_ModifyContainerInfo(0, shorter.data(), 60) == 0);
  REQUIRE(TAVIIC_ModifyContainerInfo(0, longer.data(), 80) == -207);  // past the file's end
  uint32_t len = uint32_t(back.size());
  REQUIRE(TAVIIC_ReadContainerInfo(0, back.data(), &len) == 0 && len == 70);
  REQUIRE(bytes(back.begin(), back.begin() + 60) == shorter);
  REQUIRE(bytes(back.begin() + 60, back.begin() + 70) == bytes(rec.begin() + 60, rec.end()));
  len = 10;
  REQUIRE(TAVIIC_ReadContainerInfo(0, back.data(), &len) == -4);  // above the room given
  REQUIRE(TAVIIC_DelContainerInfo(0) == 0);
  len = uint32_t(back.size());
  REQUIRE(TAVIIC_ReadContainerInfo(0, back.data(), &len) == 0 && len == 0);
  // A certificate in a class-2 file.
  bytes der = vkey_fixture::read("rsa1024_enc.der");
  REQUIRE(TAVIIC_NewCertificate(0, der.data(), uint32_t(der.size())) == 0);
  bytes cert(4096);
  len = uint32_t(cert.size());
  REQUIRE(TAVIIC_ReadCertificate(0, cert.data(), &len) == 0 && bytes(cert.begin(), cert.begin() + len) == der);
  // The key's profile set the new-key flag; clearing it leaves the count.
  uint32_t flag = 0, count = 0, labels = 0;
  REQUIRE(TAVIIC_IsThereNewTaviKey(&flag, &count) == 0 && flag == 1);
  REQUIRE(TAVIIC_GetLabelCount(&labels) == 0 && labels == count);
  REQUIRE(TAVIIC_ClearCspProcessFlag() == 0);
  REQUIRE(TAVIIC_IsThereNewTaviKey(&flag, &count) == 0 && flag == 0);
  // Two labels: ids c and c + 1, the count c + 2.
  bytes value = filler(33, 5);
  REQUIRE(TAVIIC_WriteLabel("CSP_LABEL_A", 11, 4, 3, value.data(), 4) == 0);
  REQUIRE(TAVIIC_WriteLabel("CSP_LABEL_B", 11, 8, 3, value.data(), 33) == 0);
  REQUIRE(TAVIIC_GetLabelCount(&n) == 0 && n == labels + 2);
  char text[256] = {0};
  uint32_t tn = 0, kind = 0, access = 0, vn = uint32_t(back.size());
  REQUIRE(TAVIIC_GetNextLabel(labels + 1, text, &tn, &kind, &access, back.data(), &vn) == 0);
  REQUIRE(std::string(text, tn) == "CSP_LABEL_B" && kind == 8 && access == 3 && vn == 33);
  REQUIRE(bytes(back.begin(), back.begin() + 33) == value);
  vn = 10;
  REQUIRE(TAVIIC_GetNextLabel(labels + 1, text, &tn, &kind, &access, back.data(), &vn) == -4);  // no room
  // A kind the core does not read (the CA certificate's 9), and a certificate label.
  vn = uint32_t(back.size());
  REQUIRE(TAVIIC_GetNextLabel(arg(argv, 1), text, &tn, &kind, &access, back.data(), &vn) == -4);
  vn = uint32_t(cert.size());
  REQUIRE(TAVIIC_GetNextLabel(arg(argv, 2), text, &tn, &kind, &access, cert.data(), &vn) == 0);
  REQUIRE(kind == 7 && bytes(cert.begin(), cert.begin() + vn) == vkey_fixture::read("rsa1024_sig.der"));
  // An import without its parts reaches no device.
  REQUIRE(TAVIIC_ImportAndNewKeyPair(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
          -1);
  return 0;
}

// A card device: argv: the template's label, the field set's label, a deleted label, a
// write-only label. The rebuilt certificate goes to "card_rebuilt", the template to "card_template".
WINPORT_TEST_CHILD(card) {
  bytes out(8192);
  uint32_t len = uint32_t(out.size());
  REQUIRE(Do_Card_ReBuildCert(1, arg(argv, 1), arg(argv, 2), out.data(), &len) == 0);
  save("card_rebuilt", out.data(), len);
  REQUIRE(TAVIIC_GetCurrentDeviceType() == 1001);
  len = uint32_t(out.size());
  REQUIRE(Do_Card_ReBuildCert(0, arg(argv, 1), 0, out.data(), &len) == 0);
  save("card_template", out.data(), len);
  len = 100;
  REQUIRE(Do_Card_ReBuildCert(0, arg(argv, 1), 0, out.data(), &len) == -100);  // above the room
  len = uint32_t(out.size());
  REQUIRE(Do_Card_ReBuildCert(0, arg(argv, 3), 0, out.data(), &len) == -204);
  REQUIRE(Do_Card_ReBuildCert(0, arg(argv, 4), 0, out.data(), &len) == -205);
  REQUIRE(Do_Card_ReBuildCert(1, arg(argv, 1), arg(argv, 4), out.data(), &len) == -205);
  // Certificate labels give no value on a card device, and certificates are not written.
  char text[256];
  uint32_t tn = 0, kind = 0, access = 0, vn = uint32_t(out.size());
  REQUIRE(TAVIIC_GetNextLabel(arg(argv, 1), text, &tn, &kind, &access, out.data(), &vn) == 0 && kind == 7 && vn == 0);
  REQUIRE(TAVIIC_NewCertificate(5, out.data(), 100) == 0);
  return 0;
}

// PIN, key pairs, raw RSA and random numbers. argv: the signature pair's public and private ids.
// The raw result over a PKCS #1 block goes to "signature".
WINPORT_TEST_CHILD(key_ops) {
  int32_t state = 7;
  REQUIRE(TAVIIC_GetPinInfo(&state) == 0 && state == 0);
  REQUIRE(TAVIIC_ChkUsrPIN("00000000") == 9);  // a wrong PIN: tries left
  REQUIRE(TAVIIC_ChkUsrPIN(vkey_fixture::kUserPin) == 0);
  REQUIRE(TAVIIC_GetPinInfo(&state) == 0 && state != 0);
  uint8_t modulus[512];
  uint32_t bits = 0, e = 0;
  REQUIRE(TAVIIC_GetRsaPubKey(arg(argv, 1), modulus, &bits, &e) == 0 && bits == 1024 && e == 65537);
  save("modulus", modulus, 128);
  // A SHA-256 DigestInfo in a PKCS #1 type 1 block, through the raw operation.
  static const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  bytes block(128, 0xFF);
  block[0] = 0x00, block[1] = 0x01;
  size_t t = 128 - sizeof prefix - 32;
  block[t - 1] = 0x00;
  std::memcpy(&block[t], prefix, sizeof prefix);
  SHA256(reinterpret_cast<const uint8_t*>("signed by the key"), 17, &block[t + sizeof prefix]);
  bytes sig(128);
  uint32_t len = 0;
  REQUIRE(TAVIIC_RsaKeyPrivateKeyRaw(arg(argv, 2), block.data(), 128, sig.data(), &len) == 0 && len == 128);
  save("signature", sig.data(), len);
  uint8_t random[32] = {0};
  REQUIRE(TAVIIC_GenRandData(random, sizeof random) == 0);
  uint32_t pub = 0, priv = 0;
  REQUIRE(TAVIIC_GenRsaKeyPair(1024, 65537, &pub, &priv) == 0 && pub != 0 && priv != 0 && pub != priv);
  REQUIRE(TAVIIC_GetRsaPubKey(pub, modulus, &bits, &e) == 0 && bits == 1024 && (modulus[0] & 0x80));
  // Made again at the same ids, with the size asked for.
  REQUIRE(TAVIIC_GenRsaKeyPairAt(2048, 65537, pub, priv) == 0);
  REQUIRE(TAVIIC_GetRsaPubKey(pub, modulus, &bits, &e) == 0 && bits == 2048 && (modulus[0] & 0x80));
  REQUIRE(TAVIIC_Logout() == 0);
  REQUIRE(TAVIIC_RsaKeyPrivateKeyRaw(arg(argv, 2), block.data(), 128, sig.data(), &len) == -301);
  e = 0;
  REQUIRE(TAVIIC_GetRsaPubKey(0xBEEF, modulus, &bits, &e) == -302 && e == 65537);
  TAVIIC_CallRelease();
  REQUIRE(TAVIIC_Unload() == 0 && TAVIIC_GetCurrentDeviceType() == -1);
  return 0;
}

// ---- the tests

class KeyLib : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("WINPORT_HIDRAW", "0", 1);
    vkey::set_daemon_path(winport_test::build_bin_dir() + "/vkeyd");
    tavi::installer::context ctx{tavi::installer::options{}};
    ASSERT_TRUE(tavi::installer::install_folders(ctx) && tavi::installer::install_neighbour_registry(ctx) &&
                tavi::installer::install_device_table(ctx) && tavi::installer::install_device_libraries(ctx))
        << ctx.error();
    ASSERT_TRUE(winport::make_dirs(winport::drive_path("c:\\tavicsp"), 0755));
    log_start_ = winport_test::read_file(core_log()).size();
  }
  void TearDown() override {
    for (auto& k : vkey::list_keys()) {
      if (k.present) vkey::remove_key(k.id);
      vkey::delete_key(k.id);
    }
  }
  // The core's log since the test began.
  std::string log() const { return winport_test::read_file(core_log()).substr(log_start_); }
  static int32_t result(const std::string& name) {
    bytes b = load(name);
    int32_t r = 0;
    if (b.size() == sizeof r) std::memcpy(&r, b.data(), sizeof r);
    return b.size() == sizeof r ? r : 12345;
  }
  size_t log_start_ = 0;
};

TEST_F(KeyLib, SameKeyLoadsTheLibraryOnce) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  EXPECT_EQ(winport_test::run_child("two_reads"), 0);
  EXPECT_EQ(calls("K1", "TAVI_DAL_GetFunctionList"), 1);
  EXPECT_EQ(calls("K1", "TAVI_DAL_ReadGlobalInfoFile"), 2);
}

// A device call that fails once is logged, the library reloaded and the call made again; one that
// fails twice ends the operation with the device's result; a later call is not repeated.
TEST_F(KeyLib, ReloadAndRetryAfterAFailedCall) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  add_fault("K1", dal_fault("TAVI_DAL_CreateUsrDataFile", -5, 1));
  EXPECT_EQ(winport_test::run_child("container_roundtrip"), 0);
  EXPECT_EQ(result("read_result"), 0);
  EXPECT_EQ(calls("K1", "TAVI_DAL_GetFunctionList"), 2);
  EXPECT_EQ(calls("K1", "TAVI_DAL_CreateUsrDataFile"), 2);
  EXPECT_NE(log().find("File keylib; Line "), std::string::npos);
  EXPECT_NE(log().find("# ******>TAVI_DAL_CreateUsrDataFile\n"), std::string::npos);

  ASSERT_TRUE(vkey_fixture::remove("K1"));
  ASSERT_EQ(vkey::delete_key("K1"), vkey::ok);
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  add_fault("K1", dal_fault("TAVI_DAL_ReadUsrDataFile", -7, 2));
  EXPECT_EQ(winport_test::run_child("container_roundtrip"), 0);
  EXPECT_EQ(result("read_result"), -7);
  EXPECT_EQ(calls("K1", "TAVI_DAL_ReadUsrDataFile"), 2);

  ASSERT_TRUE(vkey_fixture::remove("K1"));
  ASSERT_EQ(vkey::delete_key("K1"), vkey::ok);
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  add_fault("K1", dal_fault("TAVI_DAL_ReadUsrDataFile", -7, 1, 2, true));  // the record's read
  EXPECT_EQ(winport_test::run_child("container_roundtrip"), 0);
  EXPECT_EQ(result("read_result"), -4);
  EXPECT_EQ(calls("K1", "TAVI_DAL_GetFunctionList"), 1);
}

// A library whose table call fails: every operation returns -1000 and tries the load again.
TEST_F(KeyLib, FailingFunctionListFailsEveryOperation) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  add_fault("K1", dal_fault("TAVI_DAL_GetFunctionList", -3, -1));
  EXPECT_EQ(winport_test::run_child("three_failing_ops"), 0);
  EXPECT_EQ(calls("K1", "TAVI_DAL_GetFunctionList"), 3);
  std::string l = log();
  EXPECT_NE(l.find("******>TAVI_DAL_GetFunctionList"), std::string::npos);
  EXPECT_NE(l.find("******>TAVIIC_Initialize"), std::string::npos);
}

// Device types 40 to 200 are refused; 39 and 201 are looked up in the table.
TEST_F(KeyLib, DeviceTypeRange) {
  struct type_case {
    int type;
    const char* expected_log;
  } cases[] = {{40, "TAVI CSP not support ZENKA dll"},
               {200, "TAVI CSP not support ZENKA dll"},
               {39, "******>dev type"},
               {201, "******>dev type"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    uint16_t pid = uint16_t(0x0B00 + c.type % 256);
    char sub[64];
    std::snprintf(sub, sizeof sub, "SOFTWARE\\TAVI\\trustPLX\\Vid_096e&Pid_%04x", pid);
    HKEY h;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
    DWORD type = DWORD(c.type), csp = 1;
    RegSetValueExA(h, "DeviceName", 0, REG_SZ, reinterpret_cast<const BYTE*>("Range Key"), 10);
    RegSetValueExA(h, "DeviceType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
    RegSetValueExA(h, "TaviCSP", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&csp), sizeof csp);
    RegCloseKey(h);
    vkey::key_info k;
    k.id = k.serial = "R" + std::to_string(c.type), k.pid = pid, k.device_type = c.type;
    ASSERT_EQ(vkey::create_key(k), vkey::ok);
    ASSERT_EQ(vkey::insert_key(k.id), vkey::ok);
    size_t before = log().size();
    EXPECT_EQ(winport_test::run_child("one_op"), 0);
    EXPECT_EQ(result("op_result"), TAVIIC_E_INIT);
    EXPECT_NE(log().substr(before).find(c.expected_log), std::string::npos);
    ASSERT_EQ(vkey::remove_key(k.id), vkey::ok);
  }
}

// A Login result from -2 upward is final at once; below -2 the library is reloaded and Login
// called again.
TEST_F(KeyLib, PinAnswersAndDeviceFailures) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  struct pin_case {
    int fault;
    int32_t expected;
    int login_calls;
  } cases[] = {{3, 3, 1}, {-2, -2, 1}, {-5, 0, 2}};
  int total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    add_fault("K1", dal_fault("TAVI_DAL_Login", c.fault, 1));
    EXPECT_EQ(winport_test::run_child("check_pin", {vkey_fixture::kUserPin}), 0);
    EXPECT_EQ(result("pin_result"), c.expected);
    total += c.login_calls;
    EXPECT_EQ(calls("K1", "TAVI_DAL_Login"), total);
  }
  EXPECT_NE(log().find("******>TAVI_DAL_Login"), std::string::npos);
}

// Mobile mode: device type 12 although devprobe reports another key, the list of the mobile
// folder, and a fresh library after every private-key operation.
TEST_F(KeyLib, MobileMode) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  ASSERT_TRUE(vkey_fixture::make_key("mobile", "M1"));
  vkey::key m;
  vkey::keypair_info pair;
  ASSERT_EQ(m.bind("M1", 0), vkey::k_ok);
  ASSERT_EQ(m.pair_of_label("LAB_USERCERT_SIG_MOBILE", 4, pair), vkey::k_ok);
  EXPECT_EQ(winport_test::run_child("mobile_raw", {std::to_string(pair.priv_id)}), 0);
  bytes results = load("mobile_results");
  ASSERT_EQ(results.size(), 8u);
  EXPECT_EQ(std::memcmp(results.data(), "\0\0\0\0\0\0\0\0", 8), 0);
  EXPECT_EQ(calls("M1", "TAVI_DAL_GetFunctionList"), 3);
  EXPECT_EQ(calls("M1", "TAVI_DAL_RsaPrivateKeyRaw"), 2);
  EXPECT_EQ(calls("K1", "TAVI_DAL_GetFunctionList"), 0);
  // The raw result is the signing certificate's key: its public operation gives the input back.
  bytes cert = vkey_fixture::read("rsa2048_sig.der"), raw = load("mobile_raw");
  const unsigned char* p = cert.data();
  std::unique_ptr<X509, void (*)(X509*)> x(d2i_X509(nullptr, &p, long(cert.size())), X509_free);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> c(EVP_PKEY_CTX_new(X509_get0_pubkey(x.get()), nullptr),
                                                          EVP_PKEY_CTX_free);
  bytes back(256);
  size_t n = back.size();
  ASSERT_EQ(raw.size(), 256u);
  ASSERT_EQ(EVP_PKEY_encrypt_init(c.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(c.get(), back.data(), &n, raw.data(), raw.size()), 1);
  bytes in = filler(256, 3);
  in[0] = 0x01;
  EXPECT_EQ(back, in);
  // A failure in mobile mode is not repeated; the library is loaded afresh all the same.
  add_fault("M1", dal_fault("TAVI_DAL_RsaPrivateKeyRaw", -6, 1));
  EXPECT_EQ(winport_test::run_child("mobile_raw", {std::to_string(pair.priv_id)}), 0);
  results = load("mobile_results");
  int32_t first = 0;
  std::memcpy(&first, results.data(), 4);
  EXPECT_EQ(first, -6);
  EXPECT_EQ(calls("M1", "TAVI_DAL_RsaPrivateKeyRaw"), 4);
  EXPECT_EQ(calls("M1", "TAVI_DAL_GetFunctionList"), 6);
  EXPECT_NE(log().find("# TAVI_DAL_RsaPrivateKeyRaw, rv = -6\n"), std::string::npos);
}

// The list's failures, through the mobile folder that the registry names.
TEST_F(KeyLib, ListAndLibraryFailures) {
  ASSERT_TRUE(vkey_fixture::make_key("mobile", "M1"));
  const std::string folder = winport::root() + "/mobile_lists";
  ASSERT_TRUE(winport::make_dirs(folder, 0755));
  set_quelby(folder + "/");
  const std::string lib = winport_test::build_lib_dir();
  struct list_case {
    const char* what;
    std::string text;  // empty: no file
    const char* expected_log;
  } cases[] = {
      {"no list", "", "Open tavi_device.ini error"},
      {"no Support Device", "[Devices]\nA=1\n", "Open tavi_device.ini error"},
      {"type not listed", "[Support Device]\nA\n[A]\nDevice Type=16\nDevice Library=x\n", "******>dev type"},
      {"library missing", "[Support Device]\nA\n[A]\nDevice Type=12\nDevice Library=" + folder + "/none.so\n",
       "******>LoadLibrary"},
      {"export missing",
       "[Support Device]\nA\n[A]\nDevice Type=12\nDevice Library=" + lib + "/libtavi_dal_vkey_noexport.so\n",
       "******>GetProcAddress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((folder + "/tavi_device.ini").c_str());
    if (!c.text.empty()) winport_test::write_file(folder + "/tavi_device.ini", c.text);
    size_t before = log().size();
    EXPECT_EQ(winport_test::run_child("one_op", {"mobile"}), 0);
    EXPECT_EQ(result("op_result"), TAVIIC_E_INIT);
    EXPECT_NE(log().substr(before).find(c.expected_log), std::string::npos);
  }
  // A list that could not be read is read again at the next call.
  ::unlink((folder + "/tavi_device.ini").c_str());
  EXPECT_EQ(winport_test::run_child("ini_late", {folder, "[Support Device]\nM\n[M]\nDevice Type=12\nDevice Library=" +
                                                             lib + "/libtavi_dal_vkey.so\n"}),
            0);
}

TEST_F(KeyLib, FilesOnTheKey) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  uint32_t ca = label_id("K1", "CA_CERT", 9), sig = label_id("K1", "LAB_USERCERT_SIG", 7);
  EXPECT_EQ(winport_test::run_child("files", {std::to_string(ca), std::to_string(sig)}), 0);
  // The labels written through the layer are the key's labels for every face.
  vkey::key k;
  ASSERT_EQ(k.bind("K1", 0), vkey::k_ok);
  vkey::bytes value;
  ASSERT_EQ(k.read_label("CSP_LABEL_B", 8, value), vkey::k_ok);
  EXPECT_EQ(value, filler(33, 5));
  vkey::label_record a, b;
  ASSERT_EQ(k.find_label("CSP_LABEL_A", 4, a), vkey::k_ok);
  ASSERT_EQ(k.find_label("CSP_LABEL_B", 8, b), vkey::k_ok);
  EXPECT_EQ(b.number, a.number + 1);
  uint8_t global[8];
  ASSERT_EQ(k.read_global(0, 8, global), vkey::k_ok);
  EXPECT_EQ(global[1], 2);           // two container ids handed out
  EXPECT_EQ(global[3], 1);           // one certificate file id
  EXPECT_EQ(global[5], b.number + 1);
  EXPECT_EQ(global[6] | global[7], 0);
}

// The card twin rebuilds byte for byte from the labels a tool wrote.
TEST_F(KeyLib, CardDeviceRebuildsTheExchangeCertificate) {
  ASSERT_TRUE(vkey_fixture::make_key("card", "C1"));
  vkey::key k;
  ASSERT_EQ(k.bind("C1", 0), vkey::k_ok);
  ASSERT_EQ(k.write_label("GONE", 7, 3, {1, 2, 3}), vkey::k_ok);
  ASSERT_EQ(k.write_label("SECRET", 3, 2, {4, 5}), vkey::k_ok);
  uint32_t gone = label_id("C1", "GONE", 7), secret = label_id("C1", "SECRET", 3);
  ASSERT_EQ(k.delete_label("GONE", 7), vkey::k_ok);
  uint32_t templ = label_id("C1", "LAB_USERCERT_SIG", 7), fields = label_id("C1", "LAB_USERCERT_ENC", 8);
  EXPECT_EQ(winport_test::run_child("card", {std::to_string(templ), std::to_string(fields), std::to_string(gone),
                                             std::to_string(secret)}),
            0);
  EXPECT_EQ(load("card_rebuilt"), vkey_fixture::read("card_enc.der"));
  EXPECT_EQ(load("card_template"), vkey_fixture::read("card_sig.der"));
  uint8_t probe[2];
  EXPECT_EQ(k.read_dal_file(2, 5, 0, 2, probe), vkey::k_no_file);
  EXPECT_NE(log().find("******>lable may already be deleted"), std::string::npos);
  EXPECT_NE(log().find("******>label only wr"), std::string::npos);
}

// The raw operation through the device library is the signature key's: its result verifies with
// the signing certificate.
TEST_F(KeyLib, RawRsaIsTheSignatureKey) {
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "K1"));
  vkey::key k;
  vkey::keypair_info pair;
  ASSERT_EQ(k.bind("K1", 0), vkey::k_ok);
  ASSERT_EQ(k.pair_of_label("LAB_USERCERT_SIG", 4, pair), vkey::k_ok);
  EXPECT_EQ(winport_test::run_child("key_ops", {std::to_string(pair.pub_id), std::to_string(pair.priv_id)}), 0);
  bytes cert = vkey_fixture::read("rsa1024_sig.der"), sig = load("signature");
  const unsigned char* p = cert.data();
  std::unique_ptr<X509, void (*)(X509*)> x(d2i_X509(nullptr, &p, long(cert.size())), X509_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(x.get())), 1);
  EXPECT_EQ(EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const uint8_t*>("signed by the key"),
                             17),
            1);
  // The modulus the layer reads is the certificate's.
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(x.get()), "n", &n), 1);
  bytes expected(128);
  BN_bn2binpad(n, expected.data(), 128);
  BN_free(n);
  EXPECT_EQ(load("modulus"), expected);
  // The PIN never reaches the log or the key's journal.
  EXPECT_EQ(log().find(vkey_fixture::kUserPin), std::string::npos);
  vkey::store s;
  ASSERT_EQ(s.open("K1"), vkey::ok);
  for (const auto& e : s.read_journal()) EXPECT_EQ(e.summary.find(vkey_fixture::kUserPin), std::string::npos);
}
