// Key certificate registration in the certificate stores.
#include "velora/tavi/tvcert.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "velora/xcert.h"
#include "velora/xencoding.h"
#include "velora/xlog.h"

namespace {

// Only the part after the last '/' is kept, so a path that uses backslashes comes back whole.
const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Verbose trace of one step: a coloured console line, then the plain line for the file.
#define TVCERT_TRACE()                                                                  \
  do {                                                                                  \
    xlog_raw_printf(XLOG_ATTR_DUMP_CONSOLE, "`0E===[%s][%d]===\n", base_name(__FILE__), __LINE__); \
    xlog_raw_printf(XLOG_ATTR_FILE_TRACE, "===[%s][%d]===\n", base_name(__FILE__), __LINE__);       \
  } while (0)

// Pairs the container name used for a certificate type with the key spec set in its provider info.
struct type_row {
  const wchar_t* label;
  DWORD key_spec;
};

// Odd types get the ENC label with key spec 1 and even types the SIG label with key spec 2. So 5
// gives LAB_USERCERT_ENC with 1, and 10 gives LAB_USERCERT_SIG_MOBILE with 2. Type 13 gives
// CA_CERT with 0, and every other type an empty label with 0.
type_row row_of(uint32_t type) {
  if (type >= 1 && type <= 8) return {type % 2 ? L"LAB_USERCERT_ENC" : L"LAB_USERCERT_SIG", type % 2 ? 1u : 2u};
  if (type >= 9 && type <= 12)
    return {type % 2 ? L"LAB_USERCERT_ENC_MOBILE" : L"LAB_USERCERT_SIG_MOBILE", type % 2 ? 1u : 2u};
  if (type == 13) return {L"CA_CERT", 0};
  return {L"", 0};
}

// The key-provider property of a certificate; false when it is missing or unreadable.
bool prov_info(PCCERT_CONTEXT ctx, std::vector<BYTE>& buf) {
  // A first call with a null buffer gets the size; the second fills a buffer of that size.
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return false;
  buf.assign(size, 0);
  return CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size) != 0;
}

}  // namespace

const wchar_t* tvcert_label(uint32_t type) { return row_of(type).label; }

DWORD tvcert_key_spec(uint32_t type) { return row_of(type).key_spec; }

// Type 13 goes only into the local machine's CA store. Every other type goes into the current
// user's MY store after its key-provider and friendly-name properties are set on `ctx`. The result
// is 0 on success and -1 on any failure.
int tvcert_register_cert_w(const wchar_t* provider, PCCERT_CONTEXT ctx, uint32_t type, const wchar_t* friendly_name) {
  type_row r = row_of(type);
  bool ca = type == 13;
  CertStoreHelper store;
  if (!store.open(ca ? L"CA" : L"MY", ca ? XCERT_LOCAL_MACHINE_EXISTING : XCERT_CURRENT_USER_EXISTING)) return -1;
  if (ca) {
    // CERT_STORE_ADD_NEW fails when the certificate is already there; that case counts as success.
    if (CertAddCertificateContextToStore(store.handle(), ctx, CERT_STORE_ADD_NEW, nullptr)) return 0;
    if (GetLastError() == static_cast<DWORD>(CRYPT_E_EXISTS)) return 0;
    XLOG_ERROR("tvcert_register_cert_w->CertAddCertificateContextToStore[%d]\n", static_cast<int>(GetLastError()));
    return -1;
  }
  CRYPT_KEY_PROV_INFO info{};
  // The container name is the type's label, which `tvcert_find_cert_by_type_w` later matches
  // against.
  info.pwszContainerName = const_cast<wchar_t*>(r.label);
  info.pwszProvName = const_cast<wchar_t*>(provider);
  info.dwProvType = PROV_RSA_FULL;
  info.dwFlags = CERT_SET_KEY_CONTEXT_PROP_ID;
  info.dwKeySpec = r.key_spec;
  if (!CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 1, &info)) {
    XLOG_ERROR("tvcert_register_cert_w->CertSetCertificateContextProperty[%d]\n", static_cast<int>(GetLastError()));
    return -1;
  }
  CRYPT_DATA_BLOB name{};
  if (friendly_name) {
    name.cbData = static_cast<DWORD>((std::wcslen(friendly_name) + 1) * sizeof(WCHAR));
    name.pbData = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(friendly_name));
  }
  // With a null friendly name a null pointer is passed, which removes any friendly name the
  // certificate had.
  if (!CertSetCertificateContextProperty(ctx, CERT_FRIENDLY_NAME_PROP_ID, 1, friendly_name ? &name : nullptr)) {
    XLOG_ERROR("tvcert_register_cert_w->CertSetCertificateContextProperty[%d]\n", static_cast<int>(GetLastError()));
    return -1;
  }
  // A certificate registered before is replaced, with its new properties.
  if (!CertAddCertificateContextToStore(store.handle(), ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    XLOG_ERROR("tvcert_register_cert_w->CertAddCertificateContextToStore[%d]\n", static_cast<int>(GetLastError()));
    return -1;
  }
  return 0;
}

int tvcert_register_cert_a(const char* provider, PCCERT_CONTEXT ctx, uint32_t type, const char* friendly_name) {
  // A null input stays null after conversion rather than becoming an empty text.
  xstr_a2w p(provider), f(friendly_name);
  return tvcert_register_cert_w(provider ? p.c_str() : nullptr, ctx, type, friendly_name ? f.c_str() : nullptr);
}

// Binds the certificate to the suite's own provider name.
int tvcert_register_key_cert_w(PCCERT_CONTEXT ctx, uint32_t type, const wchar_t* friendly_name) {
  return tvcert_register_cert_w(TVCERT_TAVI_CSP_NAME, ctx, type, friendly_name);
}

// Returns the first certificate in the named system store whose provider container name equals the
// type's label. The caller then owns that context and must free it.
PCCERT_CONTEXT tvcert_find_cert_by_type_w(const wchar_t* store, uint32_t type) {
  CertSystemStoreHelper h;
  h.open(store);
  const wchar_t* label = row_of(type).label;
  PCCERT_CONTEXT it = nullptr;
  while ((it = CertEnumCertificatesInStore(h.handle(), it)) != nullptr) {
    DWORD size = 0;
    // A certificate without a key-provider property ends the scan.
    if (!CertGetCertificateContextProperty(it, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) break;
    std::vector<BYTE> buf(size, 0);
    // A certificate whose property cannot be read the second time is skipped, and the scan goes
    // on.
    if (!CertGetCertificateContextProperty(it, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) continue;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    if (info->pwszContainerName && std::wcscmp(info->pwszContainerName, label) == 0) return it;
  }
  // Only a scan ended by `break` leaves a context to free; a scan that runs out leaves `it` null.
  if (it) CertFreeCertificateContext(it);
  return nullptr;
}

// Deletes every certificate in the current user's MY store whose provider name is the suite's
// provider. It returns -1 when the store cannot be opened, when a delete fails, or when the scan
// ends for any reason other than reaching the end. Otherwise it returns 0.
int tvcert_unregister_csp_certs() {
  TVCERT_TRACE();
  HCERTSTORE store = CertOpenSystemStoreW(0, L"MY");
  if (!store) {
    TVCERT_TRACE();
    return -1;
  }
  int result = 0;
  bool stopped = false;
  PCCERT_CONTEXT it = nullptr;
  std::vector<BYTE> buf;
  while ((it = CertEnumCertificatesInStore(store, it)) != nullptr) {
    TVCERT_TRACE();
    // A certificate without a readable key-provider property is not bound to any provider.
    if (!prov_info(it, buf)) continue;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    if (!info->pwszProvName || std::wcscmp(info->pwszProvName, TVCERT_TAVI_CSP_NAME) != 0) continue;
    TVCERT_TRACE();
    // The delete call frees the context it is given, so it gets a duplicate, and `it` stays valid
    // for the next enumeration step.
    if (!CertDeleteCertificateFromStore(CertDuplicateCertificateContext(it))) {
      TVCERT_TRACE();
      result = -1;
      stopped = true;
      break;
    }
  }
  // CRYPT_E_NOT_FOUND is the error a finished enumeration leaves, so any other error marks a
  // failed scan.
  if (!stopped && GetLastError() != static_cast<DWORD>(CRYPT_E_NOT_FOUND)) result = -1;
  TVCERT_TRACE();
  if (it) CertFreeCertificateContext(it);
  CertCloseStore(store, 0);
  return result;
}
