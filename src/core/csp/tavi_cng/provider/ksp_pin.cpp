// The provider's PIN entry. The dialog is the program "tavi_cng_pin" beside the module (a Qt
// dialog in its own process, so the module and the applications that load it need no widgets); it
// hands the PIN back through a pipe, and stays on top of the desktop. A test sets a PIN source in its place (PH_SetPinEntry). One
// PIN dialog is open in a process at a time; a second caller waits for the first to end.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "ksp_provider.h"
#include "velora/xlog.h"
#include "winport/file.h"
#include "winport/handle.h"
#include "winport/process.h"
#include "winport/sync.h"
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

// Runs the dialog program: its standard output carries the PIN, exit code 0 means OK. No program,
// no start or another exit counts as Cancel.
bool run_dialog(char* pin) {
  const std::string program = module_folder() + "/" + kDialogProgram;
  if (::access(program.c_str(), X_OK) != 0) {
    XLOG_ERROR("PH_GetPasswordInput:no dialog %s\n", kDialogProgram);
    return false;
  }
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, nullptr, 0)) return false;
  winport::spawn_request req;
  req.program = program;
  req.argv = {program, "--lang", std::to_string(GetSystemDefaultLangID())};
  req.std_fds[1] = winport::pipe_fd(wr);
  PROCESS_INFORMATION pi{};
  const BOOL started = winport::spawn_process(req, &pi);
  CloseHandle(wr);
  if (!started) {
    CloseHandle(rd);
    return false;
  }
  // At most 31 bytes are kept; the rest is read and dropped so the program never blocks.
  char chunk[256];
  uint32_t kept = 0;
  DWORD n = 0;
  while (ReadFile(rd, chunk, sizeof chunk, &n, nullptr) && n > 0) {
    const uint32_t take = n < kPinBuffer - 1 - kept ? n : kPinBuffer - 1 - kept;
    std::memcpy(pin + kept, chunk, take);
    kept += take;
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  CloseHandle(rd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  pin[kept] = 0;
  if (code != 0) OPENSSL_cleanse(pin, kPinBuffer);
  return code == 0;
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
  // The dialog is a window of its own process: the caller's window cannot own it here.
  if (!entry) return run_dialog(pin);
  const bool ok = entry(user, pin, kPinBuffer) == 1;
  pin[kPinBuffer - 1] = 0;
  if (!ok) OPENSSL_cleanse(pin, kPinBuffer);
  return ok;
}

}  // namespace tavi_cng
