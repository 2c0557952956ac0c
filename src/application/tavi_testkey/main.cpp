// tavi_testkey: the key test tool for support staff.
#include <QApplication>
#include <QScreen>

#include <cstdio>

#include "MainFrame.h"
#include "TestkeyApp.h"
#include "control/MainControl.h"
#include "velora/exception.h"
#include "winport_qt/winport_qt.h"

int main(int argc, char** argv) {
  try {
    MainControl::GetInstance().Startup();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tavi_testkey"));
    winport_qt::install();  // the frame on the window bus, found by its title like the suite's windows
    int rc = 0;
    {
      MainFrame frame;
      Ctavi_testkeyApp commands(frame);
      frame.show();
      if (QScreen* screen = QGuiApplication::primaryScreen())
        frame.move(screen->availableGeometry().center() - frame.rect().center());
      rc = app.exec();
      MainControl::GetInstance().Exit();  // waits for a run still going
    }
    return rc;
  } catch (const velora::exception& e) {
    std::fprintf(stderr, "tavi_testkey: %s\n", e.message ? e.message : "failure");
    return 1;
  }
}
