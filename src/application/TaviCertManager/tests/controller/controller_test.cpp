// The controller over recording fakes: every branch of the key-read completion, the page-load
// fallbacks, the notices, the timers on an injected clock and the certificate commands.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>

#include "AppSettings.h"
#include "Widget/Resources.h"
#include "controller_fakes.h"
#include "winport/cert.h"
#include "winport/error.h"
#include "winport/registry.h"

using namespace controller_test;

namespace {

// Log prefix of the static page load; tests append the time-out in ms and the page type, e.g. "
// 3000 2".
const std::string kStatic = "page.app http://www.ca.example.cn/kbz/app_local.html";
const std::string kRetry = "<a id=retryid href=javascript:onclick=OnReTryClick(this)>点击重试</a>";
const std::string kDynamicFailed = "page.notice 获取动态应用信息失败!";
const std::string kStaticFailed = "page.notice 获取静态应用信息失败,请点击此【" + kRetry + "】重新更新!";
const std::string kDynamicRetry = "page.notice 获取动态应用信息失败,请点击此【" + kRetry + "】重新更新!";
// The three kills in the order the controller issues them, both on a no-key result and in
// EndSiblingPrograms.
const std::string kKills[] = {"kill Renewer.exe", "kill Grexo.exe", "kill Probix.exe"};

// Two certificates with the same CN: type 1 without a trust ID and type 2 with "TID-1", which is
// the trust ID the controller keeps after a new-key read.
DevicePtr KeyWithTrustId() { return MakeDevice({MakeCert(1, L"Alice"), MakeCert(2, L"Alice", L"TID-1")}); }

// `setup` adjusts the fakes before OnKeyReadStatus(status). `expected` is the exact call log,
// `boxes` the message boxes, and `trustId` the controller's trust ID afterwards.
struct CompletionCase {
  const char* name;
  std::function<void(Rig&)> setup;
  int status;
  Log expected;
  QStringList boxes;
  std::wstring trustId;
};

Log Join(std::initializer_list<Log> parts) {
  Log out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(Completion, EachBranchMakesItsCallsInOrder) {
  // Shared opening of both no-key branches: shared status 1, the three kills, a static page load
  // with a 3000 ms time-out and the balloon removed.
  const Log kNoKeyStart = {"tray.stop", "shared 1", kKills[0], kKills[1], kKills[2], kStatic + " 3000 2", "tray.remove"};
  const CompletionCase cases[] = {
      {"read started", [](Rig&) {}, 2, {"shared 2", "tray.flash 100"}, {}, L""},
      {"time-out, window hidden",
       [](Rig& r) { r.tasks.reloadRequested = true; },
       4,
       {"shared 3", "tray.stop", "tray.balloon 读取证书超时......", "page.notice 读取证书超时......", "read.abort"},
       {},
       L""},
      {"time-out, window shown, certificate window open",
       [](Rig& r) {
         // With the main window shown, the time-out text goes only to the page (no balloon), and
         // the open certificate window gets a reload.
         r.window.hidden = false;
         r.window.certVisible = true;
       },
       4,
       {"shared 3", "tray.stop", "page.notice 读取证书超时......", "read.abort", "certwin.reload"},
       {},
       L""},
      {"new key with trust ID, has_cert_show",
       [](Rig& r) {
         // Full new-key path: the status line is set once without and once with the trust ID, the
         // update timer is armed for 60000 ms, and has_cert_show adds main.show.
         r.key.state[1] = 12;
         r.key.device = KeyWithTrustId();
         r.Set("has_cert_show", true);
       },
       0,
       {"tray.stop", "shared 3", "info.start", "page.clear", "status SN0042|", "page.ui 3 list", "crl.start",
        "tray.balloon notice of Alice", "timer.start update 60000", "status SN0042|TID-1", "main.show",
        "post PIN码修改 16"},
       {},
       L"TID-1"},
      {"new key with data file and registration failure, certificate window open, reload by message",
       [](Rig& r) {
         // Slot 4 set to 1 sends the registration-failure text to balloon and page. The non-empty
         // data file adds stamp.start, reload-by-message adds the 1227 post, and a running query
         // means no info.start. A requested reload leaves the update timer off.
         r.key.state[1] = 12;
         r.key.state[4] = 1;
         r.key.device = KeyWithTrustId();
         r.key.device->GetDataFile().assign("stamp", 5);
         r.window.certVisible = true;
         r.tasks.reloadByMessage = true;
         r.tasks.reloadRequested = true;
         r.tasks.infoRunning = true;
       },
       0,
       {"tray.stop", "shared 3", "page.clear", "status SN0042|", "page.ui 3 list", "tray.balloon 注册证书失败",
        "page.notice 注册证书失败", "crl.start", "stamp.start", "tray.balloon notice of Alice", "certwin.device",
        "post TAVI证书更新 1227", "status SN0042|TID-1", "post PIN码修改 16", "certwin.reload"},
       {},
       L"TID-1"},
      {"new key without signature certificate",
       [](Rig& r) {
         // Slot 2 set to 1 gives UI code 1 with no list, and the no-certificate text goes to
         // balloon and page before the main window is minimised.
         r.key.state[1] = 12;
         r.key.state[2] = 1;
         r.key.device = MakeDevice({MakeCert(1, L"Bob")});
       },
       0,
       {"tray.stop", "shared 3", kStatic + " 3000 2", "page.clear", "status SN0042|", "page.ui 1",
        "tray.balloon 您的KEY内无证书", "page.notice 您的KEY内无证书", "timer.start update 60000", "main.minimize",
        "post PIN码修改 16"},
       {},
       L""},
      {"new key without signature certificate, always_show_main_view",
       [](Rig& r) {
         // With always_show_main_view and an empty static_endpoint there is no static page load,
         // no notice and no minimise.
         r.key.state[1] = 12;
         r.key.device = MakeDevice({MakeCert(1, L"Bob")});
         r.Set("always_show_main_view", true);
         r.Set("static_endpoint", "");
       },
       0,
       {"tray.stop", "shared 3", "page.clear", "status SN0042|", "page.ui 3 list", "timer.start update 60000",
        "post PIN码修改 16"},
       {},
       L""},
      {"new key not loaded: the common end still runs",
       [](Rig& r) {
         // A device not marked loaded skips all key handling; only the status, the PIN-window post
         // and the certificate window reload remain.
         r.key.state[1] = 12;
         r.key.device = KeyWithTrustId();
         r.key.device->SetLoaded(0);
         r.tasks.reloadRequested = true;
         r.window.certVisible = true;
       },
       0,
       {"tray.stop", "shared 3", "post PIN码修改 16", "certwin.reload"},
       {},
       L""},
      {"no key", [](Rig& r) { r.key.state[1] = 11; }, 0,
       Join({kNoKeyStart,
             {"status |", "page.clear", "page.notice 请插入您的数字证书", "main.minimize", "post PIN码修改 16"}}),
       {}, L""},
      {"key removed during a reload, certificate window open, query running",
       [](Rig& r) {
         // Slot 1 set to 13 during a reload also empties the certificate window, aborts the
         // running query and shows an Information box, besides the no-key notice.
         r.key.state[1] = 13;
         r.tasks.reloadRequested = true;
         r.tasks.infoRunning = true;
         r.window.certVisible = true;
       },
       0,
       Join({kNoKeyStart,
             {"certwin.nodevice", "info.abort", "status |", "page.clear", "page.notice 请插入您的数字证书",
              "post PIN码修改 16", "certwin.reload"}}),
       {"I:请插入您的数字证书"},
       L""},
      {"same key", [](Rig& r) { r.key.state[1] = 10; }, 0, {"tray.stop", "post PIN码修改 16"}, {}, L""},
      {"failed scan", [](Rig& r) { r.key.state[1] = 1; }, 0, {"tray.stop", "post PIN码修改 16"}, {}, L""},
      {"unknown status", [](Rig&) {}, 3, {}, {}, L""},
  };
  // Every case gets fresh prompts and a fresh rig, so no log, flag or setting carries over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrompts prompts;
    Rig rig("completion");
    c.setup(rig);
    rig.controller->OnKeyReadStatus(c.status);
    EXPECT_EQ(rig.log, c.expected);
    EXPECT_EQ(prompts.boxes, c.boxes);
    EXPECT_EQ(rig.controller->TrustId(), c.trustId);
    // Completed (0) and timed-out (4) reads must clear the reload request; other statuses leave it
    // as set.
    if (c.status == 0 || c.status == 4) {
      EXPECT_FALSE(rig.tasks.reloadRequested);
    }
  }
}

TEST(Completion, AfterTheFirstMessageTickEveryReadAsksForTheLatestMessage) {
  Rig rig("latest");
  // ShowMessageClient moves the message client past its first tick, after which each read asks for
  // message kind 4: twice on a new key, once at the end for the same key.
  rig.controller->ShowMessageClient();
  rig.key.state[1] = 12;
  rig.key.device = KeyWithTrustId();
  rig.log.clear();
  rig.controller->OnKeyReadStatus(0);
  EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "message 4"), 2);
  rig.log.clear();
  rig.key.state[1] = 10;
  rig.controller->OnKeyReadStatus(0);
  EXPECT_EQ(rig.log, (Log{"tray.stop", "post PIN码修改 16", "message 4"}));
}

TEST(Completion, NewKeyWritesTheTrustIdToTheRegistry) {
  HKEY key = nullptr;
  // The value is read back from this HKEY_CURRENT_USER key, so the key must exist before the read
  // runs.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\TAVI\\trustPLX\\SysSetup", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  Rig rig("trustid");
  rig.key.state[1] = 12;
  rig.key.device = KeyWithTrustId();
  rig.controller->OnKeyReadStatus(0);
  wchar_t value[64] = {};
  DWORD size = sizeof value;
  ASSERT_EQ(RegQueryValueExW(key, L"USER_CERT_TRUSTID", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(value), L"TID-1");
  RegCloseKey(key);
}

// ---- Page loading ------------------------------------------------------------------------------

TEST(PageLoad, InformationSystemResultPicksThePage) {
  // `scan` is the key state of slot 1, and `revoked` gives the signature certificate validity 3.
  struct Case {
    const char* name;
    int status;
    std::string appInfo;
    int scan;
    bool revoked;
    Log expected;
  } cases[] = {
      {"address", 0, "http://dyn/app", 12, false, {"page.app http://dyn/app 5000 3", "info.reset"}},
      {"no address", 0, "", 12, false, {kStatic + " 5000 2", "info.reset"}},
      {"time-out with a key", 4, "", 12, false, {"info.abort", kDynamicFailed, kStatic + " 5000 2"}},
      {"time-out with a revoked key", 4, "", 10, true, {"info.abort", kStatic + " 5000 2"}},
      {"time-out without a key", 4, "", 11, false, {"info.abort", kStatic + " 5000 2"}},
      {"other status", 2, "", 12, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("info");
    rig.tasks.appInfo = c.appInfo;
    rig.key.state[1] = c.scan;
    rig.key.device = MakeDevice({MakeCert(2, L"Alice", L"TID-1", c.revoked ? 3 : 0)});
    // An address loads the dynamic page (5000 ms, type 3); none loads the static one. A time-out
    // (4) aborts the query and adds the dynamic-failure notice only with a present, unrevoked key;
    // AppPageTimedOut is true only after status 4.
    rig.controller->OnInfoSystemStatus(c.status);
    EXPECT_EQ(rig.log, c.expected);
    EXPECT_EQ(rig.controller->AppPageTimedOut(), c.status == 4);
  }
}

TEST(PageLoad, AfterATimeOutTheResultIsIgnoredAndNoticesComeOncePerRead) {
  Rig rig("fallback");
  rig.key.state[1] = 12;
  rig.key.device = KeyWithTrustId();
  rig.key.device->SetAppFlag(true);  // the revocation check has reported
  // Type 3 time-out notes the dynamic failure with a retry link and falls back to the static page;
  // the type 2 time-out loads the local page. The late query result then logs nothing.
  rig.controller->OnAppPageLoadTimeout(3);
  rig.controller->OnAppPageLoadTimeout(2);
  rig.controller->OnInfoSystemStatus(0);
  EXPECT_EQ(rig.log, (Log{kDynamicRetry, kStatic + " 3000 2", "page.local"}));

  // A new read clears the flags: the static page's failure notices come with its time-out.
  rig.controller->OnKeyReadStatus(2);
  rig.log.clear();
  rig.controller->OnAppPageLoadTimeout(2);
  EXPECT_EQ(rig.log, (Log{kDynamicFailed, kStaticFailed, "page.local"}));
}

TEST(PageLoad, BeforeTheRevocationCheckTheNoticesWaitForIt) {
  Rig rig("crlwait");
  rig.key.state[1] = 12;
  rig.key.device = KeyWithTrustId();
  // Before the revocation check has reported (app flag unset), page time-outs only switch pages
  // and hold back their failure notices.
  rig.controller->OnAppPageLoadTimeout(3);
  rig.controller->OnAppPageLoadTimeout(2);
  EXPECT_EQ(rig.log, (Log{kStatic + " 3000 2", "page.local"}));
  rig.log.clear();
  // The first CRL result sets the app flag, shows the validity notice, then the held-back failure
  // notices; a second result shows only the validity notice.
  rig.controller->OnCrlStatus(0);
  EXPECT_TRUE(rig.key.device->GetAppFlag());
  EXPECT_EQ(rig.log, (Log{"page.notice 您的证书有效期还剩下100天", kDynamicFailed, kStaticFailed}));
  rig.log.clear();
  rig.controller->OnCrlStatus(0);
  EXPECT_EQ(rig.log, (Log{"page.notice 您的证书有效期还剩下100天"}));
}

TEST(PageLoad, ReachableCreditPageLoads) {
  Rig rig("credit");
  // Only status 0 with the page reachable loads the credit page; a non-zero status or an
  // unreachable page does nothing.
  rig.controller->OnWebFileStatus(2, true);
  rig.controller->OnWebFileStatus(0, false);
  rig.controller->OnWebFileStatus(0, true);
  EXPECT_EQ(rig.log, (Log{"page.credit"}));
}

// ---- Notices -----------------------------------------------------------------------------------

TEST(Notices, ValidityTextsPerState) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ is UTC above so the revocation time renders the same on every machine.
  const std::string link = "<a href='http://www.ca.example.cn/kbz/renew.html'>证书更新</a>";
  struct Case {
    int validity;
    float days;
    std::string text;
  } cases[] = {
      {0, 60.2f, "您的证书有效期还剩下61天"},
      {0, 59.5f, "您的证书有效期还剩下60天，请点击此【" + link + "】更新证书有效期"},
      {1, 3.1f, "您的证书还有4天才开始生效"},
      {2, 0.3f, "您的证书已过期1天，请点击此【" + link + "】更新证书有效期"},
      {3, 0, "<span style=\"color:red\">您的证书已被吊销, 吊销时间: 2023年11月14日 22:13:20</span>"},
      {-1, 5, ""},
  };
  // Days are rounded up: 60.2 shows 61 with no link, 59.5 shows 60 with the renewal link, 0.3
  // expired shows 1; validity -1 gives an empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CertPtr cert = MakeCert(2, L"Alice", L"", c.validity, c.days);
    cert->SetRevocationTime(1700000000);
    EXPECT_EQ(U(AppController::CertStatusText(cert)), c.text);
  }
}

TEST(Notices, RevokedSignatureCertificateGivesBalloonAndRedNoticeButNoPageFailure) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Rig rig("revoked");
  rig.key.state[1] = 12;
  CertPtr sign = MakeCert(4, L"Carol", L"TID-4", 3);
  sign->SetRevocationTime(1700000000);
  rig.key.device = MakeDevice({sign, MakeCert(6, L"Carol", L"TID-6")});
  // The page time-out is logged before the check, then cleared; the revoked type 4 certificate
  // then gives a balloon and a red page notice but none of the page-failure notices.
  rig.controller->OnInfoSystemStatus(4);  // the page timed out before the check reported
  rig.log.clear();
  rig.controller->OnCrlStatus(0);
  EXPECT_EQ(rig.log, (Log{"tray.balloon 您的证书已被吊销",
                          "page.notice <span style=\"color:red\">您的证书已被吊销, 吊销时间: 2023年11月14日 "
                          "22:13:20</span>"}));
}

TEST(Notices, RoutingFlags) {
  struct Case {
    int flags;
    bool hidden;
    Log expected;
  } cases[] = {
      {1, false, {"tray.balloon t"}}, {2, true, {"page.notice t"}},
      {4, true, {"tray.balloon t", "page.notice t"}}, {4, false, {"page.notice t"}},
      {3, true, {"tray.balloon t"}}, {6, true, {"page.notice t"}}, {0, true, {}},
  };
  // Cases show flag 1 as balloon only, 2 as page only, 4 as page plus a balloon only while hidden,
  // 3 as balloon only, 6 as page only and 0 as nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    Rig rig("routing");
    rig.window.hidden = c.hidden;
    rig.controller->ShowNotice("t", c.flags);
    EXPECT_EQ(rig.log, c.expected);
  }
}

TEST(Notices, CertificateListIsStyledJsonInKeyOrder) {
  Rig rig("list");
  rig.key.device = MakeDevice({MakeCert(1, L"张三"), MakeCert(2, L"张三", L"TID")});
  rig.key.device->GetCerts()[0]->SetSubjectC(L"CN");
  std::string text;
  // The list is styled JSON with three-space indentation, UTF-8 text and a trailing newline; each
  // entry has ten keys.
  rig.controller->BuildCertListJson(text);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n   {\n      \"CN\" : \"张三\","), std::string::npos) << text;  // styled, UTF-8
  QJsonArray list = QJsonDocument::fromJson(QByteArray::fromStdString(text)).array();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(U(list[0].toObject()["ShortCertName"].toString()), "RSA1024-加密证书");
  EXPECT_EQ(U(list[0].toObject()["CertName"].toString()), "张三-RSA1024-加密证书");
  EXPECT_EQ(U(list[0].toObject()["Country"].toString()), "CN");
  EXPECT_EQ(list[1].toObject()["Type"].toInt(), 2);
  EXPECT_EQ(U(list[1].toObject()["ShortCertName"].toString()), "RSA1024-签名证书");
  EXPECT_EQ(list[1].toObject().keys().size(), 10);

  std::string unchanged = "x";
  // A device with no certificates leaves the output string untouched.
  rig.key.device = MakeDevice({});
  rig.controller->BuildCertListJson(unchanged);
  EXPECT_EQ(unchanged, "x");
}

TEST(Notices, SignatureCertificatePrefersRsa1024ThenRsa2048ThenSm2) {
  Rig rig("signpref");
  rig.key.state[1] = 12;
  // With only type 6 and type 4 certificates, the trust ID comes from the type 4 one.
  rig.key.device = MakeDevice({MakeCert(6, L"Sm2", L"T6"), MakeCert(4, L"Rsa2048", L"T4")});
  rig.controller->OnKeyReadStatus(0);
  EXPECT_EQ(rig.controller->TrustId(), L"T4");
}

// ---- Timers ------------------------------------------------------------------------------------

TEST(Timers, EachTimerActsOnceAtItsTime) {
  Rig rig("timers");
  // The HTTPS service is marked running so the 1000 ms watchdog ticks log nothing until the check
  // below.
  rig.desktop.running.insert("tavi_client_https_service.exe");
  rig.controller->StartMessageClient();
  EXPECT_EQ(rig.log, (Log{"timer.start https 1000", "timer.start message 30000"}));

  // Nothing before the first message tick.
  rig.log.clear();
  rig.timers.Advance(29999, *rig.controller);
  EXPECT_TRUE(rig.log.empty());

  // The first tick draws the period once: whole seconds from 60 to 1800.
  rig.timers.Advance(1, *rig.controller);
  // The first message tick replaces the 30000 ms period with a drawn one and asks for message kind
  // 5; later ticks keep that period.
  const int period = rig.controller->MessagePeriodMs();
  EXPECT_GE(period, 60000);
  EXPECT_LE(period, 1800000);
  EXPECT_EQ(period % 1000, 0);
  EXPECT_EQ(rig.log, (Log{"timer.stop message", "timer.start message " + std::to_string(period), "message 5"}));
  rig.log.clear();
  rig.timers.Advance(period - 1, *rig.controller);
  EXPECT_TRUE(rig.log.empty());
  rig.timers.Advance(1, *rig.controller);
  EXPECT_EQ(rig.log, (Log{"message 5"}));
  EXPECT_EQ(rig.timers.Period(TimerId::kMessage), period);

  // The watchdog starts the HTTPS service on each tick it finds it gone; a failed start is logged.
  rig.log.clear();
  rig.desktop.running.clear();
  rig.desktop.createResult = 2;
  // Within 2000 ms the watchdog ticks twice and, finding the service gone, tries to create it each
  // time; the message timer is not due, since its period is at least 60000.
  rig.timers.Advance(2000, *rig.controller);
  const std::string create = "create " + U(rig.places.middlewareDir) + "tavi_client_https_service.exe";
  EXPECT_EQ(rig.log, (Log{create, create}));
}

TEST(Timers, MessagePeriodStaysInRangeForManyClocks) {
  std::set<int> periods;
  // Sixty clocks 7919 s apart: each draws a period in range and keeps it on the second tick, and
  // more than 30 distinct values show the draw depends on the clock.
  for (time_t t = 0; t < 60; ++t) {
    Rig rig("periods");
    rig.timers.base = 1700000000 + t * 7919;
    rig.controller->OnTimer(TimerId::kMessage);
    const int p = rig.controller->MessagePeriodMs();
    ASSERT_TRUE(p >= 60000 && p <= 1800000 && p % 1000 == 0) << p;
    periods.insert(p);
    rig.controller->OnTimer(TimerId::kMessage);
    EXPECT_EQ(rig.controller->MessagePeriodMs(), p);
  }
  EXPECT_GT(periods.size(), 30u);
}

TEST(Timers, F3BeforeTheFirstTickSwitchesToTheRandomPeriodAtOnce) {
  Rig rig("f3");
  rig.controller->StartMessageClient();
  rig.log.clear();
  // Before the first tick, ShowMessageClient switches straight to the random period, asks for
  // message kind 1 and ends the first-tick state.
  rig.controller->ShowMessageClient();
  const int period = rig.controller->MessagePeriodMs();
  EXPECT_EQ(rig.log, (Log{"timer.stop message", "timer.start message " + std::to_string(period), "message 1"}));
  EXPECT_FALSE(rig.controller->FirstMessageTick());
}

TEST(Timers, NoMessageTimerWhenTheClientIsOffAndNotRunning) {
  Rig rig("nomsg");
  rig.Set("auto_run_message", false);
  // With auto_run_message off and the client not running, only the HTTPS watchdog starts.
  rig.controller->StartMessageClient();
  EXPECT_EQ(rig.log, (Log{"timer.start https 1000"}));
}

TEST(Timers, AutomaticUpdateStartsRenewerOncePerDayAndTrustId) {
  Rig rig("update");
  rig.key.state[1] = 12;
  rig.key.device = KeyWithTrustId();
  const std::string renewer = "shell " + U(rig.places.programDir) + "Renewer.exe";
  // The automatic start passes the argument spelled "-slient"; the interactive start passes none,
  // so only automatic starts are counted.
  auto starts = [&] { return std::count(rig.log.begin(), rig.log.end(), renewer + " -slient"); };

  rig.controller->OnKeyReadStatus(0);
  rig.timers.Advance(59999, *rig.controller);
  EXPECT_EQ(starts(), 0);
  rig.timers.Advance(1, *rig.controller);
  EXPECT_EQ(starts(), 1);
  EXPECT_FALSE(rig.timers.Active(TimerId::kUpdateCheck));
  // After firing, the update timer stops and the last-update time is stored per trust ID as a
  // whole minute (a multiple of 60 seconds).
  EXPECT_EQ(AppSettings::GetLastUpdate(rig.places.updateConfig, L"TID-1") % 60, 0);

  // The same key inserted again the same day: the timer fires, Renewer does not start.
  rig.controller->OnKeyReadStatus(0);
  rig.timers.Advance(60000, *rig.controller);
  EXPECT_EQ(starts(), 1);

  // A reload does not arm the timer.
  rig.tasks.reloadRequested = true;
  rig.controller->OnKeyReadStatus(0);
  EXPECT_FALSE(rig.timers.Active(TimerId::kUpdateCheck));

  // The interactive form starts it again the same day, ending the running one first.
  rig.desktop.running.insert("Renewer.exe");
  rig.log.clear();
  rig.controller->RunRenewer(true);
  // The interactive form ends a running Renewer, waits 500 ms, starts it with no argument and
  // shows the update notice.
  EXPECT_EQ(rig.log, (Log{"kill Renewer.exe", "pause 500", renewer, "dialog.notice"}));

  // The next day the automatic form starts it again.
  rig.timers.base += 24 * 3600;
  // The next day, the first read clears the still-pending reload request and the second arms the
  // timer; the single count is the automatic start since the log was cleared.
  rig.controller->OnKeyReadStatus(0);
  rig.tasks.reloadRequested = false;
  rig.controller->OnKeyReadStatus(0);
  rig.timers.Advance(60000, *rig.controller);
  EXPECT_EQ(starts(), 1);  // counted since the interactive start
}

TEST(Timers, UpdateCommandChecksKeyAndRevocation) {
  FakePrompts prompts;
  Rig rig("renewer");
  rig.key.state[1] = 11;
  // No key, then a revoked signature certificate: the three calls give only two warning boxes and
  // launch nothing.
  rig.controller->RunRenewer(false);
  rig.key.state[1] = 12;
  rig.key.device = MakeDevice({MakeCert(2, L"Dan", L"T", 3)});
  rig.controller->RunRenewer(false);
  rig.controller->RunRenewer(true);
  EXPECT_EQ(prompts.boxes, (QStringList{"W:请插入数字证书！", "W:您的证书已被注销, 无法进行更新操作!"}));
  EXPECT_TRUE(rig.log.empty());
}

TEST(Timers, UpdateControlBalloons) {
  struct Case {
    int act, resp, code;
    Log expected;
  } cases[] = {
      {0, 0, 0, {"tray.balloon 正在检查更新, 请稍候！"}}, {2, 0, 1005, {"tray.balloon 检查更新出错(2)！"}},
      {1, 3, 1002, {"tray.balloon 软件已经是最新版本！"}}, {1, 3, 1007, {"tray.balloon 软件正在更新！"}},
      {1, 3, 5, {}},                                        {1, 2, 1002, {}},
      {3, 0, 0, {}},
  };
  for (const auto& c : cases) {
    Rig rig("updctl");
    rig.window.hidden = false;
    // Cases: action 0 shows the checking balloon, action 2 the error balloon, and action 1 with
    // response 3 a balloon only for codes 1002 and 1007. Response 2 and action 3 show nothing.
    rig.controller->OnUpdateControl(c.act, c.resp, c.code);
    EXPECT_EQ(rig.log, c.expected) << c.act << " " << c.resp << " " << c.code;
  }
}

// ---- Commands ----------------------------------------------------------------------------------

TEST(Commands, ExportSavesTheDerBytes) {
  Rig rig("export");
  const QString dir = QString::fromStdWString(rig.places.programDir);
  rig.key.device = MakeDevice({MakeCert(2, L"Alice", L"T")});
  struct Case {
    int type;
    QString answer;
    QString file;  // written; empty: none
    QStringList boxes;
  } cases[] = {
      {6, dir + "x", "", {"W:请插入数字证书！"}},
      {0, dir + "x", "", {"W:请插入数字证书！"}},
      {2, QString(), "", {}},
      {2, dir + "alice", dir + "alice.cer", {"I:导出证书成功"}},
      {2, dir + "alice.der", dir + "alice.der", {"I:导出证书成功"}},
      {2, dir + "missing/alice.cer", "", {"W:导出证书失败"}},
  };
  // One rig serves all cases but each gets fresh prompts. Type 6 and 0 find no certificate and
  // warn; a cancelled dialog writes nothing; a name without an extension gets ".cer", while ".der"
  // is kept; a missing folder reports failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(U(c.answer));
    FakePrompts prompts;
    prompts.saveAs = c.answer;
    rig.controller->ExportCert(c.type);
    EXPECT_EQ(prompts.boxes, c.boxes);
    if (c.type == 2) {
      EXPECT_EQ(prompts.saves, (QStringList{"导出证书|" + dir + "Alice签名证书-1024|X.509证书文件 (*.cer)"}));
    }
    if (!c.file.isEmpty()) {
      QFile f(c.file);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), QByteArray("\x30\x03\x02\x01\x01", 5));
    }
  }
}

namespace {
std::vector<std::wstring> g_viewed;
// Stands in for the certificate viewer: it records the window title and reports a cancel, so no
// real dialog opens.
BOOL RecordView(DWORD, const void*, HWND, LPCWSTR title) {
  g_viewed.push_back(title);
  SetLastError(ERROR_CANCELLED);
  return FALSE;
}
}  // namespace

TEST(Commands, CertificateInformationAndKeyCheck) {
  FakePrompts prompts;
  auto previous = winport::set_cert_view_hook(RecordView);
  Rig rig("info");
  InitCertMgrResources();
  QFile resource(":/ca2015/root/cert_2");
  ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
  // A real certificate from the resources, base64-decoded, is needed because the viewer path
  // requires CreateCertContext to succeed on the DER.
  const QByteArray der = QByteArray::fromBase64(resource.readAll());
  CertPtr cert = MakeCert(2, L"Alice", L"T");
  cert->GetDer().assign(der.constData(), static_cast<uint32_t>(der.size()));
  ASSERT_NE(cert->CreateCertContext(), nullptr);
  rig.key.device = MakeDevice({cert});
  rig.key.state[1] = 12;
  // With a key present, type 9 shows neither a box nor the viewer; type 2 opens the viewer, and
  // type 0 with slot 1 at 13 only warns.
  rig.controller->ShowCertInformation(9);  // unknown type with a key: nothing at all
  EXPECT_TRUE(prompts.boxes.isEmpty());
  EXPECT_TRUE(g_viewed.empty());
  rig.controller->ShowCertInformation(2);
  EXPECT_EQ(g_viewed, (std::vector<std::wstring>{L"证书信息"}));
  rig.key.state[1] = 13;
  rig.controller->ShowCertInformation(0);
  EXPECT_EQ(prompts.boxes, (QStringList{"W:请插入数字证书！"}));
  winport::set_cert_view_hook(previous);
}

TEST(Commands, ProgramsOfTheProgramFolder) {
  FakePrompts prompts;
  Rig rig("programs");
  const std::string dir = U(rig.places.programDir);
  rig.key.state[1] = 12;
  rig.desktop.running.insert("Grexo.exe");
  // With Grexo already running and the last argument false, nothing is killed or started.
  rig.controller->RunProgramInRunDir(L"Grexo.exe", L"", false);
  EXPECT_TRUE(rig.log.empty());

  rig.tasks.readActive = true;
  rig.controller->StartGrexo();
  EXPECT_EQ(prompts.boxes, (QStringList{"I:请等待证书加载完毕"}));
  EXPECT_TRUE(rig.log.empty());

  rig.tasks.readActive = false;
  // Once no read is active, Grexo is killed, followed by a 500 ms pause and a restart. The other
  // commands open their files from the program folder, and EndSiblingPrograms kills the three
  // programs in order.
  rig.controller->StartGrexo();
  rig.controller->StartMender();
  rig.controller->StartTestKey();
  rig.controller->ShowReleaseNotes();
  rig.controller->OpenLogFile();
  rig.controller->EndSiblingPrograms();
  EXPECT_EQ(rig.log, (Log{"kill Grexo.exe", "pause 500", "shell " + dir + "Grexo.exe", "shell " + dir + "Mender.exe",
                          "shell " + dir + "tavi_testkey.exe", "shell " + dir + "ReleaseNotes.txt",
                          "shell " + dir + "log/tavi_certmgr.log", kKills[0], kKills[1], kKills[2]}));
}

TEST(Commands, WindowsDialogsAndReload) {
  FakePrompts prompts;
  Rig rig("windows");
  // Read status 2 opens an empty certificate window and status 0 with a device opens it loaded.
  // ShowAbout and ShowSupport use about modes 0 and 1, Reload returns the fake's active read, and
  // ChangePin without a device only warns.
  rig.tasks.readStatus = 2;
  rig.controller->ShowCertWindow();
  rig.tasks.readStatus = 0;
  rig.key.device = KeyWithTrustId();
  rig.controller->ShowCertWindow();
  rig.controller->ChangePin();
  rig.controller->ShowAbout();
  rig.controller->ShowSupport();
  rig.controller->StartUpdateCheck();
  rig.tasks.readActive = true;
  EXPECT_TRUE(rig.controller->Reload());
  rig.key.device.reset();
  rig.controller->ChangePin();
  EXPECT_EQ(rig.log, (Log{"certwin.open", "certwin.open loaded", "dialog.pin", "dialog.about 0", "dialog.about 1",
                          "update.start", "read.reload"}));
  EXPECT_EQ(prompts.boxes, (QStringList{"W:请插入数字证书！"}));
}
