// What a started service program reads before ServiceMain runs: its status record (the first
// bytes of the input, as many as a record has) and the environment StartService gave it (the rest,
// entries separated by NUL): the service's name and the start arguments. A record that decodes
// encodes back to the same bytes; the arguments are the variables' text, the name first; what the
// manager's encoder makes of them reads back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "svc.h"
#include "winport/text.h"

using namespace winport::svc;

namespace {

// The first "var=" entry of a block of NUL-separated entries, as getenv finds it.
const char* lookup(const char* var, void* ctx) {
  const std::vector<std::string>& env = *static_cast<const std::vector<std::string>*>(ctx);
  const size_t n = std::strlen(var);
  for (const std::string& e : env)
    if (e.size() > n && e.compare(0, n, var) == 0 && e[n] == '=') return e.c_str() + n + 1;
  return nullptr;
}

std::vector<std::string> entries(const std::string& block) {
  std::vector<std::string> out;
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    out.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t cut = size < sizeof(Record) ? size : sizeof(Record);
  std::vector<char> rec(data, data + cut);  // exact size, so a read past it is caught
  Record r;
  if (decode_record(rec.data(), rec.size(), r)) {
    if (encode_record(r) != std::string(rec.begin(), rec.end())) std::abort();
    for (pid_t pid : {::getpid(), static_cast<pid_t>(r.status.dwProcessId)})
      if (dispatcher_may_connect(r, pid) && (r.connected || r.status.dwCurrentState != SERVICE_START_PENDING))
        std::abort();
  }

  std::vector<std::string> env = entries(std::string(reinterpret_cast<const char*>(data) + cut, size - cut));
  std::wstring name;
  const bool named = started_service_name(lookup, &env, name);
  if (named && (!valid_name(name) || name != winport::utf8_to_wide(lookup(kEnvName, &env)) ||
                fold(name).size() != name.size()))
    std::abort();
  if (!named) name = L"Svc";
  std::vector<std::wstring> args = start_arguments(name, lookup, &env);
  const char* argc = lookup(kEnvArgc, &env);
  const unsigned long count = argc ? std::strtoul(argc, nullptr, 10) : 0;
  if (args.empty() || args[0] != name || args.size() != 1 + (count < 4096 ? count : 4096)) std::abort();
  for (size_t i = 1; i < args.size(); ++i) {
    const char* v = lookup((std::string(kEnvArg) + std::to_string(i - 1)).c_str(), &env);
    if (args[i] != (v ? winport::utf8_to_wide(v) : std::wstring())) std::abort();
  }

  // The manager hands the same name and arguments over again.
  std::vector<std::wstring> given(args.begin() + 1, args.end());
  std::vector<std::string> again = start_environment(name, given);
  std::wstring name2;
  if (!started_service_name(lookup, &again, name2) || name2 != name) std::abort();
  if (start_arguments(name, lookup, &again) != args) std::abort();
  return 0;
}
