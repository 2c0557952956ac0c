// The places users write, end to end with real processes: the suite laid out by the installer,
// root's services started as boot starts them, a user of the test's own at the console with a dual
// key (its certificate manager started for it), and nobody, never at the console. No file or folder
// of the machine root or of its runtime folders may be written by two users other than root, and
// nobody's names made first in the log folder cost root and the console user none of their lines.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "desktop_fixture.h"
#include "winport/fs.h"

using namespace console_fixture;

namespace {

constexpr size_t kDualCertificates = 4;

// Users other than root, as far as the mode bits tell (no ACLs are set on the machine): every user,
// or some.
struct users {
  bool all = false;
  std::set<uid_t> some;
  void add(const users& o) {
    all = all || o.all;
    some.insert(o.some.begin(), o.some.end());
  }
  users within(const users& reach) const {
    if (reach.all) return *this;
    users out;
    for (uid_t u : all ? reach.some : some)
      if (reach.some.count(u)) out.some.insert(u);
    return out;
  }
  bool two_or_more() const { return all || some.size() >= 2; }
  std::string text() const {
    if (all) return "every user";
    std::string out;
    for (uid_t u : some) out += (out.empty() ? "uid " : ", ") + std::to_string(u);
    return out.empty() ? "none" : out;
  }
};

// The users other than root in the group `gid`: its members and those whose own group it is.
users members_of(gid_t gid) {
  users out;
  if (const group* g = ::getgrgid(gid))
    for (char** m = g->gr_mem; m && *m; ++m)
      if (const passwd* pw = ::getpwnam(*m); pw && pw->pw_uid != 0) out.some.insert(pw->pw_uid);
  ::setpwent();
  while (const passwd* pw = ::getpwent())
    if (pw->pw_gid == gid && pw->pw_uid != 0) out.some.insert(pw->pw_uid);
  ::endpwent();
  return out;
}

// The users other than root that the bits `user`, `group` and `other` of the mode let through
// (the owner always: it may change the mode).
users granted(const struct stat& st, mode_t group, mode_t other) {
  users out;
  if (st.st_uid != 0) out.some.insert(st.st_uid);
  if (st.st_mode & group) out.add(members_of(st.st_gid));
  if (st.st_mode & other) out.all = true;
  return out;
}

// What one walk saw.
struct walk {
  std::string looked;     // every entry, one a line
  std::string sockets;    // sockets (connecting to one writes no file)
  std::string shared;     // what two users other than root may write
  size_t entries = 0;
};

std::string describe(const std::string& path, const struct stat& st) {
  char line[64];
  std::snprintf(line, sizeof line, "%c%04o %u:%u ", S_ISDIR(st.st_mode) ? 'd' : S_ISSOCK(st.st_mode) ? 's' : S_ISLNK(st.st_mode) ? 'l' : '-',
                static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid));
  return line + path;
}

// Walks `path` (`st` its lstat) and all it holds, never through a link; `reach`: the users other
// than root who may pass every folder above it.
void look(const std::string& path, const struct stat& st, const users& reach, walk& w) {
  ++w.entries;
  const std::string line = describe(path, st);
  w.looked += line + "\n";
  if (S_ISLNK(st.st_mode)) return;
  if (S_ISSOCK(st.st_mode)) {
    w.sockets += line + "\n";
    return;
  }
  const users writers = granted(st, S_IWGRP, S_IWOTH).within(reach);
  if (writers.two_or_more()) w.shared += line + "  (written by " + writers.text() + ")\n";
  if (!S_ISDIR(st.st_mode)) return;
  const users passing = granted(st, S_IXGRP, S_IXOTH).within(reach);
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    struct stat sub;
    if (::lstat((path + "/" + n).c_str(), &sub) == 0) look(path + "/" + n, sub, passing, w);
  }
}

// Every folder and file of the machine root and its runtime folders.
walk walk_machine() {
  walk w;
  std::vector<std::string> tops{winport::root()};
  for (const std::string& r : winport::runtime_folders_of({winport::root()})) tops.push_back(r);
  users everyone;
  everyone.all = true;
  for (const std::string& top : tops) {
    struct stat st;
    if (::lstat(top.c_str(), &st) == 0) look(top, st, everyone, w);
  }
  return w;
}

// argv: a marks folder, then the paths to make. As nobody: makes each path it can (an empty file,
// 0644) and lists those it made in argv[1]/made.
WINPORT_TEST_CHILD(nobody_makes_names) {
  if (argc < 2 || !winport_test::become_nobody()) return 20;
  std::string made;
  for (int i = 2; i < argc; ++i) {
    const int fd = ::open(argv[i], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 && ::close(fd) == 0) made += std::string(argv[i]) + "\n";
  }
  return winport_test::write_new_file(std::string(argv[1]) + "/made", made) ? 0 : 21;
}

std::string log_folder() { return winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/log"; }

// The size of a regular file of `uid`; -1 when there is none.
long long size_of(const std::string& path, uid_t uid) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid ? st.st_size : -1;
}

class SharedPlaces : public scenario {
 protected:
  SharedPlaces() : scenario("SP1") {}

  // Where the console user keeps what it writes at `path` of the machine root.
  std::string console_users_place(const std::string& path) const {
    return winport::root() + "/Users/" + first_account_.name() + "/AppData/Local/VirtualStore" +
           path.substr(winport::root().size());
  }

  winport_test::marks_folder marks_{"places"};
};

TEST_F(SharedPlaces, NoFileOrFolderIsWrittenByTwoUsers) {
  ASSERT_NO_FATAL_FAILURE(start());
  if (IsSkipped()) return;
  // The console user's certificate manager has run and written what it writes.
  ASSERT_EQ(0, store_holds(first_, 1, kDualCertificates).code) << desktop_fixture::logs();
  const walk w = walk_machine();
  std::printf("Looked at %zu entries of the machine root and its runtime folders (mode, uid:gid, path):\n%s\n"
              "Sockets (connecting to one writes no file), not counted:\n%s\n",
              w.entries, w.looked.c_str(), w.sockets.c_str());
  EXPECT_TRUE(w.shared.empty()) << "written by two users other than root:\n" << w.shared;
}

TEST_F(SharedPlaces, AnotherUsersLogNamesMadeFirstCostNoOneItsLines) {
  const std::vector<std::string> names{"tavi_client_service.log", "tavi_api_adapter_svc.log", "tavi_common.log",
                                       "tavi_certmgr.log"};
  scenario_setup how;
  how.laid_out = [&] {
    // Information lines: the device-watch service logs the key's arrival.
    winport_test::write_file(winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/config/tavi_client_service.ini",
                             "[main]\nlog_level = 1\n");
    std::vector<std::string> args{marks_.path()};
    for (const std::string& n : names) args.push_back(log_folder() + "/" + n);
    ASSERT_EQ(0, winport_test::run_child("nobody_makes_names", args));
    std::printf("nobody made first: %s\n", winport_test::read_regular_file(marks_.path() + "/made").c_str());
  };
  ASSERT_NO_FATAL_FAILURE(start(how));
  if (IsSkipped()) return;
  ASSERT_EQ(0, store_holds(first_, 1, kDualCertificates).code) << desktop_fixture::logs();
  // Root's device-watch service and the console user's certificate manager wrote their lines: root's
  // in the log folder, the console user's in its own place.
  const std::string service = log_folder() + "/tavi_client_service.log";
  const std::string manager = console_users_place(log_folder() + "/tavi_certmgr.log");
  EXPECT_TRUE(winport_test::wait_for([&] { return size_of(service, 0) > 0; }, 30000))
      << service << " holds none of root's lines" << desktop_fixture::logs();
  EXPECT_TRUE(winport_test::wait_for([&] { return size_of(manager, first_.uid) > 0; }, 30000))
      << manager << " holds none of the console user's lines" << desktop_fixture::logs();
}

}  // namespace
