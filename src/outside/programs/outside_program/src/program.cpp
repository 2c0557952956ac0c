/*
 * Runs whichever row matches this program's own file name, with every event appended to that
 * name's record file. `run` sets the shared globals (`g_program`, `g_name`, `g_row`) before
 * anything is recorded, and blocks the stop signals before any thread starts. A row with an `act`
 * runs it once and ends with its result. Any other row waits in `wait_for_end`: on the main thread
 * when it has no window, or on a detached thread while the main thread owns the window and pumps
 * its messages.
 */
#include "outside_program/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "winport/fs.h"
#include "winport/shared_file.h"
#include "winport/sync.h"
#include "winport/text.h"
#include "winport/window.h"

namespace outside_program {

namespace {

std::string g_name;
std::string g_program;
const row* g_row = nullptr;

std::string own_path() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// Drops the folder and one trailing ".exe": "/opt/bin/TaviMessage.exe" gives "TaviMessage". A path
// without '/' is kept whole, since npos + 1 is 0, and a bare ".exe" stays as it is.
std::string base_name(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

// Opens this user's record file for appending through the shared-file opener: root's lies in the
// log folder, another user's in its own place (winport::open_place); no link, FIFO or other user's
// file is taken.
int open_record(const std::string& path) {
  return winport::open_shared_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
}

// Ends the process on SIGTERM, SIGINT or SIGHUP, or once the machine root is gone (a test's
// temporary root), so no copy outlives its machine. The signals are blocked in every thread.
[[noreturn]] void wait_for_end() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  const std::string root = winport::root();
  timespec second{1, 0};
  for (;;) {
    // sigtimedwait only takes signals that are blocked, which `run` ensures before any thread
    // exists. A timeout returns -1, so the root is checked about once a second.
    if (::sigtimedwait(&stop, nullptr, &second) > 0) ::_exit(0);
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) ::_exit(0);
  }
}

bool ignores_close() {
  struct stat st;
  return ::stat((g_program + ".ignore_close").c_str(), &st) == 0;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // Only WM_USER and above, plus WM_CLOSE, are recorded and answered with 0; everything else goes
  // to DefWindowProcW.
  if (msg >= WM_USER || msg == WM_CLOSE) {
    record("message " + std::to_string(msg) + " " + std::to_string(wparam) + " " + std::to_string(lparam));
    // The row's closing message counts only when wParam and lParam both match. A close_message of
    // 0 leaves WM_CLOSE as the only way to close.
    bool closing = msg == WM_CLOSE || (g_row->close_message != 0 && msg == g_row->close_message &&
                                       wparam == g_row->close_wparam && lparam == g_row->close_lparam);
    if (closing) {
      // The ignore file is checked on each closing message, so creating or removing it takes
      // effect at the next one.
      if (ignores_close()) {
        record("close ignored");
      } else {
        record("close");
        PostQuitMessage(0);
      }
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

std::string start_line(int argc, char** argv) {
  char cwd[4096] = {};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  std::string line = "start pid=" + std::to_string(::getpid()) + " uid=" + std::to_string(::getuid()) +
                     " session=" + std::to_string(winport::current_session_id()) + " cwd=" + cwd + " args=";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  return line;
}

}  // namespace

std::string record_path(const std::string& name) {
  return winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/log/" + name + ".record";
}

void record(const std::string& line) { append_record(g_name, line); }

void append_record(const std::string& name, const std::string& line) {
  int fd = open_record(record_path(name));
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

int run(const row* rows, size_t count, int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  g_program = own_path();
  g_name = base_name(g_program);
  for (size_t i = 0; i < count && !g_row; ++i)
    if (g_name == rows[i].name) g_row = &rows[i];
  if (!g_row) return 2;
  record(start_line(argc, argv));

  if (g_row->act) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int code = g_row->act(args);
    record("end " + std::to_string(code));
    return code;
  }
  // A program with a mutex runs once per session: a second copy records that and ends.
  if (g_row->mutex && CreateMutexW(nullptr, TRUE, g_row->mutex) && GetLastError() == ERROR_ALREADY_EXISTS) {
    record("already running");
    return 0;
  }
  // A program without a window never gets past here, because wait_for_end only exits the process.
  if (!g_row->window_class) wait_for_end();

  std::thread(wait_for_end).detach();
  WNDCLASSW wc{};
  wc.lpfnWndProc = window_proc;
  wc.lpszClassName = g_row->window_class;
  RegisterClassW(&wc);
  if (!CreateWindowExW(0, g_row->window_class, g_row->window_title, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                       nullptr)) {
    record("window failed " + std::to_string(GetLastError()));
    return 1;
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

}  // namespace outside_program
