// The key storage provider's handles, containers and properties, and its function table. Every
// failure is logged at error level on the module log. Property inputs are logged by their length
// only, and the PIN not at all.
#include "ksp_provider.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "velora/xlog.h"
#include "velora/xlogdump.h"
#include "winport/text.h"

namespace tavi_cng {

// CSP name and container that PH_AcquireCsp opens for decryption and key import.
const wchar_t* const kKspCspName = L"TAVI USB Key RSA Full Cryptographic Provider v1.0";
const wchar_t* const kKspEncContainer = L"LAB_USERCERT_ENC";

// Converts a wide string for the log, reading at most max characters so an unterminated input is
// cut off; null becomes the text NULL.
std::string ksp_text(LPCWSTR s, size_t max) {
  if (!s) return "NULL";
  return winport::wide_to_acp(std::wstring(s, ::wcsnlen(s, max)));
}

namespace {

// Configuration name handed to SAF_Initialize on a provider's first use of SAF.
constexpr const char* kSafConfig = "reh_hwj_shzme.cli";
constexpr size_t kMaxPropertyName = 64;

ksp_provider_context_t* provider_of(NCRYPT_PROV_HANDLE h) { return reinterpret_cast<ksp_provider_context_t*>(h); }
ksp_key_context_t* key_of(NCRYPT_KEY_HANDLE h) { return reinterpret_cast<ksp_key_context_t*>(h); }

// Callers test property for null before this; wcscmp needs both strings present.
bool is(LPCWSTR property, const wchar_t* name) { return std::wcscmp(property, name) == 0; }
// A name of exactly 64 characters passes; wcsnlen stops at 65, so a longer name is caught without
// reading further.
bool name_too_long(LPCWSTR property) { return ::wcsnlen(property, kMaxPropertyName + 1) > kMaxPropertyName; }

// Frees a key context; the header is cleared so a stale handle is refused.
void free_key(ksp_key_context_t* k) {
  if (k->csp_key) CryptDestroyKey(k->csp_key);
  k->header = {};
  delete k;
}

// The checks OpenKey and CreatePersistedKey share, then a new key context.
SECURITY_STATUS new_key(const char* entry, NCRYPT_PROV_HANDLE provider, LPCWSTR key_name, DWORD spec, DWORD flags,
                        ksp_key_context_t** out) {
  // Shared by OpenKey and CreatePersistedKey; a null out pointer is logged with the same line as a
  // null name.
  if (!PH_ValidateHandle(PH_KSP_PROVIDER, provider_of(provider))) {
    XLOG_ERROR("%s->PH_ValidateProvHandle\n", entry);
    return NTE_INVALID_HANDLE;
  }
  if (!key_name || !out) {
    XLOG_ERROR("pszKeyName is null\n");
    return NTE_INVALID_PARAMETER;
  }
  if (flags & ~DWORD(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
  auto* k = new (std::nothrow) ksp_key_context_t();
  if (!k) {
    XLOG_ERROR("%s:HeapAlloc[ksp_key_context_t] %u\n", entry, unsigned(sizeof(ksp_key_context_t)));
    return NTE_NO_MEMORY;
  }
  k->header = {PH_KSP_KEY, PH_MAGIC};
  k->provider = provider_of(provider);
  // The spec is kept because ExportKey picks the certificate entry from it.
  k->legacy_spec = spec;
  k->name = key_name;
  *out = k;
  return ERROR_SUCCESS;
}

// Logs at info level, since an unserved entry is not a failure of the module.
SECURITY_STATUS not_supported(const char* line) {
  XLOG_INFO("%s", line);
  return NTE_NOT_SUPPORTED;
}

}  // namespace

// Initialises SAF once per provider context and caches the handle in p->app; later calls return at
// once, and a failed attempt leaves app null, so the next call tries again.
bool PH_CheckSAFInit(ksp_provider_context_t* p) {
  if (p->app) return true;
  SAF_HANDLE app = nullptr;
  const SAF_UINT rv = SAF_Initialize(&app, kSafConfig);
  if (rv != SAR_OK) {
    XLOG_ERROR("PH_CheckSAFInit->SAF_Initialize %d\n", int(rv));
    return false;
  }
  p->app = app;
  return true;
}

// Fills p->certs from SAF. If SAF cannot be initialised it returns true without enumerating,
// leaving p->certs as it was.
bool PH_EnumContainers(ksp_provider_context_t* p) {
  if (!PH_CheckSAFInit(p)) return true;
  const SAF_UINT rv = SAF_EnumCertificates(p->app, &p->certs);
  if (rv != SAR_OK) {
    XLOG_ERROR("PH_EnumContainers->SAF_EnumCertificates %d\n", int(rv));
    return false;
  }
  // The count is clamped so that loops over certCount never index the per-entry arrays past
  // SAF_MAX_LIST_ENTRIES.
  if (p->certs.certCount > SAF_MAX_LIST_ENTRIES) p->certs.certCount = SAF_MAX_LIST_ENTRIES;
  return true;
}

// current -1 means no container chosen yet, so the list is enumerated on first use. The first
// container then becomes current if any exist; with none, current stays -1 and the next call
// enumerates again. Callers test certCount afterwards for the no-card case.
bool PH_CheckContainer(ksp_provider_context_t* p) {
  if (p->current != -1) return true;
  if (!PH_EnumContainers(p)) return false;
  if (p->certs.certCount > 0) p->current = 0;
  return true;
}

// Opens the fixed CSP container once per provider and caches it in p->csp; FreeProvider releases
// it.
bool PH_AcquireCsp(ksp_provider_context_t* p) {
  if (p->csp) return true;
  HCRYPTPROV csp = 0;
  if (!CryptAcquireContextW(&csp, kKspEncContainer, kKspCspName, PROV_RSA_FULL, 0)) return false;
  p->csp = csp;
  return true;
}

namespace {

// Only allocates and marks the context; SAF, the certificate list and the CSP are opened later, on
// demand.
SECURITY_STATUS OpenProvider(NCRYPT_PROV_HANDLE* out, LPCWSTR name, DWORD flags) {
  XLOG_INFO("TAVI_KSP_OpenProvider pszProviderName[%s] dwFlags:%08X\n", ksp_text(name).c_str(), unsigned(flags));
  if (!out) {
    XLOG_ERROR("TAVI_KSP_OpenProvider:phAlgorithm is null\n");
    return NTE_INVALID_PARAMETER;
  }
  if (!name) {
    XLOG_ERROR("TAVI_KSP_OpenProvider:pszProviderName is null\n");
    return NTE_INVALID_PARAMETER;
  }
  // The name with its terminator, in bytes, must stay below 0xFFFF; wcsnlen stops at 0xFFFF
  // characters, so any longer name gives a byte count that fails here.
  const size_t bytes = (::wcsnlen(name, 0xFFFF) + 1) * sizeof(WCHAR);
  if (bytes >= 0xFFFF) {
    XLOG_ERROR("TAVI_KSP_OpenProvider:length of pszProviderName is too long %u\n", unsigned(bytes));
    return NTE_INVALID_PARAMETER;
  }
  auto* p = new (std::nothrow) ksp_provider_context_t();
  if (!p) {
    XLOG_ERROR("TAVI_KSP_OpenProvider:HeapAlloc[ksp_provider_context_t] %u\n", unsigned(sizeof *p));
    return NTE_NO_MEMORY;
  }
  p->header = {PH_KSP_PROVIDER, PH_MAGIC};
  p->name = name;
  *out = reinterpret_cast<NCRYPT_PROV_HANDLE>(p);
  return ERROR_SUCCESS;
}

// Releases SAF and the CSP if they were opened, then clears the header so later use of the handle
// fails PH_ValidateHandle.
SECURITY_STATUS FreeProvider(NCRYPT_PROV_HANDLE provider) {
  XLOG_INFO("TAVI_KSP_FreeProvider\n");
  ksp_provider_context_t* p = provider_of(provider);
  if (!PH_ValidateHandle(PH_KSP_PROVIDER, p)) {
    XLOG_ERROR("TAVI_KSP_FreeProvider->PH_ValidateProvHandle\n");
    return NTE_INVALID_HANDLE;
  }
  if (p->app) SAF_Finalize(p->app);
  if (p->csp) CryptReleaseContext(p->csp, 0);
  p->header = {};
  delete p;
  return ERROR_SUCCESS;
}

// Any key name is accepted. An AT_KEYEXCHANGE open binds the container's exchange key, which
// Decrypt needs and which makes Decrypt reverse the ciphertext; any other spec yields a context
// without a CryptoAPI key.
SECURITY_STATUS OpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* out, LPCWSTR key_name, DWORD spec,
                        DWORD flags) {
  XLOG_INFO("TAVI_KSP_OpenKey pszKeyName[%s] dwLegacyKeySpec:%08X dwFlags:%08X\n", ksp_text(key_name).c_str(),
            unsigned(spec), unsigned(flags));
  ksp_key_context_t* k = nullptr;
  if (SECURITY_STATUS st = new_key("TAVI_KSP_OpenKey", provider, key_name, spec, flags, &k)) return st;
  if (spec == AT_KEYEXCHANGE) {
    ksp_provider_context_t* p = k->provider;
    if (!PH_AcquireCsp(p)) {
      XLOG_ERROR("TAVI_KSP_OpenKey->CryptAcquireContext LAB_USERCERT_ENC [0x%08x]\n", unsigned(GetLastError()));
      free_key(k);
      return NTE_INTERNAL_ERROR;
    }
    if (!CryptGetUserKey(p->csp, AT_KEYEXCHANGE, &k->csp_key)) {
      XLOG_ERROR("TAVI_KSP_OpenKey->CryptGetUserKey AT_KEYEXCHANGE [0x%08x]\n", unsigned(GetLastError()));
      // Zeroed so free_key does not destroy whatever the failed call left in the field.
      k->csp_key = 0;
      free_key(k);
      return NTE_INTERNAL_ERROR;
    }
    k->exchange_pair = true;
  }
  *out = reinterpret_cast<NCRYPT_KEY_HANDLE>(k);
  return ERROR_SUCCESS;
}

// Creates nothing on the token: it returns a context like OpenKey's without a CryptoAPI key, and
// alg_id is only logged.
SECURITY_STATUS CreatePersistedKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* out, LPCWSTR alg_id,
                                   LPCWSTR key_name, DWORD spec, DWORD flags) {
  XLOG_INFO("TAVI_KSP_CreatePersistedKey pszAlgId[%s] pszKeyName:[%s] dwLegacyKeySpec:%u dwFlags:%08X\n",
            ksp_text(alg_id).c_str(), ksp_text(key_name).c_str(), unsigned(spec), unsigned(flags));
  ksp_key_context_t* k = nullptr;
  if (SECURITY_STATUS st = new_key("TAVI_KSP_CreatePersistedKey", provider, key_name, spec, flags, &k)) return st;
  *out = reinterpret_cast<NCRYPT_KEY_HANDLE>(k);
  return ERROR_SUCCESS;
}

// Shared by FreeKey and DeleteKey; DeleteKey removes nothing from the token and only frees the
// handle.
SECURITY_STATUS release_key(const char* entry, NCRYPT_KEY_HANDLE key) {
  if (!PH_ValidateHandle(PH_KSP_KEY, key_of(key))) {
    XLOG_ERROR("%s->PH_ValidateKeyHandle\n", entry);
    return NTE_INVALID_HANDLE;
  }
  free_key(key_of(key));
  return ERROR_SUCCESS;
}

SECURITY_STATUS FreeKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE key) {
  XLOG_INFO("TAVI_KSP_FreeKey hKey:%08X\n", unsigned(key));
  return release_key("TAVI_KSP_FreeKey", key);
}

SECURITY_STATUS DeleteKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE key, DWORD flags) {
  XLOG_INFO("TAVI_KSP_DeleteKey hKey:%08X dwFlags:%08X\n", unsigned(key), unsigned(flags));
  return release_key("TAVI_KSP_DeleteKey", key);
}

// The handle is checked by magic only, so any object with the magic reaches the property test, and
// the type is checked after it. Only the version property yields data: the 5 bytes of 1.0.0 with
// no terminator, or STATUS_BUFFER_TOO_SMALL if the room is short.
SECURITY_STATUS GetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, PBYTE output, DWORD output_size,
                                    DWORD* result, DWORD flags) {
  XLOG_INFO("TAVI_KSP_GetProviderProperty pszProperty[%s] cbOutput:[%u] *pcbResult:%u dwFlags:%08X\n",
            ksp_text(property).c_str(), unsigned(output_size), result ? unsigned(*result) : 0u, unsigned(flags));
  const void* object = reinterpret_cast<const void*>(provider);
  if (!PH_CheckMagic(object)) {
    XLOG_ERROR("TAVI_KSP_GetProviderProperty->PH_ValidateHandle\n");
    return STATUS_INVALID_HANDLE;
  }
  if (!property || !result) {
    XLOG_ERROR("TAVI_KSP_GetProviderProperty:%s is null\n", property ? "pcbResult" : "pszProperty");
    return STATUS_INVALID_PARAMETER;
  }
  // The provider's property is "AlgorithmName", without the blank of the key property's name.
  const bool algorithm_name = is(property, BCRYPT_ALGORITHM_NAME), version = is(property, NCRYPT_VERSION_PROPERTY);
  if (!algorithm_name && !version) {
    XLOG_ERROR("TAVI_KSP_GetProviderProperty:Unsupport property [%s]\n", ksp_text(property).c_str());
    return STATUS_NOT_SUPPORTED;
  }
  if (PH_TypeOf(object) != PH_KSP_PROVIDER) {
    XLOG_ERROR("TAVI_KSP_GetProviderProperty->wrong objtype %u expect %u\n", PH_TypeOf(object), unsigned(PH_KSP_PROVIDER));
    return STATUS_INTERNAL_ERROR;
  }
  // A provider has no algorithm of its own.
  if (algorithm_name) return NTE_NOT_SUPPORTED;
  return PH_PutResult("1.0.0", 5, output, output_size, result, STATUS_BUFFER_TOO_SMALL);
}

// Serves only the algorithm group property. As in GetProviderProperty, the magic is checked first
// and the type only after the property name.
SECURITY_STATUS GetKeyProperty(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE key, LPCWSTR property, PBYTE output,
                               DWORD output_size, DWORD* result, DWORD flags) {
  XLOG_INFO("TAVI_KSP_GetKeyProperty pszProperty[%s] cbOutput:[%u] *pcbResult:%u dwFlags:%08X\n",
            ksp_text(property).c_str(), unsigned(output_size), result ? unsigned(*result) : 0u, unsigned(flags));
  const void* object = key_of(key);
  if (!PH_CheckMagic(object)) {
    XLOG_ERROR("TAVI_KSP_GetKeyProperty->PH_ValidateHandle\n");
    return STATUS_INVALID_HANDLE;
  }
  if (!property) {
    XLOG_ERROR("TAVI_KSP_GetKeyProperty:pszProperty is null\n");
    return STATUS_INVALID_PARAMETER;
  }
  if (!result) {
    XLOG_ERROR("TAVI_KSP_GetKeyProperty:pcbResult is null\n");
    return STATUS_INVALID_PARAMETER;
  }
  if (!is(property, NCRYPT_ALGORITHM_GROUP_PROPERTY)) {
    XLOG_ERROR("TAVI_KSP_GetKeyProperty:Unsupport property [%s]\n", ksp_text(property).c_str());
    return STATUS_NOT_SUPPORTED;
  }
  if (PH_TypeOf(object) != PH_KSP_KEY) {
    XLOG_ERROR("TAVI_KSP_GetKeyProperty->wrong objtype %u expect %u\n", PH_TypeOf(object), unsigned(PH_KSP_KEY));
    return STATUS_INTERNAL_ERROR;
  }
  // Every key of this provider answers "RSA", SM2 containers included.
  static const wchar_t kRsa[] = L"RSA";
  // sizeof kRsa counts the terminator, so the result is four wide characters.
  return PH_PutResult(kRsa, sizeof kRsa, output, output_size, result, STATUS_BUFFER_TOO_SMALL);
}

// Logs in to the current container through SAF with the input bytes as given, passing the fixed
// argument 1; any SAF failure is reported as a wrong PIN, with the remaining count logged.
SECURITY_STATUS set_pin(ksp_provider_context_t* p, PBYTE input, DWORD input_size) {
  if (!PH_CheckContainer(p)) return NTE_INTERNAL_ERROR;
  if (p->certs.certCount == 0) return STATUS_SMARTCARD_NO_CARD;
  SAF_UINT remain = 0;
  const SAF_UINT rv = SAF_Login(p->app, 1, p->certs.containerName[p->current], p->certs.containerNameLen[p->current],
                                input, input_size, &remain);
  if (rv == SAR_OK) return ERROR_SUCCESS;
  XLOG_ERROR_W(L"TAVI_KSP_SetProviderProperty->SAF_Login [%ls] 0x%08X uRemainCount %u\n", NCRYPT_PIN_PROPERTY,
               unsigned(rv), unsigned(remain));
  return STATUS_SMARTCARD_WRONG_PIN;
}

// The first listed container whose whole name begins the input (at most input_size bytes read).
SECURITY_STATUS select_container(ksp_provider_context_t* p, PBYTE input, DWORD input_size) {
  if (!PH_CheckContainer(p)) return NTE_INTERNAL_ERROR;
  if (p->certs.certCount == 0) return STATUS_SMARTCARD_NO_CARD;
  for (uint32_t i = 0; i < p->certs.certCount; ++i) {
    const uint32_t n = p->certs.containerNameLen[i];
    // Matching is by prefix in list order, so an earlier shorter name wins: with ABC listed before
    // ABCD, the input ABCD selects ABC.
    if (n <= input_size && p->certs.containerName[i] && std::memcmp(p->certs.containerName[i], input, n) == 0) {
      p->current = int32_t(i);
      return ERROR_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}

// Serves three properties: the use context is copied into the provider, the PIN logs in to the
// current container, and Select Container changes which container later calls use. The null and
// handle checks come before the length and flag checks.
SECURITY_STATUS SetProviderProperty(NCRYPT_PROV_HANDLE provider, LPCWSTR property, PBYTE input, DWORD input_size,
                                    DWORD flags) {
  XLOG_INFO("TAVI_KSP_SetProviderProperty pszProperty[%s] dwFlags:%08X\n", ksp_text(property).c_str(),
            unsigned(flags));
  if (!property) {
    XLOG_ERROR("TAVI_KSP_SetProviderProperty->pszProperty is null\n");
    return NTE_INVALID_PARAMETER;
  }
  if (!input) {
    XLOG_ERROR("TAVI_KSP_SetProviderProperty->pbInput is null\n");
    return NTE_INVALID_PARAMETER;
  }
  // The PIN's bytes and length stay out of the log.
  if (!is(property, NCRYPT_PIN_PROPERTY)) xlog_dump_uint("cbInput", unsigned(input_size));
  ksp_provider_context_t* p = provider_of(provider);
  if (!PH_ValidateHandle(PH_KSP_PROVIDER, p)) {
    XLOG_ERROR("TAVI_KSP_SetProviderProperty->PH_ValidateHandle\n");
    return NTE_INVALID_HANDLE;
  }
  if (name_too_long(property)) return NTE_INVALID_PARAMETER;
  if (flags & ~DWORD(NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
  if (is(property, NCRYPT_USE_CONTEXT_PROPERTY)) {
    try {
      // The copy replaces any earlier context; an input_size of 0 stores an empty one.
      p->use_context.assign(input, input + input_size);
    } catch (const std::bad_alloc&) {
      return NTE_NO_MEMORY;
    }
    return ERROR_SUCCESS;
  }
  if (is(property, NCRYPT_PIN_PROPERTY)) return set_pin(p, input, input_size);
  if (is(property, L"Select Container")) return select_container(p, input, input_size);
  XLOG_ERROR("TAVI_KSP_SetProviderProperty->Unsupport property [%s]\n", ksp_text(property).c_str());
  return NTE_NOT_SUPPORTED;
}

// Only the window handle property is stored; its input must be exactly the size of HWND and is
// copied into k->parent.
SECURITY_STATUS SetKeyProperty(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE key, LPCWSTR property, PBYTE input,
                               DWORD input_size, DWORD flags) {
  XLOG_INFO("TAVI_KSP_SetKeyProperty hKey:%08X pszProperty:[%s] dwFlags:%08X\n", unsigned(key),
            ksp_text(property).c_str(), unsigned(flags));
  xlog_dump_uint("cbInput", unsigned(input_size));
  ksp_key_context_t* k = key_of(key);
  if (!PH_ValidateHandle(PH_KSP_KEY, k)) {
    XLOG_ERROR("TAVI_KSP_SetKeyProperty->PH_ValidateHandle\n");
    return NTE_INVALID_HANDLE;
  }
  if (!property) {
    XLOG_ERROR("TAVI_KSP_SetKeyProperty->pszProperty is null\n");
    return NTE_INVALID_PARAMETER;
  }
  if (!input) {
    XLOG_ERROR("TAVI_KSP_SetKeyProperty->pbInput is null\n");
    return NTE_INVALID_PARAMETER;
  }
  if (name_too_long(property)) return NTE_INVALID_PARAMETER;
  if (flags & ~DWORD(NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
  if (is(property, NCRYPT_WINDOW_HANDLE_PROPERTY)) {
    if (input_size != sizeof(HWND)) return NTE_INVALID_PARAMETER;
    std::memcpy(&k->parent, input, sizeof(HWND));
    return ERROR_SUCCESS;
  }
  XLOG_ERROR("TAVI_KSP_SetKeyProperty->Unsupport property [%s]\n", ksp_text(property).c_str());
  return NTE_NOT_SUPPORTED;
}

// Only the name RSA is reported as supported, the same group that GetKeyProperty answers for every
// key.
SECURITY_STATUS IsAlgSupported(NCRYPT_PROV_HANDLE provider, LPCWSTR alg_id, DWORD flags) {
  XLOG_INFO("TAVI_KSP_IsAlgSupported pszProperty:[%s] dwFlags:%08X\n", ksp_text(alg_id).c_str(), unsigned(flags));
  if (!PH_ValidateHandle(PH_KSP_PROVIDER, provider_of(provider))) {
    XLOG_ERROR("TAVI_KSP_IsAlgSupported->PH_ValidateProvHandle\n");
    return NTE_INVALID_HANDLE;
  }
  if (!alg_id) {
    XLOG_ERROR("pszAlgId is null\n");
    return NTE_INVALID_PARAMETER;
  }
  if (flags & ~DWORD(NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
  return std::wcscmp(alg_id, L"RSA") == 0 ? ERROR_SUCCESS : NTE_NOT_SUPPORTED;
}

// Entries this provider does not serve.
SECURITY_STATUS FinalizeKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, DWORD) {
  return not_supported("TAVI_KSP_FinalizeKey\n");
}
// The provider hands out no buffers of its own to free, so it refuses every call.
SECURITY_STATUS FreeBuffer(PVOID input) {
  XLOG_INFO("TAVI_KSP_FreeBuffer pvInput:%08X\n", unsigned(reinterpret_cast<uintptr_t>(input)));
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS Encrypt(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, PBYTE, DWORD, VOID*, PBYTE, DWORD, DWORD*, DWORD) {
  return not_supported("TAVI_KSP_Encrypt\n");
}
SECURITY_STATUS EnumAlgorithms(NCRYPT_PROV_HANDLE, DWORD operations, DWORD*, NCryptAlgorithmName**, DWORD flags) {
  XLOG_INFO("TAVI_KSP_EnumAlgorithms dwAlgOperations:[%u] dwFlags:%08X\n", unsigned(operations), unsigned(flags));
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS EnumKeys(NCRYPT_PROV_HANDLE, LPCWSTR, NCryptKeyName**, PVOID*, DWORD) {
  return not_supported("TAVI_KSP_EnumKeys\n");
}
SECURITY_STATUS PromptUser(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, DWORD) {
  return not_supported("TAVI_KSP_PromptUser\n");
}
SECURITY_STATUS NotifyChangeKey(NCRYPT_PROV_HANDLE, HANDLE*, DWORD) {
  return not_supported("TAVI_KSP_NotifyChangeKey\n");
}
SECURITY_STATUS SecretAgreement(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_SECRET_HANDLE*,
                                DWORD) {
  return not_supported("TAVI_KSP_SecretAgreement\n");
}
SECURITY_STATUS DeriveKey(NCRYPT_PROV_HANDLE, NCRYPT_SECRET_HANDLE, LPCWSTR, NCryptBufferDesc*, PBYTE, DWORD, DWORD*,
                          ULONG) {
  return not_supported("TAVI_KSP_DeriveKey\n");
}
SECURITY_STATUS FreeSecret(NCRYPT_PROV_HANDLE, NCRYPT_SECRET_HANDLE) { return not_supported("TAVI_KSP_FreeSecret\n"); }

}  // namespace

// CNG reads this table by position, so each entry must keep its slot; the first field is the
// interface version 1.0. GetKeyStorageInterface hands it out for any provider name.
NCRYPT_KEY_STORAGE_FUNCTION_TABLE ksp_function_table = {
    {1, 0},          OpenProvider,   OpenKey,           CreatePersistedKey,       GetProviderProperty,
    GetKeyProperty,  SetProviderProperty, SetKeyProperty, FinalizeKey,           DeleteKey,
    FreeProvider,    FreeKey,        FreeBuffer,        Encrypt,                  TAVI_KSP_Decrypt,
    IsAlgSupported,  EnumAlgorithms, EnumKeys,          TAVI_KSP_ImportKey,       TAVI_KSP_ExportKey,
    TAVI_KSP_SignHash, TAVI_KSP_VerifySignature, PromptUser, NotifyChangeKey,     SecretAgreement,
    DeriveKey,       FreeSecret,
};

}  // namespace tavi_cng
