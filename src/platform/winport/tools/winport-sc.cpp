// winport-sc: the service manager from the command line, in the manner of sc.
//   winport-sc create <name> binPath= <path> [start= auto|demand|disabled] [type= own|interact]
//                     [error= normal|ignore] [DisplayName= <text>] [depend= <a/b>] [obj= <account>]
//   winport-sc config <name> <the same options>
//   winport-sc description <name> <text>
//   winport-sc start <name> [arguments...]
//   winport-sc stop|pause|continue|interrogate <name>
//   winport-sc query <name>
//   winport-sc delete <name>
//   winport-sc boot                 lay out the machine root, start every auto-start service
//   winport-sc shutdown             end the object server, remove the runtime folders in /run
// Exit code 0 on success, 1 on failure ("[SC] <call> FAILED <code>" on standard error), 2 on a usage
// error.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "winport/fs.h"
#include "winport/object_server.h"
#include "winport/service.h"
#include "winport/text.h"

namespace {

using winport::utf8_to_wide;
using winport::wide_to_utf8;

// Returns 2, the exit code for a usage error.
int usage() {
  std::fprintf(stderr,
               "usage: winport-sc create|config <name> [binPath= x] [start= auto|demand|disabled] "
               "[type= own|interact] [error= normal|ignore] [DisplayName= x] [depend= a/b] [obj= x]\n"
               "       winport-sc description <name> <text>\n"
               "       winport-sc start <name> [args...]\n"
               "       winport-sc stop|pause|continue|interrogate|query|delete <name>\n"
               "       winport-sc boot\n"
               "       winport-sc shutdown\n");
  return 2;
}

int failed(const char* call) {
  // The error is read first, before fprintf can change it.
  DWORD e = GetLastError();
  std::fprintf(stderr, "[SC] %s FAILED %u\n", call, static_cast<unsigned>(e));
  return 1;
}

// Any value outside the seven known states prints as UNKNOWN.
const char* state_name(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

// TYPE, CONTROLS_ACCEPTED, CHECKPOINT and WAIT_HINT print in hex; the state prints as its number
// and its name.
void print_status(const std::string& name, const SERVICE_STATUS_PROCESS& s) {
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("        TYPE               : %x\n", static_cast<unsigned>(s.dwServiceType));
  std::printf("        STATE              : %u  %s\n", static_cast<unsigned>(s.dwCurrentState),
              state_name(s.dwCurrentState));
  std::printf("        CONTROLS_ACCEPTED  : 0x%x\n", static_cast<unsigned>(s.dwControlsAccepted));
  std::printf("        WIN32_EXIT_CODE    : %u\n", static_cast<unsigned>(s.dwWin32ExitCode));
  std::printf("        SERVICE_EXIT_CODE  : %u\n", static_cast<unsigned>(s.dwServiceSpecificExitCode));
  std::printf("        CHECKPOINT         : 0x%x\n", static_cast<unsigned>(s.dwCheckPoint));
  std::printf("        WAIT_HINT          : 0x%x\n", static_cast<unsigned>(s.dwWaitHint));
  std::printf("        PID                : %u\n", static_cast<unsigned>(s.dwProcessId));
}

// Prints the status as the service reports it now (zeros when it cannot be read).
void print_current_status(SC_HANDLE s, const std::string& name) {
  SERVICE_STATUS_PROCESS p{};
  DWORD needed = 0;
  QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &needed);
  print_status(name, p);
}

// "key= value" pairs after the name.
bool parse_options(int argc, char** argv, int from, std::map<std::string, std::string>& out) {
  // Arguments are consumed in pairs; the key must end in '=' and be at least two characters, so a
  // bare "=" fails, as does a key with no value after it. Keys are lowercased and values kept as
  // typed: "binPath= /x start= auto" gives {binpath: /x, start: auto}. A repeated key keeps its
  // last value.
  for (int i = from; i < argc; i += 2) {
    std::string k = argv[i];
    if (k.size() < 2 || k.back() != '=' || i + 1 >= argc) return false;
    k.pop_back();
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[k] = argv[i + 1];
  }
  return true;
}

// SERVICE_NO_CHANGE marks DWORD settings not given; the has_ flags mark strings not given, so
// those pass nullptr rather than an empty string.
struct Options {
  DWORD type = SERVICE_NO_CHANGE, start = SERVICE_NO_CHANGE, error = SERVICE_NO_CHANGE;
  std::wstring path, display, account, deps;
  bool has_path = false, has_display = false, has_account = false, has_deps = false;
};

// Any unknown key or unknown value returns false, which the caller turns into a usage error.
bool to_options(const std::map<std::string, std::string>& m, Options& o) {
  for (auto& [k, v] : m) {
    if (k == "binpath") {
      o.path = utf8_to_wide(v);
      o.has_path = true;
    } else if (k == "start") {
      // 0 marks an unknown value, since all three start constants are nonzero.
      o.start = v == "auto" ? SERVICE_AUTO_START : v == "demand" ? SERVICE_DEMAND_START : v == "disabled" ? SERVICE_DISABLED : 0;
      if (!o.start) return false;
    } else if (k == "type") {
      o.type = v == "own" ? SERVICE_WIN32_OWN_PROCESS
               : v == "interact" ? SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS
                                 : 0;
      if (!o.type) return false;
    } else if (k == "error") {
      // SERVICE_NO_CHANGE is the sentinel here because SERVICE_ERROR_IGNORE is 0.
      o.error = v == "normal" ? SERVICE_ERROR_NORMAL : v == "ignore" ? SERVICE_ERROR_IGNORE : SERVICE_NO_CHANGE;
      if (o.error == SERVICE_NO_CHANGE) return false;
    } else if (k == "displayname") {
      o.display = utf8_to_wide(v);
      o.has_display = true;
    } else if (k == "obj") {
      o.account = utf8_to_wide(v);
      o.has_account = true;
    } else if (k == "depend") {
      // "a/b" -> "a\0b\0\0"
      for (char c : v) o.deps += c == '/' ? L'\0' : static_cast<wchar_t>(c);
      // "a/b" becomes a, NUL, b, NUL, NUL: the first added NUL ends the last name and the second
      // ends the list.
      o.deps += L'\0';
      o.deps += L'\0';
      o.has_deps = true;
    } else {
      return false;
    }
  }
  return true;
}

int control(SC_HANDLE m, const std::string& name, DWORD code, DWORD right, const char* call) {
  // SERVICE_QUERY_STATUS is added to the right the control needs so the status can be read back
  // after it.
  SC_HANDLE s = OpenServiceW(m, utf8_to_wide(name).c_str(), right | SERVICE_QUERY_STATUS);
  if (!s) return failed("OpenService");
  SERVICE_STATUS st{};
  int rc = 0;
  // The status filled in by ControlService is not printed; print_current_status queries it afresh.
  if (!ControlService(s, code, &st)) {
    rc = failed(call);
  } else {
    print_current_status(s, name);
  }
  CloseServiceHandle(s);
  return rc;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string verb = argv[1];
  // boot and shutdown take no service name and are handled before the manager is opened.
  if (verb == "boot") {
    int rc = 0;
    // Every (name, error) pair service_boot returns is reported, and any one makes the exit code
    // 1.
    for (auto& [name, err] : winport::service_boot()) {
      std::fprintf(stderr, "[SC] StartService %s FAILED %u\n", wide_to_utf8(name).c_str(), static_cast<unsigned>(err));
      rc = 1;
    }
    return rc;
  }
  if (verb == "shutdown") {
    if (!winport::stop_object_server()) return failed("StopObjectServer");
    // As at a machine's shutdown, the runtime folders in /run go with what ran in them, each shut
    // and removed without following a link, within the removal's bound.
    for (const std::string& folder : winport::roots_runtime_folders_of(winport::root())) winport::remove_tree(folder);
    return 0;
  }
  if (argc < 3) return usage();
  std::string name = argv[2];
  std::wstring wname = utf8_to_wide(name);
  // Only create asks for full manager access; the other verbs just connect and ask for per-service
  // rights at OpenServiceW.
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, verb == "create" ? SC_MANAGER_ALL_ACCESS : SC_MANAGER_CONNECT);
  if (!m) return failed("OpenSCManager");
  // Closes the manager on every return path below.
  struct Closer {
    SC_HANDLE h;
    ~Closer() { CloseServiceHandle(h); }
  } close_manager{m};

  if (verb == "create" || verb == "config") {
    std::map<std::string, std::string> kv;
    Options o;
    // Options start after the name; a bad pair or an unknown key or value ends in a usage error.
    if (!parse_options(argc, argv, 3, kv) || !to_options(kv, o)) return usage();
    if (verb == "create") {
      if (!o.has_path) return usage();
      // Settings not given default to own process, demand start and normal error control.
      SC_HANDLE s = CreateServiceW(m, wname.c_str(), o.has_display ? o.display.c_str() : nullptr, SERVICE_ALL_ACCESS,
                                   o.type == SERVICE_NO_CHANGE ? SERVICE_WIN32_OWN_PROCESS : o.type,
                                   o.start == SERVICE_NO_CHANGE ? SERVICE_DEMAND_START : o.start,
                                   o.error == SERVICE_NO_CHANGE ? SERVICE_ERROR_NORMAL : o.error, o.path.c_str(),
                                   nullptr, nullptr, o.has_deps ? o.deps.c_str() : nullptr,
                                   o.has_account ? o.account.c_str() : nullptr, nullptr);
      if (!s) return failed("CreateService");
      CloseServiceHandle(s);
      std::printf("[SC] CreateService SUCCESS\n");
      return 0;
    }
    SC_HANDLE s = OpenServiceW(m, wname.c_str(), SERVICE_CHANGE_CONFIG);
    if (!s) return failed("OpenService");
    // SERVICE_NO_CHANGE and nullptr leave each setting not given at its current value.
    BOOL ok = ChangeServiceConfigW(s, o.type, o.start, o.error, o.has_path ? o.path.c_str() : nullptr, nullptr,
                                   nullptr, o.has_deps ? o.deps.c_str() : nullptr,
                                   o.has_account ? o.account.c_str() : nullptr, nullptr,
                                   o.has_display ? o.display.c_str() : nullptr);
    CloseServiceHandle(s);
    if (!ok) return failed("ChangeServiceConfig");
    std::printf("[SC] ChangeServiceConfig SUCCESS\n");
    return 0;
  }
  if (verb == "description") {
    // The text must be a single argument, so a description of several words has to be quoted.
    if (argc != 4) return usage();
    SC_HANDLE s = OpenServiceW(m, wname.c_str(), SERVICE_CHANGE_CONFIG);
    if (!s) return failed("OpenService");
    std::wstring text = utf8_to_wide(argv[3]);
    // &text[0] gives the non-const pointer the description struct holds.
    SERVICE_DESCRIPTIONW d{&text[0]};
    BOOL ok = ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d);
    CloseServiceHandle(s);
    if (!ok) return failed("ChangeServiceConfig2");
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
  }
  if (verb == "start") {
    SC_HANDLE s = OpenServiceW(m, wname.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
    if (!s) return failed("OpenService");
    std::vector<std::wstring> args;
    for (int i = 3; i < argc; ++i) args.push_back(utf8_to_wide(argv[i]));
    std::vector<LPCWSTR> ptrs;
    // The pointers refer into args, which outlives the StartServiceW call.
    for (auto& a : args) ptrs.push_back(a.c_str());
    // With no arguments, nullptr is passed instead of an empty array.
    BOOL ok = StartServiceW(s, static_cast<DWORD>(ptrs.size()), ptrs.empty() ? nullptr : ptrs.data());
    int rc = ok ? 0 : failed("StartService");
    if (ok) {
      print_current_status(s, name);
    }
    CloseServiceHandle(s);
    return rc;
  }
  // Each control verb pairs its control code with the access right that control requires.
  if (verb == "stop") return control(m, name, SERVICE_CONTROL_STOP, SERVICE_STOP, "ControlService");
  if (verb == "pause") return control(m, name, SERVICE_CONTROL_PAUSE, SERVICE_PAUSE_CONTINUE, "ControlService");
  if (verb == "continue")
    return control(m, name, SERVICE_CONTROL_CONTINUE, SERVICE_PAUSE_CONTINUE, "ControlService");
  if (verb == "interrogate")
    return control(m, name, SERVICE_CONTROL_INTERROGATE, SERVICE_INTERROGATE, "ControlService");
  if (verb == "query") {
    SC_HANDLE s = OpenServiceW(m, wname.c_str(), SERVICE_QUERY_STATUS);
    if (!s) return failed("OpenService");
    SERVICE_STATUS_PROCESS p{};
    DWORD needed = 0;
    BOOL ok = QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &needed);
    CloseServiceHandle(s);
    if (!ok) return failed("QueryServiceStatusEx");
    print_status(name, p);
    return 0;
  }
  if (verb == "delete") {
    SC_HANDLE s = OpenServiceW(m, wname.c_str(), DELETE);
    if (!s) return failed("OpenService");
    BOOL ok = DeleteService(s);
    CloseServiceHandle(s);
    if (!ok) return failed("DeleteService");
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
  }
  // Any other verb is a usage error.
  return usage();
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
