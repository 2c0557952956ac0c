// Code-page conversions (CP_ACP = 936, CP_UTF8) over iconv; the process locale is never touched.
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
#define MB_ERR_INVALID_CHARS 0x00000008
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
// Whole-string helpers. They return false on invalid input and leave `out` empty.
WINPORT_API bool to_wide(UINT code_page, const std::string& in, std::wstring& out);
WINPORT_API bool from_wide(UINT code_page, const std::wstring& in, std::string& out);
// Convenience forms: empty text when the input does not convert.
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
