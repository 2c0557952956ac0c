/*
 * Shared helpers for the SAF entry points: returning output through caller buffers, mapping
 * key-layer result codes to SAR codes, and CP936 text and path conversion. put_out, put_outs and
 * answered_by_room keep one rule. A null buffer asks only for the length, a short buffer gets
 * SAR_IndataLenErr with the needed length written back, and a null length pointer is
 * SAR_IndataErr.
 */
#include <cstring>

#include "saf_internal.h"
#include "vkey/key.h"
#include "winport/fs.h"
#include "winport/text.h"

namespace tavi_saf {

// The 16-byte user ID that SM2 signatures hash into Z.
const uint8_t kDefaultId[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

// For example, n = 40 with *len = 32 writes 40 to *len and returns SAR_IndataLenErr without
// copying anything.
SAF_UINT put_out(const uint8_t* p, size_t n, uint8_t* out, SAF_UINT* len) {
  if (!len) return SAR_IndataErr;
  if (n > UINT32_MAX) return SAR_MemoryErr;
  if (!out) {
    *len = SAF_UINT(n);
    return SAR_OK;
  }
  if (*len < n) {
    *len = SAF_UINT(n);
    return SAR_IndataLenErr;
  }
  if (n) std::memcpy(out, p, n);
  *len = SAF_UINT(n);
  return SAR_OK;
}

// Every part is checked before any is written. When one part's buffer is short, each part only
// gets its needed length and no bytes are copied.
SAF_UINT put_outs(std::initializer_list<out_part> parts) {
  bool short_room = false;
  for (const auto& p : parts) {
    if (!p.len) return SAR_IndataErr;
    if (p.value.size() > UINT32_MAX) return SAR_MemoryErr;
    short_room = short_room || (p.out && *p.len < p.value.size());
  }
  for (const auto& p : parts) {
    if (short_room) *p.len = SAF_UINT(p.value.size());
    else put_out(p.value, p.out, p.len);
  }
  return short_room ? SAR_IndataLenErr : SAR_OK;
}

// True means the caller returns rv at once. False means the buffer holds at least `most` bytes and
// the real output may be written.
bool answered_by_room(size_t most, uint8_t* out, SAF_UINT* len, SAF_UINT& rv) {
  if (!len) {
    rv = SAR_IndataErr;
    return true;
  }
  if (out && *len >= most) return false;
  rv = out ? SAR_IndataLenErr : SAR_OK;
  *len = SAF_UINT(most);
  return true;
}

SAF_UINT from_key(int code) {
  // Any positive code counts as a wrong PIN.
  if (code > 0) return SAR_PinErr;
  switch (code) {
    case vkey::k_ok: return SAR_OK;
    case vkey::k_locked:
    case vkey::k_already_locked: return SAR_PinLockedErr;
    case vkey::k_unsupported: return SAR_NotSupportYetErr;
    case vkey::k_no_key:
    case vkey::k_no_type_key:
    case vkey::k_no_session: return SAR_NoKeyErr;
    case vkey::k_label_absent:
    case vkey::k_write_only:
    case vkey::k_no_file:
    case vkey::k_unknown_pair: return SAR_NotFoundErr;
    case vkey::k_past_end:
    case vkey::k_pin_rule:
    case vkey::k_bad_data: return SAR_IndataErr;
    case vkey::k_small_buffer: return SAR_IndataLenErr;
    case vkey::k_not_logged_in: return SAR_NotLoginErr;
    default: return SAR_UnknownErr;
  }
}

std::string to_cp936(const std::string& utf8) {
  std::string whole = winport::utf8_to_acp(utf8);
  // An empty result from non-empty input is taken as a failed conversion.
  if (!whole.empty() || utf8.empty()) return whole;
  // Something did not convert: character by character, "?" for each one that does not.
  std::wstring wide = winport::utf8_to_wide(utf8);
  // When even the wide conversion fails, each input byte becomes one "?".
  if (wide.empty()) return std::string(utf8.size(), '?');
  std::string out;
  for (wchar_t c : wide) {
    std::string one;
    out += winport::from_wide(CP_ACP, std::wstring(1, c), one) && !one.empty() ? one : "?";
  }
  return out;
}

std::string native_path(const std::string& cp936) {
  std::string name = cp936;
  while (!name.empty() && name.back() == '\0') name.pop_back();  // a length that counted the NUL
  // An embedded NUL would cut the C string short, so such a name gives an empty path, as an empty
  // name does.
  if (name.empty() || name.find('\0') != std::string::npos) return std::string();
  return winport::path_from_acp(name.c_str());
}

}  // namespace tavi_saf
