// tavi_svr_framework: the device-watch service program. Its command line is the text after the
// program name, as a Windows GUI entry point receives it.
#include <string>

#include "device_watch/service.h"
#include "winport/process.h"
#include "winport/text.h"

int main(int argc, char** argv) {
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += L' ';
    line += winport::quote_argument(winport::utf8_to_wide(argv[i]));
  }
  return device_watch::run_program(line);
}
