// The client list's one engine: reading the list and who added what, finding an entry and adding
// one within its user's room.
#include "ua_clients/client_list.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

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

size_t entry_in_record(const char* line, size_t n) {
  // An entry starts "<number>:"; a record's id is "<number>," and is told at its first non-digit.
  const size_t end = std::min(n, kEntryMax + 1);  // an entry and its comma
  size_t at = end > 0 && line[0] == '-' ? 1 : 0;
  const size_t digits = at;
  while (at < end && line[at] >= '0' && line[at] <= '9') ++at;
  if (at == digits || at >= end || line[at] != ':') return 0;
  const void* comma = std::memchr(line + at, ',', end - at);
  if (!comma) return 0;
  const size_t length = static_cast<size_t>(static_cast<const char*>(comma) - line);
  return well_formed(line, length) ? length : 0;
}

namespace {

// Up to `max` bytes from the start of `fd`; `whole` is false when the file holds more.
std::string read_head(int fd, size_t max, bool& whole) {
  std::string head(max + 1, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, &head[got], head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  whole = got <= max;
  head.resize(std::min(got, max));
  return head;
}

// One write of all the bytes at the file's end (O_APPEND): atomic against other appends.
bool append(int fd, const std::string& bytes) {
  ssize_t n;
  do n = ::write(fd, bytes.data(), bytes.size());
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace

void client_list::load() {
  loaded_ = true;
  full_ = false;
  bool whole = true;
  std::string head = list_ >= 0 ? read_head(list_, kListMax, whole) : std::string();
  const size_t end = head.find_first_of("\r\n");
  if (end != std::string::npos) {
    // Entries after a line end have no place of their own in the line: nothing is added after them.
    head.resize(end);
    full_ = true;
  } else if (!whole) {
    // Longer than is read: the entry cut at the end of the read is not one.
    const size_t comma = head.rfind(',');
    head.resize(comma == std::string::npos ? 0 : comma);
    full_ = true;
  }
  line_ = std::move(head);
  places_.clear();
  count_ = 0;
  for (size_t at = 0; at <= line_.size();) {
    size_t comma = line_.find(',', at);
    if (comma == std::string::npos) comma = line_.size();
    if (comma > at) places_.emplace(line_.substr(at, comma - at), count_++);
    at = comma + 1;
  }
}

int client_list::id_of(const std::string& entry, uint32_t uid, const room& r) {
  if (!loaded_) load();
  const auto found = places_.find(entry);
  if (found != places_.end()) return found->second;
  if (list_ < 0 || owners_ < 0) {
    errno = EIO;
    return -1;
  }
  if (!counted_) {
    counted_ = true;
    // Who added what counts only for entries the list holds now, however it was changed since.
    // An entry noted again (the list was emptied and it was added anew) counts once.
    std::set<std::pair<uint32_t, std::string>> counted;
    bool whole = true;
    const std::string notes = read_head(owners_, kOwnersMax, whole);
    for (size_t at = 0; at < notes.size();) {
      const size_t nl = notes.find('\n', at);
      if (nl == std::string::npos) break;  // an unfinished last line notes nothing
      const size_t space = notes.find(' ', at);
      if (space != std::string::npos && space > at && space < nl) {
        const uint32_t owner = static_cast<uint32_t>(std::strtoul(notes.c_str() + at, nullptr, 10));
        std::string noted = notes.substr(space + 1, nl - space - 1);
        if (places_.count(noted) && counted.emplace(owner, std::move(noted)).second) ++added_[owner];
      }
      at = nl + 1;
    }
  }
  // Under the lock the line read is the line appended to. Without it, another process may have
  // added to it since: it is read again, and the entry goes in after a comma, onto a line that
  // holds one already, since another's may land first.
  if (!locked_) {
    load();
    const auto now = places_.find(entry);
    if (now != places_.end()) return now->second;
  }
  const bool comma = !locked_ || count_ > 0;
  if (full_ || added_[uid] >= r.entries || line_.size() + (comma ? 1 : 0) + entry.size() > r.list) {
    errno = EDQUOT;
    return -1;
  }
  if (!locked_ && line_.empty()) {
    errno = EIO;
    return -1;
  }
  if (!append(list_, comma ? "," + entry : entry)) {
    errno = EIO;
    return -1;
  }
  // Read back: the id is the entry's first place in the line as every process reads it.
  load();
  const auto at = places_.find(entry);
  if (at == places_.end()) {
    errno = EIO;
    return -1;
  }
  const int got = at->second;
  // The note is the user's count; one line, one write.
  (void)append(owners_, std::to_string(uid) + " " + entry + "\n");
  ++added_[uid];
  return got;
}

}  // namespace ua_clients
