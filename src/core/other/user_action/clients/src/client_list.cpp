// The client list's one engine: reading its first line, finding an entry and appending one.
#include "ua_clients/client_list.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ua_clients {

int find_entry(const std::string& line, const std::string& entry, int& count) {
  count = 0;
  size_t at = 0;
  while (at <= line.size()) {
    size_t comma = line.find(',', at);
    if (comma == std::string::npos) comma = line.size();
    if (comma > at) {
      if (line.compare(at, comma - at, entry) == 0) return count;
      ++count;
    }
    at = comma + 1;
  }
  return -1;
}

bool well_formed(const char* entry, size_t n) {
  if (n == 0 || n > kEntryMax) return false;
  size_t at = entry[0] == '-' ? 1 : 0;
  const size_t digits = at;
  while (at < n && entry[at] >= '0' && entry[at] <= '9') ++at;
  if (at == digits || at >= n || entry[at] != ':') return false;
  for (size_t i = at; i < n; ++i)
    if (entry[i] == ',' || entry[i] == '\r' || entry[i] == '\n' || entry[i] == '\0') return false;
  return true;
}

std::string first_line(int fd) {
  std::string head(kLineMax, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, &head[got], head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  const size_t end = head.find_first_of("\r\n");
  return end == std::string::npos ? head : head.substr(0, end);
}

namespace {

// One write of all the bytes at the file's end (O_APPEND): atomic against other appends.
bool append(int fd, const std::string& bytes) {
  ssize_t n;
  do n = ::write(fd, bytes.data(), bytes.size());
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace

int find_or_add(int fd, const std::string& entry, size_t room, int& place) {
  std::string line = first_line(fd);
  int count = 0;
  int found = find_entry(line, entry, count);
  place = count;
  if (found >= 0 || line.size() >= room) return found;
  bool added = false;
  for (int round = 0; found < 0 && round < 2; ++round) {
    // Without the lock, an empty line taking the entry without a comma may run it together with
    // another process's: the entry then goes in again, after one.
    if (!append(fd, count > 0 ? "," + entry : entry)) break;
    added = true;
    const std::string before = line;
    line = first_line(fd);
    found = find_entry(line, entry, count);
    if (line == before) break;  // the file's end is past its first line
  }
  return found >= 0 ? found : added ? place : -1;
}

}  // namespace ua_clients
