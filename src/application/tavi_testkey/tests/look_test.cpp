// The tool as a user sees it: a run's result lines in the 9-point form font fit the output box,
// and the program's frame is a window of the bus, found by its title.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>

#include "MainFrame.h"
#include "qt_test_app.h"
#include "testkey_support.h"
#include "winport/window.h"

namespace {

constexpr const wchar_t kTitle[] = L"TAVI 证书检测工具";
constexpr int kBoundMs = 120000;

TEST(FrameLook, ARunsResultLinesFitTheOutputBox) {
  ASSERT_TRUE(testkey_test::prepare());
  qt_test::app();
  const std::string key = "TKLOOK";
  ASSERT_TRUE(vkey_fixture::make_key("rsa2048", key));
  CMainFrame frame(testkey_test::quick());
  std::vector<QString> boxes;
  CMainFrame::Prompts quiet;
  quiet.message = [&](QWidget*, const QString& text, const QString&, UINT) { boxes.push_back(text); };
  frame.SetPrompts(quiet);
  frame.show();
  EXPECT_EQ(frame.font().pointSize(), 9);
  EXPECT_EQ(frame.OutputBox()->font().pointSize(), 9);

  frame.PinBox()->setText(QStringLiteral("12345678"));
  frame.CheckButton()->click();
  QPlainTextEdit* box = frame.OutputBox();
  ASSERT_TRUE(qt_test::pump_until(
      [&] { return box->toPlainText().contains(QStringLiteral("测试完毕")) && frame.CheckButton()->isEnabled(); },
      kBoundMs));
  EXPECT_TRUE(boxes.empty());
  qt_test::pump_for(50);

  // Every result line lies within the box's width: nothing to scroll sideways to.
  EXPECT_EQ(box->horizontalScrollBar()->maximum(), 0);
  const qreal room = box->viewport()->width();
  int results = 0;
  for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next()) {
    if (!b.text().contains(QStringLiteral("项["))) continue;
    ++results;
    EXPECT_LE(box->document()->documentLayout()->blockBoundingRect(b).width(), room) << b.text().toStdString();
  }
  EXPECT_GE(results, 20);
  EXPECT_TRUE(box->toPlainText().contains(QStringLiteral("第1项[获取设备类型]测试成功!")));
  box->verticalScrollBar()->setValue(0);
  qt_test::screenshot(&frame, "tavi_testkey_run");
  vkey_fixture::remove(key);
}

TEST(FrameLook, TheProgramsFrameIsOnTheWindowBusByItsTitle) {
  ASSERT_TRUE(testkey_test::prepare());
  const std::string program = winport_test::build_bin_dir() + "/tavi_testkey";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  HWND frame = nullptr;
  // Found once registered; visible once shown, which may come a moment later.
  EXPECT_TRUE(winport_test::wait_for(
      [&] { return (frame = FindWindowW(L"QWidget", kTitle)) != nullptr && IsWindowVisible(frame); }, kBoundMs));
  if (frame) {
    DWORD owner = 0;
    GetWindowThreadProcessId(frame, &owner);
    EXPECT_EQ(owner, DWORD(pid));
    PostMessageW(frame, WM_CLOSE, 0, 0);
  }
  EXPECT_EQ(winport_test::wait_child(pid, frame ? kBoundMs : 1), 0);
}

}  // namespace
