// The device-watch service: its program in the middleware folder (one service per machine, shared
// by every edition), registered through the program's own "/install -q", and the maker's programs
// it starts or ends, laid out where the service looks for them (outside_program under each name).
#include "installer/installer.h"
#include "winport/process.h"
#include "winport/service.h"
#include "winport/text.h"

namespace tavi {
namespace installer {

namespace {

constexpr const wchar_t* kServiceName = L"TAVIFrameworkV2";
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\TAVIFrameworkV2";

bool service_registered() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return service != nullptr;
}

// Runs "program /install -q" and waits for it; true when it reports success (exit code 1).
bool register_service(context& ctx, const std::string& program) {
  std::wstring line = winport::quote_argument(winport::utf8_to_wide(program)) + L" /install -q";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return ctx.fail("cannot run " + program + " " + std::to_string(GetLastError()));
  DWORD code = 0;
  bool ended = WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (!ended || code != 1) return ctx.fail(program + " /install -q failed (" + std::to_string(code) + ")");
  for (const char* value : {"ImagePath", "Start", "Type"}) ctx.made().registry.push_back({HKEY_LOCAL_MACHINE, kServiceKey, value});
  return true;
}

// The names the service shares with every user's programs, made by root's object server at boot
// before any user's program can make them first: the device mutex every process takes around a
// key exchange, and the key change event (manual reset).
bool pin_shared_names(context& ctx) {
  constexpr const char* kObjects = "SOFTWARE\\winport\\ObjectServer\\Objects";
  return ctx.set_string(HKEY_LOCAL_MACHINE, kObjects, "Global\\USBKEY_MUTEX_VARIABLE_LOCK", "mutex") &&
         ctx.set_string(HKEY_LOCAL_MACHINE, kObjects, "Global\\TAVIDeviceChangeGlobalSessionEvent", "event manual");
}

}  // namespace

bool install_device_watch(context& ctx) {
  const layout& p = ctx.paths();
  const std::string outside = built_bin_dir() + "/outside_program";
  const std::string program = p.middleware + "/tavi_svr_framework";
  if (!ctx.copy(built_bin_dir() + "/tavi_svr_framework", program, 0755) || !ctx.folder(p.middleware + "/quorra") ||
      !ctx.copy(outside, p.middleware + "/quorra/quorra") ||
      !ctx.copy(outside, p.middleware + "/tavi_client_https_service") ||
      !ctx.copy(outside, p.middleware + "/tavi_svr_business") || !ctx.copy(outside, p.product + "/TaviMessage"))
    return false;
  if (!pin_shared_names(ctx)) return false;
  return service_registered() || register_service(ctx, program);
}

}  // namespace installer
}  // namespace tavi
