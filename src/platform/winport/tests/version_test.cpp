/*
 * Checks the file-version calls against ELF files and the test's own binaries. write_elf builds a
 * tiny ELF64 whose only note may carry a version, and fixed_info runs the size, fill and query
 * calls in that order. Notes owned by "TAVI" give a VS_FIXEDFILEINFO, while the other cases tried
 * fail with ERROR_RESOURCE_TYPE_NOT_FOUND. The remaining tests check the string table, that the
 * program and the library behind kernel32 share one version, and the errors for plain and missing
 * files.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "winport/fs.h"
#include "winport/module.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/version.h"

namespace {

// One file to write and the outcome expected from it; has_version is what fixed_info must return.
struct elf_case {
  const char* what;
  uint16_t type;
  const char* owner;
  uint32_t descsz;
  uint64_t filesz;  // 0: the note's own size
  bool has_version;
};

// A minimal ELF64 file whose one program header is a PT_NOTE holding one note.
std::string write_elf(const std::string& name, const elf_case& c) {
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = c.type;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 1;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  // Note header: namesz, descsz, type. namesz 5 covers "TAVI" plus its NUL, padded to the 8-byte
  // owner field; descsz 0xFFFFFFF0 claims far more than the 16 version bytes written.
  uint32_t head[3] = {5, c.descsz, 1};
  char owner[8] = {};
  // The buffer is zeroed and at most 7 bytes are copied, so the owner always ends in a NUL.
  std::strncpy(owner, c.owner, sizeof owner - 1);
  // Read back as dwFileVersionMS 0x00010002 and dwFileVersionLS 0x00030004, so each word fills one
  // 16-bit half.
  uint32_t version[4] = {1, 2, 3, 4};
  Elf64_Phdr ph{};
  ph.p_type = PT_NOTE;
  ph.p_offset = sizeof eh + sizeof ph;
  // By default 12 + 8 + 16 = 36 bytes; the 1 MiB case makes the note area run past the end of the
  // file.
  ph.p_filesz = c.filesz ? c.filesz : sizeof head + sizeof owner + sizeof version;
  ph.p_align = 4;
  std::string path = winport_test::test_root() + "/Temp/" + name;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(&eh), sizeof eh);
  f.write(reinterpret_cast<const char*>(&ph), sizeof ph);
  f.write(reinterpret_cast<const char*>(head), sizeof head);
  f.write(owner, sizeof owner);
  f.write(reinterpret_cast<const char*>(version), sizeof version);
  return path;
}

bool fixed_info(const std::wstring& path, VS_FIXEDFILEINFO& out) {
  // Starts nonzero so the check below proves the size call writes 0 to it.
  DWORD handle = 7;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  if (size == 0) return false;
  std::vector<unsigned char> block(size);
  // One byte short must fail with ERROR_INSUFFICIENT_BUFFER before the full-size call is tried.
  EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, size - 1, block.data()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return false;
  void* value = nullptr;
  UINT len = 0;
  // The root block "\\" is the fixed file info.
  if (!VerQueryValueW(block.data(), L"\\", &value, &len)) return false;
  EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  std::memcpy(&out, value, sizeof out);
  return true;
}

TEST(FileVersion, ReadFromTheVersionNote) {
  const elf_case cases[] = {
      {"program", ET_EXEC, "TAVI", 16, 0, true},
      {"library", ET_DYN, "TAVI", 16, 0, true},
      {"other owner", ET_EXEC, "GNU", 16, 0, false},
      {"note larger than its area", ET_EXEC, "TAVI", 0xFFFFFFF0u, 0, false},
      {"area past the end of the file", ET_EXEC, "TAVI", 16, 1u << 20, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own file, elf0 to elf4.
    std::wstring path = winport::utf8_to_wide(write_elf("elf" + std::to_string(n++), c));
    VS_FIXEDFILEINFO fi{};
    ASSERT_EQ(fixed_info(path, fi), c.has_version);
    if (!c.has_version) {
      // A rejected file makes the size call return 0, so fixed_info stops there and that call's
      // error is the last one.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
      continue;
    }
    EXPECT_EQ(fi.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fi.dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fi.dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(fi.dwProductVersionMS, fi.dwFileVersionMS);
    // ET_EXEC maps to VFT_APP and ET_DYN to VFT_DLL.
    EXPECT_EQ(fi.dwFileType, c.type == ET_EXEC ? VFT_APP : VFT_DLL);
  }
}

// The string table of a file: each value asked for by name, "" when it has none.
std::map<std::string, std::string> strings_of(const std::wstring& path, const std::vector<std::wstring>& names) {
  std::map<std::string, std::string> out;
  // A size of 0 gives an empty block, and the map comes back empty.
  std::vector<unsigned char> block(GetFileVersionInfoSizeW(path.c_str(), nullptr));
  if (block.empty() || !GetFileVersionInfoW(path.c_str(), 0, DWORD(block.size()), block.data())) return out;
  for (const auto& name : names) {
    void* value = nullptr;
    UINT chars = 0;
    // Only the 0804/04B0 table is queried; a name missing there is left out of the map.
    std::wstring query = L"\\StringFileInfo\\080404B0\\" + name;
    if (VerQueryValueW(block.data(), query.c_str(), &value, &chars)) {
      // The length counts the terminating NUL.
      EXPECT_EQ(chars, std::wcslen(static_cast<wchar_t*>(value)) + 1);
      // Keyed by the name as asked, so the lowercase "fileversion" stays its own key.
      out[winport::wide_to_utf8(name)] = winport::wide_to_utf8(static_cast<wchar_t*>(value));
    }
  }
  return out;
}

// Our binaries carry a string table in one language (Chinese, Unicode), with the suite's values
// where a module gives none of its own; names are matched without regard to case.
TEST(FileVersion, StringTableOfOurBinaries) {
  wchar_t self[4096];
  DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  ASSERT_GT(n, 0u);
  std::vector<unsigned char> block(GetFileVersionInfoSizeW(self, nullptr));
  ASSERT_FALSE(block.empty());
  ASSERT_TRUE(GetFileVersionInfoW(self, 0, DWORD(block.size()), block.data()));
  void* value = nullptr;
  UINT size = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &size));
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(static_cast<WORD*>(value)[0], 0x0804);
  EXPECT_EQ(static_cast<WORD*>(value)[1], 0x04B0);
  // The 040904b0 table does not exist, since the binary carries one language only.
  EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &value, &size));
  EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\080404b0\\NoSuchName", &value, &size));
  // "fileversion" is asked in lowercase to show that names match without regard to case.
  auto got = strings_of(self, {L"fileversion", L"CompanyName", L"ProductName", L"OriginalFilename"});
  EXPECT_EQ(got["fileversion"].size() > 0, true);
  EXPECT_EQ(got["CompanyName"], "TAVI");
  EXPECT_EQ(got["ProductName"], "TAVI数字证书客户端");
  EXPECT_EQ(got["OriginalFilename"], "winport_tests");
}


TEST(FileVersion, OurBinariesCarryTheBuildVersion) {
  wchar_t self[4096];
  DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  ASSERT_GT(n, 0u);
  VS_FIXEDFILEINFO program{}, library{};
  ASSERT_TRUE(fixed_info(self, program));
  EXPECT_EQ(program.dwFileType, static_cast<DWORD>(VFT_APP));
  // The runtime library carries the same version.
  ASSERT_GT(GetModuleFileNameW(GetModuleHandleW(L"kernel32"), self, 4096), 0u);
  ASSERT_TRUE(fixed_info(self, library));
  EXPECT_EQ(library.dwFileType, static_cast<DWORD>(VFT_DLL));
  EXPECT_EQ(library.dwFileVersionMS, program.dwFileVersionMS);
  EXPECT_EQ(library.dwFileVersionLS, program.dwFileVersionLS);
}

TEST(FileVersion, FilesWithoutAVersion) {
  std::string text = winport_test::test_root() + "/Temp/plain.txt";
  // The temporary stream writes the file and closes it at the end of the statement.
  std::ofstream(text) << "no version here";
  struct {
    std::wstring path;
    DWORD error;
  } cases[] = {
      {winport::utf8_to_wide(text), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {L"/bin/sh", ERROR_RESOURCE_TYPE_NOT_FOUND},  // an ELF program built elsewhere
      {winport::utf8_to_wide(winport_test::test_root() + "/Temp/missing.exe"), ERROR_FILE_NOT_FOUND},
  };
  // A missing file fails with ERROR_FILE_NOT_FOUND, while existing files without a version fail
  // with the resource error.
  for (const auto& c : cases) {
    DWORD handle = 0;
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
