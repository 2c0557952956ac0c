// The client list, the default client and the action switches.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tavi_ua.h"
#include "ua_clients/client_list.h"
#include "ua_fixture.h"

using namespace ua_test;

namespace {

class Clients : public ::testing::Test {
 protected:
  void SetUp() override { fresh_layout(); }
};

// Registers (number, text) and reports the result and id in the exit code: 100 + id, or 50 + the
// negative result.
WINPORT_TEST_CHILD(register_client) {
  int id = -7;
  int rc = tvua_set_client_info(std::atoi(argv[1]), argv[2], &id);
  return rc == 0 ? 100 + id : 50 + rc;
}

// tvua_get_client_info twice, then a report with the default client. Exit code: tens from the
// registration (0 fine, 1 for -1, 2 for -21), units from the report (0 written, 1 for -20).
WINPORT_TEST_CHILD(default_client) {
  int got = tvua_get_client_info();
  if (tvua_get_client_info() != got) return 99;
  int report = tvua_add_service_action(-1, 20, "text", 0, nullptr);
  int tens = got == 0 ? 0 : got == -1 ? 1 : got == -21 ? 2 : 9;
  int units = report == 0 ? 0 : report == -20 ? 1 : 9;
  return tens * 10 + units;
}

WINPORT_TEST_CHILD(check_switch) { return tvua_check_switch(std::atoi(argv[1])); }

}  // namespace

TEST_F(Clients, EntriesAreFoundOrAppendedToTheOneLine) {
  // A list longer than is read: its entries are 3 bytes and a comma.
  std::string long_list = "7:1.0.0.7";
  while (long_list.size() <= 64 * 1024) long_list += ",5:x";
  struct Case {
    std::string before;
    bool file;
    int number;
    const char* text;
    int rc, id;
    std::string after;
  } cases[] = {
      {"", false, 7, "1.0.0.7", 0, 0, "7:1.0.0.7"},
      {"", true, 7, "1.0.0.7", 0, 0, "7:1.0.0.7"},
      {"7:1.0.0.7,9:1.0.0.9", true, 9, "1.0.0.9", 0, 1, "7:1.0.0.7,9:1.0.0.9"},
      {"7:1.0.0.7,9:1.0.0.9", true, 12, "1.0.0.12", 0, 2, "7:1.0.0.7,9:1.0.0.9,12:1.0.0.12"},
      // Only the first line counts, and an entry after a line end would have no place of its own:
      // the list takes none.
      {"7:1.0.0.7\r\n9:1.0.0.9", true, 9, "1.0.0.9", -1, -7, "7:1.0.0.7\r\n9:1.0.0.9"},
      {"7:1.0.0.7\r\n", true, 7, "1.0.0.7", 0, 0, "7:1.0.0.7\r\n"},
      // An entry must match whole.
      {"17:1.0.0.7", true, 7, "1.0.0.7", 0, 1, "17:1.0.0.7,7:1.0.0.7"},
      {"7:x,,8:y", true, 8, "y", 0, 1, "7:x,,8:y"},
      // A list longer than is read keeps its ids and takes no entry more.
      {long_list, true, 7, "1.0.0.7", 0, 0, long_list},
      {long_list, true, 12, "1.0.0.12", -1, -7, long_list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.before.substr(0, 40) : "(no file)");
    std::remove(clients().c_str());
    if (c.file) write_file(clients(), c.before);
    int id = -7;
    ASSERT_EQ(c.rc, tvua_set_client_info(c.number, c.text, &id));
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.after, read_file(clients()));
  }
}

TEST_F(Clients, EntriesOverThirtyOneCharactersAndNullArgumentsAreRefused) {
  write_file(clients(), "1:a");
  int id = -7;
  EXPECT_EQ(0, tvua_set_client_info(1, std::string(29, 'x').c_str(), &id));  // "1:" + 29 = 31
  EXPECT_EQ(1, id);
  id = -7;
  EXPECT_EQ(-1, tvua_set_client_info(1, std::string(30, 'x').c_str(), &id));
  EXPECT_EQ(-1, tvua_set_client_info(1, nullptr, &id));
  EXPECT_EQ(-1, tvua_set_client_info(1, "a", nullptr));
  EXPECT_EQ(-7, id);
  EXPECT_EQ("1:a,1:" + std::string(29, 'x'), read_file(clients()));
}

TEST_F(Clients, ProcessesRegisteringAtOnceAllTakeEachEntrysFirstPlace) {
  // Eight processes register the same twenty new entries at the same time, each noting its ids.
  // An entry two of them added at once stands twice; every process takes its first place.
  const std::string notes = winport_test::test_root() + "/Temp/ids-";
  std::vector<pid_t> children;
  for (int p = 0; p < 8; ++p) children.push_back(winport_test::spawn_child("register_many", {notes + std::to_string(p)}));
  for (pid_t c : children) EXPECT_EQ(0, winport_test::wait_child(c, 60000));
  const std::vector<std::string> entries = split(read_file(clients()), ",");
  std::string firsts;
  for (int i = 0; i < 20; ++i) {
    const std::string entry = std::to_string(i) + ":v" + std::to_string(i);
    const auto at = std::find(entries.begin(), entries.end(), entry);
    ASSERT_NE(entries.end(), at) << entry << " is missing: " << read_file(clients());
    firsts += std::to_string(at - entries.begin()) + " ";
  }
  // Only processes that found the line empty add an entry without a comma, so only the first
  // entry may have run together with another.
  for (size_t i = 1; i < entries.size(); ++i) {
    const size_t colon = entries[i].find(':');
    EXPECT_TRUE(colon != std::string::npos && entries[i].substr(colon + 1) == "v" + entries[i].substr(0, colon))
        << "not an entry of its own: " << entries[i];
  }
  for (int p = 0; p < 8; ++p) EXPECT_EQ(firsts, read_file(notes + std::to_string(p))) << "process " << p;
}

// Registers entries 0:v0 ... 19:v19 and writes the ids it got to the file argv[1].
WINPORT_TEST_CHILD(register_many) {
  std::string ids;
  for (int i = 0; i < 20; ++i) {
    int id = -1;
    std::string text = "v" + std::to_string(i);
    if (tvua_set_client_info(i, text.c_str(), &id) != 0) return 1;
    ids += std::to_string(id) + " ";
  }
  winport_test::write_file(argv[1], ids);
  return 0;
}

TEST_F(Clients, DefaultClientIsTheProductVersion) {
  write_file(clients(), "5:other");
  // Registered once per process: both processes get position 1, and the entry is added once.
  EXPECT_EQ(0, winport_test::run_child("default_client"));
  EXPECT_EQ(0, winport_test::run_child("default_client"));
  EXPECT_EQ("5:other,1:3.1.0.1", read_file(clients()));
  auto rows = record_fields(records());
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("1", rows[0][0]);
  EXPECT_EQ("1", rows[1][0]);
}

TEST_F(Clients, DefaultClientFailures) {
  std::string info = common() + "/TaviClientAll/softinfo/softinfo.dat";
  std::string saved = read_file(info);
  struct Case {
    const char* what;
    std::string soft_name;  // empty: value missing
    const char* version;    // null: softinfo.dat missing
    int code;               // of the default_client child
  } cases[] = {
      {"no MainSoftName", "", "3.1.0.1", 21},
      {"MainSoftName over 63 characters", std::string(64, 'x'), "3.1.0.1", 21},
      {"no softinfo.dat", "TaviClientAll", nullptr, 11},
      {"three numbers", "TaviClientAll", "3.1.0", 11},
      {"entry over 31 characters", "TaviClientAll", "3.1.0.1-with-a-very-long-build-tag", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.soft_name.empty())
      remove_value(kProductKey, L"MainSoftName");
    else
      set_text(kProductKey, L"MainSoftName", c.soft_name);
    if (c.version)
      write_file(info, std::string("[softinfo]\r\nsoftVersion=") + c.version + "\r\n");
    else
      std::remove(info.c_str());
    // The report with the default client fails with -20 and writes nothing.
    EXPECT_EQ(c.code, winport_test::run_child("default_client"));
    EXPECT_EQ("", read_file(records()));
    EXPECT_EQ("", read_file(clients()));
  }
  write_file(info, saved);
  // A caller's own client id needs no product values.
  remove_value(kProductKey, L"MainSoftName");
  EXPECT_EQ(0, winport_test::run_child("own_client"));
  auto rows = record_fields(records());
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("4", rows[0][0]);
}

WINPORT_TEST_CHILD(own_client) { return tvua_add_service_action(4, 20, "text", 0, nullptr) == 0 ? 0 : 1; }

TEST_F(Clients, SwitchesReadOneCharacterPerAction) {
  struct Case {
    const char* what;
    const char* value;  // null: missing
    DWORD type;
    std::vector<std::pair<int, int>> checks;  // action, result
  } cases[] = {
      {"installed", "00000000000000000111", REG_SZ, {{1, 0}, {17, 0}, {18, 1}, {19, 1}, {20, 1}, {21, 0}}},
      {"nineteen characters", "0000000000000000001", REG_SZ, {{18, 0}, {19, 1}, {20, 0}}},
      {"expandable text", "1", REG_EXPAND_SZ, {{1, 1}, {2, 0}}},
      {"other characters", "2x1 ", REG_SZ, {{1, 0}, {2, 0}, {3, 1}, {4, 0}}},
      {"missing", nullptr, REG_SZ, {{1, 0}, {19, 0}}},
      {"not a text", nullptr, REG_DWORD, {{1, 0}}},
      {"71 characters", nullptr, REG_SZ, {{71, 1}, {0, 0}, {-1, 0}, {72, 0}}},
      {"72 characters", nullptr, REG_SZ, {{19, 0}, {72, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_value(kTuaaKey, L"ActionSwitch");
    std::string what = c.what;
    if (c.value)
      set_text(kTuaaKey, L"ActionSwitch", c.value, c.type);
    else if (c.type == REG_DWORD)
      set_dword(kTuaaKey, L"ActionSwitch", 0x31313131);
    else if (what == "71 characters")
      set_text(kTuaaKey, L"ActionSwitch", std::string(71, '1'));
    else if (what == "72 characters")
      set_text(kTuaaKey, L"ActionSwitch", std::string(72, '1'));
    for (auto& check : c.checks)
      EXPECT_EQ(check.second, winport_test::run_child("check_switch", {std::to_string(check.first)}))
          << "action " << check.first;
  }
}

WINPORT_TEST_CHILD(switch_cache) {
  // On: cached, so switching it off in the registry is not seen. Off: read again on every call.
  if (tvua_check_switch(19) != 1) return 1;
  ua_test::set_text(ua_test::kTuaaKey, L"ActionSwitch", "0");
  if (tvua_check_switch(19) != 1) return 2;
  if (tvua_check_switch(1) != 0) return 3;
  if (tvua_check_switch(19) != 0) return 4;  // the miss replaced the cached text
  ua_test::set_text(ua_test::kTuaaKey, L"ActionSwitch", "1");
  if (tvua_check_switch(1) != 1) return 5;
  return 0;
}

TEST_F(Clients, SwitchTextIsCachedUntilAMiss) { EXPECT_EQ(0, winport_test::run_child("switch_cache")); }

namespace {

// Registers its own entry "<argv[2]>:own" and the entry "99:all" once in each of argv[3] trials,
// each trial started by the event "ua-trial-<n>"; notes "<own id> <common id>" per trial, one line
// each (-1 for one refused), in the file argv[1]. argv[4], when given, lowers its priority by that
// much first.
WINPORT_TEST_CHILD(register_in_trials) {
  if (argc > 4 && (errno = 0, ::nice(std::atoi(argv[4]))) == -1 && errno != 0) return 3;
  const int trials = std::atoi(argv[3]);
  const std::string own = std::string(argv[2]) + ":own";
  std::string notes;
  for (int t = 0; t < trials; ++t) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (L"ua-trial-" + std::to_wstring(t)).c_str());
    if (!go || WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 1;
    CloseHandle(go);
    int own_id = -1, common_id = -1;
    if (tvua_set_client_info(std::atoi(argv[2]), "own", &own_id) != 0) own_id = -1;
    if (tvua_set_client_info(99, "all", &common_id) != 0) common_id = -1;
    notes += std::to_string(own_id) + " " + std::to_string(common_id) + "\n";
    winport_test::write_file(argv[1], notes);
  }
  return 0;
}

// A registrant below two busy processes per core runs once in a few hundred milliseconds, so one
// holding the list's lock is often held up that long.
constexpr int kRegistrantsNice = 19;

// Spends CPU until killed, or until the test program ends.
volatile unsigned long spins;
WINPORT_TEST_CHILD(spin) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) spins = spins + 1;
}

// Two processes per core that only spend CPU, at the test's own priority, while it lives.
class busy_cores {
 public:
  busy_cores() {
    for (long n = 2 * ::sysconf(_SC_NPROCESSORS_ONLN); n > 0; --n) pids_.push_back(winport_test::spawn_child("spin"));
  }
  ~busy_cores() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) winport_test::wait_child(p, 30000);
  }
  busy_cores(const busy_cores&) = delete;
  busy_cores& operator=(const busy_cores&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Eight processes (lowered by `nice`) register at once on an emptied list in each of `trials`:
// each id is its entry's first place in the list, one entry has one id in every process, and the
// line is its entries joined by commas, each one of those registered (none run into another). A
// registration may be refused (an opening that waited out the lock finding the line empty), and
// then adds nothing.
void eight_register_at_once(int trials, int nice) {
  constexpr int kProcesses = 8;
  const std::string notes = winport_test::test_root() + "/Temp/trial-ids-";
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    std::remove((notes + std::to_string(p)).c_str());
    children.push_back(winport_test::spawn_child("register_in_trials", {notes + std::to_string(p), std::to_string(p + 1),
                                                                        std::to_string(trials), std::to_string(nice)}));
  }
  std::vector<std::string> registered{"99:all"};
  for (int p = 0; p < kProcesses; ++p) registered.push_back(std::to_string(p + 1) + ":own");
  int wrong = 0, refused = 0;
  std::string first_wrong;
  for (int t = 0; t < trials; ++t) {
    write_file(clients(), "");
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (L"ua-trial-" + std::to_wstring(t)).c_str());
    ASSERT_NE(nullptr, go);
    SetEvent(go);
    ASSERT_TRUE(winport_test::wait_for([&] {
      for (int p = 0; p < kProcesses; ++p)
        if (line_count(notes + std::to_string(p)) < static_cast<size_t>(t + 1)) return false;
      return true;
    }, 120000)) << "trial " << t;
    CloseHandle(go);
    const std::string list = read_file(clients());
    const std::vector<std::string> entries = split(list, ",");
    bool right = !list.empty();
    for (const std::string& e : entries)
      right = right && std::find(registered.begin(), registered.end(), e) != registered.end();
    const auto first_place = [&](const std::string& entry) {
      const auto at = std::find(entries.begin(), entries.end(), entry);
      return at == entries.end() ? -1 : static_cast<int>(at - entries.begin());
    };
    for (int p = 0; p < kProcesses; ++p) {
      const std::vector<std::string> ids = split(split(read_file(notes + std::to_string(p)), "\n")[t], " ");
      const int own = ids.size() == 2 ? std::atoi(ids[0].c_str()) : -2, common = ids.size() == 2 ? std::atoi(ids[1].c_str()) : -2;
      refused += (own == -1) + (common == -1);
      right = right && first_place(std::to_string(p + 1) + ":own") == own && (common == -1 || first_place("99:all") == common);
    }
    if (!right && wrong++ == 0) first_wrong = "trial " + std::to_string(t) + ": " + list;
  }
  for (pid_t c : children) EXPECT_EQ(0, winport_test::wait_child(c, 60000));
  EXPECT_EQ(0, wrong) << "trials where an id is not its entry's first place or an entry ran into another ("
                      << refused << " registrations refused); the first: " << first_wrong;
  for (int p = 0; p < kProcesses; ++p) std::remove((notes + std::to_string(p)).c_str());
}

}  // namespace

// Eight processes register at once on an empty list, as on a fresh installation, in 300 trials.
TEST_F(Clients, EightRegisteringAtOnceOnAnEmptyListTakeTheirEntrysFirstPlace) { eight_register_at_once(300, 0); }

// The same on a busy machine: the registrants run below two busy processes per core, so one that
// holds the list's lock is often held up long; none goes on without it and runs into another's
// entry, in any process's later registrations either.
TEST_F(Clients, EightRegisteringAtOnceBelowBusyProcessesTakeTheirEntrysFirstPlace) {
  busy_cores busy;
  eight_register_at_once(100, kRegistrantsNice);
}

// The engine without the list's lock: the line is read again right before the append, the entry
// goes in after a comma, and an empty line takes none, since an entry there might run into another
// process's. With the lock, an empty line takes the entry as it is.
TEST_F(Clients, WithoutTheLockAnEntryGoesInAfterACommaOntoTheLineAsItIsNow) {
  struct Case {
    const char* what;
    bool locked;
    std::string before;
    std::string meanwhile;  // appended by another writer after the engine first read the line
    int id;                 // of "7:x"; -1: refused with EIO
    std::string after;
  } cases[] = {
      {"locked, empty line", true, "", "", 0, "7:x"},
      {"locked, an entry", true, "5:a", "", 1, "5:a,7:x"},
      {"empty line", false, "", "", -1, ""},
      {"an entry", false, "5:a", "", 1, "5:a,7:x"},
      {"a comma only", false, ",", "", 0, ",,7:x"},
      {"there already", false, "5:a,7:x,7:x", "", 1, "5:a,7:x,7:x"},
      {"empty, then another's entry", false, "", "6:b", 1, "6:b,7:x"},
      {"an entry, then another's", false, "5:a", ",6:b", 2, "5:a,6:b,7:x"},
      {"an entry, then the same one", false, "5:a", ",7:x", 1, "5:a,7:x"},
  };
  const std::string list = winport_test::test_root() + "/Temp/engine-clients.txt";
  const std::string owners = winport_test::test_root() + "/Temp/engine-clients.users";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(list, c.before);
    write_file(owners, "");
    const int fd = ::open(list.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    const int owners_fd = ::open(owners.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(owners_fd, 0);
    {
      ua_clients::client_list engine(fd, owners_fd, c.locked);
      // The engine reads the line at its first look-up, here by a user with no room: it adds nothing.
      errno = 0;
      EXPECT_EQ(-1, engine.id_of("8:none", 0, ua_clients::room{0, 0}));
      EXPECT_EQ(EDQUOT, errno);
      if (!c.meanwhile.empty()) {
        const int other = ::open(list.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_EQ(static_cast<ssize_t>(c.meanwhile.size()), ::write(other, c.meanwhile.data(), c.meanwhile.size()));
        ::close(other);
      }
      errno = 0;
      const int id = engine.id_of("7:x", 0, ua_clients::kRootRoom);
      const int error = errno;
      EXPECT_EQ(c.id, id);
      if (c.id < 0) {
        EXPECT_EQ(EIO, error);
      }
    }
    ::close(fd);
    ::close(owners_fd);
    EXPECT_EQ(c.after, read_file(list));
    const bool added = c.after.size() > c.before.size() + c.meanwhile.size();
    EXPECT_EQ(added ? "0 7:x\n" : "", read_file(owners));
  }
}

namespace {

// Root's process holding the list's lock: takes it, says so with a byte on the pipe argv[1], and
// keeps it until a byte or the end on the pipe argv[2].
WINPORT_TEST_CHILD(hold_list) {
  const int fd = ::open(clients().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
  if (::write(std::atoi(argv[1]), "h", 1) != 1) return 2;
  winport_test::wait_byte(std::atoi(argv[2]), 600000);
  return 0;
}

// Registers "7:1.0.0.7" twice, each an opening of its own: says the first's outcome on the pipe
// argv[1] ('r' refused with EIO, 'k' registered) and returns 100 + the second's id (50 + its result
// when refused).
WINPORT_TEST_CHILD(register_twice) {
  int id = -1;
  const char first = tvua_set_client_info(7, "1.0.0.7", &id) == 0 ? 'k' : 'r';
  if (::write(std::atoi(argv[1]), &first, 1) != 1) return 2;
  const int rc = tvua_set_client_info(7, "1.0.0.7", &id);
  return rc == 0 ? 100 + id : 50 + rc;
}

// As nobody: 0 when the client list does not open for it (EACCES), 1 when it does.
WINPORT_TEST_CHILD(nobody_opens_list) {
  if (!winport_test::become_nobody()) return 20;
  const int fd = ::open(clients().c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 && errno == EACCES ? 0 : 1;
}

// A process of root's holding the list's lock until the test lets it go.
struct list_holder {
  winport_test::child_pipe held{1}, release{0};
  pid_t pid = -1;
  list_holder() {
    pid = winport_test::spawn_child("hold_list", {held.arg(), release.arg()});
    held.started();
    release.started();
  }
  void let_go() { release.close_mine(); }
  ~list_holder() {
    let_go();
    EXPECT_EQ(0, winport_test::wait_child(pid, 30000));
  }
};

}  // namespace

// A holder of root's keeps the list's lock past an opening's wait: that registration refuses rather
// than add to the empty line without it. The process's next opening waits for the lock again and
// takes it once the holder lets it go. Another user cannot open the list, so none but root's
// processes hold the lock.
TEST_F(Clients, AnOpeningThatWaitedOutTheLockLeavesTheNextToWaitAgain) {
  EXPECT_EQ(0, winport_test::run_child("nobody_opens_list"));
  list_holder holder;
  ASSERT_TRUE(winport_test::wait_byte(holder.held.mine()));
  winport_test::child_pipe first(1);
  const pid_t registrant = winport_test::spawn_child("register_twice", {first.arg()});
  first.started();
  char outcome = 0;
  ASSERT_EQ(1, ::read(first.mine(), &outcome, 1));
  EXPECT_EQ('r', outcome) << "registered on an empty line without the lock";
  EXPECT_EQ("", read_file(clients()));
  // The second opening waits for the lock (between tries, asleep), then takes it.
  EXPECT_TRUE(winport_test::wait_for_blocked(registrant, {SYS_nanosleep, SYS_clock_nanosleep}));
  holder.let_go();
  EXPECT_EQ(100, winport_test::wait_child(registrant, 30000));
  EXPECT_EQ("7:1.0.0.7", read_file(clients()));
}
