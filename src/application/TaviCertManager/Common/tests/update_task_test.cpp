// The update-service task against the CertoraUpdate service in small (installed by the installer
// stand-in, answering from its script): the service absent, stopped and failing to start, stopped
// and startable, and running with each kind of answer; and the reply parser on its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "Task/TaskTaviUpdateService.h"
#include "certmgr_fixture.h"
#include "desktop_fixture.h"
#include "installer/installer.h"
#include "log_capture.h"
#include "task_support.h"
#include "winport/service.h"
#include "winport/testing.h"

namespace {

using task_test::pump_until;
using task_test::qt_core;
using Report = std::tuple<int, int, int>;

// Name the service manager knows the update service by; service_state, stop_service and
// start_service all open the service under this name.
const wchar_t kService[] = L"CertoraUpdate";

// Folder the installer puts the service program and its script into; write_script and the rename
// in AServiceThatCannotStartReports102 both work inside it.
std::string service_folder() { return winport::root() + "/Program Files (x86)/CertoraUpdateService"; }
// Lines the service wrote to its record that start with prefix; the empty default keeps every
// line. The tests count the "init ", "request ", "start" and "closed" lines.
std::vector<std::string> service_records(const std::string& prefix = "") {
  return desktop_fixture::records("CertoraUpdate", prefix);
}

// Current state of the service, or 0 when the manager or the service cannot be opened or queried;
// WithoutTheServiceOnlyReportsItsAbsence waits for this 0 after deleting the service.
DWORD service_state() {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = m ? OpenServiceW(m, kService, SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS st{};
  DWORD state = s && QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
  if (s) CloseServiceHandle(s);
  if (m) CloseServiceHandle(m);
  return state;
}

// Sends `control` (stop or delete) to the service and waits until it is stopped.
void stop_service(bool remove = false) {
  // Either handle may be null; each later step checks it first, so calling this when the service
  // is not installed does nothing.
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = m ? OpenServiceW(m, kService, SERVICE_ALL_ACCESS) : nullptr;
  if (s) {
    SERVICE_STATUS st{};
    ControlService(s, SERVICE_CONTROL_STOP, &st);
    // The result of the wait is not checked, so the caller goes on once wait_for returns, whether
    // or not the service reached SERVICE_STOPPED.
    winport_test::wait_for([] { return service_state() == SERVICE_STOPPED; });
    // Deletion only happens after the wait for the stop, and only when remove is true; the caller
    // then waits for service_state to report 0.
    if (remove) DeleteService(s);
    CloseServiceHandle(s);
  }
  if (m) CloseServiceHandle(m);
}

// Opens the service with SERVICE_START only; the wait for SERVICE_RUNNING runs even when the open
// or the start failed.
void start_service() {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = m ? OpenServiceW(m, kService, SERVICE_START) : nullptr;
  if (s) StartServiceW(s, 0, nullptr);
  if (s) CloseServiceHandle(s);
  if (m) CloseServiceHandle(m);
  winport_test::wait_for([] { return service_state() == SERVICE_RUNNING; });
}

// The service answers from this file, so each test writes it before a run to choose what the next
// connection gets back.
void write_script(const std::string& json) {
  winport_test::write_file(service_folder() + "/CertoraUpdate.script.json", json);
}

// Each test starts with the update service installed and an empty service record; TearDown stops
// the service but leaves it installed.
class UpdateTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called before any task exists, since run waits for the task's Qt signals with pump_until.
    qt_core();
    ASSERT_TRUE(certmgr_fixture::prepare());
    tavi::installer::context ctx{tavi::installer::options{}};
    // Installing runs for every test, so a test that deletes the service does not leave the next
    // one without it.
    ASSERT_TRUE(tavi::installer::install_update_service(ctx)) << ctx.error();
    ::unlink(desktop_fixture::record_file("CertoraUpdate").c_str());
  }
  // Only stops the service; it stays installed for the next SetUp.
  void TearDown() override { stop_service(); }

  // One run; the reports in order.
  static std::vector<Report> run(TaskTaviUpdateService& task) {
    // Reports kept in the order they were emitted, each as (kind, value, code).
    std::vector<Report> reports;
    int ends = 0;
    // With no connection type given, a signal emitted from another thread is queued, so these
    // lambdas run only while pump_until processes events on this thread.
    auto a = QObject::connect(&task, &TaskTaviUpdateService::sigUpdateControl, &task,
                              [&](int kind, int value, int code) { reports.emplace_back(kind, value, code); });
    // ends counts changes to kTaskIdle; the run is over once exactly one has arrived.
    auto b = QObject::connect(&task, &TaskBase::sigStatusUpdate, &task,
                              [&](TaskStatus st) { ends += st == kTaskIdle; });
    task.Start();
    // Waits up to 60000 ms; a run that never goes idle fails here, and the reports seen so far are
    // still returned.
    EXPECT_TRUE(pump_until([&] { return ends == 1; }, 60000));
    // Disconnecting before returning keeps the lambdas, which capture locals by reference, from
    // being called after this frame has ended.
    QObject::disconnect(a);
    QObject::disconnect(b);
    return reports;
  }
  // A new task for each call, so no state carries over between the rows of a table test.
  static std::vector<Report> run() {
    TaskTaviUpdateService task;
    task.SetPauses(0, 0);
    return run(task);
  }
};

// Every run reports (0, 0, 0) first; here the second report, code -101, stands for the missing
// service, and the record stays empty because the service never ran.
TEST_F(UpdateTask, WithoutTheServiceOnlyReportsItsAbsence) {
  stop_service(true);
  ASSERT_TRUE(winport_test::wait_for([] { return service_state() == 0; }));
  EXPECT_EQ(run(), (std::vector<Report>{{0, 0, 0}, {2, 0, -101}}));
  EXPECT_TRUE(service_records().empty());
}

TEST_F(UpdateTask, AServiceThatCannotStartReports102) {
  // Renaming the program leaves the service installed but unable to start, which the task reports
  // as -102; EXPECT rather than ASSERT lets the rename back run even when the reports differ.
  const std::string program = service_folder() + "/CertoraUpdate";
  ASSERT_EQ(std::rename(program.c_str(), (program + ".off").c_str()), 0);
  EXPECT_EQ(run(), (std::vector<Report>{{0, 0, 0}, {2, 0, -102}}));
  ASSERT_EQ(std::rename((program + ".off").c_str(), program.c_str()), 0);
  EXPECT_TRUE(service_records().empty());
}

TEST_F(UpdateTask, AStoppedServiceIsStartedThenAsked) {
  // The answer under "replies" and key "3" matches the request with msg_type 3 that the record
  // shows the task sending; the progress message that follows becomes report (1, 2, 0): its
  // resp_msg as the value and its err_code as the code.
  write_script(R"({"replies":{"3":{"msg_type":1,"resp_msg":0,"err_code":0}},
                   "messages":[{"msg_type":1,"resp_msg":2,"softName":"TaviCertManager","file_size":100,
                                "downloaded":40,"ratio":40,"speed":8,"err_code":0}]})");
  // The service is still stopped after SetUp, so this run covers the task starting it before
  // asking.
  ASSERT_EQ(service_state(), static_cast<DWORD>(SERVICE_STOPPED));
  velora_test::log_capture logs(XLOG_LEVEL_VERBOSE);
  EXPECT_EQ(run(), (std::vector<Report>{{0, 0, 0}, {1, 2, 0}}));
  // The service may answer before its report of running reaches the service manager.
  EXPECT_TRUE(winport_test::wait_for([] { return service_state() == SERVICE_RUNNING; }));
  // The task opens with one init naming the software and "TAVI", then sends a single msg_type 3
  // request.
  EXPECT_EQ(service_records("init "),
            std::vector<std::string>{"init {\"softName\":\"TaviCertManager\",\"scanName\":\"TAVI\"}"});
  EXPECT_EQ(service_records("request "),
            std::vector<std::string>{"request {\"msg_type\":3,\"softName\":\"TaviCertManager\"}"});
  // The connection was ended at the end of the run.
  EXPECT_TRUE(winport_test::wait_for([] { return service_records("closed").size() == 1; }));
  EXPECT_TRUE(logs.contains("us_request:start http download"));
  EXPECT_TRUE(logs.contains("resp"));
}

TEST_F(UpdateTask, RelaysEachKindOfAnswerFromARunningService) {
  // Started once for every row; the single "start" line at the end shows that no row's run started
  // it again.
  start_service();
  // 2,100 characters plus two quotes, over the 2,048 bytes the row expecting -9 is about.
  const std::string big = "\"" + std::string(2100, 'x') + "\"";
  struct {
    const char* what;
    std::string script;
    std::vector<Report> reports;
  } rows[] = {
      {"progress",
       R"({"messages":[{"msg_type":1,"resp_msg":5,"softName":"s","file_size":9,"downloaded":1,"ratio":11,"speed":2,"err_code":0}]})",
       {{0, 0, 0}, {1, 5, 0}}},
      {"error", R"({"messages":[{"msg_type":2,"resp_msg":9,"err_code":1003,"errmsg":"no space"}]})",
       {{0, 0, 0}, {1, 9, 1003}}},
      {"data", R"({"messages":[{"msg_type":7,"resp_msg":11,"data":"v3.1.0.2"}]})", {{0, 0, 0}, {1, 11, 0}}},
      {"unreadable answer", R"({"messages":["<not json>"]})", {{0, 0, 0}, {1, 0, 0}}},
      {"unknown kind", R"({"messages":[{"msg_type":9,"resp_msg":3,"err_code":4}]})", {{0, 0, 0}, {1, 0, 0}}},
      {"start answered with 1007",
       R"({"replies":{"3":{"msg_type":2,"resp_msg":0,"err_code":1007,"errmsg":"busy"}},"messages":[{"msg_type":7,"resp_msg":1,"data":""}]})",
       {{0, 0, 0}, {1, 0, 1007}}},
      {"an empty answer", R"({"messages":[""]})", {{0, 0, 0}}},
      {"the connection ends", R"({"close":true})", {{0, 0, 0}, {2, 0, -6}}},
      {"an answer over 2,048 bytes", "{\"messages\":[" + big + "]}", {{0, 0, 0}, {2, 0, -9}}},
      {"the opening refused", R"({"init":1002})", {{0, 0, 0}, {2, 0, 1002}}},
  };
  // A new task runs for each row against the same running service, after the row's script has
  // replaced the previous one.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    write_script(r.script);
    EXPECT_EQ(run(), r.reports);
  }
  EXPECT_EQ(service_records("start").size(), 1u);
  // Every connection but the refused one was ended by the task.
  EXPECT_TRUE(winport_test::wait_for([&] { return service_records("closed").size() == std::size(rows) - 1; }));
}

// An empty message list means the service never answers, so the run stays in its wait until
// something ends it.
TEST_F(UpdateTask, ResetEndsAWaitingRun) {
  start_service();
  write_script(R"({"messages":[]})");
  TaskTaviUpdateService task;
  task.SetPauses(0, 0);
  std::vector<Report> reports;
  QObject::connect(&task, &TaskTaviUpdateService::sigUpdateControl, &task,
                   [&](int kind, int value, int code) { reports.emplace_back(kind, value, code); });
  task.Start();
  // Waiting for the recorded request makes sure Reset reaches the run while it is waiting for an
  // answer.
  ASSERT_TRUE(winport_test::wait_for([] { return service_records("request ").size() == 1; }, 30000));
  // Shutdown: Reset closes the connection the run waits on, and the thread ends well before the
  // wait's own one-minute time-out.
  task.Reset();
  EXPECT_TRUE(task.Terminate(30000));
  // The result is not checked here; the size assertion below reports any missing report.
  pump_until([&] { return reports.size() == 2; }, 30000);
  // The wait ended with the connection (-6; -1 when it was closed just before the wait began), not
  // with its one-minute time-out (-7).
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], Report(0, 0, 0));
  EXPECT_TRUE(reports[1] == Report(2, 0, -6) || reports[1] == Report(2, 0, -1))
      << std::get<0>(reports[1]) << " " << std::get<2>(reports[1]);
}

TEST_F(UpdateTask, DestroyingTheTaskEndsAWaitingRun) {
  start_service();
  write_script(R"({"messages":[]})");
  // DirectConnection runs the lambda on the thread that emits, so the vector is shared with that
  // thread and the mutex guards it.
  std::mutex lock;
  std::vector<Report> reports;
  {
    // Leaving this block destroys the task while its run is waiting; the reports checked
    // afterwards must already hold the run's final report.
    TaskTaviUpdateService task;
    task.SetPauses(0, 0);
    QObject::connect(
        &task, &TaskTaviUpdateService::sigUpdateControl, &task,
        [&](int kind, int value, int code) {
          std::lock_guard<std::mutex> l(lock);
          reports.emplace_back(kind, value, code);
        },
        Qt::DirectConnection);
    task.Start();
    ASSERT_TRUE(winport_test::wait_for([] { return service_records("request ").size() == 1; }, 30000));
  }
  // The wait ended with the connection (-6; -1 when it was closed just before the wait began), not
  // with its one-minute time-out (-7).
  std::lock_guard<std::mutex> l(lock);
  // No event pumping is needed: the direct connection delivered each report during the run.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], Report(0, 0, 0));
  EXPECT_TRUE(reports[1] == Report(2, 0, -6) || reports[1] == Report(2, 0, -1))
      << std::get<0>(reports[1]) << " " << std::get<2>(reports[1]);
}

TEST_F(UpdateTask, AFifoPlantedAsItsRecordDoesNotHoldTheServiceUp) {
  // The log folder is writable by every user: one of them makes the record name a FIFO first.
  const std::string record = desktop_fixture::record_file("CertoraUpdate");
  // The FIFO is created with mode 0666 and given to the nobody user; the run must still get its
  // answer and the service must keep running.
  ASSERT_EQ(::mkfifo(record.c_str(), 0666), 0);
  ASSERT_EQ(::chown(record.c_str(), desktop_fixture::nobody_uid(), desktop_fixture::nobody_gid()), 0);
  write_script(R"({"messages":[{"msg_type":7,"resp_msg":3,"data":"d"}]})");
  EXPECT_EQ(run(), (std::vector<Report>{{0, 0, 0}, {1, 3, 0}}));
  // The service may answer before its report of running reaches the service manager.
  EXPECT_TRUE(winport_test::wait_for([] { return service_state() == SERVICE_RUNNING; }));
}

// Members that a message kind does not read keep their defaults: the data of msg_type 2 and the
// err_code of msg_type 7 are left out.
TEST(UpdateReply, ParsesTheMembersOfEachKind) {
  struct {
    const char* text;
    int rv;
    int msgType, respMsg, errCode;
    bool hasErrCode;
    const char* softName;
    const char* errMsg;
    const char* data;
    int ratio;
  } rows[] = {
      {R"({"msg_type":1,"resp_msg":4,"softName":"a","file_size":10,"downloaded":5,"ratio":50,"speed":1,"err_code":7})",
       0, 1, 4, 7, true, "a", "", "", 50},
      {R"({"msg_type":2,"resp_msg":6,"err_code":1007,"errmsg":"e", "data":"ignored"})", 0, 2, 6, 1007, true, "", "e", "",
       0},
      {R"({"msg_type":7,"resp_msg":8,"data":"d","err_code":3})", 0, 7, 8, 0, false, "", "", "d", 0},
      {R"({"msg_type":1 /* comment */,"resp_msg":"5","err_code":[1]})", 0, 1, 0, 0, false, "", "", "", 0},
      {R"({"msg_type":3,"resp_msg":1})", -1, 3, 0, 0, false, "", "", "", 0},
      {R"({"resp_msg":1})", -1, 0, 0, 0, false, "", "", "", 0},
      {R"([1,2])", -1, 0, 0, 0, false, "", "", "", 0},
      {R"({"msg_type":1,)", -1, 0, 0, 0, false, "", "", "", 0},
  };
  // The fourth row shows that members of the wrong JSON type keep their defaults while the parse
  // still returns 0; msg_type 3 returns -1 but msgType is still set to 3.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // A new reply for each row, so the expected defaults come from UsReply itself and not from an
    // earlier row.
    UsReply out;
    // strlen gives the full length, so the whole text is parsed.
    EXPECT_EQ(TaskTaviUpdateService::ParseUsReply(r.text, static_cast<int>(strlen(r.text)), out), r.rv);
    EXPECT_EQ(out.msgType, r.msgType);
    EXPECT_EQ(out.respMsg, r.respMsg);
    EXPECT_EQ(out.errCode, r.errCode);
    EXPECT_EQ(out.hasErrCode, r.hasErrCode);
    EXPECT_EQ(out.softName, r.softName);
    EXPECT_EQ(out.errMsg, r.errMsg);
    EXPECT_EQ(out.data, r.data);
    EXPECT_EQ(out.ratio, r.ratio);
  }
  // Reused for the last three calls, which check only the return value.
  UsReply out;
  // A null text gives -1 even with a nonzero length.
  EXPECT_EQ(TaskTaviUpdateService::ParseUsReply(nullptr, 5, out), -1);
  // A length of 0 gives -1 even though the text itself would parse.
  EXPECT_EQ(TaskTaviUpdateService::ParseUsReply("{}", 0, out), -1);
  // The length bounds the text: a reply cut short does not parse.
  EXPECT_EQ(TaskTaviUpdateService::ParseUsReply(R"({"msg_type":7,"data":"x"})", 10, out), -1);
}

}  // namespace
