// Settings and logs in folders another user may write: what that user planted there (a link, a
// FIFO, a file of its own) is neither used nor written by root's programs, and a settings file is
// either the old one or the new one, whole.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "velora/xconfig.h"
#include "velora/xconfig_ini.h"
#include "velora/xlog.h"
#include "winport/fs.h"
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
  for (auto it = fs::directory_iterator(p.shared); it != fs::directory_iterator(); ++it) ++names;
  EXPECT_EQ(1, names);  // nothing half-written left beside it
}
