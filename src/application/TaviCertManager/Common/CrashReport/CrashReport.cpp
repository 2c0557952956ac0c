/*
 * Builds and mails a crash report. SendCrashReport gathers the system's details, the running
 * process names and the MD5 of the program file into a JSON document. It then compresses the
 * program's dump file into dump.xz and passes both to MailCrashReport. MailCrashReport writes the
 * document to dumpInfo.txt and sends both files over SMTP. The recipient and password come from
 * the store installed by SetCrashReportConfig, and the server from SetCrashMailServer; both sit in
 * one mutex-guarded object, and built-in defaults apply while neither has been called.
 */
#include "CrashReport/CrashReport.h"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "Smtp/SmtpMailer.h"
#include "velora/tavi/tvcsp.h"
#include "velora/xcompress.h"
#include "velora/xconfig.h"
#include "velora/xlogdump.h"
#include "velora/xshell.h"
#include "velora/xsystem.h"
#include "winport/crypt.h"
#include "winport/file.h"
#include "winport/fs.h"
#include "winport/process.h"
#include "winport/text.h"

namespace {

// Serves as the sender and login name, and as the recipient when the store names none.
const char kMailbox[] = "crashreport@ca.example.cn";
const char kMailServer[] = "smtp.ca.example.cn";
const uint16_t kMailPort = 25;
// The fallback for "crash_email_password" when the store lacks it or no store is installed.
const char kDefaultPassword[] = "73Kq08b51";
const char kSection[] = "TaviCertManager";

// config is shared with the caller's store; host and port keep these defaults until
// SetCrashMailServer changes them.
struct CrashMailSettings {
  std::mutex lock;
  std::shared_ptr<xconfig> config;
  std::string host = kMailServer;
  uint16_t port = kMailPort;
};

// A function-local static, built on first call with thread-safe initialisation.
CrashMailSettings& Settings() {
  static CrashMailSettings s;
  return s;
}

// A text setting of the crash section, read without write-back.
std::string ConfigText(const char* key, const char* def) {
  // The pointer is copied under the lock, so the read below runs unlocked and the store stays
  // alive even if SetCrashReportConfig replaces it meanwhile.
  std::shared_ptr<xconfig> config;
  {
    std::lock_guard<std::mutex> l(Settings().lock);
    config = Settings().config;
  }
  if (!config) return def;
  // Write-back is off, so a missing key is not created; a null result falls back to def.
  const char* value = config->get_string(kSection, key, nullptr, def, false);
  return value ? value : def;
}

// Both INVALID_HANDLE_VALUE and null are skipped, since CreateFileW and the snapshot call signal
// failure with the former.
struct HandleHolder {
  explicit HandleHolder(HANDLE h) : h(h) {}
  ~HandleHolder() {
    if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
  }
  HANDLE h;
};

// Declared after the CryptContext in GetFileMd5, so the hash is destroyed before its context is
// released.
struct HashHolder {
  ~HashHolder() {
    if (h) CryptDestroyHash(h);
  }
  HCRYPTHASH h = 0;
};

}  // namespace

// Passing nullptr returns every later read to the built-in defaults.
void SetCrashReportConfig(std::shared_ptr<xconfig> config) {
  std::lock_guard<std::mutex> l(Settings().lock);
  Settings().config = std::move(config);
}

void SetCrashMailServer(const std::string& host, uint16_t port) {
  std::lock_guard<std::mutex> l(Settings().lock);
  Settings().host = host;
  Settings().port = port;
}

bool IsFolder(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsFolderA(const std::string& path) { return IsFolder(winport::acp_to_wide(path)); }

std::wstring GetCrashDumpFolder() {
  wchar_t appData[260] = {0};
  // When APPDATA does not fit, the call returns the size it needs (for example 301 for a
  // 300-character value), so n >= 260 is treated as unset.
  DWORD n = GetEnvironmentVariableW(L"APPDATA", appData, 260);
  if (n == 0 || n >= 260) appData[0] = 0;
  std::wstring base = appData;
  // Without APPDATA the folder sits at the root of the machine's drive.
  std::wstring folder = base.empty() ? winport::utf8_to_wide(winport::drive_path("c:\\tavitemp")) : base + L"/tavitemp";
  // If the folder neither exists nor can be made, APPDATA itself is used, which is empty when it
  // was unset.
  if (!IsFolder(folder) && !CreateDirectoryW(folder.c_str(), nullptr)) return base;
  return folder;
}

std::string GetCrashDumpFolderA() { return winport::wide_to_acp(GetCrashDumpFolder()); }

// For example, L"TaviCertManager" gives <folder>/TaviCertManager.dump.
std::wstring GetCrashDumpFilePath(const std::wstring& name) { return GetCrashDumpFolder() + L"/" + name + L".dump"; }

std::string GetCrashDumpFilePathA(const std::string& name) { return GetCrashDumpFolderA() + "/" + name + ".dump"; }

std::string WideToUtf8(const wchar_t* text) {
  // Null or empty input returns empty text without converting.
  if (!text || !*text) return std::string();
  return winport::wide_to_utf8(text);
}

Json::Value GetProcessList() {
  // A failed snapshot returns this null value, and the report stores it as it is.
  Json::Value list;  // null until a name is added
  HandleHolder snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.h == INVALID_HANDLE_VALUE) return list;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!Process32FirstW(snapshot.h, &entry)) return list;
  while (Process32NextW(snapshot.h, &entry)) list.append(WideToUtf8(entry.szExeFile));
  return list;
}

std::string GetFileMd5(const std::wstring& path) {
  HandleHolder file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  // Every failure returns empty text, and the report then carries an empty hash value.
  if (file.h == INVALID_HANDLE_VALUE) return std::string();
  velora::CryptContext context;
  HashHolder hash;
  if (!CryptAcquireContextW(context.out(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
      !CryptCreateHash(context.get(), CALG_MD5, 0, 0, &hash.h))
    return std::string();
  // The high half of the size is not asked for, and the whole file is read in one call.
  DWORD size = GetFileSize(file.h, nullptr);
  if (size == INVALID_FILE_SIZE) return std::string();
  std::vector<BYTE> data(size);
  DWORD read = 0;
  if (!ReadFile(file.h, data.data(), size, &read, nullptr) || read != size ||
      !CryptHashData(hash.h, data.data(), size, 0))
    return std::string();
  DWORD length = 0;
  // This first call only learns the digest length, which is 16 bytes for MD5.
  if (!CryptGetHashParam(hash.h, HP_HASHVAL, nullptr, &length, 0) || length == 0) return std::string();
  std::vector<BYTE> digest(length);
  if (!CryptGetHashParam(hash.h, HP_HASHVAL, digest.data(), &length, 0)) return std::string();
  std::string hex;
  char two[3];
  for (DWORD i = 0; i < length; ++i) {
    // Each byte becomes two lowercase hex digits, so 0x0a gives "0a" and a 16-byte digest gives 32
    // characters.
    snprintf(two, sizeof(two), "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string CompressCrashDump(const std::wstring& dumpPath) {
  std::string input = winport::wide_to_acp(dumpPath);
  // The name is fixed, so each report overwrites the previous archive; 3 is the level passed to
  // the compressor.
  std::string output = GetCrashDumpFolderA() + "/dump.xz";
  std::shared_ptr<xcompress> compressor = xcompress_create();
  // Empty text tells MailCrashReport to send no archive.
  if (!compressor || !compressor->compress_file(input.c_str(), output.c_str(), 3)) return std::string();
  return output;
}

bool MailCrashReport(const std::string& documentText, const std::string& xzPath) {
  std::string infoPath = GetCrashDumpFolderA() + "/dumpInfo.txt";
  // When open_place returns empty text, the info file is not written but is still attached.
  const std::string infoAt = winport::open_place(winport::path_from_acp(infoPath.c_str()), O_WRONLY | O_CREAT | O_TRUNC);
  if (FILE* f = infoAt.empty() ? nullptr : fopen(infoAt.c_str(), "wb")) {
    fprintf(f, "%s", documentText.c_str());
    fclose(f);
  }
  std::string recipient = ConfigText("crash_email", kMailbox);
  std::string password = ConfigText("crash_email_password", kDefaultPassword);
  std::string host;
  uint16_t port;
  {
    std::lock_guard<std::mutex> l(Settings().lock);
    host = Settings().host;
    port = Settings().port;
  }
  SmtpMailer mailer(recipient, kMailbox, "CrashReport", "", host, port, false);
  mailer.SetUserName(kMailbox);
  mailer.SetPassword(password);
  // The local copy is wiped once the mailer has it; an empty string is fine because size 0 wipes
  // nothing.
  OPENSSL_cleanse(&password[0], password.size());
  mailer.SetAuthMethod(2);
  if (!xzPath.empty()) mailer.AddAttachment(xzPath);
  mailer.AddAttachment(infoPath);
  mailer.SetServer(host);
  mailer.SetHtmlBody("<html><body></body></html>");
  mailer.Send();
  std::string strCode = mailer.LastReply();
  // Only a last reply starting with "250" counts as sent.
  if (strCode.compare(0, 3, "250") == 0) return true;
  // The numeric part of the reply is logged; a reply with no leading digits logs 0.
  xlog_dump_int("atoi(strCode.substr(0, 3).c_str())", atoi(strCode.substr(0, 3).c_str()));
  return false;
}

void SendCrashReport(const std::wstring& appName, const std::string& userMessage) {
  xsys_os_info os{};
  xsys_get_os_info(os);
  Json::Value processes = GetProcessList();
  // Programs carry no ".exe" on this system.
  std::string md5 = GetFileMd5(cat_with_run_dir_w() + appName);
  Json::Value report(Json::objectValue);
  report["AppName"] = winport::wide_to_acp(appName);
  report["FileHash"]["Type"] = "MD5";
  report["FileHash"]["Value"] = md5;
  report["InstallDate"] = Json::UInt(os.install_date);
  report["ProcessList"] = processes;
  report["SysBit"] = os.bits;
  report["SysSp"] = os.service_pack;
  report["SysType"] = os.edition;
  report["SysVersion"] = os.name;
  report["UserMessage"] = userMessage;
  std::string text = report.toStyledString();
  // The dump read is the one named after appName in the crash folder.
  std::string xzPath = CompressCrashDump(GetCrashDumpFilePath(appName));
  // The outcome is not returned; a failure shows only in the log line of MailCrashReport.
  MailCrashReport(text, xzPath);
}
