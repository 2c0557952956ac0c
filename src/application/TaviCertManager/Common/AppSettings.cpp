/*
 * Each setting row pairs a key with its default and a write-back flag. The Get overloads hand the
 * row to the store's typed getter under the object "TaviCertManager", and the Set overloads hand a
 * value to the matching setter. Both go through read and write, which turn a velora::exception
 * into a logged line and the default or false. A null store gives the same result without touching
 * anything. The last-update pair instead addresses "Renewer", then the narrowed certificate id,
 * then "lastupdate" in the update store.
 */
#include "AppSettings.h"

#include "velora/exception.h"
#include "velora/xencoding.h"
#include "velora/xlog.h"

namespace AppSettings {

namespace {
// Every main-store key sits under this object; CrashReport.cpp declares the same name on its own,
// and the two must match to read the same values.
const char kSection[] = "TaviCertManager";
const char kRenewer[] = "Renewer";
const char kLastUpdate[] = "lastupdate";
}  // namespace

// The host names of the default addresses are this deployment's; the paths are fixed.
const BoolSetting kAutoRunCertManagerMenu{"auto_run_certmanager", true, true};
// This row has the same key as the menu row but a false default and no write-back: a missing key
// reads false here and is not created, while the menu's read creates it as true.
const BoolSetting kAutoRunCertManagerAtStart{"auto_run_certmanager", false, false};
const BoolSetting kAutoRunMessage{"auto_run_message", true, true};
const BoolSetting kHasCertShow{"has_cert_show", false, true};
const BoolSetting kAutoUpdate{"auto_update", false, false};
const BoolSetting kAlwaysShowMainView{"always_show_main_view", false, true};
const IntSetting kCertTreeWidth{"certtree_width", 293, true};
const IntSetting kLogLevel{"log_level", 2, true};
const TextSetting kStaticEndpoint{"static_endpoint", "http://www.ca.example.cn/kbz/app_local.html", true};
const TextSetting kInfoSystemEndpoint{"info_system_endpoint",
                                      "https://is.ca.example.cn/services/TAVIServiceRoomOnlineService", true};
const TextSetting kCrlRsa1024{"crl_rsa1024", "http://crl.ca.example.cn/crl/TAVI_Norvale_Certificate_Authority.crl",
                              true};
const TextSetting kCrlPublicCa1{"crl_public_ca1", "http://crl.ca.example.cn/crl/TAVI_Public_CA1.crl", true};
const TextSetting kCrlCertoraE1Ca{"crl_certora_e1_ca", "http://crl.ca.example.cn/crl/TAVI_Certora_E1_CA.crl", true};
const TextSetting kStampServerUrl{"stamp_server_url",
                                  "http://stamp.ca.example.cn/pasp/services/scyService!operateCertlist.do", true};
// Not written back, so the default never lands in the file; only a value stored by hand overrides
// it.
const TextSetting kStampServerCredential{"stamp_server_credential", "lmvrWobnIrr482-lmvrWobn", false};
const TextSetting kCrashEmailReport{"crash_email", "crashreport@ca.example.cn", false};
// This row shares its key with the row above; only the default differs, so a missing key gives the
// mailbox or an empty text depending on which row reads it.
const TextSetting kCrashEmailApp{"crash_email", "", false};

namespace {

// One engine for every kind: the store's getter, or the default when the stored value cannot be
// taken (a hand-edited file must not end the program).
template <class T, class Read>
T read(const std::shared_ptr<xconfig>& store, const char* key, T def, Read r) {
  // A null store yields the default without logging.
  if (!store) return def;
  try {
    // Only velora::exception is caught; any other exception leaves this function.
    return r(*store);
  } catch (const velora::exception& e) {
    // A null message is logged as empty text.
    XLOG_ERROR("AppSettings->%s: %s\n", key, e.message ? e.message : "");
    return def;
  }
}

template <class Write>
bool write(const std::shared_ptr<xconfig>& store, const char* key, Write w) {
  // A null store refuses every write.
  if (!store) return false;
  try {
    return w(*store);
  } catch (const velora::exception& e) {
    XLOG_ERROR("AppSettings->%s: %s\n", key, e.message ? e.message : "");
    return false;
  }
}

// Two ids that narrow to the same text share one entry; the copy stops at the first zero byte.
std::string narrow_id(const std::wstring& certId) { return xstr_w2a(certId).c_str(); }

}  // namespace

bool Get(const std::shared_ptr<xconfig>& store, const BoolSetting& s) {
  // The null third argument puts the key directly under the section, with no further level.
  return read(store, s.key, s.def,
              [&](xconfig& c) { return c.get_bool(kSection, s.key, nullptr, s.def, s.writeBack); });
}

int Get(const std::shared_ptr<xconfig>& store, const IntSetting& s) {
  return read(store, s.key, s.def, [&](xconfig& c) { return c.get_int(kSection, s.key, nullptr, s.def, s.writeBack); });
}

std::string Get(const std::shared_ptr<xconfig>& store, const TextSetting& s) {
  // The default is wrapped as std::string, so every text row needs a non-null def.
  return read(store, s.key, std::string(s.def), [&](xconfig& c) {
    const char* v = c.get_string(kSection, s.key, nullptr, s.def, s.writeBack);
    // A null from the getter gives empty text, not the default.
    return std::string(v ? v : "");
  });
}

bool Set(const std::shared_ptr<xconfig>& store, const BoolSetting& s, bool value) {
  return write(store, s.key, [&](xconfig& c) { return c.set_bool(kSection, s.key, nullptr, value); });
}

bool Set(const std::shared_ptr<xconfig>& store, const IntSetting& s, int value) {
  return write(store, s.key, [&](xconfig& c) { return c.set_int(kSection, s.key, nullptr, value); });
}

bool Set(const std::shared_ptr<xconfig>& store, const TextSetting& s, const std::string& value) {
  return write(store, s.key, [&](xconfig& c) { return c.set_string(kSection, s.key, nullptr, value.c_str()); });
}

int64_t GetLastUpdate(const std::shared_ptr<xconfig>& updateStore, const std::wstring& certId) {
  std::string id = narrow_id(certId);
  // Write-back is on, so a certificate with no entry gets one created as 0; errors are logged
  // under "lastupdate", not the id.
  return read(updateStore, kLastUpdate, int64_t(0),
              [&](xconfig& c) { return c.get_int64(kRenewer, id.c_str(), kLastUpdate, 0, true); });
}

bool SetLastUpdate(const std::shared_ptr<xconfig>& updateStore, const std::wstring& certId, int64_t value) {
  std::string id = narrow_id(certId);
  return write(updateStore, kLastUpdate,
               [&](xconfig& c) { return c.set_int64(kRenewer, id.c_str(), kLastUpdate, value); });
}

}  // namespace AppSettings
