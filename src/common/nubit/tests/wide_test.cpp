// The wide placeholder expansion and the wide log line, in a library whose log is a drive path.
#define NUBIT_LOG_TEMPLATE "v:\\nubit_wide.log"
#include "nubit/basic.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "winport/registry.h"
#include "winport/testing.h"

namespace {

// The v: drive path maps to "drive_v" under the machine root, as the wide log test asserts.
std::string log_file() { return winport::drive_path("v:\\nubit_wide.log"); }

std::wstring expand_w(const wchar_t* src, int* rc = nullptr) {
  // Prefilled with "junk" so that a failure that empties the destination is visible.
  wchar_t out[MAX_PATH] = L"junk";
  int r = xstr_get_real_path(src, out, MAX_PATH);
  if (rc) *rc = r;
  return out;
}

// Sets an environment variable (or unsets it with null) for one scope.
struct env_value {
  std::string name, old;
  bool had;
  env_value(const char* n, const char* v) : name(n), had(::getenv(n) != nullptr) {
    // The old value is copied at once because setenv may overwrite the storage getenv points to.
    if (had) old = ::getenv(n);
    v ? ::setenv(n, v, 1) : ::unsetenv(n);
  }
  // Restores the earlier value, or removes the variable if it had none.
  ~env_value() { had ? ::setenv(name.c_str(), old.c_str(), 1) : ::unsetenv(name.c_str()); }
};

// Sets or deletes PROCESSOR_ARCHITECTURE in the machine environment key that the expander reads.
// The length is in bytes and includes the NUL: "x86" is (3 + 1) × 2 = 8.
void set_architecture(const wchar_t* arch) {
  HKEY h;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                           L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", 0,
                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
  if (arch)
    RegSetValueExW(h, L"PROCESSOR_ARCHITECTURE", 0, REG_SZ, reinterpret_cast<const BYTE*>(arch),
                   static_cast<DWORD>((std::wcslen(arch) + 1) * sizeof(WCHAR)));
  else
    RegDeleteValueW(h, L"PROCESSOR_ARCHITECTURE");
  RegCloseKey(h);
}

TEST(XstrGetRealPathWide, ExpandsOnlyTheFirstKindThatOccurs) {
  // Fixed drive and system root values make the {pf}, {pf32} and {sys32} rows predictable.
  env_value drive("SystemDrive", "C:"), sysroot("SystemRoot", "C:/Windows");
  const std::wstring tmp = winport::utf8_to_wide(winport::root() + "/Temp");
  const std::wstring cad = winport::utf8_to_wide(winport::special_folder(CSIDL_COMMON_APPDATA));
  std::wstring local = winport::utf8_to_wide(winport::special_folder(CSIDL_LOCAL_APPDATA));
  const std::wstring locallow = local.substr(0, local.find(L"Local")) + L"LocalLow";
  struct row {
    const wchar_t* src;
    std::wstring out;
  } rows[] = {
      {L"plain/path", L"plain/path"},
      {L"{tmp}/a_install_end", tmp + L"/a_install_end"},
      {L"{commonappdata}/x/{tmp}", cad + L"/x/{tmp}"},
      {L"{pf}{tmp}{tmp}", L"{pf}" + tmp + tmp},
      {L"{locallow}/TAVI", locallow + L"/TAVI"},
      {L"{pf32}/x", L"C:/Program Files (x86)//x"},
      {L"{pf}/x", L"C:/Program Files//x"},
      {L"{sys32}x", L"C:/Windows/SysWOW64/x"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.out, expand_w(r.src)) << winport::wide_to_utf8(r.src);

  // With x86 recorded, {pf32} gives plain Program Files and {sys32} gives System32. IA64 gives the
  // (x86) folder again.
  set_architecture(L"x86");
  EXPECT_EQ(L"C:/Program Files/x", expand_w(L"{pf32}x"));
  EXPECT_EQ(L"C:/Windows/System32/x", expand_w(L"{sys32}x"));
  set_architecture(L"IA64");
  EXPECT_EQ(L"C:/Program Files (x86)/x", expand_w(L"{pf32}x"));
  // Deleting the value returns the registry to the state the first rows ran under.
  set_architecture(nullptr);
}

TEST(XstrGetRealPathWide, FailuresEmptyTheDestination) {
  std::remove(log_file().c_str());
  int rc = 0;
  {
    // Without SystemDrive, {pf} cannot be expanded. The result is XSTR_PATH_QUERY_FAILED, an empty
    // destination and one ERR line.
    env_value drive("SystemDrive", nullptr);
    EXPECT_EQ(L"", expand_w(L"{pf}/x", &rc));
    EXPECT_EQ(XSTR_PATH_QUERY_FAILED, rc);
  }
  // regex_match needs the log to hold exactly this one line, which is why the file was removed
  // first.
  const std::regex line(R"(\[ERR\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[nubit/basic\]\[\d+\] )"
                        R"(xstr_get_real_path->GetEnvironmentVariableW 203\n)");
  const std::string log = winport_test::read_file(log_file());
  EXPECT_TRUE(std::regex_match(log, line)) << log;

  wchar_t small[8];
  // Eight wide characters: "12345678" needs 9 with its NUL and fails, "1234567" fits exactly, and
  // an expansion that overflows also empties the buffer.
  EXPECT_EQ(-1, xstr_get_real_path(L"{tmp}/x", small, 8));
  EXPECT_EQ(L"", std::wstring(small));
  EXPECT_EQ(-1, xstr_get_real_path(L"12345678", small, 8));
  EXPECT_EQ(0, xstr_get_real_path(L"1234567", small, 8));
}

TEST(XlogWriteWide, WritesTheMessageInCodePage936ToTheDrivePath) {
  std::remove(log_file().c_str());
  xlog_write_w(XLOG_LEVEL_ERR, 2476, "nubit/basic", L"store [%ls][%d]\r\n", L"证书", 5);
  const std::string log = winport_test::read_file(log_file());
  // The drive's folder lies under the machine root.
  EXPECT_EQ(winport::root() + "/drive_v/nubit_wide.log", log_file());
  // The two characters become 4 bytes in the ANSI code page, and the log line must hold those
  // bytes, not UTF-8.
  const std::string gbk = winport::wide_to_acp(L"证书");
  ASSERT_EQ(4u, gbk.size());
  const std::regex line(R"(\[ERR\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[nubit/basic\]\[2476\] store \[)" + gbk +
                        R"(\]\[5\]\r\n)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

}  // namespace
