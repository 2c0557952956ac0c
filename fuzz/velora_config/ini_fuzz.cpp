// The INI store over a file of any content: the first line names "section:key" to read and write,
// the rest is the file.

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "velora/xconfig_ini.h"

namespace {
std::string file_path() {
  static const std::string p = fuzz_support::temp_folder() + "/store.ini";
  return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t eol = in.find('\n');
  std::string query = in.substr(0, eol == std::string::npos ? 0 : eol), text = eol == std::string::npos ? in : in.substr(eol + 1);
  size_t colon = query.find(':');
  std::string section = query.substr(0, colon), key = colon == std::string::npos ? "k" : query.substr(colon + 1);
  fuzz_support::write_file(file_path(), text.data(), text.size());
  auto c = xconfig_create_ini();
  c->set_path(file_path(), nullptr);
  c->load();
  const char* s = section.c_str();
  const char* k = key.c_str();
  c->get_string(s, k, nullptr, "d", false);
  c->get_string(s, nullptr, nullptr, "d", false);
  c->get_int(s, k, nullptr, 1, false);
  c->get_int64(s, k, nullptr, 1, false);
  c->get_double(s, k, nullptr, 1.5, false);
  c->get_bool(s, k, nullptr, true, false);
  c->set_string(s, k, nullptr, "value");
  c->get_int(s, "missing", nullptr, 7, true);  // written back: saves the whole file
  std::remove(file_path().c_str());
  return 0;
}
