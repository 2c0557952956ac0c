// The device library layer: the device table, loading and reloading the library, the calling rule
// and the TAVIIC_ operations for PINs, key pairs, raw RSA and random numbers.
#include "realcsp/keylib.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "devprobe/devprobe.h"
#include "keylib_internal.h"
#include "realcsp/device_ini.h"
#include "winport/fs.h"
#include "winport/module.h"
#include "winport/registry.h"

namespace {

using realcsp::call_entry;
using realcsp::call_rule;
using realcsp::keylib_log;

// The type used in mobile mode in place of asking devprobe.
constexpr int32_t kMobileType = 12;

struct layer {
  // The layer's state is shared by the process's threads; callers also hold the device lock.
  std::recursive_mutex m;
  // -1 means no library is loaded; unload sets it back to -1.
  int32_t current_type = -1;
  // Set after a failed device call so the next TAVIIC_Initialize unloads first and loads the
  // library afresh, even for the same type.
  bool reload = false;
  HMODULE library = nullptr;
  bool table_read = false;
  std::vector<realcsp::device_entry> table;
  // Filled by the library's function-list export and zeroed whenever the library is freed, so
  // dal_entry gives null and call_entry gives -9.
  TAVI_DAL_FUNCTION_LIST functions = {};
};

layer& state() {
  // Never destroyed, so calls made late during process shutdown still find a live mutex and table.
  static layer* s = new layer();  // lives until the process ends
  return *s;
}

// Atomic because it is read and written without the layer lock.
std::atomic<int> g_mobile{0};

// Frees the library, marks nothing loaded and clears the entry table; the parsed device table and
// table_read stay.
void unload(layer& s) {
  if (s.library) FreeLibrary(s.library);
  s.library = nullptr;
  s.current_type = -1;
  std::memset(s.functions, 0, sizeof s.functions);
}

// The folder of tavi_device.ini; empty when it cannot be told.
std::string ini_folder() {
  // In mobile mode the folder is the InstallDir string under HKLM, read in the 32-bit registry
  // view; a missing key, a failed query or a non-string value gives an empty folder.
  if (CSP_GetMobileMode()) {
    HKEY key = nullptr;
    char value[1040] = {0};
    // One byte is held back so the zero-filled buffer stays terminated even when the stored string
    // has no terminator.
    DWORD size = sizeof value - 1, type = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quelby", 0, KEY_READ | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
      if (RegQueryValueExA(key, "InstallDir", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
          type != REG_SZ)
        value[0] = 0;
      RegCloseKey(key);
    }
    return winport::path_from_acp(value);
  }
  char folder[MAX_PATH + 1] = {0};
  if (GetSystemDirectoryA(folder, MAX_PATH) == 0) {
    std::puts("Get System Directory Error");
    return std::string();
  }
  return winport::path_from_acp(folder);
}

bool read_table(layer& s) {
  std::string folder = ini_folder();
  if (folder.empty()) return false;  // no folder: no file to read
  std::ifstream f(folder + "/tavi_device.ini", std::ios::binary);
  if (!f) return false;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A file without a Support Device section fails and leaves table_read false, so the next
  // initialize reads the file again.
  if (!realcsp::parse_device_table(text, s.table)) return false;
  s.table_read = true;
  return true;
}

// Results -2, -1, 0 and any positive value end a login at once; -3 and below go on to the reload
// and a second try.
bool pin_final(int32_t r) { return r >= -2; }

}  // namespace

namespace realcsp {

void keylib_log(int line, const char* text) { CSP_Log(CSP_LOG_PATH, "keylib", line, text); }

void keylib_log_int(int line, const char* text, int number) { CSP_LogInt(CSP_LOG_PATH, "keylib", line, text, number); }

void* dal_entry(int index) {
  // An out-of-range index gives null, which call_entry turns into -9.
  if (index < 0 || index >= TAVI_DAL_ENTRIES) return nullptr;
  std::lock_guard<std::recursive_mutex> g(state().m);
  return state().functions[index];
}

int32_t begin_operation() {
  // Every operation starts here; TAVIIC_Initialize's -1 becomes TAVIIC_E_INIT.
  if (TAVIIC_Initialize() == 0) return 0;
  keylib_log(__LINE__, "******>TAVIIC_Initialize");
  return TAVIIC_E_INIT;
}

int32_t call_with_retry(const call_rule& rule, const std::function<int32_t()>& call) {
  // The mutex is recursive because call and TAVIIC_Initialize lock it again on the same thread;
  // holding it over both tries keeps other threads from reloading in between.
  std::lock_guard<std::recursive_mutex> g(state().m);
  int32_t r = call();
  // Without a final rule only 0 ends the operation. With pin_final, a result of -2 returns at
  // once, while -3 goes on to the reload.
  if (rule.final ? rule.final(r) : r == 0) return r;
  std::string failed = std::string("******>") + rule.name;
  if (rule.log_result) keylib_log_int(__LINE__, (failed + ",rv = ").c_str(), r);
  else keylib_log(__LINE__, failed.c_str());
  // This makes TAVIIC_Initialize unload and reload the library even when the device type has not
  // changed.
  state().reload = true;
  if (TAVIIC_Initialize() != 0) {
    keylib_log(__LINE__, rule.reinit_log ? rule.reinit_log : "******>TAVIIC_Initialize");
    return rule.reinit_fail;
  }
  // The second result is returned as it is, success or not, with no further log.
  return call();
}

int32_t first_call(const call_rule& rule, const std::function<int32_t()>& call) {
  std::lock_guard<std::recursive_mutex> g(state().m);
  // The lock is held over begin_operation and the call so the library cannot change between them.
  int32_t r = begin_operation();
  return r != 0 ? r : call_with_retry(rule, call);
}

}  // namespace realcsp

void CSP_SetMobileMode(int on) { g_mobile = on ? 1 : 0; }

int CSP_GetMobileMode(void) { return g_mobile; }

int32_t TAVIIC_GetCurrentDeviceType(void) {
  std::lock_guard<std::recursive_mutex> g(state().m);
  return state().current_type;
}

int32_t TAVIIC_Initialize(void) {
  layer& s = state();
  std::lock_guard<std::recursive_mutex> g(s.m);
  if (s.reload) unload(s);
  int32_t type = kMobileType;
  if (!CSP_GetMobileMode()) {
    // Every operation asks devprobe, so a key exchanged between two calls is noticed.
    type = GetLastDevice(nullptr);
    // Types 40 through 200 are refused with -1 before any library is touched.
    if (type >= 40 && type <= 200) {
      keylib_log(__LINE__, "TAVI CSP not support ZENKA dll");
      return -1;
    }
  }
  // The same type with no pending reload keeps the loaded library. After a forced unload
  // current_type is -1, so any other type goes on to load.
  if (type == s.current_type) return 0;
  // The table is read once per process; a failed read is tried again at the next call.
  if (!s.table_read && !read_table(s)) {
    keylib_log(__LINE__, "Open tavi_device.ini error");
    return -1;
  }
  const realcsp::device_entry* entry = nullptr;
  // The first table entry with this type is taken.
  for (const auto& e : s.table)
    if (e.type == type) {
      entry = &e;
      break;
    }
  if (!entry) {
    keylib_log(__LINE__, "******>dev type");
    return -1;
  }
  // The old library is freed before the new one loads, so a failed load leaves nothing loaded and
  // the next call tries again.
  unload(s);
  HMODULE h = LoadLibraryA(entry->library.c_str());
  if (!h) {
    keylib_log(__LINE__, "******>LoadLibrary");
    return -1;
  }
  auto get = reinterpret_cast<TAVI_DAL_GetFunctionList_t>(
      reinterpret_cast<void*>(GetProcAddress(h, TAVI_DAL_GET_FUNCTION_LIST_NAME)));
  if (!get) {
    keylib_log(__LINE__, "******>GetProcAddress");
    FreeLibrary(h);
    return -1;
  }
  // On failure the partly filled table is cleared so that no entry points into the freed library.
  if (get(&s.functions) != 0) {
    keylib_log(__LINE__, "******>TAVI_DAL_GetFunctionList");
    std::memset(s.functions, 0, sizeof s.functions);
    FreeLibrary(h);
    return -1;
  }
  // The new state is recorded only after every step has succeeded.
  s.library = h;
  s.current_type = type;
  s.reload = false;
  return 0;
}

int32_t TAVIIC_Unload(void) {
  std::lock_guard<std::recursive_mutex> g(state().m);
  unload(state());
  return 0;
}

// No calling rule: with no library loaded, call_entry gives -9 and the result is dropped.
void TAVIIC_CallRelease(void) { call_entry<TAVI_DAL_Release_t>(TAVI_DAL_IDX_Release); }

int32_t TAVIIC_GetPinInfo(int32_t* state) {
  return realcsp::first_call({"TAVI_DAL_IsLogin"}, [&] {
    return call_entry<TAVI_DAL_IsLogin_t>(TAVI_DAL_IDX_IsLogin, int32_t(TAVI_DAL_PIN_USER), state);
  });
}

int32_t TAVIIC_ChkUsrPIN(const char* pin) {
  call_rule rule{"TAVI_DAL_Login"};
  rule.final = pin_final;
  // A null PIN is passed with length 0.
  uint32_t len = pin ? uint32_t(std::strlen(pin)) : 0;
  return realcsp::first_call(rule, [&] {
    return call_entry<TAVI_DAL_Login_t>(TAVI_DAL_IDX_Login, int32_t(TAVI_DAL_PIN_USER), pin, len);
  });
}

int32_t TAVIIC_GenRsaKeyPair(uint32_t bits, uint32_t, uint32_t* pubKeyId, uint32_t* privKeyId) {
  return realcsp::first_call({"TAVI_DAL_GenRsaKeyPair"}, [&] {
    return call_entry<TAVI_DAL_GenRsaKeyPair_t>(TAVI_DAL_IDX_GenRsaKeyPair, bits, pubKeyId, privKeyId);
  });
}

int32_t TAVIIC_GenRsaKeyPairAt(uint32_t bits, uint32_t, uint32_t pubKeyId, uint32_t privKeyId) {
  // The pair is made again for real, so the key and the container record agree on its size.
  return realcsp::first_call({"TAVI_DAL_GenRsaKeyPairAt"}, [&] {
    return call_entry<TAVI_DAL_GenRsaKeyPairAt_t>(TAVI_DAL_IDX_GenRsaKeyPairAt, bits, pubKeyId, privKeyId);
  });
}

int32_t TAVIIC_GetRsaPubKey(uint32_t pubKeyId, uint8_t* modulus, uint32_t* value, uint32_t* e) {
  return realcsp::first_call({"TAVI_DAL_GetPublicKey"}, [&] {
    int32_t r = call_entry<TAVI_DAL_GetPublicKey_t>(TAVI_DAL_IDX_GetPublicKey, pubKeyId, modulus, value);
    // *e is set to 65537 whenever the device call is made, even when it fails; the library fills
    // only modulus and value.
    if (e) *e = 65537;
    return r;
  });
}

int32_t TAVIIC_RsaKeyPrivateKeyRaw(uint32_t privKeyId, const uint8_t* in, uint32_t inLength, uint8_t* out,
                                   uint32_t* outLength) {
  auto call = [&] {
    return call_entry<TAVI_DAL_RsaPrivateKeyRaw_t>(TAVI_DAL_IDX_RsaPrivateKeyRaw, privKeyId, in, inLength, out,
                                                   outLength);
  };
  if (!CSP_GetMobileMode()) return realcsp::first_call({"TAVI_DAL_RsaPrivateKeyRaw"}, call);
  // Mobile mode: one call, then the library is loaded afresh, whatever the call gave.
  std::lock_guard<std::recursive_mutex> g(state().m);
  int32_t r = realcsp::begin_operation();
  if (r != 0) return r;
  r = call();
  if (r != 0) realcsp::keylib_log_int(__LINE__, "TAVI_DAL_RsaPrivateKeyRaw, rv = ", r);
  // The reload happens even after a success; the call's own result is returned unless the reload
  // fails, which gives TAVIIC_E_INIT.
  state().reload = true;
  if (TAVIIC_Initialize() != 0) {
    keylib_log(__LINE__, "******>TAVIIC_Initialize");
    return TAVIIC_E_INIT;
  }
  return r;
}

int32_t TAVIIC_GenRandData(uint8_t* buffer, uint32_t length) {
  return realcsp::first_call({"TAVI_DAL_GenRand"},
                             [&] { return call_entry<TAVI_DAL_GenRand_t>(TAVI_DAL_IDX_GenRand, length, buffer); });
}

int32_t TAVIIC_Logout(void) {
  call_rule rule{"TAVI_DAL_Logout"};
  rule.log_result = true;
  // A failed reload logs the device function's name instead of the default text.
  rule.reinit_log = "******>TAVI_DAL_Logout";
  return realcsp::first_call(
      rule, [] { return call_entry<TAVI_DAL_Logout_t>(TAVI_DAL_IDX_Logout, int32_t(TAVI_DAL_PIN_USER)); });
}

int TAVIIC_CreateMutex(TAVIPR_PLock** lock) { return TAVIPR_CreatePLock(lock); }

int TAVIIC_LockMutex(TAVIPR_PLock* lock) { return TAVIPR_LockPLock(lock, 0); }

int TAVIIC_UnLockMutex(TAVIPR_PLock* lock) { return TAVIPR_UnlockPLock(lock); }

int TAVIIC_DestroyMutex(TAVIPR_PLock* lock) { return TAVIPR_DestroyPLock(lock); }
