// tavi_is: the installer's certificate-file registration over velora's store helpers, logged in
// the one-file format to "v:\tavi_is.log".
#define NUBIT_LOG_TEMPLATE "v:\\tavi_is.log"
#include "nubit/basic.h"

#include "tavi_is.h"
#include "velora/xcert.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
// Rooms of the names before use (terminator included).
constexpr size_t kContainerRoom = 32;
constexpr size_t kProviderRoom = 128;

// The log line of each failing step, at the source line the log has always named. The two lines
// that name the store are written by the wide writer.
struct step_line {
  xcert_step step;
  int line;
  const char* text;
  const wchar_t* wide_text;
};
const step_line kLines[] = {
    {xcert_step::register_open_store, 2476, nullptr, L"xcert_register_ctx_w->CertOpenStore [%ls][%d]\r\n"},
    {xcert_step::register_key_prov_info, 2501, "xcert_register_ctx_w->CertSetCertificateContextProperty[%d]\n"},
    {xcert_step::register_friendly_name, 2517, "xcert_register_ctx_w->CertSetCertificateContextProperty[%d]\n"},
    {xcert_step::register_add, 2527, "xcert_register_ctx_w->CertAddCertificateContextToStore[%d]\n"},
    {xcert_step::unregister_open_store, 2587, nullptr,
     L"xcert_unregister_cert_by_name_w->CertOpenStore [%ls][%d]\r\n"},
    {xcert_step::unregister_enumerate, 2595, "xcert_unregister_cert_by_name_w->CertEnumCertificatesInStore[%d]\n"},
    {xcert_step::unregister_delete, 2614, "xcert_unregister_cert_by_name_w->CertDeleteCertificateFromStore[%d]\n"},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void report(xcert_step step, const wchar_t* store, DWORD error) {
  const int code = static_cast<int>(error);
  for (const auto& l : kLines) {
    if (l.step != step) continue;
    if (l.wide_text)
      xlog_write_w(XLOG_LEVEL_ERR, l.line, "nubit/basic", l.wide_text, store ? store : L"", code);
    else
      xlog_write(XLOG_LEVEL_ERR, l.line, "nubit/basic", l.text, code);
    return;
  }
}
#pragma GCC diagnostic pop

// Owns the certificate context read from a file.
struct cert_holder {
  PCCERT_CONTEXT ctx = nullptr;
  ~cert_holder() {
    if (ctx) CertFreeCertificateContext(ctx);
  }
};

bool fits(const wchar_t* name, size_t room) { return !name || std::wcslen(name) < room; }

}  // namespace

extern "C" int tvc_register_cert_file(const wchar_t* file, const wchar_t* container, unsigned int key_spec,
                                      const wchar_t* friendly_name, const wchar_t* provider, const wchar_t* store) {
  if (!fits(container, kContainerRoom) || !fits(provider, kProviderRoom)) {
    xlog_write(XLOG_LEVEL_ERR, __LINE__, "tavi_is", "tvc_register_cert_file->name too long [%u][%u]\n",
               static_cast<unsigned>(container ? std::wcslen(container) : 0),
               static_cast<unsigned>(provider ? std::wcslen(provider) : 0));
    return kFailed;
  }
  cert_holder cert;
  const void* found = nullptr;
  DWORD encoding = 0, content = 0, format = 0;
  if (!file || !CryptQueryObject(CERT_QUERY_OBJECT_FILE, file, CERT_QUERY_CONTENT_FLAG_ALL, CERT_QUERY_FORMAT_FLAG_ALL,
                                 0, &encoding, &content, &format, nullptr, nullptr, &found))
    return kFailed;
  // Only a lone certificate is registered; anything else the query recognises is not one.
  if (content != CERT_QUERY_CONTENT_CERT || !found) return kFailed;
  cert.ctx = static_cast<PCCERT_CONTEXT>(found);
  return xcert_register_ctx_w(cert.ctx, container, provider, key_spec, friendly_name, store, report) == 0 ? kOk
                                                                                                          : kFailed;
}

extern "C" int tvc_unregister_cert_by_name(const wchar_t* name, const wchar_t* store) {
  return xcert_unregister_cert_by_name_w(name, store, report) == 0 ? kOk : kFailed;
}
