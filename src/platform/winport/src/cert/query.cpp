// CryptQueryObject over certificate files and blobs; the certificate viewer hook.
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cert_internal.h"
#include "winport/fs.h"
#include "winport/text.h"

using namespace winport::cert;

namespace {

std::atomic<winport::cert_view_hook> g_view_hook{nullptr};

// Base64 text (a PEM block or bare) to bytes; false when it is not Base64.
bool base64_body(const std::string& text, std::string& out) {
  std::string body = text;
  // Takes the text between the end of the BEGIN line and the END marker; text with no BEGIN marker
  // is treated as bare Base64 as a whole.
  size_t begin = body.find("-----BEGIN ");
  if (begin != std::string::npos) {
    size_t eol = body.find('\n', begin);
    size_t end = body.find("-----END ", begin);
    if (eol == std::string::npos || end == std::string::npos || end < eol) return false;
    body = body.substr(eol + 1, end - eol - 1);
  }
  std::string clean;
  // Whitespace is dropped; any other character outside the Base64 alphabet makes the whole text
  // count as not Base64, so binary files fall through to CRYPT_E_NO_MATCH.
  for (char ch : body) {
    if (ch == ' ' || ch == '\r' || ch == '\n' || ch == '\t') continue;
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
              ch == '/' || ch == '=';
    if (!ok) return false;
    clean.push_back(ch);
  }
  // After whitespace is removed the length must be a multiple of four, since EVP_DecodeBlock only
  // takes whole four-character groups.
  if (clean.empty() || clean.size() % 4 != 0) return false;
  out.assign(clean.size() / 4 * 3, '\0');
  // The buffer holds three bytes per group; EVP_DecodeBlock counts padding as decoded zero bytes,
  // so the trailing '=' characters are subtracted: "QQ==" gives n = 3, pad = 2, one byte kept.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return false;
  size_t pad = 0;
  if (clean[clean.size() - 1] == '=') ++pad;
  if (clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

}  // namespace

namespace winport {
// Returns the hook it replaces; passing null removes the viewer, after which CryptUIDlgViewContext
// fails.
cert_view_hook set_cert_view_hook(cert_view_hook hook) { return g_view_hook.exchange(hook); }
}  // namespace winport

extern "C" {

WINPORT_API BOOL CryptQueryObject(DWORD object_type, const void* object, DWORD content_flags, DWORD format_flags,
                                  DWORD flags, DWORD* encoding, DWORD* content_type, DWORD* format_type,
                                  HCERTSTORE* store, void** msg, const void** context) {
  // Outputs are cleared first so a caller sees null handles on every failure path.
  if (store) *store = nullptr;
  if (msg) *msg = nullptr;
  if (context) *context = nullptr;
  if (!object) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  std::string data;
  if (object_type == CERT_QUERY_OBJECT_FILE) {
    // The wide path is converted for the platform; any open failure is reported as file-not-found
    // in HRESULT form.
    std::ifstream f(winport::path_from_wide(static_cast<const wchar_t*>(object)), std::ios::binary);
    if (!f) {
      SetLastError(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
      return FALSE;
    }
    data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  } else if (object_type == CERT_QUERY_OBJECT_BLOB) {
    const auto* b = static_cast<const CRYPT_DATA_BLOB*>(object);
    // A blob with a null pointer leaves the data empty rather than failing here.
    if (b->pbData) data.assign(reinterpret_cast<const char*>(b->pbData), b->cbData);
  } else {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }

  cert_ctx* c = nullptr;
  DWORD format = 0;
  // Only certificate content is recognised; binary DER is tried before Base64 when both formats
  // are allowed, and Base64 only runs when binary gave no whole certificate.
  if (content_flags & CERT_QUERY_CONTENT_FLAG_CERT) {
    if (format_flags & CERT_QUERY_FORMAT_FLAG_BINARY) {
      c = parse(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
      // Only a whole certificate counts, not one followed by other bytes.
      if (c && c->der.size() != data.size()) {
        // The rejected parse result is released through the normal context free so its reference
        // is dropped.
        CertFreeCertificateContext(&c->pub);
        c = nullptr;
      }
      if (c) format = CERT_QUERY_FORMAT_BINARY;
    }
    std::string der;
    if (!c && (format_flags & CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED) && base64_body(data, der)) {
      c = parse(reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
      if (c) format = CERT_QUERY_FORMAT_BASE64_ENCODED;
    }
  }
  if (!c) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NO_MATCH));
    return FALSE;
  }
  if (encoding) *encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  if (content_type) *content_type = CERT_QUERY_CONTENT_CERT;
  if (format_type) *format_type = format;
  // The caller owns the returned context and must free it; when no context pointer is given the
  // parse result is freed here.
  if (context)
    *context = &c->pub;
  else
    CertFreeCertificateContext(&c->pub);
  return TRUE;
}

WINPORT_API BOOL CryptUIDlgViewContext(DWORD context_type, const void* context, HWND parent, LPCWSTR title,
                                       DWORD flags, void* reserved) {
  // Only certificate contexts are viewable; with no hook set the call fails with ERROR_CANCELLED,
  // otherwise the hook's result is returned as is.
  if (context_type != CERT_STORE_CERTIFICATE_CONTEXT || !context) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  winport::cert_view_hook hook = g_view_hook.load();
  if (!hook) {
    SetLastError(ERROR_CANCELLED);
    return FALSE;
  }
  return hook(context_type, context, parent, title);
}

}  // extern "C"
