// Certificate-store helpers: system stores, subject and issuer texts, the certificate dialog,
// registering certificates bound to a key container and removing them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "velora/xbuffer.h"
#include "velora/xcert_parse.h"  // xcert_datetime
#include "winport/cert.h"

// Result codes of the xcert_ functions.
enum : int {
  XCERT_OK = 0,
  XCERT_FAILED = -1,
  XCERT_BUFFER_TOO_SMALL = -14,
  XCERT_NULL_ARGUMENT = -29,
};

// Store flags: a system store of the local machine or of the current user, never created.
constexpr DWORD XCERT_LOCAL_MACHINE_EXISTING = CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG;
constexpr DWORD XCERT_CURRENT_USER_EXISTING = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG;

// Owns a system store opened with CertOpenStore.
class CertStoreHelper {
 public:
  CertStoreHelper() = default;
  ~CertStoreHelper() { close(); }
  CertStoreHelper(const CertStoreHelper&) = delete;
  CertStoreHelper& operator=(const CertStoreHelper&) = delete;
  // False (logged) when the store cannot be opened.
  bool open(const wchar_t* name, DWORD flags);
  void close();
  HCERTSTORE handle() const { return store_; }

 private:
  HCERTSTORE store_ = nullptr;
};

// Owns a system store of the current user opened with CertOpenSystemStoreW; open throws
// velora::exceptionw when the store cannot be opened.
class CertSystemStoreHelper {
 public:
  CertSystemStoreHelper() = default;
  ~CertSystemStoreHelper() { close(); }
  CertSystemStoreHelper(const CertSystemStoreHelper&) = delete;
  CertSystemStoreHelper& operator=(const CertSystemStoreHelper&) = delete;
  void open(const wchar_t* name);
  void close();
  HCERTSTORE handle() const { return store_; }

 private:
  HCERTSTORE store_ = nullptr;
};

// Subject and issuer texts ("C=..; O=..; CN=.."). Buffer forms: lengths in characters with the
// terminator; a null buffer stores the needed length.
int xcert_get_subject_a(PCCERT_CONTEXT ctx, char* buffer, uint32_t* length);
int xcert_get_subject_w(PCCERT_CONTEXT ctx, wchar_t* buffer, uint32_t* length);
int xcert_get_issure_a(PCCERT_CONTEXT ctx, char* buffer, uint32_t* length);
int xcert_get_issure_w(PCCERT_CONTEXT ctx, wchar_t* buffer, uint32_t* length);
void xcert_get_subject_a(PCCERT_CONTEXT ctx, std::string& out);
void xcert_get_subject_w(PCCERT_CONTEXT ctx, std::wstring& out);
void xcert_get_issure_a(PCCERT_CONTEXT ctx, std::string& out);
void xcert_get_issure_w(PCCERT_CONTEXT ctx, std::wstring& out);

// Shows the certificate dialog: 0 when it ran or the user cancelled, else -1.
int xcert_open_sys_certmgr_dlg(PCCERT_CONTEXT ctx, HWND parent, const char* title);

// Registration in a system store of the local machine.
int xcert_register_ctx_w(PCCERT_CONTEXT ctx, const wchar_t* container, const wchar_t* provider, DWORD key_spec,
                         const wchar_t* friendly_name, const wchar_t* store);
int xcert_register_ctx_a(PCCERT_CONTEXT ctx, const char* container, const char* provider, DWORD key_spec,
                         const char* friendly_name, const char* store);
int xcert_register_w(const uint8_t* der, uint32_t length, const wchar_t* container, DWORD key_spec,
                     const wchar_t* provider, const wchar_t* friendly_name, const wchar_t* store);
int xcert_register_a(const uint8_t* der, uint32_t length, const char* container, DWORD key_spec, const char* provider,
                     const char* friendly_name, const char* store);
int xcert_register_file_w(const wchar_t* path, const wchar_t* container, DWORD key_spec, const wchar_t* provider,
                          const wchar_t* friendly_name, const wchar_t* store);
int xcert_register_file_a(const char* path, const char* container, DWORD key_spec, const char* provider,
                          const char* friendly_name, const char* store);

// The step at which a registration or removal failed, for callers that keep a log of their own.
enum class xcert_step {
  register_open_store,
  register_key_prov_info,
  register_friendly_name,
  register_add,
  unregister_open_store,
  unregister_enumerate,
  unregister_delete,
};
// Told once, at the failing step, with the store name and GetLastError() of that step.
using xcert_report = void (*)(xcert_step step, const wchar_t* store, DWORD error);

// The same registration and removal by name, failures told to `report` instead of velora's log.
int xcert_register_ctx_w(PCCERT_CONTEXT ctx, const wchar_t* container, const wchar_t* provider, DWORD key_spec,
                         const wchar_t* friendly_name, const wchar_t* store, xcert_report report);
int xcert_unregister_cert_by_name_w(const wchar_t* name, const wchar_t* store, xcert_report report);

// Removal. By context, DER bytes or file: the current user's store; by name: the local machine's.
int xcert_unregister_cert_w(const wchar_t* store, PCCERT_CONTEXT ctx);
int xcert_unregister_cert_a(const char* store, PCCERT_CONTEXT ctx);
int xcert_unregister_cert_by_cert_w(const uint8_t* der, uint32_t length, const wchar_t* store);
int xcert_unregister_cert_by_cert_a(const uint8_t* der, uint32_t length, const char* store);
int xcert_unregister_cert_by_file_w(const wchar_t* path, const wchar_t* store);
int xcert_unregister_cert_by_file_a(const char* path, const char* store);
int xcert_unregister_cert_by_name_w(const wchar_t* name, const wchar_t* store);
int xcert_unregister_cert_by_name_a(const char* name, const char* store);

// DER bytes of the first certificate of the current user's store whose subject text contains
// `fragment`; `out` is left as it is when none does.
void get_cert_from_store_w(const wchar_t* store, const wchar_t* fragment, xbuffer& out);

namespace velora {
namespace cert {

void parse_subject(const xbuffer& der, std::string& out);
void parse_subject(const xbuffer& der, std::wstring& out);
void parse_subject(const std::shared_ptr<xbuffer>& der, std::string& out);
void parse_subject(const std::shared_ptr<xbuffer>& der, std::wstring& out);
void parse_issure(const xbuffer& der, std::string& out);
void parse_issure(const xbuffer& der, std::wstring& out);
void parse_issure(const std::shared_ptr<xbuffer>& der, std::string& out);
void parse_issure(const std::shared_ptr<xbuffer>& der, std::wstring& out);
// Validity period in local time.
void get_period(const xbuffer& der, xcert_datetime& begin, xcert_datetime& end);
void view_with_sys_certmgr_dlg(const xbuffer& der, HWND parent, const wchar_t* title);
// Removes the certificate from the current user's "MY" store, or from the named store.
void unregister_cert(PCCERT_CONTEXT ctx);
void unregister_cert(PCCERT_CONTEXT ctx, const char* store);

}  // namespace cert
}  // namespace velora
