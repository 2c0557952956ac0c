/*
 * Core side of the PIN prompt. run_program starts the dialog program with its standard output on a
 * pipe and collects the PIN from it. source can hold an in-process entry that answers instead of
 * the program. can_show and answer serve the program side. Both asking paths return 1 with a PIN,
 * 0 without one, and -1 when no one could be asked.
 */
#include "pin_prompt.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "winport/environment.h"
#include "winport/process.h"
#include "winport/sync.h"

namespace pin_prompt {

int run_program(const std::string& program, const std::vector<std::string>& args, char* pin, uint32_t room) {
  // The buffer is cleared first, so every later return leaves it zeroed or holding a terminated
  // PIN.
  if (!pin || room == 0) return -1;
  std::memset(pin, 0, room);
  if (::access(program.c_str(), X_OK) != 0) return -1;
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, nullptr, 0)) return -1;
  winport::spawn_request req;
  req.program = program;
  req.argv.push_back(program);
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.std_fds[1] = winport::pipe_fd(wr);
  PROCESS_INFORMATION pi{};
  const BOOL started = winport::spawn_process(req, &pi);
  // The write end must be closed here, or ReadFile would never see end of file once the child
  // exits.
  CloseHandle(wr);
  if (!started) {
    CloseHandle(rd);
    return -1;
  }
  // Reading to the end keeps the program from blocking on a long answer.
  char chunk[256];
  uint32_t kept = 0;
  DWORD n = 0;
  while (ReadFile(rd, chunk, sizeof chunk, &n, nullptr) && n > 0) {
    // At most room - 1 bytes are kept, so the last byte stays zero. With room 32, once 31 bytes
    // are kept, later chunks are drained and dropped.
    const uint32_t take = n < room - 1 - kept ? n : room - 1 - kept;
    std::memcpy(pin + kept, chunk, take);
    kept += take;
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  CloseHandle(rd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  // Starts at 1, so a failed GetExitCodeProcess counts as no answer.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  // Only exit code 0 yields a PIN; Cancel (1) and a failed write (2) wipe the buffer and give 0.
  if (code == 0) return 1;
  OPENSSL_cleanse(pin, room);
  return 0;
}

void source::set(entry_fn entry, void* user) {
  std::lock_guard<std::mutex> g(m_);
  entry_ = entry;
  user_ = user;
}

// The pair is copied under the lock and called outside it, so a concurrent set never mixes one
// entry with another's user, and a long entry does not block set.
int source::ask(const std::string& program, const std::vector<std::string>& args, char* pin, uint32_t room) {
  entry_fn entry;
  void* user;
  {
    std::lock_guard<std::mutex> g(m_);
    entry = entry_;
    user = user_;
  }
  if (!entry) return run_program(program, args, pin, room);
  if (!pin || room == 0) return -1;
  std::memset(pin, 0, room);
  const bool ok = entry(user, pin, room) == 1;
  // Terminates the PIN even when the entry filled the whole buffer.
  pin[room - 1] = 0;
  if (!ok) OPENSSL_cleanse(pin, room);
  return ok ? 1 : 0;
}

bool can_show() {
  const std::string platform = winport::env_get("QT_QPA_PLATFORM").value_or("");
  // These are prefix tests, so any value starting with "offscreen" or "minimal" counts as unseen.
  // Any other platform counts as seen, whatever DISPLAY holds.
  if (!platform.empty()) return platform.compare(0, 9, "offscreen") != 0 && platform.compare(0, 7, "minimal") != 0;
  return winport::env_get("DISPLAY") || winport::env_get("WAYLAND_DISPLAY");
}

bool answer(const char* pin, size_t length) {
  // Loops over partial writes; a write returning 0 or an error gives false.
  for (ssize_t n; length > 0; length -= size_t(n), pin += n)
    if ((n = ::write(1, pin, length)) <= 0) return false;
  return true;
}

}  // namespace pin_prompt
