// A certificate's subject text split into "key=value" pieces: the first byte sizes the caller's
// buffer, the text up to the first line break is the key, the rest the subject.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "skf_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t room = data[0] % 65;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t eol = rest.find('\n');
  std::string key = eol == std::string::npos ? "CN" : rest.substr(0, eol);
  std::string subject = eol == std::string::npos ? rest : rest.substr(eol + 1);
  key = key.c_str(), subject = subject.c_str();  // the callers' texts end at their terminator
  std::vector<char> out(room ? room : 1, '\x5A');
  for (const char* separators : {"; ", ",", ";"}) {
    if (skf::XF_GetKeyValue(subject.c_str(), key.c_str(), room ? out.data() : nullptr, room, separators) == 0 && room &&
        std::strlen(out.data()) >= room)
      std::abort();
  }
  return 0;
}
