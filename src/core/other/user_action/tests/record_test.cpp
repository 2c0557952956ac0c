// Record lines: their fields, switches, record paths, failures, and writers in several processes.
#include <fcntl.h>
#include <sys/file.h>

#include <sched.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavi_ua.h"
#include "tavi_user_act.h"
#include "ua_fixture.h"
#include "winport/shared_file.h"

using namespace ua_test;

namespace {

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_layout();
    winport::make_dirs(local_low() + "/TAVI");
    std::remove((local_low() + "/TAVI/actions_v2.txt").c_str());
  }
  // Log lines of the library and of the upload stand-in that contain `text`.
  static size_t log_lines(const std::string& text) {
    size_t n = 0;
    for (const std::string& log : {log_file(), upload_log()})
      for (const std::string& line : split(read_file(log), "\n")) n += line.find(text) != std::string::npos;
    return n;
  }
};

const unsigned char kHash[] = {'a', 'b', 'c'};
const unsigned char kSignature[] = {0x00, 0x01};

// Every kind of record once, with the default client where -1 is given. 0 when all succeeded.
WINPORT_TEST_CHILD(every_report) {
  int rc = 0;
  rc |= tvua_add_service_action(-1, 20, "svc text", -3, nullptr);
  rc |= tvua_add_service_action(-5, 19, "", 0, "");
  rc |= tvua_add_run_downtool_action(-1, "tool", 4000000000u, -2, 7, "");
  rc |= tvua_add_sign_action(-1, "CryptSignHash", "", 1, 32780, kHash, 3, kSignature, 2, 0, nullptr);
  rc |= tvua_add_sign_action(-5, "CryptSignHash_SKF", "CN=x", 1, 4, kHash, 0, kSignature, 1, -1, "n");
  rc |= tvua_add_write_key_data(-1, -5, 6, nullptr, 1, 2, 3, 9, "note", 0);
  rc |= tvua_add_write_key_data(-1, 0, 0, "data", 4, 5, 4294967295u, 0, nullptr, 2);
  return rc == 0 ? 0 : 1;
}

// One report picked by name; exit code 100 + its result.
WINPORT_TEST_CHILD(one_report) {
  std::string which = argv[1];
  int rc = 99, id = 0;
  if (which == "service") rc = tvua_add_service_action(-1, std::atoi(argv[2]), "t", 0, nullptr);
  if (which == "downtool") rc = tvua_add_run_downtool_action(-1, "t", 1, 2, 0, nullptr);
  if (which == "sign") rc = tvua_add_sign_action(-1, "f", "c", 1, 1, kHash, 3, kSignature, 2, 0, nullptr);
  if (which == "keydata") rc = tvua_add_write_key_data(-1, 1, 2, "t", 1, 2, 3, 0, nullptr, 1);
  if (which == "client") rc = tvua_set_client_info(7, "1.0.0.7", &id);
  if (which == "post") rc = ua_post_action();
  return 100 + rc;
}

// `count` service records whose note is the sequence number and whose text is `length` times
// `letter`; with "post", the upload library is called between the records instead.
WINPORT_TEST_CHILD(many_reports) {
  int count = std::atoi(argv[2]);
  if (std::string(argv[1]) == "post") {
    for (int i = 0; i < count; ++i)
      if (ua_post_action() != 0) return 2;
    return 0;
  }
  std::string text(static_cast<size_t>(std::atoi(argv[3])), argv[1][0]);
  for (int i = 0; i < count; ++i)
    if (tvua_add_service_action(3, 20, text.c_str(), 0, std::to_string(i).c_str()) != 0) return 1;
  return 0;
}

// As nobody: a flock (argv[2]: "exclusive" or "shared") on each file argv[3..] (records every
// user adds to), then the mark "held" in the folder argv[1]; holds until the mark "end" is there,
// or 120 s.
WINPORT_TEST_CHILD(nobody_locks_files) {
  const std::string marks = argv[1];
  const int how = std::string(argv[2]) == "shared" ? LOCK_SH : LOCK_EX;
  if (!winport_test::become_nobody()) return 20;
  for (int i = 3; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, how | LOCK_NB) != 0) return 21;
  }
  if (!winport_test::write_new_file(marks + "/held", "x")) return 22;
  return winport_test::wait_for([&] { return !read_file(marks + "/end").empty(); }, 120000) ? 0 : 23;
}

// The product's client registered, as each acquisition through the provider asks, and `argv[1]`
// service records written with it, in one process. 0 when every call succeeded.
WINPORT_TEST_CHILD(reports_in_one_process) {
  const int count = std::atoi(argv[1]);
  for (int i = 0; i < count; ++i)
    if (tvua_get_client_info() != 0 || tvua_add_service_action(-1, 20, "t", 0, std::to_string(i).c_str()) != 0)
      return 1;
  return 0;
}

}  // namespace

TEST_F(Records, EachReportWritesItsFields) {
  ASSERT_EQ(0, winport_test::run_child("every_report"));
  auto rows = record_fields(records());
  std::vector<std::vector<std::string>> expect = {
      {"0", "20", "*", "-3", "null", "svc text"},
      {"-5", "19", "*", "0", "", ""},
      {"0", "18", "*", "7", "", "tool", "4000000000", "-2"},
      {"0", "19", "*", "0", "null", "CryptSignHash", "null", "1", "32780", "YWJj", "AAE="},
      {"4294967291", "19", "*", "-1", "n", "CryptSignHash_SKF", "CN=x", "1", "4", "", "AA=="},
      {"0", "20", "*", "9", "note", "-5", "6", "null", "1", "2", "3"},
      {"0", "20", "*", "0", "null", "0", "0", "data", "4", "5", "4294967295"},
  };
  ASSERT_EQ(expect.size(), rows.size()) << read_file(records());
  const std::regex time("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
  for (size_t i = 0; i < expect.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    ASSERT_EQ(expect[i].size(), rows[i].size());
    for (size_t f = 0; f < expect[i].size(); ++f) {
      if (expect[i][f] == "*")
        EXPECT_TRUE(std::regex_match(rows[i][f], time)) << rows[i][f];
      else
        EXPECT_EQ(expect[i][f], rows[i][f]) << "field " << f + 1;
    }
  }
  // Windows text lines.
  EXPECT_EQ(expect.size(), split(read_file(records()), "\r\n").size() - 1);
  // The default client was registered, and both signatures tried to start the poster; the
  // key-data records with a last argument of 0 and 2 woke nobody.
  EXPECT_EQ("1:3.1.0.1", read_file(clients()));
  EXPECT_EQ(2u, log_lines("tvua_add_sign_action->ShellExecuteW[tavi_ua_post.exe] 2"));
  EXPECT_EQ(2u, log_lines("->ShellExecuteW"));
  const std::regex header("\\[ERR\\]\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\]\\[tavi_ua\\]\\[\\d+\\] .*");
  for (const std::string& line : split(read_file(log_file()), "\n"))
    if (!line.empty()) {
      EXPECT_TRUE(std::regex_match(line, header)) << line;
    }
}

TEST_F(Records, SwitchesDecideWhichReportsAreWritten) {
  struct Case {
    const char* switches;  // null: value missing
    const char* report;
    const char* action;
    int result;
  } cases[] = {
      {"0000000000000000001", "sign", "", 0},
      {"0000000000000000001", "keydata", "", -18},
      {"0000000000000000001", "service", "19", 0},
      {"0000000000000000001", "service", "20", -18},
      {"0000000000000000001", "service", "0", -18},
      {"0000000000000000001", "downtool", "", 0},
      {nullptr, "sign", "", -18},
      {nullptr, "service", "19", -18},
      {nullptr, "downtool", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.switches ? c.switches : "(missing)") + " " + c.report + " " + c.action);
    write_file(records(), "");
    if (c.switches)
      set_text(kTuaaKey, L"ActionSwitch", c.switches);
    else
      remove_value(kTuaaKey, L"ActionSwitch");
    EXPECT_EQ(100 + c.result, winport_test::run_child("one_report", {c.report, c.action}));
    EXPECT_EQ(c.result == 0 ? 1u : 0u, line_count(records()));
  }
}

// A record file that does not open fails the report (-1, logged); the poster is still woken.
TEST_F(Records, RecordFileThatDoesNotOpenFailsAndStillWakes) {
  std::remove(records().c_str());
  ASSERT_EQ(0, ::mkdir(records().c_str(), 0755));
  EXPECT_EQ(99, winport_test::run_child("one_report", {"sign", ""}));
  EXPECT_EQ(99, winport_test::run_child("one_report", {"service", "20"}));
  EXPECT_EQ(1u, log_lines("tvua_add_sign_action->write record"));
  EXPECT_EQ(1u, log_lines("tvua_add_service_action->write record"));
  EXPECT_EQ(1u, log_lines("tvua_add_sign_action->ShellExecuteW[tavi_ua_post.exe] 2"));
}

TEST_F(Records, ProtectedModeWritesSignaturesUnderLocalLow) {
  const std::string low_records = local_low() + "/TAVI/actions_v2.txt";
  std::vector<std::string> env = {"LD_LIBRARY_PATH=" + ieframe_dir(), "TVUA_TEST_PROTECTED=1"};
  EXPECT_EQ(100, winport_test::run_child("one_report", {"sign", ""}, env));
  EXPECT_EQ(100, winport_test::run_child("one_report", {"keydata", ""}, env));
  EXPECT_EQ(100, winport_test::run_child("one_report", {"service", "20"}, env));
  EXPECT_EQ(2u, line_count(low_records));
  EXPECT_EQ(1u, line_count(records()));
  // No event, so the poster is started (here from a folder without one); the event made for the
  // test goes with the child.
  EXPECT_EQ(2u, log_lines("->ShellExecuteW[tavi_ua_post.exe] 2"));
  HANDLE missing = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"tavi_ua_post");
  EXPECT_EQ(nullptr, missing);

  // With the event there, it is signalled (no process scan, no start).
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"tavi_ua_post");
  ASSERT_NE(nullptr, event);
  EXPECT_EQ(100, winport_test::run_child("one_report", {"sign", ""}, env));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, 0));
  EXPECT_EQ(2u, log_lines("->ShellExecuteW"));
  CloseHandle(event);

  // Without the LocalLow folder the record is lost and the report fails.
  std::remove(low_records.c_str());
  std::remove(log_file().c_str());
  ASSERT_EQ(0, ::rmdir((local_low() + "/TAVI").c_str()));
  EXPECT_EQ(99, winport_test::run_child("one_report", {"sign", ""}, env));
  EXPECT_EQ("", read_file(low_records));
}

TEST_F(Records, FailedProtectedModeQueryIsLoggedAndCountsAsNotProtected) {
  EXPECT_EQ(100, winport_test::run_child("one_report", {"sign", ""},
                                         {"LD_LIBRARY_PATH=" + ieframe_dir(), "TVUA_TEST_PROTECTED=fail"}));
  EXPECT_EQ(1u, line_count(records()));
  EXPECT_EQ(1u, log_lines("GetActionSavePath->IEIsProtectedModeProcess -2147467259"));
}

TEST_F(Records, WritersInSeveralProcessesKeepWholeLinesInOrder) {
  // Two writers with long lines and the upload library taking records away meanwhile: every
  // record arrives once, whole, and each writer's records in the order written.
  const int count = 300;
  pid_t a = winport_test::spawn_child("many_reports", {"a", std::to_string(count), "5000"});
  pid_t b = winport_test::spawn_child("many_reports", {"b", std::to_string(count), "3000"});
  pid_t post = winport_test::spawn_child("many_reports", {"post", "200"});
  EXPECT_EQ(0, winport_test::wait_child(a, 120000));
  EXPECT_EQ(0, winport_test::wait_child(b, 120000));
  EXPECT_EQ(0, winport_test::wait_child(post, 120000));
  std::vector<std::vector<std::string>> rows = record_fields(uploaded());
  for (auto& row : record_fields(records())) rows.push_back(row);
  ASSERT_EQ(2u * count, rows.size());
  int next_a = 0, next_b = 0;
  for (auto& row : rows) {
    ASSERT_EQ(6u, row.size());
    const std::string& text = row[5];
    ASSERT_FALSE(text.empty());
    int& next = text[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(text[0] == 'a' ? 5000u : 3000u, text.size());
    EXPECT_EQ(std::string(text.size(), text[0]), text);
    EXPECT_EQ(std::to_string(next), row[4]);
    ++next;
  }
  EXPECT_EQ(count, next_a);
  EXPECT_EQ(count, next_b);
}

// Another user's lock on the record files, kept as long as it likes, holds up no writer (the
// registration never, a report one short turn at most in a process) and loses no record; it only
// fails the post, which then neither clears nor stores anything.
TEST_F(Records, AnotherUsersLockHoldsUpNoWriterAndOnlyFailsThePost) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root and a nobody account";
  for (const std::string& f : {winport_test::test_root(), common()}) ASSERT_EQ(0, ::chmod(f.c_str(), 0755));
  write_file(records(), "0,19,a\r\n");
  write_file(uploaded(), "");
  const int reports = 20;
  const struct {
    const char* how;
    std::vector<std::string> held;
  } cases[] = {
      {"exclusive", {records(), clients()}},
      {"shared", {records(), clients()}},
      {"exclusive", {uploaded()}},  // stored before cleared: nothing is cleared
      {"shared", {uploaded()}},
  };
  size_t written = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " lock on " + c.held[0]);
    std::remove(log_file().c_str());
    winport_test::marks_folder marks("ua-hold");
    ASSERT_FALSE(marks.path().empty());
    std::vector<std::string> args{marks.path(), c.how};
    args.insert(args.end(), c.held.begin(), c.held.end());
    pid_t holder = winport_test::spawn_child("nobody_locks_files", args);
    ASSERT_TRUE(winport_test::wait_for([&] { return !read_file(marks.path() + "/held").empty(); }, 20000));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, winport_test::run_child("reports_in_one_process", {std::to_string(reports)}, {}, 60000));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // One turn waited at most in the process: a wait on every report would take twice this.
    EXPECT_LT(took, reports / 2 * winport::kSharedTurnMs) << "the reports waited on the lock";
    written += reports;
    EXPECT_EQ(written, line_count(records()));
    EXPECT_EQ("1:3.1.0.1", read_file(clients()));
    // Written beside an exclusive lock, a record cannot be checked against a clear: the log says so.
    const bool beside = std::string(c.how) == "exclusive" && c.held[0] == records();
    EXPECT_EQ(beside ? size_t(reports) : 0u, log_lines("tvua_add_service_action->record not confirmed"))
        << read_file(log_file());

    EXPECT_EQ(99, winport_test::run_child("one_report", {"post", ""}, {}, 20000));
    EXPECT_EQ(written, line_count(records()));
    EXPECT_EQ("", read_file(uploaded()));
    ASSERT_TRUE(winport_test::write_new_file(marks.path() + "/end", "x"));
    EXPECT_EQ(0, winport_test::wait_child(holder, 30000));
  }
  // Let go, every record is posted.
  EXPECT_EQ(100, winport_test::run_child("one_report", {"post", ""}));
  EXPECT_EQ(written, line_count(uploaded()));
  EXPECT_EQ("", read_file(records()));
  ::chmod(winport_test::test_root().c_str(), 0700);
}

namespace {

// `argv[2]` service records whose note is "<argv[1]>-<sequence>"; 0 when every report returned 0,
// else 100 + the first failure's result.
WINPORT_TEST_CHILD(numbered_reports) {
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const std::string note = std::string(argv[1]) + "-" + std::to_string(i);
    const int rc = tvua_add_service_action(3, 20, "t", 0, note.c_str());
    if (rc != 0) return 100 + rc;
  }
  return 0;
}

// Posts until the mark argv[1]/end is there, then once more.
WINPORT_TEST_CHILD(post_until_end) {
  while (read_file(std::string(argv[1]) + "/end").empty()) ua_post_action();
  return ua_post_action() == 0 ? 0 : 1;
}

// Whether process `pid` holds an exclusive flock on a file other than the one `not_inode` names.
bool holds_exclusive_lock(pid_t pid, ino_t not_inode) {
  std::istringstream locks(read_file("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream f(line);
    std::string number, kind, advisory, how, device;
    long holder = 0;
    if (!(f >> number >> kind) || kind != "FLOCK" || !(f >> advisory >> how >> holder >> device)) continue;
    const size_t colon = device.rfind(':');
    if (how == "WRITE" && holder == pid && colon != std::string::npos &&
        std::stoull(device.substr(colon + 1)) != static_cast<unsigned long long>(not_inode))
      return true;
  }
  return false;
}

// Stops the poster while it holds a record file's lock alone, as a loaded machine deschedules it,
// until each writer has had time to give up its turn and the record file has taken a line from
// each of them (or the writers have ended). False when it was never caught holding it.
bool pause_poster_holding_the_lock(pid_t poster, const std::vector<pid_t>& writers) {
  struct stat upload {};
  for (int tries = 0; tries < 20000; ++tries) {
    if (::stat(uploaded().c_str(), &upload) != 0) upload.st_ino = 0;
    ::kill(poster, SIGSTOP);
    for (;;) {  // stopped at once, or gone
      const auto st = winport::read_proc_stat(static_cast<uint32_t>(poster));
      if (!st || st->state == 'T' || st->ended()) break;
      sched_yield();
    }
    const bool holding = holds_exclusive_lock(poster, upload.st_ino);
    if (holding) {
      // The pause itself: past every writer's turn, until lines came beside the lock.
      const auto turn_over = std::chrono::steady_clock::now() + std::chrono::milliseconds(winport::kSharedTurnMs);
      const size_t lines = line_count(records());
      (void)winport_test::wait_for(
          [&] {
            if (std::chrono::steady_clock::now() < turn_over) return false;
            if (line_count(records()) >= lines + writers.size()) return true;
            for (pid_t w : writers) {
              const auto st = winport::read_proc_stat(static_cast<uint32_t>(w));
              if (st && !st->ended()) return false;
            }
            return true;
          },
          60000);
    }
    ::kill(poster, SIGCONT);
    if (holding) return true;
  }
  return false;
}

}  // namespace

// Eight writers add records as fast as they can while a poster posts in a loop, once as it comes
// and once with the poster stopped while it holds the record file's lock, past the writers' turn
// (as a loaded machine deschedules it): every record whose report returned 0 is uploaded exactly
// once.
TEST_F(Records, EveryRecordIsUploadedOnceWhateverTheWritersPostsAndPauses) {
  constexpr int kWriters = 8, kEach = 4000;
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "poster paused while it holds the lock" : "poster as it comes");
    fresh_layout();
    winport_test::marks_folder marks("ua-posts");
    ASSERT_FALSE(marks.path().empty());
    const pid_t poster = winport_test::spawn_child("post_until_end", {marks.path()});
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.push_back(
          winport_test::spawn_child("numbered_reports", {"w" + std::to_string(w), std::to_string(kEach)}));
    if (paused) {
      ASSERT_TRUE(winport_test::wait_for([&] { return line_count(uploaded()) > 0; }, 60000));
      EXPECT_TRUE(pause_poster_holding_the_lock(poster, writers)) << "the poster was never caught holding a lock";
    }
    for (pid_t w : writers) EXPECT_EQ(0, winport_test::wait_child(w, 240000));
    ASSERT_TRUE(winport_test::write_new_file(marks.path() + "/end", "x"));
    EXPECT_EQ(0, winport_test::wait_child(poster, 60000));

    std::map<std::string, int> seen;
    for (const auto& row : record_fields(uploaded())) ++seen[row.size() > 4 ? row[4] : "(cut) " + row[0]];
    size_t lost = 0, doubled = 0, foreign = seen.size();
    for (int w = 0; w < kWriters; ++w)
      for (int i = 0; i < kEach; ++i) {
        const auto at = seen.find("w" + std::to_string(w) + "-" + std::to_string(i));
        if (at == seen.end()) {
          ++lost;
          continue;
        }
        --foreign;
        doubled += at->second > 1;
      }
    EXPECT_EQ(0u, lost) << "records never uploaded";
    EXPECT_EQ(0u, doubled) << "records uploaded more than once";
    EXPECT_EQ(0u, foreign) << "uploaded lines that no writer wrote";
    EXPECT_EQ(0u, record_fields(records()).size()) << "records left after the last post";
  }
}

namespace {

// As nobody: the record file argv[2] extended to 256 MiB (a hole), then the mark argv[1]/done.
WINPORT_TEST_CHILD(nobody_makes_a_hole) {
  if (!winport_test::become_nobody()) return 20;
  const int fd = ::open(argv[2], O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 256 << 20) != 0) return 21;
  ::close(fd);
  return winport_test::write_new_file(std::string(argv[1]) + "/done", "x") ? 0 : 22;
}

// One post; the process's peak resident memory (kB) goes to the file argv[1].
WINPORT_TEST_CHILD(post_with_peak) {
  const int rc = ua_post_action();
  const std::string status = read_file("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 30;
  winport_test::write_file(argv[1], std::to_string(std::atol(status.c_str() + at + 6)));
  return 100 + rc;
}

// As nobody: an exclusive lock on the record file argv[2], then the mark argv[1]/held; whatever the
// file holds is cut away until the mark argv[1]/end is there.
WINPORT_TEST_CHILD(nobody_empties_records) {
  if (!winport_test::become_nobody()) return 20;
  const int fd = ::open(argv[2], O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 21;
  if (!winport_test::write_new_file(std::string(argv[1]) + "/held", "x")) return 22;
  const std::string end = std::string(argv[1]) + "/end";
  for (struct stat st; read_file(end).empty();) {
    (void)winport_test::wait_for(
        [&] { return (::fstat(fd, &st) == 0 && st.st_size > 0) || !read_file(end).empty(); }, 60000);
    if (::fstat(fd, &st) == 0 && st.st_size > 0) (void)!::ftruncate(fd, 0);
  }
  return 0;
}

// Three sign records in one process; 0 when each report returned 0.
WINPORT_TEST_CHILD(three_signs) {
  for (int i = 0; i < 3; ++i)
    if (tvua_add_sign_action(-1, "CryptSignHash", "c", 1, 1, kHash, 3, kSignature, 2, 0, nullptr) != 0) return 1;
  return 0;
}

// The machine root's folders opened to other users for a test, closed again at its end.
struct open_to_others {
  open_to_others() {
    for (const std::string& f : {winport_test::test_root(), common()}) ::chmod(f.c_str(), 0755);
  }
  ~open_to_others() { ::chmod(winport_test::test_root().c_str(), 0700); }
};

bool needs_nobody() { return ::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1); }

}  // namespace

// nobody makes the record file (every user's to write) a 256 MiB hole: root's post reads it in the
// memory of a normal post, uploads the one record and nothing of the hole, and says what it skipped.
TEST_F(Records, PosterReadsAHoleInBoundedMemoryAndUploadsOnlyRecords) {
  if (needs_nobody()) GTEST_SKIP() << "needs root and a nobody account";
  open_to_others shared;
  const std::string peak = winport_test::test_root() + "/Temp/ua-peak";
  write_file(records(), "0,19,first\r\n");
  ASSERT_EQ(100, winport_test::run_child("post_with_peak", {peak}));
  const long normal = std::atol(read_file(peak).c_str());
  ASSERT_GT(normal, 0);

  const std::string second = "0,19,second\r\n";
  write_file(records(), second);
  winport_test::marks_folder marks("ua-hole");
  ASSERT_FALSE(marks.path().empty());
  ASSERT_EQ(0, winport_test::run_child("nobody_makes_a_hole", {marks.path(), records()}));
  ASSERT_EQ(100, winport_test::run_child("one_report", {"sign", ""}));
  ASSERT_EQ(100, winport_test::run_child("post_with_peak", {peak}, {}, 120000));
  const long with_hole = std::atol(read_file(peak).c_str());
  EXPECT_LT(with_hole, normal + 8 * 1024) << "peak kB: " << normal << " for a normal post";
  const std::string upload = read_file(uploaded());
  EXPECT_EQ(std::string::npos, upload.find('\0')) << "zeros of the hole were uploaded";
  const auto rows = record_fields(uploaded());
  ASSERT_EQ(3u, rows.size()) << upload.size() << " bytes uploaded";
  EXPECT_EQ("first", rows[0][2]);
  EXPECT_EQ("second", rows[1][2]);
  EXPECT_EQ("f", rows[2][5]);
  const std::string hole = std::to_string((256 << 20) - second.size());
  EXPECT_EQ(1u, log_lines("ua_post_action->skipped 0 lines and " + hole + " zero bytes")) << read_file(upload_log());
  std::remove(peak.c_str());
}

// nobody keeps the record file's lock and empties it whenever it holds something: each of root's
// records it took is said in the log, whose folder in root's profile the first line makes when it
// is missing.
TEST_F(Records, RecordsAnotherUserMayHaveEmptiedAreSaidInTheLog) {
  if (needs_nobody()) GTEST_SKIP() << "needs root and a nobody account";
  open_to_others shared;
  winport::make_dirs(local_low() + "/TAVI");
  std::filesystem::remove_all(local_low() + "/TAVI");
  winport_test::marks_folder marks("ua-empty");
  ASSERT_FALSE(marks.path().empty());
  const pid_t holder = winport_test::spawn_child("nobody_empties_records", {marks.path(), records()});
  ASSERT_TRUE(winport_test::wait_for_file(marks.path() + "/held"));
  EXPECT_EQ(0, winport_test::run_child("three_signs"));
  ASSERT_TRUE(winport_test::write_new_file(marks.path() + "/end", "x"));
  EXPECT_EQ(0, winport_test::wait_child(holder));
  EXPECT_EQ(3u, log_lines("tvua_add_sign_action->record not confirmed")) << read_file(log_file());
}

namespace {

// As nobody: tries to make each file argv[1..] first and to remove it. 0 when neither could be
// done to any, 1 + the file's index when one was made, 11 + it when one was removed.
WINPORT_TEST_CHILD(nobody_makes_upload_files) {
  if (!winport_test::become_nobody()) return 20;
  for (int i = 1; i < argc; ++i) {
    const int fd = ::open(argv[i], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return i;
    if (::unlink(argv[i]) == 0) return 10 + i;
  }
  return 0;
}

}  // namespace

// On a new machine the installer makes the upload files: another user cannot make them first nor
// remove them, and root's posts go on.
TEST_F(Records, UploadFilesAreMadeByTheInstallerBeforeAnyUser) {
  if (needs_nobody()) GTEST_SKIP() << "needs root and a nobody account";
  open_to_others shared;
  tavi::installer::context ctx{tavi::installer::options()};
  ASSERT_TRUE(tavi::installer::install_all(ctx)) << ctx.error();
  for (const std::string& f : {uploaded(), calls()}) {
    struct stat st;
    ASSERT_EQ(0, ::lstat(f.c_str(), &st)) << f;
    EXPECT_EQ(0u, st.st_uid) << f;
    EXPECT_EQ(0666u, st.st_mode & 07777) << f;
  }
  EXPECT_EQ(0, winport_test::run_child("nobody_makes_upload_files", {uploaded(), calls()}));
  write_file(records(), "0,19,a\r\n");
  EXPECT_EQ(100, winport_test::run_child("one_report", {"post", ""}));
  EXPECT_EQ("0,19,a\r\n", read_file(uploaded()));
  EXPECT_EQ("", read_file(records()));
}

namespace {

// As nobody: one post; 100 + its result.
WINPORT_TEST_CHILD(nobody_posts) {
  if (!winport_test::become_nobody()) return 20;
  return 100 + ua_post_action();
}

}  // namespace

// A user's poster (it cannot move root's record file aside) stores the records and punches out the
// bytes it read: an unfinished line stays where it is, and root's next post takes what follows it
// without a word about the bytes punched out.
TEST_F(Records, AUsersPostTakesOutOnlyTheBytesItRead) {
  if (needs_nobody()) GTEST_SKIP() << "needs root and a nobody account";
  open_to_others shared;
  tavi::installer::context ctx{tavi::installer::options()};
  ASSERT_TRUE(tavi::installer::install_all(ctx)) << ctx.error();
  write_file(records(), "0,19,a\r\n0,19,b\r\n0,1");
  EXPECT_EQ(100, winport_test::run_child("nobody_posts"));
  EXPECT_EQ("0,19,a\r\n0,19,b\r\n", read_file(uploaded()));
  const std::string left = read_file(records());
  ASSERT_EQ(19u, left.size());
  EXPECT_EQ(std::string(16, '\0') + "0,1", left);

  std::ofstream(records(), std::ios::app) << "9,x\r\n0,19,c\r\n";
  EXPECT_EQ(100, winport_test::run_child("one_report", {"post", ""}));
  EXPECT_EQ("0,19,a\r\n0,19,b\r\n0,19,x\r\n0,19,c\r\n", read_file(uploaded()));
  EXPECT_EQ("", read_file(records()));
  EXPECT_EQ(0u, log_lines("skipped")) << read_file(upload_log());
}
