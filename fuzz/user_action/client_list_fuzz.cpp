// clients.txt holds the input; one entry is then looked up or added. The id must be a position
// in the list and an added entry must end the file.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "tavi_ua.h"
#include "winport/fs.h"

namespace {

const std::string& clients_path() {
  static const std::string path = [] {
    winport::set_root(fuzz_support::temp_folder());
    std::string acts = winport::special_folder(CSIDL_COMMON_APPDATA) + "/Tuaa/acts";
    winport::make_dirs(acts);
    return acts + "/clients.txt";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = clients_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  int id = -1;
  if (tvua_set_client_info(7, "1.0.0.7", &id) != 0 || id < 0 || id > 2048) std::abort();
  std::ifstream in(path, std::ios::binary);
  std::stringstream after;
  after << in.rdbuf();
  const std::string text = after.str();
  const std::string before(reinterpret_cast<const char*>(data), size);
  if (text != before && text.compare(text.size() >= 9 ? text.size() - 9 : 0, 9, "7:1.0.0.7") != 0) std::abort();
  return 0;
}
