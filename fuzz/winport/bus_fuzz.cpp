// Window-bus requests and replies as a listener or sender receives them, and window registry files
// as any process of the session reads them: every length is checked, and an entry that decodes
// encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire.h"

using namespace winport::wbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> buf(data, data + size);  // exact size, so a read past it is caught
  wire_request r;
  if (decode_request(buf.data(), buf.size(), r) == 0 && sizeof r + r.data_len != size) std::abort();
  wire_reply rep;
  if (decode_reply(buf.data(), buf.size(), rep) && size != sizeof rep) std::abort();

  // The registry file of the window its header names, owned by the user it names.
  uint64_t hwnd = 0;
  uint32_t uid = 0;
  if (size >= 32) {
    std::memcpy(&hwnd, data + 8, sizeof hwnd);
    std::memcpy(&uid, data + 24, sizeof uid);
  }
  entry e;
  if (decode_entry(buf.data(), buf.size(), hwnd, uid, e)) {
    std::string again = encode_entry(e);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  return 0;
}
