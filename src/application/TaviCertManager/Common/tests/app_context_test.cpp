// The application context on an installed machine root: folders, version, page script and the two
// settings stores with their defaults and write-back.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "AppContext.h"
#include "AppSettings.h"
#include "CrashReport/CrashReport.h"
#include "certmgr_fixture.h"
#include "smtp_server_double.h"
#include "velora/app_services.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using winport_test::read_file;
using winport_test::write_file;

std::string product() { return winport::root() + "/Program Files (x86)/TAVI/TaviClientAll/"; }
std::string config(const char* file) { return winport::root() + "/ProgramData/TAVI/config/" + file; }
// Root's own file of a settings file: its choices, apart from the machine's file every user reads.
std::string own(const char* file) { return certmgr_fixture::own_settings_file(config(file)); }

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

class AppContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certmgr_fixture::install());
    std::remove(config("cert_manager.json").c_str());
    std::remove(config("cert_update.json").c_str());
    std::remove(own("cert_manager.json").c_str());
  }
  // Initialized from another working directory, with the product folder as the program's folder.
  AppContext* init() {
    EXPECT_EQ(::chdir("/"), 0);
    AppContext* c = AppContext::GetInstance();
    c->InitIn(winport::utf8_to_wide(product()));
    return c;
  }
};

TEST_F(AppContextTest, FirstStartFillsTheSettingsWithDefaults) {
  AppContext* c = init();
  EXPECT_EQ(c, AppContext::GetInstance());
  EXPECT_EQ(winport::wide_to_utf8(c->GetRunDir()), product());
  EXPECT_EQ(winport::wide_to_utf8(c->GetDataDir()), winport::root() + "/ProgramData/TAVI/");
  EXPECT_EQ(c->GetVersion(), L"3.1.0.1");
  // The page script is found relative to the program's folder, now the current directory.
  EXPECT_EQ(cwd() + "/", product());
  EXPECT_NE(c->GetPageScript().find("mv.NLog"), std::string::npos);
  EXPECT_EQ(c->GetPageScript(), read_file(product() + "content/js/assist.js"));
  EXPECT_EQ(winport::wide_to_utf8(app_program_dir()) + "/", product());
  EXPECT_EQ(read_file(config("cert_manager.json")), "{}");
  EXPECT_EQ(read_file(config("cert_update.json")), "{}");

  auto store = c->GetConfig();
  EXPECT_EQ(AppSettings::Get(store, AppSettings::kCertTreeWidth), 293);
  EXPECT_EQ(AppSettings::Get(store, AppSettings::kLogLevel), 2);
  EXPECT_TRUE(AppSettings::Get(store, AppSettings::kAutoRunMessage));
  EXPECT_FALSE(AppSettings::Get(store, AppSettings::kHasCertShow));
  EXPECT_FALSE(AppSettings::Get(store, AppSettings::kAutoRunCertManagerAtStart));
  EXPECT_EQ(AppSettings::Get(store, AppSettings::kCrlPublicCa1), "http://crl.ca.example.cn/crl/TAVI_Public_CA1.crl");
  EXPECT_EQ(AppSettings::Get(store, AppSettings::kCrashEmailApp), "");
  EXPECT_EQ(AppSettings::Get(store, AppSettings::kCrashEmailReport), "crashreport@ca.example.cn");
  // The machine's settings root reads are written back into the machine's file; a user's
  // preference (the tree's width, the tray's switches) is no one's choice until it is set, so its
  // default stays in the program.
  Json::Value doc = parse(read_file(config("cert_manager.json")));
  const Json::Value& section = doc["TaviCertManager"];
  EXPECT_EQ(section["log_level"].asInt(), 2);
  EXPECT_EQ(section["crl_public_ca1"].asString(), "http://crl.ca.example.cn/crl/TAVI_Public_CA1.crl");
  // Read without write-back: not stored.
  EXPECT_FALSE(section.isMember("crash_email"));
  EXPECT_EQ(section.size(), 2u);
  EXPECT_EQ(read_file(own("cert_manager.json")), "");

  // The tray menu's reading keeps its default in the program, where a later reading finds it; a
  // choice is saved at once, in root's own file.
  EXPECT_TRUE(AppSettings::Get(store, AppSettings::kAutoRunCertManagerMenu));
  EXPECT_TRUE(AppSettings::Get(store, AppSettings::kAutoRunCertManagerAtStart));
  EXPECT_TRUE(AppSettings::Set(store, AppSettings::kHasCertShow, true));
  EXPECT_TRUE(AppSettings::Get(store, AppSettings::kHasCertShow));
  EXPECT_EQ(parse(read_file(config("cert_manager.json")))["TaviCertManager"].size(), 2u);
  doc = parse(read_file(own("cert_manager.json")));
  EXPECT_FALSE(doc["TaviCertManager"].isMember("auto_run_certmanager"));
  EXPECT_TRUE(doc["TaviCertManager"]["has_cert_show"].asBool());

  // The update store: one "lastupdate" per certificate identifier.
  auto update = c->GetUpdateConfig();
  EXPECT_EQ(AppSettings::GetLastUpdate(update, L"TV0000004097SF4400001001"), 0);
  EXPECT_TRUE(AppSettings::SetLastUpdate(update, L"TV0000004097SF4400001001", 1700000000123LL));
  doc = parse(read_file(config("cert_update.json")));
  EXPECT_EQ(doc["Renewer"]["TV0000004097SF4400001001"]["lastupdate"].asInt64(), 1700000000123LL);
}

// As nobody (its profile there): the settings its manager reads after root's change argv[1] ("before"
// or "after"). 0 when each reads as it should.
WINPORT_TEST_CHILD(nobody_reads_manager_settings) {
  if (argc != 2 || !winport_test::become_nobody()) return 20;
  const bool after = std::string(argv[1]) == "after";
  AppContext* c = AppContext::GetInstance();
  c->InitIn(winport::utf8_to_wide(product()));
  if (AppSettings::Get(c->GetConfig(), AppSettings::kLogLevel) != (after ? 1 : 4)) return 1;
  // The days its renewer ran are its own: root's day is not the user's.
  if (AppSettings::GetLastUpdate(c->GetUpdateConfig(), L"TV01") != (after ? 1700000000456LL : 0)) return 2;
  if (after) return AppSettings::Get(c->GetConfig(), AppSettings::kCertTreeWidth) == 300 ? 0 : 3;
  return AppSettings::SetLastUpdate(c->GetUpdateConfig(), L"TV01", 1700000000456LL) &&
                 AppSettings::Set(c->GetConfig(), AppSettings::kCertTreeWidth, 300)
             ? 0
             : 4;
}

// cert_manager.json is root's, read first by another user's manager, whose own choices hold where
// root's says nothing; cert_update.json is the user's own record.
TEST_F(AppContextTest, RootsSettingsComeFirstAndTheRenewersDaysAreTheUsersOwn) {
  const uid_t nobody = winport_test::nobody_uid();
  if (::geteuid() != 0 || nobody == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  const std::string profile = winport::root() + "/Users/" + winport::user_name_of(nobody);
  ASSERT_EQ(0, ::chmod(winport::root().c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(profile.c_str(), 0700));
  ASSERT_EQ(0, ::chown(profile.c_str(), nobody, static_cast<gid_t>(-1)));
  const std::string days = "{\"Renewer\": {\"TV01\": {\"lastupdate\": 1700000000123}}}";
  write_file(config("cert_manager.json"), "{\"TaviCertManager\": {\"log_level\": 4}}");
  write_file(config("cert_update.json"), days);
  EXPECT_EQ(0, winport_test::run_child("nobody_reads_manager_settings", {"before"}));
  write_file(config("cert_manager.json"), "{\"TaviCertManager\": {\"log_level\": 1}}");
  EXPECT_EQ(0, winport_test::run_child("nobody_reads_manager_settings", {"after"}));
  EXPECT_EQ(days, read_file(config("cert_update.json")));
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  ::chmod(winport::root().c_str(), 0700);
}

TEST_F(AppContextTest, StoredValuesAreKept) {
  write_file(config("cert_manager.json"), "{\"TaviCertManager\": {\"log_level\": 0, \"certtree_width\": 310}}");
  AppContext* c = init();
  EXPECT_EQ(AppSettings::Get(c->GetConfig(), AppSettings::kLogLevel), 0);
  EXPECT_EQ(AppSettings::Get(c->GetConfig(), AppSettings::kCertTreeWidth), 310);
}

TEST_F(AppContextTest, DamagedOrMistypedSettingsGiveDefaults) {
  // A file that does not parse: defaults, written back over it.
  write_file(config("cert_manager.json"), "{\"TaviCertManager\": {\"log_level\": ");
  AppContext* c = init();
  EXPECT_EQ(AppSettings::Get(c->GetConfig(), AppSettings::kLogLevel), 2);
  EXPECT_EQ(parse(read_file(config("cert_manager.json")))["TaviCertManager"]["log_level"].asInt(), 2);
  // A value of another type, or a section that is not an object: the default, and the file as it was.
  write_file(config("cert_manager.json"), "{\"TaviCertManager\": {\"log_level\": \"high\"}}");
  c = init();
  EXPECT_EQ(AppSettings::Get(c->GetConfig(), AppSettings::kLogLevel), 2);
  write_file(config("cert_manager.json"), "{\"TaviCertManager\": 5}");
  c = init();
  EXPECT_TRUE(AppSettings::Get(c->GetConfig(), AppSettings::kAutoRunMessage));
  EXPECT_EQ(AppSettings::Get(c->GetConfig(), AppSettings::kLogLevel), 2);
  EXPECT_FALSE(AppSettings::Set(c->GetConfig(), AppSettings::kLogLevel, 3));
  EXPECT_EQ(read_file(config("cert_manager.json")), "{\"TaviCertManager\": 5}");
  // Root's own choice lies in its own file, which the machine's damage does not reach.
  EXPECT_TRUE(AppSettings::Set(c->GetConfig(), AppSettings::kAutoRunMessage, false));
  EXPECT_FALSE(AppSettings::Get(c->GetConfig(), AppSettings::kAutoRunMessage));
  EXPECT_EQ(read_file(config("cert_manager.json")), "{\"TaviCertManager\": 5}");
}

TEST_F(AppContextTest, MissingFilesLeaveTheirFieldsEmpty) {
  std::remove((product() + "content/js/assist.js").c_str());
  std::remove((winport::root() + "/ProgramData/TaviMiddleware/softinfo/softinfo.dat").c_str());
  ::rmdir((winport::root() + "/ProgramData/TAVI/config").c_str());
  AppContext* c = init();
  EXPECT_TRUE(c->GetPageScript().empty());
  EXPECT_TRUE(c->GetVersion().empty());
  // Without the config folder the store serves defaults.
  EXPECT_EQ(AppSettings::Get(c->GetConfig(), AppSettings::kCertTreeWidth), 293);
  ASSERT_TRUE(certmgr_fixture::install());
}

TEST_F(AppContextTest, InitTakesTheRunningProgramsFolder) {
  AppContext* c = AppContext::GetInstance();
  c->Init();
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string folder(exe, size_t(n));
  folder.erase(folder.rfind('/'));
  EXPECT_EQ(winport::wide_to_utf8(c->GetRunDir()), folder + "/");
  EXPECT_EQ(cwd(), folder);
}

// The crash reporter mails to the recipient of the main settings file.
TEST_F(AppContextTest, CrashReportsGoToTheConfiguredMailbox) {
  write_file(config("cert_manager.json"), "{\"TaviCertManager\": {\"crash_email\": \"ops@localhost\"}}");
  init();
  smtp_double::server server;
  ASSERT_TRUE(server.listening());
  SetCrashMailServer("localhost", server.port());
  EXPECT_TRUE(MailCrashReport("{}\n", ""));
  ASSERT_TRUE(server.wait_sessions(1));
  EXPECT_NE(server.sessions()[0].data.find("To: ops@localhost\r\n"), std::string::npos);
}

}  // namespace
