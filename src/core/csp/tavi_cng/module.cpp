// Module entry (the process attach and detach of the shared library), the module's log and the
// provider interface exports.
#include <dlfcn.h>

#include <cwchar>
#include <exception>
#include <string>

#include "cng_module.h"
#include "provider/ksp_provider.h"
#include "provider/symm_provider.h"
#include "velora/exception.h"
#include "velora/tvproduct.h"
#include "velora/xlog.h"
#include "winport/fs.h"
#include "winport/text.h"

namespace tavi_cng {

const wchar_t* const kProviderNames[2] = {L"TAVI USB Key RSA Full Cryptographic Provider For Mobile v1.0",
                                          L"TAVI USB Key RSA Full Cryptographic Provider v1.0"};
const wchar_t* const kImageName = L"tavi_cng.dll";

namespace {

HMODULE g_instance = nullptr;
bool g_initialised = false;

bool folder_exists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(winport::utf8_to_acp(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The log file is "tavi_cng.log" in the product data folder; it takes every level only while the
// folder "c:\tavi_cng_log" exists, else errors and worse.
void setup_log() {
  const std::wstring path = tavi_cat_path_w(L"tavi_cng.log", 2);
  if (folder_exists(winport::drive_path("c:\\tavi_cng_log"))) xlog_set_level(XLOG_LEVEL_VERBOSE);
  xlog_set_file_w(path.c_str());
  xlog_init();
}

template <class F>
void guarded(F f) {
  try {
    f();
  } catch (const velora::exception& e) {
    XLOG_ERROR("%s\n", e.message ? e.message : "");
  } catch (const std::exception& e) {
    XLOG_ERROR("DllMain:%s\n", e.what());
  } catch (...) {
    XLOG_ERROR("DllMain:other exception\n");
  }
}

HMODULE own_instance() {
  Dl_info info{};
  ::dladdr(reinterpret_cast<const void*>(&own_instance), &info);
  return static_cast<HMODULE>(info.dli_fbase);
}

__attribute__((constructor)) void process_attach() {
  g_instance = own_instance();
  if (g_initialised) return;
  guarded(setup_log);
  g_initialised = true;
}

__attribute__((destructor)) void process_detach() {
  g_instance = own_instance();
  if (!g_initialised) return;
  guarded(xlog_close);
  g_initialised = false;
}

}  // namespace

HMODULE module_instance() { return g_instance; }

}  // namespace tavi_cng

TAVI_CNG_EXPORT NTSTATUS GetCipherInterface(LPCWSTR provider, LPCWSTR alg_id, BCRYPT_CIPHER_FUNCTION_TABLE** table,
                                            ULONG flags) {
  if (!alg_id || std::wcscmp(alg_id, L"SM4") != 0) {
    XLOG_ERROR("GetCipherInterface: unsupport algid [%s]\n", alg_id ? winport::wide_to_acp(alg_id).c_str() : "NULL");
    return STATUS_NOT_SUPPORTED;
  }
  if (!table) return STATUS_INVALID_PARAMETER;
  *table = &tavi_cng::symm_cipher_table;
  return STATUS_SUCCESS;
}

// "SM3" is registered for the hash interface, but this module serves no hash.
TAVI_CNG_EXPORT NTSTATUS GetHashInterface(LPCWSTR provider, LPCWSTR alg_id, BCRYPT_HASH_FUNCTION_TABLE** table,
                                          ULONG flags) {
  return STATUS_NOT_SUPPORTED;
}

// The key storage provider's table, whatever the name and flags.
TAVI_CNG_EXPORT NTSTATUS GetKeyStorageInterface(LPCWSTR provider, NCRYPT_KEY_STORAGE_FUNCTION_TABLE** table,
                                                DWORD flags) {
  if (table) *table = &tavi_cng::ksp_function_table;
  return STATUS_SUCCESS;
}

// Sets the process's PIN source in place of the PIN dialog (a test's headless form); null restores
// the dialog. The PIN passes through memory only.
TAVI_CNG_EXPORT void TAVI_KSP_SetPinEntry(int (*entry)(void* user, char* pin, uint32_t room), void* user) {
  tavi_cng::PH_SetPinEntry(entry, user);
}
