// The environment under one lock: glibc's setenv and unsetenv move and shrink `environ` under
// whoever walks it, so every read takes the lock shared and every change takes it alone. Nothing
// is called out to while it is held.
#include "winport/environment.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

extern char** environ;

namespace winport {
namespace {

std::shared_mutex& env_lock() {
  static auto* m = new std::shared_mutex;  // used until the process ends
  return *m;
}

bool valid_name(const std::string& name) { return !name.empty() && name.find('=') == std::string::npos; }

}  // namespace

std::optional<std::string> env_get(const std::string& name) {
  if (!valid_name(name)) return std::nullopt;
  std::shared_lock<std::shared_mutex> g(env_lock());
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool env_set(const std::string& name, const std::string& value, bool overwrite) {
  if (!valid_name(name)) return false;
  std::unique_lock<std::shared_mutex> g(env_lock());
  return ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0) == 0;
}

bool env_unset(const std::string& name) {
  if (!valid_name(name)) return false;
  std::unique_lock<std::shared_mutex> g(env_lock());
  return ::unsetenv(name.c_str()) == 0;
}

std::vector<std::string> env_block() {
  std::shared_lock<std::shared_mutex> g(env_lock());
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> env_block_without(const std::string& name) {
  const std::string prefix = name + "=";
  std::vector<std::string> out = env_block();
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; }),
            out.end());
  return out;
}

}  // namespace winport
