// The keys of the certificate manager's settings files, each with its default and whether a
// missing key is written back, and the one reader and writer of each kind. The keys of
// cert_manager.json live in its object "TaviCertManager"; cert_update.json holds one
// "Renewer"/<certificate id>/"lastupdate" per certificate. Whose each key is (the machine's, or
// each user's own) the settings table says (velora/settings.h); the stores read and write it there.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "velora/xconfig.h"

struct BoolSetting {
  const char* key;
  bool def;
  bool writeBack;
};
struct IntSetting {
  const char* key;
  int def;
  bool writeBack;
};
struct TextSetting {
  const char* key;
  const char* def;
  bool writeBack;
};

namespace AppSettings {

// Start with Windows: the tray menu reads it with the default true (written back), the application
// at start with false (not written back).
extern const BoolSetting kAutoRunCertManagerMenu;
extern const BoolSetting kAutoRunCertManagerAtStart;
extern const BoolSetting kAutoRunMessage;
extern const BoolSetting kHasCertShow;
// Written by the tray menu only.
extern const BoolSetting kAutoUpdate;
extern const BoolSetting kAlwaysShowMainView;
extern const IntSetting kCertTreeWidth;
extern const IntSetting kLogLevel;
extern const TextSetting kStaticEndpoint;
extern const TextSetting kInfoSystemEndpoint;
extern const TextSetting kCrlRsa1024;
extern const TextSetting kCrlPublicCa1;
extern const TextSetting kCrlCertoraE1Ca;
extern const TextSetting kStampServerUrl;
// The stamp server's credential (the authId value after "auth-"); never written back, never logged.
extern const TextSetting kStampServerCredential;
// The crash-report mailbox: the crash reporter's default is the mailbox, the application's empty.
extern const TextSetting kCrashEmailReport;
extern const TextSetting kCrashEmailApp;

// The value in the main store, or the default (stored when the row writes back). A value of the
// wrong type, or a "TaviCertManager" that is not an object, is logged and gives the default.
bool Get(const std::shared_ptr<xconfig>& store, const BoolSetting& s);
int Get(const std::shared_ptr<xconfig>& store, const IntSetting& s);
std::string Get(const std::shared_ptr<xconfig>& store, const TextSetting& s);
// Stores and saves the value; false when it could not be saved, the document refuses it, or it
// would not be read back (another user's value of a machine setting that root's file holds).
bool Set(const std::shared_ptr<xconfig>& store, const BoolSetting& s, bool value);
bool Set(const std::shared_ptr<xconfig>& store, const IntSetting& s, int value);
bool Set(const std::shared_ptr<xconfig>& store, const TextSetting& s, const std::string& value);

// The last update check of the certificate `certId` in the update store (0 when none; written
// back when missing), and its setter.
int64_t GetLastUpdate(const std::shared_ptr<xconfig>& updateStore, const std::wstring& certId);
bool SetLastUpdate(const std::shared_ptr<xconfig>& updateStore, const std::wstring& certId, int64_t value);

}  // namespace AppSettings
