// Certificate properties: the stored image of each property and the caller's form.
// Stored images: CERT_KEY_PROV_INFO_PROP_ID as a little-endian record with UTF-16LE texts;
// CERT_FRIENDLY_NAME_PROP_ID as UTF-16LE text (with the terminator the caller gave); other ids as
// the blob's bytes.
#include <cstring>

#include "cert_internal.h"
#include "winport/text.h"

namespace winport {
namespace cert {

namespace {

// Writes v least significant byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Fails without moving at when fewer than four bytes remain; on success at advances by four.
bool get32(const std::string& s, size_t& at, uint32_t& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  at += 4;
  return true;
}

// A 32-bit length then the bytes; a zero length writes only the prefix, so p may be null then.
void put_bytes(std::string& s, const void* p, uint32_t n) {
  put32(s, n);
  if (n) s.append(static_cast<const char*>(p), n);
}

bool get_bytes(const std::string& s, size_t& at, std::string& out) {
  uint32_t n = 0;
  // Fails when the stated length runs past the end of s, so a truncated image never reads out of
  // range.
  if (!get32(s, at, n) || at + n > s.size()) return false;
  out.assign(s, at, n);
  at += n;
  return true;
}

std::string utf16_bytes(const std::wstring& w) {
  std::u16string u = to_utf16le(w);
  // Two bytes per UTF-16 unit and no terminator is added; the bytes are the std::u16string's
  // storage.
  return std::string(reinterpret_cast<const char*>(u.data()), u.size() * sizeof(char16_t));
}

std::wstring from_utf16_bytes(const std::string& b) {
  // An odd trailing byte is dropped: five bytes give two units.
  std::u16string u(b.size() / 2, u'\0');
  if (!u.empty()) std::memcpy(&u[0], b.data(), u.size() * 2);
  return from_utf16le(u.data(), u.size());
}

// A text that may be missing: a flag, then its UTF-16LE bytes.
void put_text(std::string& s, const WCHAR* w) {
  // The flag tells a null pointer from an empty text: null writes 0 then length 0, "" writes 1
  // then length 0.
  put32(s, w ? 1 : 0);
  std::string b = w ? utf16_bytes(w) : std::string();
  put_bytes(s, b.data(), static_cast<uint32_t>(b.size()));
}

// Both parts are read even when the flag is 0; the text then comes back empty.
bool get_text(const std::string& s, size_t& at, bool& present, std::wstring& w) {
  uint32_t flag = 0;
  std::string b;
  if (!get32(s, at, flag) || !get_bytes(s, at, b)) return false;
  present = flag != 0;
  w = from_utf16_bytes(b);
  return true;
}

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16.
size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Reports the size needed through len and fails with ERROR_MORE_DATA.
BOOL more_data(DWORD* len, size_t need) {
  *len = static_cast<DWORD>(need);
  SetLastError(ERROR_MORE_DATA);
  return FALSE;
}

}  // namespace

bool prop_encode(DWORD id, const void* data, std::string& image) {
  image.clear();
  if (id == CERT_KEY_PROV_INFO_PROP_ID) {
    const auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(data);
    // Record order: a leading 1, provider type, flags, key spec, container and provider texts,
    // parameter count, then each parameter's id, flags and length-prefixed bytes.
    put32(image, 1);
    put32(image, info->dwProvType);
    put32(image, info->dwFlags);
    put32(image, info->dwKeySpec);
    put_text(image, info->pwszContainerName);
    put_text(image, info->pwszProvName);
    // A null parameter array is stored as zero parameters whatever cProvParam says; a null pbData
    // is stored as zero bytes.
    DWORD n = info->rgProvParam ? info->cProvParam : 0;
    put32(image, n);
    for (DWORD i = 0; i < n; ++i) {
      const CRYPT_KEY_PROV_PARAM& p = info->rgProvParam[i];
      put32(image, p.dwParam);
      put32(image, p.dwFlags);
      put_bytes(image, p.pbData, p.pbData ? p.cbData : 0);
    }
    return true;
  }
  const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
  // Other ids take a CRYPT_DATA_BLOB; a nonzero length with a null pointer is refused.
  if (blob->cbData && !blob->pbData) return false;
  if (id == CERT_FRIENDLY_NAME_PROP_ID) {
    // Takes cbData / sizeof(WCHAR) units, dropping a trailing odd byte; an embedded terminator the
    // caller counted stays in the stored text.
    std::wstring w(reinterpret_cast<const WCHAR*>(blob->pbData), blob->cbData / sizeof(WCHAR));
    image = utf16_bytes(w);
    return true;
  }
  if (blob->cbData) image.assign(reinterpret_cast<const char*>(blob->pbData), blob->cbData);
  return true;
}

// A null data pointer is a size query: len gets the size and the call succeeds; a short buffer
// gets ERROR_MORE_DATA with the size needed.
BOOL prop_decode(DWORD id, const std::string& image, void* data, DWORD* len) {
  if (id == CERT_KEY_PROV_INFO_PROP_ID) {
    size_t at = 0;
    uint32_t version = 0, type = 0, flags = 0, spec = 0, n = 0;
    bool has_c = false, has_p = false;
    std::wstring container, provider;
    // Any truncated field, or more than 1024 parameters, is reported as CRYPT_E_NOT_FOUND.
    if (!get32(image, at, version) || !get32(image, at, type) || !get32(image, at, flags) ||
        !get32(image, at, spec) || !get_text(image, at, has_c, container) || !get_text(image, at, has_p, provider) ||
        !get32(image, at, n) || n > 1024) {
      SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
      return FALSE;
    }
    struct param {
      uint32_t id, flags;
      std::string data;
    };
    std::vector<param> params(n);
    for (auto& p : params) {
      if (!get32(image, at, p.id) || !get32(image, at, p.flags) || !get_bytes(image, at, p.data)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
      }
    }
    // Layout: the record, the parameter array, the parameter bytes, then the two texts.
    size_t need = align8(sizeof(CRYPT_KEY_PROV_INFO));
    size_t params_at = need;
    // Each block starts on a multiple of 8: with two parameters of 3 and 0 bytes, the second's
    // bytes start 8 after the first's.
    need = align8(need + n * sizeof(CRYPT_KEY_PROV_PARAM));
    std::vector<size_t> data_at(n);
    for (size_t i = 0; i < n; ++i) {
      data_at[i] = need;
      need = align8(need + params[i].data.size());
    }
    size_t container_at = need;
    // Texts are not aligned; each takes its units plus a terminator, so "ab" needs 3 *
    // sizeof(WCHAR).
    if (has_c) need += (container.size() + 1) * sizeof(WCHAR);
    size_t provider_at = need;
    if (has_p) need += (provider.size() + 1) * sizeof(WCHAR);
    if (!data) {
      *len = static_cast<DWORD>(need);
      return TRUE;
    }
    if (*len < need) return more_data(len, need);
    auto* base = static_cast<BYTE*>(data);
    // Zeroing the whole block leaves absent texts and an empty parameter array as null pointers.
    std::memset(base, 0, need);
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(base);
    info->dwProvType = type;
    info->dwFlags = flags;
    info->dwKeySpec = spec;
    info->cProvParam = n;
    // Every pointer points into the caller's buffer, so the result is one block with no separate
    // allocations.
    info->rgProvParam = n ? reinterpret_cast<CRYPT_KEY_PROV_PARAM*>(base + params_at) : nullptr;
    for (size_t i = 0; i < n; ++i) {
      CRYPT_KEY_PROV_PARAM& p = info->rgProvParam[i];
      p.dwParam = params[i].id;
      p.dwFlags = params[i].flags;
      p.cbData = static_cast<DWORD>(params[i].data.size());
      p.pbData = base + data_at[i];
      std::memcpy(p.pbData, params[i].data.data(), params[i].data.size());
    }
    if (has_c) {
      info->pwszContainerName = reinterpret_cast<WCHAR*>(base + container_at);
      std::memcpy(info->pwszContainerName, container.c_str(), (container.size() + 1) * sizeof(WCHAR));
    }
    if (has_p) {
      info->pwszProvName = reinterpret_cast<WCHAR*>(base + provider_at);
      std::memcpy(info->pwszProvName, provider.c_str(), (provider.size() + 1) * sizeof(WCHAR));
    }
    *len = static_cast<DWORD>(need);
    return TRUE;
  }
  // Other ids return the stored bytes; the friendly name is turned back from UTF-16LE into WCHAR
  // units, whatever WCHAR's width.
  std::string out = image;
  if (id == CERT_FRIENDLY_NAME_PROP_ID) {
    std::wstring w = from_utf16_bytes(image);
    out.assign(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(WCHAR));
  }
  if (!data) {
    *len = static_cast<DWORD>(out.size());
    return TRUE;
  }
  if (*len < out.size()) return more_data(len, out.size());
  if (!out.empty()) std::memcpy(data, out.data(), out.size());
  *len = static_cast<DWORD>(out.size());
  return TRUE;
}

}  // namespace cert
}  // namespace winport
