// The key storage provider: provider and key contexts over the SAF library (certificates,
// containers, login, signing) and the CryptoAPI provider of the same name (decryption, import),
// behind the NCrypt key storage table that GetKeyStorageInterface hands out.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ph_object.h"
#include "saf_api.h"
#include "winport/cng.h"
#include "winport/crypt.h"

namespace tavi_cng {

// The provider handle. Keys refer to it; the caller frees it after its keys.
struct ksp_provider_context_t {
  ph_object_header_t header;     // PH_KSP_PROVIDER
  std::wstring name;             // as given to OpenProvider
  std::vector<uint8_t> use_context;
  SAF_HANDLE app = nullptr;      // opened at the first container check
  int32_t current = -1;          // index into `certs`; -1 until chosen
  UserCertList certs{};          // filled in place by SAF_EnumCertificates; owned by `app`
  bool logged_in = false;        // set by SignHash after the login check
  HCRYPTPROV csp = 0;            // container "LAB_USERCERT_ENC"; acquired on first need
};

// The key handle.
struct ksp_key_context_t {
  ph_object_header_t header;     // PH_KSP_KEY
  ksp_provider_context_t* provider = nullptr;
  DWORD legacy_spec = 0;         // AT_KEYEXCHANGE, AT_SIGNATURE or 0
  std::wstring name;             // empty when none was given
  HWND parent = nullptr;         // "HWND Handle": the owner of the PIN dialog
  HCRYPTKEY csp_key = 0;         // the exchange key (OpenKey) or an imported key
  bool exchange_pair = false;    // csp_key is the container's RSA exchange key
};

extern NCRYPT_KEY_STORAGE_FUNCTION_TABLE ksp_function_table;

// The entries of other files: signing (ksp_sign.cpp) and the rest (ksp_crypt.cpp).
SECURITY_STATUS TAVI_KSP_SignHash(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, VOID* padding, PBYTE hash,
                                  DWORD hash_size, PBYTE signature, DWORD signature_size, DWORD* result, DWORD flags);
SECURITY_STATUS TAVI_KSP_Decrypt(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, PBYTE input, DWORD input_size,
                                 VOID* padding, PBYTE output, DWORD output_size, DWORD* result, DWORD flags);
SECURITY_STATUS TAVI_KSP_ImportKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE import_key, LPCWSTR blob_type,
                                   NCryptBufferDesc* parameters, NCRYPT_KEY_HANDLE* key, PBYTE data, DWORD data_size,
                                   DWORD flags);
SECURITY_STATUS TAVI_KSP_ExportKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE export_key,
                                   LPCWSTR blob_type, NCryptBufferDesc* parameters, PBYTE output, DWORD output_size,
                                   DWORD* result, DWORD flags);
SECURITY_STATUS TAVI_KSP_VerifySignature(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE key, VOID* padding,
                                         PBYTE hash, DWORD hash_size, PBYTE signature, DWORD signature_size,
                                         DWORD flags);

// The suite's CryptoAPI provider and the container that decrypts and imports.
extern const wchar_t* const kKspCspName;
extern const wchar_t* const kKspEncContainer;

// Opens the SAF application once. False (logged) when SAF_Initialize fails.
bool PH_CheckSAFInit(ksp_provider_context_t* p);
// Fills the certificate list; true with an empty list when the application cannot be opened.
bool PH_EnumContainers(ksp_provider_context_t* p);
// Makes sure a current entry is chosen when the list has entries.
bool PH_CheckContainer(ksp_provider_context_t* p);
// Acquires the provider's CryptoAPI context of "LAB_USERCERT_ENC" when it has none.
bool PH_AcquireCsp(ksp_provider_context_t* p);

// The SAF key code of a container name: 0, 10 or 40; false for an unknown container.
bool PH_GetAsymAlgoFromContainerName(const uint8_t* name, uint32_t length, uint32_t* code);

// Asks for the PIN in the provider's dialog, owned by `window` when it is a window. `pin` holds 32
// bytes and gets a NUL-terminated PIN of at most 31; true on OK.
bool PH_GetPasswordInput(HWND window, char* pin);

// A PIN source in place of the dialog (a test's headless form): 1 with a NUL-terminated PIN of at
// most room - 1 bytes, anything else for Cancel.
typedef int (*ksp_pin_entry)(void* user, char* pin, uint32_t room);
void PH_SetPinEntry(ksp_pin_entry entry, void* user);

// Wide text for a log line: code page 936, "NULL" for none, at most `max` characters read.
std::string ksp_text(LPCWSTR s, size_t max = 256);

}  // namespace tavi_cng
