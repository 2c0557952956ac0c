// The maker's update service: the CertoraUpdate stand-in in its own folder, registered as the
// demand-start service "CertoraUpdate" (the certificate manager starts it when it needs it).
#include "installer/installer.h"
#include "winport/process.h"
#include "winport/service.h"
#include "winport/text.h"

namespace tavi {
namespace installer {

namespace {
constexpr const wchar_t* kServiceName = L"CertoraUpdate";
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\CertoraUpdate";
}  // namespace

bool install_update_service(context& ctx) {
  const std::string program = ctx.paths().program_files + "/CertoraUpdateService/CertoraUpdate";
  if (!ctx.copy(built_bin_dir() + "/CertoraUpdate", program, 0755)) return false;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return ctx.fail("cannot open the service manager " + std::to_string(GetLastError()));
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS);
  if (!service) {
    const std::wstring image = winport::quote_argument(winport::utf8_to_wide(program));
    service = CreateServiceW(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    if (service)
      for (const char* value : {"ImagePath", "Start", "Type"})
        ctx.made().registry.push_back({HKEY_LOCAL_MACHINE, kServiceKey, value});
  }
  const DWORD error = GetLastError();
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return service ? true : ctx.fail("cannot register CertoraUpdate " + std::to_string(error));
}

}  // namespace installer
}  // namespace tavi
