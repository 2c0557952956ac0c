// A registration another user sends root's upload server: its first byte gives the entry's length
// (and the room of the user's standing), the entry follows, and the rest of the input is the client
// list it meets. Only a well-formed entry is registered; it then adds at most one entry to the list,
// never splits into several, its id names that entry in the list's first line, and an entry that
// is refused leaves the list as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ua_clients/client_list.h"

namespace {

std::string read_all(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[65536];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  if (fd >= 0) ::close(fd);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = data[0] % 48;
  const ua_clients::room rooms[] = {ua_clients::kRootRoom, ua_clients::kConsoleRoom, ua_clients::kOtherRoom};
  const ua_clients::room& room = rooms[(data[0] / 48) % 3];
  if (size - 1 < n) return 0;
  const std::string entry(reinterpret_cast<const char*>(data) + 1, n);
  const std::string list(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
  static const std::string path = fuzz_support::temp_folder() + "/clients.txt";
  static const std::string owners_path = fuzz_support::temp_folder() + "/clients.users";
  fuzz_support::write_file(path, reinterpret_cast<const uint8_t*>(list.data()), list.size());
  fuzz_support::write_file(owners_path, nullptr, 0);
  if (!ua_clients::well_formed(entry.data(), entry.size())) return 0;
  // What would make it more than one entry, or none, is never let through.
  if (entry.size() > ua_clients::kEntryMax || entry.find_first_of(std::string(",\r\n\0", 4)) != std::string::npos)
    std::abort();
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  const int owners = ::open(owners_path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0 || owners < 0) std::abort();
  ua_clients::client_list clients(fd, owners, true);
  const int id = clients.id_of(entry, 1000, room);
  ::close(fd);
  ::close(owners);
  const std::string after = read_all(path);
  if (id < 0) {
    if (after != list) std::abort();
    return 0;
  }
  if (after.size() > list.size() + 1 + entry.size()) std::abort();
  // The id names the entry among the first line's entries (empty ones have no place).
  const std::string line = after.substr(0, after.find_first_of("\r\n"));
  std::vector<std::string> entries;
  for (size_t at = 0; at <= line.size();) {
    size_t comma = line.find(',', at);
    if (comma == std::string::npos) comma = line.size();
    if (comma > at) entries.push_back(line.substr(at, comma - at));
    at = comma + 1;
  }
  if (static_cast<size_t>(id) >= entries.size() || entries[id] != entry) std::abort();
  return 0;
}
