/*
 * Runs the device-watch Windows service and its install and uninstall commands. run_program parses
 * the command line: with no command it hands service_main to the service dispatcher, otherwise it
 * installs or removes the service and shows an outcome box unless quiet. service_main loads the
 * settings and log, starts the Helper singleton, registers ServiceCtrlHandler and asks for USB
 * device-interface notifications before reporting running. The handler turns stop, pause,
 * continue, device and session controls into status reports and Helper calls, all reported through
 * the shared g_status handle.
 */
#include "device_watch/service.h"

#include <cstdlib>
#include <cwctype>
#include <memory>
#include <vector>

#include "device_watch/helper.h"
#include "velora/xconfig_ini.h"
#include "velora/xlog.h"
#include "velora/xstring.h"
#include "winport/module.h"
#include "winport/notify.h"
#include "winport/process.h"
#include "winport/session.h"  // before service.h, whose MAXIMUM_ALLOWED yields to it
#include "winport/service.h"
#include "winport/ui.h"

namespace device_watch {

namespace {

constexpr const char* kConfigPath = "{commonappdata}/TAVI/config/tavi_client_service.ini";
constexpr const char* kLogPath = "{commonappdata}/TAVI/log/tavi_client_service.log";
// Used both by report and by CreateServiceW, so the installed service type and the type in every
// status agree.
constexpr DWORD kServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;  // 0x110
// Every reported state except stop-pending offers these controls, so the manager can stop, pause,
// continue or report session changes.
constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SESSIONCHANGE;
// Room in wchar_t for the module path; a longer path makes install_service fail rather than
// register a cut path.
constexpr DWORD kModulePathRoom = 256;
// GUID_DEVINTERFACE_USB_DEVICE {A5DCBF10-6530-11D2-901F-00C04FB951ED}
constexpr GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// Set by service_main only after Helper starts; every report call, including those from the
// handler, passes it to SetServiceStatus.
SERVICE_STATUS_HANDLE g_status = nullptr;
std::shared_ptr<xconfig> g_config;

struct sc_handle {
  SC_HANDLE h;
  explicit sc_handle(SC_HANDLE handle) : h(handle) {}
  ~sc_handle() {
    if (h) CloseServiceHandle(h);
  }
  sc_handle(const sc_handle&) = delete;
  sc_handle& operator=(const sc_handle&) = delete;
};

struct outcome_box {
  command what;
  bool ok;
  const wchar_t* text;
  UINT icon;
};
// run_program shows each row whose command and result match; with one row per pair, at most one
// box appears.
const outcome_box kOutcomeBoxes[] = {
    {command::install, true, L"Service install complete!", MB_ICONINFORMATION},
    {command::install, false, L"Service install failed!", MB_ICONERROR},
    {command::uninstall, true, L"Service uninstall complete!", MB_ICONINFORMATION},
    {command::uninstall, false, L"Service uninstall failed!", MB_ICONERROR},
};

enum class flag_change { set, clear, keep };
struct session_row {
  DWORD event;
  flag_change change;
  const char* line;
};
// Logon and unlock mark the session ready, logoff clears it, lock is only logged; events absent
// from this table are ignored without a log line.
const session_row kSessionRows[] = {
    {WTS_SESSION_LOGON, flag_change::set, "WTS_SESSION_LOGON\r\n"},
    {WTS_SESSION_LOGOFF, flag_change::clear, "WTS_SESSION_LOGOFF\r\n"},
    {WTS_SESSION_LOCK, flag_change::keep, "WTS_SESSION_LOCK\r\n"},
    {WTS_SESSION_UNLOCK, flag_change::set, "WTS_SESSION_UNLOCK\r\n"},
};

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}

// A pending state accepts no control and says how long it may take.
void report(DWORD state, DWORD wait_hint = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = kServiceType;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_STOP_PENDING ? 0 : kAccepted;
  status.dwCheckPoint = state == SERVICE_STOP_PENDING ? 1 : 0;
  status.dwWaitHint = wait_hint;
  SetServiceStatus(g_status, &status);
}

void on_session_change(Helper& helper, DWORD event) {
  for (const auto& row : kSessionRows) {
    if (row.event != event) continue;
    // The first row matching the event is applied and the search ends.
    if (row.change != flag_change::keep) helper.setSessionReady(row.change == flag_change::set);
    XLOG_INFO("%s", row.line);
    return;
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_config = xconfig_create_ini();
  // The log first, so that a settings file that is not used is reported.
  xlog_set_file(0, kLogPath);
  g_config->set_path(xstr_get_real_path(kConfigPath), "[main]\n");
  g_config->load();
  // When log_level is missing the level is 2.
  int level = g_config->get_int("main", "log_level", nullptr, 2, true);
  xlog_set_level(level);
  xlog_open();

  Helper& helper = Helper::instance();
  // If Helper fails to start or the handler cannot be registered, service_main returns without
  // reporting any status.
  if (!helper.start()) return;
  g_status = RegisterServiceCtrlHandlerExW(kServiceName, ServiceCtrlHandler, nullptr);
  if (!g_status) return;
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  // dbcc_size must carry the structure's size; the assertion pins that size at 32 bytes.
  static_assert(sizeof filter == 32, "the filter is 32 bytes");
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kUsbDeviceInterface;
  // Registering on the service status handle delivers arrivals and removals to ServiceCtrlHandler
  // as SERVICE_CONTROL_DEVICEEVENT; a failure is only logged and the service still runs.
  HDEVNOTIFY notification = RegisterDeviceNotificationW(g_status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  if (notification) {
    helper.setDeviceNotification(notification);
  } else {
    XLOG_ERROR("RegisterDeviceNotification Failed!\n");
  }
  report(SERVICE_RUNNING);
}

}  // namespace

command_line parse_command_line(const std::wstring& line) {
  // split_command_line takes the first word as a program name, so "x" fills that place: "/INSTALL
  // -q" gives {x, /INSTALL, -q}, an install that is quiet. The command is matched
  // case-insensitively and only as the first argument; -q or /q counts anywhere.
  std::vector<std::wstring> words = winport::split_command_line(L"x " + line);
  command_line out;
  if (words.size() > 1) {
    std::wstring first = lower(words[1]);
    if (first == L"/install") out.what = command::install;
    if (first == L"/uninstall") out.what = command::uninstall;
  }
  for (size_t i = 1; i < words.size(); ++i)
    if (words[i] == L"-q" || words[i] == L"/q") out.quiet = true;
  return out;
}

bool install_service() {
  sc_handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager.h) return false;
  wchar_t module[kModulePathRoom] = {};
  DWORD length = GetModuleFileNameW(nullptr, module, kModulePathRoom);
  if (length == 0 || length >= kModulePathRoom) return false;  // a cut path would name another program
  // Quoted so that a path with spaces names one binary.
  std::wstring binary = L"\"" + std::wstring(module) + L"\"";
  sc_handle service(CreateServiceW(manager.h, kServiceName, kServiceName, SERVICE_ALL_ACCESS, kServiceType,
                                   SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr));
  return service.h != nullptr;
}

bool uninstall_service() {
  sc_handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager.h) return false;
  // Only DELETE and SERVICE_STOP are asked for; DeleteService marks the service for removal and
  // nothing here stops it.
  sc_handle service(OpenServiceW(manager.h, kServiceName, DELETE | SERVICE_STOP));
  return service.h && DeleteService(service.h);
}

int run_program(const std::wstring& line) {
  command_line c = parse_command_line(line);
  if (c.what == command::run) {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), service_main}, {nullptr, nullptr}};
    // The exit code is 1 when the dispatcher ran and returned, 0 when it could not start.
    const int code = StartServiceCtrlDispatcherW(table) ? 1 : 0;
    // A worker the stop left may wake at any time: the process ends without destroying what it
    // uses, as Windows' ExitProcess ends the other threads before anything is torn down.
    if (Helper::instance().workerLeft()) std::_Exit(code);
    return code;
  }
  // Any command other than run is install or uninstall.
  bool ok = c.what == command::install ? install_service() : uninstall_service();
  if (!c.quiet) {
    for (const auto& box : kOutcomeBoxes)
      if (box.what == c.what && box.ok == ok) MessageBoxW(nullptr, box.text, L"Notice", box.icon);
  }
  return ok ? 1 : 0;
}

DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD event_type, LPVOID, LPVOID) {
  Helper& helper = Helper::instance();
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Bounded whatever another user holds: the worker is waited for only so long.
      report(SERVICE_STOP_PENDING, helper.timing().stop_hint_ms());
      helper.unInitialize();  // unregisters the device notification first
      report(SERVICE_STOPPED);
      break;
    case SERVICE_CONTROL_PAUSE:
      report(SERVICE_PAUSED);  // the worker keeps working
      break;
    case SERVICE_CONTROL_CONTINUE:
      report(SERVICE_RUNNING);
      break;
    case SERVICE_CONTROL_DEVICEEVENT:
      XLOG_INFO("SERVICE_CONTROL_DEVICEEVENT\r\n");
      // Other device event types are only logged.
      if (event_type == DBT_DEVICEARRIVAL) helper.postEvent(kEventArrival);
      if (event_type == DBT_DEVICEREMOVECOMPLETE) helper.postEvent(kEventRemoval);
      break;
    case SERVICE_CONTROL_SESSIONCHANGE:
      on_session_change(helper, event_type);
      break;
    default:
      break;
  }
  // Every control, handled or not, returns NO_ERROR.
  return NO_ERROR;
}

}  // namespace device_watch
