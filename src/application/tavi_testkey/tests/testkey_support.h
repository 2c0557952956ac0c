// Shared by the key test tool's tests: the suite installed with the fixture CAs trusted by the SAF
// configuration, the certificate manager's program file in place, a recording stand-in for the
// form, and waits that cost nothing.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "KeyCheck.h"
#include "certmgr_fixture.h"
#include "csp_pin_fixture.h"
#include "installer/installer.h"
#include "vkey_fixture.h"
#include "winport/fs.h"
#include "winport/text.h"
#include "winport/testing.h"

namespace testkey_test {

inline bool install() {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  tavi::installer::options opt;
  for (const char* ca : {"ca_norvale", "ca_public1", "ca_certora"}) {
    std::vector<uint8_t> der = vkey_fixture::read(std::string(ca) + ".der");
    opt.saf_root_cas.emplace_back(der.begin(), der.end());
  }
  tavi::installer::context ctx(opt);
  if (!tavi::installer::install_all(ctx)) {
    ADD_FAILURE() << ctx.error();
    return false;
  }
  return true;
}

// Once per test program: installed, the shared key block made, a program file where the registry
// says the certificate manager lives, and the user's answer to the provider's PIN dialog.
inline bool prepare() {
  static csp_pin_fixture::pin_answer answer{vkey_fixture::kUserPin};
  static const bool ready = [] {
    if (!install() || !certmgr_fixture::prepare() || !csp_pin_fixture::hook_pin(&answer)) return false;
    winport_test::write_file(certmgr_fixture::product_dir() + "TaviCertManager", "#!/bin/sh\nexit 0\n");
    return true;
  }();
  return ready;
}

// What the sequence shows, line by line.
class RecordingHost : public CheckHost {
 public:
  explicit RecordingHost(std::wstring pin = L"12345678") : pin_(std::move(pin)) {}
  bool HasView() override { return view_; }
  std::wstring Pin() override { return pin_; }
  void SetOutput(const std::wstring& text) override {
    std::lock_guard<std::mutex> hold(lock_);
    output_ = text;
  }
  void SetButtonsEnabled(bool enabled) override {
    std::lock_guard<std::mutex> hold(lock_);
    buttons_.push_back(enabled);
  }
  void ShowMessage(const std::wstring& text, const std::wstring& title, UINT) override {
    std::lock_guard<std::mutex> hold(lock_);
    messages_.push_back(title + L": " + text);
  }

  // The output split at the blank line that ends every entry (an entry's own closing line breaks,
  // as the reader list's, are left out).
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out;
    const std::wstring sep = L"\r\n\r\n";
    size_t at = 0;
    for (size_t next; (next = output_.find(sep, at)) != std::wstring::npos; at = next + sep.size()) {
      std::wstring piece = output_.substr(at, next - at);
      while (piece.compare(0, 2, L"\r\n") == 0) piece.erase(0, 2);
      if (!piece.empty()) out.push_back(winport::wide_to_utf8(piece));
    }
    return out;
  }
  std::vector<bool> Buttons() {
    std::lock_guard<std::mutex> hold(lock_);
    return buttons_;
  }
  std::vector<std::wstring> Messages() {
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
  }
  bool view_ = true;

 private:
  std::wstring pin_;
  std::mutex lock_;
  std::wstring output_;
  std::vector<bool> buttons_;
  std::vector<std::wstring> messages_;
};

inline CheckTiming quick() {
  CheckTiming t;
  t.pause_ms = 0;
  t.manager_start_ms = 0;
  t.lock_rounds = 3;
  t.lock_round_ms = 1;
  t.lock_wait_ms = 200;
  return t;
}

}  // namespace testkey_test
