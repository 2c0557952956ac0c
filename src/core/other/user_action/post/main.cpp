// tavi_ua_post: the program's entry point.
#include <string>
#include <vector>

#include "ua_post/poster.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tvua_post::run(args, tvua_post::system_environment());
}
