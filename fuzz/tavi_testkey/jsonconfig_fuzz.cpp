// The key test tool's switches read from the shared global.json of any content: the first line
// names the switch, the rest is the file. The answer is the member's text or the default, and the
// file written back answers the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/Jsonconfig.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Jsonconfig& config = Jsonconfig::GetInstance();
  static const std::string folder = [&] {
    config.SetFolder(fuzz_support::temp_folder() + "/");
    return config.Folder();
  }();
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t eol = in.find('\n');
  const std::string key = eol == std::string::npos ? "LogLevel" : in.substr(0, eol);
  const std::string text = eol == std::string::npos ? in : in.substr(eol + 1);
  const std::string path = folder + "global.json";
  fuzz_support::write_file(path, text.data(), text.size());
  // A member that has no text form reads as the default each time.
  const std::string first = config.GetString(key, "\x01", true);
  const std::string second = config.GetString(key, "\x02", false);
  if (second != first && !(first == "\x01" && second == "\x02")) std::abort();
  std::remove(path.c_str());
  return 0;
}
