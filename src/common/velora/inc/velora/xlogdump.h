// Named value dumps: to the logger (channel 0, verbose; JSON at information) and to files.
// `name` is the text of the expression being dumped.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "velora/xlog.h"
#include "velora/xtime.h"
#include "winport/types.h"

void xlog_dump_char(const char* name, char value);
void xlog_dump_str(const char* name, const char* value);
void xlog_dump_str(const char* name, const std::string& value);
void xlog_dump_str_w(const char* name, const wchar_t* value);
void xlog_dump_str_w(const char* name, const std::wstring& value);
void xlog_dump_int(const char* name, int value);
void xlog_dump_ulong(const char* name, uint32_t value);
void xlog_dump_uint(const char* name, unsigned int value);
void xlog_dump_long(const char* name, int32_t value);
void xlog_dump_double(const char* name, double value);
void xlog_dump_float(const char* name, float value);
void xlog_dump_int64(const char* name, int64_t value);
void xlog_dump_uint64(const char* name, uint64_t value);
void xlog_dump_bool(const char* name, bool value);
void xlog_dump_pair(const char* name, int x, int y);
void xlog_dump_pair(const char* name, const POINT& value);
void xlog_dump_rect(const char* name, const RECT& value);

void xlog_dump_filetime(const char* name, const FILETIME& value);
void xlog_dump_datetime(const char* name, const xtime_fields& value);
void xlog_dump_map(const char* name, const std::map<std::string, std::string>& value);
void xlog_dump_map(const char* name, const std::unordered_map<std::string, std::string>& value);
void xlog_dump_map_w(const char* name, const std::map<std::wstring, std::wstring>& value);
void xlog_dump_map_w(const char* name, const std::unordered_map<std::wstring, std::wstring>& value);
void xlog_dump_vector(const char* name, const std::vector<std::string>& value);
void xlog_dump_vector_w(const char* name, const std::vector<std::wstring>& value);
// Bytes as "%02X " in lines of `per_line` bytes (0: one line), then "[length]" and, when `extra`
// is not 0, "[extra]".
void xlog_dump_hex(const char* name, const void* bytes, uint32_t length, uint32_t per_line, uint32_t extra);
void xlog_dump_null(const char* name, const void* pointer);
void xlog_dump_null(const char* name, const std::string& value);
// The count in its unit (K, M, G, T, P) with three decimals.
void xlog_dump_size(const char* name, uint64_t bytes);
void xlog_dump_json(const char* name, const char* json);
void xlog_dump_xml(const char* name, const char* xml, xlog_attr attr, bool raw);

// File dumps: one line appended to `path`. 0, -4 for a null path, -23 when the file does not open.
int xlog_file_dump_str(const char* path, const char* name, const char* value);
int xlog_file_dump_str_w(const char* path, const char* name, const wchar_t* value);
int xlog_file_dump_ushort(const char* path, const char* name, uint16_t value);
int xlog_file_dump_int(const char* path, const char* name, int value);
int xlog_file_dump_uint(const char* path, const char* name, unsigned int value);
int xlog_file_dump_ulong(const char* path, const char* name, uint32_t value);
int xlog_file_dump_long(const char* path, const char* name, int32_t value);
int xlog_file_dump_double(const char* path, const char* name, double value);
int xlog_file_dump_float(const char* path, const char* name, float value);
int xlog_file_dump_int64(const char* path, const char* name, int64_t value);
int xlog_file_dump_uint64(const char* path, const char* name, uint64_t value);
int xlog_file_dump_hex(const char* path, const char* name, const void* bytes, uint32_t length, uint32_t per_line);
