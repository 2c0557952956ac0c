// The tool as a user sees it, with the look the program sets up: a run's result lines in the
// 9-point form font fit the output box, its message boxes and folder browser speak Chinese, and the
// program's frame is a window of the bus, found by its title.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QTranslator>

#include <functional>

#include "MainFrame.h"
#include "control/MainControl.h"
#include "qt_test_app.h"
#include "testkey_support.h"
#include "winport/window.h"

namespace {

constexpr const wchar_t kTitle[] = L"TAVI 证书检测工具";
constexpr int kBoundMs = 120000;

// The program's look, set up once for the test program as the program sets it up at start.
void program_look() {
  static QTranslator translator;
  static const bool done = [] {
    qt_test::app();
    SetUpTestkeyLook(translator);
    return true;
  }();
  (void)done;
}

// Runs `answer` on the first modal window of type T that opens (while `open` runs its loop).
template <class T>
void on_modal(std::function<void(T*)> answer) {
  auto* poll = new QTimer(qApp);
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, answer] {
    if (T* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
      poll->stop();
      poll->deleteLater();
      answer(w);
    }
  });
  poll->start();
}

QStringList texts_of(QWidget* w) {
  QStringList out;
  for (QLabel* l : w->findChildren<QLabel*>())
    if (l->isVisible() && !l->text().isEmpty()) out << l->text();
  for (QPushButton* b : w->findChildren<QPushButton*>())
    if (b->isVisible()) out << b->text();
  return out;
}

TEST(FrameLook, ARunsResultLinesFitTheOutputBox) {
  ASSERT_TRUE(testkey_test::prepare());
  program_look();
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

// The boxes the tool shows itself: the empty-PIN warning's button is 确定, and the log button's
// folder browser is Chinese throughout.
TEST(FrameLook, MessageBoxAndFolderBrowserAreChinese) {
  program_look();
  CMainFrame frame(testkey_test::quick());
  frame.show();

  QString text, buttons;
  on_modal<QMessageBox>([&](QMessageBox* m) {
    text = m->text();
    for (QAbstractButton* b : m->buttons()) buttons += b->text();
    qt_test::screenshot(m, "tavi_testkey_message_box");
    m->button(QMessageBox::Ok)->click();
  });
  frame.CheckButton()->click();
  ASSERT_TRUE(qt_test::pump_until([&] { return !text.isEmpty(); }, kBoundMs));
  EXPECT_EQ(text, QStringLiteral("请输入密码！"));
  EXPECT_EQ(buttons, QStringLiteral("确定"));
  ThreadRegistry::Instance().GetTaskServer()->wait();

  QStringList browser;
  QString title;
  on_modal<QFileDialog>([&](QFileDialog* d) {
    title = d->windowTitle();
    browser = texts_of(d);
    qt_test::screenshot(d, "tavi_testkey_folder_browser");
    d->reject();
  });
  frame.LogButton()->click();  // returns once the browser is closed; nothing is chosen
  EXPECT_EQ(title, QStringLiteral("选择用于存放所提取日志的文件夹"));
  for (const char* want : {"查找范围：", "目录：", "选择(&C)", "取消"})
    EXPECT_TRUE(browser.contains(QString::fromUtf8(want))) << want << " in " << browser.join('|').toStdString();
  // No English word anywhere (a shortcut's "(&C)" aside).
  const QRegularExpression shortcut(QStringLiteral("\\(&[A-Z]\\)")), latin(QStringLiteral("[A-Za-z]"));
  for (QString text : browser) EXPECT_FALSE(text.remove(shortcut).contains(latin)) << text.toStdString();
  EXPECT_TRUE(frame.LogFolderBox()->text().isEmpty());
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
