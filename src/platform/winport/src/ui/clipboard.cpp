// The process's clipboard store; a hook links it to the desktop's clipboard.
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ui_internal.h"
#include "winport/text.h"

namespace winport {
namespace {

// Clipboard state for the whole process. Only the thread in owner may use it while open is set.
struct clip_state {
  std::mutex m;
  clipboard_hook hook;
  bool open = false;
  std::thread::id owner;
  // Set by EmptyClipboard and SetClipboardData; it decides whether CloseClipboard hands contents
  // to the store hook.
  bool changed = false;
  clipboard_formats contents;
  std::map<UINT, HGLOBAL> blocks;  // blocks the clipboard owns, valid while it is open
};

clip_state& state() {
  // Allocated on the heap and never deleted, so it stays usable during static destruction.
  static clip_state* s = new clip_state;
  return *s;
}

bool opened_by_caller(clip_state& s) {
  // The caller must hold s.m. A clipboard that is closed, or open in another thread, sets
  // ERROR_CLIPBOARD_NOT_OPEN.
  if (s.open && s.owner == std::this_thread::get_id()) return true;
  SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
  return false;
}

void drop_blocks(clip_state& s) {
  // Every handle that SetClipboardData accepted or GetClipboardData returned is freed here and
  // becomes invalid.
  for (auto& b : s.blocks) GlobalFree(b.second);
  s.blocks.clear();
}

std::string text_until_nul(const std::vector<uint8_t>& bytes) {
  const char* p = reinterpret_cast<const char*>(bytes.data());
  // strnlen stops at the end of the vector, so the bytes need no terminator: {'h','i',0,'x'} gives
  // "hi".
  return std::string(p, strnlen(p, bytes.size()));
}

std::wstring wtext_until_nul(const std::vector<uint8_t>& bytes) {
  // Trailing bytes that do not make up a whole wchar_t are dropped; with no NUL, find returns npos
  // and the whole string is kept.
  std::wstring w(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(&w[0], bytes.data(), w.size() * sizeof(wchar_t));
  return w.substr(0, w.find(L'\0'));
}

// CF_TEXT from CF_UNICODETEXT and back, as Windows offers them.
bool synthesize(const clipboard_formats& c, UINT format, std::vector<uint8_t>& out) {
  // Each result ends in a NUL of its own width; any format other than these two cannot be
  // synthesized.
  if (format == CF_TEXT) {
    auto it = c.find(CF_UNICODETEXT);
    if (it == c.end()) return false;
    std::string a = wide_to_acp(wtext_until_nul(it->second));
    out.assign(a.begin(), a.end());
    out.push_back(0);
    return true;
  }
  if (format == CF_UNICODETEXT) {
    auto it = c.find(CF_TEXT);
    if (it == c.end()) return false;
    std::wstring w = acp_to_wide(text_until_nul(it->second));
    out.resize((w.size() + 1) * sizeof(wchar_t));
    std::memcpy(out.data(), w.c_str(), out.size());
    return true;
  }
  return false;
}

}  // namespace

void set_clipboard_hook(clipboard_hook hook) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.m);
  // The new hook takes effect at the next OpenClipboard or CloseClipboard.
  s.hook = std::move(hook);
}

}  // namespace winport

using namespace winport;

extern "C" BOOL OpenClipboard(HWND) {
  auto& s = state();
  clipboard_hook hook;
  {
    std::lock_guard<std::mutex> g(s.m);
    if (s.open) {
      // Reopening from the owning thread succeeds without loading again.
      if (s.owner == std::this_thread::get_id()) return TRUE;
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (!s.hook.load && !s.hook.store) {
      SetLastError(ERROR_ACCESS_DENIED);  // no desktop clipboard in this process
      return FALSE;
    }
    // The clipboard is marked open before the load, so other threads get access denied while it
    // runs.
    s.open = true;
    s.owner = std::this_thread::get_id();
    s.changed = false;
    hook = s.hook;
  }
  // The hook may wait for a GUI thread: it runs without the lock, the caller owning the clipboard.
  if (hook.load) {
    clipboard_formats fresh;
    bool ok = hook.load(fresh);
    std::lock_guard<std::mutex> g(s.m);
    if (!ok) {
      // A failed load closes the clipboard again; without a load hook, the contents from the last
      // session are kept.
      s.open = false;
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    s.contents = std::move(fresh);
  }
  SetLastError(NO_ERROR);
  return TRUE;
}

extern "C" BOOL CloseClipboard(void) {
  auto& s = state();
  clipboard_hook hook;
  clipboard_formats contents;
  bool changed;
  {
    std::lock_guard<std::mutex> g(s.m);
    if (!opened_by_caller(s)) return FALSE;
    // Blocks are freed before the store, and contents are copied only when something changed.
    drop_blocks(s);
    changed = s.changed;
    if (changed) contents = s.contents;
    hook = s.hook;
  }
  // Nothing changed, or no store hook, counts as stored.
  bool stored = !changed || !hook.store || hook.store(contents);
  {
    std::lock_guard<std::mutex> g(s.m);
    // The clipboard closes even when the store fails; the failure is reported as access denied.
    s.open = false;
    s.changed = false;
  }
  if (!stored) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  SetLastError(NO_ERROR);
  return TRUE;
}

extern "C" BOOL EmptyClipboard(void) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.m);
  if (!opened_by_caller(s)) return FALSE;
  drop_blocks(s);
  s.contents.clear();
  // Marked changed, so closing will store an empty clipboard.
  s.changed = true;
  SetLastError(NO_ERROR);
  return TRUE;
}

extern "C" HANDLE SetClipboardData(UINT format, HANDLE mem) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.m);
  if (!opened_by_caller(s)) return nullptr;
  std::vector<uint8_t> bytes;
  if (!mem || !global_bytes(mem, bytes)) {
    // Delayed rendering (a null block) is not offered.
    SetLastError(mem ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto old = s.blocks.find(format);
  // The clipboard owns mem from here on: a different block already held for the format is freed,
  // and mem itself is freed when the clipboard closes or is emptied.
  if (old != s.blocks.end() && old->second != mem) GlobalFree(old->second);
  s.blocks[format] = mem;
  // The bytes are copied now, so later writes to mem are not seen in contents.
  s.contents[format] = std::move(bytes);
  s.changed = true;
  SetLastError(NO_ERROR);
  return mem;
}

extern "C" HANDLE GetClipboardData(UINT format) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.m);
  if (!opened_by_caller(s)) return nullptr;
  auto have = s.blocks.find(format);
  // Repeated calls for the same format return the same handle.
  if (have != s.blocks.end()) return have->second;
  std::vector<uint8_t> bytes;
  auto it = s.contents.find(format);
  if (it != s.contents.end()) bytes = it->second;
  else if (!synthesize(s.contents, format, bytes)) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  // The new block is cached so that it is freed with the others; if allocation fails, null is
  // returned with allocate's error.
  HGLOBAL h = global_from_bytes(bytes);
  if (h) s.blocks[format] = h;
  return h;
}

extern "C" BOOL IsClipboardFormatAvailable(UINT format) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.m);
  std::vector<uint8_t> unused;
  // Works without opening the clipboard and reads the contents from the last load or change.
  return s.contents.count(format) || synthesize(s.contents, format, unused) ? TRUE : FALSE;
}
