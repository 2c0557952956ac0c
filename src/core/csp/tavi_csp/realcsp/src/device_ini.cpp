// The line reader and the lookups of tavi_device.ini.
#include "realcsp/device_ini.h"

#include <climits>
#include <cstring>

namespace realcsp {

namespace {

constexpr size_t kLineRoom = 1023;  // characters a line holds; longer lines continue as new lines

struct entry {
  std::string key, value;
};

struct section {
  std::string name;
  std::vector<entry> entries;
};

bool blank_or_tab(char c) { return c == ' ' || c == '\t'; }

void cut_trailing_blanks(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// After the key or the section name: blanks, tabs and "=" are skipped; the value runs to ";".
std::string value_from(const std::string& line, size_t at) {
  while (at < line.size() && (blank_or_tab(line[at]) || line[at] == '=')) ++at;
  size_t end = line.find(';', at);
  std::string v = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  cut_trailing_blanks(v);
  return v;
}

// One line into the sections read so far.
void read_line(std::string line, std::vector<section>& sections) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return;
  size_t at = 0;
  while (at < line.size() && blank_or_tab(line[at])) ++at;
  if (at < line.size() && line[at] == '[') {
    size_t end = line.find(']', at + 1);
    sections.push_back({line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1), {}});
    return;
  }
  size_t end = line.find_first_of("=;", at);
  std::string key = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  cut_trailing_blanks(key);
  // Keys before the first section and lines without a key (comments) carry no entry.
  if (key.empty() || sections.empty()) return;
  sections.back().entries.push_back({key, value_from(line, end == std::string::npos ? line.size() : end)});
}

const section* find_section(const std::vector<section>& sections, const std::string& wanted) {
  for (const auto& s : sections)
    if (s.name.compare(0, wanted.size(), wanted) == 0) return &s;
  return nullptr;
}

// Decimal text: leading blanks, a sign, digits up to the first other character.
int32_t decimal(const std::string& s) {
  size_t at = 0;
  while (at < s.size() && (blank_or_tab(s[at]) || s[at] == '\n' || s[at] == '\r' || s[at] == '\v' || s[at] == '\f'))
    ++at;
  bool negative = false;
  if (at < s.size() && (s[at] == '-' || s[at] == '+')) negative = s[at++] == '-';
  long long v = 0;
  for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at)
    if (v <= INT_MAX) v = v * 10 + (s[at] - '0');
  if (v > INT_MAX) v = negative ? -static_cast<long long>(INT_MAX) - 1 : INT_MAX;
  return static_cast<int32_t>(negative ? -v : v);
}

bool key_is(const std::string& key, const char* name) { return key.compare(0, std::strlen(name), name) == 0; }

}  // namespace

bool parse_device_table(const std::string& text, std::vector<device_entry>& out) {
  out.clear();
  std::vector<section> sections;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    size_t len = nl == std::string::npos ? text.size() - at : nl - at + 1;
    if (len > kLineRoom) len = kLineRoom;
    read_line(text.substr(at, len), sections);
    at += len;
  }
  const section* support = find_section(sections, "Support Device");
  if (!support) return false;
  for (const auto& e : support->entries) {
    if (out.size() == kMaxDevices) break;
    device_entry d;
    if (const section* dev = find_section(sections, e.key)) {
      for (const auto& kv : dev->entries) {
        if (key_is(kv.key, "Device Type")) d.type = decimal(kv.value);
        if (key_is(kv.key, "Device Library")) d.library = kv.value.size() <= kMaxLibraryName ? kv.value : "";
      }
    }
    out.push_back(d);
  }
  return true;
}

}  // namespace realcsp
