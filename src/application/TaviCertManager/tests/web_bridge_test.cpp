// The web container, the page hook and the JavaScript bridge against the stand-in pages of the
// content folder, a loopback web server for remote pages, a fake application and recording shell
// programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QGraphicsWebView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebFrame>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <thread>

#include "MainWindow/BridgeHost.h"
#include "MainWindow/WebBridge.h"
#include "MainWindow/WebContainer.h"
#include "MainWindow/WebHelper.h"
#include "Widget/Resources.h"
#include "qt_test_app.h"
#include "shell_fixture.h"
#include "velora/app_services.h"
#include "velora/xlog.h"
#include "winport/text.h"

namespace fs = std::filesystem;

namespace {

// Records each host call as text, with its int argument, in call order, so tests compare the whole
// list. trustId and assist are what CurrentTrustId and AssistScript return, and tests change
// trustId between popup scans.
struct FakeHost : BridgeHost {
  QStringList calls;
  std::wstring trustId;
  // Each run adds one to window.__assisted in the frame it runs in, so a value of "1" means the
  // script ran once in that document.
  std::string assist = "window.__assisted = (window.__assisted || 0) + 1;";

  void StartGrexo() override { calls << "StartGrexo"; }
  void ShowCertWindow() override { calls << "ShowCertWindow"; }
  void ShowCertInformation(int type) override { calls << QString("ShowCertInformation %1").arg(type); }
  void ExportCert(int type) override { calls << QString("ExportCert %1").arg(type); }
  void Reload() override { calls << "Reload"; }
  // The call is recorded before onTimeout runs, so the hook already sees it in the list. The
  // fallback test uses the hook to read the frame at that moment and to answer with the local
  // page.
  void OnAppPageLoadTimeout(int type) override {
    calls << QString("OnAppPageLoadTimeout %1").arg(type);
    if (onTimeout) onTimeout(type);
  }
  // Empty unless a test sets it; the fallback test clears it at the end of each round because its
  // lambda captures loop locals by reference.
  std::function<void(int)> onTimeout;
  std::wstring CurrentTrustId() override { return trustId; }
  std::string AssistScript() override { return assist; }
  // The tests expect SendLoadCreditPage to turn this into sigLoadAppPage with this URL, 3000 and
  // 3.
  QString CreditPageUrl() override { return QStringLiteral("http://credit.example/TAVI/"); }
};

// Pages by path on 127.0.0.1; "/hang" never answers. Counts the requests for "/hang" and those
// the client gave up (closed its connection).
class TinyHttp : public QObject {
 public:
  // Port 0 lets the system pick a free port; url() reads the port back from the server.
  TinyHttp() {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One newConnection signal can stand for several queued connections, so all pending ones are
      // taken in a loop.
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        // With the socket as context object, the handler is dropped when the socket is destroyed.
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          QByteArray request = s->readAll();
          // The request line is split on spaces and value(1) is the path, or empty when missing.
          // For example, "GET /a.html HTTP/1.1" gives "/a.html".
          QList<QByteArray> first = request.split('\n').value(0).split(' ');
          QString path = QString::fromLatin1(first.value(1));
          // No answer is ever written for "/hang". The disconnected handler counts the moment the
          // client closes such a connection.
          if (path == "/hang") {
            ++hanging;
            connect(s, &QTcpSocket::disconnected, this, [this] { ++givenUp; });
            return;
          }
          // Unknown paths still get a 200 with a small "none" page, not an error.
          QByteArray body = pages.value(path, "<html><body>none</body></html>");
          // Content-Length and "Connection: close" let the client find the end of the body before
          // the server closes its side.
          s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n\r\n" + body);
          s->disconnectFromHost();
        });
      }
    });
  }
  QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path); }
  QMap<QString, QByteArray> pages;
  // Both counters only grow; tests save them first and wait for them to pass the saved values,
  // because the server can outlive several cases.
  int hanging = 0;
  int givenUp = 0;

 private:
  QTcpServer server_;
};

// A key's certificate list as the program sends it (the styled JSON text); the first name holds
// markup, which the page shows as text.
const char kCertList[] = R"([
   {
      "CN" : "<b>王五</b>",
      "CertName" : "<b>王五</b>-RSA2048-签名证书",
      "Country" : "CN",
      "Issuer" : "TAVI Public CA1",
      "Organization" : "TAVI Test",
      "Province" : "Guangdong",
      "ShortCertName" : "RSA2048-签名证书",
      "Type" : 4,
      "Validity" : "2024年01月01日 到 2027年01月01日",
      "localityName" : "Shenzhen"
   },
   {
      "CN" : "王五",
      "CertName" : "王五-RSA2048-加密证书",
      "Country" : "CN",
      "Issuer" : "TAVI Public CA1",
      "Organization" : "TAVI Test",
      "Province" : "Guangdong",
      "ShortCertName" : "RSA2048-加密证书",
      "Type" : 3,
      "Validity" : "2024年01月01日 到 2027年01月01日",
      "localityName" : "Shenzhen"
   },
   {
      "CN" : "王五",
      "CertName" : "王五-SM2-签名证书",
      "Country" : "CN",
      "Issuer" : "TAVI Certora E1 CA",
      "Organization" : "TAVI Test",
      "Province" : "Guangdong",
      "ShortCertName" : "SM2-签名证书",
      "Type" : 6,
      "Validity" : "2024年01月01日 到 2027年01月01日",
      "localityName" : "Shenzhen"
   }
]
)";

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so counts and
// searches on it simply find nothing.
std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A shell script that appends its first argument (or `word`) as one line to `out`.
std::string recorder(const std::string& name, const std::string& out, const std::string& word = "\"$1\"") {
  // Scripts live under the test root, named after `name`.
  std::string path = winport_test::test_root() + "/" + name + ".sh";
  // `word` goes into the script as shell text. The default "$1" prints the first argument; the
  // tool passes the fixed word ran, so its line is the same whatever it is called with.
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' " << word << " >> '" << out << "'\n";
  // owner_all gives the owner read, write and execute and removes all other bits, so the script
  // can be started directly.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The page functions' calls, as "Name[args as JSON]".
QStringList page_log(QWebFrame* frame) {
  QStringList out;
  // Reads the page's global __log array of {fn, args} entries; {fn:'UpdateUI', args:[2,""]}
  // becomes UpdateUI[2,""]. If __log is missing, the script fails, the result is empty and the
  // list is empty.
  const QJsonArray log =
      QJsonDocument::fromJson(frame->evaluateJavaScript("JSON.stringify(__log)").toString().toUtf8()).array();
  for (const auto& entry : log) {
    const QJsonObject o = entry.toObject();
    out << o["fn"].toString() + QString::fromUtf8(QJsonDocument(o["args"].toArray()).toJson(QJsonDocument::Compact));
  }
  return out;
}

// Each test gets a fresh copy of the content folder, empty record files and a new container whose
// hook has its bridge pointed at host_.
class WebBridgeTest : public ::testing::Test {
 protected:
  // Resources and look come first, then the program folder, then the recorders; the container is
  // made last, so its first load already sees all of them.
  void SetUp() override {
    InitCertMgrResources();
    ApplyCertMgrLook(qt_test::app());
    // The program folder of the test: the built content, plus pages the tests add.
    program_ = winport_test::test_root() + "/program";
    // The folder is emptied first, so pages an earlier test wrote into content are gone and the
    // copy starts clean.
    fs::remove_all(program_);
    fs::create_directories(program_);
    fs::copy(winport_test::build_bin_dir() + "/content", program_ + "/content", fs::copy_options::recursive);
    app_set_program_dir(winport::utf8_to_wide(program_));
    // Recording shell programs: the opener (default browser), the browser program, a tool.
    opened_ = winport_test::test_root() + "/opened.txt";
    browsed_ = winport_test::test_root() + "/browsed.txt";
    ran_ = winport_test::test_root() + "/ran.txt";
    // Record files start missing, so line counts start at zero; fs::remove on a missing file just
    // returns false.
    for (auto* p : {&opened_, &browsed_, &ran_}) fs::remove(*p);
    shell_fixture::set_program(L"Opener", recorder("opener", opened_));
    shell_fixture::set_program(L"Browser", recorder("browser", browsed_));
    // The tool's line is always ran, so tests can only check that it ran and how often.
    tool_ = recorder("tool", ran_, "ran");
    make_container();
  }

  // A fresh web container and page hook, in place of the ones there were.
  void make_container() {
    // The old hook goes first and the old container follows when web_ is reassigned. A new hook
    // starts over, so its next successful load counts as the first.
    hook_.reset();
    web_ = std::make_unique<WebContainer>();
    hook_ = std::make_unique<WebHelper>();
    // A fixed size keeps layout checks steady, such as the certificate list test measuring against
    // the window height.
    web_->resize(1000, 511);
    web_->show();
    // The host is set before any page loads, so page commands from the first load already reach
    // host_.
    hook_->GetBridge()->SetHost(&host_);
    // Every loadFinished of the main frame reaches slotPageLoaded; the tests expect sigPageInited
    // only after a successful load.
    QObject::connect(web_->GetMainFrame(), SIGNAL(loadFinished(bool)), hook_.get(), SLOT(slotPageLoaded(bool)));
  }

  // For example, "main.html" gives "<program>/content/main.html".
  QString content(const QString& page) const { return QString::fromStdString(program_) + "/content/" + page; }
  void write_page(const QString& path, const QString& html) {
    QFile f(path);
    // ASSERT inside a void helper only leaves this helper; the calling test goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(html.toUtf8());
  }

  // Loads a URL into the main frame and waits for the hook's report.
  bool load(const QUrl& url) {
    // The spy is made before Load, so a report sent during Load is not missed. A failed load sends
    // no report, so load() then returns false when pump_until gives up.
    QSignalSpy inited(hook_.get(), SIGNAL(sigPageInited(bool)));
    web_->Load(url);
    return qt_test::pump_until([&] { return inited.count() > 0; });
  }
  bool load_main() { return load(QUrl::fromLocalFile(content("main.html"))); }

  QWebFrame* main() { return web_->GetMainFrame(); }
  // value(i) gives nullptr when there is no such child frame, so tests check for that before using
  // it.
  QWebFrame* child(int i) { return main()->childFrames().value(i); }
  // Results come back as text; tests wrap numbers and other values in String() to compare exact
  // strings.
  QString js(QWebFrame* f, const QString& script) { return f->evaluateJavaScript(script).toString(); }
  MainWebBridge& bridge() { return *hook_->GetBridge(); }

  // Counts newline characters. Recorders end every line with one, so each call counts once.
  static int lines(const std::string& path) {
    std::string t = text_of(path);
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
  static bool has_line(const std::string& path, const std::string& line) {
    // Adding "\n" in front lets the first line match too, and the whole line must be equal, so
    // "ran" does not match "ran2".
    return ("\n" + text_of(path)).find("\n" + line + "\n") != std::string::npos;
  }

  std::string program_, opened_, browsed_, ran_, tool_;
  // Declared before web_ and hook_, so it is destroyed after them and outlives the bridge that
  // points to it.
  FakeHost host_;
  std::unique_ptr<WebContainer> web_;
  std::unique_ptr<WebHelper> hook_;
};

}  // namespace

TEST_F(WebBridgeTest, MainPageGetsBothObjectsAndEverySignalReachesItsPageFunction) {
  QSignalSpy inited(hook_.get(), SIGNAL(sigPageInited(bool)));
  ASSERT_TRUE(load_main());
  // Exactly one report, and true marks this first load for a new hook.
  ASSERT_EQ(1, inited.count());
  EXPECT_TRUE(inited.at(0).at(0).toBool());
  EXPECT_EQ("object", js(main(), "typeof mv"));
  EXPECT_EQ("object", js(main(), "typeof Qt"));
  // The local child frame gets "mv" and the assist script.
  ASSERT_NE(nullptr, child(0));
  EXPECT_EQ("object", js(child(0), "typeof mv"));
  // The local child got both "mv" and one run of the assist script.
  EXPECT_EQ("1", js(child(0), "String(window.__assisted)"));

  QString notice = QStringLiteral("证书有效期还有30天，请及时更新");
  // SendAddNotify takes a QString it may rewrite (see the next test), so a named variable is
  // passed.
  bridge().SendAddNotify(notice, false);
  bridge().SendClearNotify();
  emit bridge().sigShowMessage(QStringLiteral("消息"));
  emit bridge().sigHideMessage();
  bridge().SendLoadLocalPage();
  emit bridge().sigUpdateCert(QStringLiteral("cert"));
  // A null text reaches the page as an empty string.
  bridge().SendUpdateUI(2, nullptr);
  bridge().SendUpdateUI(3, "[]");
  // Order follows the calls. OnPageLoaded comes from the load itself, and BindLink follows each
  // AddNotify. The notice arrives with its number and comma marked up.
  EXPECT_EQ((QStringList{
                "OnPageLoaded[\"\"]",
                QStringLiteral("AddNotify[\"证书有效期还有<span style=\\\"color:red\\\"> 30 </span>天"
                               "<span class=\\\"st\\\">，</span>请及时更新\"]"),
                "BindLink[]",
                "ClearNotify[]",
                QStringLiteral("ShowMessage[\"消息\"]"),
                "HideMessage[]",
                "LoadLocalPage[\"app_local.html\"]",
                "UpdateCert[\"cert\"]",
                "UpdateUI[2,\"\"]",
                "UpdateUI[3,\"[]\"]",
            }),
            page_log(main()));
  // After UpdateUI 3 with an empty list, the state element shows the text for a key with no
  // certificates.
  EXPECT_EQ(QStringLiteral("您的KEY内无证书"), js(main(), "document.getElementById('state').textContent"));

  // After CleanJsEnv the page functions are no longer called.
  const int before = page_log(main()).size();
  js(main(), "mv.CleanJsEnv()");
  QString again = QStringLiteral("x");
  bridge().SendAddNotify(again, true);
  bridge().SendClearNotify();
  bridge().SendUpdateUI(1, nullptr);
  // The same count shows that none of the three sends reached a page function after CleanJsEnv.
  EXPECT_EQ(before, page_log(main()).size());

  // A reload of the same page is no longer the first.
  ASSERT_TRUE(load_main());
  ASSERT_EQ(2, inited.count());
  // The second report is false: this hook has already seen a page load.
  EXPECT_FALSE(inited.at(1).at(0).toBool());
  // The reload reset the page's script state, so __log holds only the new OnPageLoaded.
  EXPECT_EQ((QStringList{"OnPageLoaded[\"\"]"}), page_log(main()));
}

TEST_F(WebBridgeTest, NoticesAreMarkedUpUnlessRaw) {
  const struct {
    const char* in;
    bool raw;
    const char* out;
  } cases[] = {
      {"还有30天，请更新", false,
       "还有<span style=\"color:red\"> 30 </span>天<span class=\"st\">，</span>请更新"},
      {"还有30天，请更新", true, "还有30天，请更新"},
      {"no digits", false, "no digits"},
      {"1a22", false, "<span style=\"color:red\"> 1 </span>a<span style=\"color:red\"> 22 </span>"},
  };
  // Handlers are connected per case and dropped at its end, so no lambda outlives the `order` it
  // captures. For "1a22" each digit run is wrapped on its own: 1 and 22 get red spans with spaces
  // around them, and the "a" stays.
  for (const auto& c : cases) {
    QStringList order;
    auto a = QObject::connect(&bridge(), &MainWebBridge::sigAddNotify, [&](QString t) { order << "add:" + t; });
    auto b = QObject::connect(&bridge(), &MainWebBridge::sigBindLink, [&] { order << "bind"; });
    QString text = QString::fromUtf8(c.in);
    bridge().SendAddNotify(text, c.raw);
    // The caller's variable now holds the marked-up text; with raw set it is left as given.
    EXPECT_EQ(QString::fromUtf8(c.out), text) << "the caller's text is changed in place";
    // sigAddNotify comes before sigBindLink, and each comes once per send.
    EXPECT_EQ((QStringList{"add:" + QString::fromUtf8(c.out), "bind"}), order);
    QObject::disconnect(a);
    QObject::disconnect(b);
  }
  QSignalSpy app(&bridge(), SIGNAL(sigLoadAppPage(QString, int, int)));
  bridge().SendLoadCreditPage();
  bridge().SendLoadAppPage("http://static.example/页面", 5000, 2);
  ASSERT_EQ(2, app.count());
  // SendLoadCreditPage sends the host's credit URL with 3000 and 3.
  EXPECT_EQ((QVariantList{"http://credit.example/TAVI/", 3000, 3}), app.at(0));
  // SendLoadAppPage passes URL, time and type through unchanged, non-ASCII URL included.
  EXPECT_EQ((QVariantList{QStringLiteral("http://static.example/页面"), 5000, 2}), app.at(1));
}

TEST_F(WebBridgeTest, PageCommandsReachTheApplication) {
  ASSERT_TRUE(load_main());
  for (const char* call : {"mv.CallDZFB()", "mv.CallCertListView()", "mv.CallCertInformation(6)", "mv.CallCertExport(5)",
                           "mv.CallCertReload()", "mv.OnAppPageLoadTimeout('http://a.example/', 3)",
                           "mv.OnFrameLoaded('f', 'src')", "OnReTryClick()"})
    js(main(), call);
  // Seven host calls for eight page calls: OnFrameLoaded adds none, and the page's OnReTryClick
  // ends in a second Reload.
  EXPECT_EQ((QStringList{"StartGrexo", "ShowCertWindow", "ShowCertInformation 6", "ExportCert 5", "Reload",
                         "OnAppPageLoadTimeout 3", "Reload"}),
            host_.calls);
}

TEST_F(WebBridgeTest, NLogWritesNumbersAndTextsAtVerboseLevelOnly) {
  ASSERT_TRUE(load_main());
  const std::string log = winport_test::test_root() + "/Temp/nlog.log";
  fs::remove(log);
  // Any earlier log file is closed first, so the new path takes effect.
  xlog_close();
  xlog_set_file(0, log.c_str());
  // At warning level, both a number and a text are dropped.
  xlog_set_level(XLOG_LEVEL_WARNING);
  js(main(), "mv.NLog(41)");
  js(main(), "mv.NLog('quiet')");
  EXPECT_EQ("", text_of(log)) << "nothing at the default level";
  xlog_set_level(XLOG_LEVEL_VERBOSE);
  js(main(), "mv.NLog(42)");
  js(main(), QStringLiteral("mv.NLog('证书 ok')"));
  // Closing the log before reading makes sure everything written is in the file.
  xlog_close();
  // Texts are logged in the code page of utf8_to_acp, followed by their byte count in brackets.
  const std::string gbk = winport::utf8_to_acp("证书 ok");
  const std::string text = text_of(log);
  EXPECT_NE(std::string::npos, text.find("val = 42")) << text;
  EXPECT_NE(std::string::npos, text.find("sLog.c_str() = [" + gbk + "][" + std::to_string(gbk.size()) + "]\n")) << text;
  // Neither the earlier number nor the earlier text was written later.
  EXPECT_EQ(std::string::npos, text.find("41"));
  EXPECT_EQ(std::string::npos, text.find("quiet"));
}

TEST_F(WebBridgeTest, OpenUrlAndExecAppFollowTheAddressRule) {
  ASSERT_TRUE(load_main());
  // Each case gives the flag, the text passed, the record file expected to get a line and that
  // line. Flag 0 sends both the bare www text and the http address to the opener. Flag 1 and the
  // largest 32-bit value send https and the www text to the browser. The tool path runs whatever
  // the flag.
  const struct {
    long flag;
    std::string url;
    const std::string* channel;
    std::string line;
  } cases[] = {
      {0, "www.example.test/notice", &opened_, "www.example.test/notice"},
      {0, "http://ca.example/a?x=1&y=2", &opened_, "http://ca.example/a?x=1&y=2"},
      {1, "https://ca.example/renew", &browsed_, "https://ca.example/renew"},
      {2147483647L, "see www.example.test", &browsed_, "see www.example.test"},
      {1, tool_, &ran_, "ran"},
      {0, tool_, &ran_, "ran"},
      {1, "HTTP://CA.EXAMPLE/", &opened_, "HTTP://CA.EXAMPLE/"},  // not a web address: run by the shell
      {1, "ftp://files.example/x", &opened_, "ftp://files.example/x"},
  };
  // Running count per record file; `want` is the line this call must add, so the wait is for this
  // call only.
  std::map<const std::string*, int> expected;
  for (const auto& c : cases) {
    const int want = ++expected[c.channel];
    js(main(), QStringLiteral("mv.OpenURL(%1, '%2')").arg(c.flag).arg(QString::fromStdString(c.url)));
    // The scripts run outside the test's thread of control, so the test waits for the line to show
    // up.
    ASSERT_TRUE(winport_test::wait_for([&] { return lines(*c.channel) >= want; })) << c.url;
    EXPECT_TRUE(has_line(*c.channel, c.line)) << c.url << " -> " << text_of(*c.channel);
  }
  js(main(), QStringLiteral("mv.ExecApp('%1')").arg(QString::fromStdString(tool_)));
  // ExecApp starts the tool once more.
  ASSERT_TRUE(winport_test::wait_for([&] { return lines(ran_) == expected[&ran_] + 1; }));
  // No record file got more lines than its cases expect.
  for (auto* channel : {&opened_, &browsed_}) EXPECT_EQ(expected[channel], lines(*channel)) << *channel;
}

TEST_F(WebBridgeTest, RemotePagesAndRemoteChildFramesGetNoBridge) {
  TinyHttp web;
  web.pages["/main.html"] =
      "<html><head><script>var __log = []; function OnPageLoaded(n) { __log.push({fn: 'OnPageLoaded', args: [n]}); }"
      "</script></head><body>remote<iframe src='/inner.html'></iframe></body></html>";
  web.pages["/inner.html"] = "<html><body>inner</body></html>";
  web.pages["/app.html"] = "<html><body>app</body></html>";

  // A remote main page: "Qt" only; the hook still reports the load.
  ASSERT_TRUE(load(QUrl(web.url("/main.html"))));
  // A remote main page gets Qt but no "mv", and so does its child.
  EXPECT_EQ("undefined", js(main(), "typeof mv"));
  EXPECT_EQ("object", js(main(), "typeof Qt"));
  EXPECT_EQ("undefined", js(child(0), "typeof mv"));
  // The remote page's OnPageLoaded was never called, and the bridge has no attached frame.
  EXPECT_TRUE(page_log(main()).isEmpty());
  EXPECT_EQ(nullptr, bridge().AttachedFrame());

  // A local page outside the content folder is not installed content either.
  const QString elsewhere = QString::fromStdString(winport_test::test_root()) + "/elsewhere.html";
  // A copy of the installed main page, but outside the content folder.
  QFile::copy(content("main.html"), elsewhere);
  ASSERT_TRUE(load(QUrl::fromLocalFile(elsewhere)));
  EXPECT_EQ("undefined", js(main(), "typeof mv"));

  // An installed page with a remote and a local child frame: only the local one gets "mv".
  write_page(content("frames.html"), "<html><body><iframe src='" + web.url("/app.html") +
                                         "'></iframe><iframe src='app_local.html'></iframe></body></html>");
  ASSERT_TRUE(load(QUrl::fromLocalFile(content("frames.html"))));
  EXPECT_EQ("object", js(main(), "typeof mv"));
  ASSERT_EQ(2, main()->childFrames().size());
  // The remote child gets no "mv", only the local one does.
  EXPECT_EQ("undefined", js(child(0), "typeof mv"));
  EXPECT_EQ("object", js(child(1), "typeof mv"));
  EXPECT_EQ("1", js(child(0), "String(window.__assisted)")) << "the assist script still runs there";

  // The main page loads a remote application page into its frame: that page gets no "mv".
  ASSERT_TRUE(load_main());
  EXPECT_EQ("object", js(child(0), "typeof mv"));
  // The page frame of the main page is sent a remote application page.
  bridge().SendLoadAppPage(web.url("/app.html").toUtf8().constData(), 10000, 3);
  // The main page's pending value goes back to null once the requested frame load is done.
  ASSERT_TRUE(qt_test::pump_until([&] { return js(main(), "pending === null").toLower() == "true"; }));
  EXPECT_EQ(web.url("/app.html"), child(0)->requestedUrl().toString());
  EXPECT_EQ("undefined", js(child(0), "typeof mv"));
  // The load finished in time, so no time-out was reported.
  EXPECT_TRUE(host_.calls.isEmpty());
}

TEST_F(WebBridgeTest, ThePopupOpensOncePerTrustIdAndOnlyForWebAddresses) {
  TinyHttp web;
  // Three inputs share one id. The first has an empty value, so the first non-empty one, /a, is
  // the one the test expects to open.
  web.pages["/a.html"] =
      "<html><body><input id='tavi_popup' value=''><input id='tavi_popup' value='http://popup.example/a'>"
      "<input id='tavi_popup' value='http://popup.example/a2'></body></html>";
  web.pages["/b.html"] = "<html><body><input id='tavi_popup' value='http://popup.example/b'></body></html>";
  web.pages["/cmd.html"] = QByteArray("<html><body><input id='tavi_popup' value='") + tool_.c_str() +
                           "'></body></html>";
  write_page(content("popup.html"), "<html><body><iframe src='" + web.url("/a.html") + "'></iframe><iframe src='" +
                                        web.url("/b.html") + "'></iframe></body></html>");
  write_page(content("popup_cmd.html"), "<html><body><iframe src='" + web.url("/cmd.html") + "'></iframe></body></html>");

  // No key: nothing opens.
  ASSERT_TRUE(load(QUrl::fromLocalFile(content("popup.html"))));
  // A scan is triggered through the page call OnAppPageLoaded.
  auto scan = [&] { js(main(), "mv.OnAppPageLoaded('f', 's')"); };
  // Waits up to 10 seconds for the browser record to reach n lines.
  auto opened = [&](int n) { return winport_test::wait_for([&] { return lines(browsed_) >= n; }, 10000); };
  // trustId is still empty here, so this scan opens nothing.
  scan();
  // A key: the first non-empty value of the first frame opens once; the same key again does not.
  host_.trustId = L"T-0001";
  scan();
  ASSERT_TRUE(opened(1));
  // Same key again: no second open.
  scan();
  // The reload scans again, and with the same key it opens nothing either.
  ASSERT_TRUE(load(QUrl::fromLocalFile(content("popup.html"))));  // the page reloaded: also a scan
  // Another key opens it again, and the first key after it too.
  host_.trustId = L"T-0002";
  scan();
  ASSERT_TRUE(opened(2));
  host_.trustId = L"T-0001";
  // Only the last key is remembered, so switching back to T-0001 opens the popup again.
  scan();
  ASSERT_TRUE(opened(3));
  // Extra time lets any unexpected open reach the file before the exact check.
  qt_test::pump_for(300);
  // Three opens in all, each the first non-empty value of the first frame.
  EXPECT_EQ("http://popup.example/a\nhttp://popup.example/a\nhttp://popup.example/a\n", text_of(browsed_));

  // A value that is not a web address is never run.
  host_.trustId = L"T-0003";
  ASSERT_TRUE(load(QUrl::fromLocalFile(content("popup_cmd.html"))));
  scan();
  qt_test::pump_for(300);
  // The tool path in the popup input was neither run nor sent to the browser.
  EXPECT_EQ(0, lines(ran_));
  EXPECT_EQ(3, lines(browsed_));
}

TEST_F(WebBridgeTest, AnApplicationPageThatDoesNotLoadInTimeIsReported) {
  TinyHttp web;
  ASSERT_TRUE(load_main());
  // A 300 ms limit on a page that never answers.
  bridge().SendLoadAppPage(web.url("/hang").toUtf8().constData(), 300, 3);
  ASSERT_TRUE(qt_test::pump_until([&] { return !host_.calls.isEmpty(); }));
  // One report, carrying the type that was given.
  EXPECT_EQ((QStringList{"OnAppPageLoadTimeout 3"}), host_.calls);
  // A page that loads is prepared instead: the assist script runs in the frame again.
  web.pages["/ok.html"] = "<html><body>ok</body></html>";
  bridge().SendLoadAppPage(web.url("/ok.html").toUtf8().constData(), 10000, 2);
  // A page that loads gets the assist script in the frame, and the time-out is not reported again.
  ASSERT_TRUE(qt_test::pump_until([&] { return js(child(0), "String(window.__assisted)") == "1"; }));
  EXPECT_EQ((QStringList{"OnAppPageLoadTimeout 3"}), host_.calls);
}

// The threads of this process that run Qt's network managers (named after the manager).
int network_threads() {
  int n = 0;
  // The system limits a thread name to 15 characters, so the manager's thread shows as this
  // prefix; rfind at 0 is a starts-with check.
  for (pid_t tid : winport_test::threads_of(::getpid()))
    if (winport_test::read_file("/proc/self/task/" + std::to_string(tid) + "/comm").rfind("QNetworkAccessM", 0) == 0)
      ++n;
  return n;
}

// A load or a request still waiting for its answer when the container goes is aborted, and the
// page's network manager goes with the container: no network thread runs on towards the program's
// end, where the libraries' clean-up would pull its objects away under it.
TEST_F(WebBridgeTest, RequestsStillPendingEndWithTheContainer) {
  TinyHttp web;
  web.pages["/asks.html"] = "<html><body><script>var r = new XMLHttpRequest(); r.open('GET', '/hang'); "
                            "r.send();</script></body></html>";
  // In each case something is left waiting on "/hang" while the container is destroyed.
  struct pending_case {
    const char* what;
    std::function<bool()> start;  // false when what it needs first did not come
  } cases[] = {
      {"an application page",
       [&] {
         if (!load_main()) return false;
         // A 60-second limit, so no time-out can fire during the case.
         bridge().SendLoadAppPage(web.url("/hang").toUtf8().constData(), 60000, 3);
         return true;
       }},
      {"a main page", [&] {
         web_->Load(QUrl(web.url("/hang")));
         return true;
       }},
      {"a script's request", [&] {
         web_->Load(QUrl(web.url("/asks.html")));
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with a new container and hook, and with the server's counters saved.
    make_container();
    const int asked = web.hanging, givenUp = web.givenUp;
    ASSERT_TRUE(c.start());
    // The request has reached the server and a network thread is running.
    ASSERT_TRUE(qt_test::pump_until([&] { return web.hanging > asked; }));
    EXPECT_LE(1, network_threads());
    // The hook goes before the container.
    hook_.reset();
    web_.reset();
    // Joined by then; the system still lists the thread until it has quite left.
    EXPECT_TRUE(winport_test::wait_for([] { return network_threads() == 0; }, 30000));
    // The server sees the hanging connection closed by the client.
    EXPECT_TRUE(qt_test::pump_until([&] { return web.givenUp > givenUp; }));
    // Destroying the container did not report a time-out to the host.
    EXPECT_TRUE(host_.calls.isEmpty()) << host_.calls.join(", ").toStdString();
  }
}

TEST_F(WebBridgeTest, FailedLoadsReportNothingAndTheNextSuccessIsTheFirst) {
  const std::string log = winport_test::test_root() + "/Temp/load.log";
  fs::remove(log);
  xlog_close();
  xlog_set_file(0, log.c_str());
  QSignalSpy inited(hook_.get(), SIGNAL(sigPageInited(bool)));
  QSignalSpy finished(main(), SIGNAL(loadFinished(bool)));
  // Port 1 on loopback has nothing listening, so the load fails.
  web_->Load(QUrl("http://127.0.0.1:1/nothing-listens-here.html"));
  ASSERT_TRUE(qt_test::pump_until([&] { return finished.count() > 0; }));
  EXPECT_FALSE(finished.at(0).at(0).toBool());
  // A failed load emits no sigPageInited, but the log notes it.
  EXPECT_EQ(0, inited.count());
  xlog_close();
  EXPECT_NE(std::string::npos, text_of(log).find("page load failed")) << text_of(log);
  ASSERT_TRUE(load_main());
  ASSERT_EQ(1, inited.count());
  // The first successful load is still reported as the first.
  EXPECT_TRUE(inited.at(0).at(0).toBool());
}

TEST_F(WebBridgeTest, PageScriptFindsQtFromItsFirstLineAndMvOnlyAfterTheLoad) {
  write_page(content("first.html"),
             "<html><head><script>var seen = typeof Qt + ',' + typeof mv;</script></head><body></body></html>");
  ASSERT_TRUE(load(QUrl::fromLocalFile(content("first.html"))));
  // When the page's head script ran, Qt was there and "mv" was not; after the load "mv" is there
  // too.
  EXPECT_EQ("object,undefined", js(main(), "seen"));
  EXPECT_EQ("object", js(main(), "typeof mv"));
}

TEST_F(WebBridgeTest, QtQuitHidesOnlyTheWebAreaWhichAlwaysCoversItsView) {
  QWidget window;
  window.resize(800, 600);
  // The container is a child of the window with no hook connected.
  auto* web = new WebContainer(&window);
  web->setGeometry(0, 0, 640, 480);
  window.show();
  // The view takes the container's size as the window shows, and follows it again when the
  // container shrinks.
  ASSERT_TRUE(qt_test::pump_until([&] { return web->GetWebView()->size() == QSizeF(640, 480); }));
  web->setGeometry(0, 0, 500, 300);
  ASSERT_TRUE(qt_test::pump_until([&] { return web->GetWebView()->size() == QSizeF(500, 300); }));
  QSignalSpy done(web->GetMainFrame(), SIGNAL(loadFinished(bool)));
  web->Load(QUrl::fromLocalFile(content("app_local.html")));
  ASSERT_TRUE(qt_test::pump_until([&] { return done.count() > 0; }));
  EXPECT_EQ("object", js(web->GetMainFrame(), "typeof Qt"));
  EXPECT_EQ("undefined", js(web->GetMainFrame(), "typeof mv")) << "no hook is connected to this container";
  js(web->GetMainFrame(), "Qt.quit()");
  // Qt.quit hides the container only; the window stays.
  EXPECT_FALSE(web->isVisible());
  EXPECT_TRUE(window.isVisible());
}

// A static page that does not come (the server closes the connection unanswered, or nothing
// listens) leaves the local page in the frame, no error page; its time-out is reported and the
// local page the program sends then loads.
TEST_F(WebBridgeTest, AStaticPageThatIsRefusedFallsBackToTheLocalPage) {
  QTcpServer closing;
  ASSERT_TRUE(closing.listen(QHostAddress::LocalHost, 0));
  // This server aborts every connection as soon as data arrives.
  QObject::connect(&closing, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = closing.nextPendingConnection()) {
      QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->abort(); });
    }
  });
  QTcpServer gone;
  ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
  // The port is read and then closed, so connecting to it is refused.
  const quint16 refusing = gone.serverPort();
  gone.close();
  const QString local = QStringLiteral("暂时无法连接应用服务");

  for (const QString& url : {QStringLiteral("http://127.0.0.1:%1/kbz/app_local.html").arg(closing.serverPort()),
                             QStringLiteral("http://127.0.0.1:%1/kbz/app_local.html").arg(refusing)}) {
    SCOPED_TRACE(url.toStdString());
    ASSERT_TRUE(load_main());
    // After the main load, the child frame shows the local page text.
    ASSERT_TRUE(qt_test::pump_until([&] { return child(0) && child(0)->toPlainText().contains(local); }));
    host_.calls.clear();
    QString shownAtTimeout;
    // At time-out this records what the frame shows, and for type 2 sends the local page.
    host_.onTimeout = [&](int type) {
      shownAtTimeout = child(0)->toPlainText();
      if (type == 2) bridge().SendLoadLocalPage();
    };
    bridge().SendLoadAppPage(url.toUtf8().constData(), 1500, 2);
    ASSERT_TRUE(qt_test::pump_until([&] { return !host_.calls.isEmpty(); }));
    EXPECT_EQ((QStringList{"OnAppPageLoadTimeout 2"}), host_.calls);
    // Up to the time-out, the frame kept the local page rather than an error page.
    EXPECT_TRUE(shownAtTimeout.contains(local)) << shownAtTimeout.toStdString();
    ASSERT_TRUE(qt_test::pump_until([&] {
      return js(child(0), "location.href").endsWith("/content/app_local.html") &&
             js(child(0), "document.readyState") == "complete";
    }));
    EXPECT_TRUE(child(0)->toPlainText().contains(local)) << child(0)->toPlainText().toStdString();
    // The main page's pending value is back to null.
    EXPECT_EQ("null", js(main(), "String(pending)"));
    host_.onTimeout = nullptr;
  }
  qt_test::screenshot(web_.get(), "main_page_local_fallback");
}

// The certificate list of a read key as the user sees it: a row per certificate with its name,
// kind, issuer and validity, shown as text; the notices stay in view above the list and the frame
// below it; a text that is no list is never shown raw.
TEST_F(WebBridgeTest, TheCertificateListShowsAsRowsBesideTheNotices) {
  ASSERT_TRUE(load_main());
  // Clear the notices before the list, so the page starts with none.
  bridge().SendClearNotify();
  bridge().SendUpdateUI(3, kCertList);
  QString valid = QStringLiteral("您的证书有效期还剩下45天，请点击此【<a href='https://renew.example/renew'>证书更新</a>】更新证书有效期");
  QString dynamic = QStringLiteral("获取动态应用信息失败!");
  QString retry = QStringLiteral(
      "获取静态应用信息失败,请点击此【<a id=retryid href=javascript:onclick=OnReTryClick(this)>点击重试</a>】重新更新!");
  // Three notices, each with its number and comma marked up.
  for (QString* n : {&valid, &dynamic, &retry}) bridge().SendAddNotify(*n, false);
  qt_test::pump_for(100);

  // The state gives the count of certificates.
  EXPECT_EQ(QStringLiteral("您的KEY内有 3 张证书"), js(main(), "document.getElementById('state').textContent"));
  const QString rows = js(main(),
                          "Array.prototype.map.call(document.getElementById('cert_rows').rows, function (r) {"
                          "  return Array.prototype.map.call(r.cells, function (c) { return c.textContent; }).join('|');"
                          "}).join('\\n')");
  // Markup in a name shows as literal text, and the rows use the short name.
  EXPECT_EQ(QStringLiteral("<b>王五</b>|RSA2048-签名证书|TAVI Public CA1|2024年01月01日 到 2027年01月01日\n"
                           "王五|RSA2048-加密证书|TAVI Public CA1|2024年01月01日 到 2027年01月01日\n"
                           "王五|SM2-签名证书|TAVI Certora E1 CA|2024年01月01日 到 2027年01月01日"),
            rows);
  // No <b> element was made from a name.
  EXPECT_EQ("0", js(main(), "String(document.querySelectorAll('#certs b').length)"));
  const QString shown = main()->toPlainText();
  EXPECT_FALSE(shown.contains("\"CN\"") || shown.contains("ShortCertName")) << shown.toStdString();
  // Everything in view: each notice, the list, and the application frame below them.
  EXPECT_EQ("true", js(main(),
                       "var h = window.innerHeight, ok = true;"
                       "var parts = Array.prototype.slice.call(document.querySelectorAll('#notices li'));"
                       "parts.push(document.getElementById('certs'));"
                       "parts.forEach(function (e) { var r = e.getBoundingClientRect();"
                       "  ok = ok && r.height > 0 && r.top >= 0 && r.bottom <= h; });"
                       "var f = document.getElementById('app_frame').getBoundingClientRect();"
                       "String(ok && parts.length == 4 && h - f.top >= 120)"));
  qt_test::screenshot(web_.get(), "main_page_certificates");

  // The notices' links: the retry link reads the key again, a web link opens in the browser.
  js(main(), "document.getElementById('retryid').click()");
  EXPECT_EQ((QStringList{"Reload"}), host_.calls);
  js(main(), "document.querySelector('#notices a[href^=\"https:\"]').click()");
  // The https link goes to the opener, and the main page stays loaded.
  ASSERT_TRUE(qt_test::pump_until([&] { return has_line(opened_, "https://renew.example/renew"); }));
  EXPECT_EQ(main()->url().fileName(), "main.html");

  // No list, an empty list, another state: no rows and no raw text.
  bridge().SendUpdateUI(3, "not a list {");
  // Text that is not a list gives the state for an unshowable list, with no rows and no raw text.
  EXPECT_EQ(QStringLiteral("证书列表无法显示"), js(main(), "document.getElementById('state').textContent"));
  EXPECT_FALSE(main()->toPlainText().contains("not a list"));
  EXPECT_EQ("0", js(main(), "String(document.getElementById('cert_rows').rows.length)"));
  bridge().SendUpdateUI(3, kCertList);
  bridge().SendUpdateUI(3, "");
  // An empty string after a valid list gives the state for a key with no certificates.
  EXPECT_EQ(QStringLiteral("您的KEY内无证书"), js(main(), "document.getElementById('state').textContent"));
  EXPECT_EQ("0", js(main(), "String(document.getElementById('cert_rows').rows.length)"));
  bridge().SendUpdateUI(3, kCertList);
  bridge().SendClearNotify();
  // ClearNotify removes both the rows and the notices.
  EXPECT_EQ("0", js(main(), "String(document.getElementById('cert_rows').rows.length)"));
  EXPECT_EQ("0", js(main(), "String(document.getElementById('notices').children.length)"));
}

TEST_F(WebBridgeTest, TheProcessHookIsOneAndBelongsToTheGuiThreadWhereverItWasMade) {
  WebHelper* from_worker = nullptr;
  // The instance is first asked for from a worker thread.
  std::thread worker([&] { from_worker = WebHelper::GetInstance(); });
  worker.join();
  ASSERT_NE(nullptr, from_worker);
  EXPECT_EQ(from_worker, WebHelper::GetInstance());
  // The hook and its bridge both belong to the GUI thread, and every call gets the same one.
  EXPECT_EQ(qApp->thread(), from_worker->thread());
  EXPECT_EQ(qApp->thread(), from_worker->GetBridge()->thread());
  EXPECT_EQ(from_worker->GetBridge(), WebHelper::GetInstance()->GetBridge());
}
