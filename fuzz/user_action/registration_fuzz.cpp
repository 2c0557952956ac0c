// A registration another user sends root's upload server: its first byte gives the entry's length,
// the entry follows, and the rest of the input is the client list it meets. Only a well-formed entry
// is registered; it then adds at most one entry to the list's first line, never splits into several,
// and its id is a place of the line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "ua_clients/client_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = data[0] % 48;
  if (size - 1 < n) return 0;
  const std::string entry(reinterpret_cast<const char*>(data) + 1, n);
  const std::string list(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
  static const std::string path = fuzz_support::temp_folder() + "/clients.txt";
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(list.data());
  fuzz_support::write_file(path, bytes, list.size());
  if (!ua_clients::well_formed(entry.data(), entry.size())) return 0;
  // What would make it more than one entry, or none, is never let through.
  if (entry.size() > ua_clients::kEntryMax || entry.find_first_of(std::string(",\r\n\0", 4)) != std::string::npos)
    std::abort();
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) std::abort();
  int before = 0, after = 0, place = -1;
  ua_clients::find_entry(ua_clients::first_line(fd), ",", before);  // "," is no entry: all are counted
  const int id = ua_clients::find_or_add(fd, entry, 1024, place);
  const std::string line = ua_clients::first_line(fd);
  ::close(fd);
  ua_clients::find_entry(line, ",", after);
  if (after < before || after > before + 1 || id < -1 || id > after || place < 0 || place > before) std::abort();
  // An entry the line shows is found at the id given.
  int count = 0;
  const int at = ua_clients::find_entry(line, entry, count);
  if (at >= 0 && id != at) std::abort();
  return 0;
}
