// nubit: small helpers compiled into the small libraries of the suite: a one-file log writer,
// path placeholder expansion, text replacement and named shared memory.
//
// Header-only. Each library defines NUBIT_LOG_TEMPLATE (its log file, e.g.
// "{commonappdata}/TAVI/log/tavi_common.log") before including this header. Every translation unit
// keeps its own copy of the log path, computed on its first log line.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winport/error.h"
#include "winport/fs.h"
#include "winport/mapping.h"
#include "winport/sync.h"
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
// `dst_size` bytes.
inline int xstr_replace(char* dst, size_t dst_size, const char* tmpl, const char* placeholder, const char* value) {
  if (!dst || dst_size == 0 || !tmpl || !value) return -1;
  const size_t plen = placeholder ? std::strlen(placeholder) : 0;
  const size_t vlen = std::strlen(value);
  size_t used = 0;
  int count = 0;
  auto put = [&](const char* s, size_t n) {
    if (used + n >= dst_size) return false;
    std::memcpy(dst + used, s, n);
    used += n;
    return true;
  };
  const char* p = tmpl;
  for (const char* hit; plen > 0 && (hit = std::strstr(p, placeholder)) != nullptr; p = hit + plen) {
    if (!put(p, static_cast<size_t>(hit - p)) || !put(value, vlen)) {
      dst[0] = 0;
      return -1;
    }
    ++count;
  }
  if (!put(p, std::strlen(p))) {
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

// Appends one line to the library's log file: a header with the level text, the local time and,
// with a source name, the part of it after its last '\' and the line; then the message. A line
// whose file cannot be opened, or whose path does not fit, is lost.
__attribute__((format(printf, 4, 5))) inline void xlog_write(unsigned level, int line, const char* source,
                                                            const char* format, ...) {
  if (!nubit_log_path[0] && xstr_get_real_path(NUBIT_LOG_TEMPLATE, nubit_log_path, sizeof nubit_log_path) != 0) return;
  FILE* f = std::fopen(winport::path_from_acp(nubit_log_path).c_str(), "a+");
  if (!f) return;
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
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
  std::fclose(f);
}

// Copies a name into the record; false when it does not fit.
inline bool xshare_set_name(xshare_memory* m, const char* name) {
  if (!name) return false;
  size_t n = std::strlen(name);
  if (n >= sizeof m->name) return false;
  std::memcpy(m->name, name, n + 1);
  return true;
}

// Creates (or opens, when it exists) the named mapping described by the record and maps all of
// it. The caller has set size, protect, access and global. 0, or 1 on failure (logged).
inline int xshare_memory_create(const char* name, xshare_memory* m) {
  if (!m) return XSHARE_NULL_RECORD;
  if (!xshare_set_name(m, name)) {
    SetLastError(ERROR_INVALID_NAME);
    XLOG_ERR("nubit/basic", "xshare_memory_create->CreateFileMappingA %u\n", GetLastError());
    return XSHARE_FAILED;
  }
  char full[sizeof m->name + 8];
  std::snprintf(full, sizeof full, m->global == 1 ? "Global\\%s" : "%s", m->name);

  SECURITY_DESCRIPTOR* sd = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (m->global == 1) {
    // Global mappings are shared by the service and the programs of every user.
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
    if (!SetSecurityDescriptorDacl(sd, TRUE, nullptr, FALSE)) {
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
