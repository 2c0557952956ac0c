// What every SOF function shares: the process's SAF application, the settings, the log, the
// argument checks, the result map and the working buffers.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "saf_api.h"
#include "saf_context.h"
#include "sof_support.h"
#include "tavi_sof_client/sof_api.h"
#include "winport/device.h"

namespace sof {

// Process-wide state; callers serialise the first opening, SOF_Finalize and setting changes.
extern SAF_HANDLE g_hAppHandle;     // the SAF application, or null
extern uint32_t g_bInDataBase64;    // 1: the data inputs are Base64 text
extern uint32_t g_uEncryptMethod;   // the symmetric-algorithm setting
extern uint32_t g_uEnvelopType;     // 1: PKCS#7/SM2 envelopes; other values: CMS

constexpr const char* kSafConfigName = "reh_hwj_shzme.cli";
constexpr const char* kSm2Id = "1234567812345678";  // the default SM2 user identifier
constexpr uint32_t kSm2IdLen = 16;

// Channel 0 to "{commonappdata}/TAVI/tavi_sof_client.log", everything written; idempotent.
void setup_log();

// Opens the SAF application when none is open: SAF_Initialize into a local, kept only on success.
// A failure is logged as "`who` -> SAF_Initialize, saf_rv = ..." and its SAF result returned.
SAF_UINT open_app(const char* who);
// The same, failing with 0x0B000001 (SI_Initialize) or 0x0B000005 (SI_OpenSafApp).
SOF_UINT SI_Initialize();
SOF_UINT SI_OpenSafApp();

// SAF_Finalize of the open application (0 when none is open); the handle is cleared whatever it
// answers.
SAF_UINT close_app();

// A narrow text as the SAF side takes it: its bytes and their count, without the NUL.
inline const uint8_t* text_bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
inline SAF_UINT text_len(const char* s) { return SAF_UINT(std::strlen(s)); }

inline SOF_UINT SI_MapSafError(uint32_t saf) { return map_saf_result(saf); }

// A required pointer argument and the name its null check reports.
struct Arg {
  const char* name;
  const void* value;
};
// The first null argument is logged as "%s is null!"; true when there is one.
bool any_null(std::initializer_list<Arg> args);

// Logs a failed SAF call as "\"name\" 0x%08X" and returns its mapped result.
SOF_UINT saf_failure(const char* saf_function, uint32_t rv);

// A copy of the application's certificate list, never changed once made: a reader keeps it for
// as long as it holds the reference, whatever other threads read meanwhile.
class UserList;
using UserListRef = std::shared_ptr<const UserList>;
class UserList {
 public:
  // The entries and their bytes copied (certificates and names; a null pointer stays null).
  static UserListRef copy_of(const UserCertList& from);
  const UserCertList& list() const { return list_; }

 private:
  UserCertList list_{};
  std::unique_ptr<uint8_t[]> bytes_;
};

// One reading of the application's certificate list: the copy, and the device hub's mark under
// which it was last found current (no key put in since it was read).
struct ListReading {
  UserListRef list;  // null when no application is open
  winport::hub_mark mark;
};

// The certificate list of the open application, brought up to date first: one look at the device
// hub's mark, the hub listed only when that changed since, and the list read again
// (SAF_EnumCertificates) only when a key was put in since it was read.
ListReading user_list();
// The list as last brought up to date, without looking at the hub: for a call that looks
// afterwards (list_still_current) and so makes one look either way.
ListReading last_user_list();
// After a call that used `r`: true when no key can have come or gone since `r` was current (one
// look at the hub's mark). Otherwise the list is brought up to date into `r` and false returned;
// the call's outcome then stands only when it holds for the key as it is now.
bool list_still_current(ListReading& r);
// SAF_EnumCertificates of the open application now, into a copy that also becomes the list
// user_list() gives; the SAF result.
SAF_UINT read_user_list(UserListRef* out);

// A working buffer for a length n learnt from a query: n + 3072 bytes, offered as n + 2048.
class WorkBuffer {
 public:
  // False (after logging "fn, S_SAF_Malloc, what = 0x%08X" with n + 2048) when it cannot be had.
  bool allocate(uint32_t n, const char* fn, const char* what);
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  SOF_UINT capacity() const { return capacity_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  SOF_UINT capacity_ = 0;
};

// Data input of the functions that honour g_bInDataBase64: decoded first when Base64 input is on
// and the length is not 0; otherwise passed on as given.
class InputData {
 public:
  // 0, or the mapped failure of SAF_Base64_Decode, or 0x0B000100 (`fn` names the function in the
  // allocation message).
  SOF_UINT prepare(const uint8_t* data, SOF_UINT len, const char* fn);
  // The same whatever the setting: Base64 text of a length other than 0 is always decoded.
  SOF_UINT decode(const uint8_t* data, SOF_UINT len, const char* fn);
  const uint8_t* data() const { return data_; }
  SOF_UINT length() const { return len_; }

 private:
  const uint8_t* data_ = nullptr;
  SOF_UINT len_ = 0;
  WorkBuffer decoded_;
};

// The size-query rule for results the library copies itself: a null buffer gets the length and
// 0; a capacity below it gets the length and 0x0B000200; otherwise the bytes and their length.
SOF_UINT put_output(const void* src, uint32_t n, void* out, SOF_UINT* out_len);

}  // namespace sof
