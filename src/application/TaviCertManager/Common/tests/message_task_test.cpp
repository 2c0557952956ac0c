// The message-client task against the message client in small (TaviMessage from the installer):
// a running client gets the kind's window message, a missing one is started with the kind's switch
// from the program folder, and kind 6 never starts it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AppContext.h"
#include "Task/TaskGetMessage.h"
#include "certmgr_fixture.h"
#include "velora/app_services.h"
#include "desktop_fixture.h"
#include "task_support.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

using desktop_fixture::records;
using task_test::pump_until;
using task_test::qt_core;

const wchar_t kExe[] = L"TaviMessage.exe";

class MessageTask : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_core();
    ASSERT_TRUE(certmgr_fixture::prepare());
    AppContext::GetInstance()->InitIn(winport::utf8_to_wide(certmgr_fixture::product_dir()));
    end_client();
  }
  void TearDown() override { end_client(); }

  static void end_client() {
    for (DWORD pid : desktop_fixture::pids_of(kExe)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(winport_test::wait_for([] { return !desktop_fixture::running(kExe); }));
    // The killed client's mutex goes with its last handle; until then the task would see it running.
    ASSERT_TRUE(winport_test::wait_for([] {
      HANDLE probe = CreateMutexW(nullptr, FALSE, L"TaviMessage");
      const bool taken = GetLastError() == ERROR_ALREADY_EXISTS;
      if (probe) CloseHandle(probe);
      return !taken;
    }));
    ::unlink(desktop_fixture::record_file("TaviMessage").c_str());
  }
  // One run of the task with `kind`; false when it did not end.
  static bool run(int kind) {
    TaskGetMessage task;
    task.SetRequestKind(kind);
    task.SetStartPause(10);
    task.SetTimeout(10000);
    int ends = 0;
    QObject::connect(&task, &TaskBase::sigStatusUpdate, [&](TaskStatus st) { ends += st == kTaskIdle; });
    task.Start();
    return pump_until([&] { return ends == 1; });
  }
  static bool client_window_up() {
    return winport_test::wait_for([] { return desktop_fixture::window_up(desktop_fixture::kMessageTitle); });
  }
};

TEST_F(MessageTask, StartsAMissingClientWithTheKindsSwitch) {
  const std::string folder = certmgr_fixture::product_dir();
  const std::string cwd = "cwd=" + folder.substr(0, folder.size() - 1) + " ";
  struct {
    int kind;
    const char* args;
  } rows[] = {{1, "-show_main_view"}, {2, "-req_pub_msg"}, {3, "-req_all_msg"},
              {4, "-req_latest_user_msg"}, {5, ""}, {0, ""}, {9, ""}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    ASSERT_TRUE(run(r.kind));
    ASSERT_TRUE(client_window_up());
    auto starts = records("TaviMessage", "start ");
    ASSERT_EQ(starts.size(), 1u);
    const std::string& line = starts[0];
    EXPECT_NE(line.find(cwd), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.find(" args=") + 6), r.args) << line;
    EXPECT_TRUE(records("TaviMessage", "message ").empty());
    end_client();
  }
}

TEST_F(MessageTask, PostsTheKindsMessageToARunningClient) {
  ASSERT_TRUE(run(5));
  ASSERT_TRUE(client_window_up());
  const std::vector<DWORD> client = desktop_fixture::pids_of(kExe);
  ASSERT_EQ(client.size(), 1u);
  const std::vector<std::pair<int, const char*>> rows = {{1, "message 1225 0 0"}, {2, "message 1229 0 0"},
                                                         {3, "message 1230 0 0"}, {4, "message 1228 0 0"},
                                                         {5, "message 1226 0 0"}, {6, "message 1227 0 0"}};
  std::vector<std::string> expected;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.first);
    ASSERT_TRUE(run(r.first));
    expected.push_back(r.second);
    ASSERT_TRUE(winport_test::wait_for([&] { return records("TaviMessage", "message ").size() == expected.size(); }));
    EXPECT_EQ(records("TaviMessage", "message "), expected);
  }
  // No second copy was started, and the client still holds its mutex.
  EXPECT_EQ(records("TaviMessage", "start ").size(), 1u);
  EXPECT_EQ(desktop_fixture::pids_of(kExe), client);
  HANDLE probe = CreateMutexW(nullptr, FALSE, L"TaviMessage");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(probe);
}

TEST_F(MessageTask, ShutdownKindNeverStartsTheClient) {
  ASSERT_TRUE(run(6));
  // The task's mutex went with it, so a later start still finds the client missing.
  ASSERT_TRUE(run(6));
  EXPECT_FALSE(desktop_fixture::running(kExe));
  EXPECT_TRUE(records("TaviMessage").empty());
}

TEST_F(MessageTask, ASecondCopyOfTheClientEndsAtOnce) {
  ASSERT_TRUE(run(5));
  ASSERT_TRUE(client_window_up());
  // A client that has not made its window yet is not started twice (found by its process name),
  // and a copy started by hand ends on the mutex.
  ASSERT_EQ(RunProgramInRunDir(AppContext::GetInstance()->GetRunDir().c_str(), L"", kExe, false), 0);
  std::string program = certmgr_fixture::product_dir() + "TaviMessage";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "-req_all_msg", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(winport_test::wait_child(pid, 30000), 0);
  EXPECT_EQ(records("TaviMessage", "already running").size(), 1u);
  EXPECT_EQ(desktop_fixture::pids_of(kExe).size(), 1u);
}

TEST_F(MessageTask, AFifoPlantedAsItsRecordDoesNotHoldTheClientUp) {
  // The log folder is writable by every user: one of them makes the record name a FIFO first.
  const std::string record = desktop_fixture::record_file("TaviMessage");
  ASSERT_EQ(::mkfifo(record.c_str(), 0666), 0);
  ASSERT_EQ(::chown(record.c_str(), desktop_fixture::nobody_uid(), desktop_fixture::nobody_gid()), 0);
  ASSERT_TRUE(run(5));
  EXPECT_TRUE(client_window_up());
  struct stat st;
  ASSERT_EQ(::lstat(record.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
