// Shared key block "Global\tvsm_ukey_share": the present key's number, type, status and serial
// number for every process of the machine, with notices to registered windows.
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "tc_basic.h"
#include "tavi_common.h"
#include "winport/object_access.h"
#include "winport/text.h"
#include "winport/window.h"

namespace {

constexpr int kSlots = 16;
constexpr size_t kTitleUnits = 32;  // UTF-16 units with the NUL
constexpr size_t kSerialBytes = 16;  // with the NUL

struct ukey_window_slot {
  int32_t in_use;
  char16_t title[kTitleUnits];  // UTF-16LE
};

struct ukey_shared_block {
  int32_t dev_no;
  int32_t dev_type;
  int32_t dev_status;
  int32_t reserved;
  char dev_sn[kSerialBytes];
  ukey_window_slot slots[kSlots];
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block is little-endian");
static_assert(sizeof(ukey_window_slot) == 68, "window slot layout");
static_assert(sizeof(ukey_shared_block) == 1120, "shared key block layout");
static_assert(offsetof(ukey_shared_block, dev_type) == 4, "shared key block layout");
static_assert(offsetof(ukey_shared_block, dev_status) == 8, "shared key block layout");
static_assert(offsetof(ukey_shared_block, dev_sn) == 16, "shared key block layout");
static_assert(offsetof(ukey_shared_block, slots) == 32, "shared key block layout");
static_assert(offsetof(ukey_shared_block, slots[1]) == 100, "shared key block layout");
static_assert(offsetof(ukey_window_slot, title) == 4, "window slot layout");

xshare_memory g_block;

// Held by whatever changes g_block or writes through it: the block's writers, its first opening
// and its release.
std::mutex& block_lock() {
  static std::mutex m;
  return m;
}

ukey_shared_block* block() { return static_cast<ukey_shared_block*>(g_block.view); }

// The block, for a writer: root hands it to the session's user first, so that a user who logged
// on after it was made can open it (root and that user alone). A hand-over away from a user gives
// the block new memory and moves this process's views onto it: the writers of one process (a
// service writes from its worker while another thread follows the console) hand over and write
// one at a time, or a write made while the views move would land in the old memory. Held for the
// hand-over and the store only, never while windows are told.
class writing {
 public:
  writing() : hold_(block_lock()) {
    if (g_block.view && ::geteuid() == 0) winport::give_mapping_to(g_block.handle, xshare_session_user());
  }
  ukey_shared_block* view() const { return block(); }

 private:
  std::lock_guard<std::mutex> hold_;
};

// Each field is one aligned word written by one call; other processes write them too.
int32_t load(const int32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void store(int32_t& v, int32_t x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

// The stored form of a title: at most 31 UTF-16 units, never half a surrogate pair, NUL-padded.
void title_form(const wchar_t* title, char16_t out[kTitleUnits]) {
  std::memset(out, 0, kTitleUnits * sizeof(char16_t));
  std::u16string u = winport::to_utf16le(title);
  size_t n = u.size() < kTitleUnits - 1 ? u.size() : kTitleUnits - 1;
  if (n > 0 && n < u.size() && u[n - 1] >= 0xD800 && u[n - 1] <= 0xDBFF) --n;
  std::memcpy(out, u.data(), n * sizeof(char16_t));
}

bool same_title(const char16_t* stored, const char16_t* form) {
  for (size_t i = 0; i < kTitleUnits; ++i) {
    if (stored[i] != form[i]) return false;
    if (form[i] == 0) return true;
  }
  return true;
}

// The stored form of a serial number: at most 15 bytes, NUL-padded.
void serial_form(const char* serial, char out[kSerialBytes]) {
  std::memset(out, 0, kSerialBytes);
  std::memcpy(out, serial, strnlen(serial, kSerialBytes - 1));
}

// Posts the message to the window of every registered title that exists now.
void post_to_windows(ukey_shared_block* b, UINT message, WPARAM wparam, LPARAM lparam) {
  for (auto& slot : b->slots) {
    if (load(slot.in_use) != 1) continue;
    char16_t units[kTitleUnits];
    std::memcpy(units, slot.title, sizeof units);
    units[kTitleUnits - 1] = 0;
    size_t n = 0;
    while (units[n]) ++n;
    const std::wstring title = winport::from_utf16le(units, n);
    if (HWND w = FindWindowW(nullptr, title.c_str())) PostMessageW(w, message, wparam, lparam);
  }
}

// Writes one word of the block; a change is told to the registered windows.
int set_word(int32_t ukey_shared_block::*word, int32_t value, UINT message) {
  ukey_shared_block* b;
  bool changed;
  {
    writing w;
    if (!(b = w.view())) return -1;
    if ((changed = load(b->*word) != value)) store(b->*word, value);
  }
  if (changed) post_to_windows(b, message, 0, 0);
  return 0;
}

}  // namespace

extern "C" int tvc_ukey_shared_init(void) {
  std::lock_guard<std::mutex> hold(block_lock());
  // Opened already: the view stays, so no thread's write meets a block being opened again.
  if (g_block.view) return 0;
  std::memset(&g_block, 0, sizeof g_block);
  g_block.size = sizeof(ukey_shared_block);
  g_block.protect = PAGE_READWRITE;
  g_block.access = FILE_MAP_ALL_ACCESS;
  // Root and the session's user only; a block that anyone else made is treated as absent.
  g_block.global = 2;
  int rv = xshare_memory_create("tvsm_ukey_share", &g_block);
  if (rv != 0) {
    XLOG_ERR("ukey_shared", "tvc_ukey_shared_init->xshare_memory_create xrv = %d\n", rv);
    if (g_block.handle) CloseHandle(g_block.handle);
    std::memset(&g_block, 0, sizeof g_block);
    return rv;
  }
  if (!winport::mapping_made_by(g_block.handle, xshare_session_user())) {
    XLOG_ERR("ukey_shared", "tvc_ukey_shared_init->the shared key block was made by another user: not used\n");
    if (g_block.view) UnmapViewOfFile(g_block.view);
    CloseHandle(g_block.handle);
    std::memset(&g_block, 0, sizeof g_block);
    return XSHARE_FAILED;
  }
  if (g_block.state != XSHARE_STATE_EXISTED) {
    ukey_shared_block initial{};
    initial.dev_type = -1;
    std::memcpy(g_block.view, &initial, sizeof initial);
  }
  return 0;
}

extern "C" int tvc_ukey_shared_release(void) {
  std::lock_guard<std::mutex> hold(block_lock());
  if (g_block.state == XSHARE_STATE_EXISTED) return 0;
  if (g_block.view) UnmapViewOfFile(g_block.view);
  if (g_block.handle) CloseHandle(g_block.handle);
  g_block.view = nullptr;
  g_block.handle = nullptr;
  return 0;
}

extern "C" int tvc_ukey_shared_increase_dev_no(void) {
  ukey_shared_block* b;
  {
    writing w;
    if (!(b = w.view())) return -1;
    __atomic_fetch_add(&b->dev_no, 1, __ATOMIC_ACQ_REL);
  }
  post_to_windows(b, WM_UKEY_DEV_NO, 0, 0);
  return 0;
}

extern "C" int tvc_ukey_shared_set_dev_type(int type) {
  return set_word(&ukey_shared_block::dev_type, type, WM_UKEY_DEV_TYPE);
}

extern "C" int tvc_ukey_shared_set_dev_status(int status) {
  return set_word(&ukey_shared_block::dev_status, status, WM_UKEY_DEV_STATUS);
}

extern "C" int tvc_ukey_shared_set_dev_sn(const char* serial) {
  char form[kSerialBytes];
  serial_form(serial ? serial : "", form);
  ukey_shared_block* b;
  bool changed;
  {
    writing w;
    if (!(b = w.view())) return -1;
    if ((changed = std::strncmp(b->dev_sn, form, kSerialBytes) != 0)) std::memcpy(b->dev_sn, form, kSerialBytes);
  }
  if (changed) post_to_windows(b, WM_UKEY_DEV_SN, 0, 0);
  return 0;
}

extern "C" int tvc_ukey_shared_get_dev_no(int* out) {
  ukey_shared_block* b = block();
  if (!b) return -1;
  if (out) *out = load(b->dev_no);
  return 0;
}

extern "C" int tvc_ukey_shared_get_dev_type(int* out) {
  ukey_shared_block* b = block();
  if (!b) return -1;
  if (out) *out = load(b->dev_type);
  return 0;
}

extern "C" int tvc_ukey_shared_get_dev_status(int* out) {
  ukey_shared_block* b = block();
  if (!b) return -1;
  if (out) *out = load(b->dev_status);
  return 0;
}

extern "C" int tvc_ukey_shared_get_dev_sn(char* out) {
  ukey_shared_block* b = block();
  if (!b) return -1;
  if (out) {
    std::memcpy(out, b->dev_sn, kSerialBytes);
    out[kSerialBytes - 1] = 0;
  }
  return 0;
}

extern "C" int tvc_ukey_shared_register_window(const wchar_t* title) {
  ukey_shared_block* b = block();
  if (!b) return -1;
  if (!title) return 0;
  char16_t form[kTitleUnits];
  title_form(title, form);
  for (auto& slot : b->slots) {
    if (load(slot.in_use) == 0) {
      std::memcpy(slot.title, form, sizeof form);
      store(slot.in_use, 1);
      break;
    }
  }
  return 0;
}

extern "C" int tvc_ukey_shared_unregister_window(const wchar_t* title) {
  ukey_shared_block* b = block();
  if (!b) return -1;
  if (!title) return 0;
  char16_t form[kTitleUnits];
  title_form(title, form);
  for (auto& slot : b->slots) {
    if (same_title(slot.title, form)) {
      store(slot.in_use, 0);
      break;
    }
  }
  return 0;
}

extern "C" int tvc_ukey_shared_share(void) { return writing().view() ? 0 : -1; }

extern "C" int tvc_ukey_shared_notify(unsigned message, WPARAM wparam, LPARAM lparam) {
  ukey_shared_block* b = block();
  if (!b) return -1;
  post_to_windows(b, message, wparam, lparam);
  return 0;
}
