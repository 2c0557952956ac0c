// PIN dialogs as programs of their own, so a provider and its host need no widgets: the provider
// starts the dialog program, which shows the dialog and writes the PIN to its standard output (a
// pipe of the provider); exit code 0 is OK, anything else Cancel. The PIN passes through memory and
// the pipe only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pin_prompt {

// Provider side. Runs `program` with `args` (argv[0] is the program) and waits for it: 1 on OK with
// at most room - 1 bytes of its answer, NUL-terminated, in pin (the rest is read and dropped);
// 0 when it ended otherwise; -1 when it is missing or does not start. pin is cleared first, the
// read buffer wiped.
int run_program(const std::string& program, const std::vector<std::string>& args, char* pin, uint32_t room);

// A PIN source in place of the dialog (a test's headless form): 1 with a NUL-terminated PIN of at
// most room - 1 bytes, anything else for Cancel.
typedef int (*entry_fn)(void* user, char* pin, uint32_t room);

// Provider side. Where a provider's PIN comes from: the entry set last, else the dialog program.
class source {
 public:
  void set(entry_fn entry, void* user);
  // As run_program, but through the entry when one is set (1 or 0 then); pin is wiped unless 1.
  int ask(const std::string& program, const std::vector<std::string>& args, char* pin, uint32_t room);

 private:
  std::mutex m_;
  entry_fn entry_ = nullptr;
  void* user_ = nullptr;
};

// Program side. False when no one could see a dialog: no display, or Qt's offscreen or minimal
// platform; such a program ends as Cancel.
bool can_show();
// Program side. Writes the PIN to standard output; false when the write fails.
bool answer(const char* pin, size_t length);

}  // namespace pin_prompt
