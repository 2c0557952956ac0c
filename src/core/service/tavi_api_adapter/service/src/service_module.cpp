/*
 * Runs the adapter either under the service manager or as a plain program, and registers it.
 * WinMain parses the command line: each registration verb writes or removes the AppID entries,
 * installs, uninstalls or configures the service, and ends the program. With no verb, the presence
 * of LocalService under the AppID key decides whether the service control dispatcher calls
 * ServiceMain or Run is called directly. Run starts the task-control environment and pumps the
 * thread's messages until the stop control posts WM_QUIT, then pauses and cleans up. The free
 * thunks reach the module object through g_module, which the constructor sets.
 */
#include "service_module.h"

#include <syslog.h>

#include <algorithm>
#include <exception>

#include "command_line.h"
#include "task_control_env.h"
#include "velora/xlog.h"
#include "winport/com.h"
#include "winport/com_server.h"
#include "winport/handle.h"
#include "winport/module.h"
#include "winport/registry.h"
#include "winport/text.h"
#include "winport/ui.h"
#include "winport/window.h"

#ifndef ERROR_SERVICE_SPECIFIC_ERROR
// ServiceMain reports this code, together with specific_exit_, when the port could not be opened.
#define ERROR_SERVICE_SPECIFIC_ERROR 1066L
#endif

namespace adapter_service {

namespace {

// The destructor clears it only while it still points at that object, so a later module that has
// taken it over keeps it.
Ctavi_api_adapterModule* g_module = nullptr;

constexpr const wchar_t* kAppIdKey = L"AppID\\{677F7A37-258C-4977-A440-9CFF49609381}";

// The registrar script: the AppID key with the program's name, and the executable's AppID value.
const winport::com::registry_entry kAppIdEntries[] = {
    {kAppIdKey, nullptr, L"tavi_api_adapter_svc", 0},
    {L"AppID\\tavi_api_adapter_svc.EXE", L"AppID", kAppId, 0},
};

// A service handle closed at the end of its scope.
struct sc_handle {
  // Copying is deleted so each handle is closed exactly once.
  SC_HANDLE h;
  explicit sc_handle(SC_HANDLE handle) : h(handle) {}
  ~sc_handle() {
    if (h) CloseServiceHandle(h);
  }
  sc_handle(const sc_handle&) = delete;
  sc_handle& operator=(const sc_handle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

void message(const wchar_t* text) { MessageBoxW(nullptr, text, kServiceName, MB_OK); }

// Both thunks need a live module in g_module, since the service manager calls them without an
// object.
void WINAPI service_main_thunk(DWORD argc, LPWSTR* argv) { g_module->ServiceMain(argc, argv); }

DWORD WINAPI handler_thunk(DWORD control, DWORD, LPVOID, LPVOID) { return g_module->Handler(control); }

}  // namespace

// Until Run starts serving, only STOP is accepted.
Ctavi_api_adapterModule::Ctavi_api_adapterModule() : dependencies_(kDependencyUnits, L'\0') {
  g_module = this;
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
}

Ctavi_api_adapterModule::~Ctavi_api_adapterModule() {
  if (g_module == this) g_module = nullptr;
}

void Ctavi_api_adapterModule::event_log(const char* text) const {
  // The system log stands in for the event log; the service's name is the source.
  static const std::string source = winport::wide_to_utf8(kServiceName);
  ::openlog(source.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(LOG_INFO, "%s", text);
  ::closelog();
}

int Ctavi_api_adapterModule::WinMain(const std::wstring& command_line) {
  HRESULT rc = S_OK;
  if (!ParseCommandLine(command_line, &rc)) return int(rc);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // Only the value's presence is read: RegisterAppId(true) writes it, and every other
    // registration path deletes it.
    service_ = RegQueryValueExW(key, L"LocalService", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
  }
  if (service_) {
    wchar_t name[64];
    // The table needs a writable name, so the name is copied and cut to 63 characters.
    wcsncpy(name, kServiceName, 63);
    name[63] = 0;
    SERVICE_TABLE_ENTRYW table[] = {{name, service_main_thunk}, {nullptr, nullptr}};
    // This blocks until the service has stopped; if it fails, its error becomes the exit code.
    if (!StartServiceCtrlDispatcherW(table)) status_.dwWin32ExitCode = GetLastError();
    return int(status_.dwWin32ExitCode);
  }
  status_.dwWin32ExitCode = DWORD(Run());
  return int(status_.dwWin32ExitCode);
}

// Only kRun returns true. Every other verb does its work and returns false, with rc as WinMain's
// exit code.
bool Ctavi_api_adapterModule::ParseCommandLine(const std::wstring& command_line, HRESULT* rc) {
  *rc = S_OK;
  const CommandLine parsed = parse_command_line(command_line);
  switch (parsed.verb) {
    case Verb::kRun:
      return true;
    case Verb::kUnregServer:
      *rc = UnregisterAppId(false);
      return false;
    case Verb::kRegServer:
      *rc = RegisterAppId(false);
      return false;
    case Verb::kUnregServerPerUser:
      *rc = UnregisterAppId(true);
      return false;
    case Verb::kRegServerPerUser:
      *rc = RegisterAppId(false, true);
      return false;
    case Verb::kService:
      break;
  }
  // A list longer than the buffer is refused with ERROR_INVALID_PARAMETER.
  if (parsed.dependencies.size() > kDependencyUnits) {
    message(L"Too many service dependencies: the list holds at most 256 characters.");
    *rc = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The buffer is cleared first so the units after the copied list stay zero. configure reads an
  // empty first unit as no dependencies.
  std::fill(dependencies_.begin(), dependencies_.end(), L'\0');
  std::copy(parsed.dependencies.begin(), parsed.dependencies.end(), dependencies_.begin());
  *rc = RegisterAppId(true);
  return false;
}

bool Ctavi_api_adapterModule::is_installed() const {
  sc_handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return false;
  sc_handle service(OpenServiceW(scm.h, kServiceName, SERVICE_QUERY_CONFIG));
  return bool(service);
}

bool Ctavi_api_adapterModule::uninstall() {
  // A service that is not installed counts as uninstalled, so the registration paths can go on.
  if (!is_installed()) return true;
  sc_handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    message(L"Couldn't open service manager");
    return false;
  }
  sc_handle service(OpenServiceW(scm.h, kServiceName, SERVICE_STOP | DELETE));
  if (!service) {
    message(L"Couldn't open service");
    return false;
  }
  SERVICE_STATUS status{};
  // A stop that fails because the service is not running, or is already stop-pending, is not
  // reported; the delete is attempted in every case.
  if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
    const DWORD e = GetLastError();
    if (e != ERROR_SERVICE_NOT_ACTIVE &&
        !(e == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && status.dwCurrentState == SERVICE_STOP_PENDING))
      message(L"Couldn't stop service");
  }
  if (!DeleteService(service.h)) {
    message(L"Service could not be deleted");
    return false;
  }
  return true;
}

bool Ctavi_api_adapterModule::install() {
  if (is_installed()) return true;
  // The path of the module holding handler_thunk is quoted, so a path with spaces is read as one
  // program.
  const std::wstring path = L"\"" + winport::com::module_path_of(reinterpret_cast<const void*>(&handler_thunk)) + L"\"";
  sc_handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) {
    message(L"Couldn't open service manager");
    return false;
  }
  // It is created demand-start and depends on RPCSS; configure then sets the start type, error
  // control and dependencies.
  sc_handle service(CreateServiceW(scm.h, kServiceName, kServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                                   L"RPCSS\0", nullptr, nullptr));
  if (!service) {
    message(L"Couldn't create service");
    return false;
  }
  return true;
}

// The service as the suite runs it: own process and interactive, started with the system, errors
// ignored, the collected dependencies, and its description.
HRESULT Ctavi_api_adapterModule::configure() {
  if (!is_installed()) return S_OK;
  sc_handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return HRESULT_FROM_WIN32(GetLastError());
  sc_handle service(OpenServiceW(scm.h, kServiceName, SERVICE_CHANGE_CONFIG));
  if (!service) return HRESULT_FROM_WIN32(GetLastError());
  const bool named = dependencies_[0] != L'\0';
  // The results of both config calls are ignored: once the service opens, configure returns S_OK.
  ChangeServiceConfigW(service.h, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                       SERVICE_ERROR_IGNORE, nullptr, nullptr, nullptr, named ? dependencies_.data() : nullptr,
                       nullptr, nullptr, kServiceName);
  std::wstring text = kServiceDescription;
  // The description field is not const, so the text is copied into a string that can be written.
  SERVICE_DESCRIPTIONW description{&text[0]};
  ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
  return S_OK;
}

// It uninstalls first, then rewrites the AppID entries. Only for a service does it write
// LocalService and install. Even when uninstall fails (E_FAIL), a service registration still runs
// configure, and configure's failure takes precedence over hr.
HRESULT Ctavi_api_adapterModule::RegisterAppId(bool service, bool per_user) {
  HRESULT hr = S_OK;
  if (uninstall()) {
    winport::com::registration_root root(per_user);
    if (!root.key()) return root.error();
    hr = winport::com::register_entries(root.key(), kAppIdEntries, sizeof kAppIdEntries / sizeof kAppIdEntries[0],
                                        std::wstring());
    if (FAILED(hr)) return hr;
    HKEY key = nullptr;
    LONG e = RegOpenKeyExW(root.key(), kAppIdKey, 0, KEY_WRITE, &key);
    if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    // The value is deleted on every path, so a registration without the service leaves the program
    // running directly.
    RegDeleteValueW(key, L"LocalService");
    if (service) {
      const std::wstring name = kServiceName;
      e = RegSetValueExW(key, L"LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                         DWORD((name.size() + 1) * sizeof(wchar_t)));
      if (e == ERROR_SUCCESS) install();
    }
    RegCloseKey(key);
    if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
  } else {
    hr = E_FAIL;
  }
  if (!service) return hr;
  const HRESULT configured = configure();
  return FAILED(configured) ? configured : hr;
}

HRESULT Ctavi_api_adapterModule::UnregisterAppId(bool per_user) {
  // Registry entries are removed only after the service is gone; a failed uninstall leaves them in
  // place.
  if (!uninstall()) return E_FAIL;
  winport::com::registration_root root(per_user);
  if (!root.key()) return root.error();
  HKEY key = nullptr;
  if (RegOpenKeyExW(root.key(), kAppIdKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, L"LocalService");
    RegCloseKey(key);
  }
  return winport::com::unregister_entries(root.key(), kAppIdEntries, sizeof kAppIdEntries / sizeof kAppIdEntries[0]);
}

void Ctavi_api_adapterModule::set_status(DWORD state, DWORD exit_code, DWORD specific) {
  // A stop says how long it may take, whatever a call in progress waits for.
  const bool stopping = state == SERVICE_STOP_PENDING;
  // A stop pending takes its wait hint from the environment and checkpoint 1; every other state
  // sends 0 for both.
  status_.dwWaitHint = stopping ? TaskControlEnv::instance().stop_wait_hint() : 0;
  status_.dwCheckPoint = stopping ? 1 : 0;
  status_.dwCurrentState = state;
  status_.dwWin32ExitCode = exit_code;
  status_.dwServiceSpecificExitCode = specific;
  // When the program runs outside the service manager the handle is null, so only status_ changes.
  if (status_handle_) SetServiceStatus(status_handle_, &status_);
}

HRESULT Ctavi_api_adapterModule::Run() {
  std::fill(dependencies_.begin(), dependencies_.end(), L'\0');
  TaskControlEnv& env = TaskControlEnv::instance();
  env.initialize();
  try {
    env.start();
  } catch (const std::exception& e) {
    // The port is taken or cannot be opened: nothing to serve, the service stops.
    XLOG_ERROR("Ctavi_api_adapterModule::Run->TaskControl::start port %u: %s\n", unsigned(env.settings().port),
               e.what());
    env.cleanup();
    // A nonzero specific_exit_ makes ServiceMain report ERROR_SERVICE_SPECIFIC_ERROR with this
    // code.
    specific_exit_ = kPortFailure;
    return HRESULT(kPortFailure);
  }
  // Pause, continue and session changes are accepted only once the port is open.
  status_.dwControlsAccepted |= SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SESSIONCHANGE;
  // The loop's thread gets its queue before anyone may post WM_QUIT to it.
  main_thread_ = GetCurrentThreadId();
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  set_status(SERVICE_RUNNING);
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  // The dispatcher is paused before cleanup, as the pause control does.
  env.pause();
  env.cleanup();
  return S_OK;
}

void Ctavi_api_adapterModule::ServiceMain(DWORD, LPWSTR*) {
  status_handle_ = RegisterServiceCtrlHandlerExW(kServiceName, handler_thunk, nullptr);
  if (!status_handle_) {
    event_log("Handler not installed");
    return;
  }
  set_status(SERVICE_START_PENDING);
  // SUCCEEDED also covers S_FALSE, which likewise needs CoUninitialize.
  const HRESULT com = CoInitialize(nullptr);
  const HRESULT run = Run();
  if (SUCCEEDED(com)) CoUninitialize();
  if (specific_exit_)
    set_status(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, specific_exit_);
  else
    set_status(SERVICE_STOPPED, DWORD(run));
  event_log("Service stopped");
}

// The handler runs on the service manager's thread: a stop only posts WM_QUIT, and Run's thread
// does the waiting.
DWORD Ctavi_api_adapterModule::Handler(DWORD control) {
  TaskControlEnv& env = TaskControlEnv::instance();
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // The main thread stops the dispatcher (a bounded wait for the calls in progress).
      set_status(SERVICE_STOP_PENDING);
      PostThreadMessageW(main_thread_, WM_QUIT, 0, 0);
      break;
    case SERVICE_CONTROL_PAUSE:
      env.pause();
      set_status(SERVICE_PAUSED);
      break;
    case SERVICE_CONTROL_CONTINUE:
      // If the port cannot be reopened, the error is logged and the reported state stays
      // SERVICE_PAUSED.
      try {
        env.start();
        set_status(SERVICE_RUNNING);
      } catch (const std::exception& e) {
        XLOG_ERROR("Ctavi_api_adapterModule::Handler->TaskControl::start port %u: %s\n",
                   unsigned(env.settings().port), e.what());
      }
      break;
    default:
      break;
  }
  // Every control, handled or not, is answered with NO_ERROR.
  return NO_ERROR;
}

}  // namespace adapter_service
