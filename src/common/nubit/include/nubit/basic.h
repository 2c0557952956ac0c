// nubit: small helpers compiled into the small libraries of the suite: a one-file log writer,
// path placeholder expansion, text replacement and named shared memory.
//
// Header-only. Each library defines NUBIT_LOG_TEMPLATE (its log file, e.g.
// "{commonappdata}/TAVI/log/tavi_common.log") before including this header. Every translation unit
// keeps its own copy of the log path, computed on its first log line.
#pragma once
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "winport/error.h"
#include "winport/fs.h"
#include "winport/mapping.h"
#include "winport/object_access.h"
#include "winport/session.h"
#include "winport/shared_file.h"
#include "winport/sync.h"
#include "winport/sysinfo.h"
#include "winport/text.h"
#include "winport/timing.h"
#include "winport/types.h"

#ifndef NUBIT_LOG_TEMPLATE
#error "define NUBIT_LOG_TEMPLATE before including nubit/basic.h"
#endif

// Level words; the two lowest bits pick the level text.
#define XLOG_LEVEL_VER 0
#define XLOG_LEVEL_IFO 1
#define XLOG_LEVEL_WAR 2
#define XLOG_LEVEL_ERR 3

// Result codes of the shared-memory helpers.
#define XSHARE_OK 0
#define XSHARE_FAILED 1
#define XSHARE_NOT_FOUND 26
#define XSHARE_NULL_RECORD 29

// xshare_memory.state
#define XSHARE_STATE_NONE 0
#define XSHARE_STATE_CREATED 1
#define XSHARE_STATE_EXISTED 3

#define XLOG_PATH_SIZE 256

// Error line of a library: level "ERR" with the given source name and this line.
#define XLOG_ERR(source, ...) xlog_write(XLOG_LEVEL_ERR, __LINE__, source, __VA_ARGS__)

// Handle record of one named mapping, owned by the caller.
struct xshare_memory {
  HANDLE handle;
  void* view;
  uint32_t size;
  char name[128];
  uint32_t protect;
  uint32_t access;
  int32_t global;
  int32_t state;
};

namespace {

// Copies `tmpl` to `dst` with every `placeholder` replaced by `value`. Returns the number of
// replacements (0: copied unchanged), or -1 with `dst` emptied when the result does not fit in
// `dst_size` characters. Narrow and wide texts alike.
template <class Ch>
inline int xstr_replace(Ch* dst, size_t dst_size, const Ch* tmpl, const Ch* placeholder, const Ch* value) {
  using traits = std::char_traits<Ch>;
  if (!dst || dst_size == 0 || !tmpl || !value) return -1;
  const std::basic_string<Ch> text(tmpl), ph(placeholder ? placeholder : std::basic_string<Ch>());
  const size_t vlen = traits::length(value);
  size_t used = 0, at = 0;
  int count = 0;
  auto put = [&](const Ch* s, size_t n) {
    if (used + n >= dst_size) return false;
    traits::copy(dst + used, s, n);
    used += n;
    return true;
  };
  for (size_t hit; !ph.empty() && (hit = text.find(ph, at)) != std::basic_string<Ch>::npos; at = hit + ph.size()) {
    if (!put(text.data() + at, hit - at) || !put(value, vlen)) {
      dst[0] = 0;
      return -1;
    }
    ++count;
  }
  if (!put(text.data() + at, text.size() - at)) {
    dst[0] = 0;
    return -1;
  }
  dst[used] = 0;
  return count;
}

// Expands the first placeholder of the template that applies ({commonappdata}, {locallow},
// {tmp}) into `dst`. Returns 0, or -1 with `dst` emptied when the expansion fails or does not fit.
inline int xstr_get_real_path(const char* tmpl, char* dst, size_t dst_size) {
  if (!tmpl || !dst || dst_size == 0) return -1;
  char folder[MAX_PATH] = {0};
  if (std::strstr(tmpl, "{commonappdata}") && SHGetSpecialFolderPathA(nullptr, folder, CSIDL_COMMON_APPDATA, FALSE) == 1)
    return xstr_replace(dst, dst_size, tmpl, "{commonappdata}", folder) < 0 ? -1 : 0;
  if (std::strstr(tmpl, "{locallow}") && SHGetSpecialFolderPathA(nullptr, folder, CSIDL_LOCAL_APPDATA, FALSE) == 1) {
    char* local = std::strstr(folder, "Local");
    if (!local || static_cast<size_t>(local - folder) + sizeof "LocalLow" > sizeof folder) {
      dst[0] = 0;
      return -1;
    }
    std::memcpy(local, "LocalLow", sizeof "LocalLow");
    return xstr_replace(dst, dst_size, tmpl, "{locallow}", folder) < 0 ? -1 : 0;
  }
  if (std::strstr(tmpl, "{tmp}")) {
    DWORD n = GetTempPathA(XLOG_PATH_SIZE, folder);
    if (n >= XLOG_PATH_SIZE) {
      // The folder did not fit: its length came back, not the folder.
      dst[0] = 0;
      return -1;
    }
    if (n > 0) {
      if (folder[n - 1] == '/' || folder[n - 1] == '\\') folder[n - 1] = 0;
      return xstr_replace(dst, dst_size, tmpl, "{tmp}", folder) < 0 ? -1 : 0;
    }
  }
  return xstr_replace(dst, dst_size, tmpl, "", "") < 0 ? -1 : 0;
}

// This translation unit's log path; empty until computed.
char nubit_log_path[XLOG_PATH_SIZE];

inline const char* xlog_level_text(unsigned level) {
  switch (level & 3u) {
    case 1:
      return "IFO";
    case 2:
      return "WAR";
    case 3:
      return "ERR";
    default:
      return "VER";
  }
}

// Opens the library's log file for one line and writes the line's header: the level text, the
// local time and, with a source name, the part of it after its last '\' and the line. A drive
// path ("v:\\x.log") is the drive's folder under the machine root. Null when the path does not fit
// or the file does not open (the line is lost).
inline FILE* xlog_open_line(unsigned level, int line, const char* source) {
  if (!nubit_log_path[0] && xstr_get_real_path(NUBIT_LOG_TEMPLATE, nubit_log_path, sizeof nubit_log_path) != 0)
    return nullptr;
  FILE* f = winport::open_shared_log(winport::drive_path(winport::path_from_acp(nubit_log_path)));
  if (!f) return nullptr;
  SYSTEMTIME st;
  GetLocalTime(&st);
  if (source) {
    const char* base = std::strrchr(source, '\\');
    std::fprintf(f, "[%s][%d-%02d-%02d %02d:%02d:%02d][%s][%d] ", xlog_level_text(level), st.wYear, st.wMonth,
                 st.wDay, st.wHour, st.wMinute, st.wSecond, base ? base + 1 : source, line);
  } else {
    std::fprintf(f, "[%s][%d-%02d-%02d %02d:%02d:%02d] ", xlog_level_text(level), st.wYear, st.wMonth, st.wDay,
                 st.wHour, st.wMinute, st.wSecond);
  }
  return f;
}

// Appends one line to the library's log file: the header, then the message.
inline void xlog_vwrite(unsigned level, int line, const char* source, const char* format, va_list ap) {
  FILE* f = xlog_open_line(level, line, source);
  if (!f) return;
  std::vfprintf(f, format, ap);
  std::fclose(f);
}
__attribute__((format(printf, 4, 5))) inline void xlog_write(unsigned level, int line, const char* source,
                                                            const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  xlog_vwrite(level, line, source, format, ap);
  va_end(ap);
}

// The same line with a wide message, written to the file in code page 936.
inline void xlog_write_w(unsigned level, int line, const char* source, const wchar_t* format, ...) {
  wchar_t text[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vswprintf(text, sizeof text / sizeof text[0], format, ap);
  va_end(ap);
  if (n < 0) return;
  FILE* f = xlog_open_line(level, line, source);
  if (!f) return;
  std::fputs(winport::wide_to_acp(text).c_str(), f);
  std::fclose(f);
}

// Result of the wide placeholder expansion when a folder or variable cannot be read.
#define XSTR_PATH_QUERY_FAILED 21

// Outcomes of one placeholder's folder query.
enum xstr_resolved { XSTR_RESOLVED, XSTR_UNRESOLVED, XSTR_NOTHING };

// The wide expansion of one placeholder kind: the folder text into `out` (room `size` characters);
// XSTR_UNRESOLVED with the query's failure logged; XSTR_NOTHING when there is no folder to give.
struct xstr_placeholder_w {
  const wchar_t* text;
  xstr_resolved (*resolve)(wchar_t* out, size_t size);
};

inline bool xstr_copy_w(wchar_t* out, size_t size, const wchar_t* text) {
  size_t n = std::wcslen(text);
  if (n >= size) return false;
  std::wmemcpy(out, text, n + 1);
  return true;
}

inline xstr_resolved xstr_resolved_if(bool ok) { return ok ? XSTR_RESOLVED : XSTR_UNRESOLVED; }

inline xstr_resolved xstr_special_folder_w(int csidl, wchar_t* out, size_t size, int log_line) {
  wchar_t folder[MAX_PATH] = {0};
  if (SHGetSpecialFolderPathW(nullptr, folder, csidl, FALSE) != TRUE) {
    xlog_write(XLOG_LEVEL_ERR, log_line, "nubit/basic", "xstr_get_real_path->SHGetSpecialFolderPathW %u\n",
               GetLastError());
    return XSTR_UNRESOLVED;
  }
  return xstr_resolved_if(xstr_copy_w(out, size, folder));
}

// A Windows of 64 bits: an x64 or Itanium processor.
inline bool xstr_native_64() {
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  return si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
         si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

// `format` filled with an environment variable (a missing one is logged and fails).
inline xstr_resolved xstr_env_folder_w(const wchar_t* name, const wchar_t* format, wchar_t* out, size_t size) {
  wchar_t value[MAX_PATH] = {0};
  DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    xlog_write(XLOG_LEVEL_ERR, __LINE__, "nubit/basic", "xstr_get_real_path->GetEnvironmentVariableW %u\n",
               n == 0 ? GetLastError() : static_cast<unsigned>(ERROR_INSUFFICIENT_BUFFER));
    return XSTR_UNRESOLVED;
  }
  int w = std::swprintf(out, size, format, value);
  return xstr_resolved_if(w >= 0 && static_cast<size_t>(w) < size);
}

// The kinds in the order they are tried; only the first one that occurs in a text is expanded.
inline const xstr_placeholder_w* xstr_placeholders_w(size_t* count) {
  static const xstr_placeholder_w kinds[] = {
      {L"{commonappdata}",
       [](wchar_t* out, size_t size) { return xstr_special_folder_w(CSIDL_COMMON_APPDATA, out, size, 3171); }},
      {L"{tmp}",
       [](wchar_t* out, size_t size) {
         wchar_t folder[XLOG_PATH_SIZE] = {0};
         DWORD n = GetTempPathW(XLOG_PATH_SIZE, folder);
         if (n == 0 || n >= XLOG_PATH_SIZE) {
           xlog_write(XLOG_LEVEL_ERR, 3187, "nubit/basic", "xstr_get_real_path->GetTempPathW %u\n",
                      n == 0 ? GetLastError() : static_cast<unsigned>(ERROR_INSUFFICIENT_BUFFER));
           return XSTR_UNRESOLVED;
         }
         if (folder[n - 1] == L'/' || folder[n - 1] == L'\\') folder[n - 1] = 0;
         return xstr_resolved_if(xstr_copy_w(out, size, folder));
       }},
      {L"{locallow}",
       [](wchar_t* out, size_t size) {
         wchar_t folder[MAX_PATH] = {0};
         xstr_resolved r = xstr_special_folder_w(CSIDL_LOCAL_APPDATA, folder, MAX_PATH, 3207);
         if (r != XSTR_RESOLVED) return r;
         wchar_t* local = std::wcsstr(folder, L"Local");
         if (!local) return XSTR_NOTHING;
         *local = 0;
         return xstr_resolved_if(std::swprintf(out, size, L"%lsLocalLow", folder) >= 0);
       }},
      {L"{pf32}",
       [](wchar_t* out, size_t size) {
         return xstr_env_folder_w(L"SystemDrive",
                                  xstr_native_64() ? L"%ls/Program Files (x86)/" : L"%ls/Program Files/", out, size);
       }},
      {L"{pf}",
       [](wchar_t* out, size_t size) { return xstr_env_folder_w(L"SystemDrive", L"%ls/Program Files/", out, size); }},
      {L"{sys32}",
       [](wchar_t* out, size_t size) {
         return xstr_env_folder_w(L"SystemRoot", xstr_native_64() ? L"%ls/SysWOW64/" : L"%ls/System32/", out, size);
       }},
  };
  *count = sizeof kinds / sizeof kinds[0];
  return kinds;
}

// Wide expansion of the first placeholder kind that occurs in `src` ({commonappdata}, {tmp},
// {locallow}, {pf32}, {pf}, {sys32}), every occurrence replaced; text without one is copied.
// 0; 21 with `dst` emptied when the folder or variable cannot be read (logged); -1 with `dst`
// emptied when the result does not fit in `dst_size` characters. A local folder without "Local"
// gives 0 with `dst` emptied.
inline int xstr_get_real_path(const wchar_t* src, wchar_t* dst, size_t dst_size) {
  if (!src || !dst || dst_size == 0) return -1;
  dst[0] = 0;
  size_t count = 0;
  const xstr_placeholder_w* kinds = xstr_placeholders_w(&count);
  const xstr_placeholder_w* kind = nullptr;
  for (size_t i = 0; i < count && !kind; ++i)
    if (std::wcsstr(src, kinds[i].text)) kind = &kinds[i];
  wchar_t value[XLOG_PATH_SIZE] = {0};
  if (kind) {
    xstr_resolved r = kind->resolve(value, XLOG_PATH_SIZE);
    if (r == XSTR_UNRESOLVED) return XSTR_PATH_QUERY_FAILED;
    if (r == XSTR_NOTHING) return 0;
  }
  return xstr_replace(dst, dst_size, src, kind ? kind->text : nullptr, value) < 0 ? -1 : 0;
}

// Copies a name into the record; false when it does not fit.
inline bool xshare_set_name(xshare_memory* m, const char* name) {
  if (!name) return false;
  size_t n = std::strlen(name);
  if (n >= sizeof m->name) return false;
  std::memcpy(m->name, name, n + 1);
  return true;
}

// The user a key-state object is shared with besides root: a user's program shares it with
// itself; root with the user of its session (for a service, of the active console session).
inline uint32_t xshare_session_user() {
  if (::geteuid() != 0) return static_cast<uint32_t>(::geteuid());
  DWORD session = winport::current_session_id();
  if (session == 0) session = WTSGetActiveConsoleSessionId();
  return winport::session_user(session);
}

// Creates (or opens, when it exists) the named mapping described by the record and maps all of
// it. The caller has set size, protect, access and global (1: "Global\" and every user; 2:
// "Global\" for root and xshare_session_user only). 0, or 1 on failure (logged).
inline int xshare_memory_create(const char* name, xshare_memory* m) {
  if (!m) return XSHARE_NULL_RECORD;
  if (!xshare_set_name(m, name)) {
    SetLastError(ERROR_INVALID_NAME);
    XLOG_ERR("nubit/basic", "xshare_memory_create->CreateFileMappingA %u\n", GetLastError());
    return XSHARE_FAILED;
  }
  char full[sizeof m->name + 8];
  std::snprintf(full, sizeof full, m->global == 1 || m->global == 2 ? "Global\\%s" : "%s", m->name);

  SECURITY_DESCRIPTOR* sd = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (m->global == 1 || m->global == 2) {
    // Global mappings are shared by the service and the programs of every user, or of one.
    sd = static_cast<SECURITY_DESCRIPTOR*>(std::calloc(1, sizeof(SECURITY_DESCRIPTOR)));
    if (!sd) {
      XLOG_ERR("nubit/basic", "xshare_memory_create->LocalAlloc %u\n", static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
      return XSHARE_FAILED;
    }
    if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION)) {
      XLOG_ERR("nubit/basic", "xshare_memory_create->InitializeSecurityDescriptor %u\n", GetLastError());
      std::free(sd);
      return XSHARE_FAILED;
    }
    if (m->global == 2 ? !winport::restrict_descriptor(sd, xshare_session_user())
                       : !SetSecurityDescriptorDacl(sd, TRUE, nullptr, FALSE)) {
      XLOG_ERR("nubit/basic", "xshare_memory_create->SetSecurityDescriptorDacl %u\n", GetLastError());
      std::free(sd);
      return XSHARE_FAILED;
    }
    sa.lpSecurityDescriptor = sd;
  }
  int rv = XSHARE_OK;
  SetLastError(ERROR_SUCCESS);
  m->handle = CreateFileMappingA(INVALID_HANDLE_VALUE, sd ? &sa : nullptr, m->protect, 0, m->size, full);
  if (!m->handle) {
    XLOG_ERR("nubit/basic", "xshare_memory_create->CreateFileMappingA %u\n", GetLastError());
    rv = XSHARE_FAILED;
  } else {
    m->state = GetLastError() == ERROR_ALREADY_EXISTS ? XSHARE_STATE_EXISTED : XSHARE_STATE_CREATED;
    m->view = MapViewOfFile(m->handle, m->access, 0, 0, 0);
    if (!m->view) {
      XLOG_ERR("nubit/basic", "xshare_memory_create->MapViewOfFile %u\n", GetLastError());
      rv = XSHARE_FAILED;
    }
  }
  std::free(sd);
  return rv;
}

// Opens an existing mapping by its name as given (no namespace prefix) and maps all of it.
// 0, 1 on failure (logged), 26 when no such mapping exists, 29 for a null record.
inline int xshare_memory_open(const char* name, xshare_memory* m) {
  if (!m) return XSHARE_NULL_RECORD;
  if (!xshare_set_name(m, name)) {
    SetLastError(ERROR_INVALID_NAME);
    XLOG_ERR("nubit/basic", "xshare_memory_open->OpenFileMappingA %u\n", GetLastError());
    return XSHARE_FAILED;
  }
  m->global = 0;
  m->access = FILE_MAP_ALL_ACCESS;
  m->handle = OpenFileMappingA(m->access, FALSE, m->name);
  if (!m->handle) {
    DWORD err = GetLastError();
    XLOG_ERR("nubit/basic", "xshare_memory_open->OpenFileMappingA %u\n", err);
    return err == ERROR_FILE_NOT_FOUND ? XSHARE_NOT_FOUND : XSHARE_FAILED;
  }
  m->view = MapViewOfFile(m->handle, m->access, 0, 0, 0);
  if (!m->view) {
    XLOG_ERR("nubit/basic", "xshare_memory_open->MapViewOfFile %u\n", GetLastError());
    return XSHARE_FAILED;
  }
  return XSHARE_OK;
}

}  // namespace
