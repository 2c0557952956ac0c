// tavi_RegTaviCertificates: each key operation opens and closes its own device-API session on the
// key devprobe names; certificates go to the current user's "MY" store bound to the suite's
// provider by container label.
#include "tavi_reg_certs.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devprobe/devprobe.h"
#include "friendly_name.h"
#include "tavi_api.h"
#include "winport/cert.h"
#include "winport/crypt.h"
#include "winport/fs.h"
#include "winport/shared_file.h"
#include "winport/text.h"
#include "winport/timing.h"

namespace {

// This one provider name serves both the container check in provider_opens and each certificate's
// key binding.
const wchar_t kProvider[] = L"TAVI USB Key RSA Full Cryptographic Provider v1.0";
// This value is passed as the PIN type to login, login status and PIN change.
constexpr int kUserPin = 2;
constexpr int kLowestKeyType = 10;  // GetLastDevice below this: no usable key
// This is the buffer room for one label's DER certificate. TAVI_ReadLabel gets it as the size and
// leaves the certificate's length in its place.
constexpr unsigned int kLabelRoom = 10240;
// Labels are passed with this length, and the wide container buffer is one longer for the
// terminator.
constexpr int kLabelNameLength = 16;
// This value is reported in *retries after a successful PIN change.
constexpr int kRetriesAfterChange = 10;

// ---- log ----

// The log's lines, by the source line each has always carried.
struct log_text {
  int line;
  const char* text;
};
// log_line finds its text here by number, and a number not in the table logs an empty text.
// Entries that share a text, such as 187 and 198, still keep separate numbers, which tell the
// failing steps apart.
const log_text kLog[] = {
    {51, " ======> CryptAcquireContext error, GetLastError() = "},
    {56, " ======> CryptAcquireContext error, GetLastError() = "},
    {116, " ======> GetLastDevice error, rv = "},
    {123, " ======> TAVI_SetDeviceType error, rv = "},
    {130, " ======> TAVI_Initialize error, rv = "},
    {143, " ======> TAVI_ReadLabel error, rv = "},
    {152, " ======> TAVI_Finalize error, rv = "},
    {170, " ======> MultiByteToWideChar error, rv = "},
    {187, " ======> CertOpenStore error, GetLastError() = "},
    {198, " ======> CertOpenStore error, GetLastError() = "},
    {250, " ======> CertOpenStore error, GetLastError() = "},
    {265, " ======> CertOpenStore error, GetLastError() = "},
    {277, " ======> CertOpenStore error, GetLastError() = "},
    {301, " ======> CertOpenSystemStore error, GetLastError() = "},
    {311, " ======> CertEnumCertificatesInStore error, GetLastError() = "},
    {330, " ======> CertDeleteCertificateFromStore error, GetLastError() = "},
};

// "<common application data>/TAVI/tavi_reg_certs.log", else "c:\tavi_reg_certs.log"; no folder is made.
const std::string& log_path() {
  // The path is worked out once on first use, and every later call returns the same string.
  static const std::string path = [] {
    char folder[MAX_PATH] = {0};
    if (SHGetSpecialFolderPathA(nullptr, folder, CSIDL_COMMON_APPDATA, FALSE))
      return winport::path_from_acp(folder) + "/TAVI/tavi_reg_certs.log";
    return winport::drive_path("c:\\tavi_reg_certs.log");
  }();
  return path;
}

void log_line(int line, int code) {
  const char* text = "";
  for (const auto& l : kLog)
    if (l.line == line) text = l.text;
  // When the log cannot be opened the entry is dropped and the caller goes on.
  FILE* f = winport::open_shared_log(log_path());
  if (!f) return;
  std::fprintf(f, "File %s; Line %d # %s%d:0x%X\r\n", "tavi_reg_certs.cpp", line, text, code,
               static_cast<unsigned>(code));
  std::fclose(f);
}

// This must run straight after the failing call, before another call can change the last error.
void log_last_error(int line) { log_line(line, static_cast<int>(GetLastError())); }

// ---- holders ----

struct store_holder {
  // The store is closed on scope exit, so every early return in register_kind and
  // delete_from_store releases it.
  HCERTSTORE h;
  ~store_holder() {
    if (h) CertCloseStore(h, 0);
  }
};

struct cert_holder {
  // This is the created context; the store's own copy, returned as added, is kept apart in
  // remembered().
  PCCERT_CONTEXT c;
  ~cert_holder() {
    if (c) CertFreeCertificateContext(c);
  }
};

// The contexts this library added, in the order added. Never destroyed: at the process's end the
// runtime below may already be gone, and the store keeps its certificates anyway.
std::vector<PCCERT_CONTEXT>& remembered() {
  static auto* list = new std::vector<PCCERT_CONTEXT>;
  return *list;
}

// ---- device sessions ----

// Opens a device-API session on the present key: devprobe's device type (10 or more), then
// TAVI_SetDeviceType and TAVI_Initialize. Only registration logs a failure.
bool open_session(bool logged) {
  // GetLastDevice's result is both the device type and, when below 10, the value logged as the
  // error.
  int type = GetLastDevice(nullptr);
  if (type < kLowestKeyType) {
    if (logged) log_line(116, type);
    return false;
  }
  int rv = TAVI_SetDeviceType(type);
  if (rv != 0) {
    if (logged) log_line(123, rv);
    return false;
  }
  rv = TAVI_Initialize();
  if (rv != 0) {
    if (logged) log_line(130, rv);
    return false;
  }
  return true;
}

// ---- registration ----

struct cert_kind {
  const char* label;  // also the key container name
  // This value is passed to TAVI_ReadLabel as the label's type.
  int label_type;
  // This value goes into the binding's dwKeySpec.
  DWORD key_spec;
  const wchar_t* word;  // of the friendly name's suffix
};
// The signature kind is registered first. RegTaviCertificates stops at the first kind that fails,
// so a missing encryption label leaves the signature certificate registered.
const cert_kind kSignature{"LAB_USERCERT_SIG", 7, AT_SIGNATURE, L"签名"};
const cert_kind kEncryption{"LAB_USERCERT_ENC", 8, AT_KEYEXCHANGE, L"加密"};

bool register_kind(const cert_kind& kind) {
  // Each kind opens its own session and closes it with TAVI_Finalize right after the read, before
  // any store work.
  if (!open_session(true)) return false;
  std::vector<unsigned char> der(kLabelRoom);
  unsigned int length = kLabelRoom;
  // length goes in as the room and comes back as the certificate's size, which
  // CertCreateCertificateContext then uses.
  int rv = TAVI_ReadLabel(kind.label, kLabelNameLength, kind.label_type, der.data(), &length);
  if (rv != 0) {
    log_line(143, rv);
    // The session is still closed on a read failure, but its result is ignored so that the read
    // error is the one logged.
    TAVI_Finalize();
    return false;
  }
  rv = TAVI_Finalize();
  if (rv != 0) {
    log_line(152, rv);
    return false;
  }
  wchar_t container[kLabelNameLength + 1] = {0};
  // The binding's container name is the label converted with the ANSI code page. Passing -1
  // converts the terminator too, which the 17-character buffer holds.
  if (MultiByteToWideChar(CP_ACP, 0, kind.label, -1, container, kLabelNameLength + 1) == 0) {
    // Code 0 is logged here because no error value is read.
    log_line(170, 0);
    return false;
  }
  // CERT_STORE_OPEN_EXISTING_FLAG means a missing store is not created.
  store_holder store{CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, L"MY")};
  if (!store.h) {
    log_last_error(187);
    return false;
  }
  cert_holder cert{CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), length)};
  if (!cert.c) {
    log_last_error(198);
    return false;
  }
  std::wstring friendly = tavi_reg_certs::friendly_name(cert.c, kind.word);

  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container;
  info.pwszProvName = const_cast<wchar_t*>(kProvider);
  info.dwProvType = PROV_RSA_FULL;
  // CERT_SET_KEY_CONTEXT_PROP_ID is the flags value 1 that the tests expect in the binding.
  info.dwFlags = CERT_SET_KEY_CONTEXT_PROP_ID;
  info.dwKeySpec = kind.key_spec;
  if (!CertSetCertificateContextProperty(cert.c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
    log_last_error(250);
    return false;
  }
  // The size is in bytes and counts the terminator: a 9-character name gives (9 + 1) * 2 = 20.
  CRYPT_DATA_BLOB name{static_cast<DWORD>((friendly.size() + 1) * sizeof(WCHAR)),
                       reinterpret_cast<BYTE*>(&friendly[0])};
  if (!CertSetCertificateContextProperty(cert.c, CERT_FRIENDLY_NAME_PROP_ID, 0, &name)) {
    log_last_error(265);
    return false;
  }
  PCCERT_CONTEXT added = nullptr;
  // CERT_STORE_ADD_REPLACE_EXISTING replaces an equal certificate instead of adding a second one.
  // added is the store's copy, held in remembered() until UnRegTaviCertificates frees it.
  if (!CertAddCertificateContextToStore(store.h, cert.c, CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
    log_last_error(277);
    return false;
  }
  remembered().push_back(added);
  return true;
}

// The suite's provider must open the key's signature container.
bool provider_opens() {
  HCRYPTPROV prov = 0;
  // One retry follows after a second, and both failures are logged, 51 then 56.
  if (!CryptAcquireContextW(&prov, L"LAB_USERCERT_SIG", kProvider, PROV_RSA_FULL, 0)) {
    log_last_error(51);
    Sleep(1000);
    if (!CryptAcquireContextW(&prov, L"LAB_USERCERT_SIG", kProvider, PROV_RSA_FULL, 0)) {
      log_last_error(56);
      return false;
    }
  }
  CryptReleaseContext(prov, 0);
  return true;
}

// Deletes the store's first certificate with the same issuer and serial number as `cert`.
void delete_from_store(PCCERT_CONTEXT cert) {
  store_holder store{CertOpenSystemStoreW(0, L"MY")};
  if (!store.h) {
    log_last_error(301);
    return;
  }
  PCCERT_CONTEXT it = nullptr;
  // CertEnumCertificatesInStore frees the context passed back in, so the loop holds one context at
  // a time.
  while ((it = CertEnumCertificatesInStore(store.h, it)) != nullptr) {
    if (!CertCompareCertificate(X509_ASN_ENCODING, it->pCertInfo, cert->pCertInfo)) continue;
    // CertDeleteCertificateFromStore frees the context it gets, so it is given a duplicate. That
    // keeps it valid for the free below, whether or not the delete succeeded.
    if (!CertDeleteCertificateFromStore(CertDuplicateCertificateContext(it))) log_last_error(330);
    CertFreeCertificateContext(it);
    return;
  }
  // A finished enumeration leaves CRYPT_E_NOT_FOUND, so any other last error is logged as an
  // enumeration failure.
  if (GetLastError() != static_cast<DWORD>(CRYPT_E_NOT_FOUND)) log_last_error(311);
}

// Ends an operation's session: 0 when TAVI_Finalize succeeds and the operation did.
int finish(bool ok) { return TAVI_Finalize() == 0 && ok ? 0 : -1; }

}  // namespace

extern "C" int RegTaviCertificates(void) {
  // Earlier registrations by this process are removed first, so repeated calls do not pile up
  // copies.
  UnRegTaviCertificates();
  if (!provider_opens()) return -1;
  // The && stops before the encryption kind when the signature kind fails.
  return register_kind(kSignature) && register_kind(kEncryption) ? 0 : -1;
}

extern "C" int UnRegTaviCertificates(void) {
  auto& list = remembered();
  while (!list.empty()) {
    // Entries are deleted from newest to oldest, and each remembered context is freed even when
    // its delete failed.
    delete_from_store(list.back());
    CertFreeCertificateContext(list.back());
    list.pop_back();
  }
  return 0;
}

extern "C" int TaviLoginDevice(const char* pin) {
  // open_session(false) writes no log line for these key operations.
  if (!pin || !open_session(false)) return -1;
  // The PIN length excludes the terminator.
  return finish(TAVI_Login(kUserPin, pin, static_cast<int>(std::strlen(pin))) == 0);
}

extern "C" int TaviLogoutDevice(void) {
  if (!open_session(false)) return -1;
  return finish(TAVI_Logout() == 0);
}

extern "C" int TaviGetLoginStatus(int* logged_in) {
  if (!logged_in || !open_session(false)) return -1;
  *logged_in = TAVI_isLogin(kUserPin) == 0 ? 1 : 0;
  // A failing TAVI_Finalize still gives -1, although *logged_in was already written.
  return finish(true);
}

extern "C" int TaviChangePwd(const char* old_pin, const char* new_pin, int* retries) {
  if (!old_pin || !new_pin || !retries || !open_session(false)) return -1;
  // A positive rv is taken as the count of tries left.
  int rv = TAVI_ChangePin(kUserPin, old_pin, static_cast<int>(std::strlen(old_pin)), new_pin,
                          static_cast<int>(std::strlen(new_pin)));
  if (rv == 0) {
    *retries = kRetriesAfterChange;
    return finish(true);
  }
  *retries = rv > 0 ? rv : 0;
  // The session is closed, but the result stays -1 whatever TAVI_Finalize returns.
  finish(false);
  return -1;
}

extern "C" int TaviFreeCerts(void) { return 0; }
