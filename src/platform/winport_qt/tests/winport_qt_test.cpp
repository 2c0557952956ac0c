/*
 * Runs the glue against child processes that look its windows up by class and title, then post or
 * send to them, check visibility or ask for a snapshot. Each test's widgets live in this process
 * while a child runs, so these tests use run_child_pumping, which presumably keeps the GUI thread
 * serving messages meanwhile. A Recorder installed for a test sees the same MSG values that the
 * children sent.
 */
#include <gtest/gtest.h>

#include <QAbstractNativeEventFilter>
#include <QImage>
#include <QMenu>
#include <QThread>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "qt_test_app.h"
#include "winport/text.h"
#include "winport_qt/winport_qt.h"

namespace {

const wchar_t kTitle[] = L"TAVI数字证书客户端";

std::wstring arg(const char* s) { return winport::utf8_to_wide(s); }

// Records every bus message the native filters see; answers 3034 with lParam * 11 and consumes
// WM_CLOSE when asked to.
struct Recorder : QAbstractNativeEventFilter {
  struct seen {
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
    bool on_gui;
  };
  std::vector<seen> log;
  bool consume_close = false;
  unsigned int record_size = 0;

  Recorder() { qt_test::app().installNativeEventFilter(this); }
  ~Recorder() override { qt_test::app().removeNativeEventFilter(this); }

  // Any other event type is left to other filters; only bus messages are logged.
  bool nativeEventFilter(const QByteArray& type, void* message, long* result) override {
    if (type != winport_qt::kNativeEventType) return false;
    auto* m = static_cast<MSG*>(message);
    // on_gui lets the tests check that delivery happened on the GUI thread, even for a send from
    // another process.
    log.push_back({m->message, m->wParam, m->lParam, QThread::currentThread() == qApp->thread()});
    // A record that travelled with the message is readable while the filter runs.
    if (m->message == WM_DEVICECHANGE) record_size = *reinterpret_cast<const unsigned int*>(m->lParam);
    // The child sends 3034 with lParam 7 and expects 77 back: 7 * 11, written through result and
    // returned by SendMessageW.
    if (m->message == 3034) *result = static_cast<long>(m->lParam * 11);
    // Returning true consumes WM_CLOSE, so the glue does not close the widget.
    return m->message == WM_CLOSE && consume_close;
  }
  const seen* find(UINT msg) const {
    for (auto& s : log)
      if (s.msg == msg) return &s;
    return nullptr;
  }
};

}  // namespace

// argv: class, title, expected visibility ("1"/"0"). 0 found as expected, 1 not found, 2 the
// visibility differs.
WINPORT_TEST_CHILD(qt_find) {
  HWND h = FindWindowW(arg(argv[1]).c_str(), arg(argv[2]).c_str());
  if (!h) return 1;
  // Exit code 2 means the window was found but IsWindowVisible disagreed with the "1" or "0"
  // argument.
  return (IsWindowVisible(h) != FALSE) == (std::strcmp(argv[3], "1") == 0) ? 0 : 2;
}

// argv: title. Posts 1135 and a device-change record, and sends 3034; 0 when the send returned
// the handler's result.
WINPORT_TEST_CHILD(qt_talk) {
  HWND h = FindWindowW(L"QWidget", arg(argv[1]).c_str());
  if (!h) return 1;
  if (!PostMessageW(h, 1135, 0, 5)) return 2;
  const unsigned char record[] = {12, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  // The record is copied with the message, so the receiving filter can read it through lParam.
  if (!winport::post_message_data(h, WM_DEVICECHANGE, 0x8000, record, sizeof record)) return 4;
  return SendMessageW(h, 3034, 2, 7) == 77 ? 0 : 3;
}

// argv: title, number. Sends the glue's snapshot message: exit code = the answer.
WINPORT_TEST_CHILD(qt_snapshot) {
  HWND h = FindWindowW(L"QWidget", arg(argv[1]).c_str());
  // 9 for a missing window keeps that case apart from the answers 0 and 1.
  return h ? int(SendMessageW(h, winport_qt::kSnapshotMessage, std::strtoul(argv[2], nullptr, 10), 0)) : 9;
}

// argv: title. Posts WM_CLOSE.
WINPORT_TEST_CHILD(qt_close) {
  HWND h = FindWindowW(L"QWidget", arg(argv[1]).c_str());
  return h && PostMessageW(h, WM_CLOSE, 0, 0) ? 0 : 1;
}

namespace {
class WinportQt : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_test::app();
    ASSERT_TRUE(winport_qt::install());
  }
};
}  // namespace

TEST_F(WinportQt, HiddenWindowIsFoundAndServesPostedAndSentMessagesOnTheGuiThread) {
  Recorder rec;
  QWidget w;
  w.setWindowTitle(QString::fromWCharArray(kTitle));
  ASSERT_NE(nullptr, winport_qt::hwnd(&w));
  EXPECT_EQ(&w, winport_qt::widget(winport_qt::hwnd(&w)));
  // Never shown, yet findable: hwnd registered it with visibility false.
  EXPECT_EQ(0, qt_test::run_child_pumping("qt_find", {"QWidget", "TAVI数字证书客户端", "0"}));
  // The child's send returns only once the filter has answered on the GUI thread.
  EXPECT_EQ(0, qt_test::run_child_pumping("qt_talk", {"TAVI数字证书客户端"}));
  // Posted messages arrive later than the send's return, so the test pumps until 1135 is seen.
  ASSERT_TRUE(qt_test::pump_until([&] { return rec.find(1135) != nullptr; }));
  const auto* sent = rec.find(3034);
  ASSERT_NE(nullptr, sent);
  EXPECT_EQ(2u, sent->wparam);
  EXPECT_EQ(7, sent->lparam);
  EXPECT_TRUE(sent->on_gui);
  EXPECT_EQ(5, rec.find(1135)->lparam);
  EXPECT_TRUE(rec.find(1135)->on_gui);
  ASSERT_TRUE(qt_test::pump_until([&] { return rec.find(WM_DEVICECHANGE) != nullptr; }));
  EXPECT_EQ(0x8000u, rec.find(WM_DEVICECHANGE)->wparam);
  EXPECT_EQ(12u, rec.record_size);
}

TEST_F(WinportQt, OtherProcessesSeeTitleAndVisibilityChanges) {
  auto* w = new QWidget;
  w->setWindowTitle(QString::fromWCharArray(kTitle));
  w->show();  // registered on show, without an explicit handle request
  // Registration happens on the Show event, so the test waits until another lookup can find it.
  ASSERT_TRUE(qt_test::pump_until([&] { return FindWindowW(L"QWidget", kTitle) != nullptr; }));
  EXPECT_EQ(0, qt_test::run_child_pumping("qt_find", {"QWidget", "TAVI数字证书客户端", "1"}));
  w->setWindowTitle(QStringLiteral("数字证书"));
  // The class is given in lower case and is still found.
  EXPECT_EQ(0, qt_test::run_child_pumping("qt_find", {"qwidget", "数字证书", "1"}));
  // After the title change, the old title no longer matches.
  EXPECT_EQ(1, qt_test::run_child_pumping("qt_find", {"QWidget", "TAVI数字证书客户端", "1"}));
  w->showMinimized();
  // The Hide from minimising is spontaneous and the widget is still visible, so the bus keeps it
  // visible.
  EXPECT_EQ(0, qt_test::run_child_pumping("qt_find", {"QWidget", "数字证书", "1"}));
  w->hide();
  EXPECT_EQ(0, qt_test::run_child_pumping("qt_find", {"QWidget", "数字证书", "0"}));
  // A widget that had a native window leaves the bus for good when it is destroyed.
  w->show();
  // Deleting emits destroyed, which takes the handle off the bus; the short pump lets that settle
  // before the child looks.
  delete w;
  qt_test::pump_for(20);
  EXPECT_EQ(1, qt_test::run_child_pumping("qt_find", {"QWidget", "数字证书", "0"}));
}

TEST_F(WinportQt, CloseFromOutsideClosesTheWidgetUnlessAFilterConsumesIt) {
  Recorder rec;
  QWidget w;
  w.setWindowTitle(QStringLiteral("PIN码修改"));
  w.show();
  rec.consume_close = true;
  EXPECT_EQ(0, qt_test::run_child_pumping("qt_close", {"PIN码修改"}));
  ASSERT_TRUE(qt_test::pump_until([&] { return rec.find(WM_CLOSE) != nullptr; }));
  // The filter consumed WM_CLOSE, so the widget stays open.
  EXPECT_TRUE(w.isVisible());
  rec.consume_close = false;
  EXPECT_EQ(0, qt_test::run_child_pumping("qt_close", {"PIN码修改"}));
  EXPECT_TRUE(qt_test::pump_until([&] { return !w.isVisible(); }));
  // hwnd returns the handle already registered; closing hid the widget without a spontaneous Hide,
  // so it reads as not visible.
  EXPECT_FALSE(IsWindowVisible(winport_qt::hwnd(&w)));
}

TEST_F(WinportQt, WindowCallsOfTheOwningProcessActOnTheWidget) {
  QWidget w;
  w.setWindowTitle(QString::fromWCharArray(kTitle));
  HWND h = winport_qt::hwnd(&w);
  ASSERT_NE(nullptr, h);
  ShowWindow(h, SW_SHOW);
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_TRUE(SetWindowTextW(h, L"数字证书"));
  EXPECT_EQ(QStringLiteral("数字证书"), w.windowTitle());
  EXPECT_EQ(h, FindWindowW(L"QWidget", L"数字证书"));
  // HWND_TOPMOST makes the glue call showNormal, then raise and activate; the widget stays shown.
  EXPECT_TRUE(SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE));
  EXPECT_TRUE(w.isVisible());
  ShowWindow(h, SW_HIDE);
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(IsWindowVisible(h));
}

TEST_F(WinportQt, ClassOverridePopupsAndDestruction) {
  auto* w = new QWidget;
  w->setWindowTitle(QStringLiteral("续期"));
  HWND first = winport_qt::hwnd(w);
  ASSERT_NE(nullptr, first);
  // The widget is already registered, so it is dropped and registered again: a new handle under
  // "#32770", and first becomes invalid.
  winport_qt::set_window_class(w, QStringLiteral("#32770"));
  HWND h = FindWindowW(L"#32770", L"续期");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(h, winport_qt::hwnd(w));
  EXPECT_FALSE(IsWindow(first));
  EXPECT_EQ(nullptr, FindWindowW(L"QWidget", L"续期"));

  QMenu menu;
  menu.setWindowTitle(QStringLiteral("菜单"));
  menu.popup(QPoint(10, 10));
  qt_test::pump_for(20);
  // A popup is not eligible, so no window of any class carries its title.
  EXPECT_EQ(nullptr, FindWindowW(nullptr, L"菜单"));
  menu.hide();

  delete w;
  // Deleting the widget unregisters its handle and clears the reverse lookup.
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(nullptr, winport_qt::widget(h));
}

TEST_F(WinportQt, SnapshotMessageSavesTheWindowOnlyWhenTheProcessAskedForIt) {
  Recorder rec;
  QWidget w;
  w.setWindowTitle(QStringLiteral("snapshot"));
  w.resize(120, 80);
  w.show();
  const std::string dir = winport_test::test_root() + "/snapshots";
  std::filesystem::create_directories(dir);
  // Without the folder the message is an ordinary one.
  ::unsetenv("WINPORT_QT_SNAPSHOT_DIR");
  // Without the variable the message goes to the filters; the Recorder sets no result, so the
  // answer is 0.
  EXPECT_EQ(0, qt_test::run_child_pumping("qt_snapshot", {"snapshot", "3"}));
  ASSERT_TRUE(qt_test::pump_until([&] { return rec.find(winport_qt::kSnapshotMessage) != nullptr; }));
  EXPECT_FALSE(std::filesystem::exists(dir + "/snapshot-3.png"));

  ::setenv("WINPORT_QT_SNAPSHOT_DIR", dir.c_str(), 1);
  rec.log.clear();
  // With the folder set in this process, the glue saves the image and answers 1 without calling
  // the filters.
  EXPECT_EQ(1, qt_test::run_child_pumping("qt_snapshot", {"snapshot", "7"}));
  ::unsetenv("WINPORT_QT_SNAPSHOT_DIR");
  QImage image(QString::fromStdString(dir + "/snapshot-7.png"), "PNG");
  // The grab has the widget's size, 120 by 80.
  EXPECT_EQ(QSize(120, 80), image.size());
  // The log was cleared before the send, so an empty find shows the filters never saw it.
  EXPECT_EQ(nullptr, rec.find(winport_qt::kSnapshotMessage));
}
