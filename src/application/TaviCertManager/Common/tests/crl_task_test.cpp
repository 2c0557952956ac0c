// The revocation-list task over simulated keys and a loopback list server: current local lists are
// used without a request, expired or missing ones are downloaded and stored, damaged downloads
// delete the local copy, failed downloads keep it, and only lists that the certificate's issuer
// signed can mark a certificate revoked. A standard user's checks, each in a process of its own,
// find, read and delete the lists its earlier checks kept in its own place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "AppContext.h"
#include "AppSettings.h"
#include "TAVIService.h"
#include "Task/CheckCertCRLTask.h"
#include "certmgr_fixture.h"
#include "crl_server_double.h"
#include "log_capture.h"
#include "task_support.h"
#include "velora/tvproduct.h"
#include "velora/xcert_parse.h"
#include "velora/xfile.h"
#include "vkey_fixture.h"
#include "winport/fs.h"
#include "winport/object_server.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using task_test::pump_until;
using task_test::qt_core;

struct kind_row {
  const char* ca;        // fixture CA prefix
  const char* file;      // local file and URL path name
  const TextSetting* url;
};
const kind_row kKinds[] = {
    {"ca_norvale", "TAVI_Norvale_Certificate_Authority.crl", &AppSettings::kCrlRsa1024},
    {"ca_public1", "TAVI_Public_CA1.crl", &AppSettings::kCrlPublicCa1},
    {"ca_certora", "TAVI_Certora_E1_CA.crl", &AppSettings::kCrlCertoraE1Ca},
};
// Index into kKinds of each authority.
enum { kNorvale = 0, kPublic1 = 1, kCertora = 2 };

std::string local_path(int k) {
  return winport::wide_to_utf8(tavi_cat_path_w((L"config/" + winport::utf8_to_wide(kKinds[k].file)).c_str(), 2));
}
std::string url_path(int k) { return std::string("/crl/") + kKinds[k].file; }
std::string bytes(const xbuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.length()); }
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// As nobody, one check of the certificate manager's list of Public CA1, whose URL is argv[1], in a
// process of its own as each run of the manager is. argv[2]: "fetch" (the list is downloaded),
// "check" (the certificate of fixture file argv[3] is revoked by the list the check holds after) or
// "damaged" (a damaged copy of the list is written first). 0 when it went so.
WINPORT_TEST_CHILD(nobody_checks_list) {
  if (!winport_test::become_nobody()) return 20;
  qt_core();
  AppContext::GetInstance()->InitIn(winport::utf8_to_wide(certmgr_fixture::product_dir()));
  // The list's address is root's setting, set by the test.
  const std::string mode = argv[1];
  if (mode == "damaged") velora::file::write(local_path(kPublic1), "damaged", 7, "wb");
  CheckCertCRLTask task;
  task.UpdateCRLFile(2, task.GetCrl(2));
  if (mode != "check") return 0;
  const auto der = vkey_fixture::read(argv[2]);
  xbuffer cert;
  cert.assign(der.data(), static_cast<uint32_t>(der.size()));
  xcert_revoked_info info;
  return check_is_revoked(cert, task.GetCrl(2), info) == -301 ? 0 : 1;
}

class CrlTask : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_core();
    ASSERT_TRUE(certmgr_fixture::prepare());
    AppContext::GetInstance()->InitIn(winport::utf8_to_wide(certmgr_fixture::product_dir()));
    for (auto& ca : cas_) {
      ASSERT_TRUE(ca->ok());
      ASSERT_TRUE(ca->trust_on_machine());
    }
    s_ = TAVIService::GetInstance();
    s_->SetContainerRetryDelay(10);
    certmgr_fixture::run_key_loading(s_);
    for (int k = 0; k < 3; ++k) {
      std::remove(local_path(k).c_str());
      point(k, server_.url(url_path(k)));
    }
  }
  void TearDown() override {
    for (auto& id : keys_) vkey_fixture::remove(id);
    certmgr_fixture::run_key_loading(s_);
  }
  void point(int k, const std::string& url) {
    ASSERT_TRUE(AppSettings::Set(AppContext::GetInstance()->GetConfig(), *kKinds[k].url, url));
  }
  // A key of the profile, loaded (certificates read, texts built, registered).
  void load(const std::string& profile) {
    static int n = 0;
    std::string id = "C" + std::to_string(++n);
    ASSERT_TRUE(vkey_fixture::make_key(profile, id));
    keys_.push_back(id);
    certmgr_fixture::run_key_loading(s_);
    ASSERT_TRUE(s_->GetDevice());
  }
  // The loaded certificate with the DER of fixture file `name`.
  CertPtr cert(const std::string& name) {
    auto der = vkey_fixture::read(name);
    for (const auto& c : s_->GetDevice()->GetCerts())
      if (bytes(c->GetDer()) == std::string(der.begin(), der.end())) return c;
    ADD_FAILURE() << "no certificate " << name;
    return std::make_shared<Cert>(0);
  }
  std::vector<unsigned char> serial(const std::string& name) { return crl_double::serial_of(vkey_fixture::read(name)); }
  void write_local(int k, const xbuffer& list) { winport_test::write_file(local_path(k), bytes(list)); }
  void run(CheckCertCRLTask& task) {
    int ends = 0;
    auto c = QObject::connect(&task, &TaskBase::sigStatusUpdate, [&](TaskStatus st) { ends += st == kTaskIdle; });
    task.Start();
    EXPECT_TRUE(pump_until([&] { return ends == 1; }, 30000));
    QObject::disconnect(c);
  }

  crl_double::authority norvale_{"ca_norvale"}, public1_{"ca_public1"}, certora_{"ca_certora"};
  crl_double::authority* cas_[3] = {&norvale_, &public1_, &certora_};
  crl_double::server server_;
  TAVIService* s_ = nullptr;
  std::vector<std::string> keys_;
};

TEST_F(CrlTask, CurrentLocalListsAreUsedWithoutARequest) {
  struct {
    const char* profile;
    int kind;
    const char* sig;
    const char* enc;
  } rows[] = {{"rsa1024", kNorvale, "rsa1024_sig.der", "rsa1024_enc.der"},
              {"rsa2048", kPublic1, "rsa2048_sig.der", "rsa2048_enc.der"},
              {"sm2", kCertora, "sm2_sig.der", "sm2_enc.der"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.profile);
    load(r.profile);
    for (int k = 0; k < 3; ++k) write_local(k, cas_[k]->list(k == r.kind ? std::vector<std::vector<unsigned char>>{serial(r.sig)}
                                                                             : std::vector<std::vector<unsigned char>>{}));
    EXPECT_EQ(cert(r.sig)->GetValidity(), Cert::kValid);
    CheckCertCRLTask task;
    run(task);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(cert(r.sig)->GetValidity(), Cert::kRevoked);
    EXPECT_EQ(cert(r.enc)->GetValidity(), Cert::kValid);
    vkey_fixture::remove(keys_.back());
    certmgr_fixture::run_key_loading(s_);
  }
}

TEST_F(CrlTask, ExpiredOrMissingListsAreDownloadedAndStored) {
  load("rsa2048");
  write_local(kNorvale, norvale_.list({}));
  write_local(kPublic1, public1_.list({serial("rsa2048_sig.der")}, -3600));  // expired
  // Kind 3 has no local list.
  xbuffer fresh = public1_.list({serial("rsa2048_enc.der")});
  xbuffer certora = certora_.list({});
  server_.serve(url_path(kPublic1), fresh);
  server_.serve(url_path(kCertora), certora);
  CheckCertCRLTask task;
  run(task);
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.count(url_path(kPublic1)), 1u);
  EXPECT_EQ(server_.count(url_path(kCertora)), 1u);
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(winport_test::read_file(local_path(kPublic1)), bytes(fresh));
  EXPECT_EQ(winport_test::read_file(local_path(kCertora)), bytes(certora));
  EXPECT_EQ(bytes(task.GetCrl(2)), bytes(fresh));
  // The downloaded list decides: the encryption certificate is listed, the signing one no longer.
  EXPECT_EQ(cert("rsa2048_enc.der")->GetValidity(), Cert::kRevoked);
  EXPECT_EQ(cert("rsa2048_sig.der")->GetValidity(), Cert::kValid);

  // The next run finds them current.
  server_.clear_requests();
  run(task);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CrlTask, DamagedDownloadDeletesTheLocalListAndFailedDownloadKeepsIt) {
  velora_test::log_capture logs;
  load("rsa2048");
  write_local(kNorvale, norvale_.list({}));
  write_local(kCertora, certora_.list({}));
  xbuffer expired = public1_.list({serial("rsa2048_sig.der")}, -3600);

  // A refused connection: the expired list stays and is used for this run.
  write_local(kPublic1, expired);
  point(kPublic1, "http://127.0.0.1:1/crl/TAVI_Public_CA1.crl");
  {
    CheckCertCRLTask task;
    run(task);
  }
  EXPECT_TRUE(logs.contains("CheckCertCRLTask::UpdateCRLFile->xhttp::request -1 [http://127.0.0.1:1/crl/TAVI_Public_CA1.crl]"));
  EXPECT_EQ(winport_test::read_file(local_path(kPublic1)), bytes(expired));
  EXPECT_EQ(cert("rsa2048_sig.der")->GetValidity(), Cert::kRevoked);

  // A damaged download: the local copy goes, so that the next run downloads again.
  cert("rsa2048_sig.der")->SetValidity(Cert::kValid);
  point(kPublic1, server_.url(url_path(kPublic1)));
  server_.set_route(url_path(kPublic1), "200 OK", "this is not a revocation list");
  CheckCertCRLTask task;
  run(task);
  EXPECT_FALSE(exists(local_path(kPublic1)));
  EXPECT_TRUE(logs.contains("CheckCertCRLTask::UpdateCRLFile->xcert_parse_crl(download) -100"));
  EXPECT_EQ(bytes(task.GetCrl(2)), bytes(expired));  // the buffer keeps the list it had
  EXPECT_EQ(cert("rsa2048_sig.der")->GetValidity(), Cert::kRevoked);
  run(task);
  EXPECT_EQ(server_.count(url_path(kPublic1)), 2u);

  // A damaged local list is deleted and downloaded again.
  write_local(kPublic1, xbuffer("damaged"));
  server_.serve(url_path(kPublic1), public1_.list({}));
  run(task);
  EXPECT_TRUE(logs.contains("CheckCertCRLTask::UpdateCRLFile->xcert_parse_crl -100"));
  EXPECT_EQ(winport_test::read_file(local_path(kPublic1)), bytes(task.GetCrl(2)));
  EXPECT_EQ(server_.count(url_path(kPublic1)), 3u);
}

TEST_F(CrlTask, ListsNotSignedByTheIssuerMarkNothing) {
  load("rsa2048");
  write_local(kNorvale, norvale_.list({}));
  write_local(kCertora, certora_.list({}));
  const auto sig = serial("rsa2048_sig.der");
  struct {
    const char* what;
    xbuffer list;
    bool stored;  // a list that its own issuer signed is kept, but cannot vouch for another issuer
  } rows[] = {
      {"in the issuer's name, signed by a foreign CA", public1_.list({sig}, 7 * 86400, norvale_.key()), false},
      {"a foreign CA's own list", norvale_.list({sig}), true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    velora_test::log_capture logs;
    std::remove(local_path(kPublic1).c_str());
    server_.serve(url_path(kPublic1), r.list);
    CheckCertCRLTask task;
    run(task);
    EXPECT_EQ(exists(local_path(kPublic1)), r.stored);
    EXPECT_EQ(cert("rsa2048_sig.der")->GetValidity(), Cert::kValid);
    EXPECT_TRUE(logs.contains("CheckCertCRLTask->check_is_revoked -100"));
    // A local list of that kind is refused the same way and downloaded anew.
    write_local(kPublic1, r.list);
    server_.clear_requests();
    run(task);
    EXPECT_EQ(server_.count(url_path(kPublic1)), r.stored ? 0u : 1u);
    EXPECT_EQ(cert("rsa2048_sig.der")->GetValidity(), Cert::kValid);
  }
}

TEST_F(CrlTask, UnknownIssuersAreLoggedAndLeftAlone) {
  load("rsa1024");
  for (int k = 0; k < 3; ++k) write_local(k, cas_[k]->list({serial("rsa1024_sig.der"), serial("rsa1024_enc.der")}));
  // An issuer name that differs only in letter case is unknown.
  cert("rsa1024_sig.der")->SetIssuerCN(L"TAVI NORVALE Certificate Authority");
  cert("rsa1024_enc.der")->SetIssuerCN(L"Someone Else");
  velora_test::log_capture logs;
  CheckCertCRLTask task;
  run(task);
  EXPECT_TRUE(logs.contains("CheckCertCRLTask->Unknow cert issuer [TAVI NORVALE Certificate Authority]"));
  EXPECT_TRUE(logs.contains("CheckCertCRLTask->Unknow cert issuer [Someone Else]"));
  EXPECT_EQ(cert("rsa1024_sig.der")->GetValidity(), Cert::kValid);
  EXPECT_EQ(cert("rsa1024_enc.der")->GetValidity(), Cert::kValid);
}

// A standard user's list lies in its own place: each later check of the user's finds it (no
// download while it is current), reads it (with the list's server down it still marks the revoked
// certificate), and deletes a damaged one; the machine's folder is never written.
TEST_F(CrlTask, AStandardUsersListIsFoundReadAndDeletedByItsNextChecks) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and nobody";
  // Other users read the machine's CA certificates through root's object server.
  ASSERT_TRUE(winport::start_object_server());
  const std::string r = winport::root(), profile = r + "/Users/" + winport::user_name_of(winport_test::nobody_uid());
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  ASSERT_EQ(0, ::mkdir(profile.c_str(), 0700));
  ASSERT_EQ(0, ::chown(profile.c_str(), winport_test::nobody_uid(), static_cast<gid_t>(-1)));
  ASSERT_EQ(0, ::chmod(r.c_str(), 0755));
  const std::string machine = local_path(kPublic1);
  const std::string own = profile + "/AppData/Local/VirtualStore" + machine.substr(r.size());
  const std::string url = server_.url(url_path(kPublic1)), down = "http://127.0.0.1:1" + url_path(kPublic1);
  const xbuffer list = public1_.list({serial("rsa2048_sig.der")});
  server_.serve(url_path(kPublic1), list);

  point(kPublic1, url);
  EXPECT_EQ(0, winport_test::run_child("nobody_checks_list", {"fetch"}));
  EXPECT_EQ(bytes(list), winport_test::read_file(own));
  EXPECT_FALSE(exists(machine));
  EXPECT_EQ(1u, server_.count(url_path(kPublic1)));
  // Current: found and read, not downloaded again.
  EXPECT_EQ(0, winport_test::run_child("nobody_checks_list", {"check", "rsa2048_sig.der"}));
  EXPECT_EQ(1u, server_.count(url_path(kPublic1)));
  // The list's server down: the kept list still marks the certificate.
  point(kPublic1, down);
  EXPECT_EQ(0, winport_test::run_child("nobody_checks_list", {"check", "rsa2048_sig.der"}));
  // A damaged list of the user's is deleted, so that the next check downloads it again.
  EXPECT_EQ(0, winport_test::run_child("nobody_checks_list", {"damaged"}));
  EXPECT_FALSE(exists(own));
  EXPECT_FALSE(exists(machine));
  ::chmod(r.c_str(), 0700);
  std::filesystem::remove_all(profile, ec);
}

TEST_F(CrlTask, WithoutAKeyNothingIsFetched) {
  CheckCertCRLTask task;
  run(task);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(task.GetCrl(1).length(), 0u);
  EXPECT_EQ(task.GetCrl(1).capacity(), 0x200000u);
}

}  // namespace
