// The SOF COM object: its module is copied into the middleware folder and registered with
// regsvr32, as the real installer has it done. The object serves 64-bit processes, so regsvr32
// runs with the "64-bit" SAF folder (the proxy) first in its library path.
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

#include "installer/installer.h"
#include "winport/environment.h"

namespace tavi {
namespace installer {

bool install_sof_com(context& ctx) {
  const std::string module = ctx.paths().middleware + "/libtavi_sof_client_com.so";
  if (!ctx.copy(built_lib_dir() + "/libtavi_sof_client_com.so", module, 0755)) return false;
  const std::string program = built_bin_dir() + "/regsvr32";
  std::vector<std::string> env = winport::env_block_without("LD_LIBRARY_PATH");
  env.push_back("LD_LIBRARY_PATH=" + built_lib_dir() + "/../lib64");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::string silent = "/s";
  char* argv[] = {const_cast<char*>(program.c_str()), &silent[0], const_cast<char*>(module.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
    return ctx.fail("cannot run " + program);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ctx.fail("regsvr32 " + module + " failed with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  // What the module registered, for the listing.
  const std::string clsid = "CLSID\\{BFEAA574-D032-49EE-BAB4-D09D0D511D52}";
  ctx.made().registry.push_back({HKEY_CLASSES_ROOT, clsid + "\\InprocServer32", ""});
  ctx.made().registry.push_back({HKEY_CLASSES_ROOT, clsid + "\\InprocServer32", "ThreadingModel"});
  ctx.made().registry.push_back({HKEY_CLASSES_ROOT, "tavi_sof_com.SofMain\\CLSID", ""});
  ctx.made().registry.push_back({HKEY_CLASSES_ROOT, "AppID\\tavi_sof_com.DLL", "AppID"});
  return true;
}

}  // namespace installer
}  // namespace tavi
