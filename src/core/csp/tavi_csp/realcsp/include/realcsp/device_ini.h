// tavi_device.ini: the device types and device libraries of the provider core.
// Section "Support Device" lists device sections by its keys, in order; each device section gives
// "Device Type" (decimal) and "Device Library". Lines are read as the provider reads them: up to
// 1,023 characters a line, leading blanks and tabs skipped, "[name]" opens a section, otherwise
// key (to "=" or ";", trailing blanks cut), then blanks, tabs and "=" skipped, value (to ";",
// trailing blanks cut), comment. Sections are found by the beginning of their names, the first in
// the file first; a key counts as "Device Type" or "Device Library" by its first 11 or 14
// characters, and the last one of a section wins.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace realcsp {

// Entries beyond this count are ignored; library names above this length are not taken.
constexpr size_t kMaxDevices = 255;
constexpr size_t kMaxLibraryName = 511;

struct device_entry {
  int32_t type = 0;     // 0 when the device section is missing
  std::string library;  // empty when the section or the key is missing, or the name is too long
};

// The device table of the file's text; false when it has no "Support Device" section.
bool parse_device_table(const std::string& text, std::vector<device_entry>& out);

}  // namespace realcsp
