// Whose settings the manager reads, with each user's real processes on one machine root: the
// machine's (addresses, level) are root's and reach every user as root last set them; each user's
// choices (the tray menu's switches, "always show the main window", the tree's width) are its own,
// read back as it set them whatever root's manager wrote, and root's own are root's alone.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QList>
#include <QMetaObject>
#include <QSplitter>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AppContext.h"
#include "AppSettings.h"
#include "Dialog/CertWidget.h"
#include "Dialog/CertWindow.h"
#include "MainWindow/MainWindow.h"
#include "main_window_support.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

// A user's choices, in the order of the arguments: "start with the system", "start the message
// push", "show the main window when a key is inserted", "always show the main window", the tree's
// width.
struct Choices {
  bool autoRun, message, keyShows, alwaysShow;
  int width;
  std::string text() const {
    return std::to_string(autoRun) + std::to_string(message) + std::to_string(keyShows) + std::to_string(alwaysShow) +
           ":" + std::to_string(width);
  }
  // One bit for each choice that differs from `other`'s, in the order above.
  int differing(const Choices& other) const {
    return (autoRun != other.autoRun) | (message != other.message) << 1 | (keyShows != other.keyShows) << 2 |
           (alwaysShow != other.alwaysShow) << 3 | (width != other.width) << 4;
  }
  static Choices from(const std::string& t) {
    return {t[0] == '1', t[1] == '1', t[2] == '1', t[3] == '1', std::atoi(t.c_str() + 5)};
  }
};

std::string product() { return winport::root() + "/Program Files (x86)/TAVI/TaviClientAll/"; }
std::string machine_settings() { return winport::root() + "/ProgramData/TAVI/config/cert_manager.json"; }

// What the manager shows of the choices: the tray menu's entries, its start-up's reading of
// "always show", and the tree's width, each as a new window reads them.
Choices shown() {
  MainWindow win;
  const QList<QAction*>& entries = win.SettingsEntries();
  Choices c{entries[0]->isChecked(), entries[1]->isChecked(), entries[2]->isChecked(),
            AppSettings::Get(AppContext::GetInstance()->GetConfig(), AppSettings::kAlwaysShowMainView), 0};
  // Panes of 1,000 pixels in all, as the widget lays its stored width out.
  CertWidget tree;
  tree.resize(1000 + 2 + tree.splitter()->handleWidth(), 400);
  tree.show();
  if (qt_test::pump_until([&] { return tree.splitter()->width() == 1000 + tree.splitter()->handleWidth(); }))
    c.width = tree.splitter()->sizes()[0];
  return c;
}

// The manager's start-up readings before its windows, each written back when missing as its row
// says: the machine's level and addresses, "start with the system", "always show the main window".
void read_start_settings() {
  auto store = AppContext::GetInstance()->GetConfig();
  AppSettings::Get(store, AppSettings::kLogLevel);
  AppSettings::Get(store, AppSettings::kStaticEndpoint);
  AppSettings::Get(store, AppSettings::kCrlPublicCa1);
  AppSettings::Get(store, AppSettings::kAutoRunCertManagerAtStart);
  AppSettings::Get(store, AppSettings::kAlwaysShowMainView);
}

// The manager's pieces in a process of the user argv[1] ("root", "nobody" or a uid): argv[2] says
// what it does.
//   start            as root's manager starts: its start-up readings, the main window with its
//                    tray menu, and the certificate window
//   choose <c>       the same start, then the choices <c> made through the menu, the store and the
//                    splitter; 0 when each was saved and the same program shows them
//   check <c> <crl>  0 when a new program shows the choices <c> and reads the revocation list's
//                    address <crl>
//   machine <crl>    root sets the revocation list's address
// The code has a bit for each choice not saved or shown as made (1, 2, 4, 8, 16 in the order of
// Choices), 32 for a new program that shows them otherwise after "choose", 64 for the address.
WINPORT_TEST_CHILD(manager_settings) {
  const std::string who = argv[1], what = argv[2];
  const struct passwd* account = who == "root" || who == "nobody" ? nullptr : ::getpwuid(uid_t(std::atoi(argv[1])));
  if (who == "nobody" ? !winport_test::become_nobody()
                      : who != "root" && !(account && winport_test::become_user(account->pw_uid, account->pw_gid)))
    return 20;
  dialog_test::init_gui();
  AppContext::GetInstance()->InitIn(winport::utf8_to_wide(product()));
  SetTrayFactory([](QObject* parent) { return new main_window_test::RecordingTray(parent); });
  auto store = AppContext::GetInstance()->GetConfig();
  if (what == "machine") return AppSettings::Set(store, AppSettings::kCrlPublicCa1, argv[3]) ? 0 : 21;
  if (what == "check")
    return Choices::from(argv[3]).differing(shown()) |
           (AppSettings::Get(store, AppSettings::kCrlPublicCa1) != std::string(argv[4]) ? 64 : 0);
  read_start_settings();
  MainWindow win;
  CertWindow certs;
  if (what == "start") return 0;
  const Choices want = Choices::from(argv[3]);
  const QList<QAction*>& entries = win.SettingsEntries();
  const bool menu[] = {want.autoRun, want.message, want.keyShows};
  for (int i = 0; i < 3; ++i)
    if (entries[i]->isChecked() != menu[i]) entries[i]->trigger();
  const bool said_saved = AppSettings::Set(store, AppSettings::kAlwaysShowMainView, want.alwaysShow);
  QMetaObject::invokeMethod(certs.certWidget(), "slotSplitterMoved", Q_ARG(int, want.width), Q_ARG(int, 1));
  const Choices read{AppSettings::Get(store, AppSettings::kAutoRunCertManagerMenu),
                     AppSettings::Get(store, AppSettings::kAutoRunMessage),
                     AppSettings::Get(store, AppSettings::kHasCertShow),
                     said_saved && AppSettings::Get(store, AppSettings::kAlwaysShowMainView),
                     AppSettings::Get(store, AppSettings::kCertTreeWidth)};
  return want.differing(read) | (want.differing(shown()) ? 32 : 0);
}

// The runtime folder of `uid`'s programs in the test (Qt's XDG_RUNTIME_DIR), so that none makes one
// of its own in /tmp that outlives the test.
std::string runtime_of(uid_t uid) { return winport::root() + "/Temp/runtime-" + std::to_string(uid); }

// A profile of `uid` on the machine root, and its runtime folder, as root's logon makes them.
void make_profile(uid_t uid, gid_t gid) {
  const std::string profile = winport::root() + "/Users/" + winport::user_name_of(uid);
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  for (const std::string& folder : {profile, runtime_of(uid)}) {
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, ::chown(folder.c_str(), uid, gid));
  }
  ASSERT_TRUE(winport_test::make_window_folder(uid));
}

}  // namespace

// Root's manager starts first and writes back the defaults it reads, its certificate window opened
// too; a standard user's four choices and the tree's width then hold in its program and the next,
// another user's choices made before stay its own, and root's own choices are root's alone. Root's
// later change of the revocation list's address reaches the standard user's next program, which
// wrote the defaults of the machine's settings back.
TEST(SettingsOwner, EachUsersChoicesComeBackAsSetAndRootsMachineSettingsReachAll) {
  const uid_t nobody = winport_test::nobody_uid();
  if (::geteuid() != 0 || nobody == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  const winport_test::temporary_user other;
  ASSERT_TRUE(other.ok());
  main_window_test::init();
  ASSERT_EQ(0, ::chmod(winport::root().c_str(), 0755));
  make_profile(nobody, static_cast<gid_t>(-1));
  make_profile(other.uid(), other.gid());
  winport_test::write_file(machine_settings(), "{}\n");
  std::remove(certmgr_fixture::own_settings_file(machine_settings()).c_str());
  const std::string them = std::to_string(other.uid());
  const int bound = 120000;
  const std::vector<std::string> as_nobody{"XDG_RUNTIME_DIR=" + runtime_of(nobody)},
      as_them{"XDG_RUNTIME_DIR=" + runtime_of(other.uid())};

  // The defaults: the menu's entries on, on, off; "always show" off; a tree of 293 pixels.
  const Choices others{false, true, true, false, 250}, users{false, false, true, true, 321}, roots{true, false, false, true, 333};
  const std::string address = "http://crl.ca.example.cn/crl/TAVI_Public_CA1.crl";
  const std::string moved = "http://crl.example.test/moved/TAVI_Public_CA1.crl";
  EXPECT_EQ(0, winport_test::run_child("manager_settings", {them, "choose", others.text()}, as_them, bound));
  EXPECT_EQ(0, winport_test::run_child("manager_settings", {"root", "start"}, {}, bound));
  EXPECT_EQ(0, winport_test::run_child("manager_settings", {"nobody", "choose", users.text()}, as_nobody, bound));
  EXPECT_EQ(0,
            winport_test::run_child("manager_settings", {"nobody", "check", users.text(), address}, as_nobody, bound));
  EXPECT_EQ(0, winport_test::run_child("manager_settings", {"root", "choose", roots.text()}, {}, bound));
  EXPECT_EQ(0, winport_test::run_child("manager_settings", {"root", "machine", moved}, {}, bound));
  EXPECT_EQ(0, winport_test::run_child("manager_settings", {"nobody", "check", users.text(), moved}, as_nobody, bound));
  EXPECT_EQ(0, winport_test::run_child("manager_settings", {them, "check", others.text(), moved}, as_them, bound));
  EXPECT_EQ(0, winport_test::run_child("manager_settings", {"root", "check", roots.text(), moved}, {}, bound));
  // The machine's file holds the machine's settings alone: no one's choice is every user's.
  const std::string machine = winport_test::read_file(machine_settings());
  for (const char* key : {"auto_run_certmanager", "auto_run_message", "has_cert_show", "always_show_main_view",
                          "certtree_width"})
    EXPECT_EQ(std::string::npos, machine.find(key)) << key << "\n" << machine;
  EXPECT_NE(std::string::npos, machine.find(moved)) << machine;

  ::chmod(winport::root().c_str(), 0700);
  std::error_code ec;
  for (uid_t uid : {nobody, other.uid()})
    std::filesystem::remove_all(winport::root() + "/Users/" + winport::user_name_of(uid), ec);
  std::remove(certmgr_fixture::own_settings_file(machine_settings()).c_str());
}
