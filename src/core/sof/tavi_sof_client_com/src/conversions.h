// Argument and result conversions of the SOF COM methods, and the process-wide last result.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tavi_sof_client/sof_api.h"
#include "velora/xbuffer.h"
#include "winport/com.h"

namespace tavi {
namespace sof_com {

// Server codes written to the last result.
constexpr uint32_t kArgumentError = SOR_IndataErr;  // a required argument is absent, empty or out of range
constexpr uint32_t kGmTspError = SOR_UnknownErr;    // any failure of the GM time-stamp methods

uint32_t last_result();
void set_last_result(uint32_t value);

// True for a present, non-empty BSTR.
inline bool given(BSTR text) { return SysStringLen(text) > 0; }

// Conversion 1: the BSTR as NUL-terminated local-code-page text (wiped when it goes, since PINs pass
// through it). A null BSTR gives the empty text.
class text_arg {
 public:
  explicit text_arg(BSTR text);
  explicit text_arg(std::string text) : text_(std::move(text)) {}
  ~text_arg();
  text_arg(const text_arg&) = delete;
  text_arg& operator=(const text_arg&) = delete;
  const char* c_str() const { return text_.c_str(); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(text_.c_str()); }
  SOF_UINT size() const { return static_cast<SOF_UINT>(text_.size()); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Conversion 2: the BSTR's Base64 text decoded by SOF_Base64Decode into a buffer of the text's
// length plus 1,024 bytes. An empty text gives no bytes; a failing decode gives no bytes, writes its
// code to the last result and is kept in `result`. The buffer is there even when it holds nothing.
class b64_arg {
 public:
  explicit b64_arg(BSTR text);
  const uint8_t* data() const { return buffer_.data(); }
  SOF_UINT size() const { return length_; }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + length_); }
  uint32_t result() const { return result_; }

 private:
  std::vector<uint8_t> buffer_;
  SOF_UINT length_ = 0;
  uint32_t result_ = SOR_OK;
};

// Conversion 3: the BSTR as narrow text through the utility library's wide-to-narrow holder.
std::string plain_arg(BSTR text);

// Conversion 4: a new BSTR of the bytes up to their first zero (nothing written for a null `out`).
void put_text(BSTR* out, const char* bytes, size_t size);
inline void put_text(BSTR* out, const std::string& text) { put_text(out, text.data(), text.size()); }
// The buffer's text: terminated at its length (see xbuffer::c_str).
void put_text(BSTR* out, xbuffer& buffer);

// Conversion 5: the bytes as Base64 text; the encode's result becomes the last result.
void put_base64(BSTR* out, const uint8_t* bytes, uint32_t size);

// Conversion 6: `call(buffer, &length)` first with no buffer, then into a buffer of the reported
// length plus `margin`. Returns the SOF result; on success `out` holds the bytes (length zero when
// the reported length exceeds the buffer).
template <class Call>
uint32_t length_query(Call call, uint32_t margin, xbuffer& out) {
  SOF_UINT len = 0;
  uint32_t rv = call(nullptr, &len);
  if (rv != SOR_OK) return rv;
  const uint64_t want = uint64_t(len) + margin;
  if (want > UINT32_MAX) return SOR_MemoryErr;
  out.alloc(static_cast<uint32_t>(want));
  if (out.empty()) return SOR_MemoryErr;
  SOF_UINT size = out.capacity();
  rv = call(out.data(), &size);
  if (rv == SOR_OK) out.set_length(size <= out.capacity() ? size : 0);
  return rv;
}

// Conversion 7: ANSI <-> UTF-8 of NUL-terminated texts; empty on any failure.
std::string ansi_to_utf8_string(const std::string& text);
std::string utf8_to_ansi_string(const std::string& text);
// An XML text is sent as UTF-8 when it declares encoding="utf-8" or encoding="UTF-8".
bool declares_utf8(const std::string& xml);

}  // namespace sof_com
}  // namespace tavi
