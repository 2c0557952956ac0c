// The information system's payload, its SOAP client against the server double (HTTP and HTTPS),
// the service's query with the key's certificate and the task that runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AppContext.h"
#include "AppSettings.h"
#include "InfoSystem/InfoSystemPayload.h"
#include "InfoSystem/InfoSystemService.h"
#include "TAVIService.h"
#include "bean/Cert.h"
#include "tavi_api_cpp.h"
#include "Task/InfoSystemServiceTask.h"
#include "certmgr_fixture.h"
#include "info_system_double.h"
#include "log_capture.h"
#include "task_support.h"
#include "vkey_fixture.h"
#include "winport/test_http_server.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using task_test::pump_until;
using task_test::qt_core;

// ToXml writes this declaration as the first line, and each expected document below is built by
// appending to it.
const char kDeclaration[] = "<?xml version='1.0' encoding='utf-8' ?>";

// std::getline splits the text at each '\n' and adds no element after a final newline. So
// "</request>\n\n" yields "</request>" and then one empty string, which is why a two-entry
// document comes out as six lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ToXml writes the declaration and a newline, then the request element with one tab-indented line
// per entry, then a blank line. With no entries the element is self-closing, an empty value
// becomes a self-closing child, and the five XML special characters are escaped. The entries
// themselves are left as they were.
TEST(InfoSystemPayload, WritesTheRequestDocument) {
  struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> items;
    std::string xml;
  } rows[] = {
      {"no entries", {}, std::string(kDeclaration) + "\n<request/>\n\n"},
      {"one entry", {{"version", "1"}}, std::string(kDeclaration) + "\n<request>\n\t<version>1</version>\n</request>\n\n"},
      {"an empty value", {{"appinfo", ""}}, std::string(kDeclaration) + "\n<request>\n\t<appinfo/>\n</request>\n\n"},
      {"characters to escape",
       {{"usercert", "a<b>&'\""}},
       std::string(kDeclaration) + "\n<request>\n\t<usercert>a&lt;b&gt;&amp;&apos;&quot;</usercert>\n</request>\n\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    InfoSystemPayload p;
    // Keys in each row are distinct, so the map ends with exactly as many entries as the row
    // lists, which the size check relies on.
    for (const auto& item : r.items) p.items[item.first] = item.second;
    p.ToXml();
    EXPECT_EQ(p.xml, r.xml);
    EXPECT_EQ(p.items.size(), r.items.size());
  }
  // Two entries: six lines, the entries in the map's order.
  InfoSystemPayload p;
  p.items = {{"version", "1"}, {"command", "1"}};
  p.ToXml();
  const auto lines = lines_of(p.xml);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], kDeclaration);
  EXPECT_EQ(lines[1], "<request>");
  EXPECT_EQ((std::set<std::string>{lines[2], lines[3]}),
            (std::set<std::string>{"\t<version>1</version>", "\t<command>1</command>"}));
  EXPECT_EQ(lines[4], "</request>");
  EXPECT_EQ(lines[5], "");
}

// FromXml accepts a byte-order mark, a declaration and layout whitespace, and decodes entities.
// For a repeated child the later value wins, and text directly inside the root is stored under the
// empty key. A different root element, or one that differs only in case, still succeeds with
// nothing read, as does empty text. Malformed, mismatched or unterminated input fails.
TEST(InfoSystemPayload, ReadsTheResponseElement) {
  using Items = std::unordered_map<std::string, std::string>;
  struct {
    const char* what;
    std::string xml;
    bool ok;
    Items items;
  } rows[] = {
      {"answer", "<response><error_no>0</error_no><appinfo/></response>", true, {{"error_no", "0"}, {"appinfo", ""}}},
      {"declaration, byte-order mark and layout",
       "\xEF\xBB\xBF<?xml version='1.0'?>\n<response>\n\t<skinpath>a &amp; b</skinpath>\n</response>\n",
       true,
       {{"skinpath", "a & b"}}},
      {"a later child wins", "<response><a>1</a><a>2</a></response>", true, {{"a", "2"}}},
      {"text directly inside", "<response>free<b>x</b></response>", true, {{"", "free"}, {"b", "x"}}},
      {"another top element", "<answer><error_no>0</error_no></answer>", true, {}},
      {"the name is case-sensitive", "<Response><a>1</a></Response>", true, {}},
      {"empty text", "", true, {}},
      {"not well-formed", "<response><a 1/></response>", false, {}},
      {"unclosed", "<response><a>1</b>", false, {}},
      {"cut short", "<response><a>1</a>", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    InfoSystemPayload p;
    // Each row starts from a fresh payload, so the items compared are only what this reply added.
    EXPECT_EQ(p.FromXml(r.xml), r.ok);
    EXPECT_EQ(p.items, r.items);
  }
  // Entries already there stay unless the reply names them; a failed parse leaves all of them.
  InfoSystemPayload p;
  p.items = {{"keep", "1"}, {"a", "old"}};
  // Parsing merges into the existing map: "keep" survives and "a" is overwritten. The later failed
  // parse leaves the map exactly as it was.
  EXPECT_TRUE(p.FromXml("<response><a>new</a></response>"));
  EXPECT_EQ(p.items, (Items{{"keep", "1"}, {"a", "new"}}));
  EXPECT_FALSE(p.FromXml("<response><a>x</response>"));
  EXPECT_EQ(p.items, (Items{{"keep", "1"}, {"a", "new"}}));
  // AllValuesSet is false as soon as any value is empty, and true for an empty map.
  EXPECT_TRUE(p.AllValuesSet());
  p.items["empty"] = "";
  EXPECT_FALSE(p.AllValuesSet());
  p.Clear();
  EXPECT_TRUE(p.xml.empty() && p.items.empty());
  EXPECT_TRUE(p.AllValuesSet());
}

// The settings file that InitIn reads; the endpoint test deletes it so the default has to be used
// and written back.
std::string config_file() { return winport::root() + "/ProgramData/TAVI/config/cert_manager.json"; }

class InfoSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_core();
    ASSERT_TRUE(certmgr_fixture::prepare());
    AppContext::GetInstance()->InitIn(winport::utf8_to_wide(certmgr_fixture::product_dir()));
  }
  // The endpoint is stored in the configuration, and each InfoSystemService built afterwards takes
  // its soap_endpoint from it.
  static void set_endpoint(const std::string& url) {
    ASSERT_TRUE(AppSettings::Set(AppContext::GetInstance()->GetConfig(), AppSettings::kInfoSystemEndpoint, url));
  }
  // The three entries form the request payload, and ToXml fills xml so the payload is ready to
  // send; the default cert text is only a placeholder value.
  static InfoSystemPayload request(const std::string& cert = "MIIB") {
    InfoSystemPayload p;
    p.items = {{"version", "1"}, {"command", "1"}, {"usercert", cert}};
    p.ToXml();
    return p;
  }
};

TEST_F(InfoSystem, EndpointComesFromTheSettingsWithItsDefaultWrittenBack) {
  // Without the file, re-running InitIn leaves no stored endpoint, so the service falls back to
  // the default, and the default then shows up in the rewritten file.
  std::remove(config_file().c_str());
  AppContext::GetInstance()->InitIn(winport::utf8_to_wide(certmgr_fixture::product_dir()));
  const std::string def = "https://is.ca.example.cn/services/TAVIServiceRoomOnlineService";
  {
    InfoSystemService service;
    EXPECT_EQ(std::string(service.soap_endpoint), def);
  }
  EXPECT_NE(winport_test::read_file(config_file()).find(def), std::string::npos);
  set_endpoint("http://127.0.0.1:1/services/TAVIServiceRoomOnlineService");
  InfoSystemService service;
  EXPECT_EQ(std::string(service.soap_endpoint), "http://127.0.0.1:1/services/TAVIServiceRoomOnlineService");
}

TEST_F(InfoSystem, CallsTheServiceOverHttp) {
  info_system_double::server server;
  ASSERT_TRUE(server.ready());
  set_endpoint(server.url());
  server.set_reply("<response><error_no>0</error_no><appinfo>app &lt;1&gt;</appinfo><skinpath>/skin/a</skinpath>"
                   "</response>");
  InfoSystemService service;
  const InfoSystemPayload req = request("a<b");
  InfoSystemPayload reply;
  // The reply's entities are decoded into items ("app &lt;1&gt;" becomes "app <1>"). The double
  // records the request text exactly as req.xml, together with the SOAP action the client sent.
  ASSERT_EQ(service.execClientCommand(req, reply), 0);
  EXPECT_EQ(reply.items, (std::unordered_map<std::string, std::string>{
                             {"error_no", "0"}, {"appinfo", "app <1>"}, {"skinpath", "/skin/a"}}));
  ASSERT_EQ(server.calls().size(), 1u);
  const auto call = server.calls()[0];
  EXPECT_EQ(call.req, req.xml);
  EXPECT_NE(call.req.find("<usercert>a&lt;b</usercert>"), std::string::npos);
  EXPECT_EQ(call.action, "urn:execClientCommand");
  EXPECT_EQ(call.version, 2);

  // An absent "return" is an empty answer.
  server.set_reply("", false);
  InfoSystemPayload empty;
  EXPECT_EQ(InfoSystemService().execClientCommand(req, empty), 0);
  EXPECT_TRUE(empty.items.empty());
}

TEST_F(InfoSystem, SendsOneSoap12PostWithThePayloadEscapedAgain) {
  // This server always answers "not soap", so the call fails with -1, but the single request it
  // received can still be inspected.
  winport_test::http_server raw("200 OK", "not soap");
  set_endpoint(raw.url(info_system_double::kPath));
  InfoSystemPayload reply;
  EXPECT_EQ(InfoSystemService().execClientCommand(request("a<b"), reply), -1);
  ASSERT_EQ(raw.requests().size(), 1u);
  const auto r = raw.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, info_system_double::kPath);
  EXPECT_NE(r.head.find("application/soap+xml"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("action=\"urn:execClientCommand\""), std::string::npos) << r.head;
  EXPECT_NE(r.body.find("http://www.w3.org/2003/05/soap-envelope"), std::string::npos);
  EXPECT_EQ(r.body.find("SOAP-ENV:Header"), std::string::npos);
  EXPECT_NE(r.body.find("<ns1:execClientCommand>"), std::string::npos) << r.body;
  // The payload is escaped a second time as element text: "a<b" is "a&lt;b" in the payload and
  // "a&amp;lt;b" in the body, and the tags themselves become "&lt;usercert&gt;".
  EXPECT_NE(r.body.find("&lt;usercert&gt;a&amp;lt;b&lt;/usercert&gt;"), std::string::npos) << r.body;
}

// Every failure kind returns -1, leaves the reply's existing entries untouched, and logs a line
// beginning with the method name. A SOAP fault adds ":2" and the fault text, and an HTTP error
// adds its status code.
TEST_F(InfoSystem, FailuresGiveMinusOneAndALogLine) {
  info_system_double::server server;
  ASSERT_TRUE(server.ready());
  winport_test::http_server raw("200 OK", "<html>busy</html>");
  winport_test::http_server missing("404 Not Found", "");
  struct {
    const char* what;
    std::string url;
    std::function<void()> arrange;
    std::string line;
  } rows[] = {
      {"SOAP fault", server.url(), [&] { server.set_fault("Server busy"); },
       "InfoSystemService::execClientCommand:2 Server busy"},
      {"a reply payload that is not XML", server.url(), [&] { server.set_reply("<response><a>1</b>"); },
       "InfoSystemService::execClientCommand:reply is not well-formed XML"},
      {"not a SOAP reply", raw.url(info_system_double::kPath), [] {}, "InfoSystemService::execClientCommand:"},
      {"HTTP 404", missing.url(info_system_double::kPath), [] {}, "InfoSystemService::execClientCommand:404"},
      {"refused connection", "http://127.0.0.1:1/services/TAVIServiceRoomOnlineService", [] {},
       "InfoSystemService::execClientCommand:"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    set_endpoint(r.url);
    // arrange runs after the endpoint is set and before logging starts, so the captured text holds
    // only this call's lines.
    r.arrange();
    velora_test::log_capture logs;
    InfoSystemPayload reply;
    reply.items["kept"] = "1";
    EXPECT_EQ(InfoSystemService().execClientCommand(request(), reply), -1);
    EXPECT_EQ(reply.items, (std::unordered_map<std::string, std::string>{{"kept", "1"}}));
    EXPECT_TRUE(logs.contains(r.line)) << logs.text();
  }
}

TEST_F(InfoSystem, CallsTheServiceOverHttpsWithATrustedCa) {
  const std::string folder = winport::root() + "/Temp";
  const auto files = info_system_double::make_tls_files(folder);
  info_system_double::server server(files.server);
  ASSERT_TRUE(server.ready());
  set_endpoint(server.url());
  server.set_reply("<response><error_no>0</error_no><skinpath>s</skinpath></response>");
  // The runtime's default trust: the system's CA file, here the test CA.
  ::setenv("SSL_CERT_FILE", files.ca.c_str(), 1);
  InfoSystemPayload reply;
  EXPECT_EQ(InfoSystemService().execClientCommand(request(), reply), 0);
  EXPECT_EQ(reply.items["skinpath"], "s");
  // A server whose CA is not trusted is refused.
  const auto other = info_system_double::make_tls_files(folder + "/..", "Other CA");
  ::setenv("SSL_CERT_FILE", other.ca.c_str(), 1);
  InfoSystemPayload refused;
  EXPECT_EQ(InfoSystemService().execClientCommand(request(), refused), -1);
  EXPECT_TRUE(refused.items.empty());
  ::unsetenv("SSL_CERT_FILE");
  // Only the first call reached the double: the refused one failed before any request was
  // delivered, and its reply stays empty.
  EXPECT_EQ(server.calls().size(), 1u);
}

// The query and its task with a key loaded.
class InfoSystemTask : public InfoSystem {
 protected:
  void SetUp() override {
    InfoSystem::SetUp();
    TAVIService::GetInstance()->SetContainerRetryDelay(10);
  }
  void TearDown() override {
    for (auto& id : keys_) vkey_fixture::remove(id);
    certmgr_fixture::run_key_loading();
  }
  // The id is recorded before make_key so that TearDown removes the key even when the assertion
  // stops the test.
  void load_key(const std::string& profile, const std::string& id) {
    keys_.push_back(id);
    ASSERT_TRUE(vkey_fixture::make_key(profile, id));
    certmgr_fixture::run_key_loading();
  }
  // One run; the statuses it reported.
  static std::vector<int> run(InfoSystemServiceTask& task) {
    task_test::status_log log;
    auto c = QObject::connect(&task, &TaskBase::sigStatusUpdate, &task, [&](TaskStatus st) { log.add(st); });
    task.Start();
    EXPECT_TRUE(pump_until([&] {
      auto v = log.get();
      return !v.empty() && v.back() == kTaskIdle;
    }, 30000));
    QObject::disconnect(c);
    return log.get();
  }
  std::vector<std::string> keys_;
};

// Only an error_no of exactly "0" keeps appinfo and skinpath. "00", "0 ", a missing element, a
// fault and a malformed reply all leave both empty. Because one task is reused, the empty results
// after row one also show that each run drops the previous run's texts.
TEST_F(InfoSystemTask, KeepsTheAnswerOnlyForErrorNumberZero) {
  info_system_double::server server;
  ASSERT_TRUE(server.ready());
  set_endpoint(server.url());
  load_key("rsa1024", "I1");
  const auto device = TAVIService::GetInstance()->GetDevice();
  ASSERT_TRUE(device && device->GetCert(Cert::kSignRsa1024));
  // The usercert the task must send is the Base64 of the DER of the key's RSA 1024-bit signing
  // certificate.
  const std::string cert = TVH_Base64EncodeEx(device->GetCert(Cert::kSignRsa1024)->GetDer());

  struct {
    const char* what;
    std::function<void()> arrange;
    const char* appinfo;
    const char* skinpath;
  } rows[] = {
      {"error_no 0", [&] { server.set_reply("<response><error_no>0</error_no><appinfo>A</appinfo><skinpath>S</skinpath></response>"); },
       "A", "S"},
      {"error_no 00", [&] { server.set_reply("<response><error_no>00</error_no><appinfo>A</appinfo></response>"); }, "", ""},
      {"error_no with a blank", [&] { server.set_reply("<response><error_no>0 </error_no><appinfo>A</appinfo></response>"); },
       "", ""},
      {"no error_no", [&] { server.set_reply("<response><appinfo>A</appinfo></response>"); }, "", ""},
      {"a fault", [&] { server.set_fault("denied"); }, "", ""},
      {"malformed reply", [&] { server.set_reply("<response><appinfo>A</response>"); }, "", ""},
  };
  InfoSystemServiceTask task;
  task.SetTimeout(5000);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.arrange();
    run(task);
    EXPECT_EQ(task.GetAppInfo(), r.appinfo);
    EXPECT_EQ(task.GetSkinPath(), r.skinpath);
  }
  const auto calls = server.calls();
  // One recorded call per row shows that each run sends exactly one request, even when the reply
  // is a fault or malformed.
  ASSERT_EQ(calls.size(), std::size(rows));
  InfoSystemPayload sent;
  // 9 is the length of "<request>", so the substring starts at the request's first entry.
  ASSERT_TRUE(sent.FromXml("<response>" + calls[0].req.substr(calls[0].req.find("<request>") + 9)));
  EXPECT_EQ(sent.items["usercert"], cert);
  EXPECT_EQ(sent.items["version"], "1");
  EXPECT_EQ(sent.items["command"], "1");
  // Reset empties the texts.
  server.set_reply("<response><error_no>0</error_no><appinfo>A</appinfo><skinpath>S</skinpath></response>");
  run(task);
  EXPECT_EQ(task.GetAppInfo(), "A");
  task.Reset();
  EXPECT_EQ(task.GetAppInfo(), "");
  EXPECT_EQ(task.GetSkinPath(), "");
}

TEST_F(InfoSystemTask, ASlowAnswerReportsTheTimeOut) {
  info_system_double::server server;
  ASSERT_TRUE(server.ready());
  set_endpoint(server.url());
  load_key("rsa1024", "I2");
  server.set_reply("<response><error_no>0</error_no><appinfo>late</appinfo></response>");
  // The answer waits until the time-out has been reported (a minute at most).
  server.set_delay_ms(60000);
  InfoSystemServiceTask task;
  QObject::connect(&task, &TaskBase::sigStatusUpdate, &task, [&](TaskStatus st) {
    if (st == kTaskTimedOut) server.set_delay_ms(0);
  });
  task.SetTimeout(200);  // the application's 5,000 ms, shortened
  // Running, the time-out while the query goes on, then its end; the late answer is still kept.
  EXPECT_EQ(run(task), (std::vector<int>{kTaskRunning, kTaskTimedOut, kTaskIdle}));
  EXPECT_TRUE(task.IsTimedOut());
  EXPECT_EQ(task.GetAppInfo(), "late");
}

TEST_F(InfoSystemTask, WithoutAnRsa1024SigningCertificateNothingIsSent) {
  info_system_double::server server;
  ASSERT_TRUE(server.ready());
  set_endpoint(server.url());
  // For SM2 and RSA 2048-bit keys QueryInfoSystem returns -1, sends nothing and leaves both
  // outputs as they were. Each key is removed and keys reloaded before the next profile, so only
  // one key is loaded at a time.
  for (const char* profile : {"sm2", "rsa2048"}) {
    SCOPED_TRACE(profile);
    load_key(profile, std::string("N") + profile);
    std::string appInfo = "keep", skinPath = "keep";
    EXPECT_EQ(TAVIService::GetInstance()->QueryInfoSystem(appInfo, skinPath), -1);
    EXPECT_EQ(appInfo, "keep");
    EXPECT_EQ(skinPath, "keep");
    vkey_fixture::remove(keys_.back());
    keys_.pop_back();
    certmgr_fixture::run_key_loading();
  }
  EXPECT_TRUE(server.calls().empty());
  // A failed call still answers 0, outputs untouched.
  load_key("rsa1024", "I3");
  server.set_fault("down");
  std::string appInfo = "keep", skinPath = "keep";
  // With an RSA 1024-bit key the request is sent (one call) and the result is 0 even though the
  // server answered with a fault, which also leaves the outputs unchanged.
  EXPECT_EQ(TAVIService::GetInstance()->QueryInfoSystem(appInfo, skinPath), 0);
  EXPECT_EQ(appInfo, "keep");
  EXPECT_EQ(server.calls().size(), 1u);
}

}  // namespace
