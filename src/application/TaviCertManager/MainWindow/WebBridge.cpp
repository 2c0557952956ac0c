/*
 * Implements the "mv" bridge between the program and its web page. AttachToFrame checks that the
 * frame's URL lies inside the installed content folder, adds the bridge as "mv", and evaluates
 * script statements that connect bridge signals to the page's global functions; CleanJsEnv
 * evaluates the matching disconnects. The attached frame is held in a QPointer, so Evaluate does
 * nothing when no frame is attached or the frame is gone. MainWebBridge connects its nine bindings
 * after the base's sigPageLoaded binding, and on each load it prepares the first child frame,
 * whose popup input can open a web address once per trust ID the host reports.
 */
#include "MainWindow/WebBridge.h"

#include <QDir>
#include <QFileInfo>
#include <QRegExp>
#include <QWebElement>
#include <QWebFrame>

#include "MainWindow/BridgeHost.h"
#include "MainWindow/QtText.h"
#include "velora/app_services.h"
#include "velora/xlog.h"
#include "velora/xlogdump.h"
#include "velora/xshell.h"
#include "winport/shell.h"

// Every bridge, main or not, connects this one binding when it attaches and drops it in
// CleanJsEnv.
const WebBridge::Binding WebBridge::kPageLoaded = {"sigPageLoaded", "OnPageLoaded"};

// In the order the statements run: connected after sigPageLoaded, disconnected before it.
const WebBridge::Binding MainWebBridge::kBindings[9] = {
    {"sigAddNotify", "AddNotify"},       {"sigClearNotify", "ClearNotify"},
    {"sigShowMessage", "ShowMessage"},   {"sigHideMessage", "HideMessage"},
    {"sigLoadAppPage", "LoadAppPage"},   {"sigLoadLocalPage", "LoadLocalPage"},
    {"sigBindLink", "BindLink"},         {"sigUpdateCert", "UpdateCert"},
    {"sigUpdateUI", "UpdateUI"},
};

namespace {

// The local page that LoadLocalPage shows.
const char kLocalPage[] = "app_local.html";

// Log lines take UTF-8 bytes, so URLs and popup values are turned into them here.
std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace

WebBridge::WebBridge(QObject* parent) : QObject(parent) {}

WebBridge::~WebBridge() = default;

// The result is not resolved; IsInstalledContent canonicalises it before it compares anything.
QString WebBridge::ContentFolder() { return QString::fromStdWString(app_program_dir()) + QStringLiteral("/content"); }

bool WebBridge::IsInstalledContent(const QUrl& url) {
  // A file URL that names a host is refused even when its path would lie inside the folder.
  if (!url.isLocalFile() || !url.host().isEmpty()) return false;
  // canonicalFilePath resolves links and ".." and is empty for a path that does not exist, so a
  // missing folder or file fails the test below.
  const QString root = QFileInfo(ContentFolder()).canonicalFilePath();
  const QString file = QFileInfo(url.toLocalFile()).canonicalFilePath();
  // The added slash stops a sibling such as ".../content2/x.html" from passing as inside
  // ".../content", and the folder itself does not count as content.
  return !root.isEmpty() && !file.isEmpty() && file.startsWith(root + QLatin1Char('/'));
}

bool WebBridge::IsWebAddress(const QString& url) {
  return url.contains(QLatin1String("http://")) || url.contains(QLatin1String("https://")) ||
         url.contains(QLatin1String("www."));
}

bool WebBridge::IsInstalledFrame(QWebFrame* target) {
  // A child frame reports only the URL it requested; a frame whose load ended elsewhere than it
  // asked (a redirect) must be installed content on both counts.
  const QUrl shown = target->url();
  // A frame that reports no shown URL yet is judged by its requested URL alone.
  return IsInstalledContent(target->requestedUrl()) && (shown.isEmpty() || IsInstalledContent(shown));
}

bool WebBridge::AddToFrame(QWebFrame* target) {
  // A null target is refused without a log line.
  if (!target) return false;
  if (!IsInstalledFrame(target)) {
    XLOG_WARNING("bridge withheld from a page that is not installed content: %s\n",
                 utf8(target->requestedUrl().toString()).c_str());
    return false;
  }
  // The page reaches the bridge under this name, the same "mv" that the Connect and Disconnect
  // statements use.
  target->addToJavaScriptWindowObject(QStringLiteral("mv"), this);
  return true;
}

void WebBridge::Evaluate(const QString& statement) {
  // frame is a QPointer, so this does nothing once the frame is destroyed or after an attach was
  // refused.
  if (frame) frame->evaluateJavaScript(statement);
}

void WebBridge::Connect(const Binding& b) {
  // For kPageLoaded this evaluates "mv.sigPageLoaded.connect(OnPageLoaded);", so OnPageLoaded must
  // already exist as a global function of the page when this runs.
  Evaluate(QStringLiteral("mv.%1.connect(%2);").arg(QLatin1String(b.signal), QLatin1String(b.function)));
}

void WebBridge::Disconnect(const Binding& b) {
  Evaluate(QStringLiteral("mv.%1.disconnect(%2);").arg(QLatin1String(b.signal), QLatin1String(b.function)));
}

void WebBridge::AttachToFrame(QWebFrame* target) {
  // frame is cleared first, so a refused attach leaves no earlier frame attached and Evaluate
  // silent.
  frame = nullptr;
  if (!AddToFrame(target)) return;
  frame = target;
  // Connect runs only after frame is set, because Evaluate runs against it.
  Connect(kPageLoaded);
  // Each child frame that is not installed content is skipped with a log line; this does not undo
  // the main frame's attach.
  for (QWebFrame* child : target->childFrames()) AddToFrame(child);
}

void WebBridge::NotifyPageLoaded(const QString&) { emit sigPageLoaded(pageName); }

void WebBridge::OpenURL(long flag, QString url) {
  const std::wstring target = url.toStdWString();
  if (!IsWebAddress(url)) {
    // Anything that is not a web address, a file path included, is handed to ExecApp; flag matters
    // only for web addresses.
    ExecApp(url);
  } else if (flag == 0) {
    ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  } else {
    xshell_open_url_with_ie(target.c_str());
  }
}

void WebBridge::ExecApp(QString appName) {
  const std::wstring target = appName.toStdWString();
  // A null verb lets the shell use the file's default action.
  ShellExecuteW(nullptr, nullptr, target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void WebBridge::NLog(int value) { xlog_raw_printf(XLOG_ATTR_VERBOSE, "val = %d", value); }

void WebBridge::NLog(QString text) {
  std::string sLog = QStringToLocalMultiByte(text);
  xlog_dump_str("sLog.c_str()", sLog.c_str());
}

// The base bridge connected only sigPageLoaded, so only that binding is undone.
void WebBridge::CleanJsEnv() { Disconnect(kPageLoaded); }

void WebBridge::OnFrameLoaded(QString, QString) {}

MainWebBridge::MainWebBridge(QObject* parent) : WebBridge(parent) {}

MainWebBridge::~MainWebBridge() = default;

void MainWebBridge::AttachToFrame(QWebFrame* target) {
  WebBridge::AttachToFrame(target);
  // Bindings are connected only when the base attach kept the frame; a refused frame gets none.
  if (!frame) return;
  for (const Binding& b : kBindings) Connect(b);
}

void MainWebBridge::NotifyPageLoaded(const QString&) {
  // Child frames are prepared again on every main-page load, before the page is told it has
  // loaded.
  if (frame && !frame->childFrames().isEmpty()) PrepareChildFrames();
  emit sigPageLoaded(pageName);
}

void MainWebBridge::CleanJsEnv() {
  // This undoes AttachToFrame in reverse: the nine bindings first, then sigPageLoaded.
  for (const Binding& b : kBindings) Disconnect(b);
  Disconnect(kPageLoaded);
}

void MainWebBridge::PrepareChildFrames() {
  const QList<QWebFrame*> children = frame->childFrames();
  if (children.isEmpty()) return;
  QWebFrame* first = children.first();
  AddToFrame(first);
  const std::string assist = host ? host->AssistScript() : std::string();
  // With no host, or an empty script from the host, nothing is evaluated in the child.
  if (!assist.empty()) first->evaluateJavaScript(QString::fromUtf8(assist.data(), static_cast<int>(assist.size())));
  for (QWebFrame* child : children) {
    // Children are searched in order, but the first input with a non-empty value ends the whole
    // search, whether it is opened or not.
    for (const QWebElement& input : child->findAllElements(QStringLiteral("input[id=tavi_popup]"))) {
      const QString value = input.attribute(QStringLiteral("value"));
      if (value.isEmpty()) continue;
      // Only the first value counts, and only once per key's trust ID.
      const std::wstring trustId = host ? host->CurrentTrustId() : std::wstring();
      // Example: after a key with trust ID T1 has opened its value, the next load with T1 opens
      // nothing, while a key with T2 opens it again.
      if (trustId.empty() || trustId == rememberedTrustId) return;
      if (!IsWebAddress(value)) {
        XLOG_WARNING("popup value refused, not a web address: %s\n", utf8(value).c_str());
        return;
      }
      // Flag 1 selects the configured browser program rather than the default browser.
      OpenURL(1, value);
      // The trust ID is remembered only here, so a refused value is looked at again on the next
      // load.
      rememberedTrustId = trustId;
      return;
    }
  }
}

void MainWebBridge::SendAddNotify(QString& text, bool raw) {
  if (!raw) {
    // Commas are replaced first; their span holds no digits, so the digit pass below leaves it
    // alone.
    text.replace(tr("，"), tr("<span class=\"st\">，</span>"));
    // Each run of digits is wrapped with a space on either side: "3张" becomes "<span
    // style="color:red"> 3 </span>张".
    text.replace(QRegExp(QStringLiteral("(\\d+)")), QStringLiteral("<span style=\"color:red\"> \\1 </span>"));
  }
  emit sigAddNotify(text);
  // sigBindLink follows every notice, raw or marked up.
  emit sigBindLink();
}

void MainWebBridge::SendClearNotify() { emit sigClearNotify(); }

void MainWebBridge::SendLoadAppPage(const char* url, int timeoutMs, int type) {
  // A null url is sent as an empty string.
  emit sigLoadAppPage(QString::fromUtf8(url ? url : ""), timeoutMs, type);
}

void MainWebBridge::SendLoadCreditPage() {
  if (!host) return;
  // The 3000 ms time-out and type 3 are fixed; without a host nothing is sent.
  emit sigLoadAppPage(host->CreditPageUrl(), 3000, 3);
}

void MainWebBridge::SendLoadLocalPage() { emit sigLoadLocalPage(QString::fromLatin1(kLocalPage)); }

void MainWebBridge::SendUpdateUI(int code, const char* text) {
  // A null text is sent as a null QString.
  emit sigUpdateUI(code, text ? QString::fromUtf8(text) : QString());
}

void MainWebBridge::CallDZFB() {
  if (host) host->StartGrexo();
}

void MainWebBridge::CallCertListView() {
  if (host) host->ShowCertWindow();
}

void MainWebBridge::OnAppPageLoaded(QString, QString) {
  // The same child-frame preparation as on a main-page load, run again when the page reports that
  // its app page has loaded.
  if (frame && !frame->childFrames().isEmpty()) PrepareChildFrames();
}

void MainWebBridge::OnAppPageLoadTimeout(QString, int iType) {
  if (host) host->OnAppPageLoadTimeout(iType);
}

void MainWebBridge::CallCertInformation(int nType) {
  if (host) host->ShowCertInformation(nType);
}

void MainWebBridge::CallCertExport(int nType) {
  if (host) host->ExportCert(nType);
}

void MainWebBridge::CallCertReload() {
  if (host) host->Reload();
}
