// Settings and logs in folders another user may write: what that user planted there (a link, a
// FIFO, a file of its own) is neither used nor written by root's programs, and a settings file is
// either the old one or the new one, whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velora/xconfig.h"
#include "velora/xconfig_ini.h"
#include "velora/xlog.h"
#include "winport/fs.h"
#include "winport/shared_file.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace fs = std::filesystem;

namespace {

using winport_test::read_file;
using winport_test::write_file;

bool have_users() { return ::geteuid() == 0 && winport_test::nobody_uid() != static_cast<uid_t>(-1); }

// The calling user's own file of the machine's settings file `path` (root's too): below its
// profile, at the path's place in the machine root.
std::string own_settings_file(const std::string& path) {
  return winport::root() + "/Users/" + winport::user_name() + "/AppData/Local/VirtualStore" +
         path.substr(winport::root().size());
}

// A shared folder (01777) that every user may reach, and a root-only file beside it.
struct SharedPlace {
  std::string base, shared, secret;
  SharedPlace() {
    char tmpl[] = "/tmp/vshared-XXXXXX";
    base = ::mkdtemp(tmpl) ? tmpl : "";
    ::chmod(base.c_str(), 0755);
    shared = base + "/shared";
    ::mkdir(shared.c_str(), 0777);
    ::chmod(shared.c_str(), 01777);
    secret = base + "/secret";
    write_file(secret, "secret");
    ::chmod(secret.c_str(), 0600);
  }
  ~SharedPlace() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// As nobody, in the shared folder (argv[1]): for each name "link.<ext>" a link to the secret
// (argv[2]), "fifo.<ext>" a FIFO and "mine.<ext>" a file of its own with its settings.
WINPORT_TEST_CHILD(nobody_plants_settings) {
  if (!winport_test::become_nobody()) return 20;
  const std::string shared = argv[1];
  for (const char* ext : {"ini", "json", "log"}) {
    const std::string e = ext;
    if (::symlink(argv[2], (shared + "/link." + e).c_str()) != 0) return 1;
    if (::mkfifo((shared + "/fifo." + e).c_str(), 0666) != 0) return 2;
    write_file(shared + "/mine." + e, e == "ini" ? "[main]\nport = 7777\n" : "{\"main\": {\"port\": 7777}}\n");
    ::chmod((shared + "/mine." + e).c_str(), 0644);
  }
  return 0;
}

// Replaces the store's file (argv[1]) while no more than 16 bytes may be written to a file: 0 when
// the save failed.
WINPORT_TEST_CHILD(json_save_cut_short) {
  std::signal(SIGXFSZ, SIG_IGN);
  auto store = xconfig_create();
  if (!store->set_path(winport::utf8_to_wide(argv[1])) || !store->load()) return 1;
  struct rlimit lim {16, 16};
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
  return store->set_string("TaviCertManager", "splitter", nullptr, "a value much longer than sixteen bytes") ? 3 : 0;
}

// As nobody: the store of kind argv[1] ("ini" or "json") at the machine's settings file argv[2].
// 0 when "port" reads argv[3] and "level" (written back when missing) argv[4], and "width", set to
// 5 when argv[5] is "set", reads 5.
WINPORT_TEST_CHILD(nobody_reads_root_settings) {
  if (argc != 6 || !winport_test::become_nobody()) return 20;
  const bool ini = std::string(argv[1]) == "ini";
  auto store = ini ? xconfig_create_ini() : xconfig_create();
  if (!(ini ? store->set_path(std::string(argv[2]), "[main]\n") : store->set_path(winport::utf8_to_wide(argv[2]))) ||
      !store->load())
    return 1;
  if (store->get_int("main", "port", nullptr, 6001, true) != std::atoi(argv[3])) return 2;
  if (store->get_int("main", "level", nullptr, 2, true) != std::atoi(argv[4])) return 3;
  if (std::string(argv[5]) == "set" && !store->set_int("main", "width", nullptr, 5)) return 4;
  return store->get_int("main", "width", nullptr, 0, false) == 5 ? 0 : 5;
}

// As nobody: one call of the store of kind argv[1] ("ini" or "json") at the machine's settings
// file argv[2] on the entry argv[3]:argv[4] (argv[5]: "set" to argv[6]; "get", or "keep" which
// writes the default argv[6] back), then a read of it with the default -1. 0 when a set said
// argv[7] ("saved" or "refused") and the read gave argv[8].
WINPORT_TEST_CHILD(nobody_settings_call) {
  if (argc != 9 || !winport_test::become_nobody()) return 20;
  const bool ini = std::string(argv[1]) == "ini";
  auto store = ini ? xconfig_create_ini() : xconfig_create();
  if (!(ini ? store->set_path(std::string(argv[2]), "") : store->set_path(winport::utf8_to_wide(argv[2])))) return 21;
  store->load();
  const std::string op = argv[5];
  const int value = std::atoi(argv[6]);
  if (op == "set" && store->set_int(argv[3], argv[4], nullptr, value) != (std::string(argv[7]) == "saved")) return 1;
  if (op != "set") store->get_int(argv[3], argv[4], nullptr, value, op == "keep");
  return store->get_int(argv[3], argv[4], nullptr, -1, false) == std::atoi(argv[8]) ? 0 : 2;
}

// A store of kind `kind` ("ini" or "json") at `file`, loaded: null when its path is refused; `loaded`
// says what load() said.
std::shared_ptr<xconfig> open_store(const std::string& kind, const std::string& file, bool* loaded = nullptr) {
  const bool ini = kind == "ini";
  auto store = ini ? xconfig_create_ini() : xconfig_create();
  if (!(ini ? store->set_path(file, "") : store->set_path(winport::utf8_to_wide(file)))) return nullptr;
  const bool ok = store->load();
  if (loaded) *loaded = ok;
  return store;
}

// Sets the key to the value of step `i` ("int": base + i, "bool": whether i is even).
bool set_step(xconfig& store, const char* section, const char* key, const std::string& type, int base, int i) {
  return type == "bool" ? store.set_bool(section, key, nullptr, i % 2 == 0) : store.set_int(section, key, nullptr, base + i);
}
// Whether the key reads the value of step `i`.
bool reads_step(xconfig& store, const char* section, const char* key, const std::string& type, int base, int i) {
  if (type == "bool") return store.get_bool(section, key, nullptr, i % 2 != 0, false) == (i % 2 == 0);
  return store.get_int(section, key, nullptr, -1, false) == base + i;
}

bool become(const std::string& user) { return user == "root" || winport_test::become_nobody(); }

// As argv[1] ("root" or "nobody"), one program setting its choice in a loop: the store of kind
// argv[2] at argv[3] sets argv[4]:argv[5] (of type argv[6], from base argv[7]) argv[8] times, and a
// fresh store reads it back before each next set. The number of sets not saved or not read back.
WINPORT_TEST_CHILD(settings_setter) {
  if (argc != 9 || !become(argv[1])) return 200;
  const int base = std::atoi(argv[7]), count = std::atoi(argv[8]);
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    auto store = open_store(argv[2], argv[3]);
    if (!store || !set_step(*store, argv[4], argv[5], argv[6], base, i)) {
      std::fprintf(stderr, "%s: set %d of %s not saved\n", argv[1], i, argv[5]);
      ++lost;
      continue;
    }
    auto fresh = open_store(argv[2], argv[3]);
    if (!fresh || !reads_step(*fresh, argv[4], argv[5], argv[6], base, i)) {
      std::fprintf(stderr, "%s: set %d of %s lost\n", argv[1], i, argv[5]);
      ++lost;
    }
  }
  return std::min(lost, 199);
}

// As argv[1]: 0 when the store of kind argv[2] at argv[3] reads argv[4]:argv[5] (of type argv[6],
// from base argv[7]) as step argv[8] set it.
WINPORT_TEST_CHILD(settings_reads_step) {
  if (argc != 9 || !become(argv[1])) return 200;
  auto store = open_store(argv[2], argv[3]);
  return store && reads_step(*store, argv[4], argv[5], argv[6], std::atoi(argv[7]), std::atoi(argv[8])) ? 0 : 1;
}

// As argv[1], a program rewriting its setting until its input (descriptor argv[8]) ends: the store
// of kind argv[2] at argv[3] sets argv[4]:argv[5] to argv[6] + (step % argv[7]). The number of sets
// not saved.
WINPORT_TEST_CHILD(settings_rewriter) {
  if (argc != 9 || !become(argv[1])) return 200;
  const int base = std::atoi(argv[6]), span = std::atoi(argv[7]), stop = std::atoi(argv[8]);
  auto store = open_store(argv[2], argv[3]);
  if (!store) return 201;
  int failed = 0;
  for (int i = 0;; ++i) {
    pollfd p{stop, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) break;
    failed += !store->set_int(argv[4], argv[5], nullptr, base + i % span);
  }
  return std::min(failed, 199);
}

// As nobody, argv[3] starts of the two programs that read the machine's adapter settings (argv[1],
// root's port between 7000 and 7999) and the manager's (argv[2], this user's tree width between
// 1000 and 1999) while others rewrite both: each loads, reads those values, and saves a value of
// its own after. The number of starts that did not.
WINPORT_TEST_CHILD(nobody_starts_programs) {
  if (argc != 4 || !winport_test::become_nobody()) return 200;
  int wrong = 0;
  const int starts = std::atoi(argv[3]);
  for (int i = 0; i < starts; ++i) {
    bool ini_loaded = false, json_loaded = false;
    auto ini = open_store("ini", argv[1], &ini_loaded);
    auto json = open_store("json", argv[2], &json_loaded);
    if (!ini || !json) return 201;
    const int port = ini->get_int("main", "port", nullptr, 6001, true);
    const int width = json->get_int("TaviCertManager", "certtree_width", nullptr, 293, true);
    const bool saved = ini->set_int("main", "connect_timeout_s", nullptr, 10 + i % 50) &&
                       json->set_bool("TaviCertManager", "has_cert_show", nullptr, i % 2 == 0);
    if (ini_loaded && json_loaded && port >= 7000 && port < 8000 && width >= 1000 && width < 2000 && saved) continue;
    if (++wrong <= 5)
      std::fprintf(stderr, "start %d: loaded %d %d, port %d, width %d, saved %d\n", i, ini_loaded, json_loaded, port,
                   width, saved);
  }
  return std::min(wrong, 199);
}

// As nobody: takes every lock it can on each path argv[3..] it can open (a whole-file flock and a
// read lock on its first bytes), says on descriptor argv[1] which it opened ('1' or '0' each), and
// holds them until descriptor argv[2] ends.
WINPORT_TEST_CHILD(nobody_holds_settings_locks) {
  if (argc < 4 || !winport_test::become_nobody()) return 200;
  std::string opened;
  std::vector<int> fds;
  for (int i = 3; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    opened += fd >= 0 ? '1' : '0';
    if (fd < 0) continue;
    fds.push_back(fd);
    ::flock(fd, LOCK_EX | LOCK_NB);
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    l.l_len = 4096;
    ::fcntl(fd, F_OFD_SETLK, &l);
  }
  if (::write(std::atoi(argv[1]), opened.data(), opened.size()) != static_cast<ssize_t>(opened.size())) return 201;
  winport_test::wait_byte(std::atoi(argv[2]), 240000);
  return 0;
}

// As argv[1], a program stopped in its set of the file argv[2]: in the writers' turn it says so with
// a byte on descriptor argv[3] and stops itself (SIGSTOP); once continued it writes nothing.
WINPORT_TEST_CHILD(stops_in_set) {
  if (argc != 4 || !become(argv[1])) return 200;
  const bool ran = winport::change_shared_file(argv[2], [&](std::string&, bool) {
    // A group of its own, whose parent is outside it: never an orphaned group, which the system
    // would wake with SIGHUP when another of its processes ends.
    if (::setpgid(0, 0) == 0 && ::write(std::atoi(argv[3]), "h", 1) == 1) ::raise(SIGSTOP);
    return false;
  });
  return ran ? 0 : 1;
}

// As argv[1], a program that starts while another of its user is stopped in its set of the same
// file: the store of kind argv[2] at argv[3] is opened and loaded and "main"/"port" read, and a mark
// on descriptor argv[5] says how: '0' when it opened, read argv[4] (-1: the file is missing and the
// store on its defaults), and, for a file that is there, took far less than the writers' bound.
// Once descriptor argv[6] ends it sets the port to 7200: 0 when saved and read back by a new store.
WINPORT_TEST_CHILD(opens_beside_stopped_set) {
  if (argc != 7 || !become(argv[1])) return 200;
  const bool ini = std::string(argv[2]) == "ini";
  const int want = std::atoi(argv[4]);
  const auto start = std::chrono::steady_clock::now();
  auto store = ini ? xconfig_create_ini() : xconfig_create();
  const bool opened = ini ? store->set_path(std::string(argv[3]), "") : store->set_path(winport::utf8_to_wide(argv[3]));
  const bool loaded = store->load();
  const int port = store->get_int("main", "port", nullptr, -1, false);
  const auto took = std::chrono::steady_clock::now() - start;
  char mark = '0';
  if (!opened) mark = '1';
  else if (loaded != (want != -1)) mark = '2';
  else if (port != want) mark = '3';
  // Only a failure detector: a wait for the turn lasts the whole bound.
  else if (want != -1 && took >= std::chrono::milliseconds(winport::kChangeTurnMs / 2)) mark = '4';
  if (::write(std::atoi(argv[5]), &mark, 1) != 1) return 201;
  winport_test::wait_byte(std::atoi(argv[6]), 240000);
  if (mark != '0') return 1;
  if (!store->set_int("main", "port", nullptr, 7200)) return 2;
  auto fresh = open_store(argv[2], argv[3]);
  return fresh && fresh->get_int("main", "port", nullptr, -1, false) == 7200 ? 0 : 3;
}

// The state letter of process `pid` ('T' while stopped), '?' when gone.
char state_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t at = stat.rfind(')');
  return at != std::string::npos && at + 2 < stat.size() ? stat[at + 2] : '?';
}

// The machine's config folder, and nobody's profile as root's logon makes it, on a machine root
// other users may enter; the profile goes and the root is shut again at the end.
struct NobodysMachine {
  const std::string r = winport::root(), dir = r + "/ProgramData/TAVI/config";
  const std::string profile = r + "/Users/" + winport::user_name_of(winport_test::nobody_uid());
  bool ok = false;
  NobodysMachine() {
    std::error_code ec;
    fs::remove_all(profile, ec);
    ok = winport::make_dirs(dir, 0755) && ::chmod(r.c_str(), 0755) == 0 && ::mkdir(profile.c_str(), 0700) == 0 &&
         ::chown(profile.c_str(), winport_test::nobody_uid(), static_cast<gid_t>(-1)) == 0;
  }
  ~NobodysMachine() {
    std::error_code ec;
    fs::remove_all(profile, ec);
    ::chmod(r.c_str(), 0700);
  }
};

}  // namespace

// A settings file of the machine root is root's: a user's program that wrote back its defaults (or
// whose earlier layout copied the whole file into the user's place) still reads root's later
// change, and keeps what it wrote in its own file, below root's.
TEST(SharedSettings, RootsLaterChangeReachesAUsersNextRead) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  const NobodysMachine m;
  ASSERT_TRUE(m.ok);
  const std::string &r = m.r, &dir = m.dir, &profile = m.profile;
  std::error_code ec;
  const auto text = [](bool ini, int port, int level, int width) {
    std::string body = ini ? "[main]\nport = " + std::to_string(port) : "{\"main\": {\"port\": " + std::to_string(port);
    if (level) body += ini ? "\nlevel = " + std::to_string(level) : ", \"level\": " + std::to_string(level);
    if (width) body += ini ? "\nwidth = " + std::to_string(width) : ", \"width\": " + std::to_string(width);
    return body + (ini ? "\n" : "}}\n");
  };
  struct Case {
    const char* kind;
    bool earlier_copy;  // the user's place holds a whole copy of root's file, as an earlier layout made
  } cases[] = {{"ini", false}, {"ini", true}, {"json", false}, {"json", true}};
  for (const Case& c : cases) {
    const bool ini = std::string(c.kind) == "ini";
    const std::string name = std::string(c.earlier_copy ? "copied." : "written.") + c.kind;
    SCOPED_TRACE(name);
    const std::string file = dir + "/" + name;
    const std::string own = profile + "/AppData/Local/VirtualStore" + file.substr(r.size());
    write_file(file, text(ini, 6101, 0, 0));
    ASSERT_EQ(0, winport_test::run_child("nobody_reads_root_settings", {c.kind, file, "6101", "2", "set"}));
    EXPECT_EQ(text(ini, 6101, 0, 0), read_file(file));
    EXPECT_NE(std::string::npos, read_file(own).find("width")) << read_file(own);
    EXPECT_EQ(std::string::npos, read_file(own).find("port")) << read_file(own);
    if (c.earlier_copy) {
      write_file(own, text(ini, 6101, 2, 5));
      ASSERT_EQ(0, ::chown(own.c_str(), winport_test::nobody_uid(), static_cast<gid_t>(-1)));
    }
    // Root moves the port and sets the level: the user's next program reads both, and its own width.
    write_file(file, text(ini, 6202, 4, 0));
    EXPECT_EQ(0, winport_test::run_child("nobody_reads_root_settings", {c.kind, file, "6202", "4", "keep"}));
  }
}

// Each key is read and written where its owner says. A user's preference (the tree's width) is
// read from the user's own file first, root's value only its default; a machine setting (a level,
// a port) from root's, and another user's set of one root's file holds says it was not saved. A
// default written back is no one's choice: no file of the user's gets it. Root's own preference goes
// to root's own file, never to the machine's that every user reads; a write keeps what another
// program wrote to the file since.
TEST(SharedSettings, EachKeyIsReadAndWrittenWhereItsOwnerSays) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  const NobodysMachine m;
  ASSERT_TRUE(m.ok);
  const std::string &r = m.r, &dir = m.dir, &profile = m.profile;
  std::error_code ec;
  const std::string json = dir + "/cert_manager.json", ini = dir + "/tavi_api_adapter.ini";
  struct Case {
    const char* kind;
    const char* key;
    const char* roots;  // root's file; the user's own starts empty
    const char* op;
    int value;
    const char* answer;
    int read;
    bool own_holds;  // the user's own file holds the key afterwards
  } cases[] = {
      {"json", "certtree_width", "{\"TaviCertManager\": {\"certtree_width\": 400}}", "get", 293, "-", 400, false},
      {"json", "certtree_width", "{\"TaviCertManager\": {\"certtree_width\": 400}}", "set", 300, "saved", 300, true},
      {"json", "certtree_width", "{}", "keep", 293, "-", 293, false},
      {"json", "log_level", "{\"TaviCertManager\": {\"log_level\": 4}}", "set", 1, "refused", 4, false},
      {"json", "log_level", "{}", "keep", 2, "-", 2, false},
      {"json", "log_level", "{}", "set", 1, "saved", 1, true},
      {"ini", "port", "[main]\nport = 6001\n", "set", 7000, "refused", 6001, false},
      {"ini", "log_level", "[main]\nport = 6001\n", "keep", 2, "-", 2, false},
  };
  for (const Case& c : cases) {
    const bool is_ini = std::string(c.kind) == "ini";
    const std::string file = is_ini ? ini : json;
    SCOPED_TRACE(std::string(c.key) + " " + c.op + " on " + c.roots);
    std::remove(own_settings_file(file).c_str());
    fs::remove_all(profile + "/AppData", ec);
    write_file(file, c.roots);
    const std::string section = is_ini ? "main" : "TaviCertManager";
    EXPECT_EQ(0, winport_test::run_child("nobody_settings_call", {c.kind, file, section, c.key, c.op,
                                                                  std::to_string(c.value), c.answer,
                                                                  std::to_string(c.read)}));
    const std::string own_text = read_file(profile + "/AppData/Local/VirtualStore" + file.substr(r.size()));
    EXPECT_EQ(c.own_holds, own_text.find(c.key) != std::string::npos) << own_text;
    EXPECT_EQ(c.roots, read_file(file));
  }

  // Root: its choice in its own file, the machine's setting written back into the machine's file,
  // and another program's write since this one loaded kept.
  write_file(json, "{}");
  std::remove(own_settings_file(json).c_str());
  auto mine = xconfig_create();
  ASSERT_TRUE(mine->set_path(winport::utf8_to_wide(json)));
  ASSERT_TRUE(mine->load());
  EXPECT_EQ(293, mine->get_int("TaviCertManager", "certtree_width", nullptr, 293, true));
  EXPECT_TRUE(mine->set_int("TaviCertManager", "certtree_width", nullptr, 310));
  EXPECT_EQ(310, mine->get_int("TaviCertManager", "certtree_width", nullptr, 0, false));
  auto other = xconfig_create();
  ASSERT_TRUE(other->set_path(winport::utf8_to_wide(json)));
  ASSERT_TRUE(other->load());
  EXPECT_TRUE(other->set_string("TaviCertManager", "crl_public_ca1", nullptr, "http://crl.example.test/a.crl"));
  EXPECT_EQ(2, mine->get_int("TaviCertManager", "log_level", nullptr, 2, true));
  const std::string machine = read_file(json);
  EXPECT_NE(std::string::npos, machine.find("\"log_level\" : 2")) << machine;
  EXPECT_NE(std::string::npos, machine.find("http://crl.example.test/a.crl")) << machine;
  EXPECT_EQ(std::string::npos, machine.find("certtree_width")) << machine;
  EXPECT_NE(std::string::npos, read_file(own_settings_file(json)).find("\"certtree_width\" : 310"));
  std::remove(own_settings_file(json).c_str());
}

TEST(SharedSettings, WhatAnotherUserPlantedIsNeitherUsedNorWritten) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  SharedPlace p;
  ASSERT_EQ(0, winport_test::run_child("nobody_plants_settings", {p.shared, p.secret}));
  xlog_close();
  const std::string own_log = p.base + "/velora.log";
  xlog_set_file(0, own_log.c_str());
  for (const char* name : {"link", "fifo", "mine"}) {
    const std::string n = name;
    auto ini = xconfig_create_ini();
    EXPECT_TRUE(ini->set_path(p.shared + "/" + n + ".ini", "[main]\n")) << n;
    EXPECT_FALSE(ini->load()) << n;
    EXPECT_EQ(6001, ini->get_int("main", "port", nullptr, 6001, true)) << n;  // the default, not written back
    EXPECT_FALSE(ini->set_int("main", "log_level", nullptr, 3)) << n;

    auto json = xconfig_create();
    EXPECT_TRUE(json->set_path(winport::utf8_to_wide(p.shared + "/" + n + ".json"))) << n;
    EXPECT_FALSE(json->load()) << n;
    EXPECT_EQ(6001, json->get_int("main", "port", nullptr, 6001, true)) << n;
    EXPECT_FALSE(json->set_int("main", "port", nullptr, 1)) << n;
  }
  const std::string log = read_file(own_log);
  // A log file planted by the other user gets no line.
  for (const char* name : {"link.log", "fifo.log", "mine.log"}) {
    xlog_set_file(0, (p.shared + "/" + name).c_str());
    XLOG_ERROR("a line of root's log\n");
  }
  EXPECT_EQ("secret", read_file(p.secret));
  EXPECT_EQ("[main]\nport = 7777\n", read_file(p.shared + "/mine.ini"));
  EXPECT_EQ("{\"main\": {\"port\": 7777}}\n", read_file(p.shared + "/mine.json"));
  EXPECT_EQ("{\"main\": {\"port\": 7777}}\n", read_file(p.shared + "/mine.log"));
  for (const char* f : {"fifo.ini", "fifo.json", "fifo.log"}) {
    struct stat st;
    ASSERT_EQ(0, ::lstat((p.shared + "/" + f).c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << f;
  }
  // The log says why each settings file was not used.
  for (const char* why : {"link.ini: a link that another user can replace", "fifo.json: not a regular file",
                          "mine.ini: owned by uid", "mine.json: owned by uid"})
    EXPECT_NE(std::string::npos, log.find(why)) << why << "\n" << log;
  xlog_close();
}

TEST(SharedSettings, SettingsSurviveASaveCutShort) {
  SharedPlace p;
  const std::string file = p.shared + "/cert_manager.json";
  auto store = xconfig_create();
  ASSERT_TRUE(store->set_path(winport::utf8_to_wide(file)));
  ASSERT_TRUE(store->load());
  ASSERT_TRUE(store->set_int("TaviCertManager", "log_level", nullptr, 3));
  const std::string before = read_file(file);
  EXPECT_EQ(0, winport_test::run_child("json_save_cut_short", {file}));
  EXPECT_EQ(before, read_file(file));
  auto again = xconfig_create();
  ASSERT_TRUE(again->set_path(winport::utf8_to_wide(file)));
  ASSERT_TRUE(again->load());
  EXPECT_EQ(3, again->get_int("TaviCertManager", "log_level", nullptr, 0, false));
  int names = 0;
  for (auto it = fs::directory_iterator(p.shared); it != fs::directory_iterator(); ++it)
    names += it->path().filename() != ".cert_manager.json.lk";  // the writers' lock stays
  EXPECT_EQ(1, names);  // nothing half-written left beside it
}

// A standard user's programs start while root's program rewrites the machine's adapter port and
// another program of the user rewrites its own tree width, files replaced whole each time: every
// start reads root's current port and its own width (never the defaults of a file refused as it was
// replaced), and saves its own values after.
TEST(SharedSettings, AUsersProgramsReadRootsAndTheirOwnSettingsWhileOthersRewriteThem) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  const NobodysMachine m;
  ASSERT_TRUE(m.ok);
  const std::string ini = m.dir + "/tavi_api_adapter.ini", json = m.dir + "/cert_manager.json";
  write_file(ini, "[main]\nport = 7000\n");
  write_file(json, "{}\n");
  ASSERT_EQ(0, winport_test::run_child("settings_setter",
                                       {"nobody", "json", json, "TaviCertManager", "certtree_width", "int", "1000", "1"}));
  winport_test::child_pipe roots_stop(0), own_stop(0);
  const pid_t roots = winport_test::spawn_child("settings_rewriter",
                                                {"root", "ini", ini, "main", "port", "7000", "1000", roots_stop.arg()});
  roots_stop.started();
  const pid_t own = winport_test::spawn_child(
      "settings_rewriter", {"nobody", "json", json, "TaviCertManager", "certtree_width", "1000", "1000", own_stop.arg()});
  own_stop.started();
  EXPECT_EQ(0, winport_test::run_child("nobody_starts_programs", {ini, json, "1500"}, {}, 600000));
  roots_stop.close_mine();
  own_stop.close_mine();
  EXPECT_EQ(0, winport_test::wait_child(roots));
  EXPECT_EQ(0, winport_test::wait_child(own));
}

// Two programs of one user (root, and a standard user) each set a choice of their own in the same
// file in a loop, a fresh program reading it back before each next set: no saved choice is undone
// by the other's write, and the last of each stays.
TEST(SharedSettings, TwoProgramsSettingTheirChoicesAtOnceLoseNone) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  const NobodysMachine m;
  ASSERT_TRUE(m.ok);
  constexpr int kSets = 300;
  const struct Case {
    const char* user;
    const char* kind;
    const char* file;
    const char* roots;  // root's file before
    const char* section;
    const char* keys[2];
    const char* types[2];
  } cases[] = {
      {"nobody", "json", "cert_manager.json", "{}\n", "TaviCertManager", {"certtree_width", "has_cert_show"}, {"int", "bool"}},
      {"root", "json", "cert_manager.json", "{}\n", "TaviCertManager", {"certtree_width", "has_cert_show"}, {"int", "bool"}},
      {"root", "ini", "tavi_api_adapter.ini", "[main]\nport = 6001\n", "main", {"port", "request_timeout_ms"}, {"int", "int"}},
      // The user's own values where root's file says nothing.
      {"nobody", "ini", "tavi_api_adapter.ini", "[main]\nport = 6001\n", "main", {"connect_timeout_s", "max_body_mib"}, {"int", "int"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.file);
    const std::string file = m.dir + "/" + c.file;
    write_file(file, c.roots);
    std::error_code ec;
    fs::remove_all(m.profile + "/AppData", ec);
    std::remove(own_settings_file(file).c_str());
    const std::string bases[2] = {"100", "5000"};
    pid_t setters[2];
    for (int k = 0; k < 2; ++k)
      setters[k] = winport_test::spawn_child(
          "settings_setter", {c.user, c.kind, file, c.section, c.keys[k], c.types[k], bases[k], std::to_string(kSets)});
    for (int k = 0; k < 2; ++k) EXPECT_EQ(0, winport_test::wait_child(setters[k], 600000)) << c.keys[k] << " lost";
    for (int k = 0; k < 2; ++k)
      EXPECT_EQ(0, winport_test::run_child("settings_reads_step", {c.user, c.kind, file, c.section, c.keys[k], c.types[k],
                                                                   bases[k], std::to_string(kSets - 1)}))
          << c.keys[k] << " is not the last set";
  }
  std::remove(own_settings_file(m.dir + "/cert_manager.json").c_str());
  std::remove(own_settings_file(m.dir + "/tavi_api_adapter.ini").c_str());
}

// Another user holding every lock it can take near root's settings (the folder, each file, and the
// writers' locks, which it cannot open) holds none of root's sets up.
TEST(SharedSettings, AnotherUsersLocksNearRootsSettingsHoldNoSetUp) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  const NobodysMachine m;
  ASSERT_TRUE(m.ok);
  const std::string ini = m.dir + "/tavi_api_adapter.ini", json = m.dir + "/cert_manager.json";
  write_file(ini, "[main]\nport = 6001\n");
  write_file(json, "{}\n");
  // Root has set each once: the writers' locks are there.
  for (const char* kind : {"ini", "json"}) {
    auto store = open_store(kind, std::string(kind) == "ini" ? ini : json);
    ASSERT_TRUE(store && store->set_int(std::string(kind) == "ini" ? "main" : "TaviCertManager", "log_level", nullptr, 1));
  }
  winport_test::child_pipe report(1), go(0);
  const std::vector<std::string> paths{m.dir, ini, json, m.dir + "/.tavi_api_adapter.ini.lk",
                                       m.dir + "/.cert_manager.json.lk"};
  std::vector<std::string> args{report.arg(), go.arg()};
  args.insert(args.end(), paths.begin(), paths.end());
  const pid_t holder = winport_test::spawn_child("nobody_holds_settings_locks", args);
  report.started();
  go.started();
  std::string opened(paths.size(), '?');
  pollfd p{report.mine(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 30000));
  ASSERT_EQ(static_cast<ssize_t>(opened.size()), ::read(report.mine(), &opened[0], opened.size()));
  EXPECT_EQ("11100", opened);
  for (int i = 0; i < 20; ++i) {
    auto port = open_store("ini", ini);
    ASSERT_TRUE(port && port->set_int("main", "port", nullptr, 7000 + i));
    auto level = open_store("json", json);
    ASSERT_TRUE(level && level->set_int("TaviCertManager", "log_level", nullptr, i));
    EXPECT_EQ(7000 + i, open_store("ini", ini)->get_int("main", "port", nullptr, -1, false));
    EXPECT_EQ(i, open_store("json", json)->get_int("TaviCertManager", "log_level", nullptr, -1, false));
  }
  go.close_mine();
  EXPECT_EQ(0, winport_test::wait_child(holder));
}

// A program of the user stopped in its set holds the writers' turn of a settings file (root's
// programs for root's file, a user's for its own copy where the machine has none): another program
// of the user opens, loads and reads its store while the first is still stopped, without waiting
// for the turn. A missing file that cannot be made within the bound leaves the store on its
// defaults, and its later set makes the file.
TEST(SharedSettings, AStoreOpensBesideAProgramStoppedInItsSet) {
  if (!have_users()) GTEST_SKIP() << "needs root and a nobody account";
  const NobodysMachine m;
  ASSERT_TRUE(m.ok);
  const struct Case {
    const char* user;
    const char* kind;
    bool exists;
  } cases[] = {
      {"root", "ini", true},   {"root", "json", true},   {"root", "ini", false},   {"root", "json", false},
      {"nobody", "ini", true}, {"nobody", "json", true}, {"nobody", "ini", false}, {"nobody", "json", false},
  };
  constexpr size_t kCases = sizeof cases / sizeof cases[0];
  std::string files[kCases], names[kCases];
  for (size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    names[i] = std::string(c.user) + (c.exists ? " opens its " : " opens a missing ") + c.kind;
    files[i] = m.dir + "/held-" + c.user + (c.exists ? "-there." : "-missing.") + c.kind;
    std::remove(files[i].c_str());
    std::remove(own_settings_file(files[i]).c_str());
    if (!c.exists) continue;
    if (std::string(c.user) == "root")
      write_file(files[i], std::string(c.kind) == "ini" ? "[main]\nport = 7100\n" : "{\"main\": {\"port\": 7100}}\n");
    else  // the user's own copy, the machine having none
      ASSERT_EQ(0, winport_test::run_child("nobody_settings_call",
                                           {c.kind, files[i], "main", "port", "set", "7100", "saved", "7100"}));
  }
  // Every holder stops in its set; then every opener runs beside them (a missing file's waits the
  // bound, all at once).
  std::unique_ptr<winport_test::child_pipe> held[kCases], marks[kCases], go[kCases];
  pid_t holders[kCases], openers[kCases];
  for (size_t i = 0; i < kCases; ++i) {
    held[i].reset(new winport_test::child_pipe(1));
    holders[i] = winport_test::spawn_child("stops_in_set", {cases[i].user, files[i], held[i]->arg()});
    held[i]->started();
  }
  for (size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(winport_test::wait_byte(held[i]->mine(), 60000));
    EXPECT_TRUE(winport_test::wait_for([&] { return state_of(holders[i]) == 'T'; }));
  }
  for (size_t i = 0; i < kCases; ++i) {
    marks[i].reset(new winport_test::child_pipe(1));
    go[i].reset(new winport_test::child_pipe(0));
    openers[i] = winport_test::spawn_child("opens_beside_stopped_set",
                                           {cases[i].user, cases[i].kind, files[i], cases[i].exists ? "7100" : "-1",
                                            marks[i]->arg(), go[i]->arg()});
    marks[i]->started();
    go[i]->started();
  }
  for (size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(names[i]);
    char mark = '?';
    pollfd p{marks[i]->mine(), POLLIN, 0};
    EXPECT_EQ(1, ::poll(&p, 1, 120000));
    EXPECT_EQ(1, ::read(marks[i]->mine(), &mark, 1));
    EXPECT_EQ('0', mark);
    // It opened while the holder was still stopped in its turn.
    EXPECT_EQ('T', state_of(holders[i]));
  }
  for (size_t i = 0; i < kCases; ++i) ::kill(holders[i], SIGCONT);
  for (size_t i = 0; i < kCases; ++i) EXPECT_EQ(0, winport_test::wait_child(holders[i])) << names[i];
  for (size_t i = 0; i < kCases; ++i) go[i]->close_mine();
  for (size_t i = 0; i < kCases; ++i) EXPECT_EQ(0, winport_test::wait_child(openers[i])) << names[i];
  for (const std::string& f : files) std::remove(own_settings_file(f).c_str());
}
