// The user-action records against another local user's locks, end to end with real processes: the
// suite laid out by the installer, root's services started as boot starts them, a user of the
// test's own at the console with a dual key, and nobody, never at the console, keeping a lock on
// every record file it may open (the client list and the records: its own copies, as root's and the
// console user's are closed to it). The console user's acquisitions through the suite's CryptoAPI
// provider, its signature, whose record is kept, and root's acquisitions go as they go without the
// locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "desktop_fixture.h"
#include "touch_watch.h"
#include "winport/crypt.h"

using namespace console_fixture;

namespace {

constexpr const char* kKey = "SR1";
constexpr size_t kDualCertificates = 4;
constexpr const wchar_t* kSuiteProvider = L"TAVI USB Key RSA Full Cryptographic Provider v1.0";
std::string acts() { return winport::special_folder(CSIDL_COMMON_APPDATA) + "/Tuaa/acts"; }

// Where the user `uid` keeps its own copy of a file the machine names `machine`: below its profile.
std::string own_copy(uid_t uid, const std::string& machine) {
  const std::string r = winport::root();
  return r + "/Users/" + winport::user_name_of(uid) + "/AppData/Local/VirtualStore" + machine.substr(r.size());
}

// Sign records of the suite's CryptoAPI provider in `file`.
size_t sign_records_in(const std::string& file) {
  std::istringstream in(winport_test::read_file(file));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(",CryptSignHash,") != std::string::npos;
  return n;
}

// Sign records kept in root's or `who`'s record file or already posted (root's, and `who`'s in its
// own part of the upload store). A post under way has a record in both `who`'s file and the upload
// file until it takes it out of the file: they are counted once `who`'s poster has posted them (or
// has had its time).
size_t sign_records(uid_t who) {
  const std::string own = own_copy(who, acts() + "/actions_v2.txt");
  (void)winport_test::wait_for([&] { return sign_records_in(own) == 0; }, 30000);
  const std::string uploaded = winport::special_folder(CSIDL_COMMON_APPDATA) + "/Tuaa/uploaded";
  return sign_records_in(acts() + "/actions_v2.txt") + sign_records_in(own) +
         sign_records_in(uploaded + "/actions.txt") + sign_records_in(uploaded + "/" + std::to_string(who) + "/actions.txt");
}

// As nobody: a flock (argv[2]: "exclusive" or "shared") on each file argv[3..] it may open, at the
// machine's name or as its own copy (made when missing), then the mark argv[1]/held with the names it
// locked; holds them until killed.
WINPORT_TEST_CHILD(nobody_keeps_locks) {
  if (argc < 4 || !winport_test::become_nobody()) return 20;
  const int how = std::string(argv[2]) == "shared" ? LOCK_SH : LOCK_EX;
  std::string held;
  for (int i = 3; i < argc; ++i) {
    const std::string own = winport::make_own_place(argv[i]);
    for (const std::string& path : {std::string(argv[i]), own}) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
      if (fd >= 0 && ::flock(fd, how | LOCK_NB) == 0) held += path + "\n";
    }
  }
  if (!winport_test::write_new_file(std::string(argv[1]) + "/held", held.empty() ? "-" : held)) return 22;
  for (;;) ::pause();
}

// argv: uid, gid, count. As that user (root: 0), `count` verify contexts of the suite's CryptoAPI
// provider acquired and released in this one process. 0 when each was acquired.
WINPORT_TEST_CHILD(acquire_contexts) {
  if (argc != 4) return 100;
  const uid_t uid = uid_t(std::atoi(argv[1]));
  if (uid != 0 && !winport_test::become_user(uid, gid_t(std::atoi(argv[2])))) return 100;
  for (int i = 0, count = std::atoi(argv[3]); i < count; ++i) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, kSuiteProvider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return 1;
    CryptReleaseContext(prov, 0);
  }
  return 0;
}

using clock_type = std::chrono::steady_clock;
long long ms_since(clock_type::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
}

class SharedRecords : public scenario {
 protected:
  SharedRecords() : scenario(kKey) {}
  void TearDown() override {
    release_nobody();
    scenario::TearDown();
  }
  void release_nobody() {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      winport_test::wait_child(holder_);
    }
    holder_ = 0;
  }
  // `count` acquisitions of `who` in one process: whether each succeeded, and how long they took.
  void acquisitions(const user& who, DWORD session, int count) {
    const auto start = clock_type::now();
    const int code = winport_test::run_child("acquire_contexts", {std::to_string(who.uid), std::to_string(who.gid),
                                                                  std::to_string(count)},
                                             {"WINPORT_SESSION=" + std::to_string(session)}, 60000);
    const long long took = ms_since(start);
    EXPECT_EQ(0, code) << who.role << "'s acquisitions failed after " << took << " ms";
    std::cout << who.role << "'s " << count << " acquisitions: " << took << " ms\n";
  }

  pid_t holder_ = 0;
};

// nobody keeps an exclusive, then a shared, lock on both record files: only on its own copies, which
// no process of root's or the console user's opens during the console user's five acquisitions in
// one process, its signature through the provider and root's two acquisitions (each acquisition
// once waited 3 s for such a lock); and the signature's record is kept.
TEST_F(SharedRecords, AnotherUsersLockOnTheRecordsHoldsUpNoAcquisitionAndLosesNoRecord) {
  ASSERT_NO_FATAL_FAILURE(start());
  const program_run store = store_holds(first_, 1, kDualCertificates);
  ASSERT_EQ(0, store.code) << "the console user's store did not get the key's certificates:\n"
                           << store.out << desktop_fixture::logs();
  // The key logged in by its user, as the provider's signature asks no PIN of its own.
  const program_run login = cng_signs(first_, 1);
  ASSERT_TRUE(signed_and_verified(login)) << "no RSA signature through CNG:\n" << login.out;
  // nobody's profile, as a logon makes it, where it keeps its own copies.
  const std::string profile = winport::root() + "/Users/" + winport::user_name_of(winport_test::nobody_uid());
  ASSERT_TRUE(::mkdir(profile.c_str(), 0700) == 0 || errno == EEXIST);
  ASSERT_EQ(0, ::chown(profile.c_str(), winport_test::nobody_uid(), desktop_fixture::nobody_gid()));
  for (const char* how : {"exclusive", "shared"}) {
    SCOPED_TRACE(std::string("nobody keeps a ") + how + " lock");
    winport_test::marks_folder marks("recordmarks");
    ASSERT_FALSE(marks.path().empty());
    holder_ = winport_test::spawn_child("nobody_keeps_locks",
                                        {marks.path(), how, acts() + "/clients.txt", acts() + "/actions_v2.txt"});
    ASSERT_TRUE(winport_test::wait_for(
        [&] { return !winport_test::read_regular_file(marks.path() + "/held").empty(); }, 30000))
        << "nobody did not lock the record files";
    const std::string held = winport_test::read_regular_file(marks.path() + "/held");
    std::cout << "nobody locked:\n" << held;
    EXPECT_EQ(std::string::npos, held.find(acts())) << "nobody locked root's records";
    std::vector<std::string> locked;
    std::istringstream lines(held);
    for (std::string line; std::getline(lines, line);)
      if (line != "-") locked.push_back(line);
    touch_watch::watch opens(locked, IN_OPEN);
    EXPECT_TRUE(opens.watching()) << held;

    acquisitions(first_, 1, 5);
    const size_t before = sign_records(first_.uid);
    const auto start = clock_type::now();
    const program_run capi = capi_signs(first_, 1);
    std::cout << "the console user's signature: " << ms_since(start) << " ms\n";
    EXPECT_TRUE(signed_and_verified(capi)) << "no RSA signature through CryptoAPI:\n" << capi.out;
    EXPECT_EQ(before + 1, sign_records(first_.uid)) << "the signature's record was not kept";
    acquisitions(root_, 0, 2);
    for (const std::string& t : opens.touched()) ADD_FAILURE() << "opened while nobody held its lock: " << t;
    release_nobody();
  }
}

}  // namespace
