// The log extract of a standard user, in a process of that user: the machine's logs (the services'
// lines) and the user's own (the tool's log, its copy of the common log) each whole, the user's in
// a sub-folder named after it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "LogExtract.h"
#include "control/LogSetup.h"
#include "velora/xlog.h"
#include "winport/fs.h"
#include "winport/shared_file.h"
#include "winport/testing.h"

namespace fs = std::filesystem;

namespace {

// As nobody: the tool's log set up and a line written to it, a line added to the common log (its
// own copy), then the extract into the folder argv[1]. 0 when the extract said it copied all.
WINPORT_TEST_CHILD(nobody_extracts_logs) {
  if (!winport_test::become_nobody()) return 20;
  InitLog();
  XLOG_ERROR("the tool's line of nobody\n");
  xlog_close();
  FILE* common = winport::open_shared_log(LogFolder() + "tavi_common.log");
  if (!common) return 21;
  std::fputs("nobody's common line\n", common);
  std::fclose(common);
  return ExtractLogs(LogFolder(), argv[1]) == ExtractResult::Copied ? 0 : 1;
}

TEST(Extract, AStandardUsersExtractHoldsItsOwnLogsAndTheServicesLines) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and nobody";
  const std::string r = winport::root(), user = winport::user_name_of(winport_test::nobody_uid());
  const std::string profile = r + "/Users/" + user, logs = LogFolder();
  std::error_code ec;
  fs::remove_all(profile, ec);
  ASSERT_EQ(0, ::mkdir(profile.c_str(), 0700));
  ASSERT_EQ(0, ::chown(profile.c_str(), winport_test::nobody_uid(), static_cast<gid_t>(-1)));
  // The machine's log folder, root's, with the services' lines.
  ASSERT_TRUE(winport::make_dirs(logs, 0755));
  ASSERT_EQ(0, ::chmod(logs.c_str(), 0755));
  winport_test::write_file(logs + "tavi_common.log", "the service's common line\n");
  winport_test::write_file(logs + "tavi_api_adapter_svc.log", "the adapter's line\n");
  ASSERT_EQ(0, ::chmod(r.c_str(), 0755));
  const winport_test::marks_folder marks("extract");
  ASSERT_FALSE(marks.path().empty());
  const std::string target = marks.path() + "/picked";

  EXPECT_EQ(0, winport_test::run_child("nobody_extracts_logs", {target}));
  ::chmod(r.c_str(), 0700);
  // The machine's logs whole under their names, the user's own beside them under its name.
  EXPECT_EQ("the service's common line\n", winport_test::read_regular_file(target + "/tavi_common.log"));
  EXPECT_EQ("the adapter's line\n", winport_test::read_regular_file(target + "/tavi_api_adapter_svc.log"));
  const std::string own = target + "/user-" + user;
  EXPECT_EQ("nobody's common line\n", winport_test::read_regular_file(own + "/tavi_common.log"));
  std::string tool;
  for (const auto& e : fs::directory_iterator(own, ec))
    if (e.path().filename().string().rfind("tavi_testkey", 0) == 0) tool += winport_test::read_regular_file(e.path());
  EXPECT_NE(std::string::npos, tool.find("the tool's line of nobody")) << tool;
  // The machine's logs were only read.
  EXPECT_EQ("the service's common line\n", winport_test::read_file(logs + "tavi_common.log"));
  fs::remove_all(profile, ec);
}

}  // namespace
