// A library whose log path does not fit in the path buffer writes no line.
#define NUBIT_LOG_TEMPLATE                                                                                      \
  "{commonappdata}/TAVI/log/"                                                                                   \
  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/" \
  "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/" \
  "long.log"
#include "nubit/basic.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(XlogWrite, PathThatDoesNotFitWritesNoLine) {
  std::string path = NUBIT_LOG_TEMPLATE;
  path.replace(0, std::strlen("{commonappdata}"), winport::special_folder(CSIDL_COMMON_APPDATA));
  ASSERT_GE(path.size(), static_cast<size_t>(XLOG_PATH_SIZE));
  ASSERT_TRUE(winport::make_dirs(std::filesystem::path(path).parent_path()));
  xlog_write(XLOG_LEVEL_ERR, 1, nullptr, "never written\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The stored path stays empty: a later line is refused the same way.
  EXPECT_STREQ("", nubit_log_path);
}

}  // namespace
