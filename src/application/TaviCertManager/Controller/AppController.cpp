/*
 * Reacts to the statuses of the key-read, information-system, web-file and revocation-list tasks
 * by updating the tray, the main and certificate windows and the embedded page, and carries out
 * the user's certificate commands. Every outside effect goes through the seams in s_ (desktop,
 * window, page, tasks, key, timers), so the logic runs without widgets. A finished read sets
 * trustId_ from the key's signature certificate, and that value later gates the daily renewer run.
 * pageFailureShown_ and appPageTimedOut_ are cleared when a read starts and keep the page-failure
 * notices to one per read. The static helpers write registry values and install CA certificates at
 * start-up.
 */
#include "Controller/AppController.h"

#include <fcntl.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <exception>

#include "AppSettings.h"
#include "Controller/CertBlock.h"
#include "Dialog/DialogPrompts.h"
#include "Task/TaskStatus.h"
#include "velora/xlog.h"
#include "velora/xregistry.h"
#include "winport/cert.h"
#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/module.h"
#include "winport/registry.h"
#include "winport/sync.h"
#include "winport/text.h"

namespace {

// The per-user Run key; RegisterAutoRun adds or deletes kRunValue under it.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"TAVICertManager";
// Opened under HKEY_CURRENT_USER with write access only, by SaveTrustId.
constexpr const wchar_t* kSysSetupKey = L"SOFTWARE\\TAVI\\trustPLX\\SysSetup";
// Receives the LastUpdate time text after each renewer launch.
constexpr const wchar_t* kVersionControlKey = L"SOFTWARE\\TAVI\\trustPLX\\VersionControl";
constexpr const wchar_t* kRenewerTitle = L"TAVI证书更新";
constexpr const wchar_t* kPinDialogTitle = L"PIN码修改";
constexpr UINT kMsgNotifyRenewer = 1227;
constexpr UINT kWmClose = 16;
// The delay after a loaded key before OnTimer may launch the renewer silently.
constexpr int kUpdateCheckMs = 60000;
// The first message tick comes after 30 s; ArmMessageTimer then replaces this with the random
// period.
constexpr int kMessageFirstTickMs = 30000;
constexpr int kHttpsWatchdogMs = 1000;

// Message-client request kinds.
constexpr int kMsgShowMainView = 1;
constexpr int kMsgLatestUser = 4;
constexpr int kMsgPeriodic = 5;

// Embedded in the page-failure notices, which AddNotify receives with raw set to false.
const char kRetryLink[] = "<a id=retryid href=javascript:onclick=OnReTryClick(this)>点击重试</a>";

QString Tr(const char* text) { return QCoreApplication::translate("TaviCertManagerApp", text); }

// Export labels of the certificate types (1..6).
const char* ExportLabel(int type) {
  static const char* const kLabels[] = {"加密证书-1024", "签名证书-1024", "加密证书-2048",
                                        "签名证书-2048", "加密证书-SM2",  "签名证书-SM2"};
  // Any type outside 1..6 yields an empty label, so the proposed export name ends right after the
  // subject CN.
  return type >= 1 && type <= 6 ? kLabels[type - 1] : "";
}

// Short names of the certificate types in the page's list (1..6).
const char* ShortName(int type) {
  static const char* const kNames[] = {"RSA1024-加密证书", "RSA1024-签名证书", "RSA2048-加密证书",
                                       "RSA2048-签名证书", "SM2-加密证书",     "SM2-签名证书"};
  // Unknown types give an empty short name, so CertName then ends in a bare "-".
  return type >= 1 && type <= 6 ? kNames[type - 1] : "";
}

QString Q(const std::wstring& text) { return QString::fromStdWString(text); }

std::string Narrow(const std::wstring& text) { return winport::wide_to_acp(text); }

// The local calendar date of a time.
struct tm LocalTime(time_t t) {
  // Zero-initialised, so out stays all zero if localtime_r fails.
  struct tm out {};
  localtime_r(&t, &out);
  return out;
}

// A trace of an expression and its text, with the last error filled in, without line header.
void LogValue(const char* name, const char* value) {
  // The last error is read before the print, so the logging call cannot change the value that is
  // shown.
  const unsigned error = static_cast<unsigned>(GetLastError());
  xlog_raw_printf(XLOG_ATTR_VERBOSE, "%s = %s%u\n", name, value, error);
}

}  // namespace

AppController::AppController(const ControllerSeams& seams, const ControllerPlaces& places, CertBlock* block)
    : s_(seams), places_(places), block_(block) {}

// Signature certificates are tried in a fixed order (RSA1024, RSA2048, SM2) and the first one
// present wins; null when there is no device or none of the three.
CertPtr AppController::SignatureCert(const DevicePtr& device) {
  if (!device) return nullptr;
  for (int type : {Cert::kSignRsa1024, Cert::kSignRsa2048, Cert::kSignSm2})
    if (CertPtr cert = device->GetCert(type)) return cert;
  return nullptr;
}

// ---- Key-read completion -------------------------------------------------------------------

void AppController::OnKeyReadStatus(int status) {
  const bool alwaysShow = AppSettings::Get(places_.config, AppSettings::kAlwaysShowMainView);
  (void)alwaysShow;  // read first for every status; the branches read it again where they use it
  // A running read clears the page flags, so the failure notices of the previous key can appear
  // again for this one.
  if (status == kTaskRunning) {
    // The page flags belong to one read.
    pageFailureShown_ = false;
    appPageTimedOut_ = false;
    s_.desktop->SetSharedStatus(2);
    s_.window->StartTrayFlash(100);
    return;
  }
  // On a timeout the read is aborted and the reload request is cleared here, because the idle path
  // below (and with it CommonEnd) is not reached.
  if (status == kTaskTimedOut) {
    s_.desktop->SetSharedStatus(3);
    s_.window->StopTrayFlash();
    ShowNotice(Tr("读取证书超时......"), 4);
    s_.tasks->AbortRead();
    if (s_.window->CertWindowVisible()) s_.window->CertWindowEnableReload();
    s_.tasks->ClearReloadRequested();
    return;
  }
  // Any status other than running, timed out or idle is ignored.
  if (status != kTaskIdle) return;

  s_.window->StopTrayFlash();
  // trustId_ is cleared before the branch, so a removed key or a key without a signature
  // certificate leaves it empty and OnTimer will not start the renewer. Scan 12 takes the
  // loaded-key steps, 11 or 13 the no-key steps, and any other value only CommonEnd.
  const int scan = s_.key->State(1);
  trustId_.clear();
  if (scan == 12) {
    NewKeySteps();
  } else if (scan == 11 || scan == 13) {
    NoKeySteps();
  }
  CommonEnd();
}

void AppController::NewKeySteps() {
  s_.desktop->SetSharedStatus(3);
  DevicePtr device = s_.key->CurrentDevice();
  // An early return here skips the notices, the update timer and the CertBlock publication, but
  // still clears the reload request.
  if (!device || !device->GetLoaded()) {
    // Nothing was loaded: no page and no notices, but the read's flags are still cleared.
    s_.tasks->ClearReloadRequested();
    return;
  }
  CertPtr sign = SignatureCert(device);
  // Only a signature certificate with an id starts the information system, whose idle status later
  // loads the dynamic page; otherwise the static page is requested at once.
  if (sign && !sign->GetCertId().empty()) {
    trustId_ = sign->GetCertId();
    if (!s_.tasks->InfoSystemRunning()) s_.tasks->StartInfoSystem();
  } else {
    SendStaticPage(3000);
  }
  s_.page->ClearNotify();
  const QString serial = QString::fromStdString(device->GetSerialNumber());
  if (s_.window->HasMainWindow()) s_.window->SetStatusInfo(serial, QString());
  SendCertificateList();
  NotifyRegistrationFailure();
  if (sign) {
    s_.tasks->StartCrlCheck();
    if (device->GetDataFile().length() != 0) s_.tasks->StartStampPost();
    ShowNotice(Q(s_.key->NoticeText(sign)), 1);
  }
  if (s_.window->CertWindowVisible()) s_.window->CertWindowSetDevice(device);
  // When the read was triggered by a message, the renewer window is told with the custom message
  // and the flag is cleared so it is sent only once.
  if (s_.tasks->ReloadByMessage()) {
    s_.desktop->PostToWindow(L"QWidget", kRenewerTitle, kMsgNotifyRenewer, 0, 0);
    s_.tasks->ClearReloadByMessage();
  }
  // The update check is rescheduled (stopped, then started at 60 s) only when no reload was
  // requested, so a requested reload does not trigger another silent renewer run.
  if (!s_.tasks->ReloadRequested()) {
    s_.timers->Stop(TimerId::kUpdateCheck);
    s_.timers->Start(TimerId::kUpdateCheck, kUpdateCheckMs);
  }
  if (s_.window->HasMainWindow() && sign) s_.window->SetStatusInfo(serial, Q(trustId_));
  if (sign) {
    // A registry failure that throws must not stop the rest of the steps; it is only logged.
    try {
      SaveTrustId(trustId_);
    } catch (const std::exception&) {
      XLOG_INFO("UpdateTrusIDToReg Error!!!\n");
    }
    if (AppSettings::Get(places_.config, AppSettings::kHasCertShow)) s_.window->ShowMainWindow();
  } else if (!AppSettings::Get(places_.config, AppSettings::kAlwaysShowMainView)) {
    s_.window->MinimizeMainWindow();
  }
  // Until the first message tick the latest-user request is sent here; CommonEnd repeats the same
  // check.
  if (!firstMessageTick_) s_.tasks->RequestMessage(kMsgLatestUser);
  PublishCertBlock(device, sign);
  s_.tasks->ClearReloadRequested();
}

void AppController::PublishCertBlock(const DevicePtr& device, const CertPtr& sign) {
  // No block means nothing is published. trust and info3 stay empty when there is no signature
  // certificate, while the device type and serial are still sent.
  if (!block_) return;
  std::string trust, info3;
  if (sign) {
    trust = Narrow(sign->GetCertId());
    info3 = Narrow(sign->GetInfoText());
  }
  block_->Publish(CertBlock::BuildRecord(device->GetType(), device->GetSerialText(), trust, info3));
}

// Runs when the key is gone: the sibling programs are ended, the static page is loaded and the
// information system is aborted, so no dynamic page arrives for a removed key.
void AppController::NoKeySteps() {
  s_.desktop->SetSharedStatus(1);
  EndSiblingPrograms();
  SendStaticPage(3000);
  if (s_.window->HasMainWindow()) s_.window->RemoveBalloon();
  if (s_.window->CertWindowVisible()) s_.window->CertWindowShowNoDevice();
  if (s_.tasks->InfoSystemRunning()) s_.tasks->AbortInfoSystem();
  if (s_.window->HasMainWindow()) s_.window->SetStatusInfo(QString(), QString());
  s_.page->ClearNotify();
  s_.page->AddNotify(Tr("请插入您的数字证书"), false);
  // Without a reload request the window may be minimised. With one, the user asked for it, so an
  // information box appears over a visible certificate window instead.
  if (!s_.tasks->ReloadRequested()) {
    if (!AppSettings::Get(places_.config, AppSettings::kAlwaysShowMainView)) s_.window->MinimizeMainWindow();
  } else if (s_.window->CertWindowVisible()) {
    InfoBox(s_.window->CertWindowWidget(), Tr("请插入您的数字证书"));
  }
  s_.tasks->ClearReloadRequested();
}

void AppController::CommonEnd() {
  // The pending device event is the application object's (it follows this call).
  s_.desktop->PostToWindow(L"QWidget", kPinDialogTitle, kWmClose, 0, 0);
  if (!firstMessageTick_) s_.tasks->RequestMessage(kMsgLatestUser);
  if (s_.window->CertWindowVisible()) s_.window->CertWindowEnableReload();
}

void AppController::SendStaticPage(int ms) {
  const std::string url = AppSettings::Get(places_.config, AppSettings::kStaticEndpoint);
  // An empty endpoint is logged and no page is loaded at all, so the page keeps what it showed
  // before.
  if (url.empty()) {
    XLOG_ERROR("static_endpoint is empty!\n");
    return;
  }
  s_.page->LoadAppPage(url, ms, 2);
}

void AppController::OnInfoSystemStatus(int status) {
  if (status == kTaskIdle) {
    // Once a failure notice was shown or a page timed out during this read, a late
    // information-system result is dropped rather than replacing the fallback page.
    if (pageFailureShown_ || appPageTimedOut_) return;
    const std::string appInfo = s_.tasks->InfoSystemAppInfo();
    if (!appInfo.empty()) {
      // Non-empty application info loads as page type 3 (dynamic) with 5 s; otherwise the static
      // endpoint loads as type 2.
      s_.page->LoadAppPage(appInfo, 5000, 3);
    } else {
      s_.page->LoadAppPage(AppSettings::Get(places_.config, AppSettings::kStaticEndpoint), 5000, 2);
    }
    s_.tasks->ResetInfoSystem();
  } else if (status == kTaskTimedOut) {
    appPageTimedOut_ = true;
    s_.tasks->AbortInfoSystem();
    const int scan = s_.key->State(1);
    // The failure notice is shown at most once per read, only for scans 10 or 12 and only when no
    // certificate is revoked, so the revocation notice is not buried.
    if ((scan == 10 || scan == 12) && !pageFailureShown_ && !HasRevokedCert()) {
      ShowNotice(Tr("获取动态应用信息失败!"), 2);
      pageFailureShown_ = true;
    }
    SendStaticPage(5000);
  }
}

void AppController::OnWebFileStatus(int status, bool reachable) {
  if (status == kTaskIdle && reachable) s_.page->LoadCreditPage();
}

void AppController::AddStaticPageFailure() {
  s_.page->AddNotify(Tr("获取动态应用信息失败!"), false);
  s_.page->AddNotify(Tr("获取静态应用信息失败,请点击此【") + kRetryLink + Tr("】重新更新!"), false);
  // Setting the flag stops OnInfoSystemStatus, OnAppPageLoadTimeout and OnCrlStatus from adding
  // these notices again.
  pageFailureShown_ = true;
}

void AppController::OnAppPageLoadTimeout(int type) {
  appPageTimedOut_ = true;
  DevicePtr device = s_.key->CurrentDevice();
  // Notices need the app flag, which OnCrlStatus sets when the revocation check ends. A timeout
  // before that only marks appPageTimedOut_, and OnCrlStatus adds the notices later.
  const bool notify = device && device->GetAppFlag() && !pageFailureShown_ && !HasRevokedCert();
  // The fallback runs one way: a dynamic page (3) that times out falls back to the static page,
  // and a static page (2) that times out falls back to the local page.
  if (type == 2) {
    if (notify) AddStaticPageFailure();
    s_.page->LoadLocalPage();
  } else if (type == 3) {
    if (notify) {
      s_.page->AddNotify(Tr("获取动态应用信息失败,请点击此【") + kRetryLink + Tr("】重新更新!"), false);
      pageFailureShown_ = true;
    }
    SendStaticPage(3000);
  }
}

// ---- Notices -------------------------------------------------------------------------------

void AppController::ShowNotice(const QString& text, int flags, bool raw) {
  // Only the lowest listed bit counts: flags 3 give a balloon only, because bit 1 is tested first.
  if (flags & 1) {
    s_.window->TrayMessage(text);
  } else if (flags & 2) {
    s_.page->AddNotify(text, raw);
  } else if (flags & 4) {
    // With flag 4 the balloon appears only while a main window exists and is hidden, and the page
    // always gets the text.
    if (s_.window->HasMainWindow() && s_.window->MainWindowHidden()) s_.window->TrayMessage(text);
    s_.page->AddNotify(text, raw);
  }
}

void AppController::SendCertificateList() {
  // With read state 0 the page gets the JSON list, even when it is empty because there were no
  // certificates. State 1 sends an empty update of kind 1 plus the no-certificate notice, and any
  // other state sends nothing.
  const int read = s_.key->State(2);
  if (read == 0) {
    std::string text;
    BuildCertListJson(text);
    s_.page->UpdateUI(3, text);
  } else if (read == 1) {
    s_.page->UpdateUI(1, std::string());
    ShowNotice(Tr("您的KEY内无证书"), 4);
  }
}

void AppController::BuildCertListJson(std::string& out) {
  DevicePtr device = s_.key->CurrentDevice();
  // Leaves out untouched on no device, no load or no certificates, so the caller's text stays
  // empty.
  if (!device || !device->GetLoaded() || device->GetCerts().empty()) return;
  auto text = [](const std::wstring& w) { return winport::wide_to_utf8(w); };
  Json::Value list(Json::arrayValue);
  for (const CertPtr& cert : device->GetCerts()) {
    const std::string shortName = ShortName(cert->GetType());
    Json::Value o;
    // For example a CN "Zhang" on an SM2 signature certificate gives "Zhang-" followed by the
    // type-6 short name.
    o["CertName"] = text(cert->GetSubjectCN()) + "-" + shortName;
    o["CN"] = text(cert->GetSubjectCN());
    o["Type"] = cert->GetType();
    o["Issuer"] = text(cert->GetIssuerCN());
    o["Country"] = text(cert->GetSubjectC());
    o["localityName"] = text(cert->GetSubjectL());
    o["Organization"] = text(cert->GetSubjectO());
    o["Province"] = text(cert->GetSubjectS());
    o["Validity"] = text(cert->GetPeriodText());
    o["ShortCertName"] = shortName;
    list.append(o);
  }
  // The styled form: three-space indentation, one member per line, UTF-8 texts, a final line end.
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "   ";
  writer["emitUTF8"] = true;
  out = Json::writeString(writer, list) + "\n";
}

void AppController::NotifyRegistrationFailure() {
  if (s_.key->State(4) == 1) ShowNotice(Tr("注册证书失败"), 4);
}

bool AppController::HasRevokedCert() {
  DevicePtr device = s_.key->CurrentDevice();
  if (!device) return false;
  for (const CertPtr& cert : device->GetCerts())
    if (cert->GetValidity() == Cert::kRevoked) return true;
  return false;
}

void AppController::OnCrlStatus(int status) {
  if (status != kTaskIdle) return;
  DevicePtr device = s_.key->CurrentDevice();
  if (!device) return;
  device->SetAppFlag(true);
  CertPtr sign = SignatureCert(device);
  if (!sign) return;
  ShowCertStatusNotice(sign);
  if (sign->GetValidity() != Cert::kRevoked && !pageFailureShown_ && appPageTimedOut_) AddStaticPageFailure();
}

QString AppController::CertStatusText(const CertPtr& cert) {
  // Days are rounded up: 59.2 gives 60 and so gets the renewal link, while 60.5 gives 61 and does
  // not.
  const int days = static_cast<int>(std::ceil(cert->GetDays()));
  const QString link = QString("<a href='%1'>证书更新</a>").arg(kRenewalPage);
  switch (cert->GetValidity()) {
    case Cert::kValid:
      if (days > 60) return Tr("您的证书有效期还剩下%1天").arg(days);
      return Tr("您的证书有效期还剩下%1天，请点击此【").arg(days) + link + Tr("】更新证书有效期");
    case Cert::kNotYetValid:
      return Tr("您的证书还有%1天才开始生效").arg(days);
    case Cert::kExpired:
      return Tr("您的证书已过期%1天，请点击此【").arg(days) + link + Tr("】更新证书有效期");
    case Cert::kRevoked: {
      // The revocation time is shown as a local date and time, for example 2023, 4, 5 → "2023年4月5日
      // 08:09:10"; the month and day are not zero-padded, the clock is.
      struct tm t = LocalTime(static_cast<time_t>(cert->GetRevocationTime()));
      char when[64];
      std::snprintf(when, sizeof when, "%d年%d月%d日 %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                    t.tm_hour, t.tm_min, t.tm_sec);
      return Tr("<span style=\"color:red\">您的证书已被吊销, 吊销时间: %1</span>").arg(QString::fromUtf8(when));
    }
    default:
      return QString();
  }
}

void AppController::ShowCertStatusNotice(const CertPtr& cert) {
  // A revoked certificate also gets a tray balloon before the page text.
  if (cert->GetValidity() == Cert::kRevoked) ShowNotice(Tr("您的证书已被吊销"), 1);
  // The text was formatted into 256 wide characters.
  const QString text = CertStatusText(cert).left(255);
  // Unknown validity states give an empty text, and no page notice is added for them.
  if (!text.isEmpty()) s_.page->AddNotify(text, false);
}

// ---- Certificate commands ------------------------------------------------------------------

void AppController::ShowCertWindow() {
  // The window gets the device only when the read task is idle; during a read it gets a null
  // device.
  s_.window->OpenCertWindow(s_.tasks->ReadStatus() == kTaskIdle ? s_.key->CurrentDevice() : DevicePtr());
}

void AppController::ShowCertInformation(int type) {
  DevicePtr device = s_.key->CurrentDevice();
  // Type 0 or a type the key lacks falls back to the insertion check, which warns only when no key
  // is present.
  CertPtr cert = type != 0 && device ? device->GetCert(type) : nullptr;
  if (!cert) {
    CheckDeviceInserted();
    return;
  }
  // A dialog the user cancels sets ERROR_CANCELLED and is not logged.
  if (!CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, cert->GetContext(), nullptr, L"证书信息", 0, nullptr) &&
      GetLastError() != ERROR_CANCELLED)
    XLOG_ERROR("xcert_open_sys_certmgr_dlg->CryptUIDlgViewContext\n");
}

void AppController::ExportCert(int type) {
  DevicePtr device = s_.key->CurrentDevice();
  CertPtr cert = type != 0 && device ? device->GetCert(type) : nullptr;
  if (!cert) {
    WarnBox(s_.window->MainWidget(), Tr("请插入数字证书！"));
    return;
  }
  // The proposed name is the program folder, the subject CN and the type's export label joined
  // with no separators.
  const QString proposed = Q(places_.programDir) + Q(cert->GetSubjectCN()) + Tr(ExportLabel(cert->GetType()));
  QString chosen = Prompts()->saveFileName(nullptr, Tr("导出证书"), proposed, Tr("X.509证书文件 (*.cer)"));
  if (chosen.isEmpty()) return;
  // Only a name with no suffix gets ".cer"; a name with another suffix is kept as typed.
  if (QFileInfo(chosen).suffix().isEmpty()) chosen += ".cer";
  bool written = false;
  if (FILE* f = std::fopen(QFile::encodeName(chosen).constData(), "wb")) {
    const xbuffer& der = cert->GetDer();
    written = std::fwrite(der.data(), 1, der.length(), f) == der.length();
    // fclose runs even after a short write, because it is evaluated first; success needs both
    // every DER byte written and a clean close.
    written = std::fclose(f) == 0 && written;
  }
  if (written) {
    Prompts()->message(nullptr, QMessageBox::Information, Tr("提示"), Tr("导出证书成功"), QMessageBox::Ok,
                       QMessageBox::NoButton);
  } else {
    WarnBox(s_.window->MainWidget(), Tr("导出证书失败"));
  }
}

bool AppController::Reload() { return s_.tasks->RequestReload(); }

void AppController::StartUpdateCheck() { s_.tasks->StartUpdateCheck(); }

bool AppController::CheckDeviceInserted() {
  const int scan = s_.key->State(1);
  if (scan == 11 || scan == 13) {
    WarnBox(s_.window->MainWidget(), Tr("请插入数字证书！"));
    return false;
  }
  return true;
}

void AppController::ShowReleaseNotes() {
  s_.desktop->ShellOpen(places_.programDir + L"ReleaseNotes.txt", std::wstring(), places_.programDir);
}

int AppController::RunProgramInRunDir(const std::wstring& exe, const std::wstring& parameters, bool restart) {
  const std::wstring path = places_.programDir + exe;
  // A running copy is left alone without restart. With restart it is killed and the code waits 500
  // ms before the new copy is opened with the program folder as its working directory.
  if (s_.desktop->IsRunning(exe)) {
    if (!restart) return 0;
    s_.desktop->KillByName(exe);
    s_.desktop->Pause(500);
  }
  s_.desktop->ShellOpen(path, parameters, places_.programDir);
  return 0;
}

// ---- Timers and the programs around ------------------------------------------------------

void AppController::StartMessageClient() {
  s_.timers->Start(TimerId::kHttpsWatchdog, kHttpsWatchdogMs);
  // An existing named mutex means a client is already running. It is ended, and the timer is
  // started whatever the auto-run setting says.
  HANDLE client = OpenMutexW(SYNCHRONIZE, FALSE, L"TaviMessage");
  if (client) {
    CloseHandle(client);
    s_.desktop->KillByName(L"TaviMessage.exe");
    s_.timers->Start(TimerId::kMessage, kMessageFirstTickMs);
  } else if (AppSettings::Get(places_.config, AppSettings::kAutoRunMessage)) {
    s_.timers->Start(TimerId::kMessage, kMessageFirstTickMs);
  }
}

void AppController::StopTimers() {
  s_.timers->Stop(TimerId::kHttpsWatchdog);
  s_.timers->Stop(TimerId::kMessage);
  s_.timers->Stop(TimerId::kUpdateCheck);
}

void AppController::ArmMessageTimer() {
  if (!firstMessageTick_) return;
  s_.timers->Stop(TimerId::kMessage);
  // Seeded from the clock at each call, though the draw only happens at the first tick because of
  // the guard above.
  std::srand(static_cast<unsigned>(s_.timers->Now()));
  const uint32_t r1 = static_cast<uint32_t>(std::rand());
  const uint32_t r2 = static_cast<uint32_t>(std::rand());
  const uint32_t r3 = static_cast<uint32_t>(std::rand());
  // The three draws are combined in 32-bit unsigned arithmetic, which wraps modulo 2^32.
  const uint32_t v = (r2 * 4096u + (r1 % 4096u)) * 4096u + (r3 % 4096u);
  // v % 1741 lies in 0..1740, so the period is 60 s to 1800 s: 0 gives 60000 ms and 1740 gives
  // 1800000 ms.
  messagePeriodMs_ = static_cast<int>((v % 1741u) + 60u) * 1000;
  s_.timers->Start(TimerId::kMessage, messagePeriodMs_);
  // After this the timer keeps the drawn period, and later calls return at once.
  firstMessageTick_ = false;
}

void AppController::OnTimer(TimerId id) {
  switch (id) {
    case TimerId::kMessage:
      ArmMessageTimer();
      s_.tasks->RequestMessage(kMsgPeriodic);
      break;
    case TimerId::kUpdateCheck:
      // Stopped first so the update check fires once per arming; the renewer runs only when a
      // trust id was read.
      s_.timers->Stop(TimerId::kUpdateCheck);
      if (!trustId_.empty()) RunRenewer(false);
      break;
    case TimerId::kHttpsWatchdog:
      // Checked every second: the HTTPS service is restarted from the middleware folder whenever
      // it is not running, and a nonzero result is logged.
      if (!s_.desktop->IsRunning(L"tavi_client_https_service.exe")) {
        const std::wstring path = places_.middlewareDir + L"tavi_client_https_service.exe";
        if (s_.desktop->CreateProcess(path) != 0)
          XLOG_ERROR("TaviCertManagerApp::timerCheckHttpService->xprocess::create [%s]\n", Narrow(path).c_str());
      }
      break;
  }
}

void AppController::ShowMessageClient() {
  // Opening the client counts as the first tick if none has happened yet, so the random period
  // starts now.
  ArmMessageTimer();
  s_.tasks->RequestMessage(kMsgShowMainView);
}

void AppController::RunRenewer(bool interactive) {
  if (!CheckDeviceInserted()) return;
  const time_t now = s_.timers->Now();
  struct tm today = LocalTime(now);
  // Revocation is checked before any launch; only an interactive call tells the user.
  if (HasRevokedCert()) {
    if (interactive) WarnBox(s_.window->MainWidget(), Tr("您的证书已被注销, 无法进行更新操作!"));
    return;
  }
  struct tm midnight = today;
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  midnight.tm_isdst = -1;
  // Local midnight of today; tm_isdst -1 lets mktime work out daylight saving itself.
  const int64_t dayStart = static_cast<int64_t>(mktime(&midnight));
  if (!interactive) {
    const int64_t last = AppSettings::GetLastUpdate(places_.updateConfig, trustId_);
    struct tm lastDay = LocalTime(static_cast<time_t>(last));
    // A silent run is skipped when the stored last update falls on the same local calendar day, so
    // it runs at most once a day for each trust id.
    if (lastDay.tm_year == today.tm_year && lastDay.tm_mon == today.tm_mon && lastDay.tm_mday == today.tm_mday) return;
  }
  RunProgramInRunDir(L"Renewer.exe", interactive ? L"" : L"-slient", true);
  // Recorded as today's midnight right after the launch request, whose result is always 0.
  AppSettings::SetLastUpdate(places_.updateConfig, trustId_, dayStart);
  if (interactive) s_.window->RunUpdateNotice();
  auto reg = xregistry_create();
  if (reg->open(kVersionControlKey, KEY_WRITE, HKEY_CURRENT_USER)) {
    wchar_t text[64];
    std::swprintf(text, 64, L"%d-%02d-%02d %02d:%02d:%02d", today.tm_year + 1900, today.tm_mon + 1, today.tm_mday,
                  today.tm_hour, today.tm_min, today.tm_sec);
    reg->write(L"LastUpdate", text);
  }
}

void AppController::EndSiblingPrograms() {
  // Ended by image name whenever the key is gone.
  for (const wchar_t* name : {L"Renewer.exe", L"Grexo.exe", L"Probix.exe"}) s_.desktop->KillByName(name);
}

int AppController::StartGrexo() {
  // Refused while a key read is active, so the program does not start against a half-loaded key.
  if (s_.tasks->ReadActive()) {
    InfoBox(s_.window->MainWidget(), Tr("请等待证书加载完毕"));
    return 0;
  }
  if (CheckDeviceInserted()) RunProgramInRunDir(L"Grexo.exe", L"", true);
  return 0;
}

int AppController::StartMender() { return RunProgramInRunDir(L"Mender.exe", L"", true); }

int AppController::StartTestKey() { return RunProgramInRunDir(L"tavi_testkey.exe", L"", true); }

void AppController::ChangePin() {
  if (s_.key->CurrentDevice()) {
    s_.window->RunPinDialog();
  } else {
    WarnBox(s_.window->MainWidget(), Tr("请插入数字证书！"));
  }
}

void AppController::ShowAbout() {
  s_.window->RunAboutDialog(0);
}

void AppController::ShowSupport() { s_.window->RunAboutDialog(1); }

void AppController::OpenLogFile() {
  // The log this user's manager writes: another user's lies in its own place.
  const std::string log = winport::wide_to_utf8(places_.dataDir + L"log/tavi_certmgr.log");
  // Falls back to the built path when open_place returns an empty string.
  const std::string at = winport::open_place(log, O_RDONLY);
  s_.desktop->ShellOpen(winport::utf8_to_wide(at.empty() ? log : at), std::wstring(), std::wstring());
}

void AppController::OnUpdateControl(int act, int respMsgType, int errCode) {
  const struct {
    const char* name;
    int value;
  } values[] = {{"act", act}, {"resp_msg_type", respMsgType}, {"err_code", errCode}};
  // All three values are logged before any branch, including those that show no notice.
  for (const auto& v : values) xlog_raw_printf(XLOG_ATTR_VERBOSE, "%s = %d\n", v.name, v.value);
  if (act == 0) {
    ShowNotice(Tr("正在检查更新, 请稍候！"), 1);
  } else if (act == 2) {
    ShowNotice(Tr("检查更新出错(%1)！").arg(2), 1);
  } else if (act == 1 && respMsgType == 3) {
    if (errCode == 1002) ShowNotice(Tr("软件已经是最新版本！"), 1);
    if (errCode == 1007) ShowNotice(Tr("软件正在更新！"), 1);
  }
}

// ---- Start-up registration -----------------------------------------------------------------

bool AppController::SaveTrustId(const std::wstring& trustId) {
  auto reg = xregistry_create();
  if (!reg->open(kSysSetupKey, KEY_WRITE, HKEY_CURRENT_USER)) return false;
  // Writes to HKEY_CURRENT_USER; an empty trust id is written as it is.
  return reg->write(L"USER_CERT_TRUSTID", trustId.c_str());
}

void AppController::RegisterAutoRun(bool enable) {
  auto reg = xregistry_create();
  if (!reg->open(kRunKey, KEY_READ | KEY_WRITE, HKEY_CURRENT_USER)) return;
  if (!enable) {
    reg->delete_val(kRunValue);
    return;
  }
  wchar_t path[260];
  const DWORD n = GetModuleFileNameW(nullptr, path, 260);
  // A return of 260 means the path was cut off, so no value is written rather than a truncated
  // one.
  if (n == 0 || n >= 260) return;
  wchar_t data[300];
  // The data fits: a path of at most 259 characters, two quotes, " -silent" and the terminator
  // come to at most 270 of 300.
  std::swprintf(data, 300, L"\"%ls\" -silent", path);
  reg->write(kRunValue, data);
}

int AppController::RegisterCertLink() {
  int failed = 0;
  const struct {
    const char* pattern;
    int count;
    int kind;
  } sets[] = {{":/ca2015/root/cert_%1", 4, 1}, {":/ca2015/ca/cert_%1", 8, 2}};
  for (const auto& set : sets) {
    for (int i = 1; i <= set.count; ++i) {
      QFile resource(QString(set.pattern).arg(i));
      if (!resource.open(QIODevice::ReadOnly)) continue;  // a missing resource is skipped silently
      // Resources hold base64 text. Text that decodes to nothing is skipped and not counted as a
      // failure.
      const QByteArray der = QByteArray::fromBase64(resource.readAll());
      if (!der.isEmpty() && !InstallCaCertificate(der, set.kind)) ++failed;
    }
  }
  return failed;
}

bool AppController::InstallCaCertificate(const QByteArray& der, int kind) {
  if (der.isEmpty()) return true;
  // Opens the machine-wide store, which must already exist; kind 1 means "ROOT" and any other kind
  // means "CA".
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG,
                                   kind == 1 ? L"ROOT" : L"CA");
  if (!store) {
    LogValue("QString(\"CertOpenStore rv = %1\").arg(GetLastError())", "CertOpenStore rv = ");
    return false;
  }
  bool ok = true;
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    reinterpret_cast<const BYTE*>(der.constData()),
                                                    static_cast<DWORD>(der.size()));
  if (!ctx) {
    LogValue("QString(\"CertCreateCertificateContext Error: rv = %1\").arg(GetLastError())",
             "CertCreateCertificateContext Error: rv = ");
    ok = false;
  } else {
    // With CERT_STORE_ADD_NEWER an equal or newer copy already in the store gives CRYPT_E_EXISTS,
    // which counts as success.
    if (!CertAddCertificateContextToStore(store, ctx, CERT_STORE_ADD_NEWER, nullptr) &&
        static_cast<HRESULT>(GetLastError()) != CRYPT_E_EXISTS) {
      LogValue("QString(\"CertAddCertificateContextToStore Error: rv = %1\").arg(GetLastError())",
               "CertAddCertificateContextToStore Error: rv = ");
      ok = false;
    }
    CertFreeCertificateContext(ctx);
  }
  // The store is closed on every path after a successful open, and the context is freed before it.
  CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
  return ok;
}
