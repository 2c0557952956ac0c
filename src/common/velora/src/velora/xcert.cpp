// Certificate-store helpers over the CryptoAPI certificate stores.
#include "velora/xcert.h"

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "velora/exception.h"
#include "velora/xencoding.h"
#include "velora/xlog.h"
#include "winport/fs.h"
#include "winport/timing.h"

namespace {

// Names are rendered as X.500 strings with ';' rather than ',' between their parts.
constexpr DWORD kNameStr = CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG;
// Both X.509 and PKCS #7 encodings, used when a system store is opened by name.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A narrow text converted into a fixed wide field; empty when it does not convert or fit.
template <size_t N>
struct wide_field {
  // Room for N characters plus a terminator, zero-filled so a failed conversion leaves an empty
  // text.
  wchar_t text[N + 1] = {};
  explicit wide_field(const char* s) {
    if (s) xstr_mbs_to_wcs(s, text, sizeof text);
  }
};

// The same for a text that may be missing: a missing text stays missing.
template <size_t N>
struct opt_field : wide_field<N> {
  bool given;
  // given records whether a pointer was passed, so get() can tell an empty text from none: ""
  // gives an empty wide string and nullptr gives nullptr.
  explicit opt_field(const char* s) : wide_field<N>(s), given(s != nullptr) {}
  const wchar_t* get() const { return given ? this->text : nullptr; }
};

// A missing argument: logged as a bare line feed.
int missing_argument() {
  // The error line carries no text; callers receive XCERT_NULL_ARGUMENT.
  XLOG_ERROR("\n");
  return XCERT_NULL_ARGUMENT;
}

// Returns the rendered name's length in characters, terminator included, by calling the API with
// no output buffer; it is specialized per character type so each buffer type gets the matching A
// or W call.
template <class C>
DWORD name_len(PCCERT_CONTEXT ctx, bool issuer);

template <>
DWORD name_len<wchar_t>(PCCERT_CONTEXT ctx, bool issuer) {
  // issuer chooses which name blob of the certificate info is rendered.
  CERT_NAME_BLOB* n = issuer ? &ctx->pCertInfo->Issuer : &ctx->pCertInfo->Subject;
  return CertNameToStrW(ctx->dwCertEncodingType, n, kNameStr, nullptr, 0);
}

template <>
DWORD name_len<char>(PCCERT_CONTEXT ctx, bool issuer) {
  CERT_NAME_BLOB* n = issuer ? &ctx->pCertInfo->Issuer : &ctx->pCertInfo->Subject;
  return CertNameToStrA(ctx->dwCertEncodingType, n, kNameStr, nullptr, 0);
}

// These overloads are picked by the buffer's character type; n is the room in characters.
DWORD name_put(PCCERT_CONTEXT ctx, bool issuer, wchar_t* out, DWORD n) {
  CERT_NAME_BLOB* b = issuer ? &ctx->pCertInfo->Issuer : &ctx->pCertInfo->Subject;
  return CertNameToStrW(ctx->dwCertEncodingType, b, kNameStr, out, n);
}

DWORD name_put(PCCERT_CONTEXT ctx, bool issuer, char* out, DWORD n) {
  CERT_NAME_BLOB* b = issuer ? &ctx->pCertInfo->Issuer : &ctx->pCertInfo->Subject;
  return CertNameToStrA(ctx->dwCertEncodingType, b, kNameStr, out, n);
}

template <class C>
int name_buffer(PCCERT_CONTEXT ctx, bool issuer, C* buffer, uint32_t* length) {
  // A null buffer is a size query: the needed length, terminator included, goes into *length and
  // nothing is written.
  if (!ctx || !length) return missing_argument();
  DWORD need = name_len<C>(ctx, issuer);
  if (!buffer) {
    *length = need;
    return XCERT_OK;
  }
  // *length is compared in characters of C, the unit the API counts in.
  if (*length < need) {
    if (issuer) XLOG_ERROR("xcert_get_issure_w->CertNameToStrW: buffer too small, expect:%u give:%u\n", need, *length);
    return XCERT_BUFFER_TOO_SMALL;
  }
  // Exactly need characters are written, so any extra room in the caller's buffer stays untouched.
  name_put(ctx, issuer, buffer, need);
  if (issuer) *length = need;
  return XCERT_OK;
}

template <class C>
void name_string(PCCERT_CONTEXT ctx, bool issuer, std::basic_string<C>& out) {
  if (!ctx) {
    XLOG_ERROR("\n");
    return;
  }
  DWORD need = name_len<C>(ctx, issuer);
  // At least one element, so data() points to a zero even when the length comes back 0; assign
  // then copies up to the terminator.
  std::vector<C> buf(need ? need : 1, 0);
  name_put(ctx, issuer, buf.data(), need);
  out.assign(buf.data());
}

bool read_file(const wchar_t* path, std::string& out) {
  // Opened in binary mode so the DER bytes are read unchanged; a file that cannot be opened
  // returns false and leaves out untouched.
  std::ifstream f(winport::open_place(winport::path_from_wide(path), O_RDONLY), std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Deletes a certificate met while enumerating, through a duplicate of its context.
bool delete_dup(PCCERT_CONTEXT ctx) { return CertDeleteCertificateFromStore(CertDuplicateCertificateContext(ctx)) != 0; }

PCCERT_CONTEXT make_context(const xbuffer& der) {
  // Only X.509 encoding is given; the result is null when the bytes are not a certificate, and the
  // caller must free a non-null one.
  return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), der.length());
}

}  // namespace

// ---- store helpers ----

bool CertStoreHelper::open(const wchar_t* name, DWORD flags) {
  // Any store already held is closed first, so one helper can be opened repeatedly.
  close();
  store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, flags, name);
  if (!store_) {
    XLOG_ERROR_W(L"CertStoreHelper::open->CertOpenStore [%ls][%d]\r\n", name ? name : L"",
                 static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

void CertStoreHelper::close() {
  // CERT_CLOSE_STORE_CHECK_FLAG makes the close report contexts that are still open; that result
  // is not used.
  if (store_) CertCloseStore(store_, CERT_CLOSE_STORE_CHECK_FLAG);
  store_ = nullptr;
}

// Unlike CertStoreHelper::open, a failure throws a velora::exceptionw carrying the Windows error
// instead of returning false.
void CertSystemStoreHelper::open(const wchar_t* name) {
  close();
  // Opens the current user's system store of that name.
  store_ = CertOpenSystemStoreW(0, name);
  if (!store_)
    throw velora::exceptionw(XLOG_WIDEN(__FILE__), __LINE__, L"CertSystemStoreHelper::open", velora::xcat_windows,
                             static_cast<int>(GetLastError()), L"CertOpenSystemStoreW subsystem[%ls]\n",
                             name ? name : L"");
}

void CertSystemStoreHelper::close() {
  if (store_) CertCloseStore(store_, CERT_CLOSE_STORE_CHECK_FLAG);
  store_ = nullptr;
}

// ---- names and the dialog ----

int xcert_get_subject_a(PCCERT_CONTEXT ctx, char* buffer, uint32_t* length) {
  // false selects the subject name and true the issuer; the same helpers serve all four entry
  // points.
  return name_buffer(ctx, false, buffer, length);
}
int xcert_get_subject_w(PCCERT_CONTEXT ctx, wchar_t* buffer, uint32_t* length) {
  return name_buffer(ctx, false, buffer, length);
}
int xcert_get_issure_a(PCCERT_CONTEXT ctx, char* buffer, uint32_t* length) {
  return name_buffer(ctx, true, buffer, length);
}
int xcert_get_issure_w(PCCERT_CONTEXT ctx, wchar_t* buffer, uint32_t* length) {
  return name_buffer(ctx, true, buffer, length);
}
void xcert_get_subject_a(PCCERT_CONTEXT ctx, std::string& out) { name_string(ctx, false, out); }
void xcert_get_subject_w(PCCERT_CONTEXT ctx, std::wstring& out) { name_string(ctx, false, out); }
void xcert_get_issure_a(PCCERT_CONTEXT ctx, std::string& out) { name_string(ctx, true, out); }
void xcert_get_issure_w(PCCERT_CONTEXT ctx, std::wstring& out) { name_string(ctx, true, out); }

int xcert_open_sys_certmgr_dlg(PCCERT_CONTEXT ctx, HWND parent, const char* title) {
  wide_field<127> t(title);
  if (CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, ctx, parent, t.text, 0, nullptr)) return XCERT_OK;
  // Cancelling the dialog counts as success; only other failures are logged and return
  // XCERT_FAILED.
  if (GetLastError() == ERROR_CANCELLED) return XCERT_OK;
  XLOG_ERROR("xcert_open_sys_certmgr_dlg->CryptUIDlgViewContext\n");
  return XCERT_FAILED;
}

// ---- registration ----

namespace {

// velora's own log lines of the registration and removal steps.
void velora_report(xcert_step step, const wchar_t* store, DWORD error) {
  // The error is printed as a signed int, so HRESULT-style codes appear as negative numbers.
  const int code = static_cast<int>(error);
  switch (step) {
    case xcert_step::register_open_store:
      XLOG_ERROR_W(L"xcert_register_ctx_w->CertOpenStore [%ls][%d]\r\n", store ? store : L"", code);
      break;
    case xcert_step::register_key_prov_info:
    case xcert_step::register_friendly_name:
      // Both property-setting steps share one log line.
      XLOG_ERROR("xcert_register_ctx_w->CertSetCertificateContextProperty[%d]\n", code);
      break;
    case xcert_step::register_add:
      XLOG_ERROR("xcert_register_ctx_w->CertAddCertificateContextToStore[%d]\n", code);
      break;
    case xcert_step::unregister_open_store:
      XLOG_ERROR_W(L"CertStoreHelper::open->CertOpenStore [%ls][%d]\r\n", store ? store : L"", code);
      break;
    case xcert_step::unregister_enumerate:
      XLOG_ERROR("xcert_unregister_cert_w->CertEnumCertificatesInStore[%d]\n", code);
      break;
    case xcert_step::unregister_delete:
      XLOG_ERROR("xcert_unregister_cert_by_name_w->CertDeleteCertificateFromStore[%d]\n", code);
      break;
  }
}

// Closes a store opened here, checking that no context of it is left open.
struct store_closer {
  // Null when the open failed; the destructor then does nothing.
  HCERTSTORE h;
  ~store_closer() {
    if (h) CertCloseStore(h, CERT_CLOSE_STORE_CHECK_FLAG);
  }
};

}  // namespace

// report receives the failing step, the store name and the Windows error, so callers can log in
// their own words; the shorter overload passes velora_report.
int xcert_register_ctx_w(PCCERT_CONTEXT ctx, const wchar_t* container, const wchar_t* provider, DWORD key_spec,
                         const wchar_t* friendly_name, const wchar_t* store, xcert_report report) {
  if (!ctx) return missing_argument();
  // Opened with XCERT_LOCAL_MACHINE_EXISTING and no encoding; store_closer closes the store on
  // every return below.
  store_closer h{CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, XCERT_LOCAL_MACHINE_EXISTING, store)};
  if (!h.h) {
    report(xcert_step::register_open_store, store, GetLastError());
    return XCERT_FAILED;
  }
  // The key binding is attempted only when a container, a provider or a non-zero key spec is
  // given; otherwise the certificate is added as it stands.
  if (container || provider || key_spec) {
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t*>(container);
    info.pwszProvName = const_cast<wchar_t*>(provider);
    // The provider type is fixed to PROV_RSA_FULL, whatever provider is named.
    info.dwProvType = PROV_RSA_FULL;
    info.dwFlags = CERT_SET_KEY_CONTEXT_PROP_ID;
    info.dwKeySpec = key_spec;
    // These properties are set on ctx itself before the add, so the caller's context still carries
    // them after this returns.
    if (!CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 1, &info)) {
      report(xcert_step::register_key_prov_info, store, GetLastError());
      return XCERT_FAILED;
    }
    // The friendly name goes with the binding; a missing one cannot be set.
    CRYPT_DATA_BLOB name{};
    if (friendly_name) {
      // cbData counts bytes including the terminator: a 5-character name gives (5 + 1) × 2 = 12.
      name.cbData = static_cast<DWORD>((std::wcslen(friendly_name) + 1) * sizeof(WCHAR));
      name.pbData = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(friendly_name));
    }
    // With no friendly name, the last error is set to E_INVALIDARG so report receives a code for
    // this step.
    if (!(friendly_name ? CertSetCertificateContextProperty(ctx, CERT_FRIENDLY_NAME_PROP_ID, 1, &name)
                        : (SetLastError(static_cast<DWORD>(E_INVALIDARG)), false))) {
      report(xcert_step::register_friendly_name, store, GetLastError());
      return XCERT_FAILED;
    }
  }
  // CERT_STORE_ADD_ALWAYS adds a new copy even when the same certificate is already present, so
  // repeated registration can leave several copies.
  if (!CertAddCertificateContextToStore(h.h, ctx, CERT_STORE_ADD_ALWAYS, nullptr)) {
    report(xcert_step::register_add, store, GetLastError());
    return XCERT_FAILED;
  }
  return XCERT_OK;
}

int xcert_register_ctx_w(PCCERT_CONTEXT ctx, const wchar_t* container, const wchar_t* provider, DWORD key_spec,
                         const wchar_t* friendly_name, const wchar_t* store) {
  return xcert_register_ctx_w(ctx, container, provider, key_spec, friendly_name, store, velora_report);
}

int xcert_register_ctx_a(PCCERT_CONTEXT ctx, const char* container, const char* provider, DWORD key_spec,
                         const char* friendly_name, const char* store) {
  // Missing narrow texts stay null after conversion, but the store is always converted, so a null
  // store becomes an empty name.
  opt_field<127> c(container);
  opt_field<255> p(provider), f(friendly_name);
  wide_field<31> s(store);
  return xcert_register_ctx_w(ctx, c.get(), p.get(), key_spec, f.get(), s.text);
}

int xcert_register_w(const uint8_t* der, uint32_t length, const wchar_t* container, DWORD key_spec,
                     const wchar_t* provider, const wchar_t* friendly_name, const wchar_t* store) {
  if (!der) return missing_argument();
  // length is the number of DER bytes at der.
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
  if (!ctx) {
    XLOG_ERROR("xcert_register_w->CertCreateCertificateContext[%d]\n", static_cast<int>(GetLastError()));
    return XCERT_FAILED;
  }
  int rc = xcert_register_ctx_w(ctx, container, provider, key_spec, friendly_name, store);
  // Freed whatever the registration returned, since xcert_register_ctx_w does not take ownership
  // of ctx.
  CertFreeCertificateContext(ctx);
  return rc;
}

int xcert_register_a(const uint8_t* der, uint32_t length, const char* container, DWORD key_spec, const char* provider,
                     const char* friendly_name, const char* store) {
  opt_field<127> c(container);
  opt_field<255> p(provider), f(friendly_name);
  wide_field<31> s(store);
  return xcert_register_w(der, length, c.get(), key_spec, p.get(), f.get(), s.text);
}

int xcert_register_file_w(const wchar_t* path, const wchar_t* container, DWORD key_spec, const wchar_t* provider,
                          const wchar_t* friendly_name, const wchar_t* store) {
  const void* found = nullptr;
  DWORD encoding = 0, content = 0, format = 0;
  // Accepts any content and format CryptQueryObject recognizes; a failed query returns
  // XCERT_FAILED without logging.
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_ALL, CERT_QUERY_FORMAT_FLAG_ALL, 0,
                        &encoding, &content, &format, nullptr, nullptr, &found))
    return XCERT_FAILED;
  auto ctx = static_cast<PCCERT_CONTEXT>(found);
  if (!ctx) return missing_argument();
  int rc = xcert_register_ctx_w(ctx, container, provider, key_spec, friendly_name, store);
  CertFreeCertificateContext(ctx);
  return rc;
}

int xcert_register_file_a(const char* path, const char* container, DWORD key_spec, const char* provider,
                          const char* friendly_name, const char* store) {
  // The path is converted into a field of 255 wide characters and the store into one of 31.
  wide_field<255> pa(path);
  opt_field<127> c(container);
  opt_field<255> p(provider), f(friendly_name);
  wide_field<31> s(store);
  return xcert_register_file_w(pa.text, c.get(), key_spec, p.get(), f.get(), s.text);
}

// ---- removal ----

int xcert_unregister_cert_w(const wchar_t* store, PCCERT_CONTEXT ctx) {
  // Opens the current user's store through CertSystemStoreHelper, so a store that cannot be opened
  // throws instead of returning a code.
  CertSystemStoreHelper h;
  h.open(store);
  PCCERT_CONTEXT it = nullptr;
  // Each CertEnumCertificatesInStore call frees the context passed to it, so only a context held
  // when leaving the loop early needs freeing here.
  while ((it = CertEnumCertificatesInStore(h.handle(), it)) != nullptr) {
    // CertCompareCertificate matches the two certificates by issuer name and serial number.
    if (!CertCompareCertificate(X509_ASN_ENCODING, it->pCertInfo, ctx->pCertInfo)) continue;
    // delete_dup hands a duplicate to the delete call, which frees what it is given, so it still
    // has to be freed by this loop.
    bool ok = delete_dup(it);
    CertFreeCertificateContext(it);
    if (ok) return XCERT_OK;
    XLOG_ERROR("xcert_unregister_cert_w->CertDeleteCertificateFromStore[%d]\n", static_cast<int>(GetLastError()));
    return XCERT_FAILED;
  }
  // The loop ends when enumeration returns null; CRYPT_E_NOT_FOUND then means the store was walked
  // to its end without a match, which counts as success.
  DWORD err = GetLastError();
  if (err == static_cast<DWORD>(CRYPT_E_NOT_FOUND)) return XCERT_OK;
  XLOG_ERROR("xcert_unregister_cert_w->CertEnumCertificatesInStore[%d]\n", static_cast<int>(err));
  return XCERT_FAILED;
}

int xcert_unregister_cert_a(const char* store, PCCERT_CONTEXT ctx) {
  // A null store becomes an empty name after conversion.
  wide_field<31> s(store);
  return xcert_unregister_cert_w(s.text, ctx);
}

namespace {

// Removes the certificate encoded in `der` from the store; `caller` names the call in the log.
int unregister_der(const BYTE* der, DWORD length, const wchar_t* store, const char* caller) {
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
  if (!ctx) {
    XLOG_ERROR("%s->CertCreateCertificateContext[%d]\n", caller, static_cast<int>(GetLastError()));
    return XCERT_FAILED;
  }
  int rc = XCERT_FAILED;
  // xcert_unregister_cert_w throws when the store cannot be opened, so the context is freed on
  // that path too before the exception propagates.
  try {
    rc = xcert_unregister_cert_w(store, ctx);
  } catch (...) {
    CertFreeCertificateContext(ctx);
    throw;
  }
  CertFreeCertificateContext(ctx);
  return rc;
}

}  // namespace

int xcert_unregister_cert_by_cert_w(const uint8_t* der, uint32_t length, const wchar_t* store) {
  // Both pointers are checked here, before any context is built.
  if (!der || !store) return missing_argument();
  return unregister_der(der, length, store, "xcert_unregister_cert_by_cert_w");
}

int xcert_unregister_cert_by_cert_a(const uint8_t* der, uint32_t length, const char* store) {
  xstr_a2w s(store);
  // A null narrow store stays null, so the wide call reports a missing argument instead of using
  // an empty name.
  return xcert_unregister_cert_by_cert_w(der, length, store ? s.c_str() : nullptr);
}

int xcert_unregister_cert_by_file_w(const wchar_t* path, const wchar_t* store) {
  if (!path || !store) return missing_argument();
  std::string der;
  // An unreadable file leaves der empty; creating a context from zero bytes then fails, is logged
  // and returns XCERT_FAILED.
  read_file(path, der);
  return unregister_der(reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), store,
                        "xcert_unregister_cert_by_file_w");
}

int xcert_unregister_cert_by_file_a(const char* path, const char* store) {
  xstr_a2w p(path), s(store);
  return xcert_unregister_cert_by_file_w(path ? p.c_str() : nullptr, store ? s.c_str() : nullptr);
}

namespace {

// Removes the first certificate of the local machine's store whose display name `same` accepts.
template <class Same>
int unregister_by_name(const wchar_t* store, Same same, xcert_report report) {
  // This opens the local machine's store and reports a failed open through report instead of
  // throwing; store_closer closes the store on every return.
  store_closer h{CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, XCERT_LOCAL_MACHINE_EXISTING, store)};
  if (!h.h) {
    report(xcert_step::unregister_open_store, store, GetLastError());
    return XCERT_FAILED;
  }
  PCCERT_CONTEXT it = nullptr;
  while ((it = CertEnumCertificatesInStore(h.h, it)) != nullptr) {
    if (!same(it)) continue;
    bool ok = delete_dup(it);
    // The error is read before freeing the context, since that call may change the last error.
    DWORD err = GetLastError();
    CertFreeCertificateContext(it);
    if (ok) return XCERT_OK;
    report(xcert_step::unregister_delete, store, err);
    return XCERT_FAILED;
  }
  DWORD err = GetLastError();
  if (err == static_cast<DWORD>(CRYPT_E_NOT_FOUND)) return XCERT_OK;
  report(xcert_step::unregister_enumerate, store, err);
  return XCERT_FAILED;
}

bool simple_name_is(PCCERT_CONTEXT c, const wchar_t* name) {
  wchar_t buf[256] = {};
  // The display name is read into 256 characters; a return of 1 or less means only the terminator,
  // an empty name, which never matches.
  if (CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 256) <= 1) return false;
  // A null name matches nothing.
  return name && std::wcscmp(buf, name) == 0;
}

}  // namespace

int xcert_unregister_cert_by_name_w(const wchar_t* name, const wchar_t* store, xcert_report report) {
  // Only the first certificate whose simple display name equals name exactly, case-sensitive, is
  // removed.
  return unregister_by_name(store, [name](PCCERT_CONTEXT c) { return simple_name_is(c, name); }, report);
}

int xcert_unregister_cert_by_name_w(const wchar_t* name, const wchar_t* store) {
  return xcert_unregister_cert_by_name_w(name, store, velora_report);
}

int xcert_unregister_cert_by_name_a(const char* name, const char* store) {
  // The narrow name is compared with the narrow display name, so only store needs widening.
  xstr_a2w s(store);
  return unregister_by_name(
      s.c_str(),
      [name](PCCERT_CONTEXT c) {
        char buf[256] = {};
        if (CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 256) <= 1) return false;
        return name && std::strcmp(buf, name) == 0;
      },
      velora_report);
}

// Copies the DER bytes of the first certificate in the current user's store whose subject contains
// fragment; out is left as it was when nothing matches, and a null fragment matches nothing.
void get_cert_from_store_w(const wchar_t* store, const wchar_t* fragment, xbuffer& out) {
  CertSystemStoreHelper h;
  h.open(store);
  PCCERT_CONTEXT it = nullptr;
  while ((it = CertEnumCertificatesInStore(h.handle(), it)) != nullptr) {
    std::wstring subject;
    xcert_get_subject_w(it, subject);
    // The subject is the ';'-separated X.500 string, so fragment may be any part of it, such as a
    // common name value.
    if (fragment && subject.find(fragment) != std::wstring::npos) {
      out.assign(it->pbCertEncoded, it->cbCertEncoded);
      CertFreeCertificateContext(it);
      return;
    }
  }
  // After a full walk the last error should be CRYPT_E_NOT_FOUND; any other code is logged, and
  // out keeps its old content.
  DWORD err = GetLastError();
  if (err != static_cast<DWORD>(CRYPT_E_NOT_FOUND))
    XLOG_ERROR("get_cert_from_store_w->CertEnumCertificatesInStore[%d]\n", static_cast<int>(err));
}

// ---- the xbuffer layer ----

namespace velora {
namespace cert {

namespace {

// A context of DER bytes that frees itself; throws with `message` when the bytes are no certificate.
class der_context {
 public:
  // The context is created in the initializer, and the constructor throws before anything needs
  // freeing, so the destructor only ever runs for a valid context.
  der_context(const xbuffer& der, const char* function, const char* message) : ctx_(make_context(der)) {
    if (!ctx_)
      throw velora::exception(__FILE__, function, __LINE__, xcat_windows, static_cast<int>(GetLastError()), "%s",
                              message);
  }
  ~der_context() { CertFreeCertificateContext(ctx_); }
  // Copying is deleted so a context is never freed twice.
  der_context(const der_context&) = delete;
  der_context& operator=(const der_context&) = delete;
  PCCERT_CONTEXT get() const { return ctx_; }

 private:
  PCCERT_CONTEXT ctx_;
};

// Certificate times are stored in UTC; this converts them to local time and splits the result into
// fields down to milliseconds.
xcert_datetime local_fields(const FILETIME& utc) {
  FILETIME local;
  SYSTEMTIME st{};
  FileTimeToLocalFileTime(&utc, &local);
  FileTimeToSystemTime(&local, &st);
  return xcert_datetime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

}  // namespace

void parse_subject(const xbuffer& der, std::string& out) {
  // Throws when der is not a certificate; otherwise the subject text replaces out.
  der_context c(der, "velora::cert::parse_subject", "CertCreateCertificateContext\n");
  xcert_get_subject_a(c.get(), out);
}
void parse_subject(const xbuffer& der, std::wstring& out) {
  der_context c(der, "velora::cert::parse_subject", "CertCreateCertificateContext\n");
  xcert_get_subject_w(c.get(), out);
}
// der must not be null, since it is dereferenced directly.
void parse_subject(const std::shared_ptr<xbuffer>& der, std::string& out) { parse_subject(*der, out); }
void parse_subject(const std::shared_ptr<xbuffer>& der, std::wstring& out) { parse_subject(*der, out); }

void parse_issure(const xbuffer& der, std::string& out) {
  der_context c(der, "velora::cert::parse_issure", "CertCreateCertificateContext\n");
  xcert_get_issure_a(c.get(), out);
}
void parse_issure(const xbuffer& der, std::wstring& out) {
  der_context c(der, "velora::cert::parse_issure", "CertCreateCertificateContext\n");
  xcert_get_issure_w(c.get(), out);
}
void parse_issure(const std::shared_ptr<xbuffer>& der, std::string& out) { parse_issure(*der, out); }
void parse_issure(const std::shared_ptr<xbuffer>& der, std::wstring& out) { parse_issure(*der, out); }

// NotBefore goes to begin and NotAfter to end, both in local time.
void get_period(const xbuffer& der, xcert_datetime& begin, xcert_datetime& end) {
  der_context c(der, "velora::cert::get_period", "CertCreateCertificateContext\n");
  begin = local_fields(c.get()->pCertInfo->NotBefore);
  end = local_fields(c.get()->pCertInfo->NotAfter);
}

void view_with_sys_certmgr_dlg(const xbuffer& der, HWND parent, const wchar_t* title) {
  der_context c(der, "velora::cert::view_with_sys_certmgr_dlg",
                "view_with_sys_certmgr_dlg->CertCreateCertificateContext\n");
  // The dialog's result is not used, so closing or failing the dialog both return normally.
  CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, c.get(), parent, title, 0, nullptr);
}

void unregister_cert(PCCERT_CONTEXT ctx) {
  // Always uses the "MY" store; any non-zero result becomes a velora::exception with category
  // xcat_library and that result as its code.
  int rc = xcert_unregister_cert_w(L"MY", ctx);
  if (rc != 0)
    throw velora::exception(__FILE__, "velora::cert::unregister_cert", __LINE__, xcat_library, rc,
                            "xcert_unregister_cert_w");
}

void unregister_cert(PCCERT_CONTEXT ctx, const char* store) {
  // Does the same with a narrow store name, which xcert_unregister_cert_a converts.
  int rc = xcert_unregister_cert_a(store, ctx);
  if (rc != 0)
    throw velora::exception(__FILE__, "velora::cert::unregister_cert", __LINE__, xcat_library, rc,
                            "xcert_unregister_cert_a");
}

}  // namespace cert
}  // namespace velora
