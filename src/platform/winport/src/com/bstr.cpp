// BSTRs as COM keeps them (a 4-byte byte length, UTF-16 units, a NUL unit), _bstr_t and the
// conversions to and from 936 text.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "winport/com.h"
#include "winport/text.h"

namespace {

// The length prefix sits just before the pointer handed out, so a BSTR points at its first
// character.
constexpr size_t kPrefix = sizeof(uint32_t);

// A BSTR of `bytes` bytes copied from `source` (zeroed when null), with two NUL bytes after them.
BSTR make(const void* source, size_t bytes) {
  // Keeps both the stored uint32 length and the allocation size from overflowing; an oversized
  // request gives nullptr.
  if (bytes > UINT32_MAX - kPrefix - 2) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + 2));
  if (!block) return nullptr;
  uint32_t n = static_cast<uint32_t>(bytes);
  std::memcpy(block, &n, sizeof n);
  if (source)
    std::memcpy(block + kPrefix, source, bytes);
  else
    std::memset(block + kPrefix, 0, bytes);
  block[kPrefix + bytes] = 0;
  block[kPrefix + bytes + 1] = 0;
  // SysFreeString steps back by kPrefix to reach the block that malloc returned.
  return reinterpret_cast<BSTR>(block + kPrefix);
}

// Stored as UTF-16LE units whatever the width of wchar_t.
BSTR from_wide(const wchar_t* text, size_t chars) {
  std::u16string units = winport::to_utf16le(std::wstring(text, chars));
  return make(units.data(), units.size() * sizeof(char16_t));
}

uint32_t byte_length(BSTR text) {
  uint32_t n = 0;
  std::memcpy(&n, reinterpret_cast<const unsigned char*>(text) - kPrefix, sizeof n);
  return n;
}

// 936 text of the wide text, the NUL included; throws _com_error when it does not convert.
std::string to_acp(const std::wstring& wide) {
  // Converting size()+1 characters includes the NUL. The first call only sizes the result and the
  // second fills it.
  int need = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()) + 1, nullptr, 0, nullptr,
                                 nullptr);
  if (need <= 0) _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
  std::string out(static_cast<size_t>(need), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()) + 1, &out[0], need, nullptr,
                          nullptr) != need)
    _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
  return out;
}

}  // namespace

extern "C" BSTR SysAllocString(const OLECHAR* text) { return text ? from_wide(text, std::wcslen(text)) : nullptr; }

extern "C" BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
  // Null text gives a zero-filled string of chars units, limited like make.
  if (!text) return chars > (UINT32_MAX - kPrefix - 2) / 2 ? nullptr : make(nullptr, size_t{chars} * 2);
  return from_wide(text, chars);
}

// A raw byte copy, so odd lengths are kept; null source gives zeros.
extern "C" BSTR SysAllocStringByteLen(LPCSTR source, UINT bytes) { return make(source, bytes); }

extern "C" void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<unsigned char*>(text) - kPrefix);
}

// Counts UTF-16 units, dropping an odd trailing byte; null gives 0.
extern "C" UINT SysStringLen(BSTR text) { return text ? byte_length(text) / 2 : 0; }

extern "C" UINT SysStringByteLen(BSTR text) { return text ? byte_length(text) : 0; }

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

namespace winport {
std::wstring bstr_to_wide(BSTR text) { return text ? from_utf16le(text, SysStringLen(text)) : std::wstring(); }
}  // namespace winport

namespace _com_util {

// The result comes from new[] and includes the NUL.
char* ConvertBSTRToString(BSTR text) {
  if (!text) return nullptr;
  std::string narrow = to_acp(winport::bstr_to_wide(text));
  char* out = new (std::nothrow) char[narrow.size()];
  if (!out) _com_issue_error(E_OUTOFMEMORY);
  std::memcpy(out, narrow.data(), narrow.size());
  return out;
}

BSTR ConvertStringToBSTR(const char* text) {
  if (!text) return nullptr;
  std::wstring wide;
  // Empty text skips conversion and gives an empty BSTR rather than null.
  if (*text && !winport::to_wide(CP_ACP, text, wide)) _com_issue_error(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
  BSTR out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (!out) _com_issue_error(E_OUTOFMEMORY);
  return out;
}

}  // namespace _com_util

// ---- _bstr_t ----

_bstr_t::_bstr_t() noexcept = default;

_bstr_t::_bstr_t(const _bstr_t& other) : _bstr_t() { reset(other.copy()); }

_bstr_t::_bstr_t(_bstr_t&& other) noexcept : str_(other.Detach()) {}

_bstr_t::_bstr_t(const char* text) : str_(_com_util::ConvertStringToBSTR(text)) {}

_bstr_t::_bstr_t(const wchar_t* text) : str_(SysAllocString(text)) {
  if (text && !str_) _com_issue_error(E_OUTOFMEMORY);
}

// With copy false, the object takes ownership of text as it is.
_bstr_t::_bstr_t(BSTR text, bool copy) : str_(text) {
  if (copy && text) {
    str_ = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text));
    if (!str_) _com_issue_error(E_OUTOFMEMORY);
  }
}

_bstr_t::~_bstr_t() { SysFreeString(str_); }

// Frees the old string unless it is the same pointer, and drops the cached conversions so they are
// rebuilt from the new string.
void _bstr_t::reset(BSTR text) {
  if (text != str_) SysFreeString(str_);
  str_ = text;
  wide_.reset();
  narrow_.reset();
}

_bstr_t& _bstr_t::operator=(const _bstr_t& other) {
  if (this != &other) reset(other.copy());
  return *this;
}

_bstr_t& _bstr_t::operator=(_bstr_t&& other) noexcept {
  if (this != &other) reset(other.Detach());
  return *this;
}

_bstr_t& _bstr_t::operator=(const char* text) {
  reset(_com_util::ConvertStringToBSTR(text));
  return *this;
}

// Builds a temporary first, so a failed allocation throws before this object changes.
_bstr_t& _bstr_t::operator=(const wchar_t* text) {
  *this = _bstr_t(text);
  return *this;
}

// Joins the bytes into a new BSTR. A null other leaves this unchanged, and a null str_ contributes
// 0 bytes.
_bstr_t& _bstr_t::operator+=(const _bstr_t& other) {
  if (!other.str_) return *this;
  uint32_t a = SysStringByteLen(str_), b = SysStringByteLen(other.str_);
  BSTR joined = SysAllocStringByteLen(nullptr, a + b);
  if (!joined) _com_issue_error(E_OUTOFMEMORY);
  if (a) std::memcpy(joined, str_, a);
  std::memcpy(reinterpret_cast<char*>(joined) + a, other.str_, b);
  reset(joined);
  return *this;
}

_bstr_t _bstr_t::operator+(const _bstr_t& other) const {
  _bstr_t out(*this);
  out += other;
  return out;
}

// The conversion is cached in wide_, and the pointer stays valid until the next reset or Detach.
_bstr_t::operator const wchar_t*() const {
  if (!str_) return nullptr;
  if (!wide_) wide_.reset(new std::wstring(winport::bstr_to_wide(str_)));
  return wide_->c_str();
}

_bstr_t::operator const char*() const {
  if (!str_) return nullptr;
  if (!narrow_) {
    std::string text = to_acp(winport::bstr_to_wide(str_));
    text.pop_back();  // the NUL that to_acp converted along
    narrow_.reset(new std::string(std::move(text)));
  }
  return narrow_->c_str();
}

bool _bstr_t::operator==(const _bstr_t& other) const noexcept {
  uint32_t a = SysStringByteLen(str_), b = SysStringByteLen(other.str_);
  // Null and empty strings compare equal, since both have length 0.
  return a == b && (a == 0 || std::memcmp(str_, other.str_, a) == 0);
}

bool _bstr_t::operator==(const wchar_t* other) const {
  return winport::bstr_to_wide(str_) == std::wstring(other ? other : L"");
}

unsigned int _bstr_t::length() const noexcept { return SysStringLen(str_); }

// Frees the current string so a callee can store a new one through the returned address.
BSTR* _bstr_t::GetAddress() {
  reset(nullptr);
  return &str_;
}

BSTR _bstr_t::copy(bool copy) const {
  // copy(false) returns the owned pointer itself, not a copy.
  if (!copy || !str_) return str_;
  BSTR out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(str_), SysStringByteLen(str_));
  if (!out) _com_issue_error(E_OUTOFMEMORY);
  return out;
}

void _bstr_t::Attach(BSTR text) { reset(text); }

// Gives up ownership without freeing; the caller must free the result.
BSTR _bstr_t::Detach() noexcept {
  BSTR out = str_;
  str_ = nullptr;
  wide_.reset();
  narrow_.reset();
  return out;
}
