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
// empty when the folder is unknown. The path alone is asked for (the load-time set-up runs in
// every program that links the library, before the program has chosen its machine root, and must
// not lay one out); the log is written only where the folder exists.
std::string log_file_path() {
  wchar_t folder[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_DONT_VERIFY, nullptr, SHGFP_TYPE_CURRENT, folder) !=
      S_OK)
    return std::string();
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

// SOF's copy of the open application's certificate list, the insertions it was read under and the
// hub's mark when they were listed. Everything here changes only under the lock, and so do SOF's
// own SAF_EnumCertificates calls, which rewrite the application's list in place.
struct ListSource {
  std::mutex lock;
  SAF_HANDLE app = nullptr;
  std::set<std::string> insertions;
  winport::hub_mark mark;
  UserListRef list;
};

ListSource& list_source() {
  static ListSource* source = new ListSource();  // lives until the process ends
  return *source;
}

}  // namespace

UserListRef UserList::copy_of(const UserCertList& from) {
  auto out = std::make_shared<UserList>();
  const uint32_t n = std::min<uint32_t>(from.certCount, SAF_MAX_LIST_ENTRIES);
  size_t total = 1;  // an entry with a pointer keeps one, even when empty
  for (uint32_t i = 0; i < n; ++i) {
    if (from.certificate[i]) total += from.certificateLen[i];
    if (from.containerName[i]) total += from.containerNameLen[i];
  }
  out->bytes_.reset(new uint8_t[total]);
  uint8_t* at = out->bytes_.get();
  auto keep = [&at](const uint8_t* src, uint32_t len) -> uint8_t* {
    if (!src) return nullptr;
    uint8_t* p = at;
    if (len) std::memcpy(p, src, len);
    at += len;
    return p;
  };
  UserCertList& to = out->list_;
  to.certCount = from.certCount;
  for (uint32_t i = 0; i < n; ++i) {
    to.certificate[i] = keep(from.certificate[i], from.certificateLen[i]);
    to.certificateLen[i] = from.certificateLen[i];
    to.containerName[i] = keep(from.containerName[i], from.containerNameLen[i]);
    to.containerNameLen[i] = from.containerNameLen[i];
    to.keyUsage[i] = from.keyUsage[i];
  }
  return out;
}

namespace {

// The list as SAF_Initialize filled it, read before the handle is handed out.
void list_read_under(SAF_HANDLE app, const winport::hub_mark& mark, std::set<std::string> seen) {
  ListSource& source = list_source();
  std::lock_guard<std::mutex> g(source.lock);
  source.app = app;
  source.mark = mark;
  source.insertions = std::move(seen);
  source.list = UserList::copy_of(static_cast<const SafAppContext*>(app)->users);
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
  const winport::hub_mark mark = winport::hub_change_mark();  // before the listing it stands for
  std::set<std::string> seen = insertions();
  SAF_UINT rv = SAF_Initialize(&app, kSafConfigName);
  if (rv) {
    XLOG_ERROR("%s -> SAF_Initialize, saf_rv = 0x%08X \n", who, rv);
    return rv;
  }
  list_read_under(app, mark, std::move(seen));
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

namespace {

// A key put in since the list was read (another key, or the same one again) has the list read
// again, so what SOF takes from it is that key's. A removal alone changes nothing: the key's calls
// then answer that there is no key. The hub is listed only when its mark changed (or had not
// settled) since the last listing. Under the source's lock.
void bring_up_to_date(ListSource& source, SAF_HANDLE app, const winport::hub_mark& mark) {
  if (source.app == app && source.list && winport::hub_unchanged(source.mark, mark)) return;
  std::set<std::string> now = insertions();
  const bool inserted = source.app != app || !source.list ||
                        std::any_of(now.begin(), now.end(), [&](const std::string& e) { return !source.insertions.count(e); });
  if (inserted) {
    UserCertList list{};
    SAF_UINT rv = SAF_EnumCertificates(app, &list);
    if (rv == 0) {
      source.list = UserList::copy_of(list);
      source.app = app;
    } else {
      XLOG_ERROR("\"SAF_EnumCertificates\" 0x%08X \n", rv);  // read again at the next use
    }
    SAF_EnumCertificatesFree(app, &list);
    if (rv) return;
  }
  source.insertions = std::move(now);
  source.mark = mark;
}

ListReading reading_of(const ListSource& source, SAF_HANDLE app) {
  return source.app == app ? ListReading{source.list, source.mark} : ListReading{};
}

}  // namespace

ListReading user_list() {
  const SAF_HANDLE app = g_hAppHandle;
  if (!app) return {};
  ListSource& source = list_source();
  std::lock_guard<std::mutex> g(source.lock);
  bring_up_to_date(source, app, winport::hub_change_mark());  // the mark before the listing it stands for
  return reading_of(source, app);
}

ListReading last_user_list() {
  const SAF_HANDLE app = g_hAppHandle;
  if (!app) return {};
  ListSource& source = list_source();
  std::lock_guard<std::mutex> g(source.lock);
  if (source.app != app || !source.list) bring_up_to_date(source, app, winport::hub_change_mark());
  return reading_of(source, app);
}

bool list_still_current(ListReading& r) {
  const winport::hub_mark mark = winport::hub_change_mark();
  if (r.list && winport::hub_unchanged(r.mark, mark)) return true;
  const SAF_HANDLE app = g_hAppHandle;
  if (!app) {
    r = {};
    return false;
  }
  ListSource& source = list_source();
  std::lock_guard<std::mutex> g(source.lock);
  bring_up_to_date(source, app, mark);
  r = reading_of(source, app);
  return false;
}

SAF_UINT read_user_list(UserListRef* out) {
  const SAF_HANDLE app = g_hAppHandle;
  ListSource& source = list_source();
  std::lock_guard<std::mutex> g(source.lock);
  UserCertList list{};
  SAF_UINT rv = SAF_EnumCertificates(app, &list);
  if (rv == 0) {
    *out = UserList::copy_of(list);
    if (source.app == app) source.list = *out;  // what SOF reads next is at least this fresh
  }
  SAF_EnumCertificatesFree(app, &list);
  return rv;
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
