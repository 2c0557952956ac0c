// Helpers every SKF function uses: the output convention and provider contexts of a device.
#include <openssl/crypto.h>

#include <cstring>

#include "skf_internal.h"

namespace skf {

ULONG put_out(const void* data, size_t n, BYTE* out, ULONG* len) {
  if (!out) {
    *len = static_cast<ULONG>(n);
    return SAR_OK;
  }
  if (*len < n) {
    *len = static_cast<ULONG>(n);
    return SAR_BUFFER_TOO_SMALL;
  }
  if (n) std::memcpy(out, data, n);
  *len = static_cast<ULONG>(n);
  return SAR_OK;
}

wiped_bytes::~wiped_bytes() {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

BOOL acquire_context(HCRYPTPROV* out, const device_handle* dev, const std::wstring& container,
                     const wchar_t* provider, DWORD type) {
  if (!provider) provider = provider_name(dev ? dev->provider : -1);
  if (!provider) {
    SetLastError(static_cast<DWORD>(NTE_BAD_PROVIDER));
    return FALSE;
  }
  // Never the provider's default container: an empty name means the device has no key here.
  if (container.empty()) {
    SetLastError(static_cast<DWORD>(NTE_BAD_KEYSET));
    return FALSE;
  }
  return CryptAcquireContextW(out, container.c_str(), provider, type, 0);
}

}  // namespace skf
