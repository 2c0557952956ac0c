// tavi_ua_post: has the upload library post the user-action records, at once (no arguments) or
// after a delay ("-postpone") during which every signal of the event "tavi_ua_post" posts too.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "winport/types.h"

namespace tvua_post {

// What a postponed run takes from outside, injectable so that tests run in seconds.
struct environment {
  std::function<void()> seed;       // seeds the random source
  std::function<int()> local_hour;  // 0 to 23
  std::function<int()> random;      // a non-negative random number
  DWORD minute_ms = 60000;          // one minute of waiting
};

// The running system's clock, the C runtime's random generator and real minutes.
environment system_environment();

// Minutes of a postponed run: a remembered delay d of 1 or more resumes with d / 2 + 1; otherwise
// by the local hour, 1 to (17 - hour) x 60 before 17:00 and 1 to 60 from 17:00 to 23:59.
unsigned postpone_delay(int remembered, int hour, int random);

// The program with its arguments (without the program name); returns the exit code.
int run(const std::vector<std::string>& args, const environment& env);

}  // namespace tvua_post
