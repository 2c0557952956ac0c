// regsvr32 [/u] [/s] [/n] [/i[:command]] module
//
// Loads the module and calls DllRegisterServer (DllUnregisterServer with /u). With /i it also calls
// DllInstall(TRUE, command) after registering, or DllInstall(FALSE, command) before unregistering;
// /n with /i calls DllInstall alone. /s prints nothing. Exit codes: 0 done, 1 bad arguments, 3 the
// module does not load, 4 an entry point is missing, 5 the call failed. Switches may also begin
// with '-'; an argument that is no known switch is the module's path.
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <string>

#include "winport/error.h"
#include "winport/text.h"
#include "winport/types.h"

namespace {

bool is_switch(const char* arg, const char* name) {
  return (arg[0] == '/' || arg[0] == '-') && ::strcasecmp(arg + 1, name) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false, silent = false, no_server = false, install = false;
  std::wstring command;
  const char* module = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (is_switch(a, "u")) {
      unregister = true;
    } else if (is_switch(a, "s")) {
      silent = true;
    } else if (is_switch(a, "n")) {
      no_server = true;
    } else if ((a[0] == '/' || a[0] == '-') && (a[1] == 'i' || a[1] == 'I') && (a[2] == 0 || a[2] == ':')) {
      install = true;
      if (a[2] == ':') command = winport::utf8_to_wide(a + 3);
    } else if (!module && a[0] != '-') {  // a path may begin with '/'
      module = a;
    } else {
      module = nullptr;
      break;
    }
  }
  if (!module || (no_server && !install)) {
    if (!silent) std::fprintf(stderr, "usage: regsvr32 [/u] [/s] [/n] [/i[:command]] module\n");
    return 1;
  }
  auto say = [&](const std::string& text) {
    if (!silent) std::fprintf(stderr, "regsvr32: %s\n", text.c_str());
  };
  void* dl = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    say(std::string("cannot load ") + module + ": " + ::dlerror());
    return 3;
  }
  using server_fn = HRESULT (*)();
  using install_fn = HRESULT (*)(BOOL, LPCWSTR);
  auto server = reinterpret_cast<server_fn>(::dlsym(dl, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
  auto dll_install = reinterpret_cast<install_fn>(::dlsym(dl, "DllInstall"));
  if ((!no_server && !server) || (install && !dll_install)) {
    say(std::string("entry point missing in ") + module);
    return 4;
  }
  HRESULT hr = S_OK;
  if (unregister) {
    if (install) hr = dll_install(FALSE, command.c_str());
    if (SUCCEEDED(hr) && !no_server) hr = server();
  } else {
    if (!no_server) hr = server();
    if (SUCCEEDED(hr) && install) hr = dll_install(TRUE, command.c_str());
  }
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(hr));
    say(std::string(module) + " failed: " + code);
    return 5;
  }
  say(std::string(module) + (unregister ? " unregistered" : " registered"));
  return 0;
}
