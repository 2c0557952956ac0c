// Code-page conversions (CP_ACP = 936, CP_UTF8) over iconv; the process locale is never touched.
// Without the flags that ask for a failure (MB_ERR_INVALID_CHARS, WC_ERR_INVALID_CHARS), what
// does not convert is replaced as Windows does: U+FFFD for UTF-8; in 936, U+30FB to wide (a lead
// byte takes its next byte along) and the default character ('?', or the caller's) from wide,
// with *used_default_char set.
#pragma once
#include "winport/types.h"
#ifdef __cplusplus
#include <string>
#endif

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_GBK 936
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

WINPORT_EXTERN_C WINPORT_API int MultiByteToWideChar(UINT code_page, DWORD flags, LPCCH src, int src_len,
                                                     LPWSTR dst, int dst_chars);
WINPORT_EXTERN_C WINPORT_API int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWCH src, int src_len,
                                                     LPSTR dst, int dst_bytes, LPCCH default_char,
                                                     LPBOOL used_default_char);
WINPORT_EXTERN_C WINPORT_API UINT GetACP(void);
WINPORT_EXTERN_C WINPORT_API UINT GetOEMCP(void);
WINPORT_EXTERN_C WINPORT_API LANGID GetSystemDefaultLangID(void);
WINPORT_EXTERN_C WINPORT_API LANGID GetUserDefaultLangID(void);

#ifdef __cplusplus
namespace winport {
// Whole-string helpers that refuse what does not convert: false, with `out` empty.
WINPORT_API bool to_wide(UINT code_page, const std::string& in, std::wstring& out);
WINPORT_API bool from_wide(UINT code_page, const std::wstring& in, std::string& out);
// Convenience forms that convert as the API does with flags 0: a unit that does not convert
// becomes U+FFFD (UTF-8) or the code page's default character (936: U+30FB to wide, '?' back).
WINPORT_API std::wstring utf8_to_wide(const std::string& s);
WINPORT_API std::string wide_to_utf8(const std::wstring& s);
WINPORT_API std::wstring acp_to_wide(const std::string& s);
WINPORT_API std::string wide_to_acp(const std::wstring& s);
// 936 text <-> UTF-8 (file-system names and sockets speak UTF-8).
WINPORT_API std::string acp_to_utf8(const std::string& s);
WINPORT_API std::string utf8_to_acp(const std::string& s);
// UTF-16LE for formats that leave the process (registry storage, shared blocks, files).
WINPORT_API std::u16string to_utf16le(const std::wstring& s);
WINPORT_API std::wstring from_utf16le(const char16_t* s, size_t n);
}  // namespace winport
#endif
