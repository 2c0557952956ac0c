// Crash report collection: the dump folder, the JSON report of the machine and the program, the
// xz-compressed dump, and the mail that carries them to the crash mailbox.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

class xconfig;

// The settings store that names the recipient ("crash_email" in "TaviCertManager") and the
// mailbox password ("crash_email_password"); the application hands its main store in. Without one,
// the built-in defaults serve.
void SetCrashReportConfig(std::shared_ptr<xconfig> config);
// The crash mail server (a host name; port 25 unless a test points elsewhere).
void SetCrashMailServer(const std::string& host, uint16_t port);

// <APPDATA>/tavitemp, created when missing; APPDATA alone when it cannot be created.
std::wstring GetCrashDumpFolder();
std::string GetCrashDumpFolderA();  // ANSI code page
// <report folder>/<name>.dump
std::wstring GetCrashDumpFilePath(const std::wstring& name);
std::string GetCrashDumpFilePathA(const std::string& name);
bool IsFolder(const std::wstring& path);
bool IsFolderA(const std::string& path);

// Collects one report for the program `appName` with the user's description (UTF-8) and mails it.
// The outcome is only logged.
void SendCrashReport(const std::wstring& appName, const std::string& userMessage);
// Compresses the dump into <report folder>/dump.xz (preset 3); its ANSI path, or empty.
std::string CompressCrashDump(const std::wstring& dumpPath);
// Writes dumpInfo.txt and mails it with the xz dump (when given); true when the server accepted.
bool MailCrashReport(const std::string& documentText, const std::string& xzPath);
// 32 lower-case hex digits, or empty when the file cannot be read.
std::string GetFileMd5(const std::wstring& path);
// Executable names of the running processes but the snapshot's first; null when none.
Json::Value GetProcessList();
// UTF-8; empty for a null or empty text.
std::string WideToUtf8(const wchar_t* text);
