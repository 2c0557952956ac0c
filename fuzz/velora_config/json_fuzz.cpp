// The JSON store over a file of any content: the first line names up to three keys ("a:b:c") that
// every getter and a setter use, the rest is the file. Key and type errors are exceptions the
// store is made to throw; anything else is a fault.
#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "velora/exception.h"
#include "velora/xconfig.h"

namespace {
std::string file_path() {
  static const std::string p = fuzz_support::temp_folder() + "/store.json";
  return p;
}

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const velora::exception&) {
  } catch (const Json::Exception&) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t eol = in.find('\n');
  std::string query = in.substr(0, eol == std::string::npos ? 0 : eol), text = eol == std::string::npos ? in : in.substr(eol + 1);
  std::string keys[3];
  size_t n = 0, start = 0;
  while (n < 3) {
    size_t colon = query.find(':', start);
    keys[n++] = query.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const char* k1 = keys[0].c_str();
  const char* k2 = n > 1 ? keys[1].c_str() : nullptr;
  const char* k3 = n > 2 ? keys[2].c_str() : nullptr;
  fuzz_support::write_file(file_path(), text.data(), text.size());
  auto c = xconfig_create();
  c->set_path(file_path(), nullptr);
  c->load();
  guarded([&] { c->get_bool(k1, k2, k3, true, false); });
  guarded([&] { c->get_double(k1, k2, k3, 1.5, false); });
  guarded([&] { c->get_string(k1, k2, k3, "d", false); });
  guarded([&] { c->get_int64(k1, k2, k3, 1, false); });
  guarded([&] { c->get_int(k1, k2, k3, 1, false); });
  guarded([&] { c->set_int(k1, k2, k3, 5); });
  guarded([&] { c->get_int(k1, k2, k3, 1, true); });
  std::string out;
  xjson_to_styled(text.c_str(), out);
  xjson_to_compact(text.c_str(), out);
  std::remove(file_path().c_str());
  return 0;
}
