// The form on the offscreen platform: output and button state arrive through queued signals on the
// GUI thread and stop when the window has closed; the check button with an empty PIN; the log
// button's copy of the log folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "MainFrame.h"
#include "control/Jsonconfig.h"
#include "control/LogSetup.h"
#include "control/MainControl.h"
#include "qt_test_app.h"
#include "winport/fs.h"
#include "winport/testing.h"

namespace {

// Collects what the prompts were asked to show, so a test can check the message boxes and
// questions without any modal window opening.
struct Recorded {
  std::vector<QString> messages;
  std::vector<QString> questions;
};

// Builds prompts that never block. The folder browser returns the given folder, and an empty
// QString acts as a cancelled choice. Each message is recorded as "title: text", and each question
// is recorded and answered no. The lambdas hold r by reference, so r must outlive every use of the
// prompts.
CMainFrame::Prompts RecordingPrompts(Recorded& r, QString folder) {
  CMainFrame::Prompts p;
  p.browse_folder = [folder](QWidget*, const QString&) { return folder; };
  // The title and text are joined with ": ", so a box with an empty title records as ": text",
  // which is the form the failure check below expects.
  p.message = [&r](QWidget*, const QString& text, const QString& title, UINT) {
    r.messages.push_back(title + ": " + text);
  };
  p.ask = [&r](QWidget*, const QString& text, const QString&) {
    r.questions.push_back(text);
    // Answering no means the log button never goes on to open the folder it copied into.
    return false;
  };
  return p;
}

TEST(Frame, WorkerOutputArrivesQueuedAndStopsAtClose) {
  qt_test::app();
  CMainFrame frame;
  frame.show();
  EXPECT_TRUE(frame.OutputBox()->toPlainText().startsWith(QStringLiteral("===============说明================")));
  EXPECT_TRUE(frame.OutputBox()->toPlainText().contains(QStringLiteral("设备类型：")));
  // The calls are made from a separate thread that is joined before the checks, so they come from
  // outside the GUI thread and have to travel as queued signals.
  std::thread([&] {
    frame.SetOutput(L"第1项[获取设备类型]测试成功!\r\n\r\n");
    frame.SetButtonsEnabled(false);
  }).join();
  // The thread has finished, but its queued signals wait for the event loop, so the button stays
  // enabled until pump_until runs that loop.
  EXPECT_TRUE(frame.CheckButton()->isEnabled());  // not yet: delivered by the GUI thread's loop
  EXPECT_TRUE(qt_test::pump_until([&] { return !frame.CheckButton()->isEnabled(); }));
  EXPECT_FALSE(frame.LogButton()->isEnabled());
  EXPECT_TRUE(frame.OutputBox()->toPlainText().startsWith(QStringLiteral("第1项[获取设备类型]测试成功!")));
  qt_test::screenshot(&frame, "tavi_testkey_frame");

  frame.close();
  EXPECT_FALSE(frame.HasView());
  std::thread([&] {
    frame.SetOutput(L"late");
    frame.SetButtonsEnabled(true);
  }).join();
  // Runs the loop long enough for any queued signal to be delivered; the checks below then show
  // that the late output and button state were dropped after close.
  qt_test::pump_for(50);
  EXPECT_FALSE(frame.OutputBox()->toPlainText().contains(QStringLiteral("late")));
  EXPECT_FALSE(frame.CheckButton()->isEnabled());
}

TEST(Frame, EmptyPinShowsTheIntroThenAsksForThePin) {
  qt_test::app();
  Recorded r;
  CMainFrame frame;
  frame.SetPrompts(RecordingPrompts(r, QString()));
  frame.OutputBox()->setPlainText(QStringLiteral("old"));
  frame.CheckButton()->click();
  EXPECT_TRUE(frame.OutputBox()->toPlainText().contains(QStringLiteral("将会为您进行证书检测......")));
  // The intro is written at once, but the empty-PIN message comes through the event loop, so the
  // test pumps until one is recorded.
  EXPECT_TRUE(qt_test::pump_until([&] { return !r.messages.empty(); }));
  EXPECT_EQ(r.messages, (std::vector<QString>{QStringLiteral("提示: 请输入密码！")}));
  // The click started the task server's run, and the test waits for it to end before the frame
  // goes out of scope.
  ThreadRegistry::Instance().GetTaskServer()->wait();
}

TEST(Frame, LogButtonCopiesTheLogs) {
  qt_test::app();
  const std::string logs = LogFolder();
  ASSERT_TRUE(winport::make_dirs(logs));
  // Of the three files, only the names of the tool's and the services' logs are copied; notes.txt
  // checks that other files are left out.
  winport_test::write_file(logs + "tavi_testkey_202601.log", "one");
  winport_test::write_file(logs + "tavi_api_adapter_svc.log", "two");
  winport_test::write_file(logs + "notes.txt", "three");
  // Planted by another user in the shared folder: a link to a private file and a FIFO.
  ::chmod(logs.c_str(), 01777);
  winport_test::write_file(winport_test::test_root() + "/private", "secret");
  ASSERT_EQ(::symlink((winport_test::test_root() + "/private").c_str(), (logs + "planted.log").c_str()), 0);
  // The link is given another owner, like one planted by another user; neither it nor the FIFO may
  // appear in the copy.
  ASSERT_EQ(::lchown((logs + "planted.log").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkfifo((logs + "fifo.log").c_str(), 0666), 0);
  const std::string target = winport_test::test_root() + "/picked/logs";

  Recorded r;
  CMainFrame frame;
  frame.SetPrompts(RecordingPrompts(r, QString::fromStdString(target)));
  frame.LogButton()->click();
  EXPECT_EQ(frame.LogFolderBox()->text().toStdString(), target);
  EXPECT_EQ(winport_test::read_file(target + "/tavi_testkey_202601.log"), "one");
  EXPECT_EQ(winport_test::read_file(target + "/tavi_api_adapter_svc.log"), "two");
  EXPECT_EQ(::access((target + "/notes.txt").c_str(), F_OK), -1);
  EXPECT_EQ(::access((target + "/planted.log").c_str(), F_OK), -1);
  EXPECT_EQ(::access((target + "/fifo.log").c_str(), F_OK), -1);
  EXPECT_TRUE(r.messages.empty());
  // A successful copy shows no message box, only the question of whether to open the folder.
  EXPECT_EQ(r.questions, (std::vector<QString>{QStringLiteral("已成功提取日志，是否打开所在目录？")}));

  // A folder that cannot be made: the failure box.
  winport_test::write_file(winport_test::test_root() + "/plain", "x");
  // A path under a regular file cannot be made into a folder, so the copy fails with the
  // write-permission message.
  frame.SetPrompts(RecordingPrompts(r, QString::fromStdString(winport_test::test_root() + "/plain/sub")));
  frame.LogButton()->click();
  EXPECT_EQ(r.messages, (std::vector<QString>{QStringLiteral(": 提取不成功！请检查所选目录是否有写入权限！")}));

  // A cancelled choice: nothing.
  frame.SetPrompts(RecordingPrompts(r, QString()));
  frame.LogButton()->click();
  // r is shared by all three steps, so the counts add up over them; still one message and one
  // question means the cancelled choice added nothing.
  EXPECT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.questions.size(), 1u);
}

}  // namespace
