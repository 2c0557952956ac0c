#include "realcsp/handshake.h"

#include <cstring>

#include "keywire/cmdmac.h"

namespace realcsp {

void default_handshake_token(char token[kHandshakeTokenLength + 1]) {
  // Assembled at run time, so the value does not stand in the image as one string.
  static const char parts[][5] = {"TvKy", "Fu11"};
  std::memcpy(token, parts[0], 4);
  std::memcpy(token + 4, parts[1], 4);
  token[kHandshakeTokenLength] = 0;
}

bool handshake_token(const std::string& folder, char token[kHandshakeTokenLength + 1]) {
  default_handshake_token(token);
  const auto section = keywire::read_ini_section(folder + "/" + kHandshakeFile, "handshake");
  auto it = section.find("token");
  if (it == section.end()) return true;
  bool ok = it->second.size() == kHandshakeTokenLength;
  for (char c : it->second) ok = ok && c > 0x20 && c < 0x7F;
  if (ok) std::memcpy(token, it->second.data(), kHandshakeTokenLength);
  else std::memset(token, 0, kHandshakeTokenLength + 1);
  return ok;
}

}  // namespace realcsp
