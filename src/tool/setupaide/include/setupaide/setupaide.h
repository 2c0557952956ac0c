// setupaide: waits for the installer's marker file of each named program, then ends every running
// process of that program.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "winport/types.h"

namespace setupaide {

// Names beyond the fifth are ignored.
constexpr size_t kMaxNames = 5;
// The cycle counter's start: at most kCycles + 1 cycles of one second.
constexpr int kCycles = 300;
constexpr DWORD kCycleMs = 1000;
// The wait between finding a marker and ending the program's processes.
constexpr DWORD kMarkerWaitMs = 3000;

// How the run waits: the program sleeps, tests count the waits and act between them.
struct environment {
  std::function<void(DWORD ms)> sleep;
};

// The expanded marker path "{tmp}/<name>_install_end"; empty when it cannot be made.
std::wstring marker_path(const std::wstring& name);

// Ends the processes of a name when some running program's file name (beyond the snapshot's first
// entry) holds the name with its exact case: then every process whose file name holds it in any
// case is terminated with exit code 0, except the calling process. Processes that cannot be
// opened are skipped. Returns how many were terminated.
int end_processes(const std::wstring& name);

// The whole run over the command-line names; the exit code, always 0.
int run(const std::vector<std::wstring>& names, const environment& env);

}  // namespace setupaide
