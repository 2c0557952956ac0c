#include "conversions.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "velora/xencoding.h"
#include "winport/text.h"

namespace tavi {
namespace sof_com {

namespace {
// Shared by every object of the process, as the interface's callers expect; atomic only so that
// objects on different threads do not tear it.
std::atomic<uint32_t> g_last{0};

UINT local_code_page() { return GetSystemDefaultLangID() == 0x0804 ? CP_ACP : CP_GBK; }
}  // namespace

uint32_t last_result() { return g_last.load(std::memory_order_relaxed); }
void set_last_result(uint32_t value) { g_last.store(value, std::memory_order_relaxed); }

text_arg::text_arg(BSTR text) {
  const std::wstring wide = winport::bstr_to_wide(text);
  const UINT cp = local_code_page();
  // With its terminator, so the text ends at a first NUL as the system conversion does.
  int n = WideCharToMultiByte(cp, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return;
  text_.assign(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(cp, 0, wide.c_str(), -1, &text_[0], n, nullptr, nullptr);
  text_.resize(std::strlen(text_.c_str()));
}

text_arg::~text_arg() {
  if (!text_.empty()) OPENSSL_cleanse(&text_[0], text_.size());
}

b64_arg::b64_arg(BSTR text) {
  const UINT chars = SysStringLen(text);
  buffer_.resize(size_t(chars) + 1024);
  if (chars == 0) return;
  _bstr_t copy(text, true);
  const char* narrow = copy;  // throws _com_error when the text does not convert
  const std::string encoded(narrow ? narrow : "");
  if (encoded.empty()) return;
  SOF_UINT len = static_cast<SOF_UINT>(buffer_.size());
  result_ = SOF_Base64Decode(reinterpret_cast<const uint8_t*>(encoded.data()), static_cast<SOF_UINT>(encoded.size()),
                             buffer_.data(), &len);
  if (result_ != SOR_OK) {
    set_last_result(result_);
    return;
  }
  length_ = len <= buffer_.size() ? len : 0;
}

std::string plain_arg(BSTR text) {
  const std::wstring wide = winport::bstr_to_wide(text);
  xstr_w2a narrow(wide.c_str(), static_cast<uint32_t>(wide.size()));
  return narrow.buffer ? std::string(narrow.buffer, narrow.length) : std::string();
}

void put_text(BSTR* out, const char* bytes, size_t size) {
  if (!out) return;
  const size_t n = bytes ? ::strnlen(bytes, size) : 0;
  const std::string narrow(bytes ? bytes : "", n);
  xstr_a2w wide(narrow.c_str(), static_cast<uint32_t>(narrow.size()));
  *out = SysAllocString(wide.buffer && n ? wide.buffer : L"");
}

void put_text(BSTR* out, xbuffer& buffer) {
  const char* text = buffer.c_str();
  put_text(out, text, buffer.length());
}

void put_base64(BSTR* out, const uint8_t* bytes, uint32_t size) {
  const uint32_t capacity = std::max<uint32_t>(8192u, static_cast<uint32_t>(1.4f * static_cast<float>(size)));
  xbuffer buffer(capacity);
  SOF_UINT len = capacity;
  const uint32_t rv = SOF_Base64Encode(bytes, size, buffer.data(), &len);
  buffer.set_length(len <= capacity ? len : 0);
  set_last_result(rv);
  put_text(out, buffer);
}

// velora's string forms: length query, a buffer of the size plus one byte, the conversion.
std::string ansi_to_utf8_string(const std::string& text) { return xencoding_ansi_to_utf8(text); }
std::string utf8_to_ansi_string(const std::string& text) { return xencoding_utf8_to_ansi(text); }

bool declares_utf8(const std::string& xml) {
  return xml.find("encoding=\"utf-8\"") != std::string::npos || xml.find("encoding=\"UTF-8\"") != std::string::npos;
}

}  // namespace sof_com
}  // namespace tavi
