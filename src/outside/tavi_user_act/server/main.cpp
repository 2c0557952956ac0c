// tavi_user_act_server: root's upload server of the stand-in, a service of the machine ("TaviUserAct",
// started at boot), or run as it is (the tests start it so).
#include <signal.h>

#include <atomic>
#include <thread>

#include "serve.h"
#include "winport/service.h"

namespace {

std::atomic<bool> g_stop{false};
SERVICE_STATUS_HANDLE g_status = nullptr;
std::thread g_serving;

void report(DWORD state) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  SetServiceStatus(g_status, &s);
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    g_stop = true;
    if (g_serving.joinable()) g_serving.join();
    report(SERVICE_STOPPED);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR* argv) {
  g_status = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
  if (!g_status) return;
  report(SERVICE_START_PENDING);
  g_serving = std::thread([] {
    ua_upload::serve(g_stop);
    // Ended by itself (its machine root went): the service stops.
    if (!g_stop.exchange(true)) report(SERVICE_STOPPED);
  });
  report(SERVICE_RUNNING);
}

void on_term(int) { g_stop = true; }

}  // namespace

int main() {
  static wchar_t name[] = L"TaviUserAct";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) {
    if (g_serving.joinable()) g_serving.join();
    return 0;
  }
  if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 1;
  // Not started by the service manager: serves in this process until ended.
  struct sigaction sa {};
  sa.sa_handler = on_term;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return ua_upload::serve(g_stop);
}
