// The poster program with its clock, random numbers and minute length taken from the environment:
// TVUA_TEST_HOUR, TVUA_TEST_RANDOM and TVUA_TEST_MINUTE_MS (each optional).
#include <cstdlib>
#include <string>
#include <vector>

#include "ua_post/poster.h"

int main(int argc, char** argv) {
  tvua_post::environment env = tvua_post::system_environment();
  if (const char* hour = std::getenv("TVUA_TEST_HOUR")) {
    int h = std::atoi(hour);
    env.local_hour = [h] { return h; };
  }
  if (const char* random = std::getenv("TVUA_TEST_RANDOM")) {
    int r = std::atoi(random);
    env.random = [r] { return r; };
  }
  if (const char* minute = std::getenv("TVUA_TEST_MINUTE_MS")) env.minute_ms = static_cast<DWORD>(std::atol(minute));
  return tvua_post::run(std::vector<std::string>(argv + 1, argv + argc), env);
}
