// The version blocks of the deliverables that carry their own: file and product versions and the
// description, read through the runtime's version functions as the suite's callers read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "winport/testing.h"
#include "winport/text.h"
#include "winport/version.h"

namespace {

// One module's expected version data: its built path plus the strings its fixed and string version
// blocks must show.
struct module_case {
  std::string path;
  const char *file_version, *product_version, *description, *original_name;
};

std::string query(std::vector<unsigned char>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT chars = 0;
  std::wstring q = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
  if (!VerQueryValueW(block.data(), q.c_str(), &value, &chars)) return "<none>";
  return winport::wide_to_utf8(static_cast<const wchar_t*>(value));
}

TEST(VersionInfo, ModulesCarryTheirOwnBlocks) {
  const std::string bin = winport_test::build_bin_dir(), lib = winport_test::build_lib_dir();
  const module_case cases[] = {
      {lib + "/libtavi_sof_client_com.so", "1.0.5.1", "1.0.0.0", "国密0020接口", "tavi_sof_client_com.dll"},
      {bin + "/tavi_testkey", "1.0.6.0", "4.0.13.0", "证书检测工具", "tavi_testkey"},
      {lib + "/libtavi_is.so", "1.0.0.0", "1.0.0.0", "Innosetup工具库", "libtavi_is.so"},
      {bin + "/shutter", "1.0.0.0", "1.0.0.0", "shutter 应用程序", "shutter"},
      {lib + "/libtavi_RegTaviCertificates.so", "1.0.0.0", "1.0.0.0", "tavi_RegTaviCertificates",
       "libtavi_RegTaviCertificates.so"},
      // A module without its own: the suite's.
      {bin + "/devprobe_show", "1.0.0.0", "1.0.0.0", "devprobe_show", "devprobe_show"},
  };
  for (const auto& c : cases) {
    // Tags every failure inside this loop with the module's path.
    SCOPED_TRACE(c.path);
    const std::wstring path = winport::utf8_to_wide(c.path);
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    // An ASSERT inside the loop ends the whole test at the first module without a block, so the
    // later cases are not checked.
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    void* value = nullptr;
    UINT len = 0;
    // The root path "\\" yields the fixed binary VS_FIXEDFILEINFO part of the block.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &len));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    auto text = [](DWORD ms, DWORD ls) {
      return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
             std::to_string(ls & 0xFFFF);
    };
    EXPECT_EQ(text(fixed->dwFileVersionMS, fixed->dwFileVersionLS), c.file_version);
    EXPECT_EQ(text(fixed->dwProductVersionMS, fixed->dwProductVersionLS), c.product_version);
    // The string versions must match the numeric ones read above.
    EXPECT_EQ(query(block, L"FileVersion"), c.file_version);
    EXPECT_EQ(query(block, L"ProductVersion"), c.product_version);
    EXPECT_EQ(query(block, L"FileDescription"), c.description);
    EXPECT_EQ(query(block, L"OriginalFilename"), c.original_name);
    EXPECT_EQ(query(block, L"CompanyName"), "TAVI");
    EXPECT_EQ(query(block, L"LegalCopyright"), "Copyright (C) TAVI");
  }
}

}  // namespace
