// Shared pieces of the user-action tests: the installed layout, the files the library and the
// upload stand-in write, registry values, record fields, and started posters.
#pragma once
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "installer/installer.h"
#include "upload.h"
#include "winport/fs.h"
#include "winport/process.h"
#include "winport/registry.h"
#include "winport/session.h"
#include "winport/sync.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace ua_test {

using winport_test::read_file;
using winport_test::write_file;

inline std::string common() { return winport::special_folder(CSIDL_COMMON_APPDATA); }
inline std::string acts() { return common() + "/Tuaa/acts"; }
inline std::string records() { return acts() + "/actions_v2.txt"; }
inline std::string clients() { return acts() + "/clients.txt"; }
// Root's records and post notes in the upload store; another user's lie in a folder of its own.
inline std::string uploaded() { return common() + "/Tuaa/uploaded/actions.txt"; }
inline std::string calls() { return common() + "/Tuaa/uploaded/calls.txt"; }
inline std::string uploaded_of(uid_t uid) {
  return uid == 0 ? uploaded() : common() + "/Tuaa/uploaded/" + std::to_string(uid) + "/actions.txt";
}
inline std::string calls_of(uid_t uid) {
  return uid == 0 ? calls() : common() + "/Tuaa/uploaded/" + std::to_string(uid) + "/calls.txt";
}
inline std::string settings() { return common() + "/Tuaa/tavi_user_act.ini"; }
inline std::string local_low() { return winport::special_folder(CSIDL_LOCAL_APPDATA) + "Low"; }
inline std::string log_file() { return local_low() + "/TAVI/tavi_ua.log"; }
// The upload stand-in's log, root's, which the installer makes.
inline std::string upload_log() { return common() + "/TAVI/log/tavi_user_act.log"; }
// Where the user `name` keeps its own copy of a file the machine names `machine` (in the machine
// root): below its profile, as winport::own_place gives it to that user.
inline std::string own_copy(const std::string& name, const std::string& machine) {
  const std::string r = winport::root();
  return r + "/Users/" + name + "/AppData/Local/VirtualStore" + machine.substr(r.size());
}
// The upload store's committed state and root's upload server's socket.
inline std::string store_state() { return common() + "/Tuaa/uploaded/state"; }
inline std::string server_socket() { return ua_upload::server_socket_path(); }
// The tests' poster (clock from the environment) and Internet Explorer stand-in.
inline std::string poster_double_dir() { return winport_test::build_bin_dir() + "/../tests/ua_post/"; }
inline std::string ieframe_dir() { return winport_test::build_bin_dir() + "/../tests/ieframe"; }

const wchar_t* const kTuaaKey = L"SOFTWARE\\Tuaa";
const wchar_t* const kProductKey = L"SOFTWARE\\TAVI\\trustPLX";
const wchar_t* const kMiddlewareKey = L"SOFTWARE\\TAVI\\trustPLX\\VersionControl\\TaviMiddleware";

inline void set_text(const wchar_t* key, const wchar_t* name, const std::string& utf8, DWORD type = REG_SZ) {
  HKEY h;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
  std::wstring w = winport::utf8_to_wide(utf8);
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(h, name, 0, type, reinterpret_cast<const BYTE*>(w.c_str()),
                                          static_cast<DWORD>((w.size() + 1) * sizeof(WCHAR))));
  RegCloseKey(h);
}

inline void set_dword(const wchar_t* key, const wchar_t* name, DWORD value) {
  HKEY h;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
  RegCloseKey(h);
}

inline void remove_value(const wchar_t* key, const wchar_t* name) {
  HKEY h;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &h) != ERROR_SUCCESS) return;
  RegDeleteValueW(h, name);
  RegCloseKey(h);
}

// Where tavi_ua starts the poster from ('/'-terminated).
inline void set_poster_folder(const std::string& folder) { set_text(kMiddlewareKey, L"InstallDir", folder); }
inline std::string installed_poster_folder() {
  return winport::special_folder(CSIDL_PROGRAM_FILESX86) + "/TAVI/TaviMiddleware/";
}
inline std::string no_poster_folder() { return winport_test::test_root() + "/Temp/no-poster/"; }

// The installation of the machine root (once per test program), then the user-action files
// emptied, the installer's switches and product values, and no poster to start.
inline void fresh_layout() {
  static bool installed = false;
  if (!installed) {
    tavi::installer::context ctx{tavi::installer::options()};
    ASSERT_TRUE(tavi::installer::install_all(ctx)) << ctx.error();
    installed = true;
  }
  for (const std::string& f : {records(), clients()}) {
    ::rmdir(f.c_str());
    write_file(f, "");
  }
  for (const std::string& f : {uploaded(), calls(), uploaded() + ".1", calls() + ".1", log_file(), store_state(),
                               acts() + "/clients.users"})
    std::remove(f.c_str());
  // Other users' folders of the store.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(common() + "/Tuaa/uploaded", ec))
    if (e.path().filename().string().find_first_not_of("0123456789") == std::string::npos)
      std::filesystem::remove_all(e.path(), ec);
  write_file(upload_log(), "");
  write_file(settings(), "[main]\r\nlast_delay=0\r\n");
  set_text(kTuaaKey, L"ActionSwitch", "00000000000000000111");
  set_text(kProductKey, L"MainSoftName", "TaviClientAll");
  set_poster_folder(no_poster_folder());
}

inline std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t end = text.find(sep, at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return out;
    at = end + sep.size();
  }
}

// What a record file holds besides the zero bytes a post left where it took records out.
inline std::string records_in(const std::string& path) {
  std::string text = read_file(path);
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// Record lines (each ended by CR LF), split into fields.
inline std::vector<std::vector<std::string>> rows_of(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : split(text, "\r\n"))
    if (!line.empty()) out.push_back(split(line, ","));
  return out;
}
// The record lines of a file.
inline std::vector<std::vector<std::string>> record_fields(const std::string& path) {
  return rows_of(records_in(path));
}

inline size_t line_count(const std::string& path) {
  std::string text = read_file(path);
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The pids in the upload library's call notes (root's, or those of `notes`), one per post.
inline std::vector<std::string> posting_pids(const std::string& notes = calls()) {
  std::vector<std::string> pids;
  for (const std::string& line : split(read_file(notes), "\n"))
    if (!line.empty()) pids.push_back(line.substr(0, line.find(' ')));
  return pids;
}

// "last_delay" as the poster last wrote it; -1 when absent.
inline int last_delay() {
  std::string text = read_file(settings());
  size_t at = text.find("last_delay");
  if (at == std::string::npos) return -1;
  at = text.find('=', at);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 1);
}

// A program started with CreateProcessW; ended when the holder goes.
struct started_process {
  PROCESS_INFORMATION pi{};
  bool ok = false;
  started_process(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}) {
    std::wstring line = winport::quote_argument(winport::utf8_to_wide(program));
    for (auto& a : args) line += L" " + winport::quote_argument(winport::utf8_to_wide(a));
    for (auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ok = CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != FALSE;
    for (auto& e : env) ::unsetenv(e.substr(0, e.find('=')).c_str());
  }
  ~started_process() { end(); }
  // The exit code, or -1 when the program did not end within the time.
  int wait(DWORD ms = 30000) {
    if (!ok || WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<int>(code);
  }
  bool running() { return ok && WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; }
  void end() {
    if (!ok) return;
    if (running()) {
      TerminateProcess(pi.hProcess, 9);
      WaitForSingleObject(pi.hProcess, 10000);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    ok = false;
  }
};

// The test's machine root opened to other users (a test program's root is shut to them), closed
// again at the end.
struct open_to_others {
  open_to_others() {
    for (const std::string& f : {winport_test::test_root(), common()}) ::chmod(f.c_str(), 0755);
  }
  ~open_to_others() { ::chmod(winport_test::test_root().c_str(), 0700); }
};

// Whether a test that needs root and a second local user must be skipped.
inline bool needs_nobody() { return ::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1); }

// The profile root makes for a user at its logon (its own, 0700), where the user keeps its copies.
inline bool give_profile(uid_t uid, gid_t gid) {
  const std::string profile = winport::root() + "/Users/" + winport::user_name_of(uid);
  return winport::make_dirs(winport::root() + "/Users", 0755) &&
         (::mkdir(profile.c_str(), 0700) == 0 || errno == EEXIST) && ::chown(profile.c_str(), uid, gid) == 0;
}

// nobody's group.
inline gid_t nobody_gid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_gid : static_cast<gid_t>(-1);
}

// A test with root, a user of the test's own (the console user) and nobody, each of the two with a
// profile of its own made anew, in the machine root opened to them and laid out afresh.
class users_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (needs_nobody()) GTEST_SKIP() << "needs root and a nobody account";
    fresh_layout();
    ASSERT_TRUE(console_.ok()) << "no account for the console user";
    // Root's agent of a session of the console user's, marked as the console (users_test.cpp).
    console_agent_ = winport_test::spawn_child("ua_console_agent", {std::to_string(console_.uid())});
    ASSERT_TRUE(at_console(console_.uid())) << "the console user is not at the console";
    for (const auto& [uid, gid] : {std::pair<uid_t, gid_t>{console_.uid(), console_.gid()},
                                   std::pair<uid_t, gid_t>{winport_test::nobody_uid(), nobody_gid()}}) {
      std::error_code ec;
      std::filesystem::remove_all(winport::root() + "/Users/" + winport::user_name_of(uid), ec);
      ASSERT_TRUE(give_profile(uid, gid));
    }
  }
  // Once `uid` is the console's user (30 s at most).
  static ::testing::AssertionResult at_console(uid_t uid) {
    return winport_test::wait_for(
        [uid] {
          uint32_t at = 0;
          return winport::console_user(at) && at == uid;
        },
        30000);
  }
  // The console passes: the console user's logon ends, and one of `uid`'s is marked as the console.
  ::testing::AssertionResult pass_console_to(uid_t uid) {
    ::kill(console_agent_, SIGTERM);
    winport_test::wait_child(console_agent_);
    console_agent_ = winport_test::spawn_child("ua_console_agent", {std::to_string(uid)});
    return at_console(uid);
  }
  // A child's first arguments: the user it runs as.
  static std::vector<std::string> as(uid_t uid, gid_t gid) { return {std::to_string(uid), std::to_string(gid)}; }
  std::vector<std::string> as_console() const { return as(console_.uid(), console_.gid()); }
  static std::vector<std::string> as_nobody() { return as(winport_test::nobody_uid(), nobody_gid()); }
  static std::vector<std::string> with(std::vector<std::string> who, const std::vector<std::string>& more) {
    who.insert(who.end(), more.begin(), more.end());
    return who;
  }
  std::string console_copy(const std::string& machine) const { return own_copy(console_.name(), machine); }
  static std::string nobody_copy(const std::string& machine) {
    return own_copy(winport::user_name_of(winport_test::nobody_uid()), machine);
  }

  void TearDown() override {
    if (console_agent_ > 0) {
      ::kill(console_agent_, SIGTERM);
      winport_test::wait_child(console_agent_);
    }
  }
  // Every user's uploaded record lines: root's, the console user's and nobody's.
  std::string all_uploaded() const {
    return records_in(uploaded()) + records_in(uploaded_of(console_.uid())) +
           records_in(uploaded_of(winport_test::nobody_uid()));
  }

  open_to_others shared_;
  winport_test::temporary_user console_;
  pid_t console_agent_ = 0;
};

// Root's upload server, started for a test as the service manager would start it, and ended with
// its holder.
class upload_server {
 public:
  upload_server() { start(); }
  ~upload_server() { stop(SIGTERM); }
  upload_server(const upload_server&) = delete;
  upload_server& operator=(const upload_server&) = delete;
  // True once it listens.
  bool start() {
    const std::string program = winport_test::build_bin_dir() + "/tavi_user_act_server";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    listening_ = pid_ > 0 && winport_test::wait_for(ua_upload::server_listens, 30000);
    return listening_;
  }
  // Ended by `sig` (SIGKILL: as a crash would end it).
  void stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    listening_ = false;
  }
  // Started, and listening once it was.
  bool running() const { return pid_ > 0 && listening_; }

 private:
  pid_t pid_ = 0;
  bool listening_ = false;
};

// Sets the event the poster waits on (it must exist).
inline bool signal_poster() {
  HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"tavi_ua_post");
  if (!e) return false;
  bool ok = SetEvent(e) != FALSE;
  CloseHandle(e);
  return ok;
}

}  // namespace ua_test
