// Self-registration of the COM module, run through regsvr32 as installers do.
#include <gtest/gtest.h>

#include <string>

#include "com_client.h"
#include "winport/registry.h"
#include "winport/text.h"

namespace {

// Key paths relative to a Classes root; the braced GUIDs match the values registration writes
// below.
const std::string kClsid = "CLSID\\{BFEAA574-D032-49EE-BAB4-D09D0D511D52}";
const std::string kLibid = "TypeLib\\{B05451AF-81EB-4EB6-A6FC-B43611B4AA11}";
const std::string kIid = "Interface\\{C78EA776-F888-40BF-A449-11688EEAD537}";
// The machine-wide and per-user Classes roots that HKCR merges.
const char* kMachine = "SOFTWARE\\Classes\\";
const char* kUser = "Software\\Classes\\";

// Opens the key read-only only to test that it exists.
bool has_key(HKEY hive, const std::string& key) {
  HKEY h;
  const std::wstring w = winport::utf8_to_wide(key);
  if (RegOpenKeyExW(hive, w.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// A REG_SZ value, or "<none>".
std::string value(HKEY hive, const std::string& key, const std::string& name = "") {
  const std::wstring k = winport::utf8_to_wide(key), n = winport::utf8_to_wide(name);
  HKEY h;
  if (RegOpenKeyExW(hive, k.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<none>";
  WCHAR data[1024] = {};
  // The size is in bytes and leaves one WCHAR spare, so the zeroed buffer stays terminated even if
  // the stored string lacks a terminator.
  DWORD size = sizeof data - sizeof(WCHAR), type = 0;
  LONG rc = RegQueryValueExW(h, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return "<none>";
  return winport::wide_to_utf8(data);
}

// An ASSERT in a void helper returns only from the helper; the calling test continues.
void make_key(HKEY hive, const std::string& key) {
  HKEY h;
  const std::wstring w = winport::utf8_to_wide(key);
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(hive, w.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr));
  RegCloseKey(h);
}

// An empty name means the key's default value.
struct Expected {
  std::string key, name, value;
};

// Every value registration writes, relative to a Classes root; InprocServer32 must hold the built
// module's path.
std::vector<Expected> expected_values() {
  return {
      {"AppID\\{51655B45-08E3-4A7E-9AEE-A0EA7A8A961D}", "", "tavi_sof_com"},
      {"AppID\\tavi_sof_com.DLL", "AppID", "{51655B45-08E3-4A7E-9AEE-A0EA7A8A961D}"},
      {"tavi_sof_com.SofMain.1", "", "SofMain Class"},
      {"tavi_sof_com.SofMain.1\\CLSID", "", "{BFEAA574-D032-49EE-BAB4-D09D0D511D52}"},
      {"tavi_sof_com.SofMain", "", "SofMain Class"},
      {"tavi_sof_com.SofMain\\CLSID", "", "{BFEAA574-D032-49EE-BAB4-D09D0D511D52}"},
      {"tavi_sof_com.SofMain\\CurVer", "", "tavi_sof_com.SofMain.1"},
      {kClsid, "", "SofMain Class"},
      {kClsid + "\\ProgID", "", "tavi_sof_com.SofMain.1"},
      {kClsid + "\\VersionIndependentProgID", "", "tavi_sof_com.SofMain"},
      {kClsid + "\\InprocServer32", "", TAVI_SOF_COM_MODULE},
      {kClsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {kClsid + "\\TypeLib", "", "{B05451AF-81EB-4EB6-A6FC-B43611B4AA11}"},
      {kClsid + "\\Version", "", "1.0"},
      {kLibid + "\\1.0", "", "tavi_sof_client 1.0 类型库"},
      {kIid, "", "ISofClient"},
      {kIid + "\\TypeLib", "", "{B05451AF-81EB-4EB6-A6FC-B43611B4AA11}"},
  };
}

void expect_registered(HKEY hive, const std::string& base) {
  for (const Expected& e : expected_values())
    EXPECT_EQ(e.value, value(hive, base + e.key, e.name)) << base << e.key << " " << e.name;
  // Programmable has no value, so only its existence is checked.
  EXPECT_TRUE(has_key(hive, base + kClsid + "\\Programmable"));
}

// Every listed key and the whole TypeLib key must be gone, but the AppID and CLSID roots must
// survive.
void expect_removed(HKEY hive, const std::string& base) {
  for (const Expected& e : expected_values()) EXPECT_FALSE(has_key(hive, base + e.key)) << base << e.key;
  EXPECT_FALSE(has_key(hive, base + kLibid));
  // The parent keys stay.
  EXPECT_TRUE(has_key(hive, base + "AppID"));
  EXPECT_TRUE(has_key(hive, base + "CLSID"));
}

// Each test starts unregistered and leaves the class registered machine-wide for the other tests.
class SofComRegistration : public ::testing::Test {
 protected:
  // Unregistering first lets each test start from nothing; TearDown registers again so the object
  // tests still find the class.
  void SetUp() override { ASSERT_EQ(0, com_client::regsvr32("/u")); }
  void TearDown() override { EXPECT_EQ(0, com_client::regsvr32("")); }
};

}  // namespace

TEST_F(SofComRegistration, WritesAndRemovesItsKeys) {
  ASSERT_EQ(0, com_client::regsvr32(""));
  expect_registered(HKEY_LOCAL_MACHINE, kMachine);
  // Registering again deletes the class key and Programmable whole before writing them.
  make_key(HKEY_LOCAL_MACHINE, kMachine + kClsid + "\\Stray");
  make_key(HKEY_LOCAL_MACHINE, kMachine + kClsid + "\\Programmable\\Stray");
  ASSERT_EQ(0, com_client::regsvr32(""));
  expect_registered(HKEY_LOCAL_MACHINE, kMachine);
  EXPECT_FALSE(has_key(HKEY_LOCAL_MACHINE, kMachine + kClsid + "\\Stray"));
  EXPECT_FALSE(has_key(HKEY_LOCAL_MACHINE, kMachine + kClsid + "\\Programmable\\Stray"));
  ASSERT_EQ(0, com_client::regsvr32("/u"));
  expect_removed(HKEY_LOCAL_MACHINE, kMachine);
}

// DllInstall: the command line "user" in any case registers in the user's classes, any other one
// machine-wide. (Machine-wide first: HKCR makes a new key in the user's part when its parent exists
// only there, as the user's AppID and CLSID keys do after a per-user registration.)
TEST_F(SofComRegistration, InstallPerUserOrMachineWide) {
  // /n skips DllRegisterServer and /i passes "users" to DllInstall; "users" is not "user", so this
  // registers machine-wide.
  ASSERT_EQ(0, com_client::regsvr32("/n /i:users"));
  expect_registered(HKEY_LOCAL_MACHINE, kMachine);
  EXPECT_FALSE(has_key(HKEY_CURRENT_USER, kUser + kClsid));
  ASSERT_EQ(0, com_client::regsvr32("/u /n /i:users"));
  expect_removed(HKEY_LOCAL_MACHINE, kMachine);

  // Upper-case "USER" registers per-user, and unregistering with lower-case "user" shows the match
  // ignores case.
  ASSERT_EQ(0, com_client::regsvr32("/n /i:USER"));
  expect_registered(HKEY_CURRENT_USER, kUser);
  EXPECT_FALSE(has_key(HKEY_LOCAL_MACHINE, kMachine + kClsid));
  ASSERT_EQ(0, com_client::regsvr32("/u /n /i:user"));
  expect_removed(HKEY_CURRENT_USER, kUser);
}

TEST_F(SofComRegistration, Regsvr32Failures) {
  // /s stops regsvr32 from showing message boxes, so only its exit code reports the outcome.
  const std::string base = "LD_LIBRARY_PATH='" TAVI_LIB32_DIR "' '" TAVI_REGSVR32 "' /s ";
  auto code = [&](const std::string& args) {
    int status = std::system((base + args).c_str());
    // A run killed by a signal gives -1, which fails every check below.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // Exit codes: 1 for bad arguments, 3 for a module that will not load, 4 for missing entry
  // points.
  EXPECT_EQ(1, code(""));                                  // no module
  EXPECT_EQ(1, code("/n '" TAVI_SOF_COM_MODULE "'"));      // /n without /i
  EXPECT_EQ(3, code("'/nonexistent/libnothing.so'"));      // does not load
  EXPECT_EQ(4, code("'" TAVI_LIB32_DIR "/libtavi_client_saf.so'"));  // no entry points
}
