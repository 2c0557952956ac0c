// The handshake token between the provider core and the provider image that loads it: 8 printable
// ASCII characters from the setting file "tavi_csp_full.ini" in the folder of both images (section
// [handshake], key "token"; the installing account alone may write it). A missing file or entry
// gives the built-in token. Both sides read it with this one function; the token is never logged.
#pragma once
#include <cstring>
#include <fstream>
#include <string>

namespace realcsp {

constexpr const char* kHandshakeFile = "tavi_csp_full.ini";
constexpr size_t kHandshakeTokenLength = 8;

// The built-in token, assembled at run time.
inline void default_handshake_token(char token[kHandshakeTokenLength + 1]) {
  static const char parts[][5] = {"TvKy", "Fu11"};
  std::memcpy(token, parts[0], 4);
  std::memcpy(token + 4, parts[1], 4);
  token[kHandshakeTokenLength] = 0;
}

// The token of the setting file in `folder`; false (token cleared) when the entry is present but is
// not 8 printable characters.
inline bool handshake_token(const std::string& folder, char token[kHandshakeTokenLength + 1]) {
  default_handshake_token(token);
  std::ifstream f(folder + "/" + kHandshakeFile);
  if (!f) return true;
  auto trim = [](const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  };
  std::string line, section;
  bool ok = true;
  while (std::getline(f, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      continue;
    }
    size_t eq = line.find('=');
    if (section != "handshake" || eq == std::string::npos || trim(line.substr(0, eq)) != "token") continue;
    const std::string value = trim(line.substr(eq + 1));
    ok = value.size() == kHandshakeTokenLength;
    for (char c : value) ok = ok && c > 0x20 && c < 0x7F;
    if (ok) std::memcpy(token, value.data(), kHandshakeTokenLength);
  }
  if (!ok) std::memset(token, 0, kHandshakeTokenLength + 1);
  return ok;
}

}  // namespace realcsp
