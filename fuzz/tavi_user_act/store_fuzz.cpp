// A record file holds the input; it is read in chunks of whole lines and each chunk stored, as a
// user's post sends them to root's upload server, then read and stored again, as a post begun
// again sends them. Chunks are whole lines within their bound, the upload file holds only record
// lines of the input (a record naming its client by its entry with the id given it in the entry's
// place), and the second round stores nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "ua_clients/client_list.h"
#include "upload.h"
#include "winport/fs.h"

namespace {

const std::string& tuaa() {
  static const std::string path = [] {
    winport::set_root(fuzz_support::temp_folder());
    const std::string t = winport::special_folder(CSIDL_COMMON_APPDATA) + "/Tuaa";
    winport::make_dirs(t, 0700);
    return t;
  }();
  return path;
}

std::string read_all(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The id the store is given for a record's client entry: none for an entry of a negative number.
int id_of(const std::string& entry) { return entry[0] == '-' ? -1 : static_cast<int>(entry.size()); }

// Every chunk of the file stored; the records they added. `stored_to`: how far the file was stored
// before.
uint64_t store_all(ua_upload::upload_store& store, int fd, const ua_upload::file_id& id, uint64_t& stored_to) {
  ua_upload::chunk_reader reader(fd, ua_upload::kLineMax);
  uint64_t at = 0, last_end = 0, records = 0;
  std::string bytes;
  while (reader.next(at, bytes)) {
    if (bytes.empty() || bytes.size() > ua_upload::kLineMax || bytes.back() != '\n' || at < last_end) std::abort();
    last_end = at + bytes.size();
    ua_upload::stored s;
    if (store.store(1000, false, id, at, bytes.data(), bytes.size(), ua_upload::kRecordsPerStore, s, id_of) != 0)
      std::abort();
    // How far the file is stored: never past what was read of it.
    if (s.to > last_end && s.to > stored_to) std::abort();
    stored_to = s.to;
    records += s.records;
  }
  if (reader.failed()) std::abort();
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // User 1000's records go to its own file of the store, within its share.
  const std::string folder = tuaa() + "/uploaded/1000", source = tuaa() + "/actions_v2.txt";
  for (const char* f : {"/actions.txt", "/calls.txt", "/../state"}) ::unlink((folder + f).c_str());
  fuzz_support::write_file(source, data, size);
  ua_upload::upload_store store;
  if (!store.open(tuaa())) std::abort();
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ua_upload::file_id id;
  if (fd < 0 || !ua_upload::id_of(fd, id)) std::abort();
  uint64_t stored_to = 0;
  const uint64_t first = store_all(store, fd, id, stored_to);
  const std::string upload = read_all(folder + "/actions.txt");
  const uint64_t first_to = stored_to;
  if (store_all(store, fd, id, stored_to) != 0 || stored_to != first_to || read_all(folder + "/actions.txt") != upload)
    std::abort();
  ::close(fd);
  // Whole record lines, each one of the input's, as it is or with its client's id in its entry's place.
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::set<std::string> rewritten;
  for (size_t at = 0; at < input.size();) {
    const size_t end = input.find('\n', at);
    if (end == std::string::npos) break;
    // Zero bytes before a line are passed over, as the store passes them.
    while (at < end && input[at] == '\0') ++at;
    const size_t entry = ua_clients::entry_in_record(input.data() + at, end + 1 - at);
    if (entry > 0 && id_of(input.substr(at, entry)) >= 0)
      rewritten.insert(std::to_string(id_of(input.substr(at, entry))) + input.substr(at + entry, end + 1 - at - entry));
    at = end + 1;
  }
  uint64_t lines = 0;
  for (size_t at = 0; at < upload.size(); ++lines) {
    const size_t end = upload.find('\n', at);
    if (end == std::string::npos) std::abort();
    const std::string line = upload.substr(at, end + 1 - at);
    if (!ua_upload::is_record(line.data(), line.size())) std::abort();
    if (ua_clients::entry_in_record(line.data(), line.size()) > 0 && id_of(line.substr(0, line.find(','))) >= 0)
      std::abort();  // an entry with an id was stored in place of it
    if (input.find(line) == std::string::npos && !rewritten.count(line)) std::abort();
    at = end + 1;
  }
  if (lines != first) std::abort();
  return 0;
}
