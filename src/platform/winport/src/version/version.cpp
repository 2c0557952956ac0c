// Version blocks read from the "TAVI" version note of an ELF file.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../registry/store.h"
#include "winport/fs.h"
#include "winport/process.h"
#include "winport/text.h"
#include "winport/version.h"

namespace winport {
namespace {

// Marks blocks built by read_block; valid_block checks for it.
constexpr uint32_t kBlockMagic = 0x49565654;  // "TVVI"
constexpr uint32_t kNoteType = 1;
constexpr uint32_t kStringsNoteType = 2;
// The one language of the string table: Chinese (PRC), Unicode.
constexpr WORD kLanguage = 0x0804;
constexpr WORD kCodePage = 0x04B0;
// Note areas larger than 64 KiB are skipped.
constexpr size_t kMaxNoteArea = 64 * 1024;

// A version block: this head, then `count` pairs of NUL-terminated wide name and value.
struct version_block {
  // Length of the whole block, string table included.
  DWORD size;
  DWORD magic;
  VS_FIXEDFILEINFO fixed;
  // Language and code page, exposed as \VarFileInfo\Translation and used to name the string table.
  WORD translation[2];
  DWORD count;
};

class elf_file {
 public:
  explicit elf_file(int fd) : fd_(fd) {}
  // Succeeds only when exactly n bytes are read, so a short read at end of file counts as failure.
  // The fd belongs to the caller.
  bool read(uint64_t offset, void* out, size_t n) const {
    return ::pread(fd_, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  }

 private:
  int fd_;
};

// What the "TAVI" notes of a file hold: the suite's four numbers (type 1) and the module's own
// version strings (type 2: NUL-terminated UTF-8 names and values in turn, then an empty name).
struct found_notes {
  // Each flag keeps the first note of its type; later notes of that type are ignored.
  bool numbers = false;
  uint32_t version[4] = {};
  bool strings = false;
  std::vector<std::pair<std::string, std::string>> values;
};

void read_strings(const uint8_t* at, size_t n, found_notes& out) {
  std::vector<std::string> words;
  size_t from = 0;
  // Splits at each NUL and stops at the first empty word. A final word with no NUL is dropped, and
  // so is a name without a value: "A\0B\0C\0\0" gives only the pair A, B.
  for (size_t i = 0; i < n; ++i)
    if (at[i] == 0) {
      if (i == from) break;  // the empty name ends the table
      words.emplace_back(reinterpret_cast<const char*>(at + from), i - from);
      from = i + 1;
    }
  for (size_t i = 0; i + 1 < words.size(); i += 2) out.values.emplace_back(words[i], words[i + 1]);
  out.strings = true;
}

// Reads the "TAVI" notes of one note area.
void scan_notes(const elf_file& f, uint64_t offset, uint64_t size, uint64_t align, found_notes& out) {
  // Each note is a 12-byte head (namesz, descsz, type), then a name and a descriptor, each padded
  // to the area's alignment. With 4-byte padding, namesz 5 rounds to 8, so the descriptor starts
  // 20 bytes after the head.
  if (size == 0 || size > kMaxNoteArea) return;
  std::vector<uint8_t> area(size);
  if (!f.read(offset, area.data(), area.size())) return;
  size_t at = 0;
  size_t step = align == 8 ? 8 : 4;
  // The mask works because step is 4 or 8, a power of two.
  auto padded = [step](size_t v) { return (v + step - 1) & ~(step - 1); };
  while (at + 12 <= area.size()) {
    uint32_t namesz, descsz, type;
    std::memcpy(&namesz, &area[at], 4);
    std::memcpy(&descsz, &area[at + 4], 4);
    std::memcpy(&type, &area[at + 8], 4);
    size_t name_at = at + 12;
    // Any size that reaches past the area ends the scan of this area.
    if (namesz > area.size() || descsz > area.size()) return;
    size_t desc_at = name_at + padded(namesz);
    size_t next = desc_at + padded(descsz);
    if (desc_at > area.size() || desc_at + descsz > area.size()) return;
    // namesz 5 covers "TAVI" and its NUL.
    bool ours = namesz == 5 && std::memcmp(&area[name_at], "TAVI", 5) == 0;
    // The numbers note must hold exactly four 32-bit values, read in host byte order; read_block
    // has checked the file is little-endian.
    if (ours && type == kNoteType && descsz == 16 && !out.numbers) {
      std::memcpy(out.version, &area[desc_at], 16);
      out.numbers = true;
    } else if (ours && type == kStringsNoteType && !out.strings) {
      read_strings(&area[desc_at], descsz, out);
    }
    at = next;
  }
}

// Fills notes from PT_NOTE segments, or from SHT_NOTE sections only when no note segment exists.
// It marks the file a program when its type is ET_EXEC or it has a PT_INTERP segment, so a
// position-independent executable with an interpreter counts as a program. A table whose entry
// size does not match the struct is skipped, and an unreadable entry ends the loop.
template <class Ehdr, class Phdr, class Shdr>
void find_version(const elf_file& f, found_notes& out, bool& program) {
  Ehdr eh;
  if (!f.read(0, &eh, sizeof eh)) return;
  program = eh.e_type == ET_EXEC;
  bool any_notes = false;
  if (eh.e_phentsize == sizeof(Phdr) && eh.e_phnum < 4096) {
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
      Phdr ph;
      if (!f.read(eh.e_phoff + uint64_t(i) * sizeof ph, &ph, sizeof ph)) break;
      if (ph.p_type == PT_INTERP) program = true;
      if (ph.p_type != PT_NOTE) continue;
      any_notes = true;
      scan_notes(f, ph.p_offset, ph.p_filesz, ph.p_align, out);
    }
  }
  // Objects without program headers: their note sections.
  if (!any_notes && eh.e_shentsize == sizeof(Shdr) && eh.e_shnum < 65280) {
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      Shdr sh;
      if (!f.read(eh.e_shoff + uint64_t(i) * sizeof sh, &sh, sizeof sh)) break;
      if (sh.sh_type == SHT_NOTE) scan_notes(f, sh.sh_offset, sh.sh_size, sh.sh_addralign, out);
    }
  }
}

// "a.b.c.d" into four numbers; false unless it has that form.
bool parse_version(const std::string& text, uint32_t v[4]) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  v[0] = a, v[1] = b, v[2] = c, v[3] = d;
  return true;
}

const std::string* value_of(const found_notes& notes, const char* name) {
  // Returns the first pair whose name matches exactly, including case.
  for (const auto& kv : notes.values)
    if (kv.first == name) return &kv.second;
  return nullptr;
}

// The file's version block; false with the last error set when it has none.
bool read_block(LPCWSTR path, std::vector<unsigned char>& out) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // When resolve_program gives a non-empty path, that file is read instead.
  std::string native = file_place(path_from_wide(path), file_call::look);
  std::string program = resolve_program(native);
  if (!program.empty()) native = program;
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return false;
  }
  elf_file f(fd);
  unsigned char ident[EI_NIDENT];
  found_notes notes;
  bool is_program = false;
  // Only little-endian ELF files are scanned. Any other file yields no notes and ends in
  // ERROR_RESOURCE_TYPE_NOT_FOUND.
  if (f.read(0, ident, sizeof ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_DATA] == ELFDATA2LSB) {
    if (ident[EI_CLASS] == ELFCLASS64) find_version<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(f, notes, is_program);
    else if (ident[EI_CLASS] == ELFCLASS32) find_version<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(f, notes, is_program);
  }
  ::close(fd);
  // The module's own strings give its file and product versions; the suite's numbers stand in.
  uint32_t file_v[4], product_v[4];
  bool have_file = false, have_product = false;
  if (const std::string* v = value_of(notes, "FileVersion")) have_file = parse_version(*v, file_v);
  if (const std::string* v = value_of(notes, "ProductVersion")) have_product = parse_version(*v, product_v);
  if (!have_file && notes.numbers) std::memcpy(file_v, notes.version, sizeof file_v), have_file = true;
  if (!have_product && have_file) std::memcpy(product_v, file_v, sizeof product_v), have_product = true;
  if (!have_file) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  std::vector<std::wstring> texts;
  for (const auto& kv : notes.values) {
    texts.push_back(winport::utf8_to_wide(kv.first));
    texts.push_back(winport::utf8_to_wide(kv.second));
  }
  // Header size plus each name and value with its wide NUL; the strings follow the header
  // directly.
  size_t size = sizeof(version_block);
  for (const auto& t : texts) size += (t.size() + 1) * sizeof(wchar_t);
  // Zero-filled, so every fixed-info field not set below stays 0.
  out.assign(size, 0);
  auto* b = reinterpret_cast<version_block*>(out.data());
  // Keeps 16 bits of each part: half(1, 2) is 0x00010002, and 70000 is cut to 4464.
  auto half = [](uint32_t hi, uint32_t lo) { return static_cast<DWORD>((hi & 0xFFFF) << 16 | (lo & 0xFFFF)); };
  b->size = static_cast<DWORD>(size);
  b->magic = kBlockMagic;
  VS_FIXEDFILEINFO& fi = b->fixed;
  fi.dwSignature = VS_FFI_SIGNATURE;
  fi.dwStrucVersion = VS_FFI_STRUCVERSION;
  fi.dwFileVersionMS = half(file_v[0], file_v[1]);
  fi.dwFileVersionLS = half(file_v[2], file_v[3]);
  fi.dwProductVersionMS = half(product_v[0], product_v[1]);
  fi.dwProductVersionLS = half(product_v[2], product_v[3]);
  fi.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  fi.dwFileOS = VOS_NT_WINDOWS32;
  fi.dwFileType = is_program ? VFT_APP : VFT_DLL;
  b->translation[0] = kLanguage;
  b->translation[1] = kCodePage;
  b->count = static_cast<DWORD>(texts.size() / 2);
  auto* at = reinterpret_cast<wchar_t*>(out.data() + sizeof(version_block));
  for (const auto& t : texts) {
    std::memcpy(at, t.c_str(), (t.size() + 1) * sizeof(wchar_t));
    at += t.size() + 1;
  }
  return true;
}

const version_block* valid_block(LPCVOID block) {
  const auto* b = static_cast<const version_block*>(block);
  // Only the magic and the minimum size are checked.
  return b && b->magic == kBlockMagic && b->size >= sizeof(version_block) ? b : nullptr;
}

// Names and hex digits are compared as the registry compares its names.
bool same_text(const std::wstring& a, const std::wstring& b) { return reg::fold_name(a) == reg::fold_name(b); }

// The value named `name` in the block's string table, with its length in characters (NUL included).
const wchar_t* find_string(const version_block* b, const std::wstring& name, UINT& chars) {
  // Walks the name/value pairs after the header, stopping after count pairs or at the block's end.
  // chars counts the NUL, so value "1.0" gives 4.
  const auto* at = reinterpret_cast<const wchar_t*>(reinterpret_cast<const unsigned char*>(b) + sizeof *b);
  const auto* end = reinterpret_cast<const wchar_t*>(reinterpret_cast<const unsigned char*>(b) + b->size);
  for (DWORD i = 0; i < b->count && at < end; ++i) {
    const wchar_t* key = at;
    at += std::wcslen(key) + 1;
    const wchar_t* value = at;
    at += std::wcslen(value) + 1;
    if (same_text(key, name)) {
      chars = static_cast<UINT>(std::wcslen(value) + 1);
      return value;
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace winport

using namespace winport;

extern "C" DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
  // *handle is zeroed even on failure. The whole block is built just to measure it.
  if (handle) *handle = 0;
  std::vector<unsigned char> b;
  if (!read_block(path, b)) return 0;
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(b.size());
}

extern "C" BOOL GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
  std::vector<unsigned char> b;
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The file is read again here, so size must hold the whole block as it is now.
  if (!read_block(path, b)) return FALSE;
  if (size < b.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, b.data(), b.size());
  SetLastError(NO_ERROR);
  return TRUE;
}

extern "C" BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* value, PUINT size) {
  const version_block* b = valid_block(block);
  if (!b || !sub_block || !value) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring path = sub_block;
  static const std::wstring kStrings = L"\\StringFileInfo\\";
  // Only the exact path "\\" returns the fixed info. The returned pointers point into the caller's
  // block, and size is in bytes here but in characters for strings.
  if (path == L"\\") {
    *value = const_cast<VS_FIXEDFILEINFO*>(&b->fixed);
    if (size) *size = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  // The translation is offered only when the block has strings.
  if (same_text(path, L"\\VarFileInfo\\Translation") && b->count > 0) {
    *value = const_cast<WORD*>(b->translation);
    if (size) *size = sizeof b->translation;
    return TRUE;
  }
  // The path must be the prefix, 8 hex digits, a backslash and a name of at least one character.
  if (path.size() > kStrings.size() + 9 && same_text(path.substr(0, kStrings.size()), kStrings) &&
      path[kStrings.size() + 8] == L'\\') {
    wchar_t table[9];
    // Lower-case hex of language and code page; with this block's constants the table name is
    // "080404b0".
    std::swprintf(table, 9, L"%04x%04x", b->translation[0], b->translation[1]);
    UINT chars = 0;
    const wchar_t* found = same_text(path.substr(kStrings.size(), 8), table)
                               ? find_string(b, path.substr(kStrings.size() + 9), chars)
                               : nullptr;
    if (found) {
      *value = const_cast<wchar_t*>(found);
      if (size) *size = chars;
      return TRUE;
    }
  }
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}
