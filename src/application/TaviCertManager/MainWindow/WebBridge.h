// The page/program interface: the object "mv" in the main page's script window. The program
// emits signals that the page receives in global functions (connected by evaluated statements);
// the page calls the invokable methods. "mv" is given only to installed content: the main page
// loaded from the program's content folder and that page's child frames showing content from the
// same folder. A remote page, in the main frame or in a child frame, gets no "mv".
#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebFrame>

#include <string>

class BridgeHost;

class WebBridge : public QObject {
  Q_OBJECT
 public:
  explicit WebBridge(QObject* parent = nullptr);
  ~WebBridge() override;

  // After a successful main-frame load: attach to the frame, then tell the page it has loaded.
  virtual void NotifyPageLoaded(const QString& title);
  virtual void AttachToFrame(QWebFrame* frame);

  QWebFrame* AttachedFrame() const { return frame; }

  // The program's content folder: <program folder>/content.
  static QString ContentFolder();
  // A file URL inside the content folder (after resolving links).
  static bool IsInstalledContent(const QUrl& url);
  // A frame showing installed content: what it requested, and what it shows, if it tells.
  static bool IsInstalledFrame(QWebFrame* frame);
  // "http://", else "https://", else "www." anywhere in the text, case-sensitive.
  static bool IsWebAddress(const QString& url);

 signals:
  void sigPageLoaded(QString);

 public:
  // Opens a web address (flag 0: the default browser; otherwise the configured browser program)
  // or runs anything else as a program; results are not used.
  Q_INVOKABLE void OpenURL(long flag, QString url);
  Q_INVOKABLE void ExecApp(QString appName);
  Q_INVOKABLE void NLog(int value);
  Q_INVOKABLE void NLog(QString text);
  Q_INVOKABLE virtual void CleanJsEnv();
  Q_INVOKABLE virtual void OnFrameLoaded(QString qsFrameId, QString qsSrc);

 protected:
  // A signal of the bridge and the page function it is connected to.
  struct Binding {
    const char* signal;
    const char* function;
  };
  static const Binding kPageLoaded;

  // Adds the bridge as "mv" to a frame of installed content; false (and a log line) otherwise.
  bool AddToFrame(QWebFrame* target);
  void Evaluate(const QString& statement);
  void Connect(const Binding& b);
  void Disconnect(const Binding& b);

  QString pageName;
  QPointer<QWebFrame> frame;
};

class MainWebBridge : public WebBridge {
  Q_OBJECT
 public:
  explicit MainWebBridge(QObject* parent = nullptr);
  ~MainWebBridge() override;

  // The application side; without one, the page's commands do nothing.
  void SetHost(BridgeHost* host) { this->host = host; }

  void NotifyPageLoaded(const QString& title) override;
  void AttachToFrame(QWebFrame* frame) override;

  // One notice as HTML: unless `raw`, full-width commas and runs of digits are marked up (the
  // caller's text is changed in place); BindLink follows.
  void SendAddNotify(QString& text, bool raw);
  void SendClearNotify();
  void SendLoadAppPage(const char* url, int timeoutMs, int type);
  void SendLoadCreditPage();
  void SendLoadLocalPage();
  void SendUpdateUI(int code, const char* text);

 signals:
  void sigAddNotify(QString);
  void sigClearNotify();
  void sigShowMessage(QString);
  void sigHideMessage();
  void sigLoadAppPage(QString, int, int);
  void sigLoadLocalPage(QString);
  void sigBindLink();
  void sigUpdateCert(QString);
  void sigUpdateUI(int, QString);

 public:
  Q_INVOKABLE void CallDZFB();
  Q_INVOKABLE void CallCertListView();
  Q_INVOKABLE void CleanJsEnv() override;
  Q_INVOKABLE virtual void OnAppPageLoaded(QString qsFrameId, QString qsSrc);
  Q_INVOKABLE virtual void OnAppPageLoadTimeout(QString szUrl, int iType);
  Q_INVOKABLE void CallCertInformation(int nType);
  Q_INVOKABLE void CallCertExport(int nType);
  Q_INVOKABLE void CallCertReload();

 private:
  static const Binding kBindings[9];

  // Gives the first child frame "mv" and the assist script, then opens the first popup value
  // once per trust ID.
  void PrepareChildFrames();

  BridgeHost* host = nullptr;
  std::wstring rememberedTrustId;
};
