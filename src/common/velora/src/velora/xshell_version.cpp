// File versions from the version block's root VS_FIXEDFILEINFO.
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <winport/module.h>
#include <winport/text.h>
#include <winport/version.h>

#include "velora/xlog.h"
#include "velora/xshell.h"

// A null path reads the version of the running executable. buffer receives
// "major.minor.build.revision", limited to 24 wide characters including the terminator. With a
// null buffer the result is false even when the version was read.
bool pefile_get_version_w(const wchar_t* path, wchar_t* buffer) {
  std::wstring file;
  if (path) {
    file = path;
  } else {
    wchar_t self[4096];
    DWORD n = GetModuleFileNameW(nullptr, self, 4096);
    if (n > 0 && n < 4096) file.assign(self, n);
  }
  std::string shown = winport::wide_to_acp(file);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
  if (size == 0) {
    XLOG_ERROR("pefile_get_version_w->GetFileVersionInfoSizeW[%s] [%d]\r\n", shown.c_str(),
               static_cast<int>(GetLastError()));
    return false;
  }
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(file.c_str(), handle, size, block.data())) {
    XLOG_ERROR("pefile_get_version_w->GetFileVersionInfoW[%s] [%d]\r\n", shown.c_str(),
               static_cast<int>(GetLastError()));
    return false;
  }
  void* value = nullptr;
  UINT length = 0;
  // The root query "\\" returns the VS_FIXEDFILEINFO; a shorter result is rejected.
  if (!VerQueryValueW(block.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    XLOG_ERROR("pefile_get_version_w->VerQueryValueW[%s] [%d]\r\n", shown.c_str(), static_cast<int>(GetLastError()));
    return false;
  }
  const auto* fi = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (buffer)
    std::swprintf(buffer, 24, L"%d.%d.%d.%d", HIWORD(fi->dwFileVersionMS), LOWORD(fi->dwFileVersionMS),
                  HIWORD(fi->dwFileVersionLS), LOWORD(fi->dwFileVersionLS));
  return buffer != nullptr;
}

// buffer must hold 32 characters; the version is read in wide form and then converted to ANSI.
bool pefile_get_version(const char* path, char* buffer) {
  std::wstring wide_path = path ? winport::acp_to_wide(path) : std::wstring();
  wchar_t text[32] = {};
  if (!pefile_get_version_w(path ? wide_path.c_str() : nullptr, text)) return false;
  std::string narrow = winport::wide_to_acp(text);
  if (!buffer || narrow.size() + 1 > 32) return false;
  std::memcpy(buffer, narrow.c_str(), narrow.size() + 1);
  return true;
}
