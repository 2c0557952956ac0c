// The stamp-server task against a loopback server: the exact form body with the credential from the
// settings (never in a log line), and what each kind of reply or a refused connection logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppContext.h"
#include "AppSettings.h"
#include "TAVIService.h"
#include "Task/PostToStampServerTask.h"
#include "certmgr_fixture.h"
#include "log_capture.h"
#include "task_support.h"
#include "vkey_fixture.h"
#include "winport/test_http_server.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using task_test::pump_until;
using task_test::qt_core;

const char kPath[] = "/pasp/services/scyService!operateCertlist.do";
const char kBuiltInCredential[] = "lmvrWobnIrr482-lmvrWobn";

// A success reply of exactly `size` bytes, its message filled with "m".
std::string reply_of_size(size_t size) {
  const std::string head = "{\"errorCode\":\"0\",\"errorMsg\":\"", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'm') + tail;
}

std::string config_file() { return winport::root() + "/ProgramData/TAVI/config/cert_manager.json"; }

// One run of the task; false when it did not end.
bool post() {
  PostToStampServerTask task;
  int ends = 0;
  QObject::connect(&task, &TaskBase::sigStatusUpdate, [&](TaskStatus st) { ends += st == kTaskIdle; });
  task.Start();
  return pump_until([&] { return ends == 1; }, 30000);
}

// The masked body as the log lines show it, for the identifier the service holds now.
std::string masked_body() {
  return "[" + PostToStampServerTask::FormatBody("***", winport::wide_to_acp(TAVIService::GetInstance()->GetCertId())) +
         "]";
}

// A process that has read no key posts with the settings of the machine.
WINPORT_TEST_CHILD(post_without_key) {
  qt_core();
  AppContext::GetInstance()->InitIn(winport::utf8_to_wide(certmgr_fixture::product_dir()));
  if (!TAVIService::GetInstance()->GetCertId().empty()) return 10;
  return post() ? 0 : 11;
}

class StampTask : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_core();
    ASSERT_TRUE(certmgr_fixture::prepare());
    std::remove(config_file().c_str());
    AppContext::GetInstance()->InitIn(winport::utf8_to_wide(certmgr_fixture::product_dir()));
    TAVIService::GetInstance()->SetContainerRetryDelay(10);
    certmgr_fixture::run_key_loading();
  }
  void TearDown() override {
    for (auto& id : keys_) vkey_fixture::remove(id);
    certmgr_fixture::run_key_loading();
  }
  void set(const TextSetting& s, const std::string& v) {
    ASSERT_TRUE(AppSettings::Set(AppContext::GetInstance()->GetConfig(), s, v));
  }
  void run() { ASSERT_TRUE(post()); }
  std::vector<std::string> keys_;
};

TEST_F(StampTask, PostsTheFormWithTheCredentialFromTheSettings) {
  winport_test::http_server server("200 OK", "{\"errorCode\":\"0\",\"errorMsg\":\"\"}");
  set(AppSettings::kStampServerUrl, server.url(kPath));
  velora_test::log_capture logs(XLOG_LEVEL_VERBOSE);

  // No key read: the identifier is empty; no credential set: the built-in one, not written to the file.
  ASSERT_EQ(winport_test::run_child("post_without_key"), 0);
  ASSERT_EQ(server.requests().size(), 1u);
  auto r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kPath);
  EXPECT_NE(r.head.find("Content-Type:application/x-www-form-urlencoded;"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, std::string("authId=auth-") + kBuiltInCredential + "&action=cancel&data={\"certId\":\"\"}");
  EXPECT_EQ(winport_test::read_file(config_file()).find("stamp_server_credential"), std::string::npos);

  // A key's identifier and a credential of the settings.
  keys_.push_back("P1");
  ASSERT_TRUE(vkey_fixture::make_key("rsa1024", "P1"));
  certmgr_fixture::run_key_loading();
  set(AppSettings::kStampServerCredential, "Kq7zTest123-Kq7zTest");
  run();
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].body,
            "authId=auth-Kq7zTest123-Kq7zTest&action=cancel&data={\"certId\":\"TV0000004097SF4400001001\"}");
  // The verbose reply lines are there; the credentials are not.
  EXPECT_TRUE(logs.contains("resp_data.length() = 31"));
  EXPECT_TRUE(logs.contains("resp_data.to_str() = ["));
  EXPECT_FALSE(logs.contains(kBuiltInCredential));
  EXPECT_FALSE(logs.contains("Kq7zTest"));
}

TEST_F(StampTask, RepliesAndFailuresGiveTheirLogLines) {
  const std::string whole = reply_of_size(2048), over = reply_of_size(2049);
  const std::string masked = masked_body();
  struct {
    const char* what;
    std::string reply;
    std::vector<std::string> lines;  // expected; empty: no error line at all
  } rows[] = {
      {"success", "{\"errorCode\":\"0\",\"errorMsg\":\"done\"}", {}},
      {"a reply of exactly 2,048 bytes", whole, {}},
      {"failure code",
       "{\"errorCode\":\"1\",\"errorMsg\":\"x\"}",
       {"PostToStampServerTask::run->server response fail [URL] " + masked + " errorCode:[1] errorMsg:[x]"}},
      {"no code", "{\"errorMsg\":\"m\"}", {"server response fail [URL] " + masked + " errorCode:[] errorMsg:[m]"}},
      {"a code that is not a text", "{\"errorCode\":[1],\"errorMsg\":\"m\"}", {"errorCode:[] errorMsg:[m]"}},
      {"not JSON",
       "<html>busy</html>",
       {"PostToStampServerTask::ParseServerResponse->Json::Reader::parse[<html>busy</html>]",
        "PostToStampServerTask::run->ParseServerResponse 0 [URL] " + masked}},
      {"a reply over 2,048 bytes", over, {"PostToStampServerTask::run->xhttp::request[post] -1 [URL] " + masked}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    winport_test::http_server server("200 OK", r.reply);
    const std::string url = server.url(kPath);
    set(AppSettings::kStampServerUrl, url);
    velora_test::log_capture logs;
    run();
    EXPECT_EQ(server.requests().size(), 1u);
    if (r.lines.empty()) {
      EXPECT_EQ(logs.text(), "");
    }
    for (std::string line : r.lines) {
      for (size_t at; (at = line.find("URL")) != std::string::npos;) line.replace(at, 3, url);
      EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.text();
    }
    EXPECT_FALSE(logs.contains(kBuiltInCredential));
  }

  // A refused connection.
  std::string refused = "http://127.0.0.1:1" + std::string(kPath);
  set(AppSettings::kStampServerUrl, refused);
  velora_test::log_capture logs;
  run();
  EXPECT_TRUE(logs.contains("http::request->xhttp_request xrv = -1"));
  EXPECT_TRUE(logs.contains("PostToStampServerTask::run->xhttp::request[post] -1 [" + refused + "] " + masked));
  EXPECT_FALSE(logs.contains(kBuiltInCredential));
}

TEST(StampReply, ParsesTextsAndLeavesTheRestAlone) {
  qt_core();
  PostToStampServerTask task;
  struct {
    const char* reply;
    bool ok;
    const char* code;
    const char* msg;
  } rows[] = {
      {"{\"errorCode\":\"0\",\"errorMsg\":\"fine\"}", true, "0", "fine"},
      {"{\"errorCode\":0}", true, "0", "keep"},
      {"{\"errorCode\":null,\"errorMsg\":{\"a\":1}}", true, "keep", "keep"},
      {"[\"errorCode\",\"0\"]", true, "keep", "keep"},
      {"{\"errorCode\":\"2\" /* note */}", true, "2", "keep"},
      {"", false, "keep", "keep"},
      {"{\"errorCode\":", false, "keep", "keep"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply);
    xbuffer reply(2048);
    reply.assign(r.reply);
    StampServerResponse out{"keep", "keep"};
    EXPECT_EQ(task.ParseServerResponse(reply, out), r.ok);
    EXPECT_EQ(out.errorCode, r.code);
    EXPECT_EQ(out.errorMsg, r.msg);
  }
  // A full buffer grows by one byte for the terminator and is read whole.
  const std::string body = reply_of_size(2048);
  xbuffer full(2048);
  full.assign(body.data(), 2048);
  StampServerResponse out;
  EXPECT_TRUE(task.ParseServerResponse(full, out));
  EXPECT_EQ(out.errorCode, "0");
  EXPECT_EQ(out.errorMsg, std::string(2048 - 31, 'm'));
  EXPECT_EQ(full.capacity(), 2049u);
  EXPECT_EQ(PostToStampServerTask::FormatBody("***", "ID"), "authId=***&action=cancel&data={\"certId\":\"ID\"}");
}

}  // namespace
