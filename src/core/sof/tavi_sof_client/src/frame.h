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

// The certificate list of the open application, read in place; null when none is open. When a key
// was put in since the list was read, it is read again first (SAF_EnumCertificates).
const UserCertList* user_list();

// A working buffer for a length n learnt from a query: n + 3072 bytes, offered as n + 2048.
class WorkBuffer {
 public:
  // False (after logging "fn, S_SAF_Malloc, what = 0x%08X" with n + 2048) when it cannot be had.
  bool allocate(uint32_t n, const char* fn, const char* what);
  uint8_t* data() { return bytes_.get(); }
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
