// Drives sof_com_client, the script host in small, in a child process whose library path puts the
// SAF library's "32-bit" folder first (the direct road), and regsvr32 on the COM module.
#pragma once
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "line_child.h"

namespace com_client {

// One call's answer: the HRESULT, the result as the client shows it and the last result after it.
struct Reply {
  std::string hr, result, last;
  std::string line;
};

class Client {
 public:
  // On the direct road unless another SAF folder is named.
  explicit Client(bool vtable, const std::string& saf_dir = TAVI_LIB32_DIR)
      : child_(TAVI_SOF_COM_CLIENT, vtable ? std::vector<std::string>{"--vtable"} : std::vector<std::string>{},
               {"LD_LIBRARY_PATH=" + saf_dir}) {}

  // Arguments as the client reads them ("i:5", "n:", "s:text" or plain text).
  Reply call(const std::string& method, const std::vector<std::string>& args = {}) {
    Reply r;
    std::string line = method;
    for (const auto& a : args) line += "\t" + a;
    r.line = child_.exchange(line);
    size_t a = r.line.find('\t'), b = r.line.rfind('\t');
    if (r.line.compare(0, 3, "hr=") != 0 || a == b) return r;
    r.hr = r.line.substr(3, a - 3);
    r.result = r.line.substr(a + 1, b - a - 1);
    r.last = r.line.substr(b + 1 + 5);
    return r;
  }

  int finish() { return child_.finish(); }

 private:
  line_child::Child child_;
};

// regsvr32 with `args` on the built COM module; its exit code.
inline int regsvr32(const std::string& args) {
  const std::string line = "LD_LIBRARY_PATH='" TAVI_LIB32_DIR "' '" + std::string(TAVI_REGSVR32) + "' /s " + args +
                           " '" TAVI_SOF_COM_MODULE "'";
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace com_client
