// The provider's PIN entry. The dialog is the program "tavi_cng_pin" beside the module (a Qt
// dialog in its own process, so the module and the applications that load it need no widgets); it
// hands the PIN back through a pipe. A test sets a PIN source in its place (PH_SetPinEntry). One
// PIN dialog is open in a process at a time; a second caller waits for the first to end.
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <string>

#include "ksp_provider.h"
#include "pin_prompt.h"
#include "velora/xlog.h"
#include "winport/text.h"

namespace tavi_cng {

namespace {

constexpr uint32_t kPinBuffer = 32;
constexpr const char* kDialogProgram = "tavi_cng_pin";

struct pin_source {
  std::mutex dialog;  // one dialog at a time
  std::mutex m;
  ksp_pin_entry entry = nullptr;
  void* user = nullptr;
};

pin_source& source() {
  static pin_source* s = new pin_source();  // lives until the process ends
  return *s;
}

std::string module_folder() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<const void*>(&module_folder), &info) || !info.dli_fname) return ".";
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

void PH_SetPinEntry(ksp_pin_entry entry, void* user) {
  std::lock_guard<std::mutex> g(source().m);
  source().entry = entry;
  source().user = user;
}

bool PH_GetPasswordInput(HWND window, char* pin) {
  std::memset(pin, 0, kPinBuffer);
  std::lock_guard<std::mutex> one(source().dialog);
  ksp_pin_entry entry;
  void* user;
  {
    std::lock_guard<std::mutex> g(source().m);
    entry = source().entry;
    user = source().user;
  }
  if (!entry) {
    // The dialog is a window of its own process: the caller's window cannot own it here.
    const int r = pin_prompt::run_program(module_folder() + "/" + kDialogProgram,
                                          {"--lang", std::to_string(GetSystemDefaultLangID())}, pin, kPinBuffer);
    if (r < 0) XLOG_ERROR("PH_GetPasswordInput:no dialog %s\n", kDialogProgram);
    return r == 1;
  }
  const bool ok = entry(user, pin, kPinBuffer) == 1;
  pin[kPinBuffer - 1] = 0;
  if (!ok) OPENSSL_cleanse(pin, kPinBuffer);
  return ok;
}

}  // namespace tavi_cng
