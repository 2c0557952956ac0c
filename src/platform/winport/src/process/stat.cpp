// /proc/<pid>/stat: "<pid> (<name>) <state> <ppid> <pgrp> ... <starttime> ...\n", the name chosen
// by the process itself.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "winport/process.h"

namespace winport {

namespace {

// A decimal number of digits only, no greater than `max`.
bool parse_number(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

bool parse_number(std::string_view s, uint32_t& out) {
  uint64_t v = 0;
  if (!parse_number(s, std::numeric_limits<uint32_t>::max(), v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool parse_number(std::string_view s, uint64_t& out) {
  return parse_number(s, std::numeric_limits<uint64_t>::max(), out);
}

// The next field of `rest` (after blanks; the text ends with a newline), empty at the end.
std::string_view next_field(std::string_view& rest) {
  const size_t begin = rest.find_first_not_of(" \n");
  if (begin == std::string_view::npos) return {};
  rest.remove_prefix(begin);
  const std::string_view field = rest.substr(0, rest.find_first_of(" \n"));
  rest.remove_prefix(field.size());
  return field;
}

}  // namespace

std::optional<proc_stat> parse_proc_stat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open || open < 2 ||
      text[open - 1] != ' ')
    return std::nullopt;
  proc_stat st;
  if (!parse_number(text.substr(0, open - 1), st.pid)) return std::nullopt;
  st.name.assign(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  if (rest.empty() || rest.front() != ' ') return std::nullopt;
  // Fields 3 (state) to 22 (start time); the ones not kept need only be there.
  for (int number = 3; number <= 22; ++number) {
    const std::string_view field = next_field(rest);
    if (field.empty()) return std::nullopt;
    bool ok = true;
    switch (number) {
      case 3:
        ok = field.size() == 1;
        st.state = field.front();
        break;
      case 4:
        ok = parse_number(field, st.ppid);
        break;
      case 14:
        ok = parse_number(field, st.utime);
        break;
      case 15:
        ok = parse_number(field, st.stime);
        break;
      case 20:
        ok = parse_number(field, st.threads);
        break;
      case 22:
        ok = parse_number(field, st.start);
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  return st;
}

std::optional<proc_stat> read_proc_stat(uint32_t pid) {
  std::string text;
  if (pid == 0 || !read_proc_file("/proc/" + std::to_string(pid) + "/stat", text)) return std::nullopt;
  return parse_proc_stat(text);
}

}  // namespace winport
