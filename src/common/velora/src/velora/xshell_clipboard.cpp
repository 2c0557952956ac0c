// Clipboard text as CF_TEXT.
#include <cstring>

#include <winport/ui.h>

#include "velora/xlog.h"
#include "velora/xshell.h"

namespace {

// A zero GlobalUnlock with no error means the lock count reached zero: that is success.
bool unlocked(HGLOBAL h) {
  SetLastError(NO_ERROR);
  return GlobalUnlock(h) || GetLastError() == NO_ERROR;
}

}  // namespace

// The do/while(false) block lets every failure break out and still reach CloseClipboard. A failed
// close returns false even when the text was stored.
bool clipboard_set_text(const char* text) {
  if (!text) {
    XLOG_ERROR("clipboard_set_text:\n");
    return false;
  }
  if (!OpenClipboard(nullptr)) {
    XLOG_ERROR("%s: OpenClipboard [%u]\r\n", "dd", GetLastError());
    return false;
  }
  bool ok = false;
  do {
    if (!EmptyClipboard()) {
      XLOG_ERROR("%s: EmptyClipboard [%u]\r\n", "dd", GetLastError());
      break;
    }
    // The size includes the terminating NUL, so the clipboard copy is a complete C string.
    size_t n = std::strlen(text) + 1;
    HGLOBAL block = GlobalAlloc(GMEM_DDESHARE, n);
    if (!block) {
      XLOG_ERROR("%s: GlobalAlloc [%u]\r\n", "dd", GetLastError());
      break;
    }
    void* p = GlobalLock(block);
    if (!p) {
      XLOG_ERROR("%s: GlobalLock [%u]\r\n", "dd", GetLastError());
      GlobalFree(block);
      break;
    }
    std::memcpy(p, text, n);
    if (!unlocked(block)) {
      XLOG_ERROR("%s: GlobalUnlock [%u]\r\n", "dd", GetLastError());
      GlobalFree(block);
      break;
    }
    if (!SetClipboardData(CF_TEXT, block)) {
      XLOG_ERROR("%s: SetClipboardData [%u]\r\n", "dd", GetLastError());
      GlobalFree(block);  // still ours when the clipboard did not take it
      break;
    }
    // Once SetClipboardData succeeds, the block belongs to the clipboard and is not freed here.
    ok = true;
  } while (false);
  if (!CloseClipboard()) {
    XLOG_ERROR("%s: CloseClipboard [%u]\r\n", "dd", GetLastError());
    return false;
  }
  return ok;
}

// On input *size is the capacity of buffer. When the text does not fit, *size is set to the size
// needed and false is returned; for example, "abc" needs 4. On success *size is left unchanged.
bool clipboard_get_text(uint32_t* size, char* buffer) {
  if (!buffer || !size) {
    XLOG_ERROR("clipboard_get_text:\n");
    return false;
  }
  if (!OpenClipboard(nullptr)) {
    XLOG_ERROR("%s: OpenClipboard [%u]\r\n", "dd", GetLastError());
    return false;
  }
  bool ok = false;
  do {
    HANDLE data = GetClipboardData(CF_TEXT);
    if (!data) {
      XLOG_ERROR("%s: GetClipboardData [%u]\r\n", "dd", GetLastError());
      break;
    }
    const char* p = static_cast<const char*>(GlobalLock(data));
    if (!p) {
      XLOG_ERROR("%s: GlobalLock [%u]\r\n", "dd", GetLastError());
      break;
    }
    // Bounding the length by GlobalSize keeps the scan inside the block even if its text has no
    // terminator.
    size_t len = strnlen(p, GlobalSize(data));
    uint32_t need = static_cast<uint32_t>(len + 1);
    if (need > *size) {
      XLOG_ERROR("clipboard_get_text:given buffer size [%u] too small, need [%u]\r\n", *size, need);
      *size = need;
      unlocked(data);
      break;
    }
    std::memcpy(buffer, p, len);
    buffer[len] = '\0';
    if (!unlocked(data)) {
      XLOG_ERROR("%s: GlobalUnlock [%u]\r\n", "dd", GetLastError());
      break;
    }
    ok = true;
  } while (false);
  if (!CloseClipboard()) {
    XLOG_ERROR("%s: CloseClipboard [%u]\r\n", "dd", GetLastError());
    return false;
  }
  return ok;
}
