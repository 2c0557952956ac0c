// The key check sequence over the device API, the registry, the certificate store and the SOF
// library, against simulated keys: every expected check passes for an RSA and an SM2 key, and a
// damaged certificate, a wrong PIN, a missing certificate manager and a missing SAF configuration
// each fail at their own check.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testkey_support.h"
#include "winport/handle.h"
#include "winport/registry.h"
#include "winport/sync.h"
#include "winport/window.h"

namespace {

using testkey_test::RecordingHost;
using Lines = std::vector<std::string>;

// The opening and closing lines of every run that gets past the PIN check; the no-key run below
// shows the pair with only two lines between them.
const char kIntro[] = "=====准备开始测试，过程中请不要拔Key......=====";
const char kEnd[] = "==========测试完毕，可以拔出Key==========";

// Each test gets prepared fixtures from SetUp. TearDown closes every mutex handle the test created
// and removes every simulated key it made, so the next test starts with neither.
class Sequence : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testkey_test::prepare()); }
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    for (const std::string& id : keys_) vkey_fixture::remove(id);
  }
  // The counter is static, so ids are unique across the whole test program, for example "TK1" on
  // the first call and "TK2" on the next. Each id is kept so that TearDown can remove the key.
  std::string Key(const std::string& profile) {
    static int n = 0;
    std::string id = "TK" + std::to_string(++n);
    EXPECT_TRUE(vkey_fixture::make_key(profile, id));
    keys_.push_back(id);
    return id;
  }
  // The certificate manager as the sequence sees it: its mutex, and the key's certificates
  // registered the way it registers them, its registration lock free again.
  void ManagerRunning(bool registered = true) {
    // The sequence treats the certificate manager as running when this named mutex exists, so
    // creating it here is enough to stand in for the running program.
    handles_.push_back(CreateMutexW(nullptr, FALSE, L"TAVI数字证书客户端"));
    if (registered) certmgr_fixture::run_key_loading();
    // The registration lock is created after the key loading, without being owned (FALSE), so it
    // exists but is free when the sequence checks it.
    handles_.push_back(CreateMutexW(nullptr, FALSE, L"TAVI_COM_LOCK_20100117"));
  }
  // Runs the whole check against a recording host with quick timings and expects a return of 0. It
  // stores the button states the host was given and returns the output lines.
  Lines Run(const std::wstring& pin = L"12345678") {
    RecordingHost host(pin);
    KeyCheck check(host, testkey_test::quick());
    EXPECT_EQ(check.TestKey(), 0);
    buttons_ = host.Buttons();
    return host.Lines();
  }
  // The key's CryptoAPI provider registered (its image path) or not.
  void ProviderImage(bool present) {
    // saved is static, so the image path read when the value is removed survives until the later
    // call that writes it back. The calls must therefore come in pairs, false first and then true.
    static std::wstring saved;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\"
                            L"TAVI USB Key RSA Full Cryptographic Provider v1.0",
                            0, KEY_ALL_ACCESS, &key),
              0);
    if (present) {
      RegSetValueExW(key, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(saved.c_str()),
                     DWORD((saved.size() + 1) * sizeof(wchar_t)));
    } else {
      wchar_t path[1024] = {};
      // The size passed is one wide character short of the buffer, so the zero-filled array still
      // ends in a terminator even when the value fills the space.
      DWORD size = sizeof path - sizeof(wchar_t), type = 0;
      ASSERT_EQ(RegQueryValueExW(key, L"Image Path", nullptr, &type, reinterpret_cast<BYTE*>(path), &size), 0);
      saved = path;
      RegDeleteValueW(key, L"Image Path");
    }
    RegCloseKey(key);
  }
  std::vector<HANDLE> handles_;
  std::vector<std::string> keys_;
  std::vector<bool> buttons_;
};

Lines Items(std::initializer_list<const char*> lines) { return Lines(lines.begin(), lines.end()); }

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The intro and the first eight items, which RSA and SM2 keys share; items 4 and 5 report as
// skipped for both key types.
const Lines kDeviceItems = Items({
    kIntro, "第1项[获取设备类型]测试成功!", "第2项[打开设备]测试成功!", "第3项[读取Key介质序列号]测试成功!",
    "第4项[读取签名证书序列号]测试忽略!", "第5项[读取加密证书序列号]测试忽略!", "第6项[读取KeyID]测试成功!",
    "第7项[读取签名证书]测试成功!", "第8项[读取加密证书]测试成功!"});

Lines Join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Sequence, RsaKeyPassesEveryCheck) {
  Key("rsa2048");
  ManagerRunning();
  Lines lines = Run();
  Lines want = Join({kDeviceItems,
                     Items({"第9项[读取CA证书]测试成功!", "第10项[验证证书密码]测试成功!", "第11项[PKCS#7签名]测试成功!",
                            "第12项[PKCS#7验签]测试成功!", "第13项[PKCS#7加密]测试成功!", "第14项[PKCS#7解密]测试成功!",
                            "第15项[广东省代码证副本]测试成功!", "第16项[广州市代码证副本]测试成功!",
                            "第17项[深圳市代码证副本]测试成功!", "第18项[深圳市工商营业执照]测试成功!",
                            "第19项[东莞市工商营业执照]测试成功!", "第20项[关闭设备]测试成功!",
                            "第21项[检测数字证书客户端]测试成功!", "第22项[检测证书管理器自动启动的选项]测试成功!",
                            "第23项[检测证书管理器自动注册证书的选项]测试成功!",
                            "第24项[检测证书管理器是否已经启动]测试成功!", "第25项[检测证书注册情况]测试成功!",
                            "第26项[使用注册的签名证书进行PKCS#7签名]测试成功!",
                            "第27项[使用注册的签名证书进行PKCS#7验签]测试成功!",
                            "第28项[使用注册的加密证书进行PKCS#7加密]测试成功!",
                            "第29项[使用注册的加密证书进行PKCS#7解密]测试成功!",
                            "第30项[国密SOF接口 0 纯数据签名验签]测试成功!", "第31项[国密SOF接口 0 P7消息签名验签]测试成功!",
                            "第32项[国密SOF接口 0 P7加解密]测试成功!"})});
  // The run has two lines beyond the listed items: the trust-service number line, then the closing
  // line.
  ASSERT_EQ(lines.size(), want.size() + 2);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + long(want.size())), want);
  // The trust-service number: the length of the first value, then both values joined.
  EXPECT_EQ(lines[want.size()].rfind("信任服务号[12]：SF44", 0), 0u) << lines[want.size()];
  EXPECT_EQ(lines.back(), kEnd);
  // The buttons are turned off when the run starts and back on when it ends.
  EXPECT_EQ(buttons_, (std::vector<bool>{false, true}));
}

TEST_F(Sequence, Sm2KeySkipsTheRsaOnlyChecks) {
  Key("sm2");
  ManagerRunning();
  Lines lines = Run();
  Lines want = Join({kDeviceItems, Items({"第9项[读取CA证书]测试忽略!", "第10项[验证证书密码]测试成功!",
                                          "第11项[PKCS#7签名]测试忽略!", "第12项[PKCS#7验签]测试忽略!",
                                          "第13项[PKCS#7加密]测试忽略!", "第14项[PKCS#7解密]测试忽略!"})});
  // Only the prefix up to item 14 and the tail from item 24 are pinned down; the lines in between
  // are not checked here.
  ASSERT_GE(lines.size(), want.size());
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + long(want.size())), want);
  Lines tail = Items({"第24项[检测证书管理器是否已经启动]测试成功!", "第25项[检测证书注册情况]测试忽略!",
                      "第26项[使用注册的签名证书进行PKCS#7签名]测试忽略!", "第27项[使用注册的签名证书进行PKCS#7验签]测试忽略!",
                      "第28项[使用注册的加密证书进行PKCS#7加密]测试忽略!", "第29项[使用注册的加密证书进行PKCS#7解密]测试忽略!",
                      "第30项[国密SOF接口 0 纯数据签名验签]测试成功!", "第31项[国密SOF接口 0 P7消息签名验签]测试成功!",
                      "第32项[国密SOF接口 0 P7加解密]测试成功!"});
  // The tail is found by its first line and must follow it in order, with nothing in between.
  auto at = std::find(lines.begin(), lines.end(), tail.front());
  ASSERT_NE(at, lines.end());
  ASSERT_GE(size_t(lines.end() - at), tail.size());
  EXPECT_EQ(Lines(at, at + long(tail.size())), tail);
  // An SM2 run writes no line containing the failure word, so skipped items count as skipped and
  // not as failed.
  for (const std::string& line : lines) EXPECT_EQ(line.find("失败"), std::string::npos) << line;
  EXPECT_EQ(lines.back(), kEnd);
}

// Each fault fails at its own check, with its own line; the run goes on to the closing line.
TEST_F(Sequence, FaultsFailAtTheirCheck) {
  // In each case, present lines must appear and absent lines must not. manager set to false hides
  // the manager program, and provider set to false removes the provider's image path for the
  // duration of the run.
  struct Case {
    const char* name;
    const char* profile;
    std::wstring pin;
    bool manager;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    // Defaults to true, so only the last case removes the provider.
    bool provider = true;
  };
  const std::vector<Case> cases = {
      {"damaged certificate", "broken", L"12345678", true,
       {"第7项[读取签名证书]测试成功!", "证书注册失败3!"},
       {"第25项[检测证书注册情况]测试成功!"}},
      {"wrong PIN", "rsa2048", L"87654321", true,
       {"验证证书密码失败,剩余次数为：9", "第20项[关闭设备]测试成功!", "第25项[检测证书注册情况]测试成功!"},
       {"第11项[PKCS#7签名]测试成功!", "第30项[国密SOF接口 0 纯数据签名验签]测试成功!"}},
      {"certificate manager not installed", "rsa2048", L"12345678", false,
       {"没有找到TaviCertManager.exe!", "第32项[国密SOF接口 0 P7加解密]测试成功!"},
       {"第22项[检测证书管理器自动启动的选项]测试成功!", "第24项[检测证书管理器是否已经启动]测试成功!"}},
      {"certificate without the trust-service number", "no_ext", L"12345678", true,
       {"第32项[国密SOF接口 0 P7加解密]测试成功!", "解析证书信任服务号失败!"},
       {}},
      {"key's provider not registered", "rsa2048", L"12345678", true,
       {"第25项[检测证书注册情况]测试成功!", "使用注册的签名证书进行PKCS#7签名失败!",
        "第28项[使用注册的加密证书进行PKCS#7加密]测试成功!", "使用注册的加密证书进行PKCS#7解密失败!"},
       {"第26项[使用注册的签名证书进行PKCS#7签名]测试成功!", "第27项[使用注册的签名证书进行PKCS#7验签]测试成功!"},
       false},
  };
  const std::string manager = certmgr_fixture::product_dir() + "TaviCertManager";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program is renamed away before the run and renamed back right after it, so it is missing
    // only while the sequence looks for it.
    if (!c.manager) ::rename(manager.c_str(), (manager + ".away").c_str());
    std::string id = Key(c.profile);
    ManagerRunning();
    if (!c.provider) ProviderImage(false);
    Lines lines = Run(c.pin);
    if (!c.provider) ProviderImage(true);
    if (!c.manager) ::rename((manager + ".away").c_str(), manager.c_str());
    for (const std::string& line : c.present) EXPECT_TRUE(Has(lines, line)) << line;
    for (const std::string& line : c.absent) EXPECT_FALSE(Has(lines, line)) << line;
    EXPECT_EQ(lines.back(), kEnd);
    // Each case is cleaned up here, as TearDown would, so the next case starts with no key and no
    // mutexes. pop_back drops the id that Key just stored, so TearDown does not remove that key a
    // second time.
    vkey_fixture::remove(id);
    keys_.pop_back();
    for (HANDLE h : handles_) CloseHandle(h);
    handles_.clear();
  }
}

// Without the SAF configuration the SOF part cannot start: its own line, then the rest.
TEST_F(Sequence, MissingSafConfigurationFailsTheSofPart) {
  Key("rsa2048");
  ManagerRunning();
  const std::string cli = winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/config/reh_hwj_shzme.cli";
  // The ASSERT stops the test if the configuration file cannot be moved away; the file is moved
  // back as soon as the run returns.
  ASSERT_EQ(::rename(cli.c_str(), (cli + ".away").c_str()), 0);
  Lines lines = Run();
  ::rename((cli + ".away").c_str(), cli.c_str());
  EXPECT_TRUE(Has(lines, "国密SOF接口初始化失败!"));
  EXPECT_FALSE(Has(lines, "第30项[国密SOF接口 0 纯数据签名验签]测试成功!"));
  EXPECT_EQ(lines.back(), kEnd);
}

TEST_F(Sequence, NoKeyListsTheReaders) {
  Lines lines = Run();
  // Four lines: the intro, the device-type failure, either the list of readers found or the reader
  // error code, and the closing line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "获取设备类型失败!");
  EXPECT_TRUE(lines[2].rfind("发现 ", 0) == 0 || lines[2].rfind("获取读卡器信息失败, 返回错误码: 0x", 0) == 0) << lines[2];
  EXPECT_EQ(lines[3], kEnd);
  EXPECT_EQ(buttons_, (std::vector<bool>{false, true}));
}

TEST_F(Sequence, EmptyPinAsksForItAndRunsNothing) {
  RecordingHost host(L"");
  KeyCheck check(host, testkey_test::quick());
  check.TestKey();
  EXPECT_TRUE(host.Lines().empty());
  EXPECT_TRUE(host.Buttons().empty());
  // An empty PIN writes no line and changes no button; the only effect is the single prompt asking
  // for the PIN.
  EXPECT_EQ(host.Messages(), (std::vector<std::wstring>{L"提示: 请输入密码！"}));
}

// The certificate manager not running: item 24 starts the installed program, which reads the key
// and registers its certificates; items 25 to 29 then pass against what it registered.
TEST_F(Sequence, StartsTheCertificateManagerWhenItIsNotRunning) {
  Key("rsa2048");
  const std::string installed = certmgr_fixture::product_dir() + "TaviCertManager";
  const std::string stub = winport_test::read_file(installed);
  ::unlink(installed.c_str());
  // The installed stub's contents are saved, and the stub is replaced by a link to the built
  // manager so that item 24 starts the real program; the stub is written back after the run.
  ASSERT_EQ(::symlink((winport_test::build_bin_dir() + "/TaviCertManager").c_str(), installed.c_str()), 0);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  auto exists = [](const wchar_t* name) {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (h) CloseHandle(h);
    return h != nullptr;
  };
  CheckTiming timing = testkey_test::quick();
  // 600 rounds of 100 ms add up to 60000 ms, which matches lock_wait_ms.
  timing.lock_rounds = 600;
  timing.lock_round_ms = 100;
  timing.lock_wait_ms = 60000;
  // The wait after the start lasts until the program's mutex exists (a generous bound).
  timing.sleep = [&](int ms) {
    if (ms == timing.manager_start_ms)
      winport_test::wait_for([&] { return exists(L"TAVI数字证书客户端"); }, 60000);
    else
      ::usleep(useconds_t(ms) * 1000);
  };
  timing.manager_start_ms = 3000;
  RecordingHost host;
  KeyCheck check(host, timing);
  check.TestKey();
  Lines lines = host.Lines();

  HWND window = nullptr;
  winport_test::wait_for([&] { return (window = FindWindowW(L"QWidget", L"TAVI数字证书客户端")) != nullptr; }, 60000);
  // The started manager is ended through its window, and the test waits until its mutex is gone
  // before the stub goes back.
  if (window) SendMessageW(window, 3034, 2, 0);
  EXPECT_TRUE(winport_test::wait_for([&] { return !exists(L"TAVI数字证书客户端"); }, 60000));
  ::unlink(installed.c_str());
  winport_test::write_file(installed, stub);

  for (const char* line : {"第24项[检测证书管理器是否已经启动]测试成功!", "第25项[检测证书注册情况]测试成功!",
                           "第26项[使用注册的签名证书进行PKCS#7签名]测试成功!",
                           "第29项[使用注册的加密证书进行PKCS#7解密]测试成功!"})
    EXPECT_TRUE(Has(lines, line)) << line;
  // The first registration failure line is absent, which shows the sequence did see the lock
  // created by the manager it started.
  EXPECT_FALSE(Has(lines, "证书注册失败1!"));
}

// A program that starts but never takes the certificate manager's mutex: item 24 fails and the
// registration items write nothing.
TEST_F(Sequence, ManagerThatDoesNotComeUpFailsItem24) {
  Key("rsa2048");
  // The manager's mutex is never created, so the installed stub is what item 24 starts.
  Lines lines = Run();
  EXPECT_TRUE(Has(lines, "启动证书管理器失败!"));
  // No line at all mentions item 25, whether as a success, a skip or a failure.
  for (const std::string& line : lines) EXPECT_EQ(line.find("第25项"), std::string::npos) << line;
  EXPECT_EQ(lines.back(), kEnd);
}

// The start-up options: a missing or 0 value is set to 1 without a line; the next run reports it.
TEST_F(Sequence, StartupOptionsAreSetWhenMissing) {
  Key("rsa2048");
  // The mutexes are created, but no key loading is run, so the first run exercises only the
  // start-up options.
  ManagerRunning(false);
  HKEY setup = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI\\trustPLX\\SysSetup", 0, KEY_ALL_ACCESS, &setup), 0);
  DWORD zero = 0;
  // The two ways an option can be unset: AutoRun holds 0, and AutoRegister is missing.
  RegSetValueExW(setup, L"AutoRun", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero);
  RegDeleteValueW(setup, L"AutoRegister");
  const char* run_line = "第22项[检测证书管理器自动启动的选项]测试成功!";
  const char* register_line = "第23项[检测证书管理器自动注册证书的选项]测试成功!";
  Lines first = Run();
  // The first run sets both values to 1 but writes neither success line.
  EXPECT_FALSE(Has(first, run_line));
  EXPECT_FALSE(Has(first, register_line));
  for (const wchar_t* name : {L"AutoRun", L"AutoRegister"}) {
    DWORD value = 0, size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueExW(setup, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), 0);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(value, 1u);
  }
  RegCloseKey(setup);
  Lines second = Run();
  EXPECT_TRUE(Has(second, run_line));
  EXPECT_TRUE(Has(second, register_line));
}

// The registration lock: never seen, or held past the wait; the store check runs either way.
TEST_F(Sequence, RegistrationLockFailuresThenTheStoreCheck) {
  Key("rsa2048");
  // The manager's mutex and the key loading are in place, but there is no registration lock, so
  // the sequence never sees the lock and reports failure 1.
  handles_.push_back(CreateMutexW(nullptr, FALSE, L"TAVI数字证书客户端"));
  certmgr_fixture::run_key_loading();
  Lines none = Run();
  auto at = std::find(none.begin(), none.end(), "证书注册失败1!");
  ASSERT_NE(at, none.end());
  // After a lock failure the store check follows directly, and it passes.
  EXPECT_EQ(*(at + 1), "第25项[检测证书注册情况]测试成功!");

  int held = winport_test::spawn_child("hold_com_lock");
  ASSERT_GT(held, 0);
  // The run starts only once the child holds the lock, so the sequence finds it held past its wait
  // and reports failure 2.
  ASSERT_TRUE(winport_test::wait_for([] {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, L"TAVI_COM_LOCK_20100117");
    if (h) CloseHandle(h);
    return h != nullptr;
  }));
  Lines busy = Run();
  at = std::find(busy.begin(), busy.end(), "证书注册失败2!");
  ASSERT_NE(at, busy.end());
  EXPECT_EQ(*(at + 1), "第25项[检测证书注册情况]测试成功!");
  ::kill(held, SIGTERM);
  winport_test::wait_child(held);
}

}  // namespace

// Holds the registration lock until it is ended.
WINPORT_TEST_CHILD(hold_com_lock) {
  // The child creates the mutex as its owner (TRUE), so the lock is held until the child is killed
  // by the signal.
  HANDLE h = CreateMutexW(nullptr, TRUE, L"TAVI_COM_LOCK_20100117");
  if (!h) return 1;
  for (;;) ::pause();
}

namespace {

// The tool sits beside the certificate manager, where the manager starts it from.
TEST(Installer, LaysOutTheToolInTheProductFolder) {
  ASSERT_TRUE(testkey_test::prepare());
  // The installed tool has the .exe name inside the product folder, where the certificate manager
  // starts it from.
  EXPECT_TRUE(PathFileExistsA((certmgr_fixture::product_dir() + "tavi_testkey.exe").c_str()));
}

}  // namespace
