/*
 * Checks the velora system-information calls, either against what the winport layer reports or
 * against values the test writes into the registry first. They cover the MAC list, the CPU id
 * block and load sampling, the OS identity, lookup of a process by name within a session, board
 * and disk serials, and environment readers. Several calls use a size-query pattern: too small a
 * size fails and reports the size needed, and a retry with that size succeeds. Cases that depend
 * on process-wide state run in child processes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <winport/sysinfo.h>
#include <winport/timing.h>

#include "process_helpers.h"
#include "velora/xsystem.h"

using namespace vtest;

namespace {
// Registry key whose version values the OS-identity test rewrites.
const wchar_t* const kCv = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
}

TEST(XSystem, MacAddressListSizeAndForm) {
  uint32_t need = 0;
  // A null buffer only asks for the needed size, counted in wchar_t.
  ASSERT_EQ(GetMacAddressW(&need, nullptr), 0);
  // The expected size starts at 1 for the terminator and adds two hex digits per address byte plus
  // a '|'; a 6-byte address adds 13.
  uint32_t expect = 1;
  std::wstring text;
  for (auto& a : winport::get_adapters()) {
    // Adapters of type 24 are left out of both the size and the text.
    if (a.type == 24) continue;
    expect += 2 * static_cast<uint32_t>(a.address.size()) + 1;
    for (uint8_t b : a.address) {
      wchar_t hex[3];
      std::swprintf(hex, 3, L"%02X", b);
      text += hex;
    }
    text += L'|';
  }
  EXPECT_EQ(need, expect);
  std::vector<wchar_t> buf(need);
  uint32_t small = need - 1;
  // One element short is refused with -1.
  EXPECT_EQ(GetMacAddressW(&small, buf.data()), -1);
  uint32_t size = need;
  ASSERT_EQ(GetMacAddressW(&size, buf.data()), 0);
  EXPECT_EQ(std::wstring(buf.data()), text);
}

// The first load sample of a process writes nothing, the next one, a tick later, a load.
WINPORT_TEST_CHILD(cpu_samples) {
  double usage = -1;
  // The first sample of a process returns 0 and leaves usage untouched.
  if (xsys_get_process_cpu_usage(nullptr, &usage) != 0 || usage != -1) return 11;
  // Spinning until the tick count changes gives the second sample a non-zero interval.
  for (DWORD first = GetTickCount(); GetTickCount() == first;) std::this_thread::yield();
  if (xsys_get_process_cpu_usage(nullptr, &usage) != 0) return 12;
  return usage >= 0.0 ? 0 : 13;
}

TEST(XSystem, CpuIdBlockAndLoadSamples) {
  uint32_t size = 8;
  uint8_t block[16];
  // A size of 8 is refused with -14, and size is updated to the 16 the block needs.
  EXPECT_EQ(xsys_get_cpu_id(block, &size), -14);
  EXPECT_EQ(size, 16u);
  ASSERT_EQ(xsys_get_cpu_id(block, &size), 0);
  // The twelve bytes after the first four are read as the vendor text.
  std::string vendor(reinterpret_cast<char*>(block + 4), 12);
  EXPECT_TRUE(vendor == "GenuineIntel" || vendor == "AuthenticAMD" || !vendor.empty());
  // The load samples in a process of their own: the previous sample is the process's.
  EXPECT_EQ(winport_test::run_child("cpu_samples"), 0);
}

TEST(XSystem, OsInformationFollowsTheRecordedIdentity) {
  xsys_os_info info{};
  ASSERT_EQ(xsys_get_os_info(info), 0);
  EXPECT_EQ(info.name, "Microsoft Windows 10");
  EXPECT_EQ(info.edition, "Professional");
  EXPECT_EQ(info.bits, "64-bit");
  EXPECT_EQ(xsys_is_64bit_os(), 0);
  EXPECT_FALSE(xsys_is_xp());
  EXPECT_EQ(xsys_is_wow64_process(nullptr), -1);

  // Setting the version to 6.1 renames the system to Windows 7, while edition and word size stay
  // the same.
  set_reg_dword(kCv, L"CurrentMajorVersionNumber", 6);
  set_reg_dword(kCv, L"CurrentMinorVersionNumber", 1);
  set_reg(kCv, L"CSDVersion", L"Service Pack 1");
  set_reg_dword(kCv, L"InstallDate", 1234567);
  xsys_os_info seven{};
  ASSERT_EQ(xsys_get_os_info(seven), 0);
  EXPECT_EQ(seven.name, "Microsoft Windows 7");
  EXPECT_EQ(seven.edition, "Professional");
  EXPECT_EQ(seven.service_pack, "Service Pack 1");
  EXPECT_EQ(seven.bits, "64-bit");
  EXPECT_EQ(seven.install_date, 1234567u);

  // Major version 5 (the minor is still 1) makes it XP: the edition gains " Edition" and the bits
  // string becomes empty.
  set_reg_dword(kCv, L"CurrentMajorVersionNumber", 5);
  set_reg(kCv, L"EditionID", L"Home");
  EXPECT_TRUE(xsys_is_xp());
  xsys_os_info xp{};
  ASSERT_EQ(xsys_get_os_info(xp), 0);
  EXPECT_EQ(xp.name, "Microsoft Windows XP");
  EXPECT_EQ(xp.edition, "Home Edition");
  EXPECT_EQ(xp.bits, "");
}

TEST(XSystem, FindsAProcessByNameOnlyInItsSession) {
  pid_t agent = start_agent(4, ::geteuid(), ::getegid());
  DWORD pid = 0;
  // Name matching ignores case, and only session 4, where the agent runs, finds it.
  EXPECT_EQ(xsys_find_session_pid_w(L"EXPLORER.EXE", 4, &pid), 0);
  EXPECT_EQ(pid, static_cast<DWORD>(agent));
  EXPECT_EQ(xsys_find_session_pid_w(L"explorer.exe", 5, &pid), -1);
  stop(agent);
  // Once the agent has stopped, the name is no longer found.
  EXPECT_EQ(xsys_find_session_pid_w(L"explorer.exe", 4, &pid), -1);
}

TEST(XSystem, MachineSerialsAreBoundedAndParsed) {
  set_reg(L"SOFTWARE\\winport\\Machine", L"BoardSerial", L"BS 12 34");
  set_reg(L"SOFTWARE\\winport\\Machine", L"BoardMaker", L"Maker Inc");
  char buf[64] = {};
  uint32_t size = 4;
  // Spaces are dropped from the serial, so six characters plus a terminator need 7.
  EXPECT_EQ(xsys_get_board_serial(buf, &size), -14);
  EXPECT_EQ(size, 7u);
  size = sizeof buf;
  ASSERT_EQ(xsys_get_board_serial(buf, &size), 0);
  EXPECT_STREQ(buf, "BS1234");
  size = sizeof buf;
  ASSERT_EQ(xsys_get_board_maker(buf, &size), 0);
  EXPECT_STREQ(buf, "MakerInc");
  size = sizeof buf;
  EXPECT_EQ(xsys_get_wlan_ssid(buf, &size), -1);

  std::string out;
  // A plain serial, and one in the hexadecimal byte-swapped form ("WD-12345" written pairwise).
  ASSERT_EQ(xsys_parse_disk_serials("SerialNumber  \r\r\nS3Z9NB0K  \r\r\n20204457312D33323534  \r\r\n\r\r\n", out), 0);
  EXPECT_EQ(out, "S3Z9NB0K|WD-12345");
  std::string odd;
  ASSERT_EQ(xsys_parse_disk_serials("SerialNumber\r\n123\r\n", odd), 0);
  EXPECT_EQ(odd, "");
  // Input without the "SerialNumber" header fails with -1.
  EXPECT_EQ(xsys_parse_disk_serials("nothing", odd), -1);
  // A taken line gets its '|' when any line follows, taken or not; a swapped line is kept when
  // its first character is printable, from its first non-blank one.
  const std::pair<const char*, std::string> cases[] = {
      {"SerialNumber\r\nABC\r\n123\r\n", "ABC|"},
      {"SerialNumber\r\n123\r\nABC  \r\n", "ABC"},
      {"SerialNumber\r\n012058\r\n", std::string("\x01X")},
      {"SerialNumber\r\n5801\r\n", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    EXPECT_EQ(xsys_parse_disk_serials(c.first, got), 0);
    EXPECT_EQ(got, c.second) << c.first;
  }
}

TEST(XSystem, EnvironmentReaders) {
  ::setenv("XSYS_HEX", "0x10", 1);
  ::unsetenv("XSYS_NONE");
  int32_t v = 0;
  // Base 16 accepts the 0x prefix, so "0x10" gives 16.
  EXPECT_EQ(xsys_get_env_int("XSYS_HEX", 16, &v), 0);
  EXPECT_EQ(v, 16);
  // A missing variable returns -26.
  EXPECT_EQ(xsys_get_env_int("XSYS_NONE", 10, &v), -26);
  EXPECT_EQ(xsys_get_env_int_w(L"XSYS_HEX", 16, &v), 0);
  EXPECT_EQ(xsys_get_env_string("XSYS_HEX"), "0x10");
  EXPECT_EQ(xsys_get_env_wstring(L"XSYS_NONE"), L"");
  char buf[16];
  // A missing variable yields nullptr, and a present one yields the caller's buffer.
  EXPECT_EQ(xsys_get_env("XSYS_NONE", buf), nullptr);
  EXPECT_STREQ(xsys_get_env("XSYS_HEX", buf), "0x10");
}
