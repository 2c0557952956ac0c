// The service program tavi_svr_framework: its command line, installation as the service
// "TAVIFrameworkV2", the service main routine and the control handler.
#pragma once
#include <string>

#include "winport/types.h"

namespace device_watch {

constexpr const wchar_t* kServiceName = L"TAVIFrameworkV2";

enum class command { install, uninstall, run };
struct command_line {
  command what = command::run;
  bool quiet = false;  // no message box
};
// The command line without the program name: first word "/install" or "/uninstall" in any case;
// a word "-q" or "/q" anywhere makes it quiet.
command_line parse_command_line(const std::wstring& line);

// Registers the service (own process, interactive, automatic start, LocalSystem) for this
// program's own path; false when the manager refuses, the service exists, or the path does not
// fit its 256 characters. The service is not started.
bool install_service();
// Removes the service (a running one is only marked and goes when it stops).
bool uninstall_service();

// The program: installs, uninstalls (with the outcome's message box unless quiet) or runs as the
// service. Exit code 1 after a successful install or uninstall and after the dispatcher has run;
// 0 when either failed or the program was not started by the service manager.
int run_program(const std::wstring& line);

// The HandlerEx routine; always NO_ERROR.
DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

}  // namespace device_watch
