/*
 * Tests winport's system-information calls: the identity they report by default, how values
 * written under HKEY_LOCAL_MACHINE replace it, and the user and computer name queries. The helpers
 * create a key and write one value, and an ASSERT failing inside them returns only from the
 * helper, not from the calling test. The override test writes all its values before the first
 * query, since the queries are expected to report them.
 */
#include <gtest/gtest.h>

#include "winport/registry.h"
#include "winport/sysinfo.h"
#include "winport/fs.h"

namespace {
void set_value(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(k);
}
void set_text(const wchar_t* key, const wchar_t* name, const std::wstring& v) {
  // The byte size counts the terminating null, so "2600" takes (4 + 1) * sizeof(wchar_t) bytes.
  set_value(key, name, REG_SZ, v.c_str(), static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
}
const wchar_t* const kCv = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
}  // namespace

TEST(SysInfo, DefaultIdentityIsWindows10Workstation64Bit) {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v)));
  EXPECT_EQ(v.dwMajorVersion, 10u);
  EXPECT_EQ(v.dwMinorVersion, 0u);
  EXPECT_EQ(v.dwBuildNumber, 19045u);
  EXPECT_EQ(v.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_EQ(v.wProductType, VER_NT_WORKSTATION);
  DWORD type = 0;
  // Asked with version 10.0 and service pack 0.0, the default product comes back as Professional.
  ASSERT_TRUE(GetProductInfo(10, 0, 0, 0, &type));
  EXPECT_EQ(type, static_cast<DWORD>(PRODUCT_PROFESSIONAL));
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
  BOOL wow = TRUE;
  // A null process handle is accepted here and reports a native, not WOW64, process.
  ASSERT_TRUE(IsWow64Process(nullptr, &wow));
  EXPECT_FALSE(wow);
  OSVERSIONINFOW bad{};
  // A size of 3 bytes fits no version structure, so the call must fail.
  bad.dwOSVersionInfoSize = 3;
  EXPECT_FALSE(GetVersionExW(&bad));
}

TEST(SysInfo, MachineRootOverridesTheIdentity) {
  DWORD five = 5, one = 1;
  // A REG_DWORD value is 4 bytes.
  set_value(kCv, L"CurrentMajorVersionNumber", REG_DWORD, &five, 4);
  set_value(kCv, L"CurrentMinorVersionNumber", REG_DWORD, &one, 4);
  set_text(kCv, L"CurrentBuildNumber", L"2600");
  set_text(kCv, L"CSDVersion", L"Service Pack 2");
  set_text(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", L"PROCESSOR_ARCHITECTURE", L"x86");
  set_text(L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", L"ProductType", L"ServerNT");
  OSVERSIONINFOEXA v{};
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v)));
  EXPECT_EQ(v.dwMajorVersion, 5u);
  EXPECT_EQ(v.dwMinorVersion, 1u);
  EXPECT_EQ(v.dwBuildNumber, 2600u);
  EXPECT_STREQ(v.szCSDVersion, "Service Pack 2");
  // No separate service pack number is written, so the major number 2 is expected to come from the
  // CSDVersion text.
  EXPECT_EQ(v.wServicePackMajor, 2);
  EXPECT_EQ(v.wProductType, VER_NT_SERVER);
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);

  set_text(L"SOFTWARE\\winport\\Machine", L"BoardSerial", L"BSN-1");
  // The literal's implicit null adds the empty string that ends the REG_MULTI_SZ list, and sizeof
  // counts it.
  const wchar_t disks[] = L"D1\0D2\0";
  set_value(L"SOFTWARE\\winport\\Machine", L"DiskSerials", REG_MULTI_SZ, disks, sizeof disks);
  auto m = winport::get_machine_identity();
  EXPECT_EQ(m.board_serial, "BSN-1");
  EXPECT_EQ(m.disk_serials, (std::vector<std::string>{"D1", "D2"}));
}

TEST(SysInfo, UserAndComputerNames) {
  char name[64];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetUserNameA(name, &size));
  EXPECT_EQ(std::string(name), winport::user_name());
  // On success the size reported includes the terminating null.
  EXPECT_EQ(size, winport::user_name().size() + 1);
  DWORD small = 1;
  EXPECT_FALSE(GetUserNameA(name, &small));
  // A buffer that is too small makes the call fail and report the size it needs.
  EXPECT_EQ(small, winport::user_name().size() + 1);
  wchar_t host[MAX_COMPUTERNAME_LENGTH + 1];
  size = MAX_COMPUTERNAME_LENGTH + 1;
  EXPECT_TRUE(GetComputerNameW(host, &size));
  // Unlike GetUserNameA, the size returned here leaves out the terminator.
  EXPECT_EQ(size, std::wcslen(host));
}
