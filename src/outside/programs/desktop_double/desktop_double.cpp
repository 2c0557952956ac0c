// Test-only: stands in for the suite's own desktop programs until they are built. Copied by the
// tests under the names "TaviCertManager" (owns the certificate manager's window and ends in order
// on 3034 with wParam 2) and "shutter" (with "-c" or nothing it sends 3034 to every certificate
// manager window and 1232 to the message client's window; "-r" sends 1226, "-s" 1135). Both record
// what they do through the outside-program engine.
#include <string>
#include <vector>

#include "outside_program/program.h"
#include "winport/window.h"

namespace {

constexpr const wchar_t* kClientTitle = L"TAVI数字证书客户端";
constexpr const wchar_t* kMessageTitle = L"证书消息客户端";

struct send_plan {
  const wchar_t* title;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};

BOOL CALLBACK send_to_titled(HWND hwnd, LPARAM param) {
  const auto* plan = reinterpret_cast<const send_plan*>(param);
  wchar_t title[128] = {};
  GetWindowTextW(hwnd, title, 128);
  if (std::wstring(title) == plan->title) {
    LRESULT result = SendMessageW(hwnd, plan->message, plan->wparam, plan->lparam);
    outside_program::record("sent " + std::to_string(plan->message) + " " + std::to_string(plan->wparam) + " " +
                            std::to_string(plan->lparam) + " result=" + std::to_string(result));
  }
  return TRUE;
}

int shutter(const std::vector<std::string>& args) {
  UINT message = 3034;
  for (const auto& a : args) {
    if (a == "-r") message = 1226;
    if (a == "-s") message = 1135;
  }
  send_plan client{kClientTitle, message, 2, 0};
  EnumWindows(send_to_titled, reinterpret_cast<LPARAM>(&client));
  if (message == 3034) {
    send_plan messenger{kMessageTitle, 1232, 0, 4};
    EnumWindows(send_to_titled, reinterpret_cast<LPARAM>(&messenger));
  }
  return 0;
}

const outside_program::row kRows[] = {
    {"TaviCertManager", nullptr, L"QWidget", kClientTitle, 3034, 2, 0, nullptr},
    {"shutter", nullptr, nullptr, nullptr, 0, 0, 0, shutter},
};

}  // namespace

int main(int argc, char** argv) {
  return outside_program::run(kRows, sizeof kRows / sizeof kRows[0], argc, argv);
}
