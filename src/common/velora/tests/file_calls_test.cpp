// A standard user's file calls on paths of the machine root, in a process of that user: every file
// call of the runtime (A and W forms) and of velora's file helpers sees the same place for a path,
// with the user's own copy only, both, the machine's only, or neither.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velora/xfile.h"
#include "velora/xshell.h"
#include "winport/file.h"
#include "winport/fs.h"
#include "winport/shared_file.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/version.h"

namespace fs = std::filesystem;

namespace {

using winport_test::read_file;
using winport_test::write_file;

bool have_users() { return ::geteuid() == 0 && winport_test::nobody_uid() != static_cast<uid_t>(-1); }

// The states of a path, each laid out anew for every call.
const char* const kStates[] = {"own-only", "both", "machine-only", "neither"};
constexpr int kStateCount = 4;
// The machine's file holds "machine" (read-only), the user's own copy "own!" (writable); a folder
// holds "m.txt" or "o.txt" of the same texts.
const char kMachineText[] = "machine";
const char kOwnText[] = "own!";

// A path of the table: the machine's name, where the user's own copy lies, and the name the call is
// given: the machine's full path, or a name relative to the machine's folder, the current one.
struct place {
  std::string machine, own, name;
};
// The folder the call's name lies in, as the call is given it.
std::string folder_of_name(const place& p) {
  const std::string folder = fs::path(p.name).parent_path().string();
  return folder.empty() ? std::string(".") : folder;
}

bool there(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
std::wstring w(const std::string& s) { return winport::utf8_to_wide(s); }
std::string a(const std::string& s) { return winport::utf8_to_acp(s); }

// "own", "machine" or "none" for a text read back.
std::string by_text(const std::string& text) {
  return text == kOwnText ? "own" : text == kMachineText ? "machine" : "none:" + text;
}
// Which of the two holds `text` now.
std::string holder_of(const place& p, const std::string& text) {
  return read_file(p.own) == text ? "own" : read_file(p.machine) == text ? "machine" : "none";
}
// Which of the two a call removed.
std::string removed(const place& p, bool own_was, bool machine_was) {
  return own_was && !there(p.own) ? "own" : machine_was && !there(p.machine) ? "machine" : "none";
}
// By size: the own text, the machine's, both, none.
std::string by_size(uint64_t size) {
  return size == 4 ? "own" : size == 7 ? "machine" : size == 11 ? "both" : size == 0 ? "none" : "size " + std::to_string(size);
}

template <class Open>
std::string read_through(Open open) {
  HANDLE h = open();
  if (h == INVALID_HANDLE_VALUE) return "none";
  char buf[32] = {};
  DWORD n = 0;
  ReadFile(h, buf, sizeof buf - 1, &n, nullptr);
  CloseHandle(h);
  return by_text(std::string(buf, n));
}
template <class Open>
std::string write_through(const place& p, Open open) {
  HANDLE h = open();
  if (h == INVALID_HANDLE_VALUE) return "none";
  DWORD n = 0;
  WriteFile(h, "new", 3, &n, nullptr);
  CloseHandle(h);
  return holder_of(p, "new");
}
std::string by_attributes(DWORD v) {
  return v == INVALID_FILE_ATTRIBUTES ? "none" : (v & FILE_ATTRIBUTE_READONLY) ? "machine" : "own";
}
std::string made(const place& p, bool ok, bool own_was, bool machine_was) {
  if (!ok) return GetLastError() == ERROR_ALREADY_EXISTS ? "exists" : "none";
  return !own_was && fs::is_directory(p.own) ? "own" : !machine_was && fs::is_directory(p.machine) ? "machine" : "none";
}
std::string current_folder(const place& p, bool ok) {
  const std::string now = ok ? fs::current_path().string() : std::string();
  ::chdir("/");
  return !ok ? "none" : now == p.own ? "own" : now == p.machine ? "machine" : "elsewhere";
}
// The names a walk of the folder met: "m.txt" (the machine's), "o.txt" (the user's own).
std::string seen(const std::vector<std::string>& names) {
  bool m = false, o = false;
  for (const auto& n : names) {
    m = m || fs::path(n).filename() == "m.txt";
    o = o || fs::path(n).filename() == "o.txt";
  }
  return m && o ? "both" : m ? "machine" : o ? "own" : "none";
}
void add_size(void* user, const xshell_dir_entry_a* e) { *static_cast<uint64_t*>(user) += e->size_low; }
void add_size_w(void* user, const xshell_dir_entry* e) { *static_cast<uint64_t*>(user) += e->size_low; }
void add_name(void* user, const xshell_dir_entry_a* e) { static_cast<std::vector<std::string>*>(user)->push_back(e->path); }

// What a row lays out: a file, an empty folder, or a folder with a file.
enum class kind { file, folder, full_folder };

struct call_row {
  const char* call;
  kind what;
  std::string (*run)(const place& p, bool own_was, bool machine_was);
  const char* expected[kStateCount];  // own-only, both, machine-only, neither
};

const call_row kCalls[] = {
    {"CreateFileA to read", kind::file, [](const place& p, bool, bool) {
       return read_through([&] { return CreateFileA(a(p.name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr); });
     }, {"own", "own", "machine", "none"}},
    {"CreateFileW to read", kind::file, [](const place& p, bool, bool) {
       return read_through([&] { return CreateFileW(w(p.name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr); });
     }, {"own", "own", "machine", "none"}},
    {"CreateFileA to write", kind::file, [](const place& p, bool, bool) {
       return write_through(p, [&] { return CreateFileA(a(p.name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr); });
     }, {"own", "own", "own", "own"}},
    {"CreateFileW to write", kind::file, [](const place& p, bool, bool) {
       return write_through(p, [&] { return CreateFileW(w(p.name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr); });
     }, {"own", "own", "own", "own"}},
    {"GetFileAttributesA", kind::file, [](const place& p, bool, bool) {
       return by_attributes(GetFileAttributesA(a(p.name).c_str()));
     }, {"own", "own", "machine", "none"}},
    {"GetFileAttributesW", kind::file, [](const place& p, bool, bool) {
       return by_attributes(GetFileAttributesW(w(p.name).c_str()));
     }, {"own", "own", "machine", "none"}},
    {"PathFileExistsA", kind::file, [](const place& p, bool, bool) {
       return std::string(PathFileExistsA(a(p.name).c_str()) ? "yes" : "no");
     }, {"yes", "yes", "yes", "no"}},
    {"PathFileExistsW", kind::file, [](const place& p, bool, bool) {
       return std::string(PathFileExistsW(w(p.name).c_str()) ? "yes" : "no");
     }, {"yes", "yes", "yes", "no"}},
    {"DeleteFileA", kind::file, [](const place& p, bool own_was, bool machine_was) {
       DeleteFileA(a(p.name).c_str());
       return removed(p, own_was, machine_was);
     }, {"own", "own", "none", "none"}},
    {"DeleteFileW", kind::file, [](const place& p, bool own_was, bool machine_was) {
       DeleteFileW(w(p.name).c_str());
       return removed(p, own_was, machine_was);
     }, {"own", "own", "none", "none"}},
    {"GetFileVersionInfoSizeW", kind::file, [](const place& p, bool, bool) {
       DWORD handle = 0;
       GetFileVersionInfoSizeW(w(p.name).c_str(), &handle);
       // A file without a version is found all the same.
       return std::string(GetLastError() == ERROR_FILE_NOT_FOUND ? "no" : "yes");
     }, {"yes", "yes", "yes", "no"}},
    {"read_shared_file", kind::file, [](const place& p, bool, bool) {
       std::string text;
       return winport::read_shared_file(p.name, text) ? by_text(text) : std::string("none");
     }, {"own", "own", "machine", "none"}},
    {"velora::file::read", kind::file, [](const place& p, bool, bool) {
       xbuffer data;
       if (!velora::file::read(a(p.name).c_str(), data)) return std::string("none");
       return by_text(std::string(reinterpret_cast<const char*>(data.data()), data.length()));
     }, {"own", "own", "machine", "none"}},
    {"xfile_get_size_w", kind::file, [](const place& p, bool, bool) {
       uint32_t size = 0;
       return xfile_get_size_w(w(p.name).c_str(), &size) == 0 ? by_size(size) : std::string("none");
     }, {"own", "own", "machine", "none"}},
    {"xshell_walk_dir to find a file", kind::file, [](const place& p, bool, bool) {
       uint64_t size = 0;
       const std::string name = fs::path(p.machine).filename().string();
       xshell_walk_dir(a(folder_of_name(p)).c_str(), 0, name.c_str(), 1, &size, add_size);
       return by_size(size);
     }, {"own", "own", "machine", "none"}},
    {"list_folder to find a file", kind::file, [](const place& p, bool, bool) {
       std::vector<winport::folder_entry> entries;
       winport::list_folder(folder_of_name(p), entries);
       for (const auto& e : entries) {
         if (e.name != fs::path(p.name).filename().string()) continue;
         std::string text;
         return winport::read_shared_file(e.path, text) ? by_text(text) : std::string("unread");
       }
       return std::string("none");
     }, {"own", "own", "machine", "none"}},
    {"open_machine_file", kind::file, [](const place& p, bool, bool) {
       const int fd = winport::open_machine_file(p.name);
       if (fd < 0) return std::string("none");
       char buf[32] = {};
       const ssize_t n = ::read(fd, buf, sizeof buf - 1);
       ::close(fd);
       return by_text(std::string(buf, n > 0 ? size_t(n) : 0));
     }, {"none", "machine", "machine", "none"}},
    {"CreateDirectoryA", kind::folder, [](const place& p, bool own_was, bool machine_was) {
       return made(p, CreateDirectoryA(a(p.name).c_str(), nullptr) != FALSE, own_was, machine_was);
     }, {"exists", "exists", "exists", "own"}},
    {"CreateDirectoryW", kind::folder, [](const place& p, bool own_was, bool machine_was) {
       return made(p, CreateDirectoryW(w(p.name).c_str(), nullptr) != FALSE, own_was, machine_was);
     }, {"exists", "exists", "exists", "own"}},
    {"RemoveDirectoryA", kind::folder, [](const place& p, bool own_was, bool machine_was) {
       RemoveDirectoryA(a(p.name).c_str());
       return removed(p, own_was, machine_was);
     }, {"own", "own", "none", "none"}},
    {"RemoveDirectoryW", kind::folder, [](const place& p, bool own_was, bool machine_was) {
       RemoveDirectoryW(w(p.name).c_str());
       return removed(p, own_was, machine_was);
     }, {"own", "own", "none", "none"}},
    {"SetCurrentDirectoryA", kind::folder, [](const place& p, bool, bool) {
       return current_folder(p, SetCurrentDirectoryA(a(p.name).c_str()) != FALSE);
     }, {"own", "own", "machine", "none"}},
    {"SetCurrentDirectoryW", kind::folder, [](const place& p, bool, bool) {
       return current_folder(p, SetCurrentDirectoryW(w(p.name).c_str()) != FALSE);
     }, {"own", "own", "machine", "none"}},
    {"xshell_make_dir", kind::folder, [](const place& p, bool own_was, bool machine_was) {
       const int rc = xshell_make_dir(a(p.name).c_str());
       const std::string where = made(p, rc == 0, own_was, machine_was);
       return rc == 0 && where == "none" ? std::string("exists") : where;
     }, {"exists", "exists", "exists", "own"}},
    {"xshell_create_dirs_w", kind::folder, [](const place& p, bool, bool) {
       const bool ok = xshell_create_dirs_w(w(p.name + "/sub").c_str());
       return std::string(!ok                                   ? "none"
                          : fs::is_directory(p.own + "/sub")     ? "own"
                          : fs::is_directory(p.machine + "/sub") ? "machine"
                                                                 : "elsewhere");
     }, {"own", "own", "own", "own"}},
    {"xshell_walk_dir to list", kind::full_folder, [](const place& p, bool, bool) {
       std::vector<std::string> names;
       xshell_walk_dir(a(p.name).c_str(), 0, nullptr, 1, &names, add_name);
       return seen(names);
     }, {"own", "both", "machine", "none"}},
    {"xshell_get_dir_size_w", kind::full_folder, [](const place& p, bool, bool) {
       return by_size(xshell_get_dir_size_w(w(p.name).c_str(), nullptr, nullptr));
     }, {"own", "both", "machine", "none"}},
    {"xshell_walk_dir_w to add sizes", kind::full_folder, [](const place& p, bool, bool) {
       uint64_t size = 0;
       xshell_walk_dir_w(w(p.name).c_str(), 0, nullptr, 1, &size, add_size_w);
       return by_size(size);
     }, {"own", "both", "machine", "none"}},
    {"xshell_delete_dir_w", kind::full_folder, [](const place& p, bool own_was, bool machine_was) {
       xshell_delete_dir_w(w(p.name).c_str());
       return removed(p, own_was, machine_was);
     }, {"own", "own", "none", "none"}},
};
constexpr int kCallCount = sizeof kCalls / sizeof kCalls[0];

// The machine's folder of the table and the user's own place of it.
std::string machine_folder() { return winport::root() + "/ProgramData/TAVI/calls"; }
std::string own_folder_of(const std::string& user) {
  return winport::root() + "/Users/" + user + "/AppData/Local/VirtualStore/ProgramData/TAVI/calls";
}
// Each row's path in each state, given to the call as its full path or, with `relative`, by its
// name in the machine's folder (a path of its own, laid out apart).
place place_of(const std::string& user, int row, int state, bool relative = false) {
  const std::string name = std::to_string(row) + "-" + kStates[state] + (relative ? "-relative" : "");
  return {machine_folder() + "/" + name, own_folder_of(user) + "/" + name, relative ? name : machine_folder() + "/" + name};
}

// As nobody: every call of the table on its paths; "<row> <state> <what it saw>" lines to argv[1].
// With argv[2] "relative", each call is given the relative name after SetCurrentDirectory into the
// machine's folder, where the user keeps files of its own.
WINPORT_TEST_CHILD(nobody_makes_the_calls) {
  if (!winport_test::become_nobody()) return 20;
  const bool relative = argc > 2 && std::string(argv[2]) == "relative";
  const std::string user = winport::user_name();
  std::ostringstream out;
  for (int row = 0; row < kCallCount; ++row) {
    for (int state = 0; state < kStateCount; ++state) {
      const place p = place_of(user, row, state, relative);
      // Every row again, as a call before it may have left the folder.
      if (relative && !SetCurrentDirectoryA(a(machine_folder()).c_str())) return 22;
      out << row << " " << state << " " << kCalls[row].run(p, there(p.own), there(p.machine)) << "\n";
    }
  }
  return winport_test::write_new_file(argv[1], out.str()) ? 0 : 21;
}

// Root lays out each row's paths in each state: the machine's (root's) and the user's own (its).
void lay_out(const std::string& user, uid_t uid) {
  for (int row = 0; row < kCallCount; ++row) {
    for (int state = 0; state < kStateCount * 2; ++state) {
      const place p = place_of(user, row, state % kStateCount, state >= kStateCount);
      const bool own = state % kStateCount < 2, machine = state % kStateCount == 1 || state % kStateCount == 2;
      for (const auto& [path, is_own] : {std::pair<std::string, bool>{p.machine, false}, {p.own, true}}) {
        if (is_own ? !own : !machine) continue;
        const char* text = is_own ? kOwnText : kMachineText;
        if (kCalls[row].what == kind::file) {
          write_file(path, text);
        } else {
          fs::create_directory(path);
          if (kCalls[row].what == kind::full_folder) write_file(path + (is_own ? "/o.txt" : "/m.txt"), text);
        }
      }
      if (machine && kCalls[row].what == kind::file) ::chmod(p.machine.c_str(), 0444);
    }
  }
  // What lies below the profile is the user's own.
  const std::string profile = winport::root() + "/Users/" + user;
  for (const auto& e : fs::recursive_directory_iterator(profile)) ::lchown(e.path().c_str(), uid, static_cast<gid_t>(-1));
}

// The table laid out for nobody (its profile as root's logon makes it), removed at the end.
class CallsLaidOut {
 public:
  CallsLaidOut() : user_(winport::user_name_of(winport_test::nobody_uid())), profile_(winport::root() + "/Users/" + user_) {
    const uid_t uid = winport_test::nobody_uid();
    std::error_code ec;
    fs::remove_all(profile_, ec);
    fs::remove_all(machine_folder(), ec);
    ok_ = winport::make_dirs(machine_folder(), 0755) && winport::make_dirs(own_folder_of(user_), 0700) &&
          ::chmod(profile_.c_str(), 0700) == 0 && ::chown(profile_.c_str(), uid, static_cast<gid_t>(-1)) == 0;
    if (ok_) lay_out(user_, uid);
  }
  ~CallsLaidOut() {
    std::error_code ec;
    fs::remove_all(profile_, ec);
    fs::remove_all(machine_folder(), ec);
  }
  bool ok() const { return ok_; }
  const std::string& user() const { return user_; }

  // What nobody's calls saw, by row and state, with the names given as `mode` says ("full" or
  // "relative"); empty when the child failed.
  std::map<std::pair<int, int>, std::string> answers(const char* mode) const {
    std::map<std::pair<int, int>, std::string> got;
    const std::string r = winport::root();
    // The test's root is shut to other users: opened for this test, as a machine root is.
    if (::chmod(r.c_str(), 0755) != 0) return got;
    const winport_test::marks_folder marks(std::string("calls-") + mode);
    const std::string report = marks.path() + "/seen";
    const int code = marks.path().empty() ? -1 : winport_test::run_child("nobody_makes_the_calls", {report, mode});
    ::chmod(r.c_str(), 0700);
    EXPECT_EQ(0, code) << mode;
    std::istringstream in(winport_test::read_regular_file(report));
    int row = 0, state = 0;
    for (std::string what; in >> row >> state && std::getline(in >> std::ws, what);) got[std::make_pair(row, state)] = what;
    return got;
  }

 private:
  std::string user_, profile_;
  bool ok_ = false;
};

TEST(FileCalls, AStandardUsersCallsOfTheRuntimeAndVeloraSeeOnePlaceForAPath) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  const CallsLaidOut calls;
  ASSERT_TRUE(calls.ok());
  const auto got = calls.answers("full");
  for (int row = 0; row < kCallCount; ++row)
    for (int state = 0; state < kStateCount; ++state)
      EXPECT_EQ(kCalls[row].expected[state], got.count({row, state}) ? got.at({row, state}) : "")
          << kCalls[row].call << ", " << kStates[state];
  // Nothing of the machine's changed.
  for (int row = 0; row < kCallCount; ++row) {
    if (kCalls[row].what != kind::file) continue;
    for (int state = 1; state <= 2; ++state)
      EXPECT_EQ(kMachineText, read_file(place_of(calls.user(), row, state).machine)) << kCalls[row].call << ", " << kStates[state];
  }
}

// After SetCurrentDirectory into a machine folder where the user keeps files of its own (as in
// every program's log folder once it wrote a line), a relative name means what its full path
// means: every call of the table answers the same for both, in every state of the file.
TEST(FileCalls, ARelativeNameAnswersAsItsFullPathInAFolderWhereTheUserKeepsFiles) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  const CallsLaidOut calls;
  ASSERT_TRUE(calls.ok());
  const auto full = calls.answers("full");
  const auto relative = calls.answers("relative");
  int differ = 0;
  for (int row = 0; row < kCallCount; ++row) {
    for (int state = 0; state < kStateCount; ++state) {
      const std::string by_full = full.count({row, state}) ? full.at({row, state}) : "";
      const std::string by_name = relative.count({row, state}) ? relative.at({row, state}) : "";
      EXPECT_EQ(kCalls[row].expected[state], by_name) << kCalls[row].call << ", " << kStates[state];
      differ += by_full != by_name;
    }
  }
  EXPECT_EQ(0, differ) << "of " << kCallCount * kStateCount << " answers";
  for (int row = 0; row < kCallCount; ++row) {
    if (kCalls[row].what != kind::file) continue;
    for (int state = 1; state <= 2; ++state)
      EXPECT_EQ(kMachineText, read_file(place_of(calls.user(), row, state, true).machine))
          << kCalls[row].call << ", " << kStates[state];
  }
}

// Threads of a standard user's program that look up root's "probe.txt" by its relative name and
// ask GetCurrentDirectory while another changes the current folder between two machine folders
// where the user keeps files of its own (kTurnLookers threads, kTurnLookups each).
constexpr int kTurnLookers = 4;
constexpr int kTurnLookups = 65000;

// As nobody, from argv[2] and argv[3] in turn: how many lookups missed root's file, and how many
// answers named a folder the program never set, to argv[1].
WINPORT_TEST_CHILD(nobody_turns_the_current_folder) {
  if (!winport_test::become_nobody()) return 20;
  const std::string folders[2] = {argv[2], argv[3]};
  if (!SetCurrentDirectoryA(a(folders[0]).c_str())) return 22;
  std::atomic<int> looking{kTurnLookers};
  std::atomic<long> missed{0}, elsewhere{0}, refused{0};
  std::thread turner([&] {
    for (int i = 1; looking > 0; ++i)
      if (!SetCurrentDirectoryA(a(folders[i % 2]).c_str())) ++refused;
  });
  std::vector<std::thread> lookers;
  for (int t = 0; t < kTurnLookers; ++t) {
    lookers.emplace_back([&] {
      char here[4096];
      for (int i = 0; i < kTurnLookups; ++i) {
        if (GetFileAttributesA("probe.txt") == INVALID_FILE_ATTRIBUTES) ++missed;
        const DWORD n = GetCurrentDirectoryA(sizeof here, here);
        const std::string at = n > 0 && n < sizeof here ? std::string(here, n) : std::string();
        if (at != a(folders[0]) && at != a(folders[1])) ++elsewhere;
      }
      --looking;
    });
  }
  for (auto& t : lookers) t.join();
  turner.join();
  std::ostringstream out;
  out << "missed " << missed << ", elsewhere " << elsewhere << ", of " << kTurnLookers * kTurnLookups
      << "; changes refused " << refused;
  return winport_test::write_new_file(argv[1], out.str()) ? 0 : 21;
}

// What a process keeps for all its threads is read under the lock its change holds: while one
// thread changes the current folder, every relative name another resolves, and every
// GetCurrentDirectory, answers one of the folders the program set, never the user's own copy the
// process stands in for it.
TEST(FileCalls, ARelativeNameMeansAFolderTheProgramSetWhileAnotherThreadChangesIt) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  const uid_t uid = winport_test::nobody_uid();
  const std::string r = winport::root(), user = winport::user_name_of(uid), profile = r + "/Users/" + user;
  const std::string folders[2] = {r + "/ProgramData/TAVI/turn-a", r + "/ProgramData/TAVI/turn-b"};
  std::error_code ec;
  fs::remove_all(profile, ec);
  for (const auto& folder : folders) {
    const std::string own = profile + "/AppData/Local/VirtualStore" + folder.substr(r.size());
    ASSERT_TRUE(winport::make_dirs(folder, 0755));
    ASSERT_TRUE(winport::make_dirs(own, 0700));
    write_file(folder + "/probe.txt", kMachineText);
    write_file(own + "/" + fs::path(folder).filename().string() + ".txt", kOwnText);
  }
  for (const auto& e : fs::recursive_directory_iterator(profile)) ::lchown(e.path().c_str(), uid, static_cast<gid_t>(-1));
  ASSERT_EQ(0, ::chmod(profile.c_str(), 0700));
  ASSERT_EQ(0, ::chown(profile.c_str(), uid, static_cast<gid_t>(-1)));
  const winport_test::marks_folder marks("turns");
  ASSERT_FALSE(marks.path().empty());
  ASSERT_EQ(0, ::chmod(r.c_str(), 0755));
  const int code = winport_test::run_child("nobody_turns_the_current_folder", {marks.path() + "/seen", folders[0], folders[1]}, {}, 120000);
  ::chmod(r.c_str(), 0700);
  EXPECT_EQ(0, code);
  EXPECT_EQ("missed 0, elsewhere 0, of " + std::to_string(kTurnLookers * kTurnLookups) + "; changes refused 0",
            winport_test::read_regular_file(marks.path() + "/seen"));
  fs::remove_all(profile, ec);
  for (const auto& folder : folders) fs::remove_all(folder, ec);
}

}  // namespace
