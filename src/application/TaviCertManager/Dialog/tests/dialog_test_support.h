// Shared pieces of the dialog tests: the Qt application with the program's resources, recording
// prompts with scripted answers, a recording application host, and a simulated key loaded as the
// service's current device.
#pragma once
#include <gtest/gtest.h>

#include <QImage>
#include <QMessageBox>
#include <QStringList>
#include <QTranslator>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Dialog/DialogPrompts.h"
#include "TAVIService.h"
#include "Widget/Resources.h"
#include "certmgr_fixture.h"
#include "qt_test_app.h"
#include "tavi_common.h"
#include "vkey_fixture.h"
#include "winport_qt/look.h"
#include "winport_qt/winport_qt.h"

namespace dialog_test {

// The program's look and Qt's Chinese texts, as the program sets them up.
inline void init_gui() {
  static bool done = false;
  if (done) return;
  QApplication& app = qt_test::app();
  winport_qt::install();
  InitCertMgrResources();
  InitDialogResources();
  static QTranslator translator;
  EXPECT_TRUE(winport_qt::install_qt_translation(translator));
  ApplyCertMgrLook(app);
  RegisterRecordMetaTypes();
  done = true;
}

// The rows `ink` covers inside `area` of `image`: the height of what is drawn in that colour
// there (0 when nothing is).
inline int ink_height(const QImage& image, const QRect& area, const std::function<bool(const QColor&)>& ink) {
  int top = -1, bottom = -1;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (ink(image.pixelColor(x, y))) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
  return top < 0 ? 0 : bottom - top + 1;
}

// The widget's rectangle in the coordinates of `top`.
inline QRect rect_in(const QWidget* w, const QWidget* top) { return QRect(w->mapTo(top, QPoint(0, 0)), w->size()); }

// Every box shown, as "W:text" (warning), "I:text" (information) or "Q:text" (a question: a
// warning with Yes and No, No by default); questions take the scripted answers (No when none is
// left). Save dialogs answer the scripted names (null when none is left).
class RecordingPrompts : public DialogPrompts {
 public:
  RecordingPrompts() { previous_ = SetPrompts(this); }
  ~RecordingPrompts() override { SetPrompts(previous_); }

  QMessageBox::StandardButton message(QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text,
                                      QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton defaultButton) override {
    EXPECT_EQ(title, QStringLiteral("提示"));
    const bool question = buttons == (QMessageBox::Yes | QMessageBox::No);
    if (question) {
      EXPECT_EQ(defaultButton, QMessageBox::No);
      boxes << "Q:" + text;
      if (answers.empty()) return QMessageBox::No;
      QMessageBox::StandardButton a = answers.front();
      answers.pop_front();
      return a;
    }
    EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    boxes << (icon == QMessageBox::Information ? "I:" : "W:") + text;
    return QMessageBox::Ok;
  }
  QString saveFileName(QWidget*, const QString& caption, const QString& proposed, const QString& filter) override {
    saves << caption + "|" + proposed + "|" + filter;
    if (names.empty()) return QString();
    QString n = names.front();
    names.pop_front();
    return n;
  }

  QStringList boxes;
  QStringList saves;
  std::deque<QMessageBox::StandardButton> answers;
  std::deque<QString> names;

 private:
  DialogPrompts* previous_ = nullptr;
};

class RecordingHost : public DialogHost {
 public:
  RecordingHost() { previous_ = SetHost(this); }
  ~RecordingHost() override { SetHost(previous_); }
  void Reload() override { calls << "Reload"; }
  void ShowReleaseNotes() override { calls << "ShowReleaseNotes"; }
  QStringList calls;

 private:
  DialogHost* previous_ = nullptr;
};

// The suite installed once per test program, with the shared key block.
inline void install_suite() {
  static bool done = false;
  if (done) return;
  ASSERT_TRUE(certmgr_fixture::install());
  ASSERT_EQ(tvc_ukey_shared_init(), 0);
  TAVIService::GetInstance()->SetContainerRetryDelay(10);
  done = true;
}

// A simulated key of `profile`, inserted and loaded as the service's current device; removed
// (and the service emptied) when the holder goes.
class LoadedKey {
 public:
  explicit LoadedKey(const std::string& profile) {
    static int n = 0;
    id_ = "D" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    certmgr_fixture::run_key_loading();  // forget a key of an earlier test
    EXPECT_TRUE(vkey_fixture::make_key(profile, id_));
    certmgr_fixture::run_key_loading();
    EXPECT_TRUE(TAVIService::GetInstance()->GetDevice());
    vkey_fixture::run({"journal", id_, "--clear"});
  }
  ~LoadedKey() {
    if (!removed_) vkey_fixture::remove(id_);
    certmgr_fixture::run_key_loading();
  }
  const std::string& id() const { return id_; }
  // The device-API calls since the last look (the journal is cleared).
  std::string journal() const {
    std::string out;
    vkey_fixture::run({"journal", id_}, "", &out);
    vkey_fixture::run({"journal", id_, "--clear"});
    return out;
  }
  void remove() {
    vkey_fixture::remove(id_);
    removed_ = true;
  }

 private:
  std::string id_;
  bool removed_ = false;
};

}  // namespace dialog_test
