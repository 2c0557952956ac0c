// The SAF adapter service: its program is copied into the middleware folder and registers itself
// as the real installer has it do, with the verb "service" (the service is not started).
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "installer/installer.h"
#include "winport/environment.h"

namespace tavi {
namespace installer {

bool install_adapter_service(context& ctx) {
  const std::string program = ctx.paths().middleware + "/tavi_api_adapter_svc";
  if (!ctx.copy(built_bin_dir() + "/tavi_api_adapter_svc", program, 0755)) return false;
  std::string verb = "-service";
  char* argv[] = {const_cast<char*>(program.c_str()), &verb[0], nullptr};
  std::vector<std::string> env = winport::env_block();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
    return ctx.fail("cannot run " + program);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ctx.fail(program + " -service failed with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  // What the program registered, for the listing.
  const std::string service = "SYSTEM\\CurrentControlSet\\Services\\TaviApiAdapter";
  for (const char* name : {"ImagePath", "Type", "Start", "ErrorControl", "Description"})
    ctx.made().registry.push_back({HKEY_LOCAL_MACHINE, service, name});
  ctx.made().registry.push_back({HKEY_CLASSES_ROOT, "AppID\\{677F7A37-258C-4977-A440-9CFF49609381}", "LocalService"});
  ctx.made().registry.push_back({HKEY_CLASSES_ROOT, "AppID\\tavi_api_adapter_svc.EXE", "AppID"});
  return true;
}

}  // namespace installer
}  // namespace tavi
