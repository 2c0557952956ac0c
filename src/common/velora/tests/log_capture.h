// Test helper: sends channel 0 of the logger to a file of the test's own and reads it back.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "velora/xlog.h"
#include "winport/testing.h"

namespace velora_test {

class log_capture {
 public:
  explicit log_capture(int level = XLOG_LEVEL_ERROR) {
    xlog_close();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = winport_test::test_root() + "/Temp/" + info->test_suite_name() + "." + info->name() + ".log";
    std::remove(path_.c_str());
    xlog_set_file(0, path_.c_str());
    xlog_set_level(level);
  }
  ~log_capture() { xlog_close(); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  std::string path_;
};

}  // namespace velora_test
