// The maker's programs in small. Each holds the named mutex and owns the window that the suite
// looks for, records what it is started with and what it receives, and ends in order on its
// closing message, when it is terminated, or when its machine root goes away.
#pragma once
#include <string>
#include <vector>

#include "winport/types.h"

namespace outside_program {

struct row {
  const char* name;             // executable file name without ".exe"
  const wchar_t* mutex;         // session mutex held while it runs; null: none
  const wchar_t* window_class;  // top-level window it owns; null: none
  const wchar_t* window_title;
  UINT close_message;  // ends it in order when it arrives with these parameters; 0: none
  WPARAM close_wparam;
  LPARAM close_lparam;
  // One-shot programs run this and end with its result instead of staying.
  int (*act)(const std::vector<std::string>& args);
};

// <common app data>/TAVI/log/<name>.record: one line per event, readable by the tests. Lines:
//   start pid=<pid> uid=<uid> session=<id> cwd=<folder> args=<arguments joined by blanks>
//   message <msg> <wparam> <lparam>      (every message from WM_USER on, and WM_CLOSE)
//   close | close ignored                 (the closing message; ignored while the file
//                                          "<program>.ignore_close" exists beside the program)
//   already running                       (a second copy of a program with a mutex, which ends)
// and whatever a one-shot program records.
std::string record_path(const std::string& name);
// Appends one line to this program's record file: root's at record_path, another user's in its own
// place (winport::open_place), each made by its first line.
void record(const std::string& line);
// The same for the record file of `name`, for programs that do not run through `run`.
void append_record(const std::string& name, const std::string& line);
// Runs the row named by this program's own file name; 2 when no row has that name.
int run(const row* rows, size_t count, int argc, char** argv);

}  // namespace outside_program
