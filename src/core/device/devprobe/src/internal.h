// devprobe's internal pieces: log, present-device list, registry value readers, key-type probe.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "winport/registry.h"

namespace devprobe {

// The log path is set by the queries; lines written before that are lost.
void set_log_path();
void log_line(const char* source, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define DP_LOG(src, ...) ::devprobe::log_line(src, __LINE__, __VA_ARGS__)

// Present USB device-interface paths in lower case; 0 or -1.
int get_device_list(std::vector<std::string>& out);

// Registry value readers: 0; -11 query failed; -3 wrong type; strings: -2 query failed or too long.
int query_reg_dword(HKEY key, const char* name, DWORD* value);
int query_reg_string(HKEY key, const char* name, char dest[256]);

// The type-16 probe: 0 and the reported value, -1 no connection, -2 bad status, -3 refused model,
// -4 the device mutex stayed taken (no answer either way).
int probe_key_type(uint32_t* value);

}  // namespace devprobe
