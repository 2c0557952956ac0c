// The maker's update service: the CertoraUpdate stand-in in its own folder, registered as the
// demand-start service "CertoraUpdate" (the certificate manager starts it when it needs it).
#include "installer/installer.h"
#include "winport/service.h"

namespace tavi {
namespace installer {

namespace {
constexpr const wchar_t* kServiceName = L"CertoraUpdate";
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\CertoraUpdate";
}  // namespace

bool install_update_service(context& ctx) {
  const std::string program = ctx.paths().program_files + "/CertoraUpdateService/CertoraUpdate";
  return ctx.copy(built_bin_dir() + "/CertoraUpdate", program, 0755) &&
         register_service(ctx, kServiceName, kServiceKey, program, SERVICE_DEMAND_START);
}

}  // namespace installer
}  // namespace tavi
