// Shared pieces of the mail tests: a mailer with a fixed clock in a fixed zone, and files.
#pragma once
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Smtp/SmtpMailer.h"
#include "winport/testing.h"

namespace smtp_test {

// 2023-11-14 22:13:20 UTC, written in the zone CST (UTC+8) as "15 Nov 23 06:13:20 CST".
constexpr time_t kNow = 1700000000;
constexpr const char* kDateLine = "Date: 15 Nov 23 06:13:20 CST\r\n";

inline void fix_zone() {
  setenv("TZ", "CST-8", 1);
  tzset();
}

class FixedClockMailer : public SmtpMailer {
 public:
  using SmtpMailer::SmtpMailer;

 protected:
  time_t Now() const override { return kNow; }
};

inline std::string text(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// A file in the test root's Temp folder; returns its path.
inline std::string temp_file(const std::string& name, const std::string& content) {
  std::string path = winport_test::test_root() + "/Temp/" + name;
  winport_test::write_file(path, content);
  return path;
}

}  // namespace smtp_test
