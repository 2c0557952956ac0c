// setupaide name1 [name2 ... name5]: exits 0 in every case.
#include "setupaide/setupaide.h"
#include "winport/timing.h"
#include "winport/text.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> names;
  for (int i = 1; i < argc; ++i) names.push_back(winport::utf8_to_wide(argv[i]));
  setupaide::environment env{[](DWORD ms) { Sleep(ms); }};
  return setupaide::run(names, env);
}
