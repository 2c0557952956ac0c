/*
 * Wraps the Service Control Manager for one named service at a time. Each function opens the
 * manager and the service with just the rights its call uses, queries or changes the state, logs
 * any failing call with its GetLastError code, and returns 0 or a negative code. The sc_handles
 * guard closes whatever was opened on every return path. xservice_start calls StartServiceA only
 * when the service is stopped, and xservice_stop sends a stop control only when it is not, so
 * either one returns 0 when the target state is already reached.
 */
#include "velora/xsysservice.h"

#include "velora/xlog.h"
#include "winport/service.h"

namespace {

// Closes the handles it holds when the call ends.
struct sc_handles {
  // Left null until opened; the destructor skips null handles, so an early return after a failed
  // open closes only what exists.
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  ~sc_handles() {
    // The service handle is closed before the manager it was opened from.
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
};

// Evaluated among the log arguments, so the code is read before the logger runs.
unsigned last_error() { return static_cast<unsigned>(GetLastError()); }

// The name as a log line shows it.
const char* shown(const char* name) { return name ? name : ""; }

}  // namespace

int xservice_start(const char* name) {
  sc_handles h;
  h.manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!h.manager) {
    XLOG_ERROR("xservice_start->OpenSCManagerA [SC_MANAGER_CREATE_SERVICE] code:%u\n", last_error());
    return -1;
  }
  h.service = OpenServiceA(h.manager, name, SERVICE_START | SERVICE_QUERY_STATUS);
  if (!h.service) {
    XLOG_ERROR("xservice_start->OpenServiceA [%s] code:%u\n", shown(name), last_error());
    return -1;
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(h.service, &status)) {
    XLOG_ERROR("xservice_start->QueryServiceStatus [%s] code:%u\n", shown(name), last_error());
    return -1;
  }
  // A running or pending service returns 0 untouched; only SERVICE_STOPPED triggers a start.
  if (status.dwCurrentState == SERVICE_STOPPED && !StartServiceA(h.service, 0, nullptr)) {
    XLOG_ERROR("xservice_start->StartService [%s] code:%u\n", shown(name), last_error());
    return -1;
  }
  return 0;
}

int xservice_stop(const char* name) {
  sc_handles h;
  h.manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!h.manager) {
    XLOG_ERROR("xservice_stop->OpenSCManagerA code:%u\n", last_error());
    return -1;
  }
  h.service = OpenServiceA(h.manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!h.service) {
    XLOG_ERROR("xservice_stop->OpenServiceA [%s] code:%u\n", shown(name), last_error());
    return -1;
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(h.service, &status)) {
    XLOG_ERROR("xservice_stop->QueryServiceStatus [%s] code:%u\n", shown(name), last_error());
    return -1;
  }
  // ControlService writes the latest status back into status. No wait for SERVICE_STOPPED follows,
  // so 0 means the stop request was sent.
  if (status.dwCurrentState != SERVICE_STOPPED && !ControlService(h.service, SERVICE_CONTROL_STOP, &status)) {
    XLOG_ERROR("xservice_stop->ControlService [%s] code:%u\n", shown(name), last_error());
    return -1;
  }
  return 0;
}

int xservice_exist(const char* name) {
  sc_handles h;
  h.manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!h.manager) {
    XLOG_ERROR("xservice_exist->OpenSCManagerA [SC_MANAGER_CONNECT] code:%u\n", last_error());
    return -1;
  }
  h.service = OpenServiceA(h.manager, name, SERVICE_QUERY_STATUS);
  // The codes are not a yes/no: -43 means the service exists, -26 that it does not, and -1 any
  // other failure.
  if (h.service) return -43;
  DWORD code = GetLastError();
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) return -26;
  XLOG_ERROR("xservice_exist->OpenServiceA [%s] code:%u\n", shown(name), static_cast<unsigned>(code));
  return -1;
}

int xservice_is_running(const char* name) {
  sc_handles h;
  h.manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!h.manager) {
    XLOG_ERROR("xservice_is_running->OpenSCManagerA [SC_MANAGER_CONNECT] code:%u\n", last_error());
    return -1;
  }
  h.service = OpenServiceA(h.manager, name, SERVICE_QUERY_STATUS);
  if (!h.service) {
    XLOG_ERROR("xservice_is_running->OpenServiceA [%s] code:%u\n", shown(name), last_error());
    return -1;
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(h.service, &status)) {
    XLOG_ERROR("xservice_is_running->QueryServiceStatus [%s] code:%u\n", shown(name), last_error());
    return -1;
  }
  // Pending and stopped states give -1, just like an error.
  return status.dwCurrentState == SERVICE_RUNNING ? 0 : -1;
}

int xservice_query_status(const char* name, int* state) {
  sc_handles h;
  h.manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!h.manager) {
    XLOG_ERROR("xservice_query_status->OpenSCManagerA [SC_MANAGER_CONNECT] code:%u\n", last_error());
    return -1;
  }
  h.service = OpenServiceA(h.manager, name, SERVICE_QUERY_STATUS);
  if (!h.service) {
    XLOG_ERROR("xservice_query_status->OpenServiceA [%s] code:%u\n", shown(name), last_error());
    return -1;
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(h.service, &status)) {
    XLOG_ERROR("xservice_query_status->QueryServiceStatus [%s] code:%u\n", shown(name), last_error());
    return -1;
  }
  // state is checked only after the queries run, so a null state still opens both handles and then
  // returns -1.
  if (!state) return -1;
  *state = static_cast<int>(status.dwCurrentState);
  return 0;
}
