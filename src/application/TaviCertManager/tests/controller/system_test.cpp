// The controller against this machine: the certificate block read by another process while it is
// rewritten, the start-up registration as root and as another user, and the outside-program
// stand-ins started, signalled and ended.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QFile>

#include <cstring>
#include <filesystem>
#include <string>

#include "Controller/CertBlock.h"
#include "Controller/SystemDesktop.h"
#include "Widget/Resources.h"
#include "controller_fakes.h"
#include "outside_program/program.h"
#include "winport/cert.h"
#include "winport/module.h"
#include "winport/registry.h"
#include "winport/window.h"

using namespace controller_test;

namespace {

// Reads the zero-terminated string that starts at `offset` in a record; the zero padding checked
// in RecordLayout supplies the terminator.
std::string Field(const std::vector<uint8_t>& record, size_t offset) {
  return std::string(reinterpret_cast<const char*>(record.data() + offset));
}

// Builds record n with serial "SN-n", trust "TRUST-n" and info "INFO-n", so records 1 and 2 differ
// in every text field and a mix of the two differs from both.
std::vector<uint8_t> RecordOf(int n) {
  const std::string tag = std::to_string(n);
  return CertBlock::BuildRecord(n, "SN-" + tag, "TRUST-" + tag, "INFO-" + tag);
}

}  // namespace

// Three cases: a short text is kept, 63 characters fit beside the terminating zero of a 64-byte
// field, and 64 characters leave the field empty rather than cut short.
TEST(CertBlock, RecordLayout) {
  struct Case {
    std::string serial, trust;
    std::string storedSerial, storedTrust;
  } cases[] = {
      {"NO_SN", "T1", "NO_SN", "T1"},
      {std::string(63, 's'), std::string(63, 't'), std::string(63, 's'), std::string(63, 't')},
      {std::string(64, 's'), std::string(64, 't'), "", ""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> r = CertBlock::BuildRecord(-7, c.serial, c.trust, "info");
    // Whatever the inputs, a record is 16584 bytes.
    ASSERT_EQ(r.size(), 16584u);
    int32_t one = 0, type = 0;
    // memcpy rather than a cast, since the vector's bytes promise no alignment for int32_t reads.
    std::memcpy(&one, r.data(), 4);
    std::memcpy(&type, r.data() + 4, 4);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(type, -7);
    // Fields start 64 bytes apart, with serial at 8, trust at 72 and info at 136, so everything
    // from 200 on must be zero padding.
    EXPECT_EQ(Field(r, 8), c.storedSerial);
    EXPECT_EQ(Field(r, 72), c.storedTrust);
    EXPECT_EQ(Field(r, 136), "info");
    for (size_t i = 200; i < r.size(); ++i) ASSERT_EQ(r[i], 0) << i;
  }
}

// Reads the block many times; 0 when every read was one whole record of the writer, 1 on a torn
// one, 2 when the block could not be read.
WINPORT_TEST_CHILD(read_cert_block) {
  (void)argc;
  (void)argv;
  // These are the only two records the parent ever publishes, so anything else read back is a torn
  // mix of them.
  const std::vector<uint8_t> a = RecordOf(1), b = RecordOf(2);
  int reads = 0;
  for (int i = 0; i < 4000; ++i) {
    std::vector<uint8_t> got;
    // A failed read exits with 2 at once, which keeps an unreadable block apart from a torn
    // record.
    if (!CertBlock::Read(got)) return 2;
    if (got != a && got != b) return 1;
    ++reads;
  }
  return reads == 4000 ? 0 : 1;
}

TEST(CertBlock, AnotherProcessNeverSeesATornRecord) {
  CertBlock block;
  // The block holds record 1 before the child starts, so the child's first read already finds a
  // whole record.
  ASSERT_TRUE(block.Publish(RecordOf(1)));
  pid_t child = winport_test::spawn_child("read_cert_block");
  int status = 0;
  int n = 0;
  // Rewrites the block for as long as the child runs, since waitpid with WNOHANG returns 0 until
  // it ends. Because n is incremented first, n=1 publishes record 2, n=2 record 1, and so on.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    ASSERT_TRUE(block.Publish(RecordOf(1 + (++n % 2))));
    // A bound so that a child that never ends fails the test instead of hanging it.
    ASSERT_LT(n, 50000000);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // At least one rewrite must overlap the child's reads, or a clean exit shows nothing.
  EXPECT_GT(n, 0);
}

TEST(CertBlock, NewKeyIsPublishedAndRemovalKeepsIt) {
  CertBlock block;
  // Rig wires a controller to this block, so whatever the controller publishes lands where
  // CertBlock::Read looks.
  Rig rig("block", &block);
  rig.key.state[1] = 12;
  rig.key.device = MakeDevice({MakeCert(1, L"Eve"), MakeCert(2, L"Eve", L"TID-E")}, "NO_SN");
  // With two certificates for Eve, the published record takes type 3, the device serial "NO_SN",
  // the trust id of the certificate that has one, and info "info3-Eve".
  rig.controller->OnKeyReadStatus(0);
  std::vector<uint8_t> got;
  ASSERT_TRUE(CertBlock::Read(got));
  EXPECT_EQ(got, CertBlock::BuildRecord(3, "NO_SN", "TID-E", "info3-Eve"));

  // The key state changes and the device goes, but the block must still hold the earlier record
  // byte for byte.
  rig.key.state[1] = 13;
  rig.key.device.reset();
  rig.controller->OnKeyReadStatus(0);
  std::vector<uint8_t> after;
  ASSERT_TRUE(CertBlock::Read(after));
  EXPECT_EQ(after, got);
}

// ---- Start-up registration ---------------------------------------------------------------------

namespace {

// Counts the certificates in a machine-wide system store opened read-only, or returns -1 when the
// store will not open.
int CountIn(const wchar_t* name) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, name);
  if (!store) return -1;
  int n = 0;
  PCCERT_CONTEXT it = nullptr;
  while ((it = CertEnumCertificatesInStore(store, it)) != nullptr) ++n;
  CertCloseStore(store, 0);
  return n;
}

}  // namespace

// The registration as another user: the number of certificates that failed.
WINPORT_TEST_CHILD(register_as_nobody) {
  (void)argc;
  (void)argv;
  // 100 marks a failure to switch users, kept apart from the failure counts the registration
  // returns.
  if (!winport_test::become_nobody()) return 100;
  InitCertMgrResources();
  // The returned failure count becomes the child's exit status, which the parent reads through
  // run_child.
  return AppController::RegisterCertLink();
}

TEST(Registration, CaCertificatesGoIntoTheMachineStoresOnlyAsRoot) {
  InitCertMgrResources();
  // Both stores must start empty, so the counts below are exactly what registration added.
  ASSERT_EQ(CountIn(L"ROOT"), 0);
  ASSERT_EQ(CountIn(L"CA"), 0);

  // As another user all 12 certificates fail (the 4 roots and 8 CAs counted below), and neither
  // store changes.
  EXPECT_EQ(winport_test::run_child("register_as_nobody"), 12);
  EXPECT_EQ(CountIn(L"ROOT"), 0);
  EXPECT_EQ(CountIn(L"CA"), 0);

  // As root every certificate goes in: 4 into ROOT and 8 into CA.
  EXPECT_EQ(AppController::RegisterCertLink(), 0);
  EXPECT_EQ(CountIn(L"ROOT"), 4);
  EXPECT_EQ(CountIn(L"CA"), 8);

  // Already present: nothing fails, nothing changes.
  EXPECT_EQ(AppController::RegisterCertLink(), 0);
  EXPECT_EQ(CountIn(L"ROOT"), 4);
  EXPECT_EQ(CountIn(L"CA"), 8);

  // An empty input counts as success, while bytes that do not parse as a certificate report
  // failure.
  EXPECT_TRUE(AppController::InstallCaCertificate(QByteArray(), 1));
  EXPECT_FALSE(AppController::InstallCaCertificate(QByteArray("not a certificate"), 2));
}

TEST(Registration, AutoRunValueIsWrittenAndDeleted) {
  const wchar_t* run = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // Reads the program's value from the current user's Run key into `out`, and returns false when
  // either the key or the value is missing.
  auto query = [&](std::wstring& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, run, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    wchar_t value[600] = {};
    // The byte count stops one wchar_t short of the zeroed buffer, so `value` stays terminated
    // even if the stored string is not.
    DWORD size = sizeof value - sizeof(wchar_t);
    const bool ok =
        RegQueryValueExW(key, L"TAVICertManager", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) ==
        ERROR_SUCCESS;
    RegCloseKey(key);
    // `out` is assigned even on failure; the callers only look at it when true comes back.
    out = value;
    return ok;
  };
  std::wstring value;
  // Without the Run key nothing is written, and the key is not made.
  AppController::RegisterAutoRun(true);
  EXPECT_FALSE(query(value));

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, run, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  AppController::RegisterAutoRun(true);
  wchar_t path[260] = {};
  // The expected command line is the running test binary's own path in quotes, followed by
  // -silent.
  ASSERT_GT(GetModuleFileNameW(nullptr, path, 260), 0u);
  ASSERT_TRUE(query(value));
  EXPECT_EQ(value, L"\"" + std::wstring(path) + L"\" -silent");

  // false deletes the value, so the query fails again.
  AppController::RegisterAutoRun(false);
  EXPECT_FALSE(query(value));
}

// ---- Outside programs --------------------------------------------------------------------------

namespace {

// Returns the whole record file that the outside program keeps under this name, or an empty string
// while the file does not exist yet.
std::string Record(const std::string& name) {
  QFile f(QString::fromStdString(outside_program::record_path(name)));
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

bool Has(const std::string& name, const std::string& text) {
  // Polls until the record contains `text`, giving up at the wait_for limit of 20000.
  return winport_test::wait_for([&] { return Record(name).find(text) != std::string::npos; }, 20000);
}

}  // namespace

TEST(OutsidePrograms, StartedSignalledAndEndedAsTheManagerSays) {
  Log log;
  FakeKey key;
  FakePage page{log};
  FakeWindow window{log};
  FakeTasks tasks{log};
  SystemDesktop desktop;
  FakeTimers timers{log};
  // Only Rig's places are used here; the controller below is built on fakes, except for the real
  // desktop that starts and ends processes.
  Rig rig("outside");  // for its folders and settings
  const std::string dir = U(rig.places.programDir);
  // The HTTPS service is looked up in an "mw" subfolder of the program folder.
  std::filesystem::create_directories(dir + "mw");
  std::filesystem::create_directories(std::filesystem::path(outside_program::record_path("x")).parent_path());
  const std::string program = winport_test::build_bin_dir() + "/outside_program";
  // One built helper is copied under every name the controller starts, so each start leaves a
  // record under its own name.
  for (const char* name : {"Renewer.exe", "Grexo.exe", "Probix.exe"})
    std::filesystem::copy_file(program, dir + name, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(program, dir + "mw/tavi_client_https_service.exe",
                             std::filesystem::copy_options::overwrite_existing);
  ControllerSeams seams{&key, &page, &window, &tasks, &desktop, &timers};
  AppController controller(seams, rig.places, nullptr);

  // The automatic update starts Renewer silently; its window then takes 1227 after a reload by
  // message.
  key.state[1] = 12;
  key.device = MakeDevice({MakeCert(2, L"Fay", L"TID-F")});
  controller.OnKeyReadStatus(0);
  // The key read comes first, so the update check finds a device with a certificate to act on.
  controller.OnTimer(TimerId::kUpdateCheck);
  // The argument text is matched exactly as the controller passes it.
  ASSERT_TRUE(Has("Renewer", "args=-slient"));
  ASSERT_TRUE(winport_test::wait_for([] { return FindWindowW(L"QWidget", L"TAVI证书更新") != nullptr; }, 20000));
  // With both flags set, the next key read sends the reload to Renewer's window as a message, and
  // the record shows 1227 with both parameters zero.
  tasks.reloadByMessage = true;
  tasks.reloadRequested = true;
  controller.OnKeyReadStatus(0);
  EXPECT_TRUE(Has("Renewer", "message 1227 0 0"));

  // Grexo from the page, the HTTPS service from the watchdog.
  controller.StartGrexo();
  EXPECT_TRUE(Has("Grexo", "start pid="));
  controller.OnTimer(TimerId::kHttpsWatchdog);
  EXPECT_TRUE(Has("tavi_client_https_service", "start pid="));
  // Waits until the desktop sees the service, so that the second watchdog tick finds it already
  // running.
  ASSERT_TRUE(winport_test::wait_for([&] { return desktop.IsRunning(L"tavi_client_https_service.exe"); }));
  controller.OnTimer(TimerId::kHttpsWatchdog);  // running: not started twice

  // The key goes: Renewer and Grexo end with it.
  key.state[1] = 11;
  key.device.reset();
  controller.OnKeyReadStatus(0);
  // A process that is ending has lost its program link before its windows go: wait for both.
  EXPECT_TRUE(winport_test::wait_for(
      [&] { return !desktop.IsRunning(L"Renewer.exe") && !desktop.IsRunning(L"Grexo.exe"); }, 20000));
  EXPECT_TRUE(winport_test::wait_for([] { return FindWindowW(L"QWidget", L"TAVI证书更新") == nullptr; }, 20000));
  const std::string https = Record("tavi_client_https_service");
  // find equal to rfind means "start pid=" appears exactly once, so the second watchdog tick
  // started nothing.
  EXPECT_EQ(https.find("start pid="), https.rfind("start pid="));
  desktop.KillByName(L"tavi_client_https_service.exe");
}
