// Message boxes through the process's hook; without one the box goes to standard error.
#include <cstdio>
#include <mutex>

#include "winport/text.h"
#include "winport/ui.h"

namespace winport {
namespace {

std::mutex& hook_lock() {
  // Heap-allocated and never destroyed, like the hook below, so message boxes still work during
  // static destruction.
  static std::mutex* m = new std::mutex;
  return *m;
}

message_box_hook& hook() {
  static message_box_hook* h = new message_box_hook;
  return *h;
}

}  // namespace

void set_message_box_hook(message_box_hook h) {
  std::lock_guard<std::mutex> g(hook_lock());
  hook() = std::move(h);
}

int message_box_default_button(UINT type) {
  static const int buttons[][3] = {
      {IDOK, 0, 0},                      // MB_OK
      {IDOK, IDCANCEL, 0},               // MB_OKCANCEL
      {IDABORT, IDRETRY, IDIGNORE},      // MB_ABORTRETRYIGNORE
      {IDYES, IDNO, IDCANCEL},           // MB_YESNOCANCEL
      {IDYES, IDNO, 0},                  // MB_YESNO
      {IDRETRY, IDCANCEL, 0},            // MB_RETRYCANCEL
      {IDCANCEL, IDTRYAGAIN, IDCONTINUE} // MB_CANCELTRYCONTINUE
  };
  // A box type past the table falls back to the MB_OK row.
  UINT kind = type & MB_TYPEMASK;
  if (kind >= sizeof buttons / sizeof buttons[0]) kind = 0;
  // The default-button bits select a column: MB_DEFBUTTON2 (0x100) gives index 1, so MB_YESNO
  // returns IDNO. A column with no button falls back to the first, so MB_OK with a third default
  // returns IDOK.
  UINT index = (type & MB_DEFMASK) >> 8;
  if (index >= 3 || buttons[kind][index] == 0) index = 0;
  return buttons[kind][index];
}

}  // namespace winport

using namespace winport;

extern "C" int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  // Null text becomes empty, and a null caption becomes "Error".
  std::wstring t = text ? text : L"", c = caption ? caption : L"Error";
  message_box_hook h;
  {
    std::lock_guard<std::mutex> g(hook_lock());
    h = hook();
  }
  // The hook is copied under the lock and called without it, so a hook that blocks does not hold
  // up set_message_box_hook.
  if (h) return h(owner, t, c, type);
  // Without a hook, one UTF-8 line "caption: text" goes to stderr, and the default button is
  // returned at once.
  std::string line = wide_to_utf8(c) + ": " + wide_to_utf8(t) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return message_box_default_button(type);
}

extern "C" int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  // ANSI arguments are widened with the process code page and passed on to MessageBoxW.
  std::wstring t = acp_to_wide(text ? text : ""), c = acp_to_wide(caption ? caption : "Error");
  return MessageBoxW(owner, t.c_str(), c.c_str(), type);
}
