// The handshake token between the provider core and the provider image that loads it: 8 printable
// ASCII characters from the setting file "tavi_csp_full.ini" in the folder of both images (section
// [handshake], key "token"; the installing account alone may write it). A missing file or entry
// gives the built-in token. Both sides read it with the one function below; the token is never
// logged.
#pragma once
#include <cstddef>
#include <string>

namespace realcsp {

constexpr const char* kHandshakeFile = "tavi_csp_full.ini";
constexpr size_t kHandshakeTokenLength = 8;

// The built-in token and its NUL.
void default_handshake_token(char token[kHandshakeTokenLength + 1]);
// The token of the setting file in `folder`; false (token cleared) when the entry is present but is
// not 8 printable characters.
bool handshake_token(const std::string& folder, char token[kHandshakeTokenLength + 1]);

}  // namespace realcsp
