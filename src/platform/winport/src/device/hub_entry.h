// The text form of a device hub entry: "name=value" lines, one per field.
#pragma once
#include <string>

#include "winport/device.h"

namespace winport {

// The entry's file text (every field, fixed order).
std::string hub_entry_text(const hub_entry& e);
// Reads an entry written by any user. Unknown names and lines without '=' are skipped; numbers
// that do not fit their field are refused, and so is an entry without a USB interface path. Only
// a key server's socket ("sock:") is taken as an endpoint from a file; other endpoints are dropped.
bool hub_parse_entry(const std::string& text, hub_entry& e);

}  // namespace winport
