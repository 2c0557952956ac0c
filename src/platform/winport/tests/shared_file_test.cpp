// Files in folders other users may write: what another user plants there is never followed, never
// blocks, and never written; a replaced file is either the old one or the new one, whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "winport/file.h"
#include "winport/fs.h"
#include "winport/shared_file.h"
#include "winport/testing.h"

namespace fs = std::filesystem;

namespace {

bool have_users() { return ::geteuid() == 0 && winport_test::nobody_uid() != static_cast<uid_t>(-1); }

// A folder every user may enter: `shared` (01777, root's), `private` (0700, root's) with a secret.
struct Place {
  std::string base, shared, priv, secret;
  Place() {
    char tmpl[] = "/tmp/wpshared-XXXXXX";
    base = ::mkdtemp(tmpl) ? tmpl : "";
    ::chmod(base.c_str(), 0755);
    shared = base + "/shared";
    priv = base + "/private";
    secret = priv + "/secret";
    ::mkdir(shared.c_str(), 0777);
    ::chmod(shared.c_str(), 01777);
    ::mkdir(priv.c_str(), 0700);
    winport_test::write_file(secret, "secret");
    ::chmod(secret.c_str(), 0600);
  }
  ~Place() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

struct stat lstat_of(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// As nobody: plants in the shared folder (argv[1]) a link "log" to the secret (argv[2]), a link
// "sub" to the private folder (argv[3]), a FIFO "fifo", its own file "mine" (0644) and a file
// "open" (0666).
WINPORT_TEST_CHILD(nobody_plants) {
  if (!winport_test::become_nobody()) return 20;
  std::string shared = argv[1];
  if (::symlink(argv[2], (shared + "/log").c_str()) != 0) return 1;
  if (::symlink(argv[3], (shared + "/sub").c_str()) != 0) return 2;
  if (::mkfifo((shared + "/fifo").c_str(), 0666) != 0) return 3;
  winport_test::write_file(shared + "/mine", "nobody's");
  winport_test::write_file(shared + "/open", "open");
  ::chmod((shared + "/mine").c_str(), 0644);
  ::chmod((shared + "/open").c_str(), 0666);
  return 0;
}

// As nobody: appends to root's file (argv[1]) and to its own new file (argv[2]); 0 when root's was
// refused and its own was made 0644.
WINPORT_TEST_CHILD(nobody_appends) {
  if (!winport_test::become_nobody()) return 20;
  ::umask(0);
  std::string why;
  int fd = winport::open_shared_file(argv[1], O_WRONLY | O_APPEND | O_CREAT, 0666, &why);
  if (fd >= 0 || errno != EACCES) return 1;
  fd = winport::open_shared_file(argv[2], O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (fd < 0 || ::write(fd, "n\n", 2) != 2) return 2;
  ::close(fd);
  struct stat st = lstat_of(argv[2]);
  return (st.st_mode & 07777) == 0644 && st.st_uid == winport_test::nobody_uid() ? 0 : 3;
}

// Replaces a file (argv[1]) with text (argv[2]) while no more than 8 bytes may be written to a file.
WINPORT_TEST_CHILD(replace_cut_short) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim {8, 8};
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 20;
  std::string why;
  if (winport::replace_shared_file(argv[1], argv[2], 0644, &why)) return 1;
  return errno == EFBIG && why.find("old one is kept") != std::string::npos ? 0 : 2;
}

// As nobody: each pair of arguments is a path and where nobody keeps what it writes there; the
// last argument is a path whose folders nobody then makes. 0 when all match.
WINPORT_TEST_CHILD(nobody_own_places) {
  if (!winport_test::become_nobody()) return 20;
  for (int i = 1; i + 1 < argc - 1; i += 2)
    if (winport::own_place(argv[i]) != argv[i + 1] || winport::own_settings_place(argv[i]) != argv[i + 1]) return i;
  const std::string made = winport::make_own_place(argv[argc - 1]);
  struct stat st = lstat_of(made.substr(0, made.rfind('/')));
  return made == winport::own_place(argv[argc - 1]) && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 ? 0 : 99;
}

// As nobody: opens files of the machine's folder argv[1] ("s.ini" and "only.ini" hold "machine\n",
// "m.log" root's line) through the openers, where its profile argv[2] is there ("profile") or not
// ("none"). 0 when each open landed where it should and read what it should.
WINPORT_TEST_CHILD(nobody_opens_machine_files) {
  if (argc != 3 || !winport_test::become_nobody()) return 20;
  const std::string dir = argv[1], ini = dir + "/s.ini", log = dir + "/m.log";
  const bool profile = std::string(argv[2]) == "profile";
  const std::string temp = winport::root() + "/Users/" + winport::user_name() + "/AppData/Local/Temp";
  char got[MAX_PATH] = {};
  if (GetTempPathA(MAX_PATH, got) == 0 || got != temp + "/" || fs::is_directory(temp) != profile) return 1;
  // A read takes the machine's file while the user has no copy of its own.
  std::string text;
  if (!winport::read_shared_file(ini, text) || text != "machine\n") return 2;
  FILE* f = winport::open_shared_log(log);
  if (!profile) return !f && errno == EACCES ? 0 : 3;
  // Adding to a log starts the user's own copy with nothing of the machine's.
  if (!f || std::fputs("nobody's line\n", f) < 0 || std::fclose(f) != 0) return 4;
  if (winport_test::read_file(winport::own_place(log)) != "nobody's line\n") return 5;
  // A change where the file stands starts from the machine's.
  HANDLE h = CreateFileA(ini.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD n = 0;
  if (h == INVALID_HANDLE_VALUE || !WriteFile(h, "M", 1, &n, nullptr) || !CloseHandle(h)) return 6;
  if (!winport::read_shared_file(ini, text) || text != "Machine\n") return 7;
  if (!winport::replace_shared_file(ini, "nobody's\n") || !winport::read_shared_file(ini, text) || text != "nobody's\n")
    return 8;
  // Made only when missing: the machine has it.
  if (winport::open_shared_file(dir + "/only.ini", O_WRONLY | O_CREAT | O_EXCL) >= 0 || errno != EEXIST) return 9;
  // Nothing is made where the machine has no such folder.
  if (winport::open_shared_file(dir + "/none/x.log", O_WRONLY | O_CREAT | O_APPEND) >= 0 || errno != ENOENT) return 10;
  return 0;
}

// Writes argv[3] numbered lines of 1 KiB ("<argv[2]> <n> ...<end>") to the log argv[1], each
// through open_shared_log ("open") or through one log kept open ("kept") that is opened again once
// it has outgrown its bound, as the services' loggers do.
WINPORT_TEST_CHILD(log_writer) {
  if (argc != 5) return 20;
  const std::string path = argv[1], tag = argv[2];
  const bool kept = std::string(argv[4]) == "kept";
  FILE* f = kept ? winport::open_shared_log(path) : nullptr;
  for (long i = 0, n = std::atol(argv[3]); i < n; ++i) {
    if (kept && winport::shared_log_outgrown(f)) {
      std::fclose(f);
      f = winport::open_shared_log(path);
    }
    if (!kept) f = winport::open_shared_log(path);
    if (!f) return 1;
    std::string line = tag + " " + std::to_string(i) + " ";
    line += std::string(1023 - line.size() - 6, '.') + "<end>\n";
    if (std::fwrite(line.data(), 1, line.size(), f) != line.size() || std::fflush(f) != 0) return 2;
    if (!kept) std::fclose(f);
  }
  if (kept) std::fclose(f);
  return 0;
}

// As nobody, until argv[1]/end: takes every lock a user may take on the log argv[2], its folder and
// its generations (shared flocks and read locks of its own open files), renewed as they change. 0
// when the writers' own lock beside the log never opened for it.
WINPORT_TEST_CHILD(nobody_locks_logs) {
  if (argc != 3 || !winport_test::become_nobody()) return 20;
  const std::string marks = argv[1], log = argv[2], dir = log.substr(0, log.rfind('/'));
  const std::string lock = dir + "/." + log.substr(log.rfind('/') + 1) + ".lk";
  std::vector<int> held;
  bool told = false, opened_lock = false;
  while (winport_test::read_regular_file(marks + "/end").empty()) {
    for (int fd : held) ::close(fd);
    held.clear();
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0 && ::flock(folder, LOCK_SH | LOCK_NB) == 0) held.push_back(folder);
    for (const std::string& name : {log, log + ".1", log + ".2", log + ".3"}) {
      const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      held.push_back(fd);
      struct flock fl {};
      fl.l_type = F_RDLCK;
      ::flock(fd, LOCK_SH | LOCK_NB);
      ::fcntl(fd, F_OFD_SETLK, &fl);
    }
    const int l = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (l >= 0) {
      opened_lock = true;
      ::close(l);
    }
    if (!told && held.size() > 1) told = winport_test::write_new_file(marks + "/holding", "x");
    struct timespec pause {0, 5000000};
    ::nanosleep(&pause, nullptr);
  }
  return opened_lock ? 1 : 0;
}

// A folder of root's that every user may enter, for logs.
struct LogFolder {
  Place place;
  std::string dir = place.base + "/log", log = dir + "/x.log";
  LogFolder() { ::mkdir(dir.c_str(), 0755); }
};

// The lines of the log's generations, oldest first: "log.<n>", ..., "log.1", "log".
std::vector<std::string> lines_of_generations(const std::string& log) {
  std::vector<std::string> lines;
  for (int g = winport::kLogGenerations + 1; g >= 0; --g) {
    const std::string text = winport_test::read_file(g ? log + "." + std::to_string(g) : log);
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1));
      at = end == std::string::npos ? text.size() : end + 1;
    }
  }
  return lines;
}

// A line a log_writer wrote, whole: 1 KiB ending in "<end>\n"; its tag and number.
bool whole_line(const std::string& line, std::string& tag, long& n) {
  if (line.size() != 1023 || line.compare(line.size() - 6, 6, "<end>\n") != 0) return false;
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return false;
  tag = line.substr(0, blank);
  n = std::atol(line.c_str() + blank + 1);
  return true;
}

}  // namespace

TEST(SharedFile, WhatAnotherUserPlantedIsRefused) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  Place p;
  ASSERT_EQ(0, winport_test::run_child("nobody_plants", {p.shared, p.secret, p.priv}));
  struct Case {
    const char* name;
    int flags;
    int err;
    const char* why;
  } cases[] = {
      {"log", O_WRONLY | O_APPEND | O_CREAT, ELOOP, "link"},
      {"log", O_RDONLY, ELOOP, "link"},
      {"sub/secret", O_WRONLY | O_APPEND, ELOOP, "link"},
      {"sub/new", O_WRONLY | O_CREAT, ELOOP, "link"},
      {"fifo", O_RDONLY, EINVAL, "regular"},
      {"fifo", O_WRONLY | O_CREAT | O_TRUNC, EINVAL, "regular"},
      {"mine", O_WRONLY | O_TRUNC, EPERM, "owned by uid"},
      {"mine", O_RDONLY, EPERM, "owned by uid"},
  };
  for (const Case& c : cases) {
    std::string why;
    errno = 0;
    EXPECT_EQ(-1, winport::open_shared_file(p.shared + "/" + c.name, c.flags, 0644, &why))
        << c.name;
    EXPECT_EQ(c.err, errno) << c.name;
    EXPECT_NE(std::string::npos, why.find(c.why)) << c.name << ": " << why;
    EXPECT_NE(std::string::npos, why.find(p.shared)) << why;
  }
  // Another user's file writable by all is taken for nothing either.
  for (int flags : {O_RDONLY, O_WRONLY | O_APPEND}) {
    EXPECT_EQ(-1, winport::open_shared_file(p.shared + "/open", flags, 0)) << flags;
    EXPECT_EQ(EPERM, errno) << flags;
  }
  // Nothing was touched, nothing was made behind the links.
  EXPECT_EQ("secret", winport_test::read_file(p.secret));
  EXPECT_EQ("nobody's", winport_test::read_file(p.shared + "/mine"));
  EXPECT_FALSE(fs::exists(p.priv + "/new"));
  EXPECT_TRUE(S_ISFIFO(lstat_of(p.shared + "/fifo").st_mode));
  std::string out, why;
  EXPECT_FALSE(winport::read_shared_file(p.shared + "/log", out, &why));
  EXPECT_FALSE(winport::replace_shared_file(p.shared + "/log", "x", 0644, &why));
  EXPECT_FALSE(winport::replace_shared_file(p.shared + "/mine", "x", 0644, &why));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ("secret", winport_test::read_file(p.secret));
  EXPECT_TRUE(S_ISLNK(lstat_of(p.shared + "/log").st_mode));
  EXPECT_EQ("nobody's", winport_test::read_file(p.shared + "/mine"));
}

TEST(SharedFile, OwnFilesAndTrustedLinks) {
  Place p;
  const std::string log = p.shared + "/a.log";
  ::umask(0);
  int fd = winport::open_shared_file(log, O_WRONLY | O_APPEND | O_CREAT, 0666);
  ::umask(022);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(2, ::write(fd, "1\n", 2));
  ::close(fd);
  EXPECT_EQ(0644u, lstat_of(log).st_mode & 07777);  // never writable by others
  fd = winport::open_shared_file(log, O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(2, ::write(fd, "2\n", 2));
  ::close(fd);
  EXPECT_EQ("1\n2\n", winport_test::read_file(log));

  // Writable by others, even the caller's own: refused for reading and for writing alike.
  ::chmod(log.c_str(), 0666);
  for (int flags : {O_RDONLY, O_WRONLY | O_APPEND}) {
    EXPECT_EQ(-1, winport::open_shared_file(log, flags)) << flags;
    EXPECT_EQ(EPERM, errno) << flags;
  }
  // A second name of a file (root's own here) is refused.
  ::chmod(log.c_str(), 0644);
  ASSERT_EQ(0, ::link(log.c_str(), (p.shared + "/second").c_str()));
  std::string why;
  EXPECT_EQ(-1, winport::open_shared_file(log, O_RDONLY, 0, &why));
  EXPECT_EQ(EPERM, errno);
  EXPECT_NE(std::string::npos, why.find("more than one name")) << why;

  // Links root made where only root writes are followed; one in the shared folder only when root's.
  ASSERT_EQ(0, ::symlink(p.secret.c_str(), (p.base + "/to_secret").c_str()));
  ASSERT_EQ(0, ::symlink("private", (p.base + "/dir").c_str()));
  ASSERT_EQ(0, ::symlink(p.secret.c_str(), (p.shared + "/roots").c_str()));
  std::string out;
  for (const std::string& path : {p.base + "/to_secret", p.base + "/dir/secret", p.shared + "/roots"}) {
    EXPECT_TRUE(winport::read_shared_file(path, out)) << path;
    EXPECT_EQ("secret", out);
  }
  if (have_users()) {
    ASSERT_EQ(0, ::lchown((p.shared + "/roots").c_str(), winport_test::nobody_uid(), static_cast<gid_t>(-1)));
    EXPECT_FALSE(winport::read_shared_file(p.shared + "/roots", out));
    EXPECT_EQ(ELOOP, errno);
  }
}

// As the user argv[1]:argv[2]: judges each program path argv[3], argv[5], ... against its expected
// answer argv[4], argv[6], ... ("1" trusted); 0 when all agree, else 1 + the first that does not.
WINPORT_TEST_CHILD(judges_programs) {
  if (!winport_test::become_user(static_cast<uid_t>(std::atoi(argv[1])), static_cast<gid_t>(std::atoi(argv[2]))))
    return 99;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string why;
    if (winport::program_file_trusted(argv[i], &why) != (std::string(argv[i + 1]) == "1")) {
      std::fprintf(stderr, "%s: %s\n", argv[i], why.c_str());
      return 1 + (i - 3) / 2;
    }
  }
  return 0;
}

// A program is trusted only where no user but root and the caller may have put it or may change it,
// along the whole path and through links: root and a second local user judge alike.
TEST(SharedFile, AProgramIsTrustedOnlyWhereNoOtherUserMayPutOrChangeIt) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  const winport_test::temporary_user caller;
  ASSERT_TRUE(caller.ok());
  const uid_t nobody = winport_test::nobody_uid();
  Place p;  // base: /tmp/<root's 0755 folder>; shared: 01777
  const std::string good = p.base + "/good", theirs = p.base + "/theirs";
  ASSERT_EQ(0, ::mkdir(good.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, ::chown(theirs.c_str(), nobody, static_cast<gid_t>(-1)));
  auto program = [](const std::string& path, mode_t mode, uid_t owner) {
    winport_test::write_file(path, "#!/bin/sh\n");
    return ::chmod(path.c_str(), mode) == 0 && ::chown(path.c_str(), owner, static_cast<gid_t>(-1)) == 0;
  };
  ASSERT_TRUE(program(good + "/prog", 0755, 0));
  ASSERT_TRUE(program(good + "/nobodys", 0755, nobody));
  ASSERT_TRUE(program(good + "/group", 0775, 0));
  ASSERT_TRUE(program(p.shared + "/prog", 0755, 0));
  ASSERT_TRUE(program(theirs + "/prog", 0755, 0));
  ASSERT_EQ(0, ::symlink((good + "/prog").c_str(), (good + "/link").c_str()));
  ASSERT_EQ(0, ::symlink("../good/prog", (p.shared + "/roots-link").c_str()));
  ASSERT_EQ(0, ::symlink((good + "/prog").c_str(), (p.shared + "/nobodys-link").c_str()));
  ASSERT_EQ(0, ::lchown((p.shared + "/nobodys-link").c_str(), nobody, static_cast<gid_t>(-1)));
  ASSERT_EQ(0, ::symlink((p.shared + "/prog").c_str(), (good + "/to-shared").c_str()));
  struct {
    std::string path;
    bool trusted;
  } const cases[] = {
      {good + "/prog", true},             // root's, under /tmp/<root's 0755 folder>
      {good + "/nobodys", false},         // a file of another user
      {good + "/group", false},           // its group may write it
      {p.shared + "/prog", false},        // root's, but in a 1777 folder
      {theirs + "/prog", false},          // root's, under a folder of another user
      {good + "/link", true},             // root's link where only root writes
      {p.shared + "/roots-link", true},   // root's link in a sticky folder
      {p.shared + "/nobodys-link", false},  // another user's link in a sticky folder
      {good + "/to-shared", false},       // a trusted link to a file in a 1777 folder
      {good + "/none", false},            // not there
      {"good/prog", false},               // not a full path
  };
  std::vector<std::string> args{std::to_string(caller.uid()), std::to_string(caller.gid())};
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(c.trusted, winport::program_file_trusted(c.path, &why)) << c.path << ": " << why;
    if (!c.trusted) {
      EXPECT_FALSE(why.empty()) << c.path;
    }
    args.push_back(c.path);
    args.push_back(c.trusted ? "1" : "0");
  }
  EXPECT_EQ(0, winport_test::run_child("judges_programs", args)) << "as " << caller.name();
}

TEST(SharedFile, NobodyWritesOnlyItsOwnFiles) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  Place p;
  const std::string roots = p.shared + "/root.log", own = p.shared + "/nobody.log";
  int fd = winport::open_shared_file(roots, O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(0, winport_test::run_child("nobody_appends", {roots, own}));
  EXPECT_EQ("", winport_test::read_file(roots));
  // Root, in turn, neither reads nor writes what nobody made.
  std::string out, why;
  EXPECT_FALSE(winport::read_shared_file(own, out, &why));
  EXPECT_EQ(-1, winport::open_shared_file(own, O_WRONLY | O_APPEND | O_CREAT));
  EXPECT_EQ("n\n", winport_test::read_file(own));
}

TEST(SharedFile, ReplaceKeepsTheOldFileWhenCutShort) {
  Place p;
  const std::string file = p.shared + "/settings.json";
  ASSERT_TRUE(winport::replace_shared_file(file, "{\"a\":1}\n", 0600));
  EXPECT_EQ(0600u, lstat_of(file).st_mode & 07777);
  ASSERT_TRUE(winport::replace_shared_file(file, "{\"a\":2}\n"));
  EXPECT_EQ("{\"a\":2}\n", winport_test::read_file(file));
  EXPECT_EQ(0600u, lstat_of(file).st_mode & 07777);  // the file's own mode is kept
  EXPECT_EQ(0, winport_test::run_child("replace_cut_short", {file, "{\"a\":3, \"long\": \"more than eight bytes\"}\n"}));
  EXPECT_EQ("{\"a\":2}\n", winport_test::read_file(file));
  int names = 0;
  for (auto it = fs::directory_iterator(p.shared); it != fs::directory_iterator(); ++it)
    names += it->path().filename() != ".settings.json.lk";  // the writers' lock stays
  EXPECT_EQ(1, names);  // no new file left behind
  // A FIFO in its place is neither waited on nor replaced.
  ::unlink(file.c_str());
  ASSERT_EQ(0, ::mkfifo(file.c_str(), 0644));
  std::string why;
  EXPECT_FALSE(winport::replace_shared_file(file, "x", 0644, &why));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_TRUE(S_ISFIFO(lstat_of(file).st_mode));
}

// As nobody: makes in the folder argv[1] the file ".<argv[2]>.lk", as another user who took the
// name of a writer's lock first.
WINPORT_TEST_CHILD(nobody_takes_lock_name) {
  if (!winport_test::become_nobody()) return 20;
  winport_test::write_file(std::string(argv[1]) + "/." + argv[2] + ".lk", "");
  return ::chmod((std::string(argv[1]) + "/." + argv[2] + ".lk").c_str(), 0666) == 0 ? 0 : 1;
}

// A new file is made whole, with one name, never over what is there. A change reads the file as it
// is now and writes what the change leaves, once what writers killed before their rename left is
// gone (in a folder only its owner writes); a change that declines or a file that is refused
// writes nothing; a lock name another user took in a shared folder is not used, and does not stop
// the change.
TEST(SharedFile, AChangeSeesTheFileAsItIsNowAndWritesItInItsTurn) {
  Place p;
  const std::string dir = p.base + "/own", file = dir + "/settings.json";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  const auto change_to = [](const std::string& path, const std::string& text) {
    return winport::change_shared_file(path, [&](std::string& data, bool exists) {
      data = (exists ? data : "none") + "+" + text;
      return true;
    });
  };
  const std::string made = dir + "/made.json";
  ASSERT_TRUE(winport::create_shared_file(made, "{}"));
  EXPECT_EQ(1u, lstat_of(made).st_nlink);
  EXPECT_FALSE(winport::create_shared_file(made, "{\"x\": 1}"));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("{}", winport_test::read_file(made));
  ASSERT_TRUE(change_to(file, "a"));
  EXPECT_EQ("none+a", winport_test::read_file(file));
  // Left by writers killed part way: this file's new files go, another file's stay.
  const std::string left = dir + "/.settings.json.0123456789ab.new", other = dir + "/.other.json.0123456789ab.new",
                    odd = dir + "/.settings.json.notahexname.new";
  for (const auto& f : {left, other, odd}) winport_test::write_file(f, "{");
  ASSERT_TRUE(change_to(file, "b"));
  EXPECT_EQ("none+a+b", winport_test::read_file(file));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_EQ(0600u, lstat_of(dir + "/.settings.json.lk").st_mode & 07777);
  // Declined: nothing written.
  EXPECT_TRUE(winport::change_shared_file(file, [](std::string& data, bool) {
    data = "x";
    return false;
  }));
  EXPECT_EQ("none+a+b", winport_test::read_file(file));
  // Refused: the change does not run.
  ASSERT_EQ(0, ::chmod(file.c_str(), 0666));
  bool ran = false;
  std::string why;
  EXPECT_FALSE(winport::change_shared_file(
      file, [&](std::string&, bool) { return ran = true; }, 0644, &why));
  EXPECT_EQ(EPERM, errno) << why;
  EXPECT_FALSE(ran);
  if (!have_users()) return;
  // In the shared folder another user took the lock's name: the change goes on without it, and
  // leaves that user's file as it was.
  const std::string shared = p.shared + "/settings.json";
  ASSERT_EQ(0, winport_test::run_child("nobody_takes_lock_name", {p.shared, "settings.json"}));
  EXPECT_TRUE(change_to(shared, "c"));
  EXPECT_EQ("none+c", winport_test::read_file(shared));
  EXPECT_EQ(winport_test::nobody_uid(), lstat_of(p.shared + "/.settings.json.lk").st_uid);
}

namespace {

// The state letter of process `pid` ('T' while stopped), '?' when gone.
char state_of(pid_t pid) {
  const std::string stat = winport_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t at = stat.rfind(')');
  return at != std::string::npos && at + 2 < stat.size() ? stat[at + 2] : '?';
}

}  // namespace

// A program of this user stopped in its change of the file argv[1]: in the writers' turn it says
// so with a byte on descriptor argv[2] and stops itself (SIGSTOP); once continued it writes nothing.
WINPORT_TEST_CHILD(stops_in_change) {
  const bool ran = winport::change_shared_file(argv[1], [&](std::string&, bool) {
    // A group of its own, whose parent is outside it: never an orphaned group, which the system
    // would wake with SIGHUP when another of its processes ends.
    if (::setpgid(0, 0) == 0 && ::write(std::atoi(argv[2]), "h", 1) == 1) ::raise(SIGSTOP);
    return false;
  });
  return ran ? 0 : 1;
}

// While another program of the user holds the writers' turn of a file, whoever only reads it, or
// would make it where it is already there, takes no turn: each answers while that program is still
// stopped in it. Only a missing file waits for the turn, and is not made when the bound passes.
TEST(SharedFile, ReadersAndAMakeOfAFileThatIsThereTakeNoTurn) {
  Place p;
  const std::string dir = p.base + "/own", file = dir + "/settings.ini", missing = dir + "/missing.ini";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  winport_test::write_file(file, "[main]\n");
  for (const std::string& held : {file, missing}) {
    SCOPED_TRACE(held);
    winport_test::child_pipe mark(1);
    const pid_t holder = winport_test::spawn_child("stops_in_change", {held, mark.arg()});
    mark.started();
    ASSERT_TRUE(winport_test::wait_byte(mark.mine(), 60000));
    // Stopped, so that the SIGCONT below finds it so.
    EXPECT_TRUE(winport_test::wait_for([&] { return state_of(holder) == 'T'; }));
    std::string data, why;
    if (held == file) {
      EXPECT_TRUE(winport::read_shared_file(file, data, &why)) << why;
      EXPECT_EQ("[main]\n", data);
      EXPECT_TRUE(winport::read_machine_file(file, data, &why)) << why;
      const int fd = winport::open_shared_file(file, O_RDONLY, 0, &why);
      EXPECT_LE(0, fd) << why;
      if (fd >= 0) ::close(fd);
      EXPECT_FALSE(winport::create_shared_file(file, "other", 0644, &why));
      EXPECT_EQ(EEXIST, errno) << why;
      EXPECT_EQ("[main]\n", winport_test::read_file(file));
    } else {
      EXPECT_FALSE(winport::create_shared_file(missing, "[main]\n", 0644, &why));
      EXPECT_EQ(ETIMEDOUT, errno) << why;
      EXPECT_FALSE(fs::exists(missing));
    }
    ::kill(holder, SIGCONT);
    EXPECT_EQ(0, winport_test::wait_child(holder));
  }
}

TEST(OwnPlace, AUserKeepsWhatItWritesInTheMachinesFoldersInItsProfile) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  const std::string r = winport::root();
  const std::string profile = r + "/Users/" + winport::user_name_of(winport_test::nobody_uid());
  const std::string store = profile + "/AppData/Local/VirtualStore";
  // Root writes the machine's folders as they are.
  EXPECT_EQ(r + "/ProgramData/TAVI/log/a.log", winport::own_place(r + "/ProgramData/TAVI/log/a.log"));
  EXPECT_EQ(r + "/ProgramData/x", winport::make_own_place(r + "/ProgramData/x"));
  // Root's own values of a machine settings file (its preferences) lie below its own profile.
  EXPECT_EQ(r + "/Users/root/AppData/Local/VirtualStore/ProgramData/TAVI/config/a.json",
            winport::own_settings_place(r + "/ProgramData/TAVI/config/a.json"));
  EXPECT_EQ("/etc/hosts", winport::own_settings_place("/etc/hosts"));
  const std::string log = r + "/ProgramData/TAVI/log/a.log";
  // The test's root is shut to other users: opened for this test, as a machine root is.
  ASSERT_EQ(0, ::chmod(r.c_str(), 0755));
  std::vector<std::string> args = {
      log, store + "/ProgramData/TAVI/log/a.log",
      r + "/ProgramData/../drive_c//x.log", store + "/drive_c/x.log",
      profile + "/AppData/Roaming/own.ini", profile + "/AppData/Roaming/own.ini",
      r + "/../elsewhere", r + "/../elsewhere",
      "/etc/hosts", "/etc/hosts",
      log};
  // Without its profile (no logon made it) nobody has no place of its own.
  ASSERT_EQ(99, winport_test::run_child("nobody_own_places", args));
  EXPECT_FALSE(fs::exists(profile));
  ASSERT_EQ(0, ::mkdir(profile.c_str(), 0700));
  ASSERT_EQ(0, ::chown(profile.c_str(), winport_test::nobody_uid(), static_cast<gid_t>(-1)));
  EXPECT_EQ(0, winport_test::run_child("nobody_own_places", args));
  EXPECT_EQ(winport_test::nobody_uid(), lstat_of(store + "/ProgramData/TAVI/log").st_uid);
  EXPECT_FALSE(fs::exists(r + "/ProgramData/TAVI/log/a.log"));
  std::error_code ec;
  fs::remove_all(profile, ec);
  ::chmod(r.c_str(), 0700);
}

// Another user's writes into the machine's folders, through every opener, land in its own place;
// its reads take the machine's file until it has a copy of its own; its Temp is its own. Without a
// profile it has no place: its writes fail and its Temp is not made.
TEST(OwnPlace, AUsersOpensWriteItsOwnCopyAndReadTheMachinesUntilThen) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  const std::string r = winport::root(), dir = r + "/ProgramData/TAVI/config";
  const std::string profile = r + "/Users/" + winport::user_name_of(winport_test::nobody_uid());
  ASSERT_TRUE(winport::make_dirs(dir, 0755));
  for (const char* name : {"/s.ini", "/only.ini"}) winport_test::write_file(dir + name, "machine\n");
  winport_test::write_file(dir + "/m.log", "root's line\n");
  ASSERT_EQ(0, ::chmod(r.c_str(), 0755));
  std::error_code ec;
  fs::remove_all(profile, ec);
  EXPECT_EQ(0, winport_test::run_child("nobody_opens_machine_files", {dir, "none"}));
  ASSERT_EQ(0, ::mkdir(profile.c_str(), 0700));
  ASSERT_EQ(0, ::chown(profile.c_str(), winport_test::nobody_uid(), static_cast<gid_t>(-1)));
  EXPECT_EQ(0, winport_test::run_child("nobody_opens_machine_files", {dir, "profile"}));
  for (const char* name : {"/s.ini", "/only.ini"}) EXPECT_EQ("machine\n", winport_test::read_file(dir + name)) << name;
  EXPECT_EQ("root's line\n", winport_test::read_file(dir + "/m.log"));
  EXPECT_FALSE(fs::exists(dir + "/none"));
  fs::remove_all(profile, ec);
  ::chmod(r.c_str(), 0700);
}

// A log past its bound is set aside, the generations before it moving up one, while several
// processes write it at once, each through its own opens or through a log it keeps open: every line
// lands whole, once, in its writer's order, and nobody's locks on the folder, the log and its
// generations hold none of it up.
TEST(SharedLog, ALogPastItsBoundIsSetAsideWithEveryLineWhole) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  LogFolder f;
  // Root's log, a little short of its bound.
  std::string old;
  for (long i = 0; old.size() + 1023 < static_cast<size_t>(winport::kLogBound) - 64 * 1024; ++i) {
    std::string line = "old " + std::to_string(i) + " ";
    old += line + std::string(1023 - line.size() - 6, '.') + "<end>\n";
  }
  winport_test::write_file(f.log, old);
  ::chmod(f.log.c_str(), 0644);
  winport_test::marks_folder marks("wplogs");
  const pid_t locker = winport_test::spawn_child("nobody_locks_logs", {marks.path(), f.log});
  ASSERT_TRUE(winport_test::wait_for_file(marks.path() + "/holding"));
  constexpr long kLines = 1800;  // 7 MiB among four writers: two more generations
  std::vector<pid_t> writers;
  for (const char* how : {"open", "kept"})
    for (int w = 0; w < 2; ++w)
      writers.push_back(winport_test::spawn_child("log_writer", {f.log, std::string(how) + std::to_string(w),
                                                                 std::to_string(kLines), how}));
  for (pid_t w : writers) EXPECT_EQ(0, winport_test::wait_child(w, 120000));
  ASSERT_TRUE(winport_test::write_new_file(marks.path() + "/end", "x"));
  EXPECT_EQ(0, winport_test::wait_child(locker)) << "nobody opened the writers' lock";

  std::map<std::string, long> next;
  size_t cut = 0;
  for (const std::string& line : lines_of_generations(f.log)) {
    std::string tag;
    long n = -1;
    if (!whole_line(line, tag, n)) {
      if (++cut < 5) ADD_FAILURE() << "not a whole line: " << line.substr(0, 80);
      continue;
    }
    EXPECT_EQ(next[tag], n) << tag << "'s lines out of order or lost";
    next[tag] = n + 1;
  }
  EXPECT_EQ(0u, cut);
  for (const char* tag : {"open0", "open1", "kept0", "kept1"}) EXPECT_EQ(kLines, next[tag]) << tag;
  EXPECT_EQ(static_cast<long>(old.size() / 1023), next["old"]);
  // Each generation set aside had reached the bound; the log holds the newest lines.
  for (int g = 1; g <= 2; ++g)
    EXPECT_GE(lstat_of(f.log + "." + std::to_string(g)).st_size, winport::kLogBound) << g;
  EXPECT_FALSE(fs::exists(f.log + ".3"));
  EXPECT_LT(lstat_of(f.log).st_size, winport::kLogBound);
  EXPECT_EQ(0600u, lstat_of(f.dir + "/.x.log.lk").st_mode & 07777);
}

// Past its last generation the oldest lines go and the newest stay: a log and its generations
// never hold much more than their bound, whatever is written.
TEST(SharedLog, TheOldestGenerationGoesAndTheNewestLinesStay) {
  LogFolder f;
  constexpr long kLines = 6 * (winport::kLogBound / 1023);  // six logs' worth
  ASSERT_EQ(0, winport_test::run_child("log_writer", {f.log, "w", std::to_string(kLines), "kept"}, {}, 120000));
  EXPECT_TRUE(fs::exists(f.log + "." + std::to_string(winport::kLogGenerations)));
  EXPECT_FALSE(fs::exists(f.log + "." + std::to_string(winport::kLogGenerations + 1)));
  long total = 0, first = -1, last = -1;
  for (const std::string& line : lines_of_generations(f.log)) {
    std::string tag;
    long n = -1;
    ASSERT_TRUE(whole_line(line, tag, n)) << line.substr(0, 80);
    if (first < 0) first = n;
    EXPECT_EQ(last < 0 ? first : last + 1, n);
    last = n;
    total += 1023;
  }
  EXPECT_EQ(kLines - 1, last);
  EXPECT_GT(first, 0);
  EXPECT_LE(total, (winport::kLogGenerations + 1) * (winport::kLogBound + 1023));
}

