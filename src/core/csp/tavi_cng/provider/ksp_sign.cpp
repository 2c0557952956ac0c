// Signing a ready hash through the SAF library, with the login check and the PIN dialog.
#include <openssl/crypto.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "ksp_provider.h"
#include "velora/xlog.h"
#include "velora/xlogdump.h"
#include "winport/ui.h"

namespace tavi_cng {

namespace {

// Room for a PIN of at most 31 bytes plus its NUL, which is the size PH_GetPasswordInput expects.
constexpr uint32_t kPinBuffer = 32;

// Searches for the marker as raw bytes at every offset of a name that need not end in NUL. For
// example, a 17-byte name "XX_SCAN_CONTAINER" with the 14-byte marker "SCAN_CONTAINER" tries
// offsets 0 to 3 and matches at 3. A null name, or one shorter than the marker, never matches.
bool contains(const uint8_t* name, uint32_t length, const char* marker) {
  const size_t m = std::strlen(marker);
  if (!name || length < m) return false;
  for (uint32_t i = 0; i + m <= length; ++i)
    if (std::memcmp(name + i, marker, m) == 0) return true;
  return false;
}

// The first row whose marker appears in the name decides the code, so table order matters for a
// name that holds more than one marker.
const struct {
  const char* marker;
  uint32_t code;
} kContainerKinds[] = {
    {"RSA_1024_CONTAINER", 0}, {"RSA_2048_CONTAINER", 10}, {"SM2_CONTAINER", 40}, {"SCAN_CONTAINER", 10}};

// The SAF hash code of a hash length; false for a length this provider does not sign.
bool hash_code_of(DWORD length, uint32_t* code) {
  // Only these three lengths are accepted. The length is checked before the handles, so a wrong
  // length with a bad handle gives NTE_INTERNAL_ERROR.
  switch (length) {
    case 20: *code = 2; return true;
    case 32: *code = 4; return true;
    case 16: *code = 64; return true;
    default: return false;
  }
}

// With tries left, the warning shows the count. At zero a different warning with no number is
// shown. The box has no owner window.
void show_wrong_pin(SAF_UINT remain) {
  wchar_t text[160];
  if (remain > 0)
    std::swprintf(text, 160, L"您输入的PIN码错误，还剩下%u次机会，输入错误6次UKey将会被锁定，需要到受理点去办理解锁！",
                  unsigned(remain));
  else
    std::swprintf(text, 160, L"%ls", L"您的UKey已被锁定，请到受理点去办理解锁！");
  MessageBoxW(nullptr, text, L"警告", MB_ICONWARNING | MB_OK);
}

// The login check of step 9: nothing to do for a scan container or a provider already marked.
SECURITY_STATUS ensure_login(ksp_provider_context_t* p, const ksp_key_context_t* k, const uint8_t* name,
                             uint32_t length) {
  // A scan container never sets logged_in. Once it is set, later signs on this provider skip the
  // SAF_Ext_isLogin query.
  if (contains(name, length, "SCAN_CONTAINER") || p->logged_in) return ERROR_SUCCESS;
  if (SAF_Ext_isLogin(p->app, name, length, 1) != SAR_OK) {
    char pin[kPinBuffer];
    // The zeroed buffer keeps strnlen within the 32 bytes.
    std::memset(pin, 0, sizeof pin);
    if (!PH_GetPasswordInput(k->parent, pin)) {
      // The PIN is wiped on each path once the dialog has run.
      OPENSSL_cleanse(pin, sizeof pin);
      XLOG_ERROR("TAVI_KSP_SignHash->PH_GetPasswordInput\n");
      return NTE_INTERNAL_ERROR;
    }
    SAF_UINT remain = 0;
    const SAF_UINT rv = SAF_Login(p->app, 1, name, length, reinterpret_cast<const uint8_t*>(pin),
                                  SAF_UINT(::strnlen(pin, sizeof pin)), &remain);
    OPENSSL_cleanse(pin, sizeof pin);
    if (rv != SAR_OK) {
      // The count SAF_Login reports goes to the warning before the error returns.
      show_wrong_pin(remain);
      XLOG_ERROR_W(L"TAVI_KSP_SignHash->SAF_Login 0x%08X uRemainCount %u\n", unsigned(rv), unsigned(remain));
      return STATUS_SMARTCARD_WRONG_PIN;
    }
  }
  p->logged_in = true;
  return ERROR_SUCCESS;
}

}  // namespace

bool PH_GetAsymAlgoFromContainerName(const uint8_t* name, uint32_t length, uint32_t* code) {
  for (const auto& kind : kContainerKinds)
    if (contains(name, length, kind.marker)) {
      *code = kind.code;
      return true;
    }
  return false;
}

// The order is: length, handles, pointers, flags, container choice, device presence, the mobile
// redirection, key kind, login, then signing.
SECURITY_STATUS TAVI_KSP_SignHash(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, VOID*, PBYTE hash,
                                  DWORD hash_size, PBYTE signature, DWORD signature_size, DWORD* result,
                                  DWORD flags) {
  xlog_dump_uint("cbHashValue", unsigned(hash_size));
  xlog_dump_uint("dwFlags", unsigned(flags));
  uint32_t hash_code = 0;
  if (!hash_code_of(hash_size, &hash_code)) {
    XLOG_ERROR("TAVI_KSP_SignHash->Wrong hash value length [%u] \n", unsigned(hash_size));
    return NTE_INTERNAL_ERROR;
  }
  auto* p = reinterpret_cast<ksp_provider_context_t*>(provider);
  auto* k = reinterpret_cast<ksp_key_context_t*>(key);
  if (!PH_ValidateHandle(PH_KSP_PROVIDER, p)) {
    XLOG_ERROR("TAVI_KSP_SignHash->PH_ValidateProvHandle\n");
    return NTE_INVALID_HANDLE;
  }
  if (!PH_ValidateHandle(PH_KSP_KEY, k)) {
    XLOG_ERROR("TAVI_KSP_SignHash->PH_ValidateKeyHandle\n");
    return NTE_INVALID_HANDLE;
  }
  if (!hash) {
    XLOG_ERROR("pbHashValue is null\n");
    return NTE_INVALID_PARAMETER;
  }
  if (!result) {
    XLOG_ERROR("pcbResult is null\n");
    return NTE_INVALID_PARAMETER;
  }
  if (flags & ~DWORD(NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_PSS_FLAG | NCRYPT_SILENT_FLAG)) {
    XLOG_ERROR("TAVI_KSP_SignHash->Bad flags 0x%08X \n", unsigned(flags));
    return NTE_BAD_FLAGS;
  }
  if (!PH_CheckContainer(p)) {
    XLOG_WARNING("TAVI_KSP_SignHash->PH_CheckContainer \n");
    return NTE_INTERNAL_ERROR;
  }
  if (p->certs.certCount == 0) {
    XLOG_WARNING("TAVI_KSP_SignHash->No Device\n");
    return STATUS_SMARTCARD_NO_CARD;
  }
  // The first scan container becomes the provider's current entry and stays current for later
  // calls on this provider.
  if (k->name == L"LAB_USERCERT_SIG_MOBILE") {
    int32_t scan = -1;
    for (uint32_t i = 0; i < p->certs.certCount && scan < 0; ++i)
      if (contains(p->certs.containerName[i], p->certs.containerNameLen[i], "SCAN_CONTAINER")) scan = int32_t(i);
    if (scan < 0) return STATUS_SMARTCARD_NO_CARD;
    p->current = scan;
  }
  const uint8_t* name = p->certs.containerName[p->current];
  const uint32_t length = p->certs.containerNameLen[p->current];
  uint32_t key_code = 0;
  if (!PH_GetAsymAlgoFromContainerName(name, length, &key_code)) {
    XLOG_ERROR("TAVI_KSP_SignHash->PH_GetAsymAlgoFromContainerName: unknow container [%s] \n",
               name ? std::string(reinterpret_cast<const char*>(name), length).c_str() : "");
    return NTE_INTERNAL_ERROR;
  }
  // An SM2 container (code 40) replaces the hash code taken from the length with 1. The length
  // still has to be one of the three accepted.
  if (key_code == 40) hash_code = 1;
  if (SECURITY_STATUS st = ensure_login(p, k, name, length)) return st;
  // A null signature buffer asks the SAF library for the length alone.
  SAF_UINT out_len = signature_size;
  // out_len goes in as the buffer's size and comes back as the signature's length.
  const SAF_UINT rv = SAF_Ext_HashSign(p->app, name, length, key_code, hash_code, hash, hash_size, signature, &out_len);
  if (rv != SAR_OK) {
    XLOG_ERROR_W(L"TAVI_KSP_SignHash->SAF_Ext_HashSign 0x%08X\n", unsigned(rv));
    return NTE_INTERNAL_ERROR;
  }
  *result = out_len;
  return ERROR_SUCCESS;
}

}  // namespace tavi_cng
