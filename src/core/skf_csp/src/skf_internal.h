// Inside tavi_skf_csp: the log, the tracked allocator and the handle records, the provider
// tables, the lookup tables of the last device scan and the CryptoAPI holders.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "skf_csp/skf_api.h"
#include "winport/cert.h"
#include "velora/tavi/tvcsp.h"
#include "winport/crypt.h"

namespace skf {

// ---- log ----
// Points the log at "<common app data>/TAVI/tavi_skf_csp.log" (or the c: fallback); until the
// first call no line is written.
void set_log_path();
// One "[ERR][time][file][line] message" line, the file opened and closed each time.
void log_line(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The part of a source path after its last separator.
const char* base_name(const char* path);
// The current log file ("" before set_log_path).
std::string log_path();
#define SKF_LOG(...) ::skf::log_line(__FILE__, __LINE__, __VA_ARGS__)

// ---- tracked allocator ----
constexpr int kAllocSlots = 1024;
enum class kind : int { none = 0, lock, device, application, session_key };
// The lowest free slot's memory (zeroed) or null when every slot is in use.
void* tracked_alloc(size_t size, kind k, const char* file, int line);
// Frees memory the allocator handed out; false (nothing done) for any other pointer.
bool tracked_free(void* p);
// The kind of a live allocation, or kind::none.
kind tracked_kind(const void* p);
// The live allocation of kind `k` that holds address p, or null.
void* tracked_owner(const void* p, kind k);
size_t tracked_live();

template <class T>
T* make_tracked(const char* file, int line) {
  void* p = tracked_alloc(sizeof(T), T::kKind, file, line);
  return p ? new (p) T() : nullptr;
}
template <class T>
void destroy_tracked(T* p) {
  if (!p || tracked_kind(p) != T::kKind) return;
  p->~T();
  tracked_free(p);
}
// The record behind a handle when it is a live allocation of T's kind, else null.
template <class T>
T* live(const void* handle) {
  return handle && tracked_kind(handle) == T::kKind ? static_cast<T*>(const_cast<void*>(handle)) : nullptr;
}
#define SKF_NEW(T) ::skf::make_tracked<T>(__FILE__, __LINE__)

// ---- handles ----
constexpr size_t kDeviceNameMax = 127;
constexpr size_t kAppNameMax = 63;
constexpr size_t kContainerNameMax = 63;
constexpr size_t kKeyContainerMax = 127;
constexpr ULONG kSessionKeyMark = 0x19BC562B;

struct lock_cell {
  static constexpr kind kKind = kind::lock;
  HANDLE semaphore = nullptr;
};

struct app_handle;

struct device_handle {
  static constexpr kind kKind = kind::device;
  lock_cell* lock = nullptr;
  app_handle* app = nullptr;  // the open application
  int provider = -1;
  std::string name;
  std::wstring key_container;
};

// One key of a container: its certificate's length and the provider's key container.
struct key_entry {
  ULONG cert_len = 0;
  std::wstring key_container;
};

struct container_record {
  std::string name;
  ULONG name_len = 0;
  ULONG type = 0;
  ULONG bits = 0;
  BOOL enc_valid = FALSE;  // never set: no private key is held here
  BOOL sign_valid = FALSE;
  key_entry enc, sign;
  app_handle* app = nullptr;
  ULONG option = 0;
};

struct app_handle {
  static constexpr kind kKind = kind::application;
  device_handle* dev = nullptr;
  container_record container;
  std::string name;
};

struct session_key {
  static constexpr kind kKind = kind::session_key;
  device_handle* dev = nullptr;
  ULONG alg = 0;
  ULONG block = 0;  // bytes; 0 for the stream cipher
  HCRYPTKEY key = 0;
  ULONG mark = 0;
  container_record* container = nullptr;
  HCRYPTPROV prov = 0;  // kept for unwrapped keys
  BYTE pending[32] = {};
  ULONG pending_len = 0;
  BYTE held[32] = {};
  ULONG held_len = 0;
};

// Handle lookups: null for anything that is not a live handle of the kind. A container is the
// record inside a live application; an application whose device is gone counts as closed.
device_handle* device_of(HANDLE h);
app_handle* app_of(HANDLE h);
container_record* container_of(HANDLE h);
session_key* session_key_of(HANDLE h);

// Device lock helpers: 0, -500 (no cell), -496 (no cell given), -493 (time-out), -1 (wait failed).
int PR_DAL_CreateDevicePLock(const char* name, lock_cell** out);
int PR_DAL_LockPLock(lock_cell* cell, ULONG timeout);
int PR_DAL_UnlockPLock(lock_cell* cell);
int PR_DAL_DestroyPLock(lock_cell* cell);

// ---- providers ----
constexpr int kProviderCount = 14;
constexpr int kFirstMicrosoft = 4;
extern const wchar_t* const SKF_CSP_TABLE[kProviderCount];
extern const char* const SKF_CSP_PREFIX_TABLE[kProviderCount];
// Index of a provider name (exact comparison), -1 when not in the table.
int provider_index(const std::wstring& name);
bool is_microsoft(int index);
const wchar_t* provider_name(int index);  // null for an index outside the table
const char* provider_prefix(int index);   // "" for an index outside the table

// Key-algorithm name of an object identifier ("" when unknown), from the utility library's table.
void XF_GetDescByOID(std::string& out, const char* oid);

// ---- scan and lookup tables ----
struct cert_record {
  int provider = -1;
  int usage = 0;  // 0 encryption, 1 signature
  std::string alg;
  DWORD bits = 0;
  PCCERT_CONTEXT ctx = nullptr;  // owned
  const char* kind = "";
  ~cert_record() {
    if (ctx) CertFreeCertificateContext(ctx);
  }
};
using record_ptr = std::shared_ptr<cert_record>;

struct lookup_tables {
  std::map<std::string, record_ptr> certs;                       // "%s_%s_%s_%d"
  std::map<std::string, std::vector<std::string>> applications;  // device -> applications
  std::map<std::string, std::vector<std::string>> containers;    // application -> containers
};
lookup_tables& tables();
void clear_tables();

// Scans "MY": 0 with the names (buffer) or the size (no buffer); -1 when the store cannot be read;
// -20 when *size (the buffer's room) is below the names' size, which is then in *size.
int GetDeviceList(char* names, ULONG* size);
// The device's certificate of a usage (0 encryption, 1 signature) for an application's container.
PCCERT_CONTEXT GetCertCtxByApp(const app_handle* app, int usage);
// 0 absent, 1 present, 2 unknown; -1 when the store cannot be read.
int GetDevStatus(const char* device, ULONG* state);
// Provider index and key container of a device name from the tables.
void InitDevHandle(device_handle* dev);

// Key-provider information of a certificate (owned bytes), 0 or -1.
int XF_GetCryptKeyProvInfo(PCCERT_CONTEXT ctx, std::vector<BYTE>& out);
// Subject text (X.500, "; " separated) into a buffer of `size` bytes: 0, or -11 when it does not fit.
int XF_ExactCertSubjectEx(PCCERT_CONTEXT ctx, char* buffer, DWORD size);
// Value of `key` in a subject text split at `separators`: 0, or -12 when the key is not there.
int XF_GetKeyValue(const char* subject, const char* key, char* out, size_t out_size, const char* separators);
// CRC-32 (reflected 0xEDB88320, initial and final 0xFFFFFFFF).
uint32_t crc32(const void* data, size_t len, uint32_t crc = 0);
// "XXXXXXXX": the CRC of prefix and CN, its bytes in memory order.
std::string name_digits(const std::string& prefix, const std::string& cn);

// ---- user-action report ----
// Reports a signature made through the Microsoft AES provider.
void report_signature(const BYTE* hash, ULONG hash_len, const BYTE* signature, ULONG sig_len);

// ---- output convention ----
// Null buffer: the size and SAR_OK. A room (*len) below the size: the size and
// SAR_BUFFER_TOO_SMALL. Otherwise the bytes are copied and *len is their count.
ULONG put_out(const void* data, size_t n, BYTE* out, ULONG* len);

// A context of a key container in the device's provider (or the given one); FALSE with the last
// error set when the device has no provider or the container name is empty.
BOOL acquire_context(HCRYPTPROV* out, const device_handle* dev, const std::wstring& container,
                     const wchar_t* provider = nullptr, DWORD type = PROV_RSA_FULL);

// Bytes that may hold plain text or key material: wiped when they go.
struct wiped_bytes {
  std::vector<BYTE> v;
  wiped_bytes() = default;
  explicit wiped_bytes(size_t n) : v(n, 0) {}
  wiped_bytes(const BYTE* p, size_t n) : v(p, p + n) {}
  wiped_bytes(const wiped_bytes&) = delete;
  wiped_bytes& operator=(const wiped_bytes&) = delete;
  ~wiped_bytes();
  BYTE* data() { return v.data(); }
  size_t size() const { return v.size(); }
};

// ---- CryptoAPI holders ----
// Provider contexts are held by velora::CryptContext; keys and hashes by this.
template <class H, BOOL (*Free)(H)>
struct crypt_holder {
  H h = 0;
  crypt_holder() = default;
  crypt_holder(const crypt_holder&) = delete;
  crypt_holder& operator=(const crypt_holder&) = delete;
  ~crypt_holder() {
    if (h) Free(h);
  }
  H release() {
    H r = h;
    h = 0;
    return r;
  }
};
using key_holder = crypt_holder<HCRYPTKEY, CryptDestroyKey>;
using hash_holder = crypt_holder<HCRYPTHASH, CryptDestroyHash>;

struct store_holder {
  HCERTSTORE h = nullptr;
  ~store_holder() {
    if (h) CertCloseStore(h, 0);
  }
};

}  // namespace skf
