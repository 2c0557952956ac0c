// What Windows gives a program's windows, on Qt: Qt's own texts in Chinese, and the Windows faces
// the forms name drawn by one installed face for Latin and Chinese.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QRawFont>
#include <QTranslator>

#include "qt_test_app.h"
#include "winport_qt/look.h"

namespace {

TEST(Look, QtsOwnTextsAreChinese) {
  qt_test::app();
  QTranslator translator;
  ASSERT_TRUE(winport_qt::install_qt_translation(translator));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("确定"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
  // The file dialog's own labels.
  QFileDialog dialog(nullptr, QString(), QString());
  dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::ShowDirsOnly);
  dialog.setFileMode(QFileDialog::Directory);
  QLabel* look_in = dialog.findChild<QLabel*>(QStringLiteral("lookInLabel"));
  ASSERT_NE(look_in, nullptr);
  EXPECT_FALSE(look_in->text().contains(QStringLiteral("Look in"))) << look_in->text().toStdString();
  EXPECT_TRUE(QCoreApplication::removeTranslator(&translator));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("OK"));
}

TEST(Look, WindowsFacesAreOneInstalledFaceForLatinAndChinese) {
  qt_test::app();
  winport_qt::substitute_windows_faces();
  winport_qt::substitute_windows_faces();  // twice changes nothing
  const QString stand_in = QString::fromLatin1(winport_qt::kStandInFace);
  for (const char* face : {"微软雅黑", "Microsoft YaHei", "MS Shell Dlg", "MS Shell Dlg 2", "MS Sans Serif"}) {
    SCOPED_TRACE(face);
    EXPECT_EQ(QFont::substitutes(QString::fromUtf8(face)).filter(stand_in, Qt::CaseInsensitive).size(), 1);
    for (int weight : {QFont::Light, QFont::Normal}) {
      const QFont font(QString::fromUtf8(face), 10, weight);
      EXPECT_EQ(QFontInfo(font).family(), stand_in);
      // The face that draws each script (its name as the font file gives it).
      for (QFontDatabase::WritingSystem script : {QFontDatabase::Latin, QFontDatabase::SimplifiedChinese})
        EXPECT_EQ(QRawFont::fromFont(font, script).familyName().compare(stand_in, Qt::CaseInsensitive), 0)
            << QRawFont::fromFont(font, script).familyName().toStdString();
    }
  }
}

}  // namespace
