// Path placeholders: "{commonappdata}", "{tmp}" and "{locallow}".
#include <cstring>
#include <cwchar>
#include <string>

#include "velora/xlog.h"
#include "velora/xstring.h"
#include "winport/error.h"
#include "winport/fs.h"

namespace {

// Narrow-character policy for expand: the placeholder texts, the pieces used to derive LocalLow,
// and the two folder lookups, which log and return false on failure.
struct narrow_api {
  using ch = char;
  using str = std::string;
  static constexpr const char* commonappdata = "{commonappdata}";
  static constexpr const char* tmp = "{tmp}";
  static constexpr const char* locallow = "{locallow}";
  static constexpr const char* local = "Local";
  static constexpr const char* local_low = "LocalLow";
  static bool special_folder(int csidl, str& out) {
    char buf[MAX_PATH] = {};
    // FALSE asks the shell not to create the folder, so an absent folder fails the lookup.
    if (SHGetSpecialFolderPathA(nullptr, buf, csidl, FALSE) != TRUE) {
      XLOG_ERROR("xstr_get_real_path->SHGetSpecialFolderPathA %u\n", (unsigned)GetLastError());
      return false;
    }
    out = buf;
    return true;
  }
  static bool temp_folder(str& out) {
    char buf[MAX_PATH] = {};
    DWORD n = GetTempPathA(MAX_PATH, buf);
    // 0 means failure; a value of MAX_PATH or more is the size GetTempPathA would need, and that
    // case is logged as ERROR_INSUFFICIENT_BUFFER.
    if (n == 0 || n >= MAX_PATH) {
      XLOG_ERROR("xstr_get_real_path->GetTempPathA %u\n", (unsigned)(n ? ERROR_INSUFFICIENT_BUFFER : GetLastError()));
      return false;
    }
    out.assign(buf, n);
    return true;
  }
};

// Wide twin of narrow_api with the same member names, so expand, expand_into and expand_string
// work for both through Api.
struct wide_api {
  using ch = wchar_t;
  using str = std::wstring;
  static constexpr const wchar_t* commonappdata = L"{commonappdata}";
  static constexpr const wchar_t* tmp = L"{tmp}";
  static constexpr const wchar_t* locallow = L"{locallow}";
  static constexpr const wchar_t* local = L"Local";
  static constexpr const wchar_t* local_low = L"LocalLow";
  static bool special_folder(int csidl, str& out) {
    wchar_t buf[MAX_PATH] = {};
    if (SHGetSpecialFolderPathW(nullptr, buf, csidl, FALSE) != TRUE) {
      XLOG_ERROR_W(L"xstr_get_real_path->SHGetSpecialFolderPathW %u\n", (unsigned)GetLastError());
      return false;
    }
    out = buf;
    return true;
  }
  static bool temp_folder(str& out) {
    wchar_t buf[MAX_PATH] = {};
    DWORD n = GetTempPathW(MAX_PATH, buf);
    if (n == 0 || n >= MAX_PATH) {
      XLOG_ERROR_W(L"xstr_get_real_path->GetTempPathW %u\n",
                   (unsigned)(n ? ERROR_INSUFFICIENT_BUFFER : GetLastError()));
      return false;
    }
    out.assign(buf, n);
    return true;
  }
};

template <class Str>
Str replace_every(const Str& src, const Str& from, const Str& to) {
  Str out;
  size_t pos = 0;
  // Scanning resumes after each match, so inserted text is never rescanned: "{tmp}\a;{tmp}" with
  // "C:\T" becomes "C:\T\a;C:\T".
  for (size_t m = src.find(from); m != Str::npos; m = src.find(from, pos)) {
    out.append(src, pos, m - pos);
    out += to;
    pos = m + from.size();
  }
  out.append(src, pos, Str::npos);
  return out;
}

// 0 with the expansion in `out`, or -21 (a folder could not be found).
template <class Api>
int expand(const typename Api::ch* src, typename Api::str& out) {
  using str = typename Api::str;
  str text(src);
  str folder;
  // Only the first placeholder kind found, in this order, is expanded before returning, so
  // "{commonappdata}\{tmp}" keeps its "{tmp}".
  if (text.find(Api::commonappdata) != str::npos) {
    if (!Api::special_folder(CSIDL_COMMON_APPDATA, folder)) return -21;
    out = replace_every(text, str(Api::commonappdata), folder);
    return 0;
  }
  if (text.find(Api::tmp) != str::npos) {
    if (!Api::temp_folder(folder)) return -21;
    // The temp path ends with a separator, and dropping it lets "{tmp}\x" expand without a doubled
    // separator.
    if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    out = replace_every(text, str(Api::tmp), folder);
    return 0;
  }
  if (text.find(Api::locallow) != str::npos) {
    if (!Api::special_folder(CSIDL_LOCAL_APPDATA, folder)) return -21;
    size_t at = folder.find(Api::local);
    if (at == str::npos) return -1;  // no LocalLow sibling
    folder.replace(at, str::npos, Api::local_low);
    out = replace_every(text, str(Api::locallow), folder);
    return 0;
  }
  // With no placeholder, the text is returned unchanged with 0.
  out = text;
  return 0;
}

template <class Api>
int expand_into(const typename Api::ch* src, typename Api::ch* dst) {
  // Null arguments and failed lookups give -21. The missing-"Local" case from expand also gives
  // -21, but it empties dst first.
  if (!src || !dst) return -21;
  typename Api::str out;
  int r = expand<Api>(src, out);
  if (r == -1) {
    dst[0] = 0;
    return -21;
  }
  if (r) return r;
  // Copies the terminator too; dst must already have room for out.size() + 1 characters, since no
  // capacity is passed.
  std::memcpy(dst, out.c_str(), (out.size() + 1) * sizeof(typename Api::ch));
  return 0;
}

template <class Api>
typename Api::str expand_string(const typename Api::ch* src) {
  typename Api::str out;
  // A null src or any failure yields an empty string, as does an empty expansion, so the two
  // cannot be told apart.
  if (!src || expand<Api>(src, out) != 0) out.clear();
  return out;
}

}  // namespace

// Buffer overloads return status codes; the string and out-parameter overloads report failure only
// as an empty result.
int xstr_get_real_path(const char* src, char* dst) { return expand_into<narrow_api>(src, dst); }
int xstr_get_real_path(const wchar_t* src, wchar_t* dst) { return expand_into<wide_api>(src, dst); }
std::string xstr_get_real_path(const char* src) { return expand_string<narrow_api>(src); }
std::wstring xstr_get_real_path(const wchar_t* src) { return expand_string<wide_api>(src); }
void xstr_get_real_path(const char* src, std::string& out) { out = expand_string<narrow_api>(src); }
void xstr_get_real_path(const wchar_t* src, std::wstring& out) { out = expand_string<wide_api>(src); }
