// tavi_api_adapter_svc: the SAF adapter service. Its command line is one of the registration verbs,
// "service" with the service's dependencies, or nothing (serve).
#include <malloc.h>

#include <cstdlib>
#include <string>

#include "linked_library.h"
#include "service_module.h"
#include "task_control.h"
#include "task_control_env.h"
#include "winport/text.h"

int main(int argc, char** argv) {
  // Large buffers of a call are mapped apart and go back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += L' ';
    line += winport::utf8_to_wide(argv[i]);
  }
  adapter_service::TaskControl::instance().set_library(&adapter_service::linked_library());
  adapter_service::Ctavi_api_adapterModule module;
  const int code = module.WinMain(line);
  // A call the stop left in progress may return at any time: the process ends without tearing
  // down what it uses, as Windows' ExitProcess ends the other threads first.
  if (adapter_service::TaskControlEnv::instance().calls_left()) std::_Exit(code);
  return code;
}
