// The provider's PIN entry. The dialog is the program "tavi_cng_pin" beside the module (a Qt
// dialog in its own process, so the module and the applications that load it need no widgets); it
// hands the PIN back through a pipe. A test sets a PIN source in its place (PH_SetPinEntry). One
// PIN dialog is open in a process at a time; a second caller waits for the first to end.

#include <mutex>
#include <string>

#include "ksp_provider.h"
#include "pin_prompt.h"
#include "velora/xlog.h"
#include "winport/module.h"
#include "winport/text.h"

namespace tavi_cng {

namespace {

constexpr uint32_t kPinBuffer = 32;
constexpr const char* kDialogProgram = "tavi_cng_pin";

std::mutex dialog;  // one dialog at a time

pin_prompt::source& source() {
  static auto* s = new pin_prompt::source();  // lives until the process ends
  return *s;
}

std::string module_folder() { return winport::image_folder_of(reinterpret_cast<const void*>(&module_folder)); }

}  // namespace

void PH_SetPinEntry(ksp_pin_entry entry, void* user) { source().set(entry, user); }

bool PH_GetPasswordInput(HWND window, char* pin) {
  std::lock_guard<std::mutex> one(dialog);
  // The dialog is a window of its own process: the caller's window cannot own it here.
  const int r = source().ask(module_folder() + "/" + kDialogProgram,
                             {"--lang", std::to_string(GetSystemDefaultLangID())}, pin, kPinBuffer);
  if (r < 0) XLOG_ERROR("PH_GetPasswordInput:no dialog %s\n", kDialogProgram);
  return r == 1;
}

}  // namespace tavi_cng
