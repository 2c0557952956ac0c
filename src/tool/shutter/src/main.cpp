// shutter [-r] [-s] [-c]: exits 0 in every case and writes no log.
#include "shutter/shutter.h"

int main(int argc, char** argv) {
  shutter::send_messages(shutter::parse_options(std::vector<std::string>(argv + 1, argv + argc)));
  return 0;
}
