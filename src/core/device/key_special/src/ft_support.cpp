// The library's MAC keys and state, and its log writer.
#include <stdarg.h>

#include <cstdio>
#include <ctime>

#include "ft_internal.h"
#include "keywire/cmdmac.h"
#include "winport/fs.h"
#include "winport/shared_file.h"

namespace ft {

mac_keys builtin_keys() {
  // The simulated key's FT transport set.
  return mac_keys{{0xC4, 0x2F, 0x86, 0x5A, 0x19, 0xE7, 0x3B, 0xD0, 0x62, 0x9E, 0x08, 0xB5, 0x71, 0x4C, 0xAD, 0xF3},
                  {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}};
}

std::string keys_setting_path() {
  return winport::special_folder(0x0023) + "/TAVI/tavi_ft_command_sm2_keys.ini";
}

mac_keys load_keys(const std::string& path) {
  // Starts from the built-in set, so a missing or unreadable file leaves both values at their
  // defaults.
  mac_keys k = builtin_keys();
  auto v = keywire::read_ini_section(path, "transport");
  if (auto it = v.find("MacKey"); it != v.end()) keywire::parse_hex(it->second, k.mac.data(), k.mac.size());
  if (auto it = v.find("InitialChain"); it != v.end())
    keywire::parse_hex(it->second, k.chain0.data(), k.chain0.size());
  return k;
}

mac_state& state() {
  // Built once, on the first call. Every open handle shares this chain, so a GET CHALLENGE on one
  // token sets the chain for the next MAC on any token.
  static mac_state s = [] {
    mac_state m;
    m.keys = load_keys(keys_setting_path());
    // The chain starts at the configured initial value and is later replaced by challenge replies.
    m.chain = m.keys.chain0;
    return m;
  }();
  return s;
}

std::string log_path() {
  static std::string path = [] {
    char buf[1024];
    std::string common = winport::special_folder(0x0023);
    int n = common.empty() ? -1 : std::snprintf(buf, sizeof buf, "%s/TAVI/tavi_ft_command_sm2.log", common.c_str());
    // Falls back to a drive path when the common folder is unknown or the path would not fit in
    // 1023 characters.
    if (n < 0 || size_t(n) >= sizeof buf) return winport::drive_path("c:\\tavi_ft_command_sm2.log");
    return std::string(buf);
  }();
  return path;
}

void log_line(unsigned level, int line, const char* format, ...) {
  // The file is opened and closed for each line, and the line is dropped if the file cannot be
  // opened.
  FILE* f = winport::open_shared_log(log_path());
  if (!f) return;
  // Only the low four bits choose the tag: 0x11 gives IFO, and 0x14 (4) gives VER.
  const char* text = (level & 0xF) == 1 ? "IFO" : (level & 0xF) == 2 ? "WAR" : (level & 0xF) == 3 ? "ERR" : "VER";
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  std::fprintf(f, "[%s][%d-%02d-%02d %02d:%02d:%02d][%s][%d] ", text, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
               t.tm_hour, t.tm_min, t.tm_sec, "FTDevice", line);
  va_list ap;
  va_start(ap, format);
  // No newline is added here, so the format must supply it.
  std::vfprintf(f, format, ap);
  va_end(ap);
  std::fclose(f);
}

}  // namespace ft
