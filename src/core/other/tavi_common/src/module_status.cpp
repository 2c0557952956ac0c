// Module status block "tvsm_mi_<pid>": named integer values of a process in shared memory.
#include <cstddef>
#include <cstring>
#include <string>

#include "tc_basic.h"
#include "tavi_common.h"

namespace {

// kMagic is written on create; kEntrySize bounds one "name:value" entry with its NUL.
constexpr uint32_t kMagic = 0x54615669;
constexpr uint32_t kBlockSize = 10240;
constexpr uint32_t kTextSize = kBlockSize - 8;
constexpr size_t kEntrySize = 128;

struct module_status_block {
  uint32_t magic;
  uint32_t used;  // text bytes in use, the NUL included; 0 without entries
  char text[kTextSize];
};
static_assert(sizeof(module_status_block) == kBlockSize, "module status block layout");
static_assert(offsetof(module_status_block, text) == 8, "module status block layout");

// This process's one view, filled by tvc_module_status_init.
xshare_memory g_block;

module_status_block* block() { return static_cast<module_status_block*>(g_block.view); }

// The text in use, cut to the block whatever `used` says (another process may be writing).
std::string current_text(const module_status_block* b) {
  uint32_t used = b->used;
  if (used == 0) return {};
  if (used > kTextSize) used = kTextSize;
  return std::string(b->text, strnlen(b->text, used));
}

// Whether the entry (name:value) belongs to `name`: the whole name, then the colon.
bool entry_is(const std::string& entry, const char* name, size_t name_len) {
  // Name "ab" does not match entry "abc:1", because entry[2] is 'c', not ':'.
  return entry.size() > name_len && entry.compare(0, name_len, name) == 0 && entry[name_len] == ':';
}

}  // namespace

extern "C" int tvc_module_status_init(int create) {
  std::memset(&g_block, 0, sizeof g_block);
  char name[64];
  // The process id in the name gives each process its own block.
  std::snprintf(name, sizeof name, "tvsm_mi_%u", static_cast<unsigned>(GetCurrentProcessId()));
  int rv;
  if (create == 1) {
    g_block.size = kBlockSize;
    g_block.protect = PAGE_READWRITE;
    g_block.access = FILE_MAP_ALL_ACCESS;
    g_block.global = 0;
    rv = xshare_memory_create(name, &g_block);
    if (rv != 0) XLOG_ERR("module_status", "mh_init->xshare_memory_create xrv = %d\n", rv);
    // Creating resets the header and empties the text even when the block already existed; with no
    // view this is skipped.
    if (module_status_block* b = block()) {
      b->magic = kMagic;
      b->used = 0;
      b->text[0] = 0;
    }
  } else {
    rv = xshare_memory_open(name, &g_block);
    if (rv != 0) XLOG_ERR("module_status", "mh_init->xshare_memory_open xrv = %d\n", rv);
  }
  return rv;
}

extern "C" int tvc_module_status_set(const char* name, int value) {
  module_status_block* b = block();
  if (!b || !name || !*name) return -1;
  // A name that holds a separator would break the entries apart.
  if (std::strpbrk(name, ";:")) return -1;
  char entry[kEntrySize];
  // Name "net" with value -5 gives "net:-5", n = 6; a truncated entry is refused.
  int n = std::snprintf(entry, sizeof entry, "%s:%d", name, value);
  if (n < 0 || static_cast<size_t>(n) >= sizeof entry) return -1;

  const size_t name_len = std::strlen(name);
  const std::string text = current_text(b);
  std::string out;
  bool replaced = false;
  size_t pos = 0;
  // Splits the text on ';' and rebuilds it. Only the first matching entry is replaced; later
  // duplicates and empty pieces stay in place.
  while (pos <= text.size() && !text.empty()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(pos, end - pos);
    if (!replaced && entry_is(piece, name, name_len)) {
      piece = entry;
      replaced = true;
    }
    // A ';' before every piece after the first puts the original separators back.
    if (pos > 0) out += ';';
    out += piece;
    pos = end + 1;
  }
  if (!replaced) {
    if (!out.empty()) out += ';';
    out += entry;
  }
  // If the new text with its NUL exceeds 10232 bytes, it returns -1 and the block is left
  // unchanged.
  if (out.size() + 1 > kTextSize) return -1;
  // The text is written before used, which then covers the new length.
  std::memcpy(b->text, out.c_str(), out.size() + 1);
  b->used = static_cast<uint32_t>(out.size() + 1);
  return 0;
}

extern "C" int tvc_module_status_get(const char* name, int* value) {
  if (value) *value = 0;
  module_status_block* b = block();
  if (!b || !name || !value) return -1;
  // An empty block returns 26 with *value 0.
  if (b->used == 0) return 26;
  const std::string text = current_text(b);
  const size_t name_len = std::strlen(name);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(pos, end - pos);
    // Every matching entry assigns in turn, so the last one wins; no match still returns 0 with
    // *value 0.
    if (!piece.empty() && entry_is(piece, name, name_len)) *value = std::atoi(piece.c_str() + name_len + 1);
    pos = end + 1;
  }
  return 0;
}

extern "C" int tvc_module_status_release(void) {
  // The view and handle are released only when g_block.state is not XSHARE_STATE_EXISTED;
  // otherwise they stay.
  if (g_block.state != XSHARE_STATE_EXISTED) {
    if (g_block.view) UnmapViewOfFile(g_block.view);
    if (g_block.handle) CloseHandle(g_block.handle);
    g_block.view = nullptr;
    g_block.handle = nullptr;
  }
  return 0;
}
