// clients.txt holds the input; one entry is then looked up or added as root adds its own. An id names
// the entry at its place in the list, an added entry ends the file, and an entry the list does not
// take leaves the file as it was.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "tavi_ua.h"
#include "winport/fs.h"

namespace {

const std::string& acts_path() {
  static const std::string path = [] {
    winport::set_root(fuzz_support::temp_folder());
    std::string acts = winport::special_folder(CSIDL_COMMON_APPDATA) + "/Tuaa/acts";
    winport::make_dirs(acts);
    return acts;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = acts_path() + "/clients.txt";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Who added what starts empty each time.
    std::ofstream notes(acts_path() + "/clients.users", std::ios::binary | std::ios::trunc);
  }
  int id = -1;
  const int rc = tvua_set_client_info(7, "1.0.0.7", &id);
  std::ifstream in(path, std::ios::binary);
  std::stringstream after;
  after << in.rdbuf();
  const std::string text = after.str();
  const std::string before(reinterpret_cast<const char*>(data), size);
  if (rc != 0) {
    if (text != before) std::abort();
    return 0;
  }
  if (text != before && text.compare(text.size() >= 9 ? text.size() - 9 : 0, 9, "7:1.0.0.7") != 0) std::abort();
  // The id names the entry among the first line's entries (empty ones have no place).
  const std::string line = text.substr(0, text.find_first_of("\r\n"));
  int place = 0;
  for (size_t at = 0; at <= line.size();) {
    size_t comma = line.find(',', at);
    if (comma == std::string::npos) comma = line.size();
    if (comma > at) {
      if (place == id) {
        if (line.compare(at, comma - at, "7:1.0.0.7") != 0) std::abort();
        return 0;
      }
      ++place;
    }
    at = comma + 1;
  }
  std::abort();
}
