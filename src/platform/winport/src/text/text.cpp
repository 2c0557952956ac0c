/*
 * Converts between 32-bit wchar_t text and code page 936 or UTF-8 through iconv, and builds the
 * Windows conversion calls on top. decode and encode drive run_iconv in a loop. At each
 * unconvertible unit they either fail (strict) or append a replacement, skip the unit, reset the
 * descriptor and resume. Descriptors come from get_cd, which caches them per thread and resets
 * them on reuse. The UTF-16 helpers handle surrogate pairs by hand, without iconv.
 */
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "winport/error.h"
#include "winport/text.h"

// decode and encode treat UTF-32LE output and input as 4-byte wchar_t units, so everything below
// depends on this.
static_assert(sizeof(wchar_t) == 4, "winport expects a 32-bit wchar_t");

namespace winport {
namespace {

const char* kWide = "UTF-32LE";

// The ANSI, OEM and thread code page aliases all map to CP936. Any other code page returns
// nullptr, which makes get_cd and both API calls fail.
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
  // (iconv_t)-1 marks an unopened slot; it is also what iconv_open returns on failure.
  iconv_t to_wide_936 = (iconv_t)-1, from_wide_936 = (iconv_t)-1;
  iconv_t to_wide_utf8 = (iconv_t)-1, from_wide_utf8 = (iconv_t)-1;
  // At thread exit, only slots that were actually opened are closed.
  ~cd_cache() {
    for (iconv_t cd : {to_wide_936, from_wide_936, to_wide_utf8, from_wide_utf8})
      if (cd != (iconv_t)-1) iconv_close(cd);
  }
};

// Opens the descriptor lazily, once per thread and direction. Later calls reset its shift state so
// no state carries over from a previous conversion. If iconv_open fails the slot stays -1, and the
// open is retried next call.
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

// What stands for a unit that does not convert when the caller does not ask for a failure: U+FFFD
// in UTF-8 text; in code page 936, its default characters U+30FB (to wide) and '?' (from wide).
constexpr wchar_t kUtf8Replacement = 0xFFFD;
constexpr wchar_t kAcpReplacement = 0x30FB;

// Runs iconv over the input. Stops at the first unit it cannot convert: false, with `*in`/`*left`
// at that unit and `err` EILSEQ (invalid) or EINVAL (cut off at the end).
bool run_iconv(iconv_t cd, const char** in, size_t* left, std::string& out, int& err) {
  size_t produced = out.size();
  // Output is appended after what out already holds, so decode accumulates across calls. The first
  // guess is 4 bytes per input byte plus 16, doubled on each E2BIG.
  out.resize(produced + *left * 4 + 16);
  for (;;) {
    char* ip = const_cast<char*>(*in);
    char* op = &out[produced];
    size_t ol = out.size() - produced;
    size_t r = iconv(cd, &ip, left, &op, &ol);
    // produced is recomputed from the space left, so output written before an error or E2BIG is
    // kept.
    produced = out.size() - ol;
    *in = ip;
    if (r != (size_t)-1) {
      out.resize(produced);
      return true;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    err = errno;
    out.resize(produced);
    return false;
  }
}

// Length of the longest start of a UTF-8 sequence at `p` (at least 1): the bytes one U+FFFD
// stands for, as Unicode recommends.
size_t utf8_invalid_run(const unsigned char* p, size_t n) {
  unsigned char b = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // lo and hi narrow the first continuation byte for E0, ED, F0 and F4, which excludes overlong
  // forms, surrogates and values past U+10FFFF. After that byte the range resets to 80..BF.
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b == 0xE0) need = 2, lo = 0xA0;
  else if (b == 0xED) need = 2, hi = 0x9F;
  else if (b >= 0xE1 && b <= 0xEF) need = 2;
  else if (b == 0xF0) need = 3, lo = 0x90;
  else if (b == 0xF4) need = 3, hi = 0x8F;
  else if (b >= 0xF1 && b <= 0xF3) need = 3;
  else return 1;
  size_t i = 1;
  // For E2 82 41: E2 needs 2, 82 is in range and 41 is not, so it returns 2. One U+FFFD replaces
  // E2 82 and decoding resumes at 41. The i < n bound stops a sequence cut off at the end at the
  // bytes actually present.
  for (; i <= need && i < n; ++i) {
    if (p[i] < lo || p[i] > hi) break;
    lo = 0x80, hi = 0xBF;
  }
  return i;
}

// In strict mode the first bad unit returns false and out stays empty, since out is filled only at
// the end.
bool decode(UINT cp, const char* in, size_t n, bool strict, std::wstring& out) {
  out.clear();
  iconv_t cd = get_cd(cp, true);
  if (cd == (iconv_t)-1) return false;
  std::string bytes;
  const bool utf8 = cp == CP_UTF8;
  while (n) {
    int err = 0;
    if (run_iconv(cd, &in, &n, bytes, err)) break;
    if (strict) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    size_t skip;
    if (utf8) {
      skip = utf8_invalid_run(p, n);
    } else {
      // A lead byte takes the next byte with it, as Windows does, unless that is the end or a NUL.
      skip = (p[0] >= 0x81 && p[0] <= 0xFE && n > 1 && p[1] != 0) ? 2 : 1;
    }
    uint32_t r = static_cast<uint32_t>(utf8 ? kUtf8Replacement : kAcpReplacement);
    bytes.append(reinterpret_cast<const char*>(&r), 4);  // UTF-32LE on a little-endian machine
    in += skip;
    n -= skip;
    // The reset after a skip keeps state left by the bad bytes from affecting the rest.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // bytes holds UTF-32LE, copied unit for unit into wchar_t.
  out.assign(bytes.size() / 4, L'\0');
  if (!out.empty()) std::memcpy(&out[0], bytes.data(), out.size() * 4);
  return true;
}

bool encode(UINT cp, const wchar_t* in, size_t n, bool strict, const std::string& default_char, std::string& out,
            bool& used_default) {
  out.clear();
  used_default = false;
  iconv_t cd = get_cd(cp, false);
  if (cd == (iconv_t)-1) return false;
  const char* p = reinterpret_cast<const char*>(in);
  size_t left = n * 4;
  while (left) {
    int err = 0;
    if (run_iconv(cd, &p, &left, out, err)) break;
    if (strict) return false;
    out += cp == CP_UTF8 ? std::string("\xEF\xBF\xBD") : default_char;
    used_default = true;
    // Skips exactly one 4-byte wchar_t. The clamp keeps left from underflowing if fewer than 4
    // bytes remain.
    p += 4;
    left -= left < 4 ? left : 4;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return true;
}

}  // namespace

// Strict conversion; on failure out is cleared, so callers never see partial text.
bool to_wide(UINT cp, const std::string& in, std::wstring& out) {
  if (decode(cp, in.data(), in.size(), true, out)) return true;
  out.clear();
  return false;
}

bool from_wide(UINT cp, const std::wstring& in, std::string& out) {
  bool used = false;
  if (encode(cp, in.data(), in.size(), true, "?", out, used)) return true;
  out.clear();
  return false;
}

namespace {
// These ignore decode and encode's result, so an unsupported code page yields an empty string.
std::wstring decode_replacing(UINT cp, const std::string& s) {
  std::wstring w;
  decode(cp, s.data(), s.size(), false, w);
  return w;
}
std::string encode_replacing(UINT cp, const std::wstring& w) {
  std::string s;
  bool used = false;
  encode(cp, w.data(), w.size(), false, "?", s, used);
  return s;
}
}  // namespace

std::wstring utf8_to_wide(const std::string& s) { return decode_replacing(CP_UTF8, s); }
std::string wide_to_utf8(const std::wstring& s) { return encode_replacing(CP_UTF8, s); }
std::wstring acp_to_wide(const std::string& s) { return decode_replacing(CP_ACP, s); }
std::string wide_to_acp(const std::wstring& s) { return encode_replacing(CP_ACP, s); }
// These go through wide text, so invalid units are replaced at each step.
std::string acp_to_utf8(const std::string& s) { return wide_to_utf8(acp_to_wide(s)); }
std::string utf8_to_acp(const std::string& s) { return wide_to_acp(utf8_to_wide(s)); }

// For example, U+1F600 minus 0x10000 is 0xF600, which gives D83D DE00. Values above 0x10FFFF
// become U+FFFD, and lone surrogate values pass through unchanged.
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

// A high surrogate followed by a low one combines into one code point; an unpaired surrogate is
// copied as is.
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

// With src_len -1 the input's terminating NUL is converted too, so the count includes it.
// dst_chars 0 returns the needed count without writing. Every failure sets the last error and
// returns 0.
extern "C" int MultiByteToWideChar(UINT cp, DWORD flags, LPCCH src, int src_len, LPWSTR dst, int dst_chars) {
  if (!src || src_len == 0 || src_len < -1 || dst_chars < 0 || (dst_chars > 0 && !dst) || !charset_of(cp)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // UTF-8 takes no flag but MB_ERR_INVALID_CHARS; the others are no-ops for 936 (its text is
  // precomposed), except asking for both forms at once.
  if ((cp == CP_UTF8 && (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS))) ||
      (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS | MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS)) ||
      (flags & (MB_PRECOMPOSED | MB_COMPOSITE)) == (MB_PRECOMPOSED | MB_COMPOSITE)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t n = src_len == -1 ? std::strlen(src) + 1 : static_cast<size_t>(src_len);
  std::wstring w;
  if (!decode(cp, src, n, (flags & MB_ERR_INVALID_CHARS) != 0, w)) {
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

extern "C" int WideCharToMultiByte(UINT cp, DWORD flags, LPCWCH src, int src_len, LPSTR dst, int dst_bytes,
                                   LPCCH default_char, LPBOOL used_default) {
  if (!src || src_len == 0 || src_len < -1 || dst_bytes < 0 || (dst_bytes > 0 && !dst) || !charset_of(cp)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (cp == CP_UTF8) {
    // UTF-8 has no default character; only WC_ERR_INVALID_CHARS asks anything of it.
    if (flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (default_char || used_default) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  } else if (flags & ~static_cast<DWORD>(WC_NO_BEST_FIT_CHARS | WC_COMPOSITECHECK | WC_DEFAULTCHAR | WC_DISCARDNS |
                                        WC_SEPCHARS)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t n = src_len == -1 ? std::wcslen(src) + 1 : static_cast<size_t>(src_len);
  std::string s;
  bool used = false;
  // The caller's default character is the first character of its text (one or two bytes).
  std::string def = "?";
  if (default_char && *default_char) {
    const auto b = static_cast<unsigned char>(default_char[0]);
    def.assign(default_char, (b >= 0x81 && b <= 0xFE && default_char[1]) ? 2 : 1);
  }
  if (!encode(cp, src, n, (flags & WC_ERR_INVALID_CHARS) != 0, def, s, used)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // used_default is also written on a size-only query.
  if (used_default) *used_default = used ? TRUE : FALSE;
  int need = static_cast<int>(s.size());
  if (dst_bytes == 0) return need;
  if (dst_bytes < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, s.data(), s.size());
  return need;
}

// Fixed answers, independent of the Linux locale; 936 matches the charset that charset_of uses for
// CP_ACP and CP_OEMCP.
extern "C" UINT GetACP(void) { return 936; }
extern "C" UINT GetOEMCP(void) { return 936; }
extern "C" LANGID GetSystemDefaultLangID(void) { return 2052; }
extern "C" LANGID GetUserDefaultLangID(void) { return 2052; }
