// Helpers of the process, shell and system tests: program copies under chosen names, session
// agents, scripts and registry values.
#pragma once
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <winport/fs.h>
#include <winport/registry.h>
#include <winport/session.h>
#include <winport/testing.h>
#include <winport/text.h>

namespace vtest {

// Resolves the Linux /proc/self/exe link to the path of the running test program.
inline std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe"); }

// A copy of this test program as <folder>/<name>.
inline std::string program_copy(const std::string& name, const std::string& folder = "bin") {
  std::string dir = winport_test::test_root() + "/" + folder;
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name;
  // An existing file at the path is kept, so later calls with the same name reuse the first copy.
  if (!std::filesystem::exists(path)) std::filesystem::copy_file(self_exe(), path);
  return path;
}

inline std::string script(const std::string& name, const std::string& body) {
  std::string dir = winport_test::test_root() + "/bin";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name;
  // Each call overwrites the script. The permissions are all bits except group and others write,
  // 0777 & ~022 = 0755.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                         ~std::filesystem::perms::group_write);
  return path;
}

inline std::string read_all(const std::string& p) {
  std::ifstream f(p);
  // A missing file leaves the stream failed, so the result is an empty string.
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline ::testing::AssertionResult wait_for(const std::function<bool()>& done, int ms = 10000) {
  return winport_test::wait_for(done, ms);
}

// Starts a copy of this program under `name` running the child function `child`.
inline pid_t start_named(const std::string& path, const std::string& child, const std::string& arg = "20000") {
  // The child replaces itself with the named copy and passes --wp-child=<child> and arg. If exec
  // fails it leaves with _exit(127), which skips the atexit handlers and stdio buffers it shares
  // with the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(path.c_str(), path.c_str(), ("--wp-child=" + child).c_str(), arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

inline int reap(pid_t pid) { return winport_test::wait_child(pid, 10000); }

// The session agent for `session`, started by root for the user `uid` (it then runs as that user);
// the session becomes the console.
inline pid_t start_agent(DWORD session, uid_t uid, gid_t) {
  std::string exe = winport_test::build_bin_dir() + "/explorer";
  // If the uid has no passwd entry, the user name falls back to "root".
  struct passwd* pw = ::getpwuid(uid);
  std::string user = pw ? pw->pw_name : "root";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("WINPORT_SESSION", std::to_string(session).c_str(), 1);
    ::execl(exe.c_str(), "explorer", "--console", "--user", user.c_str(), static_cast<char*>(nullptr));
    ::_exit(121);
  }
  // Waits up to the default 10000 ms for the helper to report that the agent has logged on in that
  // session under that uid. The pid is returned either way.
  wait_for([&] { return winport_test::agent_logged_on(pid, session, uid); });
  return pid;
}

inline void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  reap(pid);
}

inline void set_reg(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  HKEY k;
  // Creates the key under HKEY_LOCAL_MACHINE, or opens it if it exists.
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

inline void set_reg_dword(const wchar_t* key, const wchar_t* name, DWORD value) {
  HKEY k;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
}

inline std::wstring w(const std::string& s) { return winport::utf8_to_wide(s); }

}  // namespace vtest
