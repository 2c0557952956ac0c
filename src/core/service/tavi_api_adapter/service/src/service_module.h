// Ctavi_api_adapterModule: the service program "TaviApiAdapter" on winport's service manager. It
// keeps the registration verbs of an ATL service module (RegServer, UnregServer, RegServerPerUser,
// UnregServerPerUser) and adds "service", which installs and configures the service; without a
// verb it runs, as a service when the AppID's LocalService value names it, else as a plain process,
// until its message loop gets WM_QUIT.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "winport/service.h"

namespace adapter_service {

constexpr const wchar_t* kServiceName = L"TaviApiAdapter";
constexpr const wchar_t* kAppId = L"{677F7A37-258C-4977-A440-9CFF49609381}";
constexpr const wchar_t* kServiceDescription = L"TAVI 64bit Module adapter service";
// Units of the dependency list, its zeros included.
constexpr size_t kDependencyUnits = 256;
// The exit code of a service whose port could not be opened (with ERROR_SERVICE_SPECIFIC_ERROR).
constexpr DWORD kPortFailure = 1;

class Ctavi_api_adapterModule {
 public:
  Ctavi_api_adapterModule();
  ~Ctavi_api_adapterModule();
  Ctavi_api_adapterModule(const Ctavi_api_adapterModule&) = delete;
  Ctavi_api_adapterModule& operator=(const Ctavi_api_adapterModule&) = delete;

  // The program: a verb's result, or the run's exit code.
  int WinMain(const std::wstring& command_line);

  // The verbs (parse_command_line). False when a verb was found and carried out (its HRESULT in
  // *rc); true to run.
  bool ParseCommandLine(const std::wstring& command_line, HRESULT* rc);
  // The AppID keys (HKCR, or the user's classes), with LocalService = the service name when
  // `service`; as a service, the service installed (or kept) and configured.
  HRESULT RegisterAppId(bool service, bool per_user = false);
  // The service stopped and deleted, LocalService and the AppID keys removed.
  HRESULT UnregisterAppId(bool per_user = false);

  // The dependency list collected by "service": names each ended by a zero, then one more zero.
  const std::vector<wchar_t>& dependencies() const { return dependencies_; }

  // Serving: the dispatcher started, the message loop run until WM_QUIT, everything stopped.
  HRESULT Run();
  void ServiceMain(DWORD argc, LPWSTR* argv);
  DWORD Handler(DWORD control);
  bool running_as_service() const { return service_; }

 private:
  bool is_installed() const;
  bool uninstall();
  bool install();
  HRESULT configure();
  void set_status(DWORD state, DWORD exit_code = NO_ERROR, DWORD specific = 0);
  void event_log(const char* text) const;

  std::vector<wchar_t> dependencies_;
  bool service_ = false;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  SERVICE_STATUS status_{};
  DWORD main_thread_ = 0;
  DWORD specific_exit_ = 0;
};

}  // namespace adapter_service
