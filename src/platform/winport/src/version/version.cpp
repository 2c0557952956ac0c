// Version blocks read from the "TAVI" version note of an ELF file.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "winport/fs.h"
#include "winport/process.h"
#include "winport/version.h"

namespace winport {
namespace {

constexpr uint32_t kBlockMagic = 0x49565654;  // "TVVI"
constexpr uint32_t kNoteType = 1;
constexpr size_t kMaxNoteArea = 64 * 1024;

struct version_block {
  DWORD size;
  DWORD magic;
  VS_FIXEDFILEINFO fixed;
};

class elf_file {
 public:
  explicit elf_file(int fd) : fd_(fd) {}
  bool read(uint64_t offset, void* out, size_t n) const {
    return ::pread(fd_, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  }

 private:
  int fd_;
};

// Looks for the "TAVI" note in one note area; true with the four numbers when found.
bool scan_notes(const elf_file& f, uint64_t offset, uint64_t size, uint64_t align, uint32_t version[4]) {
  if (size == 0 || size > kMaxNoteArea) return false;
  std::vector<uint8_t> area(size);
  if (!f.read(offset, area.data(), area.size())) return false;
  size_t at = 0;
  size_t step = align == 8 ? 8 : 4;
  auto padded = [step](size_t v) { return (v + step - 1) & ~(step - 1); };
  while (at + 12 <= area.size()) {
    uint32_t namesz, descsz, type;
    std::memcpy(&namesz, &area[at], 4);
    std::memcpy(&descsz, &area[at + 4], 4);
    std::memcpy(&type, &area[at + 8], 4);
    size_t name_at = at + 12;
    if (namesz > area.size() || descsz > area.size()) return false;
    size_t desc_at = name_at + padded(namesz);
    size_t next = desc_at + padded(descsz);
    if (desc_at > area.size() || desc_at + descsz > area.size()) return false;
    if (type == kNoteType && namesz == 5 && std::memcmp(&area[name_at], "TAVI", 5) == 0 && descsz == 16) {
      std::memcpy(version, &area[desc_at], 16);
      return true;
    }
    at = next;
  }
  return false;
}

template <class Ehdr, class Phdr, class Shdr>
bool find_version(const elf_file& f, uint32_t version[4], bool& program) {
  Ehdr eh;
  if (!f.read(0, &eh, sizeof eh)) return false;
  program = eh.e_type == ET_EXEC;
  bool any_notes = false;
  if (eh.e_phentsize == sizeof(Phdr) && eh.e_phnum < 4096) {
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
      Phdr ph;
      if (!f.read(eh.e_phoff + uint64_t(i) * sizeof ph, &ph, sizeof ph)) break;
      if (ph.p_type == PT_INTERP) program = true;
      if (ph.p_type != PT_NOTE) continue;
      any_notes = true;
      if (scan_notes(f, ph.p_offset, ph.p_filesz, ph.p_align, version)) return true;
    }
  }
  // Objects without program headers: their note sections.
  if (!any_notes && eh.e_shentsize == sizeof(Shdr) && eh.e_shnum < 65280) {
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      Shdr sh;
      if (!f.read(eh.e_shoff + uint64_t(i) * sizeof sh, &sh, sizeof sh)) break;
      if (sh.sh_type == SHT_NOTE && scan_notes(f, sh.sh_offset, sh.sh_size, sh.sh_addralign, version)) return true;
    }
  }
  return false;
}

// The file's version block; false with the last error set when it has none.
bool read_block(LPCWSTR path, version_block& out) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string native = path_from_wide(path);
  std::string program = resolve_program(native);
  if (!program.empty()) native = program;
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return false;
  }
  elf_file f(fd);
  unsigned char ident[EI_NIDENT];
  uint32_t v[4] = {};
  bool is_program = false, found = false;
  if (f.read(0, ident, sizeof ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_DATA] == ELFDATA2LSB) {
    if (ident[EI_CLASS] == ELFCLASS64) found = find_version<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(f, v, is_program);
    else if (ident[EI_CLASS] == ELFCLASS32) found = find_version<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(f, v, is_program);
  }
  ::close(fd);
  if (!found) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  auto half = [](uint32_t hi, uint32_t lo) { return static_cast<DWORD>((hi & 0xFFFF) << 16 | (lo & 0xFFFF)); };
  out = version_block{};
  out.size = sizeof out;
  out.magic = kBlockMagic;
  VS_FIXEDFILEINFO& fi = out.fixed;
  fi.dwSignature = VS_FFI_SIGNATURE;
  fi.dwStrucVersion = VS_FFI_STRUCVERSION;
  fi.dwFileVersionMS = fi.dwProductVersionMS = half(v[0], v[1]);
  fi.dwFileVersionLS = fi.dwProductVersionLS = half(v[2], v[3]);
  fi.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  fi.dwFileOS = VOS_NT_WINDOWS32;
  fi.dwFileType = is_program ? VFT_APP : VFT_DLL;
  return true;
}

}  // namespace
}  // namespace winport

using namespace winport;

extern "C" DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
  if (handle) *handle = 0;
  version_block b;
  if (!read_block(path, b)) return 0;
  SetLastError(NO_ERROR);
  return b.size;
}

extern "C" BOOL GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
  version_block b;
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!read_block(path, b)) return FALSE;
  if (size < b.size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, &b, sizeof b);
  SetLastError(NO_ERROR);
  return TRUE;
}

extern "C" BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* value, PUINT size) {
  const auto* b = static_cast<const version_block*>(block);
  if (!b || !sub_block || !value || b->magic != kBlockMagic || b->size != sizeof(version_block)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (std::wcscmp(sub_block, L"\\") != 0) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *value = const_cast<VS_FIXEDFILEINFO*>(&b->fixed);
  if (size) *size = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
