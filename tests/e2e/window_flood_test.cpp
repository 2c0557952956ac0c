// Another user's flood of names in the sessions' folders, end to end with real processes: root's
// services started as boot starts them with root's key in, a user of the test's own at the console
// with its certificate manager, and nobody, never at the console, filling a folder of each of the
// services' and the console's sessions (their window folders or the session folders, when it can
// write one; they are root's, so its own folder of the session) with empty files named as windows
// of that session. Root's window listings, the key block's reading of the key put back in and the
// console user's certificates go as without the flood: no one reads nobody's folders meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "desktop_fixture.h"
#include "touch_watch.h"
#include "vkey_fixture.h"
#include "winport/fs.h"
#include "winport/window.h"

using namespace console_fixture;
using namespace desktop_fixture;

namespace {

constexpr const char* kKey = "WF1";  // the "dual" profile: type 20, 4 certificates
constexpr const char* kType = "20";
// In each of the two folders: any read of them shows whatever their size (400,000 once made each of
// root's listings take 3-5 s, which only a timed check needed).
constexpr long kFloodFiles = 50000;

long long ms_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
}

// argv: marks folder, files. As nobody, for sessions 0 and 1 of root's runtime folder: fills the
// session's window folder when it may write there, else the session's folder when it may, else
// its own folder of the session, with `files` empty files named as windows of that session; leaves
// the folders filled, one a line, in argv[1]/folders.
WINPORT_TEST_CHILD(nobody_floods_sessions) {
  if (argc != 3 || !winport_test::become_nobody()) return 20;
  const std::string marks = argv[1];
  const long files = std::atol(argv[2]);
  std::string folders;
  for (uint64_t session : {0u, 1u}) {
    const std::string s = winport::runtime_dir() + "/s" + std::to_string(session);
    const std::string folder = ::access((s + "/win").c_str(), W_OK) == 0 ? s + "/win"
                               : ::access(s.c_str(), W_OK) == 0       ? s
                                                                      : winport::own_session_dir(session);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 21;
    char name[32];
    for (long i = 0; i < files; ++i) {
      // Session | pid | sequence, as a window's handle.
      std::snprintf(name, sizeof name, "h%016llx",
                    static_cast<unsigned long long>((session << 54) | (uint64_t(i + 1) << 32) | 1));
      const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::close(fd) != 0) return 22;
    }
    ::close(dir);
    folders += folder + "\n";
  }
  return winport_test::write_new_file(marks + "/folders", folders) ? 0 : 23;
}

// Removes nobody's files from `folder`.
void remove_nobodys(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = dir < 0 ? nullptr : ::fdopendir(dir);
  if (!d) {
    if (dir >= 0) ::close(dir);
    return;
  }
  struct stat st;
  while (dirent* f = ::readdir(d))
    if (f->d_type == DT_REG && ::fstatat(dir, f->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_uid == winport_test::nobody_uid())
      ::unlinkat(dir, f->d_name, 0);
  ::closedir(d);
}

// What the checks measure once: root's EnumWindows in sessions 0 and 1 (the median of 5 calls),
// and, from the key put back in, the key block showing the key and the console user's certificates.
struct timings {
  double list_ms[2] = {-1, -1};
  long long back_ms = -1, certs_ms = -1;
};

class WindowFlood : public scenario {
 protected:
  WindowFlood() : scenario(kKey) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(scenario::SetUp());
    if (IsSkipped()) return;
    ASSERT_FALSE(marks_.path().empty());
    ASSERT_NO_FATAL_FAILURE(start());
    // The key's serial, as the block shows it once the device-watch has read the key.
    ASSERT_TRUE(winport_test::wait_for(
        [&] {
          const std::string block = state_of(read_block(root_, 1, {"--expect-type", kType}));
          const size_t at = block.find("serial \"");
          serial_ = at == std::string::npos ? "" : block.substr(at + 8, block.find('"', at + 8) - at - 8);
          return !serial_.empty();
        },
        60000))
        << "the block did not show the key's serial" << logs();
  }
  void TearDown() override {
    std::istringstream folders(winport_test::read_regular_file(marks_.path() + "/folders"));
    for (std::string folder; std::getline(folders, folder);) remove_nobodys(folder);
    scenario::TearDown();
  }

  static double roots_listing_ms(DWORD session) {
    const char* was = std::getenv("WINPORT_SESSION");
    const std::string before = was ? was : "";
    ::setenv("WINPORT_SESSION", std::to_string(session).c_str(), 1);
    std::vector<double> took;
    for (int i = 0; i < 5; ++i) {
      const auto began = std::chrono::steady_clock::now();
      EnumWindows([](HWND, LPARAM) -> BOOL { return TRUE; }, 0);
      took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
    if (was)
      ::setenv("WINPORT_SESSION", before.c_str(), 1);
    else
      ::unsetenv("WINPORT_SESSION");
    std::sort(took.begin(), took.end());
    return took[2];
  }
  timings measure() {
    timings t;
    for (DWORD s : {0u, 1u}) t.list_ms[s] = roots_listing_ms(s);
    // The key out, and the console user's store without its certificates, before it goes back in.
    if (!vkey_fixture::remove(kKey) ||
        run(root_, 1, {bin("tavi_run_show"), "key", "--expect-type", "-1", "--wait-ms", "60000"}).code != 0 ||
        run(first_, 1, {bin("tavi_run_show"), "store", "--expect", "0", "--wait-ms", "60000"}).code != 0)
      return t;
    const auto began = std::chrono::steady_clock::now();
    if (!vkey_fixture::insert(kKey)) return t;
    if (run(root_, 1,
            {bin("tavi_run_show"), "key", "--expect-type", kType, "--expect-serial", serial_, "--wait-ms", "60000"})
            .code == 0)
      t.back_ms = ms_since(began);
    if (run(first_, 1, {bin("tavi_run_show"), "store", "--expect", "4", "--wait-ms", "60000"}).code == 0)
      t.certs_ms = ms_since(began);
    return t;
  }

  winport_test::marks_folder marks_{"winflood"};
  std::string serial_;
};

TEST_F(WindowFlood, NobodysNamesCostRootAndTheConsoleUserNothing) {
  const timings without = measure();
  std::fprintf(stderr,
               "without the flood: root's listing %.2f ms (session 0), %.2f ms (session 1); the key back in the "
               "block %lld ms, its certificates in the console user's store %lld ms\n",
               without.list_ms[0], without.list_ms[1], without.back_ms, without.certs_ms);
  ASSERT_GE(without.back_ms, 0) << "the key put back did not reach the block without the flood" << logs();
  ASSERT_GE(without.certs_ms, 0) << "the certificates did not reach the console user's store without the flood"
                                 << logs();

  ASSERT_EQ(0, winport_test::run_child("nobody_floods_sessions", {marks_.path(), std::to_string(kFloodFiles)}, {},
                                       600000))
      << "nobody did not make its files";
  std::string folders = winport_test::read_regular_file(marks_.path() + "/folders");
  // No one lists nobody's folders (nor reads what is in them) while root and the console user work.
  std::vector<std::string> filled;
  std::istringstream listed(folders);
  for (std::string folder; std::getline(listed, folder);) filled.push_back(folder);
  touch_watch::watch looks(filled, IN_ACCESS);
  ASSERT_TRUE(looks.watching()) << folders;
  const timings with = measure();
  std::replace(folders.begin(), folders.end(), '\n', ' ');
  std::fprintf(stderr,
               "with nobody's %ld files in each of %sroot's listing %.2f ms (session 0), %.2f ms (session 1); "
               "the key back in the block %lld ms, its certificates %lld ms\n",
               kFloodFiles, folders.c_str(), with.list_ms[0],
               with.list_ms[1], with.back_ms, with.certs_ms);
  const std::set<std::string> touched = looks.touched();
  for (const std::string& t : touched) ADD_FAILURE() << "read while root and the console user worked: " << t;
  EXPECT_GE(with.back_ms, 0) << "the key put back did not reach the block within 60 s" << logs();
  EXPECT_GE(with.certs_ms, 0) << "the certificates did not reach the console user's store within 60 s" << logs();
}

}  // namespace
