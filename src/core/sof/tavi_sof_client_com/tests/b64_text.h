// Base64 text of bytes and back, with OpenSSL, for the COM tests.
#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace com_client {

// Converts between bytes and Base64 text with OpenSSL's block functions, to build the tests'
// arguments and read their results.
inline std::string b64(const std::vector<uint8_t>& data) {
  // Four characters per started group of three bytes, plus the NUL EVP_EncodeBlock writes: 5 bytes
  // give room for 9, cut to 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data.data(), int(data.size()))));
  return out;
}

inline std::string b64(const std::string& text) { return b64(std::vector<uint8_t>(text.begin(), text.end())); }

inline std::vector<uint8_t> unb64(const std::string& text) {
  std::vector<uint8_t> out(text.size() + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' removes one: eight
  // characters ending in one '=' decode to 6, then 5.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

}  // namespace com_client
