// What StartService tells the program it starts, in its environment: the service's name and the
// start arguments.
#include <cstdlib>

#include "svc.h"
#include "winport/text.h"

namespace winport {
namespace svc {

// Example: the arguments "-x" and "y" give WINPORT_SERVICE_ARGC=2, WINPORT_SERVICE_ARG0=-x and
// WINPORT_SERVICE_ARG1=y, next to WINPORT_SERVICE=<name>.
std::vector<std::string> start_environment(const std::wstring& name, const std::vector<std::wstring>& args) {
  std::vector<std::string> env;
  env.push_back(std::string(kEnvName) + "=" + wide_to_utf8(name));
  env.push_back(std::string(kEnvArgc) + "=" + std::to_string(args.size()));
  for (size_t i = 0; i < args.size(); ++i)
    env.push_back(std::string(kEnvArg) + std::to_string(i) + "=" + wide_to_utf8(args[i]));
  return env;
}

bool started_service_name(env_lookup get, void* ctx, std::wstring& name) {
  const char* v = get(kEnvName, ctx);
  // An unset or empty variable means the program was not started as a service.
  if (!v || !*v) return false;
  name = utf8_to_wide(v);
  return valid_name(name);
}

std::vector<std::wstring> start_arguments(const std::wstring& name, env_lookup get, void* ctx) {
  std::vector<std::wstring> args{name};
  const char* n = get(kEnvArgc, ctx);
  // A count that is missing or not a number is read as 0 arguments.
  unsigned long count = n ? std::strtoul(n, nullptr, 10) : 0;
  // At most 4096 are read, whatever count says; a missing variable gives an empty argument, which
  // keeps the positions in place.
  for (unsigned long i = 0; i < count && i < 4096; ++i) {
    const char* v = get((std::string(kEnvArg) + std::to_string(i)).c_str(), ctx);
    args.push_back(v ? utf8_to_wide(v) : std::wstring());
  }
  return args;
}

}  // namespace svc
}  // namespace winport
