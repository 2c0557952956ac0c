// key_check_client: the key test tool's key check without its window, as a user runs it from the
// tool: the check sequence with the PIN from standard input (also the CryptoAPI provider's answer,
// should it ask), printing the tool's output text and any message box it would show. Exit code 0
// once the sequence has run, 2 when the provider could not be told the PIN.
#include <cstdio>
#include <iostream>
#include <string>

#include "KeyCheck.h"
#include "csp_pin_fixture.h"
#include "winport/text.h"

namespace {

class PrintingHost : public CheckHost {
 public:
  explicit PrintingHost(std::wstring pin) : pin_(std::move(pin)) {}
  bool HasView() override { return true; }
  std::wstring Pin() override { return pin_; }
  void SetOutput(const std::wstring& text) override { output_ = text; }
  void SetButtonsEnabled(bool) override {}
  void ShowMessage(const std::wstring& text, const std::wstring& title, UINT) override {
    std::printf("message box: %s: %s\n", winport::wide_to_utf8(title).c_str(), winport::wide_to_utf8(text).c_str());
  }
  // The output text with its Windows line ends as a terminal shows them.
  void Print() const {
    std::string text = winport::wide_to_utf8(output_);
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    std::fputs(text.c_str(), stdout);
  }

 private:
  std::wstring pin_;
  std::wstring output_;
};

}  // namespace

int main() {
  std::string pin;
  std::getline(std::cin, pin);
  static csp_pin_fixture::pin_answer answer{pin};
  if (!csp_pin_fixture::hook_pin(&answer)) {
    std::printf("the CryptoAPI provider's core is not installed\n");
    return 2;
  }
  PrintingHost host(winport::utf8_to_wide(pin));
  CheckTiming timing;
  timing.pause_ms = 0;  // the pauses only pace the window's lines
  KeyCheck check(host, timing);
  check.TestKey();
  host.Print();
  return 0;
}
