#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "winport/error.h"
#include "winport/text.h"

static_assert(sizeof(wchar_t) == 4, "winport expects a 32-bit wchar_t");

namespace winport {
namespace {

const char* kWide = "UTF-32LE";

const char* charset_of(UINT cp) {
  switch (cp) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
    case CP_GBK:
      return "CP936";
    case CP_UTF8:
      return "UTF-8";
    default:
      return nullptr;
  }
}

// One descriptor per direction and thread; iconv descriptors are not thread-safe.
struct cd_cache {
  iconv_t to_wide_936 = (iconv_t)-1, from_wide_936 = (iconv_t)-1;
  iconv_t to_wide_utf8 = (iconv_t)-1, from_wide_utf8 = (iconv_t)-1;
  ~cd_cache() {
    for (iconv_t cd : {to_wide_936, from_wide_936, to_wide_utf8, from_wide_utf8})
      if (cd != (iconv_t)-1) iconv_close(cd);
  }
};

iconv_t get_cd(UINT cp, bool to_wide) {
  thread_local cd_cache cache;
  const char* cs = charset_of(cp);
  if (!cs) return (iconv_t)-1;
  bool utf8 = (cp == CP_UTF8);
  iconv_t& slot = utf8 ? (to_wide ? cache.to_wide_utf8 : cache.from_wide_utf8)
                       : (to_wide ? cache.to_wide_936 : cache.from_wide_936);
  if (slot == (iconv_t)-1) slot = to_wide ? iconv_open(kWide, cs) : iconv_open(cs, kWide);
  else iconv(slot, nullptr, nullptr, nullptr, nullptr);  // reset shift state
  return slot;
}

// Converts the whole input; false on invalid or incomplete input.
bool run_iconv(iconv_t cd, const char* in, size_t in_len, std::string& out) {
  out.clear();
  if (in_len == 0) return true;
  out.resize(in_len * 4 + 16);
  char* ip = const_cast<char*>(in);
  size_t il = in_len;
  size_t produced = 0;
  for (;;) {
    char* op = &out[produced];
    size_t ol = out.size() - produced;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    produced = out.size() - ol;
    if (r != (size_t)-1) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    return false;  // EILSEQ or EINVAL
  }
  out.resize(produced);
  return true;
}

bool convert_to_wide(UINT cp, const char* in, size_t n, std::wstring& out) {
  iconv_t cd = get_cd(cp, true);
  if (cd == (iconv_t)-1) return false;
  std::string bytes;
  if (!run_iconv(cd, in, n, bytes)) return false;
  out.assign(bytes.size() / 4, L'\0');
  if (!out.empty()) std::memcpy(&out[0], bytes.data(), out.size() * 4);
  return true;
}

bool convert_from_wide(UINT cp, const wchar_t* in, size_t n, std::string& out) {
  iconv_t cd = get_cd(cp, false);
  if (cd == (iconv_t)-1) return false;
  return run_iconv(cd, reinterpret_cast<const char*>(in), n * 4, out);
}

}  // namespace

bool to_wide(UINT cp, const std::string& in, std::wstring& out) {
  if (convert_to_wide(cp, in.data(), in.size(), out)) return true;
  out.clear();
  return false;
}

bool from_wide(UINT cp, const std::wstring& in, std::string& out) {
  if (convert_from_wide(cp, in.data(), in.size(), out)) return true;
  out.clear();
  return false;
}

std::wstring utf8_to_wide(const std::string& s) {
  std::wstring w;
  to_wide(CP_UTF8, s, w);
  return w;
}
std::string wide_to_utf8(const std::wstring& s) {
  std::string r;
  from_wide(CP_UTF8, s, r);
  return r;
}
std::wstring acp_to_wide(const std::string& s) {
  std::wstring w;
  to_wide(CP_ACP, s, w);
  return w;
}
std::string wide_to_acp(const std::wstring& s) {
  std::string r;
  from_wide(CP_ACP, s, r);
  return r;
}
std::string acp_to_utf8(const std::string& s) { return wide_to_utf8(acp_to_wide(s)); }
std::string utf8_to_acp(const std::string& s) { return wide_to_acp(utf8_to_wide(s)); }

std::u16string to_utf16le(const std::wstring& s) {
  std::u16string out;
  out.reserve(s.size());
  for (wchar_t wc : s) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c > 0xFFFF ? 0xFFFD : c));
    }
  }
  return out;
}

std::wstring from_utf16le(const char16_t* s, size_t n) {
  std::wstring out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

}  // namespace winport

using namespace winport;

extern "C" int MultiByteToWideChar(UINT cp, DWORD, LPCCH src, int src_len, LPWSTR dst, int dst_chars) {
  if (!src || src_len == 0 || src_len < -1 || dst_chars < 0 || (dst_chars > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!charset_of(cp)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = src_len == -1 ? std::strlen(src) + 1 : static_cast<size_t>(src_len);
  std::wstring w;
  if (!convert_to_wide(cp, src, n, w)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  int need = static_cast<int>(w.size());
  if (dst_chars == 0) return need;
  if (dst_chars < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, w.data(), w.size() * sizeof(wchar_t));
  return need;
}

extern "C" int WideCharToMultiByte(UINT cp, DWORD, LPCWCH src, int src_len, LPSTR dst, int dst_bytes, LPCCH,
                                   LPBOOL used_default) {
  if (used_default) *used_default = FALSE;
  if (!src || src_len == 0 || src_len < -1 || dst_bytes < 0 || (dst_bytes > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!charset_of(cp)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = src_len == -1 ? std::wcslen(src) + 1 : static_cast<size_t>(src_len);
  std::string s;
  if (!convert_from_wide(cp, src, n, s)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  int need = static_cast<int>(s.size());
  if (dst_bytes == 0) return need;
  if (dst_bytes < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, s.data(), s.size());
  return need;
}

extern "C" UINT GetACP(void) { return 936; }
extern "C" UINT GetOEMCP(void) { return 936; }
extern "C" LANGID GetSystemDefaultLangID(void) { return 2052; }
extern "C" LANGID GetUserDefaultLangID(void) { return 2052; }
