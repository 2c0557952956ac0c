// Record lines: their fields, switches, record paths, failures, and writers in several processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>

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

// Two service reports: after the first, one byte says whether it was written ('w') or not ('n');
// exit code 100 + the second's result.
WINPORT_TEST_CHILD(report_twice) {
  const char first = tvua_add_service_action(-1, 20, "t", 0, nullptr) == 0 ? 'w' : 'n';
  if (::write(std::atoi(argv[1]), &first, 1) != 1) return 2;
  return 100 + tvua_add_service_action(-1, 20, "t", 0, nullptr);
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

// Stops the poster while it holds the upload store's lock, as a loaded machine deschedules it,
// until the record file has taken a line from each writer (or the writers have ended). False when it
// was never caught holding it.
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
      // The pause itself: until lines came beside the lock.
      const size_t lines = line_count(records());
      (void)winport_test::wait_for(
          [&] {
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
// and once with the poster stopped while it holds the upload store's lock (as a loaded machine
// deschedules it): every record whose report returned 0 is uploaded exactly once.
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
      EXPECT_TRUE(pause_poster_holding_the_lock(poster, writers)) << "the poster was never caught holding the lock";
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

// A post holding the writers' lock past a write's wait fails that report (not written); the
// process's next report waits for the lock again and is written once the post lets it go.
TEST_F(Records, AWriteThatWaitedOutAPostLeavesTheNextToWaitAgain) {
  ASSERT_EQ(100, winport_test::run_child("one_report", {"service", "20"}));
  const size_t lines = line_count(records());
  const int post = ::open(records().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(post, 0);
  struct flock emptying {};
  emptying.l_type = F_WRLCK;
  emptying.l_whence = SEEK_SET;
  emptying.l_len = 1;  // the writers' byte, 0
  ASSERT_EQ(0, ::fcntl(post, F_OFD_SETLK, &emptying));
  winport_test::child_pipe first(1);
  const pid_t writer = winport_test::spawn_child("report_twice", {first.arg()});
  first.started();
  char outcome = 0;
  ASSERT_EQ(1, ::read(first.mine(), &outcome, 1));
  EXPECT_EQ('n', outcome) << "written while a post held the writers' lock";
  EXPECT_EQ(lines, line_count(records()));
  // The second report waits for the lock (between tries, asleep), then takes it.
  EXPECT_TRUE(winport_test::wait_for_blocked(writer, {SYS_nanosleep, SYS_clock_nanosleep}));
  ::close(post);
  EXPECT_EQ(100, winport_test::wait_child(writer, 30000));
  EXPECT_EQ(lines + 1, line_count(records()));
}
