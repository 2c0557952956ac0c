// shutter's option parsing and its passes over the top-level windows.
#include "shutter/shutter.h"

#include <unordered_set>

#include "winport/window.h"

namespace shutter {

namespace {

// The message of each option, in the order the passes run.
struct pass {
  option flag;
  const char* text;
  UINT message;
};
const pass kPasses[] = {
    {kReload, "-r", WM_USER + 202},  // 1226: reload the key
    {kShow, "-s", WM_USER + 111},    // 1135: show the main window
    {kClose, "-c", WM_USER + 2010},  // 3034: orderly shutdown
};

// The message client gets its own message in every pass.
const wchar_t kMessageClient[] = L"证书消息客户端";
constexpr UINT kMessageClientMessage = WM_USER + 208;  // 1232
constexpr LPARAM kMessageClientParam = 4;
constexpr WPARAM kClientParam = 2;

bool listed(const std::wstring& title) {
  static const std::unordered_set<std::wstring> titles{
      L"数字证书客户端", L"TAVI数字证书客户端", L"PERVO数字证书客户端", L"LOMB数字证书客户端",
      L"组织机构数字证书  KESTRO", kMessageClient,
  };
  return titles.count(title) != 0;
}

BOOL CALLBACK tell_window(HWND hwnd, LPARAM message) {
  wchar_t title[255] = {0};
  GetWindowTextW(hwnd, title, 255);
  if (!listed(title)) return TRUE;
  if (std::wstring(title) == kMessageClient)
    SendMessageW(hwnd, kMessageClientMessage, 0, kMessageClientParam);
  else
    SendMessageW(hwnd, static_cast<UINT>(message), kClientParam, 0);
  return TRUE;
}

}  // namespace

unsigned parse_options(const std::vector<std::string>& args) {
  if (args.empty()) return kClose;
  if (args.size() > 3) return 0;
  unsigned flags = 0;
  for (const auto& p : kPasses)
    for (const auto& a : args)
      if (a == p.text) flags |= p.flag;
  return flags;
}

void send_messages(unsigned flags) {
  for (const auto& p : kPasses)
    if (flags & p.flag) EnumWindows(tell_window, static_cast<LPARAM>(p.message));
}

}  // namespace shutter
