// Files that callers name: whole-file reads and writes for the envelope and time-stamp functions.
// Sizes stay below 2 GiB, as the callers' 32-bit lengths need.
#pragma once
#include <string>

#include "saf_internal.h"

namespace tavi_saf {

constexpr size_t kMaxFileSize = 0x7FFFFFFF;

// The bytes of a whole file at a native path; false when it cannot be read or is larger than
// `most`.
bool read_file(const std::string& path, bytes& out, size_t most = kMaxFileSize);

// The same for a settings file of the shared configuration folder, read only when it is a regular
// file of root or the caller that no other user may write (never through a link, never a FIFO).
bool read_settings_file(const std::string& path, bytes& out, size_t most = kMaxFileSize);

// Creates or truncates the file and writes the bytes: SAR_OK or SAR_FileErr (a partly written
// file is removed).
SAF_UINT write_file(const std::string& path, const uint8_t* p, size_t n);

// A caller's file name (CP936 bytes and their count) as a native path; empty when it is none.
inline std::string file_path(const uint8_t* p, size_t n) { return p && n ? native_path(text(p, SAF_UINT(n))) : std::string(); }

// True when both native paths name one existing file.
bool same_file(const std::string& a, const std::string& b);

}  // namespace tavi_saf
