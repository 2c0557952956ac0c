// The certificate manager's controller: what the program does when a key has been read, its
// notices, timers and commands, the programs around it and its start-up registration. It holds the
// logic only and reaches everything else through ControllerSeams, so it runs without widgets.
// GUI thread only.
#pragma once
#include <QString>

#include <memory>
#include <string>

#include "Controller/ControllerSeams.h"
#include "velora/xconfig.h"

class CertBlock;

// Where the controller finds its files and settings.
struct ControllerPlaces {
  std::wstring programDir;     // with its trailing separator
  std::wstring dataDir;        // with its trailing separator
  std::wstring middlewareDir;  // with its trailing separator
  std::shared_ptr<xconfig> config;        // cert_manager.json
  std::shared_ptr<xconfig> updateConfig;  // cert_update.json
};

// The renewal page in the validity notices.
constexpr const char* kRenewalPage = "http://www.ca.example.cn/kbz/renew.html";

class AppController {
 public:
  AppController(const ControllerSeams& seams, const ControllerPlaces& places, CertBlock* block);

  // The key-read completion for a status of the device-read task (2 started, 0 ended, 4 timed out).
  // The pending device event is the application object's, handled after this.
  void OnKeyReadStatus(int status);
  // The information-system task's status.
  void OnInfoSystemStatus(int status);
  // The web-file task's status; the credit page is loaded when it ended with its page reachable.
  void OnWebFileStatus(int status, bool reachable);
  // The revocation-list task's status.
  void OnCrlStatus(int status);
  // An application page of this type (2 static, 3 dynamic) did not load in time.
  void OnAppPageLoadTimeout(int type);

  // Notices: flags 1 tray balloon only, 2 page only, 4 page plus a balloon while the main window
  // is hidden; the first set bit in that order counts.
  void ShowNotice(const QString& text, int flags, bool raw = false);
  void SendCertificateList();
  // The current key's certificates as the page's JSON list; `out` unchanged when there are none.
  void BuildCertListJson(std::string& out);
  void NotifyRegistrationFailure();
  bool HasRevokedCert();
  void ShowCertStatusNotice(const CertPtr& cert);
  // The validity notice text of a certificate (empty for an unknown state).
  static QString CertStatusText(const CertPtr& cert);

  // Certificate commands.
  void ShowCertWindow();
  void ShowCertInformation(int type);
  void ExportCert(int type);
  bool Reload();
  void StartUpdateCheck();
  bool CheckDeviceInserted();
  void ShowReleaseNotes();
  // Starts a program of the program folder; one already running is kept (restart false) or ended
  // first. Always 0.
  int RunProgramInRunDir(const std::wstring& exe, const std::wstring& parameters, bool restart);

  // Timers: the start-up's message client check with its timer and the HTTPS watchdog; a tick;
  // the shutdown's stop.
  void StartMessageClient();
  void OnTimer(TimerId id);
  void StopTimers();

  // Commands around the certificate manager.
  void ShowMessageClient();
  void RunRenewer(bool interactive);
  void EndSiblingPrograms();
  int StartGrexo();
  int StartMender();
  int StartTestKey();
  void ChangePin();
  void ShowAbout();
  void ShowSupport();
  void OpenLogFile();
  void OnUpdateControl(int act, int respMsgType, int errCode);

  // Start-up registration: the auto-run value ("TAVICertManager" under HKCU Run, this program's
  // quoted path and " -silent") written when `enable`, deleted otherwise.
  static void RegisterAutoRun(bool enable);
  // Installs ":/ca2015/root/cert_1..4" into "ROOT" and ":/ca2015/ca/cert_1..8" into "CA"; the
  // number of certificates that failed (already present counts as done).
  static int RegisterCertLink();
  // One DER certificate into "ROOT" (kind 1) or "CA"; false (and logged) when it failed.
  static bool InstallCaCertificate(const QByteArray& der, int kind);

  // Writes USER_CERT_TRUSTID; false when the key cannot be opened or the write fails.
  static bool SaveTrustId(const std::wstring& trustId);

  const std::wstring& TrustId() const { return trustId_; }
  bool FirstMessageTick() const { return firstMessageTick_; }
  int MessagePeriodMs() const { return messagePeriodMs_; }
  bool PageFailureShown() const { return pageFailureShown_; }
  bool AppPageTimedOut() const { return appPageTimedOut_; }

 private:
  void NewKeySteps();
  void NoKeySteps();
  void CommonEnd();
  // The static page with `ms`, or the log line when "static_endpoint" is empty.
  void SendStaticPage(int ms);
  // The random message period, drawn once at the first tick.
  void ArmMessageTimer();
  void PublishCertBlock(const DevicePtr& device, const CertPtr& signCert);
  static CertPtr SignatureCert(const DevicePtr& device);
  // The two notices of a failed static page.
  void AddStaticPageFailure();

  ControllerSeams s_;
  ControllerPlaces places_;
  CertBlock* block_;
  std::wstring trustId_;
  bool firstMessageTick_ = true;
  int messagePeriodMs_ = 0;
  bool pageFailureShown_ = false;
  bool appPageTimedOut_ = false;
};
