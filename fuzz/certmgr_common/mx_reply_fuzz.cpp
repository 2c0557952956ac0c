// Drives the MX answer reader with any datagram, and the query builder with the same bytes as a
// domain (its query must read back as an answer without records).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Smtp/SmtpDns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> reply(data, data + size);  // exact size, so a read past it is caught
  std::vector<std::string> names;
  bool ok = ParseMxReply(reply.data(), reply.size(), names);
  if (!ok && !names.empty()) __builtin_trap();
  for (const auto& n : names)
    if (n.empty() || n.size() > 255) __builtin_trap();

  std::vector<uint8_t> query;
  if (BuildMxQuery(std::string(reinterpret_cast<const char*>(data), size), query)) {
    if (query.size() > kDnsMessageSize) __builtin_trap();
    if (!ParseMxReply(query.data(), query.size(), names) || !names.empty()) __builtin_trap();
  }
  return 0;
}
