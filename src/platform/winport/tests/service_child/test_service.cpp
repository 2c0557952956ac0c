// A service program for the tests. Its ImagePath chooses how it behaves:
//   --mode=simple      registers, reports RUNNING (accepting stop, pause/continue, session change)
//                      and returns from ServiceMain; the handler stops it
//   --mode=atl         START_PENDING, RUNNING, and ServiceMain waits for the stop, reports
//                      STOP_PENDING then STOPPED itself
//   --mode=hold-start  stays in START_PENDING
//   --mode=slow-stop   like simple, but a stop reports STOP_PENDING until <events>.release exists
//   --mode=no-handler  ServiceMain returns without registering a handler
//   --events=<path>    file that receives one line per event
// Control 200 makes the service post itself a device event (0x8000, data "abc"); control 202 holds
// the handler until <events>.go exists.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "winport/service.h"
#include "winport/text.h"

namespace {

std::string g_mode = "simple";
std::string g_events;
std::mutex g_log_lock;
SERVICE_STATUS_HANDLE g_status = nullptr;
std::mutex g_quit_lock;
std::condition_variable g_quit_cv;
bool g_quit = false;

void log_line(const std::string& s) {
  std::lock_guard<std::mutex> g(g_log_lock);
  if (FILE* f = std::fopen(g_events.c_str(), "a")) {
    std::fprintf(f, "%s\n", s.c_str());
    std::fclose(f);
  }
}

bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

void report(DWORD state, DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE |
                                          SERVICE_ACCEPT_SESSIONCHANGE) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? 0 : accepted;
  if (!SetServiceStatus(g_status, &s)) log_line("SetServiceStatus failed " + std::to_string(GetLastError()));
}

DWORD WINAPI handler(DWORD control, DWORD event_type, LPVOID data, LPVOID context) {
  std::string line = "control=" + std::to_string(control) + " event=" + std::to_string(event_type) +
                     " main_thread=" + (on_main_thread() ? "1" : "0") +
                     " context=" + static_cast<const char*>(context);
  if (data && control == SERVICE_CONTROL_DEVICEEVENT) line += " data=" + std::string(static_cast<char*>(data), 3);
  log_line(line);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      if (g_mode == "atl") {
        report(SERVICE_STOP_PENDING);
        std::lock_guard<std::mutex> g(g_quit_lock);
        g_quit = true;
        g_quit_cv.notify_all();
      } else if (g_mode == "slow-stop") {
        report(SERVICE_STOP_PENDING);
        std::thread([] {
          struct stat st;
          while (::stat((g_events + ".release").c_str(), &st) != 0) ::usleep(10000);
          report(SERVICE_STOPPED);
        }).detach();
      } else {
        report(SERVICE_STOPPED);
      }
      break;
    case SERVICE_CONTROL_PAUSE:
      report(SERVICE_PAUSED);
      break;
    case SERVICE_CONTROL_CONTINUE:
      report(SERVICE_RUNNING);
      break;
    case 200:
      winport::service_post_control(g_status, SERVICE_CONTROL_DEVICEEVENT, 0x8000, "abc", 3);
      break;
    case 201:
      return ERROR_CALL_NOT_IMPLEMENTED;
    case 202: {
      struct stat st;
      while (::stat((g_events + ".go").c_str(), &st) != 0) ::usleep(10000);
      break;
    }
    default:
      break;
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  std::string args;
  for (DWORD i = 0; i < argc; ++i) args += (i ? "," : "") + winport::wide_to_utf8(argv[i]);
  log_line("main args=" + args + " main_thread=" + (on_main_thread() ? "1" : "0") +
           " session=" + (std::getenv("WINPORT_SESSION") ? std::getenv("WINPORT_SESSION") : "-"));
  if (g_mode == "no-handler") return;
  static char context[] = "ctx";
  g_status = RegisterServiceCtrlHandlerExW(argv[0], handler, context);
  if (!g_status) {
    log_line("register failed " + std::to_string(GetLastError()));
    return;
  }
  if (g_mode == "hold-start") {
    report(SERVICE_START_PENDING);
    return;
  }
  if (g_mode == "atl") {
    report(SERVICE_START_PENDING);
    report(SERVICE_RUNNING);
    std::unique_lock<std::mutex> g(g_quit_lock);
    g_quit_cv.wait(g, [] { return g_quit; });
    g.unlock();
    report(SERVICE_STOPPED);
    log_line("main end");
    return;
  }
  report(SERVICE_RUNNING);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mode=", 7) == 0) g_mode = argv[i] + 7;
    if (std::strncmp(argv[i], "--events=", 9) == 0) g_events = argv[i] + 9;
  }
  log_line("start pid=" + std::to_string(::getpid()));
  static wchar_t name[] = L"TestService";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    log_line("dispatcher failed " + std::to_string(GetLastError()));
    return 0;
  }
  log_line("dispatcher returned");
  return 1;
}
