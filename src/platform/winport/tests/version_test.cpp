#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "winport/fs.h"
#include "winport/module.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/version.h"

namespace {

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
  uint32_t head[3] = {5, c.descsz, 1};
  char owner[8] = {};
  std::strncpy(owner, c.owner, sizeof owner - 1);
  uint32_t version[4] = {1, 2, 3, 4};
  Elf64_Phdr ph{};
  ph.p_type = PT_NOTE;
  ph.p_offset = sizeof eh + sizeof ph;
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
  DWORD handle = 7;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  if (size == 0) return false;
  std::vector<unsigned char> block(size);
  EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, size - 1, block.data()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return false;
  void* value = nullptr;
  UINT len = 0;
  EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\080404b0\\FileVersion", &value, &len));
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
    std::wstring path = winport::utf8_to_wide(write_elf("elf" + std::to_string(n++), c));
    VS_FIXEDFILEINFO fi{};
    ASSERT_EQ(fixed_info(path, fi), c.has_version);
    if (!c.has_version) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
      continue;
    }
    EXPECT_EQ(fi.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fi.dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fi.dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(fi.dwProductVersionMS, fi.dwFileVersionMS);
    EXPECT_EQ(fi.dwFileType, c.type == ET_EXEC ? VFT_APP : VFT_DLL);
  }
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
  std::ofstream(text) << "no version here";
  struct {
    std::wstring path;
    DWORD error;
  } cases[] = {
      {winport::utf8_to_wide(text), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {L"/bin/sh", ERROR_RESOURCE_TYPE_NOT_FOUND},  // an ELF program built elsewhere
      {winport::utf8_to_wide(winport_test::test_root() + "/Temp/missing.exe"), ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    DWORD handle = 0;
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
