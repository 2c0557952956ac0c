// The device and certificate service over simulated keys: the scan and the shared key block, the
// certificates read from the key, their texts and their registration in the user's "MY" store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "TAVIService.h"
#include "certmgr_fixture.h"
#include "tavi_api_cpp.h"
#include "tavi_common.h"
#include "velora/xsysservice.h"
#include "vkey_fixture.h"
#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/service.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/timing.h"

// Allocation on a thread that sets t_failing_allocations fails while it is above 0.
namespace {
thread_local int t_failing_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (t_failing_allocations > 0) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

int shared_no() {
  int v = -100;
  tvc_ukey_shared_get_dev_no(&v);
  return v;
}
int shared_type() {
  int v = -100;
  tvc_ukey_shared_get_dev_type(&v);
  return v;
}
std::string shared_sn() {
  char sn[16] = "junk";
  tvc_ukey_shared_get_dev_sn(sn);
  return sn;
}

std::vector<int> types_of(const DevicePtr& d) {
  std::vector<int> out;
  for (const auto& c : d->GetCerts()) out.push_back(c->GetType());
  return out;
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool ready = false;
    if (!ready) {
      ASSERT_TRUE(certmgr_fixture::install());
      ASSERT_EQ(tvc_ukey_shared_init(), 0);
      ready = true;
    }
    s_ = TAVIService::GetInstance();
    s_->SetContainerRetryDelay(10);
    // A service left with a key by an earlier test forgets it: no key is present now.
    certmgr_fixture::run_key_loading(s_);
  }
  void TearDown() override {
    for (auto& id : keys_) vkey_fixture::remove(id);
    certmgr_fixture::run_key_loading(s_);
  }
  // A new key of the profile, inserted; its id is its serial number.
  std::string insert(const std::string& profile) {
    static int n = 0;
    std::string id = "S" + std::to_string(++n);
    EXPECT_TRUE(vkey_fixture::make_key(profile, id));
    keys_.push_back(id);
    return id;
  }
  std::string journal(const std::string& id) {
    std::string out;
    vkey_fixture::run({"journal", id}, "", &out);
    return out;
  }
  TAVIService* s_ = nullptr;
  std::vector<std::string> keys_;
};

TEST_F(Service, ScanFollowsTheKeyAndPublishesIt) {
  int no = shared_no();
  std::string id = insert("rsa2048");
  ASSERT_TRUE(s_->ScanDevice());
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kNewDevice);
  EXPECT_TRUE(s_->IsDevicePresent());
  EXPECT_EQ(shared_no(), no + 1);
  EXPECT_EQ(shared_type(), 16);
  EXPECT_EQ(shared_sn(), id);
  DevicePtr d = s_->GetDevice();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetType(), 16);
  EXPECT_EQ(d->GetPath(), std::string(s_->GetLastRecord().DevicePath));
  EXPECT_FALSE(d->GetPath().empty());
  EXPECT_EQ(d->GetSerialNumber(), id);
  EXPECT_EQ(d->GetSerialText(), id);
  EXPECT_TRUE(d->GetCerts().empty());

  // The same key again: counted again, nothing else changes.
  ASSERT_TRUE(s_->ScanDevice());
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kSameDevice);
  EXPECT_EQ(shared_no(), no + 2);
  EXPECT_EQ(s_->GetDevice().get(), d.get());

  // Removed: type -1 and no serial published; the device waits for its release.
  vkey_fixture::remove(id);
  ASSERT_TRUE(s_->ScanDevice());
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kDeviceRemoved);
  EXPECT_FALSE(s_->IsDevicePresent());
  EXPECT_EQ(shared_type(), -1);
  EXPECT_EQ(shared_sn(), "");
  EXPECT_EQ(shared_no(), no + 2);
  EXPECT_EQ(s_->GetLastRecord().DeviceType, -99);
  EXPECT_EQ(s_->GetDevice().get(), d.get());
  s_->ReleaseDevice();
  EXPECT_FALSE(s_->GetDevice());
  ASSERT_TRUE(s_->ScanDevice());
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kNoDevice);
}

TEST_F(Service, KeyWithoutSerialLeavesThePublishedOne) {
  for (const char* profile : {"no_sn", "bare"}) {  // "NO_SN" in the file; no file at all
    SCOPED_TRACE(profile);
    tvc_ukey_shared_set_dev_sn("EARLIER");
    std::string id = insert(profile);
    ASSERT_TRUE(s_->ScanDevice());
    EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kNewDevice);
    EXPECT_EQ(shared_sn(), "EARLIER");
    ASSERT_TRUE(s_->GetDevice());
    EXPECT_EQ(s_->GetDevice()->GetSerialNumber(), "");
    EXPECT_EQ(s_->GetDevice()->GetSerialText(), "NO_SN");
    vkey_fixture::remove(id);
    certmgr_fixture::run_key_loading(s_);
  }
}

TEST_F(Service, RunningClientServiceKeepsNumberAndType) {
  const std::string name = "TaviClientService";
  std::wstring command = winport::utf8_to_wide(winport_test::test_service_command(name, "simple"));
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(m);
  SC_HANDLE svc = CreateServiceW(m, L"TaviClientService", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(StartServiceW(svc, 0, nullptr));
  ASSERT_TRUE(winport_test::wait_for([] { return xservice_is_running("TaviClientService") == 0; }, 30000));

  tvc_ukey_shared_set_dev_type(77);
  int no = shared_no();
  std::string id = insert("rsa2048");
  ASSERT_TRUE(s_->ScanDevice());
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kNewDevice);
  EXPECT_EQ(shared_no(), no);
  EXPECT_EQ(shared_type(), 77);
  EXPECT_EQ(shared_sn(), id);  // the serial is always written
  vkey_fixture::remove(id);
  ASSERT_TRUE(s_->ScanDevice());
  EXPECT_EQ(shared_type(), 77);
  EXPECT_EQ(shared_sn(), "");

  SERVICE_STATUS st{};
  EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  EXPECT_TRUE(winport_test::wait_for([] { return xservice_is_running("TaviClientService") != 0; }, 30000));
  EXPECT_TRUE(DeleteService(svc));
  CloseServiceHandle(svc);
  CloseServiceHandle(m);
}

TEST_F(Service, ProbeFailureClearsTheSerialAndKeepsTheDevice) {
  insert("rsa2048");
  ASSERT_TRUE(s_->ScanDevice());
  DevicePtr d = s_->GetDevice();
  // An entry of the device table without its type: devprobe reports a registry failure (-2).
  HKEY entry;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TAVI\\trustPLX\\Vid_096e&Pid_0702", 0, KEY_ALL_ACCESS, &entry),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueA(entry, "DeviceType"), ERROR_SUCCESS);
  RegCloseKey(entry);
  EXPECT_FALSE(s_->ScanDevice());
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kScanFailed);
  EXPECT_EQ(shared_sn(), "");
  EXPECT_EQ(s_->GetDevice().get(), d.get());
  EXPECT_EQ(s_->GetLastRecord().DeviceType, 16);
  ASSERT_TRUE(certmgr_fixture::install());
}

// A key whose device API cannot be opened is read by the next scan.
TEST_F(Service, FailedDeviceOpenLetsTheNextScanReadTheKey) {
  std::string id = insert("rsa1024");
  ASSERT_TRUE(vkey_fixture::add_fault(id, {"--op", "TAVI_Initialize", "--action", "fail", "--arg", "-77"}));
  EXPECT_FALSE(s_->ScanDevice());
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kScanFailed);
  EXPECT_FALSE(s_->GetDevice());
  certmgr_fixture::run_key_loading(s_);
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kNewDevice);
  ASSERT_TRUE(s_->GetDevice());
  EXPECT_EQ(s_->GetDevice()->GetSerialNumber(), id);
  EXPECT_EQ(certmgr_fixture::bound_certs().size(), 2u);
}

TEST_F(Service, AnotherKeyReplacesTheLoadedOne) {
  std::string first = insert("rsa1024");
  certmgr_fixture::run_key_loading(s_);
  ASSERT_EQ(certmgr_fixture::bound_certs().size(), 2u);
  DevicePtr old = s_->GetDevice();
  // Swapped between two scans.
  vkey_fixture::remove(first);
  std::string second = insert("sm2");
  ASSERT_TRUE(s_->ScanDevice());
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kNewDevice);
  EXPECT_EQ(s_->GetState(TAVIService::kUnregisterSlot), 0);
  EXPECT_TRUE(certmgr_fixture::bound_certs().empty());
  // What a reader was given stays as it was.
  for (const auto& c : old->GetCerts()) EXPECT_TRUE(c->IsRegistered());
  EXPECT_NE(s_->GetDevice().get(), old.get());
  EXPECT_EQ(s_->GetDevice()->GetSerialNumber(), second);
}

struct read_row {
  const char* profile;
  std::vector<int> types;
  bool result;
  bool sm2Labels;  // labels 12 and 11 were asked for
};

TEST_F(Service, CertificatesAreTypedByTheirPublicKey) {
  const read_row rows[] = {
      {"rsa1024", {2, 1}, true, true},
      {"sm2", {6, 5}, true, false},
      {"dual", {4, 3, 6, 5}, true, true},
      {"bare", {}, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.profile);
    std::string id = insert(r.profile);
    ASSERT_TRUE(s_->ScanDevice());
    {
      TvhApiScope scope(s_->GetDevice()->GetType());
      EXPECT_EQ(s_->ReadDeviceCerts(), r.result);
    }
    DevicePtr d = s_->GetDevice();
    EXPECT_EQ(types_of(d), r.types);
    EXPECT_EQ(s_->GetState(TAVIService::kReadSlot), r.result ? 0 : 1);
    for (const auto& c : d->GetCerts()) {
      EXPECT_TRUE(c->GetContext());
      EXPECT_EQ(c->GetValidity(), Cert::kValid);
      EXPECT_FALSE(c->GetBase64().empty());
    }
    std::string j = journal(id);
    EXPECT_EQ(j.find("kind=47") != std::string::npos, r.sm2Labels) << j;
    vkey_fixture::remove(id);
    certmgr_fixture::run_key_loading(s_);
  }
}

TEST_F(Service, ReadWithoutDeviceReadsNothing) {
  ASSERT_FALSE(s_->GetDevice());
  EXPECT_FALSE(s_->ReadDeviceCerts());
  EXPECT_EQ(s_->GetState(TAVIService::kReadSlot), 1);
}

TEST_F(Service, RegistersTheKeysCertificatesBoundToTheProvider) {
  insert("rsa1024");
  certmgr_fixture::run_key_loading(s_);
  EXPECT_EQ(s_->GetState(TAVIService::kRegisterSlot), 0);
  auto bound = certmgr_fixture::bound_certs();
  ASSERT_EQ(bound.size(), 2u);
  DevicePtr d = s_->GetDevice();
  struct expect_row {
    int type;
    const wchar_t* name;
    const wchar_t* container;
    DWORD keySpec;
  } rows[] = {{2, L"RSA1024 Test User(签名证书-1024)", L"LAB_USERCERT_SIG", AT_SIGNATURE},
              {1, L"RSA1024 Test User(加密证书-1024)", L"LAB_USERCERT_ENC", AT_KEYEXCHANGE}};
  for (const auto& r : rows) {
    CertPtr c = d->GetCert(r.type);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->IsRegistered());
    bool found = false;
    for (const auto& b : bound) {
      if (b.der.size() != c->GetDer().length() || !std::equal(b.der.begin(), b.der.end(), c->GetDer().data())) continue;
      found = true;
      EXPECT_EQ(b.friendly_name, r.name);
      EXPECT_EQ(b.container, r.container);
      EXPECT_EQ(b.key_spec, r.keySpec);
    }
    EXPECT_TRUE(found) << r.type;
  }
  // Registering again replaces the entries.
  s_->RegisterDeviceCerts();
  EXPECT_EQ(certmgr_fixture::bound_certs().size(), 2u);

  s_->UnregisterDeviceCerts();
  EXPECT_EQ(s_->GetState(TAVIService::kUnregisterSlot), 0);
  EXPECT_TRUE(certmgr_fixture::bound_certs().empty());
  for (const auto& c : s_->GetDevice()->GetCerts()) EXPECT_FALSE(c->IsRegistered());
}

TEST_F(Service, FriendlyNamesWithoutOrWithALongHolderName) {
  insert("rsa2048");
  ASSERT_TRUE(s_->ScanDevice());
  DevicePtr d = s_->GetDevice();
  {
    TvhApiScope scope(d->GetType());
    ASSERT_TRUE(s_->ReadDeviceCerts());
  }
  // No texts built: the holder's name is empty.
  s_->RegisterDeviceCerts();
  std::vector<std::wstring> names;
  for (const auto& b : certmgr_fixture::bound_certs()) names.push_back(b.friendly_name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"(加密证书-2048)", L"(签名证书-2048)"}));
  // A name that does not fit 255 characters loses the end of the holder's name, not the kind.
  {
    auto hold = s_->Lock();
    s_->GetDevice()->GetCert(4)->SetSubjectCN(std::wstring(300, L'x'));
    s_->RegisterDeviceCerts();
  }
  for (const auto& b : certmgr_fixture::bound_certs()) {
    if (b.container != L"LAB_USERCERT_SIG") continue;
    EXPECT_EQ(b.friendly_name.size(), 255u);
    EXPECT_EQ(b.friendly_name, std::wstring(255 - 11, L'x') + L"(签名证书-2048)");
  }
}

// Registration in a process whose certificate store cannot be opened: the certificates stay
// unregistered and slot 4 says so.
WINPORT_TEST_CHILD(register_without_store) {
  ::setenv("WINPORT_HIDRAW", "0", 1);
  TAVIService* s = TAVIService::GetInstance();
  s->SetContainerRetryDelay(0);
  if (!s->ScanDevice() || s->GetState(TAVIService::kScanSlot) != TAVIService::kNewDevice) return 10;
  DevicePtr d = s->GetDevice();
  try {
    TvhApiScope scope(d->GetType());
    if (!s->ReadDeviceCerts()) return 11;
  } catch (const velora::exception&) {
    return 12;
  }
  s->RegisterDeviceCerts();
  if (s->GetState(TAVIService::kRegisterSlot) != 1) return 13;
  d = s->GetDevice();
  if (d->GetCerts().size() != 2) return 14;
  for (const auto& c : d->GetCerts())
    if (c->IsRegistered()) return 15;
  return 0;
}

TEST_F(Service, FailedRegistrationIsReported) {
  insert("rsa2048");
  // The user's store database is a folder for the child's run.
  const std::string db = winport::root() + "/Users/" + winport::user_name() + "/certstores.db";
  bool had = ::rename(db.c_str(), (db + ".saved").c_str()) == 0;
  ASSERT_EQ(::mkdir(db.c_str(), 0700), 0);
  int code = winport_test::run_child("register_without_store");
  ::rmdir(db.c_str());
  if (had) ::rename((db + ".saved").c_str(), db.c_str());
  EXPECT_EQ(code, 0);
}

// A certificate Windows cannot parse stays in the list; texts and registration pass it by.
TEST_F(Service, CertificateWithoutContextIsPassedBy) {
  insert("broken");
  certmgr_fixture::run_key_loading(s_);
  DevicePtr d = s_->GetDevice();
  ASSERT_TRUE(d);
  EXPECT_EQ(types_of(d), (std::vector<int>{4, 3}));
  CertPtr bad = d->GetCert(4), good = d->GetCert(3);
  EXPECT_FALSE(bad->GetContext());
  EXPECT_EQ(bad->GetValidity(), Cert::kUnknown);
  EXPECT_TRUE(bad->GetSubjectCN().empty());
  EXPECT_FALSE(bad->IsRegistered());
  EXPECT_EQ(good->GetSubjectCN(), L"RSA2048 Test User");
  EXPECT_TRUE(good->IsRegistered());
  auto bound = certmgr_fixture::bound_certs();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].container, L"LAB_USERCERT_ENC");
  s_->UnregisterDeviceCerts();
  EXPECT_EQ(s_->GetState(TAVIService::kUnregisterSlot), 0);
  EXPECT_TRUE(certmgr_fixture::bound_certs().empty());
}

TEST_F(Service, TextsOfTheKeysCertificates) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  insert("rsa1024");
  certmgr_fixture::run_key_loading(s_);
  EXPECT_EQ(s_->GetState(TAVIService::kTextSlot), 0);
  DevicePtr d = s_->GetDevice();
  CertPtr sig = d->GetCert(2);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->GetSubjectCN(), L"RSA1024 Test User");
  EXPECT_EQ(sig->GetIssuerCN(), L"TAVI Norvale Certificate Authority");
  EXPECT_EQ(sig->GetSubjectO(), L"TAVI Test");
  EXPECT_EQ(sig->GetSubjectL(), L"Shenzhen");
  EXPECT_EQ(sig->GetSubjectS(), L"Guangdong");
  EXPECT_EQ(sig->GetSubjectC(), L"CN");
  // The identifier joins the values of 1.2.86.21.1.1 and 1.2.86.21.1.3 (serial 0x1001).
  EXPECT_EQ(sig->GetCertId(), L"TV0000004097SF4400001001");
  EXPECT_EQ(s_->GetCertId(), sig->GetCertId());
  EXPECT_FALSE(sig->GetInfoText().empty());
  EXPECT_EQ(s_->GetInfoText(), sig->GetInfoText());
  // 2020-01-01 00:00:00 to 2049-12-31 23:59:59 UTC, in Shanghai time.
  EXPECT_EQ(sig->GetPeriodText(), L"2020年01月01日 到 2050年01月01日");
  EXPECT_EQ(d->GetCert(1)->GetCertId(), L"TV0000004098SF4400001002");
  EXPECT_EQ(s_->GetCertId(), L"TV0000004097SF4400001001");
}

// A certificate without 1.2.86.21.1.3: its step stops after the names of holder and issuer.
TEST_F(Service, TextsOfACertificateWithoutThePrivateExtension) {
  insert("no_ext");
  certmgr_fixture::run_key_loading(s_);
  EXPECT_EQ(s_->GetState(TAVIService::kTextSlot), 1);
  CertPtr sig = s_->GetDevice()->GetCert(4);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->GetSubjectCN(), L"RSA2048 No13 User");
  EXPECT_EQ(sig->GetIssuerCN(), L"TAVI Public CA1");
  EXPECT_TRUE(sig->GetCertId().empty());
  EXPECT_TRUE(sig->GetInfoText().empty());
  EXPECT_TRUE(sig->GetPeriodText().empty());
  EXPECT_TRUE(sig->GetSubjectO().empty());
  // Registered all the same.
  EXPECT_EQ(certmgr_fixture::bound_certs().size(), 2u);
}

TEST_F(Service, StatusTextsOfExpiredAndNotYetValidKeys) {
  struct row {
    const char* profile;
    int validity;
    const wchar_t* statusStart;
    const wchar_t* statusEnd;
  } rows[] = {
      {"expired", Cert::kExpired, L" 证书已过期", L"天，请及时更新证书!"},
      {"notyet", Cert::kNotYetValid, L" 证书还有", L"天开始生效!"},
      {"rsa2048", Cert::kValid, L" 证书有效期还有", L"天"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.profile);
    std::string id = insert(r.profile);
    certmgr_fixture::run_key_loading(s_);
    CertPtr sig = s_->GetDevice()->GetCert(4);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->GetValidity(), r.validity);
    std::wstring status = TAVIService::GetCertStatusText(sig);
    std::wstring n = std::to_wstring(int(std::ceil(sig->GetDays())));
    EXPECT_EQ(status, r.statusStart + n + r.statusEnd);
    vkey_fixture::remove(id);
    certmgr_fixture::run_key_loading(s_);
  }
}

// Two threads scanning at the same moment: one loads the key, the other finds it loaded.
TEST_F(Service, TwoThreadsScanningAtOnce) {
  int no = shared_no();
  std::string id = insert("rsa2048");
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> go{0};
    int states[2] = {0, 0};
    bool results[2] = {false, false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        ++go;
        while (go.load() < 2) {
        }
        auto hold = s_->Lock();
        results[t] = s_->ScanDevice();
        states[t] = s_->GetState(TAVIService::kScanSlot);
      });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(results[0] && results[1]);
    std::vector<int> got{states[0], states[1]};
    std::sort(got.begin(), got.end());
    if (round == 0)
      EXPECT_EQ(got, (std::vector<int>{TAVIService::kSameDevice, TAVIService::kNewDevice}));
    else
      EXPECT_EQ(got, (std::vector<int>{TAVIService::kSameDevice, TAVIService::kSameDevice}));
  }
  EXPECT_EQ(shared_no(), no + 6);
  EXPECT_EQ(s_->GetDevice()->GetSerialNumber(), id);
  EXPECT_EQ(shared_sn(), id);
}

// A run in progress holds the service: another thread's getters answer at once with the state as
// the last run left it, the run's own thread sees what it has done, and the end of the run shows it.
TEST_F(Service, GettersDoNotWaitForARunInProgress) {
  std::string id = insert("rsa2048");
  std::promise<void> scanned, release;
  std::shared_future<void> released = release.get_future().share();
  DevicePtr seenByRun;
  std::thread run([&] {
    auto hold = s_->Lock();
    s_->ScanDevice();
    seenByRun = s_->GetDevice();
    scanned.set_value();
    released.wait();
  });
  scanned.get_future().wait();
  EXPECT_FALSE(s_->GetDevice());
  EXPECT_FALSE(s_->IsDevicePresent());
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kNoDevice);
  release.set_value();
  run.join();
  ASSERT_TRUE(seenByRun);
  EXPECT_EQ(seenByRun->GetSerialNumber(), id);
  EXPECT_EQ(s_->GetDevice(), seenByRun);
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kNewDevice);
}

// Two key-loading runs at once, while a third thread reads the service: the key is read and
// registered once, and the state stays whole.
TEST_F(Service, TwoRunsAtOnceLeaveConsistentState) {
  std::string id = insert("dual");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      DevicePtr d = s_->GetDevice();
      if (d) (void)d->GetSerialNumber().size();
      (void)s_->GetState(TAVIService::kScanSlot);
      (void)s_->GetCertId();
      (void)s_->IsDevicePresent();
    }
  });
  std::thread a([&] { certmgr_fixture::run_key_loading(s_); });
  std::thread b([&] { certmgr_fixture::run_key_loading(s_); });
  a.join();
  b.join();
  DevicePtr d = s_->GetDevice();
  ASSERT_TRUE(d);
  EXPECT_EQ(types_of(d), (std::vector<int>{4, 3, 6, 5}));
  for (const auto& c : d->GetCerts()) EXPECT_TRUE(c->IsRegistered());
  EXPECT_EQ(certmgr_fixture::bound_certs().size(), 4u);
  EXPECT_EQ(s_->GetState(TAVIService::kScanSlot), TAVIService::kSameDevice);

  vkey_fixture::remove(id);
  std::thread c([&] { certmgr_fixture::run_key_loading(s_); });
  std::thread e([&] { certmgr_fixture::run_key_loading(s_); });
  c.join();
  e.join();
  stop = true;
  reader.join();
  EXPECT_FALSE(s_->GetDevice());
  EXPECT_TRUE(certmgr_fixture::bound_certs().empty());
  int last = s_->GetState(TAVIService::kScanSlot);
  EXPECT_EQ(last, TAVIService::kNoDevice);
}


// A reader keeps the device it was given while later holders of the lock read certificates,
// register them and remove them; each release of the lock shows the new state. The application's
// flag belongs to the key, whichever copy it is set on.
TEST_F(Service, APublishedDeviceNeverChanges) {
  insert("rsa1024");
  ASSERT_TRUE(s_->ScanDevice());
  DevicePtr scanned = s_->GetDevice();
  ASSERT_TRUE(scanned);
  {
    TvhApiScope scope(scanned->GetType());
    ASSERT_TRUE(s_->ReadDeviceCerts());
  }
  EXPECT_TRUE(scanned->GetCerts().empty());
  DevicePtr read = s_->GetDevice();
  ASSERT_EQ(types_of(read), (std::vector<int>{2, 1}));
  s_->RegisterDeviceCerts();
  for (const auto& c : read->GetCerts()) EXPECT_FALSE(c->IsRegistered());
  DevicePtr registered = s_->GetDevice();
  ASSERT_EQ(types_of(registered), (std::vector<int>{2, 1}));
  for (const auto& c : registered->GetCerts()) EXPECT_TRUE(c->IsRegistered());
  // A scan that finds the same key changes nothing: the reader's device is still the current one.
  ASSERT_TRUE(s_->ScanDevice());
  EXPECT_EQ(s_->GetDevice(), registered);
  registered->SetAppFlag(true);
  s_->UnregisterDeviceCerts();
  for (const auto& c : registered->GetCerts()) EXPECT_TRUE(c->IsRegistered());
  DevicePtr now = s_->GetDevice();
  for (const auto& c : now->GetCerts()) EXPECT_FALSE(c->IsRegistered());
  EXPECT_TRUE(now->GetAppFlag());
  EXPECT_EQ(now->GetCert(2)->GetSubjectCN(), registered->GetCert(2)->GetSubjectCN());
  EXPECT_NE(now->GetCert(2)->GetContext(), registered->GetCert(2)->GetContext());
}

// Publishing the view as the lock is released fails (no memory): the lock is released all the
// same, readers keep the view before, and the next release shows the state.
TEST_F(Service, ReleaseWhosePublishingFailsFreesTheLock) {
  insert("rsa1024");
  certmgr_fixture::run_key_loading(s_);
  DevicePtr before = s_->GetDevice();
  ASSERT_TRUE(before);
  {
    auto hold = s_->Lock();
    s_->UnregisterDeviceCerts();
    EXPECT_EQ(s_->GetState(4242), 0);  // a slot no reader has seen: the view must grow
    t_failing_allocations = 1;
  }
  t_failing_allocations = 0;
  EXPECT_EQ(s_->GetDevice(), before);
  for (const auto& c : s_->GetDevice()->GetCerts()) EXPECT_TRUE(c->IsRegistered());
  auto other = std::async(std::launch::async, [this] {
    auto hold = s_->Lock();
    return s_->GetState(TAVIService::kUnregisterSlot);
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(other.get(), 0);
  for (const auto& c : s_->GetDevice()->GetCerts()) EXPECT_FALSE(c->IsRegistered());
}
}  // namespace
