#include "frame.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "velora/xlog.h"
#include "winport/device.h"
#include "winport/fs.h"
#include "winport/text.h"

namespace sof {

SAF_HANDLE g_hAppHandle = nullptr;
uint32_t g_bInDataBase64 = 0;
uint32_t g_uEncryptMethod = 0x2002;
uint32_t g_uEnvelopType = 2;

namespace {

constexpr const char* kLogName = "tavi_sof_client.log";

// "{commonappdata}/TAVI/" in the narrow code page (at most 255 bytes, else the bare file name);
// empty when the folder is unknown.
std::string log_file_path() {
  wchar_t folder[MAX_PATH] = {};
  if (SHGetSpecialFolderPathW(nullptr, folder, CSIDL_COMMON_APPDATA, FALSE) != TRUE) return std::string();
  std::wstring dir = std::wstring(folder) + L"/TAVI/";
  char narrow[256] = {};
  int n = WideCharToMultiByte(CP_ACP, 0, dir.c_str(), -1, narrow, int(sizeof narrow), nullptr, nullptr);
  return (n > 0 ? std::string(narrow) : std::string()) + kLogName;
}

// Closing the library (unload or process end) closes the open application. The hook is made
// after the first SAF_Initialize returned, so it is destroyed before the statics the SAF library
// made during that call.
struct UnloadHook {
  ~UnloadHook() {
    if (!g_hAppHandle) return;
    SAF_UINT rv = close_app();
    if (rv) XLOG_ERROR("DllMain -> SAF_Finalize, saf_rv = 0x%08X \n", rv);
    xlog_close();
  }
};

void arm_unload_hook() { static UnloadHook hook; }

// The present devices, one entry per insertion (a key put in again is a new entry).
std::set<std::string> insertions() {
  std::set<std::string> out;
  for (const auto& e : winport::hub_list()) out.insert(e.id + "/" + std::to_string(e.generation) + "/" + e.serial);
  return out;
}

// The insertions the open application's certificate list was last read under.
struct ListSource {
  std::mutex lock;
  SAF_HANDLE app = nullptr;
  std::set<std::string> insertions;
};

ListSource& list_source() {
  static ListSource* source = new ListSource();  // lives until the process ends
  return *source;
}

void list_read_under(SAF_HANDLE app, std::set<std::string> seen) {
  ListSource& source = list_source();
  std::lock_guard<std::mutex> g(source.lock);
  source.app = app;
  source.insertions = std::move(seen);
}

// A key put in since the list was read (another key, or the same one again) has the list read
// again, so what SOF takes from it is that key's. A removal alone changes nothing: the key's
// calls then answer that there is no key.
void follow_the_key() {
  ListSource& source = list_source();
  std::lock_guard<std::mutex> g(source.lock);
  std::set<std::string> now = insertions();
  const bool inserted = source.app != g_hAppHandle ||
                        std::any_of(now.begin(), now.end(), [&](const std::string& e) { return !source.insertions.count(e); });
  if (!inserted) {
    source.insertions = std::move(now);
    return;
  }
  UserCertList list{};
  SAF_UINT rv = SAF_EnumCertificates(g_hAppHandle, &list);
  if (rv == 0) {
    source.app = g_hAppHandle;
    source.insertions = std::move(now);
  } else {
    XLOG_ERROR("\"SAF_EnumCertificates\" 0x%08X \n", rv);  // read again at the next use
  }
  SAF_EnumCertificatesFree(g_hAppHandle, &list);
}

__attribute__((constructor)) void load_library() {
  if (!g_hAppHandle) setup_log();
}

}  // namespace

void setup_log() {
  xlog_prepare();
  xlog_set_file(0, log_file_path().c_str());
  xlog_set_level(XLOG_LEVEL_VERBOSE);
  xlog_open();
}

SAF_UINT open_app(const char* who) {
  if (g_hAppHandle) return 0;
  setup_log();
  // The proxy hands out its block even when the call fails: only a success is kept.
  SAF_HANDLE app = nullptr;
  std::set<std::string> seen = insertions();
  SAF_UINT rv = SAF_Initialize(&app, kSafConfigName);
  if (rv) {
    XLOG_ERROR("%s -> SAF_Initialize, saf_rv = 0x%08X \n", who, rv);
    return rv;
  }
  list_read_under(app, std::move(seen));
  g_hAppHandle = app;
  arm_unload_hook();
  return 0;
}

SOF_UINT SI_Initialize() { return open_app("SI_Initialize") ? SOR_UnknownErr : SOR_OK; }

SOF_UINT SI_OpenSafApp() { return open_app("SI_OpenSafApp") ? SOR_OpenAppErr : SOR_OK; }

SAF_UINT close_app() {
  if (!g_hAppHandle) return 0;
  SAF_HANDLE app = g_hAppHandle;
  g_hAppHandle = nullptr;
  return SAF_Finalize(app);
}

bool any_null(std::initializer_list<Arg> args) {
  for (const Arg& a : args) {
    if (!a.value) {
      XLOG_ERROR("%s is null!\n", a.name);
      return true;
    }
  }
  return false;
}

SOF_UINT saf_failure(const char* saf_function, uint32_t rv) {
  XLOG_ERROR("\"%s\" 0x%08X \n", saf_function, rv);
  return SI_MapSafError(rv);
}

const UserCertList* user_list() {
  if (!g_hAppHandle) return nullptr;
  follow_the_key();
  return &static_cast<const SafAppContext*>(g_hAppHandle)->users;
}

bool WorkBuffer::allocate(uint32_t n, const char* fn, const char* what) {
  const uint32_t offered = n + 2048;
  if (n <= UINT32_MAX - 3072) {
    bytes_.reset(new (std::nothrow) uint8_t[size_t(n) + 3072]);
    if (bytes_) {
      capacity_ = offered;
      return true;
    }
  }
  XLOG_ERROR("%s, S_SAF_Malloc, %s = 0x%08X \n", fn, what, offered);
  return false;
}

SOF_UINT InputData::prepare(const uint8_t* data, SOF_UINT len, const char* fn) {
  if (!g_bInDataBase64) {
    data_ = data;
    len_ = len;
    return SOR_OK;
  }
  return decode(data, len, fn);
}

SOF_UINT InputData::decode(const uint8_t* data, SOF_UINT len, const char* fn) {
  data_ = data;
  len_ = len;
  if (len == 0) return SOR_OK;
  SAF_UINT n = 0;
  SAF_UINT rv = SAF_Base64_Decode(data, len, nullptr, &n);
  if (rv) return saf_failure("SAF_Base64_Decode NULL for out length", rv);
  if (!decoded_.allocate(n, fn, "uInDataBase64DecodedLen")) return SOR_MemoryErr;
  n = decoded_.capacity();
  rv = SAF_Base64_Decode(data, len, decoded_.data(), &n);
  if (rv) return saf_failure("SAF_Base64_Decode", rv);
  data_ = decoded_.data();
  len_ = n;
  return SOR_OK;
}

SOF_UINT put_output(const void* src, uint32_t n, void* out, SOF_UINT* out_len) {
  if (!out) {
    *out_len = n;
    return SOR_OK;
  }
  if (*out_len < n) {
    *out_len = n;
    return SOR_IndataLenErr;
  }
  if (n) std::memcpy(out, src, n);
  *out_len = n;
  return SOR_OK;
}

}  // namespace sof
