// Records of several users, with real processes of root, a user of the test's own (the console
// user) and nobody: each user's records, settings and logs lie in places of its own, the upload
// store is root's alone, a user's records reach it through root's upload server, and every record
// is uploaded once whoever is killed where.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavi_ua.h"
#include "tavi_user_act.h"
#include "ua_clients/client_list.h"
#include "ua_fixture.h"

using namespace ua_test;

namespace {

// The length nobody gives the files it may write: 16 TiB, or the most the file system allows.
constexpr off_t kHuge = off_t(16) << 40;

// Becomes the user argv[at]:argv[at + 1] unless that is root. False when it cannot.
bool become(char** argv, int at) {
  const uid_t uid = static_cast<uid_t>(std::atol(argv[at]));
  return uid == 0 || winport_test::become_user(uid, static_cast<gid_t>(std::atol(argv[at + 1])));
}

// The process's peak memory (kB) and CPU time (ms), as "<kB> <ms>", to the file `path` ("-": none).
void note_figures(const std::string& path, long peak_kb, long cpu_ms) {
  if (path != "-") winport_test::write_file(path, std::to_string(peak_kb) + " " + std::to_string(cpu_ms));
}
long cpu_ms_of(const rusage& u) {
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

// As user argv[1]:argv[2] (0: root), argv[4] service records with the default client, whose note is
// "<argv[3]>-<n>". 0 when every report returned 0, else 100 + the first failure's result.
WINPORT_TEST_CHILD(user_reports) {
  if (!become(argv, 1)) return 20;
  const int count = std::atoi(argv[4]);
  for (int i = 0; i < count; ++i) {
    const std::string note = std::string(argv[3]) + "-" + std::to_string(i);
    const int rc = tvua_add_service_action(-1, 20, "t", 0, note.c_str());
    if (rc != 0) return 100 + rc;
  }
  return 0;
}

// As user argv[1]:argv[2], one post; its figures go to the file argv[3] ("-": none). 100 + its result.
WINPORT_TEST_CHILD(user_post) {
  if (!become(argv, 1)) return 20;
  const int rc = ua_post_action();
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  note_figures(argv[3], u.ru_maxrss, cpu_ms_of(u));
  return 100 + rc;
}

// As user argv[1]:argv[2], the program argv[4] with the arguments argv[5..] run to its end; its
// figures go to the file argv[3]. Its exit code, or 30 when it did not run.
WINPORT_TEST_CHILD(user_runs) {
  if (!become(argv, 1)) return 20;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[4], argv + 4);
    ::_exit(127);
  }
  int status = 0;
  rusage u{};
  if (pid < 0 || ::wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status)) return 30;
  note_figures(argv[3], u.ru_maxrss, cpu_ms_of(u));
  return WEXITSTATUS(status);
}

// As nobody: each file argv[2..] that it may open for writing, at the machine's name and at its own
// copy, made 16 TiB long (no disk is used) and locked; the names it took go to argv[1]/took, then the
// mark argv[1]/held. Holds them until the mark argv[1]/end is there.
WINPORT_TEST_CHILD(nobody_takes_files) {
  const std::string marks = argv[1];
  if (!winport_test::become_nobody()) return 20;
  std::string took;
  std::vector<int> held;
  for (int i = 2; i < argc; ++i) {
    const std::string machine = argv[i], own = winport::make_own_place(machine);
    for (const std::string& path : {machine, own}) {
      if (path.empty() || (path == own && own == machine)) continue;
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      if (::ftruncate(fd, kHuge) != 0) (void)!::ftruncate(fd, kHuge - 4096);
      ::flock(fd, LOCK_EX | LOCK_NB);
      held.push_back(fd);
      took += path + "\n";
    }
  }
  if (!winport_test::write_new_file(marks + "/took", took.empty() ? "-" : took) ||
      !winport_test::write_new_file(marks + "/held", "x"))
    return 22;
  return winport_test::wait_for_file(marks + "/end") ? 0 : 23;
}

// argv: uid. Root's agent of a session of that user, marked as the console, until SIGTERM comes.
WINPORT_TEST_CHILD(ua_console_agent) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (argc != 2 || ::pthread_sigmask(SIG_BLOCK, &term, nullptr) != 0) return 20;
  if (!winport::session_register(7, static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)), true)) return 21;
  int sig = 0;
  return ::sigwait(&term, &sig) == 0 ? 0 : 22;
}

// How many times each record note of the uploaded record lines `text` was uploaded.
std::map<std::string, int> uploaded_notes(const std::string& text) {
  std::map<std::string, int> seen;
  for (const auto& row : rows_of(text)) ++seen[row.size() > 4 ? row[4] : "(cut) " + row[0]];
  return seen;
}

// "<kB> <ms>" of a figures file.
std::pair<long, long> figures(const std::string& path) {
  const std::string text = winport_test::read_regular_file(path);
  long kb = -1, ms = -1;
  std::sscanf(text.c_str(), "%ld %ld", &kb, &ms);
  return {kb, ms};
}

using Users = users_test;

}  // namespace

// nobody makes every user-action file it may still write 16 TiB long and keeps it locked: root's
// names are not among them (nor the console user's copies), only nobody's own copies. Root's and the
// console user's reports, their posts and the console user's postponed poster (which reads its own
// settings) go as without nobody, each record uploaded once, no poster above a few MB or seconds.
TEST_F(Users, AnotherUsersHugeAndLockedFilesCostNoOneElsesPosts) {
  upload_server server;
  ASSERT_TRUE(server.running());
  winport_test::marks_folder marks("ua-huge");
  ASSERT_FALSE(marks.path().empty());
  // A post as it is without nobody, for the figures.
  ASSERT_EQ(0, winport_test::run_child("user_reports", {"0", "0", "before", "5"}));
  ASSERT_EQ(100, winport_test::run_child("user_post", {"0", "0", marks.path() + "/normal"}));
  const auto normal = figures(marks.path() + "/normal");
  ASSERT_GT(normal.first, 0);

  const std::vector<std::string> machine = {records(),     clients(),     settings(),   uploaded(),
                                            calls(),       store_state(), upload_log(), log_file(),
                                            common() + "/Tuaa/uploaded/store.lk",
                                            winport::runtime_dir_of(winport::root()) + "/user_act.lk"};
  std::vector<std::string> args = {marks.path()};
  args.insert(args.end(), machine.begin(), machine.end());
  for (const std::string& f : {records(), clients(), settings()}) args.push_back(console_copy(f));
  const pid_t holder = winport_test::spawn_child("nobody_takes_files", args);
  ASSERT_TRUE(winport_test::wait_for_file(marks.path() + "/held"));
  const std::string took = winport_test::read_regular_file(marks.path() + "/took");
  std::cout << "nobody took:\n" << took;
  const std::string nobody_store = winport::root() + "/Users/" + winport::user_name_of(winport_test::nobody_uid());
  for (const std::string& line : split(took, "\n"))
    EXPECT_TRUE(line.empty() || line == "-" || line.compare(0, nobody_store.size() + 1, nobody_store + "/") == 0)
        << "nobody took a file that is not its own: " << line;
  EXPECT_NE(std::string::npos, took.find(nobody_copy(records()))) << "nobody's own record file was not made";

  // Root's and the console user's reports (the default client registered in each process), posts
  // and the console user's postponed poster.
  EXPECT_EQ(0, winport_test::run_child("user_reports", {"0", "0", "root", "20"}, {}, 60000));
  EXPECT_EQ(0, winport_test::run_child("user_reports", with(as_console(), {"console", "20"}), {}, 60000));
  EXPECT_EQ(100, winport_test::run_child("user_post", {"0", "0", marks.path() + "/root"}, {}, 60000));
  EXPECT_EQ(100, winport_test::run_child("user_post", with(as_console(), {marks.path() + "/console"}), {}, 60000));
  ASSERT_EQ(0, winport_test::run_child("user_reports", with(as_console(), {"late", "3"}), {}, 60000));
  // 20:00, one minute of 200 ms.
  EXPECT_EQ(0, winport_test::run_child("user_runs",
                                       with(as_console(), {marks.path() + "/poster", poster_double_dir() + "tavi_ua_post",
                                                           "-postpone"}),
                                       {"TVUA_TEST_HOUR=20", "TVUA_TEST_RANDOM=0", "TVUA_TEST_MINUTE_MS=200"}, 60000));
  ASSERT_TRUE(winport_test::write_new_file(marks.path() + "/end", "x"));
  EXPECT_EQ(0, winport_test::wait_child(holder));

  const auto seen = uploaded_notes(all_uploaded());
  for (const auto& [tag, count] : {std::pair<std::string, int>{"before", 5}, {"root", 20}, {"console", 20}, {"late", 3}})
    for (int i = 0; i < count; ++i) {
      const auto at = seen.find(tag + "-" + std::to_string(i));
      EXPECT_TRUE(at != seen.end() && at->second == 1) << tag << "-" << i << " not uploaded once";
    }
  EXPECT_EQ(48u, seen.size());
  // One list for the machine: the console user's registration asked root.
  EXPECT_EQ("1:3.1.0.1", read_file(clients()));
  EXPECT_FALSE(std::filesystem::exists(console_copy(clients())));
  EXPECT_EQ(0, last_delay());
  for (const char* who : {"root", "console", "poster"}) {
    const auto f = figures(marks.path() + "/" + who);
    EXPECT_GE(f.first, 0) << who;
    EXPECT_LT(f.first, (who == std::string("poster") ? 16 * 1024 : normal.first + 8 * 1024)) << who << "'s peak kB";
    EXPECT_LT(f.second, 5000) << who << "'s CPU ms";
  }
}

namespace {

// The size of a file, -1 when there is none.
off_t size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// As user argv[1]:argv[2], service records with the default client whose note is "<argv[3]>-<n>" and
// whose text is 300 bytes long (a post then stores in several blocks), 100 at a time, each hundred once a post has ended since the last (argv[4]/posted grows by a byte
// with each), until the mark argv[4]/stop is there; then their number goes to argv[4]/<argv[3]>. 0
// when every report returned 0, else 100 + the first failure's result.
WINPORT_TEST_CHILD(user_reports_until) {
  if (!become(argv, 1)) return 20;
  const std::string marks = argv[4], text(300, 't');
  int n = 0;
  for (off_t posted = -1; winport_test::read_regular_file(marks + "/stop").empty();) {
    for (const int end = n + 100; n < end; ++n) {
      const std::string note = std::string(argv[3]) + "-" + std::to_string(n);
      const int rc = tvua_add_service_action(-1, 20, text.c_str(), 0, note.c_str());
      if (rc != 0) return 100 + rc;
    }
    (void)winport_test::wait_for(
        [&] { return size_of(marks + "/posted") > posted || !winport_test::read_regular_file(marks + "/stop").empty(); },
        60000);
    posted = size_of(marks + "/posted");
  }
  std::ofstream(marks + "/" + argv[3]) << n;
  return 0;
}

// Posts of user argv[1]:argv[2] in a loop, each in a process of its own, a byte added to
// argv[3]/posted after each, until argv[5] posts have been killed with -9; one post in three (argv[4]
// the seed) is killed, at one of three points: before it has done anything, once the upload file
// has grown during the post (a store's records appended, the store's state maybe not yet written:
// then after a random number of yields), or once the store's state has been written anew (before
// the post takes the stored bytes out of the record file); or just after the post when it ended
// first. Run as root, which watches the upload store. 0 when every post that was not killed
// succeeded.
WINPORT_TEST_CHILD(posts_killed) {
  const std::string marks = argv[3];
  std::mt19937 random(static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  const long kills = std::atol(argv[5]);
  const std::string upload = uploaded_of(static_cast<uid_t>(std::atol(argv[1])));
  const auto state_of = [] {
    struct stat st;
    return ::stat(store_state().c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  for (long killed = 0; killed < kills;) {
    const unsigned pick = random() % 9;  // 0: at once, 1: after records were appended, 2: after the state
    const off_t before = size_of(upload);
    const ino_t state_before = state_of();
    const pid_t post = ::fork();
    if (post == 0) ::_exit(become(argv, 1) && ua_post_action() == 0 ? 0 : 1);
    if (post < 0) return 21;
    const auto running = [post] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(post), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    if (pick == 1) {
      while (size_of(upload) == before && running()) sched_yield();
      for (unsigned yields = random() % 64; yields > 0; --yields) sched_yield();
    } else if (pick == 2) {
      while (state_of() == state_before && running()) sched_yield();
    }
    if (pick <= 2) ::kill(post, SIGKILL);
    int status = 0;
    if (::waitpid(post, &status, 0) != post) return 22;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      ++killed;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return 1;
    std::ofstream(marks + "/posted", std::ios::app) << "x";
  }
  return 0;
}

}  // namespace

// Eight writers of one user add records while that user's posts run in a loop, one post in three
// killed with -9 before it did anything, just after a store appended records or just after its state
// was written, until 30 have been; for the console user root's upload server is killed every one to
// three posts too and started again. Every record whose report returned 0 is uploaded exactly once.
TEST_F(Users, EveryRecordIsUploadedOnceWhenPostsAndTheServerAreKilled) {
  constexpr int kWriters = 8;
  constexpr size_t kKills = 30;
  std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (const bool console : {false, true}) {
    SCOPED_TRACE(console ? "the console user's posts through the server" : "root's posts");
    fresh_layout();
    const std::vector<std::string> who = console ? as_console() : std::vector<std::string>{"0", "0"};
    std::remove(console_copy(records()).c_str());
    winport_test::marks_folder marks("ua-kills");
    ASSERT_FALSE(marks.path().empty());
    upload_server server;
    ASSERT_TRUE(server.running());
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.push_back(winport_test::spawn_child("user_reports_until", with(who, {"w" + std::to_string(w), marks.path()})));
    // The server killed now and then while the posts run.
    std::atomic<bool> posting{true};
    size_t server_kills = 0;
    // Each time after one to three more posts.
    std::thread server_killer([&, seed = random()] {
      std::mt19937 posts(seed);
      while (console && posting) {
        const off_t next = size_of(marks.path() + "/posted") + 1 + static_cast<off_t>(posts() % 3);
        if (!winport_test::wait_for([&] { return !posting || size_of(marks.path() + "/posted") >= next; }, 600000) ||
            !posting)
          break;
        server.stop(SIGKILL);
        ++server_kills;
        if (!server.start()) ADD_FAILURE() << "the server did not start again";
      }
    });
    EXPECT_EQ(0, winport_test::wait_child(
                     winport_test::spawn_child("posts_killed", with(who, {marks.path(), std::to_string(random()),
                                                                               std::to_string(kKills)})),
                     600000))
        << "a post that was not killed failed";
    posting = false;
    server_killer.join();
    ASSERT_TRUE(winport_test::write_new_file(marks.path() + "/stop", "x"));
    for (pid_t w : writers) EXPECT_EQ(0, winport_test::wait_child(w, 60000));
    // The last posts, none killed, take what is left.
    for (int last = 0; last < 2; ++last)
      EXPECT_EQ(100, winport_test::run_child("user_post", with(who, {"-"}), {}, 60000));

    const auto seen = uploaded_notes(all_uploaded());
    size_t written = 0, lost = 0, doubled = 0, foreign = seen.size();
    for (int w = 0; w < kWriters; ++w) {
      const std::string tag = "w" + std::to_string(w);
      const int count = std::atoi(winport_test::read_regular_file(marks.path() + "/" + tag).c_str());
      EXPECT_GT(count, 0) << tag;
      written += static_cast<size_t>(count);
      for (int i = 0; i < count; ++i) {
        const auto at = seen.find(tag + "-" + std::to_string(i));
        if (at == seen.end()) {
          ++lost;
          continue;
        }
        --foreign;
        doubled += at->second > 1;
      }
    }
    std::cout << written << " records, " << line_count(calls_of(console ? console_.uid() : 0)) << " posts ended, " << kKills
              << " killed as they ran, the server killed " << server_kills << " times\n";
    EXPECT_EQ(0u, lost) << "records never uploaded";
    EXPECT_EQ(0u, doubled) << "records uploaded more than once";
    if (doubled && std::getenv("UA_DEBUG_DUMP")) {
      std::filesystem::copy_file(uploaded(), "/tmp/ua-dump-uploaded.txt", std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(upload_log(), "/tmp/ua-dump-log.txt", std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_EQ(0u, foreign) << "uploaded lines that no writer wrote";
    EXPECT_EQ(0u, record_fields(console ? console_copy(records()) : records()).size())
        << "records left after the last post";
  }
}

// nobody's own record file holds two records around a 256 MiB hole: its post through the server
// reads it in the memory of a normal post, uploads the two records and nothing of the hole, and its
// own log says what it passed over.
TEST_F(Users, AUsersHoleIsReadInBoundedMemoryAndOnlyItsRecordsAreUploaded) {
  upload_server server;
  ASSERT_TRUE(server.running());
  winport_test::marks_folder marks("ua-hole");
  ASSERT_FALSE(marks.path().empty());
  ASSERT_EQ(0, winport_test::run_child("user_reports", with(as_nobody(), {"first", "1"})));
  ASSERT_EQ(100, winport_test::run_child("user_post", with(as_nobody(), {marks.path() + "/normal"})));
  const std::string own = nobody_copy(records());
  std::ofstream(own, std::ios::app) << "0,19,between\r\n";
  ASSERT_EQ(0, ::truncate(own.c_str(), 256 << 20));
  ASSERT_EQ(0, winport_test::run_child("user_reports", with(as_nobody(), {"second", "1"})));
  ASSERT_EQ(100, winport_test::run_child("user_post", with(as_nobody(), {marks.path() + "/hole"}), {}, 120000));
  EXPECT_LT(figures(marks.path() + "/hole").first, figures(marks.path() + "/normal").first + 8 * 1024);
  const std::string upload = read_file(uploaded_of(winport_test::nobody_uid()));
  EXPECT_EQ(std::string::npos, upload.find('\0')) << "zeros of the hole were uploaded";
  const auto rows = record_fields(uploaded_of(winport_test::nobody_uid()));
  ASSERT_EQ(3u, rows.size()) << upload.size() << " bytes uploaded";
  EXPECT_EQ("first-0", rows[0][4]);
  EXPECT_EQ("between", rows[1][2]);
  EXPECT_EQ("second-0", rows[2][4]);
  const std::string log = read_file(nobody_copy(upload_log()));
  EXPECT_NE(std::string::npos, log.find("ua_post_action->skipped 0 lines and ")) << log;
  EXPECT_EQ(std::string::npos, read_file(upload_log()).find("skipped")) << "nobody's word in root's log";
}

namespace {

// As nobody: tries to make each file argv[1..] first, to open it for writing and to remove it. 0
// when none could be done to any, 1 + the file's index when one was made or opened, 11 + it when
// one was removed.
WINPORT_TEST_CHILD(nobody_makes_upload_files) {
  if (!winport_test::become_nobody()) return 20;
  for (int i = 1; i < argc; ++i) {
    const int fd = ::open(argv[i], O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) return i;
    if (::unlink(argv[i]) == 0) return 10 + i;
  }
  return 0;
}

}  // namespace

// On a new machine the installer makes root's upload and record files: another user cannot make
// them first, open them or remove them, and root's posts go on.
TEST_F(Users, UploadFilesAreMadeByTheInstallerBeforeAnyUser) {
  tavi::installer::context ctx{tavi::installer::options()};
  ASSERT_TRUE(tavi::installer::install_all(ctx)) << ctx.error();
  for (const std::string& f : {uploaded(), calls(), records(), clients(), settings()}) {
    struct stat st;
    ASSERT_EQ(0, ::lstat(f.c_str(), &st)) << f;
    EXPECT_EQ(0u, st.st_uid) << f;
    EXPECT_EQ(0644u, st.st_mode & 07777) << f;
  }
  EXPECT_EQ(0, winport_test::run_child("nobody_makes_upload_files",
                                       {uploaded(), calls(), store_state(), records(), clients(), settings()}));
  write_file(records(), "0,19,a\r\n");
  EXPECT_EQ(100, winport_test::run_child("user_post", {"0", "0", "-"}));
  EXPECT_EQ("0,19,a\r\n", read_file(uploaded()));
  // Stored whole: the record file is emptied.
  EXPECT_EQ("", read_file(records()));
}

// A user's post stores its records through the server and punches out the bytes stored: an
// unfinished line stays where it is, and the next post takes what follows it without a word about
// the bytes punched out.
TEST_F(Users, AUsersPostTakesOutOnlyTheBytesStored) {
  upload_server server;
  ASSERT_TRUE(server.running());
  const std::string own = nobody_copy(records()), upload = uploaded_of(winport_test::nobody_uid());
  // nobody's first report makes its folders; its file is then made again with the bytes of the test.
  ASSERT_EQ(0, winport_test::run_child("user_reports", with(as_nobody(), {"made", "1"})));
  for (const std::string& f : {own, upload, store_state()}) std::remove(f.c_str());
  write_file(own, "0,19,a\r\n0,19,b\r\n0,1");
  ASSERT_EQ(0, ::chown(own.c_str(), winport_test::nobody_uid(), nobody_gid()));
  EXPECT_EQ(100, winport_test::run_child("user_post", with(as_nobody(), {"-"})));
  EXPECT_EQ("0,19,a\r\n0,19,b\r\n", read_file(upload));
  EXPECT_EQ(std::string(16, '\0') + "0,1", read_file(own));

  std::ofstream(own, std::ios::app) << "9,x\r\n0,19,c\r\n";
  EXPECT_EQ(100, winport_test::run_child("user_post", with(as_nobody(), {"-"})));
  EXPECT_EQ("0,19,a\r\n0,19,b\r\n0,19,x\r\n0,19,c\r\n", read_file(upload));
  // Stored whole: the record file is emptied.
  EXPECT_EQ("", read_file(own));
  EXPECT_EQ(std::string::npos, read_file(nobody_copy(upload_log())).find("skipped"));
  EXPECT_EQ(2u, posting_pids(calls_of(winport_test::nobody_uid())).size());
}

namespace {

// As nobody: makes each file argv[1..] first where it can.
WINPORT_TEST_CHILD(nobody_makes_logs) {
  if (!winport_test::become_nobody()) return 20;
  for (int i = 1; i < argc; ++i) {
    const int fd = ::open(argv[i], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  return 0;
}

}  // namespace

// nobody makes the log names first where it can: root's and the console user's log lines (a post's
// word about lines that are not records) are kept, each in its own log.
TEST_F(Users, EachUsersLogLinesAreKeptWhateverNamesAnotherUserMadeFirst) {
  upload_server server;
  ASSERT_TRUE(server.running());
  std::remove(upload_log().c_str());
  tavi::installer::context ctx{tavi::installer::options()};
  ASSERT_TRUE(tavi::installer::install_log_files(ctx) && tavi::installer::install_user_action(ctx)) << ctx.error();
  ASSERT_EQ(0, winport_test::run_child("nobody_makes_logs", {upload_log(), console_copy(upload_log())}));
  write_file(records(), "0,19,root\r\nnot a record\r\n");
  EXPECT_EQ(100, winport_test::run_child("user_post", {"0", "0", "-"}));
  ASSERT_EQ(0, winport_test::run_child("user_reports", with(as_console(), {"console", "1"})));
  std::ofstream(console_copy(records()), std::ios::app) << "not a record either\r\n";
  EXPECT_EQ(100, winport_test::run_child("user_post", with(as_console(), {"-"})));
  EXPECT_EQ(1u, line_count(uploaded()));
  EXPECT_EQ(1u, line_count(uploaded_of(console_.uid())));
  for (const std::string& log : {upload_log(), console_copy(upload_log())})
    EXPECT_NE(std::string::npos, read_file(log).find("ua_post_action->skipped 1 lines and 0 zero bytes")) << log;
}

namespace {

// As user argv[1]:argv[2] (0: root): registers the client argv[3]:argv[4], reports one service
// record with its id and the note argv[5], and posts. 100 + the id when all went, else the step
// that failed (1 registration, 2 report, 3 post).
WINPORT_TEST_CHILD(registers_reports_posts) {
  if (!become(argv, 1)) return 20;
  int id = -1;
  if (tvua_set_client_info(std::atoi(argv[3]), argv[4], &id) != 0 || id < 0 || id > 150) return 1;
  if (tvua_add_service_action(id, 20, "t", 0, argv[5]) != 0) return 2;
  return ua_post_action() == 0 ? 100 + id : 3;
}

// As nobody: registers the clients "<n>:nobody-filling-list" for n from 0 until one is refused (at
// most argv[1] of them). 100 + how many were registered before the refusal; 1 when none was refused.
WINPORT_TEST_CHILD(nobody_fills_client_list) {
  if (!winport_test::become_nobody()) return 20;
  for (int n = 0, most = std::atoi(argv[1]); n < most; ++n) {
    int id = -1;
    if (tvua_set_client_info(n, "nobody-filling-list", &id) != 0) return 100 + n;
  }
  return 1;
}

}  // namespace

// Root registers "9:RootTool" and the console user "5:UserTool", in either order, each then
// reporting a record with its client's id and posting it: one client list for the machine, root's,
// holds both, the two ids differ, and each user's record is uploaded in that user's own part of the
// store, with that client's id. nobody adding client after client is refused at its bound, and the
// console user's next client is still registered.
TEST_F(Users, ClientsOfRootAndAUserKeepDistinctIdsAndEveryRecordNamesItsUser) {
  upload_server server;
  ASSERT_TRUE(server.running());
  for (const bool root_first : {true, false}) {
    SCOPED_TRACE(root_first ? "root registers first" : "the console user registers first");
    fresh_layout();
    const auto root = [&] {
      return winport_test::run_child("registers_reports_posts", {"0", "0", "9", "RootTool", "root-record"});
    };
    const auto console = [&] {
      return winport_test::run_child("registers_reports_posts", with(as_console(), {"5", "UserTool", "user-record"}));
    };
    const int first = root_first ? root() : console(), second = root_first ? console() : root();
    ASSERT_GE(first, 100);
    ASSERT_GE(second, 100);
    const int root_id = (root_first ? first : second) - 100, user_id = (root_first ? second : first) - 100;
    EXPECT_NE(root_id, user_id);
    EXPECT_EQ(root_first ? "9:RootTool,5:UserTool" : "5:UserTool,9:RootTool", read_file(clients()));
    // Each user's record in its own part of the store, and nowhere else.
    const auto root_rows = record_fields(uploaded());
    const auto user_rows = record_fields(uploaded_of(console_.uid()));
    ASSERT_EQ(1u, root_rows.size()) << read_file(uploaded());
    ASSERT_EQ(1u, user_rows.size()) << read_file(uploaded_of(console_.uid()));
    EXPECT_EQ(std::to_string(root_id), root_rows[0][0]);
    EXPECT_EQ("root-record", root_rows[0][4]);
    EXPECT_EQ(std::to_string(user_id), user_rows[0][0]);
    EXPECT_EQ("user-record", user_rows[0][4]);
  }
  // nobody's entries are bounded: the console user's new client still fits.
  const int registered = winport_test::run_child("nobody_fills_client_list", {"100"}, {}, 60000);
  EXPECT_EQ(100 + 8, registered) << "nobody's registrations were not refused at their bound";
  EXPECT_LE(read_file(clients()).size(), 1100u);
  EXPECT_EQ(registered + 2,
            winport_test::run_child("registers_reports_posts", with(as_console(), {"6", "UserToolTwo", "two"})));
}

// A record file that its user empties in place after a post (as it may: the file is its own), at
// rest or with a line the post could not store yet: none of the records written after that is
// passed over as stored, for root's posts and the console user's through the server.
TEST_F(Users, ARecordFileEmptiedInPlaceAfterAPostLosesNoneOfTheRecordsAfterIt) {
  upload_server server;
  ASSERT_TRUE(server.running());
  for (const bool console : {false, true}) {
    for (const bool unfinished : {false, true}) {
      SCOPED_TRACE(std::string(console ? "the console user's" : "root's") +
                   (unfinished ? " file with an unfinished line" : " file"));
      fresh_layout();
      const std::vector<std::string> who = console ? as_console() : std::vector<std::string>{"0", "0"};
      const std::string own = console ? console_copy(records()) : records();
      std::remove(own.c_str());
      ASSERT_EQ(0, winport_test::run_child("user_reports", with(who, {"before", "2"})));
      if (unfinished) std::ofstream(own, std::ios::app) << "0,1";
      ASSERT_EQ(100, winport_test::run_child("user_post", with(who, {"-"})));
      ASSERT_EQ(0, ::truncate(own.c_str(), 0));
      ASSERT_EQ(0, winport_test::run_child("user_reports", with(who, {"after", "200"})));
      ASSERT_EQ(100, winport_test::run_child("user_post", with(who, {"-"})));
      const auto seen = uploaded_notes(read_file(uploaded_of(console ? console_.uid() : 0)));
      size_t missing = 0, doubled = 0;
      for (const auto& [tag, count] : {std::pair<std::string, int>{"before", 2}, {"after", 200}})
        for (int i = 0; i < count; ++i) {
          const auto at = seen.find(tag + "-" + std::to_string(i));
          missing += at == seen.end();
          doubled += at != seen.end() && at->second > 1;
        }
      EXPECT_EQ(0u, missing) << "records passed over as stored";
      EXPECT_EQ(0u, doubled) << "records stored twice";
      EXPECT_EQ("", read_file(own)) << "the file stored whole was not emptied";
    }
  }
}

namespace {

// As user argv[1]:argv[2], argv[4] signature reports with the default client (as the CryptoAPI
// provider's and SKF's), whose note is "<argv[3]>-<n>", up to the first that fails; the milliseconds
// they took together go to the file argv[5]. 0 when every report returned 0, else 100 + the failure's
// result.
WINPORT_TEST_CHILD(user_signs) {
  if (!become(argv, 1)) return 20;
  const unsigned char hash[32] = {1, 2, 3}, signature[64] = {4, 5, 6};
  const auto start = std::chrono::steady_clock::now();
  int rc = 0;
  for (int i = 0, count = std::atoi(argv[4]); i < count && rc == 0; ++i) {
    const std::string note = std::string(argv[3]) + "-" + std::to_string(i);
    rc = tvua_add_sign_action(-1, "CPSignHash", "CN=signer", 1, 2, hash, sizeof hash, signature, sizeof signature, 0,
                              note.c_str());
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!winport_test::write_new_file(argv[5], std::to_string(ms))) return 21;
  return rc == 0 ? 0 : 100 + rc;
}

// The id the machine's client list gives `entry` (-1: none).
int id_in_list(const std::string& entry) {
  int count = 0;
  return ua_clients::find_entry(read_file(clients()), entry, count);
}

}  // namespace

// Root's upload server running, killed (its socket left behind) and stopped: the console user's
// signature reports with the default client return in their normal time all the same, and their
// records are kept in its own file; once the server runs, its post uploads each record once, in
// that user's part of the store, naming the id the machine's list gives the default client.
TEST_F(Users, AUsersReportsWaitForNoServerAndReachTheStoreOnceItRuns) {
  struct Case {
    const char* what;
    int signal;  // 0: left running
    bool socket_left;
  } cases[] = {{"running", 0, true}, {"killed", SIGKILL, true}, {"stopped", SIGTERM, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("the server ") + c.what);
    fresh_layout();
    std::remove(console_copy(records()).c_str());
    winport_test::marks_folder marks("ua-no-wait");
    ASSERT_FALSE(marks.path().empty());
    upload_server server;
    ASSERT_TRUE(server.running());
    if (c.signal) server.stop(c.signal);
    EXPECT_EQ(c.socket_left, std::filesystem::exists(server_socket()));
    EXPECT_EQ(0, winport_test::run_child("user_signs", with(as_console(), {c.what, "3", marks.path() + "/ms"})));
    const long ms = std::atol(winport_test::read_regular_file(marks.path() + "/ms").c_str());
    std::cout << "three reports with the server " << c.what << ": " << ms << " ms\n";
    // The server's own wait for a restart is 5 s: the reports took none of it.
    EXPECT_LT(ms, 4000) << "the reports waited for the server";
    EXPECT_EQ(3u, record_fields(console_copy(records())).size());
    if (!server.running()) {
      // While it is down, the post keeps them.
      EXPECT_EQ(99, winport_test::run_child("user_post", with(as_console(), {"-"}), {}, 60000));
      EXPECT_EQ(3u, record_fields(console_copy(records())).size());
      ASSERT_TRUE(server.start());
    }
    EXPECT_EQ(100, winport_test::run_child("user_post", with(as_console(), {"-"}), {}, 60000));
    EXPECT_EQ(100, winport_test::run_child("user_post", with(as_console(), {"-"}), {}, 60000));
    const int id = id_in_list("1:3.1.0.1");
    EXPECT_GE(id, 0) << read_file(clients());
    const auto rows = record_fields(uploaded_of(console_.uid()));
    EXPECT_EQ(3u, rows.size()) << read_file(uploaded_of(console_.uid()));
    for (size_t i = 0; i < rows.size() && i < 3; ++i) {
      EXPECT_EQ(std::to_string(id), rows[i][0]);
      EXPECT_EQ(std::string(c.what) + "-" + std::to_string(i), rows[i][4]);
    }
    EXPECT_EQ("", read_file(console_copy(records()))) << "the records stored were left in the user's file";
    EXPECT_EQ("", read_file(uploaded())) << "a user's record in root's part";
  }
}

namespace {

// As user argv[1]:argv[2] (0: root), registers "<n>:<argv[3]>-<n>" for n from 0 until one is refused,
// at most argv[4] of them. 100 + how many were registered before the refusal; 1 when none was.
WINPORT_TEST_CHILD(registers_until_refused) {
  if (!become(argv, 1)) return 20;
  for (int n = 0, most = std::atoi(argv[4]); n < most; ++n) {
    int id = -1;
    if (tvua_set_client_info(n, (std::string(argv[3]) + "-" + std::to_string(n)).c_str(), &id) != 0) return 100 + n;
  }
  return 1;
}

// As user argv[1]:argv[2] (0: root), registers each entry argv[4..] ("<number>:<text>") and writes
// the ids it got (-1: refused), one a line, to the file argv[3].
WINPORT_TEST_CHILD(registers_entries) {
  if (!become(argv, 1)) return 20;
  std::string ids;
  for (int i = 4; i < argc; ++i) {
    const std::string entry = argv[i];
    int id = -1;
    if (tvua_set_client_info(std::atoi(entry.c_str()), entry.substr(entry.find(':') + 1).c_str(), &id) != 0) id = -1;
    ids += std::to_string(id) + "\n";
  }
  return winport_test::write_new_file(argv[3], ids) ? 0 : 21;
}

// The lines of root's notes of who added which client entry that name `uid`.
size_t entries_noted_for(uid_t uid) {
  size_t n = 0;
  for (const std::string& line : split(read_file(acts() + "/clients.users"), "\n"))
    n += line.compare(0, std::to_string(uid).size() + 1, std::to_string(uid) + " ") == 0;
  return n;
}

}  // namespace

// The console user registers client after client: it is refused at its bound, its entries noted as
// its own. The console then passes to nobody, whose two new clients and root's new one each get an
// id of their own, naming in the machine's list the entry each registered.
TEST_F(Users, TheConsoleUsersRegistrationsStopAtABoundAndLaterClientsKeepTheirOwnIds) {
  upload_server server;
  ASSERT_TRUE(server.running());
  EXPECT_EQ(100 + ua_clients::kConsoleRoom.entries,
            winport_test::run_child("registers_until_refused", with(as_console(), {"console-client", "300"}), {},
                                    120000))
      << "the console user's registrations were not refused at their bound";
  EXPECT_EQ(static_cast<size_t>(ua_clients::kConsoleRoom.entries), entries_noted_for(console_.uid()));
  // The console passes: its user's logon ends, and nobody's is marked as the console.
  ASSERT_TRUE(pass_console_to(winport_test::nobody_uid()));
  winport_test::marks_folder marks("ua-later-ids");
  ASSERT_FALSE(marks.path().empty());
  const std::vector<std::string> nobody_entries = {"1:nobody-a", "2:nobody-b"}, root_entries = {"9:root-late"};
  std::vector<std::string> args = as_nobody();
  args.push_back(marks.path() + "/nobody");
  args.insert(args.end(), nobody_entries.begin(), nobody_entries.end());
  ASSERT_EQ(0, winport_test::run_child("registers_entries", args));
  args = {"0", "0", marks.path() + "/root"};
  args.insert(args.end(), root_entries.begin(), root_entries.end());
  ASSERT_EQ(0, winport_test::run_child("registers_entries", args));

  const std::string list = read_file(clients());
  const std::vector<std::string> entries = split(list, ",");
  EXPECT_LE(list.size(), ua_clients::kListMax);
  std::map<int, std::string> given;
  for (int n = 0; n < ua_clients::kConsoleRoom.entries; ++n)
    given[n] = std::to_string(n) + ":console-client-" + std::to_string(n);
  for (const auto& [who, registered] :
       {std::pair<std::string, std::vector<std::string>>{"nobody", nobody_entries}, {"root", root_entries}}) {
    const std::vector<std::string> ids = split(read_file(marks.path() + "/" + who), "\n");
    ASSERT_GE(ids.size(), registered.size()) << who;
    for (size_t i = 0; i < registered.size(); ++i) {
      const int id = std::atoi(ids[i].c_str());
      ASSERT_GE(id, 0) << who << "'s " << registered[i] << " was refused";
      EXPECT_TRUE(given.emplace(id, registered[i]).second)
          << who << "'s " << registered[i] << " got id " << id << ", the id of " << given[id];
      ASSERT_LT(static_cast<size_t>(id), entries.size()) << registered[i];
      EXPECT_EQ(registered[i], entries[id]) << "id " << id << " names another entry in the list";
    }
  }
}
